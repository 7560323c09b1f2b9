// The mapping of a full wavelength grid onto the frames it overlaps: for each
// frame that matched at least one full-grid point, the full-grid positions of
// the frame's wavelengths, found by exact match (within 1e-12 nm), never by
// interpolation. Entries follow the collection's frame order.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include "spectralweave/spectral_data_frame.hpp"

namespace qv::spectralweave {

// A run of full-grid indices [start, end): the frame's i-th wavelength sits
// at start + i.
struct Slice {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Increasing full-grid indices with at least one gap: the frame's i-th
// wavelength sits at the i-th index.
using Indices = qv::vec<std::size_t>;

struct PlanEntry {
    FramePtr frame;
    std::variant<Slice, Indices> part;

    // Number of the frame's wavelengths that the full grid carries.
    std::size_t count() const noexcept;
    bool covers_frame() const noexcept { return count() == frame->grid_len(); }
};

using DistributionPlan = qv::vec<PlanEntry>;
using PlanPtr = std::shared_ptr<const DistributionPlan>;

// Two wavelengths match when they differ by less than this (nm): a grid read
// back from a weave carries the frames' values exactly, and 1e-12 nm absorbs
// nothing but representation noise.
inline constexpr double kMatchToleranceNm = 1e-12;

// Whether the grid is strictly increasing and free of NaN (a one-point grid
// must not be NaN either).
bool strictly_increasing(std::span<const double> grid_nm) noexcept;

// Builds the plan of a strictly increasing full grid over `frames`.
DistributionPlan build_plan(std::span<const double> full_grid_nm, std::span<const FramePtr> frames);

}  // namespace qv::spectralweave

// Needle function of a stack with incoherent layers at one (angle,
// wavelength) point: the stack is split into coherent blocks whose
// intensities are cascaded without phase; a needle changes the four
// intensities of its own block, and the cascade carries, beside the running
// intensities, their derivatives with respect to every block's intensities
// (sensitivity rows), which turn a block's intensity slopes into the slope of
// the whole stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "smatrix/needle_operator.hpp"

namespace qv::smatrix {

// Coherent blocks (start, end); consecutive blocks share their boundary layer.
struct CoherentBlock {
    std::size_t start = 0;
    std::size_t end = 0;
};
// Per block: whether its end layer is an interior spacer (flag exactly 1),
// whose single-pass attenuation is cascaded after the block.
struct BlockEndMark {
    bool spacer = false;
    std::size_t end_layer = 0;
};
struct BlockPartition {
    qv::vec<CoherentBlock> blocks;
    qv::vec<BlockEndMark> end_marks;
};

// Any nonzero flag strictly between the half-spaces ends a block; the flags
// of the two half-spaces are never read. An empty flag array is an internal
// error.
BlockPartition partition_blocks(std::span<const std::int32_t> incoherent_flags);

// Where one depth of the grid lies in the cascade. `z_index` is the depth's
// position in the grid (a host mask may leave depths without a location).
struct HostLocation {
    std::size_t block = 0;
    std::size_t host = 0;
    double depth_nm = 0.0;
    std::size_t z_index = 0;
};

// Depths are absolute from the top of layer 1. A depth whose host a present
// `host_mask` excludes gets no location; a host that is a spacer or a block
// boundary is refused with a message.
qv::Result<qv::vec<HostLocation>> locate_hosts_multiblock(std::span<const double> thicknesses_nm,
                                                          std::span<const std::int32_t> incoherent_flags,
                                                          std::span<const double> z_grid_nm,
                                                          std::optional<std::span<const bool>> host_mask);

// Four intensities in the order R_front, T_back, T_fwd, R_back.
using Intensities4 = std::array<double, 4>;

// Running intensities and the sensitivity rows: row 4j + k holds the
// derivatives of the running intensities with respect to intensity k of block j.
struct CascadeState {
    qv::vec<Intensities4> rows;
    double R_front = 0.0;
    double T_back = 1.0;
    double T_fwd = 1.0;
    double R_back = 0.0;
};

// Cascades one more system; with add_rows its own four sensitivity rows are appended.
CascadeState cascade_step(CascadeState state, const Intensities4& system, bool add_rows);

// The quantity K of the stack whose needle function is wanted.
enum class MultiblockChannel : std::uint8_t { R = 0, T = 1, A = 2, TB = 3, RB = 4, AB = 5 };

// The needle function of one multiblock channel at one point (`point.kx` is
// n_ambient sin(theta)) for the given host locations.
qv::vec<double> p_multiblock_point(const StackPoint& point, std::span<const std::int32_t> incoherent_flags,
                                   Complex needle_n, NeedleDemand demand, MultiblockChannel channel,
                                   std::span<const HostLocation> hosts);

namespace detail {

// One point and polarisation of the cascade, built once and evaluated for any
// number of channels and locations.
class MultiblockPoint {
public:
    MultiblockPoint() = default;
    MultiblockPoint(const StackPoint& point, const BlockPartition& partition) { build(point, partition); }

    // Builds the cascade of `point` over the blocks of `partition` (from the
    // same incoherent flags), reusing this object's arrays.
    void build(const StackPoint& point, const BlockPartition& partition);

    // K of the channel from the final cascade state.
    double quantity(MultiblockChannel channel) const;

    // Half the derivatives of the four intensities of the location's block
    // with respect to the needle thickness.
    Intensities4 intensity_slopes(const HostLocation& loc, const NeedleMedium& needle) const;

    // dK/d(delta) / 2 from the block's intensity slopes.
    double channel_slope(MultiblockChannel channel, std::size_t block, const Intensities4& d_intensity) const;

    Complex kx() const { return kx_; }
    const StackFields& fields(std::size_t block) const { return qv::at(fields_, block); }

private:
    Polarisation pol_ = Polarisation::s;
    Complex kx_;
    qv::vec<StackFields> fields_;
    qv::vec<Section> amplitudes_;
    qv::vec<FluxFactors> flux_;
    CascadeState state_;
};

}  // namespace detail

}  // namespace qv::smatrix

#include "spectralweave/distribution_plan.hpp"

#include <algorithm>
#include <cmath>

#include "core/internal_error.hpp"

namespace qv::spectralweave {

std::size_t PlanEntry::count() const noexcept {
    if (const Slice* s = std::get_if<Slice>(&part)) return s->end - s->start;
    return std::get<Indices>(part).size();
}

bool strictly_increasing(std::span<const double> grid_nm) noexcept {
    for (std::size_t i = 0; i < grid_nm.size(); ++i) {
        if (std::isnan(grid_nm[i])) return false;
        if (i > 0 && !(grid_nm[i] > grid_nm[i - 1])) return false;
    }
    return true;
}

namespace {

// The positions of one frame's wavelengths on the full grid, or nothing when
// none of them is carried.
std::optional<std::variant<Slice, Indices>> match_frame(std::span<const double> grid,
                                                        std::span<const double> frame_wl) {
    const std::size_t n = grid.size();
    // lo: grid points below the frame's first wavelength; hi: points at or
    // below its last one.
    const std::size_t lo =
        static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), frame_wl.front()) - grid.begin());
    const std::size_t hi =
        static_cast<std::size_t>(std::upper_bound(grid.begin(), grid.end(), frame_wl.back()) - grid.begin());

    // The common case, a grid taken from a weave: the frame is a run of the
    // full grid, equal point for point.
    if (hi >= lo && hi - lo == frame_wl.size()) {
        bool equal = true;
        for (std::size_t i = 0; i < frame_wl.size(); ++i)
            if (!(grid[lo + i] == frame_wl[i])) { equal = false; break; }
        if (equal) return Slice{lo, hi};
    }

    // Point by point with a forward cursor. Grid points below a frame
    // wavelength never match it, however close; each grid point matches at
    // most one frame wavelength.
    Indices found;
    std::size_t c = lo;
    for (double w : frame_wl) {
        if (c >= n) break;
        while (c < n && grid[c] < w) ++c;
        if (c >= n) break;
        if (std::fabs(grid[c] - w) < kMatchToleranceNm) {
            found.push_back(c);
            ++c;
        }
    }
    if (found.empty()) return std::nullopt;
    if (found.back() - found.front() + 1 == found.size()) return Slice{found.front(), found.back() + 1};
    return found;
}

}  // namespace

DistributionPlan build_plan(std::span<const double> full_grid_nm, std::span<const FramePtr> frames) {
    DistributionPlan plan;
    if (full_grid_nm.empty()) return plan;
    // The bisections below need an ordered grid; the unweave entry points
    // refuse any other grid with a message before they get here.
    check(strictly_increasing(full_grid_nm), "build_plan: full grid is not strictly increasing");
    const double first = full_grid_nm.front();
    const double last = full_grid_nm.back();
    for (const FramePtr& f : frames) {
        // Closed ranges: a frame touching the grid's range in one point counts.
        if (f->wl_min() > last || first > f->wl_max()) continue;
        auto part = match_frame(full_grid_nm, f->wavelength());
        if (part) plan.push_back(PlanEntry{f, std::move(*part)});
    }
    return plan;
}

}  // namespace qv::spectralweave

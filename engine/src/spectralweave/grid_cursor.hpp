// Sampling a curve given on a strictly increasing grid at the points of
// another ascending grid: where the points are a run of the grid, bit for
// bit, the samples are read directly; otherwise by linear interpolation with
// a cursor that only moves forward, the nearest sample held beyond either end.
// One body for the target store's merit and the synthesis residuals, for real
// and complex samples alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

namespace qv::spectralweave {

// Whether [points[0], points[last]] meets [grid[0], grid[last]]; false when
// either is empty.
inline bool overlaps(std::span<const double> grid, std::span<const double> points) {
    if (grid.empty() || points.empty()) return false;
    return !(points.front() > grid.back() || grid.front() > points.back());
}

// The offset at which `points` is a run of `grid`, bit for bit, or none.
inline std::optional<std::size_t> run_offset(std::span<const double> grid, std::span<const double> points) {
    if (points.empty()) return std::nullopt;
    const std::size_t n = grid.size(), m = points.size();
    const auto b = static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), points[0]) - grid.begin());
    if (b <= n && m <= n - b && std::memcmp(grid.data() + b, points.data(), m * sizeof(double)) == 0) return b;
    return std::nullopt;
}

// Where one point falls: sample j held, or y[j] + (y[j+1] - y[j]) * num / den.
struct GridPoint {
    std::size_t j = 0;
    double num = 0.0;
    double den = 0.0;
    bool hold = true;

    template <class T>
    T apply(const T* y) const {
        if (hold) return y[j];
        return y[j] + (y[j + 1] - y[j]) * num / den;
    }
};

// Locates ascending points on the grid (non-empty, strictly increasing).
class ForwardCursor {
public:
    explicit ForwardCursor(std::span<const double> grid) noexcept : grid_(grid) {}

    GridPoint at(double x) {
        const std::size_t n = grid_.size();
        while (c_ + 1 < n && x > grid_[c_ + 1]) ++c_;
        GridPoint p;
        p.j = c_;
        if (c_ + 1 >= n || x < grid_[c_]) return p;
        const double dx = grid_[c_ + 1] - grid_[c_];
        // Two grid points closer than this would turn rounding into a slope.
        if (std::fabs(dx) < 1e-14) return p;
        p.num = x - grid_[c_];
        p.den = dx;
        p.hold = false;
        return p;
    }

private:
    std::span<const double> grid_;
    std::size_t c_ = 0;
};

}  // namespace qv::spectralweave

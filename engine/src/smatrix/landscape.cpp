#include "smatrix/landscape.hpp"

#include <cmath>
#include <new>

#include "core/checked.hpp"
#include "core/internal_error.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "smatrix/coherent_block.hpp"

namespace qv::smatrix {

namespace {

// Points per slab of a grid scan (a few milliseconds of work) between two
// interruption polls.
constexpr std::size_t kScanSlab = std::size_t{1} << 14;

// Every per-layer array must reach every layer the kernel visits; the
// bindings refuse short arrays with a ValueError before they get here.
void check_stack(const StackColumn& s) {
    qv::check(!s.n.empty(), "mode search: the stack has no layer");
    qv::check(s.thickness_nm.size() >= s.n.size() && s.roughness_codes.size() >= s.n.size() &&
                  s.roughness_nm.size() >= s.n.size(),
              "mode search: per-layer arrays shorter than the index column");
}

}  // namespace

qv::vec<Complex> inverse_column(std::span<const Complex> n) {
    qv::vec<Complex> inv(n.size());
    for (std::size_t j = 0; j < n.size(); ++j) inv[j] = inverse_index(n[j]);
    return inv;
}

double box_radius(std::span<const Complex> n) {
    double m = 0.0;
    for (const Complex& v : n) {
        double a = magnitude(v);
        if (!std::isnan(a) && a > m) m = a;
    }
    return 3.0 * m;
}

namespace detail {

double landscape_value(const StackColumn& stack, std::span<const Complex> inv, double x, double y,
                       Polarisation pol) {
    // The whole stack, ambient to substrate, as one coherent block with the
    // trial effective index as its tangential index.
    const BlockStack block{stack.n, inv, stack.thickness_nm, stack.roughness_nm, stack.roughness_codes};
    const Complex r =
        solve_pol_specialized(pol, 0, stack.n.size() - 1, block, stack.wavelength_nm, Complex{x, y}).r_front;
    if (!std::isfinite(r.re) || !std::isfinite(r.im)) return kNoMode;
    const double mag = std::hypot(r.re, r.im);
    if (mag < 1e-15) return kNoMode;
    const double inv_mag = 1.0 / mag;
    return inv_mag * inv_mag;
}

}  // namespace detail

double char_func_xy(const StackColumn& stack, std::span<const Complex> inv, double x, double y, Polarisation pol) {
    const double R = box_radius(stack.n);
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(y) > R || std::abs(x) > R) return kNoMode;
    check_stack(stack);
    qv::check(inv.size() >= stack.n.size(), "mode search: inverse column shorter than the index column");
    return detail::landscape_value(stack, inv, x, y, pol);
}

qv::vec<double> grid_axis(double lo, double hi, std::size_t points) {
    qv::vec<double> axis(points);
    if (points == 1) {
        axis[0] = lo;
        return axis;
    }
    const double last = static_cast<double>(points - 1);
    for (std::size_t i = 0; i < points; ++i) axis[i] = ((hi - lo) * static_cast<double>(i)) / last + lo;
    return axis;
}

namespace detail {

Landscape scan_box_with_threshold(const StackColumn& stack, const SearchBox& box, GridSize grid, Polarisation pol,
                                  std::size_t threshold) {
    const std::size_t points_real = grid.points_real, points_imag = grid.points_imag;
    const std::size_t total = qv::size_mul(points_real, points_imag);
    Landscape out;
    // The value buffer first: a grid too large for memory fails before any
    // axis is filled.
    out.values = qv::Buffer<double>(total);
    out.real_axis = grid_axis(box.real_min, box.real_max, points_real);
    out.imag_axis = grid_axis(box.imag_min, box.imag_max, points_imag);
    if (total == 0) return out;
    check_stack(stack);
    const qv::vec<Complex> inv = inverse_column(stack.n);
    const double* re = out.real_axis.data();
    const double* im = out.imag_axis.data();
    double* values = out.values.data();
    // The grid goes to the pool in slabs, with an interruption poll on this
    // thread between them (never inside a task). The serial-or-pool choice
    // is the whole grid's; each value depends on its point alone.
    const std::size_t slab_threshold = total < threshold ? kScanSlab + 1 : 0;
    for (std::size_t begin = 0; begin < total; begin += kScanSlab) {
        qv::poll_interrupt();
        const std::size_t count = total - begin < kScanSlab ? total - begin : kScanSlab;
        qv::pool::for_each(count, slab_threshold, [&](std::size_t i) {
            const std::size_t k = begin + i;
            values[k] = landscape_value(stack, inv, re[k % points_real], im[k / points_real], pol);
        });
    }
    return out;
}

}  // namespace detail

Landscape scan_box(const StackColumn& stack, const SearchBox& box, GridSize grid, Polarisation pol) {
    // Every landscape runs on the pool, however small.
    return detail::scan_box_with_threshold(stack, box, grid, pol, 0);
}

}  // namespace qv::smatrix

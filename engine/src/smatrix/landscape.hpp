// The characteristic function of guided-mode search and its scan over a box
// of the complex effective-index plane. A guided mode of a stack is a complex
// effective index n_eff = x + iy at which the ambient-side reflection
// amplitude r has a pole; 1/|r|^2 is small there ("the landscape").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/stack_rows.hpp"

namespace qv::smatrix {

// Value that marks a point where no mode can be: the reflection amplitude is
// not finite, or so small (|r| < 1e-15) that 1/|r|^2 would exceed this value.
inline constexpr double kNoMode = 1e30;

// The stack at one wavelength, one entry per layer, ambient first and
// substrate last (thicknesses in nm; roughness entry j governs the interface
// between layers j - 1 and j).
struct StackColumn {
    std::span<const Complex> n;
    std::span<const double> thickness_nm;
    std::span<const std::int32_t> roughness_codes;
    std::span<const double> roughness_nm;
    double wavelength_nm = 0;
};

// 1/n of every layer, as the solver's inverse-index table forms it
// (conj(n) / |n| / |n|).
qv::vec<Complex> inverse_column(std::span<const Complex> n);

// The search box radius: 3 x the largest |n_j| (NaN moduli skipped, 0 for an
// empty column). No guided mode can lie further out than the densest layer.
double box_radius(std::span<const Complex> n);

// 1/|r|^2 at n_eff = x + iy for polarisation pol (0 s, otherwise p), solving
// the whole stack as one coherent block; kNoMode outside the box |x|, |y| <= R,
// for non-finite x or y, and where r is not finite or |r| < 1e-15.
double char_func_xy(const StackColumn& stack, std::span<const Complex> inv, double x, double y,
                    Polarisation pol);

// Grid axis of `points` values from lo to hi, both ends included. A one-point
// axis holds lo (the spacing formula would divide 0 by 0).
qv::vec<double> grid_axis(double lo, double hi, std::size_t points);

struct Landscape {
    qv::vec<double> real_axis;
    qv::vec<double> imag_axis;
    // points_imag x points_real values, imaginary-major: value
    // i * points_real + k belongs to real_axis[k] + i imag_axis[i].
    qv::Buffer<double> values;
};

// A rectangle of effective indices x + iy and the grid laid on it (both ends
// of each axis included).
struct SearchBox {
    double real_min = 0.0, real_max = 0.0;
    double imag_min = 0.0, imag_max = 0.0;
};
struct GridSize {
    std::size_t points_real = 0;
    std::size_t points_imag = 0;
};

// The characteristic function on the grid over the box. Every grid point is
// evaluated by the kernel (no box test), as independent tasks on the worker
// pool.
Landscape scan_box(const StackColumn& stack, const SearchBox& box, GridSize grid, Polarisation pol);

namespace detail {
// The same scan with an explicit pool threshold (points below it run on the
// calling thread), so that the serial and parallel paths can be compared.
Landscape scan_box_with_threshold(const StackColumn& stack, const SearchBox& box, GridSize grid, Polarisation pol,
                                  std::size_t threshold);
// 1/|r|^2 of one point without the box test.
double landscape_value(const StackColumn& stack, std::span<const Complex> inv, double x, double y,
                       Polarisation pol);
}  // namespace detail

}  // namespace qv::smatrix

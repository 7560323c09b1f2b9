// Refinement of one guided-mode guess: a two-dimensional Nelder-Mead search of
// the characteristic function 1/|r(n_eff)|^2 in the (Re n_eff, Im n_eff) plane,
// with trial points kept inside the search box [-R, R]^2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "smatrix/landscape.hpp"

namespace qv::smatrix {

struct RefinedMode {
    double re = 0;
    double im = 0;
    double value = 0;  // char_func_xy at (re, im)
};

struct SimplexOptions {
    double step = 1e-3;
    double tol = 1e-9;
    std::uint64_t max_iter = 200;
};

// Start simplex (x0, y0), (x0 + step, y0), (x0, y0 + 0.1 step) with
// x0 + i y0 = start; reflection, expansion, contraction toward the worst
// vertex and shrink with the coefficients 1, 2, 1/2, 1/2. Stops when the
// simplex perimeter falls below tol or after max_iter iterations; at least one
// iteration always runs.
RefinedMode nelder_refine(const StackColumn& stack, Complex start, Polarisation pol, const SimplexOptions& options);

}  // namespace qv::smatrix

// A factored panel of Householder reflections applied to the later columns
// of a matrix together (as Eigen's BlockHouseholder): the dot products of
// every reflector with a group of columns in one pass over the rows, the
// coefficients from the reflectors' Gram matrix, the subtractions in a second
// pass; two passes over the rows for the panel instead of two per reflection.
#pragma once

#include <cstddef>

#include "synthesis/householder_lanes.hpp"

namespace qv::synthesis::detail {

// A factored panel: columns k0 .. k0 + nb of a matrix with row stride
// `stride`, its reflectors column j below row k0 + j with vk[j] on the
// diagonal row (the diagonal itself holds R's entry), w[j] = |v_j|^2 (0 for
// a column left as it was), and g the Gram matrix of the reflectors
// (g[j * kPanel + p] = v_j . v_p for p < j).
struct Panel {
    const double* v;  // the panel's first row (row k0, column k0)
    std::size_t stride, rows, nb;  // rows from k0 down
    double vk[kPanel], w[kPanel], g[kPanel * kPanel];
};

// The panel's reflections applied to columns [c0, c1) of the rows that start
// at `m` (row stride `stride`, the panel's rows).
using PanelFn = void (*)(const Panel& pn, double* m, std::size_t stride, std::size_t c0, std::size_t c1);

// The widest build of the panel update the CPU runs.
PanelFn panel_kernel();

}  // namespace qv::synthesis::detail

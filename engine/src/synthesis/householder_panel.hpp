// One panel of a Householder QR factored: column by column, each reflector
// found from the column's square sum and applied to the panel's later
// columns, R's diagonal entries written, and the reflectors' Gram matrix
// that the panel's update of the later columns needs (block_householder.hpp).
#pragma once

#include <cstddef>

#include "synthesis/block_householder.hpp"
#include "synthesis/householder_qr.hpp"

namespace qv::synthesis::detail {

// The builds of the panel kernels the CPU runs, chosen once per
// factorisation: a whole panel's factorisation in lanes, and the single
// reflection a shorter panel applies column by column.
struct PanelFactorKernels {
    bool (*whole)(double* m, std::size_t stride, std::size_t rows, std::size_t k0, Spent spent, Panel& pn);
    void (*reflect)(double* pivot, double* tail, std::size_t tail_rows, std::size_t stride, std::size_t k, double vk,
                    double w, std::size_t c0, std::size_t c1);
};
PanelFactorKernels panel_factor_kernels();

// The pn.nb columns from k0 of the matrix m (`rows` rows, row stride
// `stride`) factored: their reflectors, w and Gram matrix into pn (whose v,
// stride, rows and nb the caller set), R's diagonal into m, and the panel's
// columns after each reflector's own reflected. False where a square sum on the way, or a
// reflector's |v|^2, is not finite, or a column's remaining part is zero
// under Spent::Fail.
bool factor_panel(const PanelFactorKernels& kernels, double* m, std::size_t stride, std::size_t rows,
                  std::size_t k0, Spent spent, Panel& pn);

}  // namespace qv::synthesis::detail

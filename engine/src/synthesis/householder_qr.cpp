#include "synthesis/householder_qr.hpp"

#include <algorithm>

#include "core/internal_error.hpp"
#include "core/pool.hpp"
#include "synthesis/block_householder.hpp"
#include "synthesis/householder_panel.hpp"
#include "synthesis/householder_work.hpp"

namespace qv::synthesis {

namespace detail {

namespace {

// A factored panel's reflections applied to the later columns [k1, end) of
// its rows (`rest`, the panel's first row): in parts side by side on the pool
// where `split` allows and the update is large enough, each part a whole
// number of kPartColumns columns; the bits do not depend on the split.
void update_later_columns(PanelFn apply, const Panel& pn, double* rest, std::size_t stride, std::size_t k1,
                          std::size_t end, bool split) {
    const std::size_t later = end - k1;
    const std::size_t parts = split ? column_parts(pn.rows * pn.nb, later) : 1;
    if (parts <= 1) {
        apply(pn, rest, stride, k1, end);
        return;
    }
    const std::size_t share = (later + parts - 1) / parts;
    const std::size_t width = (share + kPartColumns - 1) / kPartColumns * kPartColumns;
    pool::for_each(parts, update_work(pn.rows * pn.nb, later), [&](std::size_t p) {
        const std::size_t c0 = k1 + p * width;
        if (c0 < end) apply(pn, rest, stride, c0, std::min(end, c0 + width));
    });
}

}  // namespace

Status factor_in_place(double* m, std::size_t stride, double* b, std::size_t rows, std::size_t cols, Spent spent,
                       bool split) {
    const PanelFactorKernels factor = panel_factor_kernels();
    const PanelFn apply = panel_kernel();
    // The columns the panels update end here: b as column `cols`, and any
    // padding to the row's end (zeros: they stay zero).
    const std::size_t end = b != nullptr ? cols : stride;
    for (std::size_t k0 = 0; k0 < cols; k0 += kPanel) {
        const std::size_t k1 = std::min(cols, k0 + kPanel);
        Panel pn{m + k0 * stride + k0, stride, rows - k0, k1 - k0, {}, {}, {}};
        if (!factor_panel(factor, m, stride, rows, k0, spent, pn)) return Error(kDegenerateColumn);
        if (k1 < end) update_later_columns(apply, pn, m + k0 * stride, stride, k1, end, split);
        if (b != nullptr) apply(pn, b + k0, 1, 0, 1);
        if (spent == Spent::Fail)
            for (std::size_t k = k0; k < k1; ++k)
                for (std::size_t i = k + 1; i < rows; ++i) m[i * stride + k] = 0.0;
    }
    return {};
}

}  // namespace detail

Status householder_qr_in_place(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols) {
    if (rows < cols) return Error(detail::kFewerRowsThanColumns);
    check(a.size() >= rows * cols, "householder_qr: matrix smaller than rows x cols");
    check(b.size() >= rows, "householder_qr: right-hand side shorter than rows");
    return detail::factor_in_place(a.data(), cols, b.data(), rows, cols, detail::Spent::Fail, true);
}

}  // namespace qv::synthesis

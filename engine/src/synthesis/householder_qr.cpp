#include "synthesis/householder_qr.hpp"

#include <algorithm>
#include <cmath>

namespace qv::synthesis {

namespace {

// Below this a pivot would turn the solution into an overflow or a division
// by zero; the callers treat the failure as "no usable step".
constexpr double kTinyPivot = 1e-300;

bool usable_pivot(double p) { return std::isfinite(p) && std::fabs(p) >= kTinyPivot; }

void check_sizes(std::size_t have, std::size_t need, const char* what) {
    if (have < need) throw InternalError(what);
}

}  // namespace

Status householder_qr_in_place(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols) {
    if (rows < cols) return Error("householder_qr: fewer rows than columns");
    check_sizes(a.size(), rows * cols, "householder_qr: matrix smaller than rows x cols");
    check_sizes(b.size(), rows, "householder_qr: right-hand side shorter than rows");
    double* m = a.data();
    for (std::size_t k = 0; k < cols; ++k) {
        double s = 0.0;
        for (std::size_t i = k; i < rows; ++i) s += m[i * cols + k] * m[i * cols + k];
        if (!(s > 0.0) || !std::isfinite(s)) return Error("householder_qr: degenerate or non-finite column");
        const double akk = m[k * cols + k];
        const double alpha = akk >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        // The reflector v is column k itself below the diagonal and vk on it;
        // the column is overwritten only after the later columns are updated.
        const double vk = akk - alpha;
        double w = vk * vk;
        for (std::size_t i = k + 1; i < rows; ++i) w += m[i * cols + k] * m[i * cols + k];
        if (w > 0.0) {
            // Later columns in blocks, walking the rows in order so that the
            // row-major matrix is read contiguously; every column's dot
            // product still sums over i = k, k+1, ... in that order.
            constexpr std::size_t kBlock = 64;
            double t[kBlock];
            for (std::size_t j0 = k + 1; j0 < cols; j0 += kBlock) {
                const std::size_t nb = std::min(kBlock, cols - j0);
                const double* rowk = m + k * cols + j0;
                for (std::size_t c = 0; c < nb; ++c) t[c] = vk * rowk[c];
                for (std::size_t i = k + 1; i < rows; ++i) {
                    const double vi = m[i * cols + k];
                    const double* row = m + i * cols + j0;
                    for (std::size_t c = 0; c < nb; ++c) t[c] += vi * row[c];
                }
                for (std::size_t c = 0; c < nb; ++c) t[c] = 2.0 * t[c] / w;
                double* rowk_w = m + k * cols + j0;
                for (std::size_t c = 0; c < nb; ++c) rowk_w[c] -= t[c] * vk;
                for (std::size_t i = k + 1; i < rows; ++i) {
                    const double vi = m[i * cols + k];
                    double* row = m + i * cols + j0;
                    for (std::size_t c = 0; c < nb; ++c) row[c] -= t[c] * vi;
                }
            }
            double dot = vk * b[k];
            for (std::size_t i = k + 1; i < rows; ++i) dot += m[i * cols + k] * b[i];
            const double tb = 2.0 * dot / w;
            b[k] -= tb * vk;
            for (std::size_t i = k + 1; i < rows; ++i) b[i] -= tb * m[i * cols + k];
        }
        m[k * cols + k] = alpha;
        for (std::size_t i = k + 1; i < rows; ++i) m[i * cols + k] = 0.0;
    }
    return {};
}

Status back_substitute(std::span<const double> r, std::span<const double> c, std::size_t n, std::span<double> out) {
    check_sizes(r.size(), n * n, "back_substitute: factor smaller than n x n");
    check_sizes(c.size(), n, "back_substitute: right-hand side shorter than n");
    check_sizes(out.size(), n, "back_substitute: output shorter than n");
    for (std::size_t i = n; i-- > 0;) {
        double t = c[i];
        for (std::size_t j = i + 1; j < n; ++j) t -= r[i * n + j] * out[j];
        const double p = r[i * n + i];
        if (!usable_pivot(p)) return Error("back_substitute: singular triangular factor");
        out[i] = t / p;
    }
    return {};
}

Status forward_substitute_transpose(std::span<const double> r, std::span<const double> c, std::size_t n,
                                    std::span<double> out) {
    check_sizes(r.size(), n * n, "forward_substitute_transpose: factor smaller than n x n");
    check_sizes(c.size(), n, "forward_substitute_transpose: right-hand side shorter than n");
    check_sizes(out.size(), n, "forward_substitute_transpose: output shorter than n");
    for (std::size_t i = 0; i < n; ++i) {
        double t = c[i];
        for (std::size_t j = 0; j < i; ++j) t -= r[j * n + i] * out[j];
        const double p = r[i * n + i];
        if (!usable_pivot(p)) return Error("forward_substitute_transpose: singular triangular factor");
        out[i] = t / p;
    }
    return {};
}

}  // namespace qv::synthesis

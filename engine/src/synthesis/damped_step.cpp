#include "synthesis/damped_step.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "synthesis/triangular_solve.hpp"

namespace qv::synthesis::detail {

namespace {

// The Givens rotation taking the pair (a, b) to (cs a + sn b, 0), through the
// cotangent where |a| < |b| and the tangent otherwise, so that the ratio
// squared stays at most 1 and cannot overflow.
struct Givens {
    double cs, sn;
};

Givens givens(double a, double b) {
    if (std::fabs(a) < std::fabs(b)) {
        const double cotan = a / b;
        const double sn = 0.5 / std::sqrt(0.25 + 0.25 * cotan * cotan);
        return {sn * cotan, sn};
    }
    const double tan = b / a;
    const double cs = 0.5 / std::sqrt(0.25 + 0.25 * tan * tan);
    return {cs, cs * tan};
}

// Damping row j (dj in column j, zero elsewhere, right-hand side zero) rotated
// into the n x n factor s and its right-hand side z (as MINPACK's qrsolv
// does): the row is zero left of column j, and the rotation against row k of
// the factor clears its entry k and fills only entries right of k. `row` is
// scratch of n entries.
void rotate_in_damping_row(std::span<double> s, std::span<double> z, std::span<double> row, std::size_t j,
                           double dj) {
    const std::size_t n = z.size();
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(j), row.end(), 0.0);
    row[j] = dj;
    double extra = 0.0;
    for (std::size_t k = j; k < n; ++k) {
        const double b = row[k];
        if (b == 0.0) continue;
        double* sk = s.data() + k * n;
        const double a = sk[k];
        const auto [cs, sn] = givens(a, b);
        sk[k] = cs * a + sn * b;
        const double zk = z[k];
        z[k] = cs * zk + sn * extra;
        extra = cs * extra - sn * zk;
        for (std::size_t c = k + 1; c < n; ++c) {
            const double u = sk[c], v = row[c];
            sk[c] = cs * u + sn * v;
            row[c] = cs * v - sn * u;
        }
    }
}

// R of a factored matrix: the upper triangle of the first n rows of `a`
// (row stride n), zeros below, into the n x n `r`.
void extract_r(std::span<const double> a, std::size_t n, std::span<double> r) {
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < n; ++c) r[k * n + c] = c >= k ? a[k * n + c] : 0.0;
}

}  // namespace

void DampedStepWork::resize(std::size_t n) {
    // Sizes that cannot be allocated fail here, as an allocation, before any work.
    s.assign(size_mul(n, n), 0.0);
    rhs.assign(size_mul(2, n), 0.0);
}

Status solve_damped_step(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                         double root_damping, DampedStepWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> s(work.s.data(), n * n);
    std::span<double> z(work.rhs.data(), n), row(work.rhs.data() + n, n);
    extract_r(r, n, s);
    for (std::size_t k = 0; k < n; ++k) z[k] = -qtr[k];
    // The damping rows one at a time, each rotated into the factor.
    for (std::size_t j = 0; j < n; ++j) {
        const double dj = root_damping * d[j];
        if (dj != 0.0) rotate_in_damping_row(s, z, row, j, dj);
    }
    return back_substitute(s, z, n, h);
}

}  // namespace qv::synthesis::detail

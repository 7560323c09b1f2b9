#include "synthesis/damped_step.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "core/internal_error.hpp"
#include "synthesis/householder_lanes.hpp"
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

// Damping rows rotated into the factor at once: a row starts at its own
// column and moves one factor row a step, and each starts only once the row
// before it has passed its column, so every factor row still meets the
// damping rows in order and every entry sees the same rotations as when the
// rows go one at a time (MINPACK's qrsolv). Rows in flight are at different
// factor rows: their rotations are independent, and the square roots and
// divisions of one step's rotations overlap instead of queueing.
constexpr std::size_t kRowsInFlight = 4;

struct DampingRow {
    double* row;   // n entries, zero left of the next step's column
    double extra;  // the row's right-hand side
    std::size_t k;  // the factor row it meets next
};

// The pair (factor row k from column `from`, damping row) rotated by (cs, sn).
[[gnu::always_inline]] inline void rotate_rows(double* __restrict sk, double* __restrict row, std::size_t from,
                                               std::size_t n, double cs, double sn) {
    for (std::size_t c = from; c < n; ++c) {
        const double u = sk[c], v = row[c];
        sk[c] = cs * u + sn * v;
        row[c] = cs * v - sn * u;
    }
}

// The damping rows (root_damping d_j in column j, zero elsewhere, right-hand
// side zero) rotated into the n x n factor s and its right-hand side z; the
// rotation against factor row k clears the row's entry k and fills only
// entries right of k. `scratch` holds kRowsInFlight rows of n entries.
[[gnu::always_inline]] inline void rotate_in_damping_body(double* s, double* z, double* scratch, const double* d,
                                                          double root_damping, std::size_t n) {
    DampingRow flight[kRowsInFlight];
    double* free_rows[kRowsInFlight];
    for (std::size_t i = 0; i < kRowsInFlight; ++i) free_rows[i] = scratch + i * n;
    std::size_t count = 0, free_count = kRowsInFlight, next = 0;
    for (;;) {
        for (; count < kRowsInFlight && next < n; ++next) {
            const double dj = root_damping * d[next];
            if (dj == 0.0) continue;
            if (count > 0 && flight[count - 1].k <= next) break;
            double* row = free_rows[--free_count];
            std::fill(row + next, row + n, 0.0);
            row[next] = dj;
            flight[count++] = {row, 0.0, next};
        }
        if (count == 0) return;
        double cs[kRowsInFlight], sn[kRowsInFlight];
        for (std::size_t i = 0; i < count; ++i) {
            DampingRow& f = flight[i];
            const std::size_t k = f.k;
            const double b = f.row[k];
            cs[i] = sn[i] = 0.0;
            if (b == 0.0) continue;
            const double a = s[k * n + k];
            const Givens g = givens(a, b);
            cs[i] = g.cs;
            sn[i] = g.sn;
            s[k * n + k] = g.cs * a + g.sn * b;
            const double zk = z[k];
            z[k] = g.cs * zk + g.sn * f.extra;
            f.extra = g.cs * f.extra - g.sn * zk;
        }
        for (std::size_t i = 0; i < count; ++i) {
            DampingRow& f = flight[i];
            if (f.row[f.k] != 0.0) rotate_rows(s + f.k * n, f.row, f.k + 1, n, cs[i], sn[i]);
            ++f.k;
        }
        // The oldest rows are the furthest on: those done leave from the front.
        std::size_t done = 0;
        while (done < count && flight[done].k == n) free_rows[free_count++] = flight[done++].row;
        std::copy(flight + done, flight + count, flight);
        count -= done;
    }
}

// The kernels compiled for each width: one body, the target's vector lanes.
[[gnu::target("avx512f")]] void rotate_in_damping_avx512(double* s, double* z, double* scratch, const double* d,
                                                         double root_damping, std::size_t n) {
    rotate_in_damping_body(s, z, scratch, d, root_damping, n);
}
[[gnu::target("avx2")]] void rotate_in_damping_avx2(double* s, double* z, double* scratch, const double* d,
                                                    double root_damping, std::size_t n) {
    rotate_in_damping_body(s, z, scratch, d, root_damping, n);
}
void rotate_in_damping_baseline(double* s, double* z, double* scratch, const double* d, double root_damping,
                                std::size_t n) {
    rotate_in_damping_body(s, z, scratch, d, root_damping, n);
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
    rhs.assign(size_mul(1 + kRowsInFlight, n), 0.0);
}

Status solve_damped_step(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                         double root_damping, DampedStepWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> s(work.s.data(), n * n);
    std::span<double> z(work.rhs.data(), n);
    check(work.s.size() >= n * n && work.rhs.size() >= (1 + kRowsInFlight) * n && r.size() >= n * n &&
              qtr.size() >= n,
          "solve_damped_step: lists shorter than their sizes");
    extract_r(r, n, s);
    for (std::size_t k = 0; k < n; ++k) z[k] = -qtr[k];
    widest(rotate_in_damping_avx512, rotate_in_damping_avx2, rotate_in_damping_baseline)(
        s.data(), z.data(), work.rhs.data() + n, d.data(), root_damping, n);
    return back_substitute(s, z, n, h);
}

}  // namespace qv::synthesis::detail

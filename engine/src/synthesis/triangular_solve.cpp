/*
 * Solves the upper-triangular system R x = c by back substitution and R^T x = c by forward
 * substitution, where R is a row-major n x n factor. Each sweep fills out in the order its later
 * rows read it, and stops at the first pivot it cannot use.
 */
#include "synthesis/triangular_solve.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "core/internal_error.hpp"

namespace qv::synthesis {

namespace {

// A pivot at or below kTiny would turn the solution into an overflow or a
// division by zero; the callers treat the failure as "no usable step".
bool usable_pivot(double p) { return std::isfinite(p) && std::fabs(p) >= kTiny; }

}  // namespace

Status back_substitute(std::span<const double> r, std::span<const double> c, std::size_t n, std::span<double> out) {
    check(r.size() >= n * n, "back_substitute: factor smaller than n x n");
    check(c.size() >= n, "back_substitute: right-hand side shorter than n");
    check(out.size() >= n, "back_substitute: output shorter than n");
    // Counts i down from n - 1 to 0 without wrapping the unsigned index. With n == 0 the loop
    // never runs and the call succeeds.
    for (std::size_t i = n; i-- > 0;) {
        double t = c[i];
        for (std::size_t j = i + 1; j < n; ++j) t -= r[i * n + j] * out[j];
        const double p = r[i * n + i];
        // On failure, out holds the entries already solved (rows i + 1 to n - 1) and leaves the
        // rest untouched.
        if (!usable_pivot(p)) return Error("back_substitute: singular triangular factor");
        out[i] = t / p;
    }
    return {};
}

Status forward_substitute_transpose(std::span<const double> r, std::span<const double> c, std::size_t n,
                                    std::span<double> out) {
    check(r.size() >= n * n, "forward_substitute_transpose: factor smaller than n x n");
    check(c.size() >= n, "forward_substitute_transpose: right-hand side shorter than n");
    check(out.size() >= n, "forward_substitute_transpose: output shorter than n");
    for (std::size_t i = 0; i < n; ++i) {
        double t = c[i];
        // R^T's entry (i, j) is R's entry (j, i), so the code reads r[j * n + i]. The entries
        // out[j] with j < i are already solved at this point.
        for (std::size_t j = 0; j < i; ++j) t -= r[j * n + i] * out[j];
        const double p = r[i * n + i];
        if (!usable_pivot(p)) return Error("forward_substitute_transpose: singular triangular factor");
        out[i] = t / p;
    }
    return {};
}

}  // namespace qv::synthesis

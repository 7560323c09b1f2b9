/*
 * Produces the Jacobian the least-squares loops use. obtain_jacobian asks the problem's source to
 * fill J and falls back to FdJacobian's central differences when the source declines.
 * fetch_jacobian then checks J's size against the run's residual count, words any refusal for the
 * calling loop, and adds the work to the report. J is row-major m x n, so entry (i, j) sits at i *
 * n + j.
 */
#include "synthesis/fd_jacobian.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"

namespace qv::synthesis {

namespace {

constexpr const char* kInconsistent = "levenberg_marquardt: inconsistent residual length";

double fd_step(double xj) {
    static const double eps_cbrt = std::cbrt(std::numeric_limits<double>::epsilon());
    const double a = std::fabs(xj);
    return std::isnan(a) ? eps_cbrt : eps_cbrt * (a > 1.0 ? a : 1.0);
}

}  // namespace

Result<std::uint64_t> FdJacobian::build(ResidualFn residual, std::span<const double> x, vec<double>& jac) {
    const std::size_t n = x.size();
    if (n == 0) {  // nothing to difference: an m x 0 Jacobian
        jac.clear();
        return std::uint64_t{0};
    }
    // The probe workspaces are rebuilt only when n changes, so later Jacobians of a run reuse the
    // buffers of the first.
    if (columns_.size() != n) {
        columns_.clear();
        columns_.resize(n);
        for (Column& c : columns_) c.x.resize(n);
    }

    // Column 0 on this thread: it fixes m for the others.
    Column& c0 = columns_[0];
    std::copy(x.begin(), x.end(), c0.x.begin());
    const double h0 = fd_step(x[0]);
    c0.x[0] = x[0] + h0;
    QV_TRY(residual(c0.x, c0.plus));
    c0.x[0] = x[0] - h0;
    QV_TRY(residual(c0.x, c0.minus));
    if (c0.plus.size() != c0.minus.size()) return Error(kInconsistent);
    const std::size_t m = c0.plus.size();
    // Zero-filled first, so any column a failure leaves unwritten holds 0.
    jac.assign(size_mul(m, n), 0.0);
    const double inv0 = 1.0 / (2.0 * h0);
    for (std::size_t i = 0; i < m; ++i) jac[i * n] = inv0 * (c0.plus[i] - c0.minus[i]);

    // The other columns on the pool; once one has failed no new column
    // starts, and the failure of the lowest column index is reported.
    std::atomic<bool> failed{false};
    std::mutex mu;
    // Starts at n, above every real column index, so the first failure recorded always replaces
    // it.
    std::size_t failed_column = n;
    std::optional<Error> failure;
    // Pool index k stands for column k + 1, since column 0 is already done.
    pool::for_each(n - 1, 2, [&](std::size_t k) {
        // Checked only when a column starts; a column already running still finishes its probes.
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t j = k + 1;
        Column& c = columns_[j];
        std::copy(x.begin(), x.end(), c.x.begin());
        const double h = fd_step(x[j]);
        Status st;
        c.x[j] = x[j] + h;
        st = residual(c.x, c.plus);
        if (st.ok()) {
            c.x[j] = x[j] - h;
            st = residual(c.x, c.minus);
        }
        if (st.ok() && (c.plus.size() != m || c.minus.size() != m)) st = Error(kInconsistent);
        if (!st.ok()) {
            std::lock_guard<std::mutex> lk(mu);
            // Whichever thread records first, the error kept is the one from the lowest failing
            // column index.
            if (j < failed_column) {
                failed_column = j;
                failure = std::move(st).error();
            }
            failed.store(true, std::memory_order_relaxed);
            return;
        }
        const double inv = 1.0 / (2.0 * h);
        for (std::size_t i = 0; i < m; ++i) jac[i * n + j] = inv * (c.plus[i] - c.minus[i]);
    });
    if (failure) return std::move(*failure);
    // Two probes per column, column 0 included.
    return static_cast<std::uint64_t>(2 * n);
}

Result<std::uint64_t> build_jacobian(ResidualFn residual, std::span<const double> x, vec<double>& jac) {
    FdJacobian fd;
    return fd.build(residual, x, jac);
}

}  // namespace qv::synthesis

namespace qv::synthesis {

Result<JacobianOutcome> obtain_jacobian(const LsqProblem& problem, FdJacobian& fd, std::span<const double> x,
                                        vec<double>& jac) {
    QV_ASSIGN_OR_RETURN(JacobianFill fill, problem.source.fill(x, jac));
    JacobianOutcome out;
    if (fill.filled) {
        out.analytic = true;
        out.rows = fill.rows;
        return out;
    }
    QV_ASSIGN_OR_RETURN(out.probes, fd.build(problem.residual, x, jac));
    // The row count is derived from J's size, for example 12 entries over 3 unknowns gives 4 rows.
    out.rows = x.empty() ? 0 : jac.size() / x.size();
    return out;
}

Status fetch_jacobian(const LsqProblem& problem, FdJacobian& fd, std::span<const double> x, std::size_t m,
                      vec<double>& jac, ThicknessReport& rep, LsqLoop loop) {
    const std::size_t mn = m * x.size();  // the loops sized their lists for it first
    const bool lm = loop == LsqLoop::LevenbergMarquardt;
    QV_ASSIGN_OR_RETURN(JacobianOutcome jo, obtain_jacobian(problem, fd, x, jac));
    if (jo.analytic) {
        // Both the reported row count and the entry count must match; a source reporting 4 rows
        // where m is 5 is refused.
        if (jo.rows != m || jac.size() != mn) {
            if (lm)
                return Error(format("levenberg_marquardt: analytic jacobian is {}x{} where the residual vector is {} long",
                                    jo.rows, jo.rows == 0 ? std::size_t{0} : jac.size() / jo.rows, m));
            return Error(format("trust_region_reflective: analytic jacobian is {} rows where the residual vector is {} long",
                                jo.rows, m));
        }
        ++rep.analytic_jacobians;
        return {};
    }
    rep.evals += jo.probes;
    // The differences report no rows of their own, so only J's size is compared with m * n.
    if (jac.size() != mn) {
        if (lm) return Error("levenberg_marquardt: inconsistent residual length");
        return Error(format("trust_region_reflective: residual length changed from {} to {}", m, jo.rows));
    }
    return {};
}

}  // namespace qv::synthesis

#include "synthesis/deposit_jacobian.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/pool.hpp"
#include "spectralweave/grid_cursor.hpp"
#include "spectralweave/merit.hpp"
#include "merit/residuals.hpp"
#include "merit/target_walk.hpp"

namespace qv::synthesis {

namespace sw = spectralweave;

namespace {

// The curve terms a target's simulated value is made of: the curve itself,
// or 1 - R - T for an absorptance.
qv::vec<Sensitivity> curve_terms(CurveId c) {
    if (!is_absorptance(c)) return {Sensitivity{code(c), 1.0}};
    const auto [r, t] = absorptance_parts(c);
    return {Sensitivity{code(r), -1.0}, Sensitivity{code(t), -1.0}};
}

// Adds weight x d curve / d (deposit row k) at point p to a[k]: Rs, Rp, Ts,
// Tp from their own deposits, Ru and Tu as the means of s and p.
void add_deposits(const CurveDeposits& d, std::uint8_t curve, std::size_t p, double w, std::span<double> a) {
    const std::size_t n = d.n_par;
    auto add = [&](const qv::vec<double>& dep, bool filled, double f) {
        check(filled, "analytic jacobian: a target reads deposits that were not computed");
        const double* row = dep.data() + p * n;
        for (std::size_t k = 0; k < n; ++k) a[k] += (w * f) * row[k];
    };
    switch (static_cast<CurveId>(curve)) {
        case CurveId::Rs: add(d.rs, d.filled.rs, 1.0); break;
        case CurveId::Rp: add(d.rp, d.filled.rp, 1.0); break;
        case CurveId::Ts: add(d.ts, d.filled.ts, 1.0); break;
        case CurveId::Tp: add(d.tp, d.filled.tp, 1.0); break;
        case CurveId::Ru: add(d.rs, d.filled.rs, 0.5); add(d.rp, d.filled.rp, 0.5); break;
        case CurveId::Tu: add(d.ts, d.filled.ts, 0.5); add(d.tp, d.filled.tp, 0.5); break;
        default: throw InternalError(qv::format("analytic jacobian: no deposits for curve {}", curve_name(static_cast<CurveId>(curve))));
    }
}

// The deposit curves the keys of a MeritSpec read: s and p of R and T
// (an absorptance reads both, an unpolarised curve both polarisations).
DepositNeeds needs_of(const MeritSpec& spec) {
    DepositNeeds n{false, false, false, false};
    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        if (spec.group_size(k) == 0) continue;
        for (const Sensitivity& e : curve_terms(spec.keys()[k].curve)) {
            switch (static_cast<CurveId>(e.curve)) {
                case CurveId::Rs: n.rs = true; break;
                case CurveId::Rp: n.rp = true; break;
                case CurveId::Ts: n.ts = true; break;
                case CurveId::Tp: n.tp = true; break;
                case CurveId::Ru: n.rs = n.rp = true; break;
                case CurveId::Tu: n.ts = n.tp = true; break;
                default: return DepositNeeds{};
            }
        }
    }
    return n;
}

// The rows of the Jacobian in the order the walk yields the residuals: each
// residual's chain-rule terms (its slope on the simulated values it reads),
// gathered row by row into one list (the walk is sequential); the rows are
// then contracted with the deposits apart (contract_rows).
class JacobianRows {
public:
    JacobianRows(RowTerms& out, std::size_t n_w, std::size_t n_points) : out_(out), n_w_(n_w), n_points_(n_points) {
        out_.terms.clear();
        out_.starts.assign(1, 0);
    }

    std::size_t rows() const noexcept { return out_.starts.size() - 1; }

    void group(const MeritKey& key, std::size_t angle) {
        angle_ = angle;
        entries_ = curve_terms(key.curve);
    }
    void point(const MeritTarget& t, const sw::GridPoint& at, double v, double s, double g, double tol, double band) {
        const double slope = sw::deviation_slope(t.transform, v, t.norm_factor);
        push(at, sw::scaled_residual_slope(t.kind, g, tol, band) * s * slope);
        finish_row();
    }
    void fold_point(const MeritTarget& t, const sw::GridPoint& at, double v) {
        folded_.push_back({at, sw::deviation_slope(t.transform, v, t.norm_factor)});
    }
    void fold(const MeritTarget& t, double s, double nd, double mean_g, double mean_tol, double mean_band) {
        const double g = sw::scaled_residual_slope(t.kind, mean_g, mean_tol, mean_band);
        for (const Folded& f : folded_) push(f.at, f.slope * s * g / nd);
        folded_.clear();
        finish_row();
    }
    void demand(double) { throw InternalError("analytic jacobian: a colour demand has no chain through the deposits"); }

private:
    struct Folded {
        sw::GridPoint at;
        double slope;
    };

    void push(const sw::GridPoint& at, double factor) {
        const ParamDescriptor where{at.j, at.hold ? std::nullopt : std::optional<double>(at.num / at.den)};
        push_terms(out_.terms, entries_, rows(), where, factor);
    }

    // Closes the row: its terms' columns become grid points.
    void finish_row() {
        for (std::size_t i = out_.starts.back(); i < out_.terms.size(); ++i) {
            JacobianTerm& t = out_.terms[i];
            t.column += angle_ * n_w_;
            check(t.column < n_points_, "analytic jacobian: a residual reads a point outside the deposits");
        }
        out_.starts.push_back(out_.terms.size());
    }

    RowTerms& out_;
    std::size_t n_w_;
    std::size_t n_points_;
    qv::vec<Folded> folded_;
    qv::vec<Sensitivity> entries_;
    std::size_t angle_ = 0;
};

// Deposit entries the rows read (rows x deposit rows) from which the rows
// are contracted on the pool; below it waking the workers costs about as
// much as the rows.
constexpr std::size_t kParallelEntries = 16384;

// Row i of J: its terms contracted with the deposits in the order the walk
// gave them, then the deposit rows folded into the parameters' columns. Each
// row writes only its own entries, so J does not depend on the threads.
void contract_rows(const RowTerms& rows, const CurveDeposits& dep, std::span<const Param> params,
                   std::span<double> jac) {
    const std::size_t m = rows.starts.size() - 1, n = params.size();
    check(m * n <= jac.size(), "analytic jacobian: the sensitivity rows and the residual count disagree");
    qv::pool::for_each_scratch<qv::vec<double>>(
        m, m * dep.n_par >= kParallelEntries ? 2 : m + 1, [&](std::size_t i, qv::vec<double>& a) {
            a.assign(dep.n_par, 0.0);
            for (std::size_t k = rows.starts[i]; k < rows.starts[i + 1]; ++k) {
                const JacobianTerm& t = rows.terms[k];
                add_deposits(dep, t.curve, t.column, t.value, a);
            }
            double* out = jac.data() + i * n;
            std::size_t o = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const Param& par = params[j];
                if (!par.is_span()) {
                    out[j] = a[o];
                } else {
                    double v = 0.0;
                    for (std::size_t q = 0; q < par.rows.size(); ++q) v += par.fractions[q] * a[o + q];
                    out[j] = v;
                }
                o += par.rows.size();
            }
        });
}

// The walk's sink: a handle, so the walk's copies of it share one set of rows.
struct JacobianSink {
    JacobianRows* rows;

    static sw::GridPoint grid_point(const detail::RunPoint& at) {
        sw::GridPoint p;
        p.j = at.j;
        return p;
    }
    static const sw::GridPoint& grid_point(const sw::GridPoint& at) { return at; }

    void group(const MeritKey& key, std::size_t angle) { rows->group(key, angle); }
    template <class At>
    void point(const MeritTarget& t, const At& at, double v, double s, double g, double tol, double band) {
        rows->point(t, grid_point(at), v, s, g, tol, band);
    }
    template <class At>
    void fold_point(const MeritTarget& t, const At& at, double v) {
        rows->fold_point(t, grid_point(at), v);
    }
    void fold(const MeritTarget& t, double s, double nd, double mean_g, double mean_tol, double mean_band) {
        rows->fold(t, s, nd, mean_g, mean_tol, mean_band);
    }
    void demand(double v) { rows->demand(v); }
};

}  // namespace

DepositJacobian::DepositJacobian(SmatrixContext ctx, DesignStack stack, qv::vec<Param> params,
                                 const smatrix::Solver* same_rows)
    : ctx_(std::move(ctx)),
      stack_(std::move(stack)),
      params_(std::move(params)),
      rows_(deposit_rows_of(params_)),
      same_rows_(same_rows) {}

Result<JacobianFill> DepositJacobian::fill(std::span<const double> x, qv::vec<double>& jac) {
    const MeritSpec& spec = ctx_.spec();
    // Phase targets and colour demands have no chain through the deposits.
    if (!spec.color_demands().empty()) return JacobianFill{};
    for (const MeritTarget& t : spec.targets())
        if (t.phase) return JacobianFill{};

    // Every fill writes every parameter row: the stack is the one of x.
    QV_TRY(apply_params(stack_.films, params_, x));
    if (rows_.empty()) return Error("simulate_with_deposits: no parameter films");
    for (std::size_t r : rows_)
        if (r >= stack_.film_count()) return Error(qv::format("simulate_with_deposits: film {} out of range", r));
    QV_ASSIGN_OR_RETURN(Simulation sim, ctx_.simulate_inner(stack_, rows_, same_rows_, needs_of(spec), &tables_));
    if (!sim.deposits) return Error("simulate_with_deposits: deposits not produced");
    const CurveDeposits& dep = *sim.deposits;
    check(dep.n_par == rows_.size(), "analytic jacobian: the parameter map and the deposits disagree");

    const std::size_t m = spec.n_residuals();
    JacobianRows out(terms_, sw::view(sim.curves.wavelengths).size(), dep.n_points);
    JacobianSink sink{&out};
    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        const GroupOutcome r = detail::walk_group(spec, sim.curves, k, sink);
        if (!r.ok()) return Error(qv::format("missing curve {}", curve_name(spec.keys()[k].curve)));
    }
    check(out.rows() == m, "analytic jacobian: the sensitivity rows and the residual count disagree");
    // Every entry is written below.
    jac.resize(m * params_.size());
    contract_rows(terms_, dep, params_, jac);
    // The deposit buffers serve the next fill.
    tables_.spare = std::move(*sim.deposits);
    return JacobianFill{true, m};
}

}  // namespace qv::synthesis

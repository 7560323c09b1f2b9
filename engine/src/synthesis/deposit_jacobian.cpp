#include "synthesis/deposit_jacobian.hpp"

#include <cmath>

#include "core/format.hpp"
#include "spectralweave/grid_cursor.hpp"
#include "spectralweave/merit.hpp"
#include "synthesis/residuals.hpp"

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

// The value of the target's curve at one sample: 1 - R - T or the curve.
struct CurveRows {
    const double* first = nullptr;
    const double* second = nullptr;  // T of an absorptance
    double at(const sw::GridPoint& gp) const {
        return second ? 1.0 - gp.apply(first) - gp.apply(second) : gp.apply(first);
    }
};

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

}  // namespace

Result<JacobianFill> DepositJacobian::fill(std::span<const double> x, qv::vec<double>& jac) {
    const MeritSpec& spec = ctx_.spec();
    // Phase targets and colour demands have no chain through the deposits.
    if (!spec.color_demands().empty()) return JacobianFill{};
    for (const MeritTarget& t : spec.targets())
        if (t.phase) return JacobianFill{};

    DesignStack trial = stack_.clone();
    QV_TRY(apply_params(trial.films, params_, x));
    const qv::vec<std::size_t> rows = deposit_rows_of(params_);
    if (rows.empty()) return Error("simulate_with_deposits: no parameter films");
    for (std::size_t r : rows)
        if (r >= trial.film_count()) return Error(qv::format("simulate_with_deposits: film {} out of range", r));
    QV_ASSIGN_OR_RETURN(Simulation sim, ctx_.simulate_inner(trial, rows, same_rows_, needs_of(spec), &tables_));
    if (!sim.deposits) return Error("simulate_with_deposits: deposits not produced");
    const CurveDeposits& dep = *sim.deposits;
    const SimCurves& curves = sim.curves;
    const std::size_t n_par = dep.n_par;
    check(n_par == rows.size(), "analytic jacobian: the parameter map and the deposits disagree");

    const std::size_t n = params_.size();
    const std::size_t m = spec.n_residuals();
    jac.assign(m * n, 0.0);
    const auto grid = sw::view(curves.wavelengths);
    const std::size_t n_w = grid.size();
    qv::vec<double> a(n_par);
    qv::vec<JacobianTerm> terms;
    std::size_t row = 0;

    // Row `row` from the terms gathered for it: contract with the deposits,
    // then fold the deposit rows into the parameters' columns.
    auto finish_row = [&](std::size_t h) {
        std::fill(a.begin(), a.end(), 0.0);
        for (const JacobianTerm& t : terms) {
            const std::size_t p = h * n_w + t.column;
            check(p < dep.n_points, "analytic jacobian: a residual reads a point outside the deposits");
            add_deposits(dep, t.curve, p, t.value, a);
        }
        double* out = jac.data() + row * n;
        std::size_t o = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const Param& par = params_[j];
            if (!par.is_span()) {
                out[j] = a[o];
            } else {
                double v = 0.0;
                for (std::size_t q = 0; q < par.rows.size(); ++q) v += par.fractions[q] * a[o + q];
                out[j] = v;
            }
            o += par.rows.size();
        }
        terms.clear();
        ++row;
    };

    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        if (spec.group_size(k) == 0) continue;
        const MeritKey& key = spec.keys()[k];
        const auto h = matching_angle(sw::view(curves.angles), key.angle_deg);
        if (!h) return Error(qv::format("missing curve {}", curve_name(key.curve)));
        const qv::vec<Sensitivity> entries = curve_terms(key.curve);
        CurveRows src;
        {
            const auto [first, second] = is_absorptance(key.curve) ? absorptance_parts(key.curve)
                                                                    : std::pair{key.curve, key.curve};
            const SharedArray& r1 = curves.intensity(first);
            const SharedArray& r2 = curves.intensity(second);
            if (!r1 || !r2) return Error(qv::format("missing curve {}", curve_name(key.curve)));
            check(r1->size() == curves.n_points() && r2->size() == curves.n_points(),
                  "analytic jacobian: a simulated row does not cover its grid");
            src.first = r1->data() + *h * n_w;
            src.second = is_absorptance(key.curve) ? r2->data() + *h * n_w : nullptr;
        }
        for (const MeritTarget& t : spec.targets()) {
            if (t.key_idx != k) continue;
            const auto wl = sw::view(t.wl);
            const auto y = sw::view(t.targets);
            const auto tol = sw::view(t.tols);
            const auto band = sw::view(t.band);
            const std::size_t count = wl.size();
            if (count == 0 && !t.integral) continue;
            if (!sw::overlaps(grid, wl)) return Error(qv::format("missing curve {}", curve_name(key.curve)));
            const double s = std::sqrt(t.weight / (t.count_norm ? *t.count_norm : 1.0));

            // The samples: where each target wavelength falls on the grid.
            qv::vec<sw::GridPoint> at(count);
            if (auto off = sw::run_offset(grid, wl)) {
                for (std::size_t i = 0; i < count; ++i) at[i].j = *off + i;
            } else {
                sw::ForwardCursor cursor(grid);
                for (std::size_t i = 0; i < count; ++i) at[i] = cursor.at(wl[i]);
            }
            auto push = [&](std::size_t i, double factor) {
                const sw::GridPoint& gp = at[i];
                const ParamDescriptor where{gp.j, gp.hold ? std::nullopt : std::optional<double>(gp.num / gp.den)};
                push_terms(terms, entries, row, where, factor);
            };
            qv::vec<double> dev(count), slope(count);
            for (std::size_t i = 0; i < count; ++i) {
                const double v = src.at(at[i]);
                dev[i] = sw::deviation(t.transform, v, y[i], t.norm_factor);
                slope[i] = sw::deviation_slope(t.transform, v, t.norm_factor);
            }
            if (!t.integral) {
                for (std::size_t i = 0; i < count; ++i) {
                    const double b = band.empty() ? 0.0 : band[i];
                    push(i, sw::scaled_residual_slope(t.kind, dev[i], tol[i], b) * s * slope[i]);
                    finish_row(*h);
                }
                continue;
            }
            double sum_d = 0.0, sum_tol = 0.0, sum_band = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                sum_d += dev[i];
                sum_tol += tol[i];
                sum_band += band.empty() ? 0.0 : band[i];
            }
            const double nd = static_cast<double>(count);
            const double g =
                sw::scaled_residual_slope(t.kind, sum_d / nd, std::fmax(sum_tol / nd, 1e-300), sum_band / nd);
            for (std::size_t i = 0; i < count; ++i) push(i, slope[i] * s * g / nd);
            finish_row(*h);
        }
    }
    check(row == m, "analytic jacobian: the sensitivity rows and the residual count disagree");
    return JacobianFill{true, m};
}

}  // namespace qv::synthesis

#include "synthesis/deposit_jacobian.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/pool.hpp"
#include "smatrix/deposit_lanes.hpp"
#include "spectralweave/grid_cursor.hpp"
#include "spectralweave/merit.hpp"
#include "merit/residuals.hpp"
#include "merit/target_walk.hpp"

namespace qv::synthesis {

namespace sw = spectralweave;

namespace {

// The curve terms a target's simulated value is made of: the curve itself,
// or 1 - R - T for an absorptance.
struct CurveTerms {
    Sensitivity terms[2];
    std::size_t n = 0;
    std::span<const Sensitivity> span() const noexcept { return {terms, n}; }
};
CurveTerms curve_terms(CurveId c) {
    if (!is_absorptance(c)) return {{Sensitivity{code(c), 1.0}, Sensitivity{}}, 1};
    const auto [r, t] = absorptance_parts(c);
    return {{Sensitivity{code(r), -1.0}, Sensitivity{code(t), -1.0}}, 2};
}

// Adds weight x d curve / d (deposit row k) at row p of the deposits (a
// point's) to a[k]: Rs, Rp, Ts, Tp from their own deposits, Ru and Tu as
// the means of s and p.
void add_deposits(const CurveDeposits& d, std::uint8_t curve, std::size_t p, double w, std::span<double> a) {
    const std::size_t n = d.n_par;
    auto add = [&](const qv::vec<double>& dep, bool filled, double f) {
        check(filled && p < d.n_points, "analytic jacobian: a target reads deposits that were not computed");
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

// Whether every residual has a chain through the deposits: phase targets
// and colour demands have none.
bool has_deposit_chain(const MeritSpec& spec) {
    if (!spec.color_demands().empty()) return false;
    for (const MeritTarget& t : spec.targets())
        if (t.phase) return false;
    return true;
}

// The deposit curves the keys of a MeritSpec read: s and p of R and T
// (an absorptance reads both, an unpolarised curve both polarisations).
DepositNeeds needs_of(const MeritSpec& spec) {
    DepositNeeds n{false, false, false, false};
    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        if (spec.group_size(k) == 0) continue;
        const CurveTerms terms = curve_terms(spec.keys()[k].curve);
        for (const Sensitivity& e : terms.span()) {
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
// gathered row by row into a list (a walk is sequential; the parts of a
// slab walk apart, each into its own list); the rows are then contracted
// with the deposits apart (RowContraction). With `taken`, a
// slab of a walk on curves known up to that slab's end, only the point rows
// whose last point read lies in the slab are gathered (each row in one slab:
// the one whose sweep completed the values it reads).
class JacobianRows {
public:
    JacobianRows(RowTerms& out, std::size_t n_w, std::size_t n_points, const DepositSlab* taken = nullptr)
        : out_(out), n_w_(n_w), n_points_(n_points), taken_(taken) {
        out_.terms.clear();
        out_.starts.assign(1, 0);
        out_.ids.clear();
    }

    // Rows walked, gathered or not.
    std::size_t rows() const noexcept { return row_; }
    // Passes over `rows` rows not walked.
    void skip(std::size_t rows) noexcept { row_ += rows; }
    // The wavelength indices at the group's angle whose point rows this walk
    // gathers (a row whose last point read lies there): the slab's, or all.
    std::pair<std::size_t, std::size_t> grid_window() const noexcept {
        if (taken_ == nullptr) return {0, n_w_};
        const std::size_t per_angle = deposit_blocks_per_angle(n_w_);
        const std::size_t first = angle_ * per_angle;
        const std::size_t lo = std::clamp(taken_->first, first, first + per_angle) - first;
        const std::size_t hi = std::clamp(taken_->end, first, first + per_angle) - first;
        return {lo * smatrix::detail::kDepBlock, std::min(hi * smatrix::detail::kDepBlock, n_w_)};
    }

    void group(const MeritKey& key, std::size_t angle) {
        angle_ = angle;
        entries_ = curve_terms(key.curve);
    }
    void point(const MeritTarget& t, const sw::GridPoint& at, double v, double s, double g, double tol, double band) {
        if (taken_ != nullptr) {
            const std::size_t b = block_of(at.hold ? at.j : at.j + 1);
            if (b < taken_->first || b >= taken_->end) {
                ++row_;
                return;
            }
        }
        const double slope = sw::deviation_slope(t.transform, v, t.norm_factor);
        push(at, sw::scaled_residual_slope(t.kind, g, tol, band) * s * slope);
        finish_row();
    }
    void fold_point(const MeritTarget& t, const sw::GridPoint& at, double v) {
        check(taken_ == nullptr, "analytic jacobian: an integral target's rows gathered slab by slab");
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
        push_terms(out_.terms, entries_.span(), row_, where, factor);
    }

    // The block of wavelength j at the group's angle.
    std::size_t block_of(std::size_t j) const noexcept {
        return angle_ * deposit_blocks_per_angle(n_w_) + j / smatrix::detail::kDepBlock;
    }

    // Closes the row: its terms' columns become grid points, or with
    // `taken` the slab's rows of them.
    void finish_row() {
        for (std::size_t i = out_.starts.back(); i < out_.terms.size(); ++i) {
            JacobianTerm& t = out_.terms[i];
            check(t.column < n_w_ && angle_ * n_w_ < n_points_,
                  "analytic jacobian: a residual reads a point outside the deposits");
            if (taken_ == nullptr) {
                t.column += angle_ * n_w_;
            } else {
                const std::size_t b = block_of(t.column);
                check(b >= taken_->held_from && b < taken_->end,
                      "analytic jacobian: a residual reads deposits outside its slab");
                t.column = (b - taken_->held_from) * smatrix::detail::kDepBlock + t.column % smatrix::detail::kDepBlock;
            }
        }
        out_.starts.push_back(out_.terms.size());
        out_.ids.push_back(row_++);
    }

    RowTerms& out_;
    std::size_t n_w_;
    std::size_t n_points_;
    const DepositSlab* taken_;
    qv::vec<Folded> folded_;
    CurveTerms entries_;
    std::size_t angle_ = 0;
    std::size_t row_ = 0;
};

// One thread's time per entry of a row in a slab (its terms' multiply-adds
// into the row, reading deposits the sweep's threads have just written:
// about 60 us for 3000 rows of 16 on one thread in the design benchmarks)
// and per entry of the rows cleared: the pool sizes a slab's contraction
// from them.
constexpr double kContractNsPerEntry = 3.0;
constexpr double kClearNsPerEntry = 0.1;
// One thread's time per grid point of a slab's walk for its rows (a
// target's deviation slope and its terms: about 0.12 ms for the 6000 points
// of 2000 wavelengths x 3 angles, an R target at each, on one thread), and
// the parts of a slab a thread takes: a part walks every group, stepping
// over the points of the others (a microsecond or two a target), so a slab
// is cut into no more parts than the threads can share.
constexpr double kWalkNsPerPoint = 20.0;
constexpr std::size_t kPartsPerThread = 2;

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
    std::pair<std::size_t, std::size_t> grid_window() const noexcept { return rows->grid_window(); }
    void skip(std::size_t n) noexcept { rows->skip(n); }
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

// Reads the simulation's deposits slab by slab into the rows' sums (row i
// of the deposit rows' sums at acc[i * n_par]), each row taking its terms in
// the order the walk gives them, so every sum adds the same terms in the
// same order as one pass over the whole grid would; each row writes only
// its own sums, so they do not depend on the threads. Two ways:
// - point rows alone over most of the grid: each slab comes with the curves
//   up to its end, and a walk of them gathers the rows whose points that
//   slab completed (an off-grid target's lower neighbour may lie in the
//   block before, which the slab holds again), which take all their terms
//   from it (the slab's blocks in parts, each walked and summed apart);
// - integral targets (whose rows read points of every slab), or rows that
//   read few of the grid's points: the curves of the whole grid first, one
//   walk, then each row takes from a slab the run of its terms whose points
//   the slab holds (a row's points go up the grid, and back at most to an
//   off-grid target's lower neighbour, which look_back keeps in the slab);
//   blocks no row reads are not swept.
class RowContraction final : public DepositReader {
public:
    RowContraction(const MeritSpec& spec, DepositJacobian::Rows& rows, std::span<double> acc)
        : spec_(spec), rows_(rows), acc_(acc) {
        rows_.taken = 0;
    }

    bool curves_first(std::size_t n_points) const override {
        for (const MeritTarget& t : spec_.targets())
            if (t.integral) return true;
        // A point row reads at most two points, each in a block of
        // kDepBlock: below a quarter of the grid's points read, sweeping the
        // whole grid's curves once more costs less than sweeping it all.
        return spec_.n_residuals() <= n_points / (8 * smatrix::detail::kDepBlock);
    }

    Status curves(const SimCurves& sim) override {
        const std::size_t n_w = sw::view(sim.wavelengths).size(), n_a = sw::view(sim.angles).size();
        RowTerms& terms = rows_.terms;
        QV_TRY(walk(terms, sim, nullptr));
        const std::size_t m = terms.ids.size();
        // The blocks read, and how far a row's terms step back below the
        // furthest block it has read.
        rows_.read.assign(deposit_block_count(n_w, n_a), 0);
        look_back_ = 0;
        for (std::size_t i = 0; i < m; ++i) {
            std::size_t furthest = 0;
            for (std::size_t k = terms.starts[i]; k < terms.starts[i + 1]; ++k) {
                const std::size_t b = deposit_block_of(terms.terms[k].column, n_w);
                rows_.read[b] = 1;
                furthest = std::max(furthest, b);
                look_back_ = std::max(look_back_, furthest - b);
            }
        }
        rows_.next.assign(terms.starts.begin(), terms.starts.end() - 1);
        // Every row's sums start from zero (a row's slabs add to them).
        qv::pool::for_chunks(acc_.size(), qv::pool::Work{static_cast<double>(acc_.size()) * kClearNsPerEntry},
                             [&](std::size_t lo, std::size_t hi) { std::fill(acc_.begin() + lo, acc_.begin() + hi, 0.0); });
        return Status::success();
    }

    std::span<const std::uint8_t> blocks_read() const override { return rows_.read; }
    std::size_t look_back() const override { return look_back_; }

    Status slab(const DepositSlab& slab, const SimCurves& sim) override {
        const CurveDeposits& dep = *slab.deposits;
        const std::size_t n = rows_.n_par;
        check(dep.n_par == n, "analytic jacobian: the parameter map and the deposits disagree");
        if (rows_.next.empty()) return whole_rows(slab, sim);
        const RowTerms& terms = rows_.terms;
        const std::size_t rows = terms.ids.size();
        const double entries = static_cast<double>(rows) * static_cast<double>(n);
        qv::pool::for_chunks(rows, qv::pool::Work{entries * kContractNsPerEntry}, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const std::span<double> a = acc_.subspan(terms.ids[i] * n, n);
                std::size_t k = rows_.next[i];
                for (; k < terms.starts[i + 1]; ++k) {
                    const JacobianTerm& t = terms.terms[k];
                    if (deposit_block_of(t.column, slab.n_wavelengths) >= slab.end) break;
                    add_deposits(dep, t.curve, slab.row_of(t.column), t.value, a);
                }
                rows_.next[i] = k;
            }
        });
        return Status::success();
    }

    // Every row has taken all its terms.
    bool done() const {
        if (rows_.next.empty()) return rows_.taken == spec_.n_residuals();
        for (std::size_t i = 0; i < rows_.next.size(); ++i)
            if (rows_.next[i] != rows_.terms.starts[i + 1]) return false;
        return true;
    }

private:
    // Rows gathered from the curves up to this slab take all their terms:
    // the slab's blocks in parts side by side, each part's walk gathering
    // the rows whose last point read lies in its blocks (a row in one part)
    // and adding their terms at once. A row's terms and sums are the same
    // whatever the parts.
    Status whole_rows(const DepositSlab& slab, const SimCurves& sim) {
        const std::size_t blocks = slab.end - slab.first;
        const std::size_t n_w = sw::view(sim.wavelengths).size(), n_a = sw::view(sim.angles).size();
        const double points = static_cast<double>(blocks * smatrix::detail::kDepBlock);
        const double rows = static_cast<double>(spec_.n_residuals()) * static_cast<double>(blocks) /
                            static_cast<double>(std::max<std::size_t>(deposit_block_count(n_w, n_a), 1));
        const double work = points * kWalkNsPerPoint + rows * static_cast<double>(rows_.n_par) * kContractNsPerEntry;
        // Parts for the threads the work pays for, a few a thread (one where
        // it stays on the caller).
        const std::size_t threads = qv::pool::threads_for(qv::pool::Work{work});
        const std::size_t parts = threads == 1 ? 1 : std::min(blocks, kPartsPerThread * threads);
        if (!rows_.parts) rows_.parts.emplace();
        qv::vec<std::size_t> gathered(parts, 0);
        qv::vec<std::uint8_t> failed(parts, 0);
        qv::pool::for_each_scratch(*rows_.parts, parts, qv::pool::Work{work}, [&](std::size_t i, RowTerms& terms) {
            DepositSlab part = slab;
            part.first = slab.first + blocks * i / parts;
            part.end = slab.first + blocks * (i + 1) / parts;
            if (!walk(terms, sim, &part).ok()) {
                failed[i] = 1;
                return;
            }
            add_terms(terms, *slab.deposits);
            gathered[i] = terms.ids.size();
        });
        qv::poll_interrupt();
        if (std::find(failed.begin(), failed.end(), std::uint8_t{1}) != failed.end()) {
            // The failure as one walk of the slab meets it first.
            QV_TRY(walk(rows_.terms, sim, &slab));
            throw InternalError("analytic jacobian: a part of a slab failed where the slab's walk does not");
        }
        for (const std::size_t g : gathered) rows_.taken += g;
        return Status::success();
    }

    // The gathered rows' sums from their terms (each row from zero, its
    // terms in the walk's order).
    void add_terms(const RowTerms& terms, const CurveDeposits& dep) {
        const std::size_t n = rows_.n_par;
        for (std::size_t i = 0; i < terms.ids.size(); ++i) {
            const std::span<double> a = acc_.subspan(terms.ids[i] * n, n);
            std::fill(a.begin(), a.end(), 0.0);
            for (std::size_t k = terms.starts[i]; k < terms.starts[i + 1]; ++k) {
                const JacobianTerm& t = terms.terms[k];
                add_deposits(dep, t.curve, t.column, t.value, a);
            }
        }
    }

    // The walk of every group into `terms` (the rows `taken` completes
    // where given).
    Status walk(RowTerms& terms, const SimCurves& sim, const DepositSlab* taken) const {
        const std::size_t n_w = sw::view(sim.wavelengths).size(), n_a = sw::view(sim.angles).size();
        JacobianRows out(terms, n_w, n_w * n_a, taken);
        JacobianSink sink{&out};
        const std::size_t per_angle = deposit_blocks_per_angle(n_w);
        for (std::size_t k = 0; k < spec_.keys().size(); ++k) {
            // A slab's rows lie at the angles its blocks cover.
            if (taken != nullptr && spec_.group_size(k) != 0) {
                const auto a = matching_angle(sw::view(sim.angles), spec_.keys()[k].angle_deg);
                if (a && (*a < taken->first / per_angle || *a > (taken->end - 1) / per_angle)) {
                    out.skip(spec_.group_size(k));
                    continue;
                }
            }
            const GroupOutcome r = detail::walk_group(spec_, sim, k, sink);
            if (!r.ok()) return Error(qv::format("missing curve {}", curve_name(spec_.keys()[k].curve)));
        }
        check(out.rows() == spec_.n_residuals() && acc_.size() == out.rows() * rows_.n_par,
              "analytic jacobian: the sensitivity rows and the residual count disagree");
        return Status::success();
    }

    const MeritSpec& spec_;
    DepositJacobian::Rows& rows_;
    std::span<double> acc_;
    std::size_t look_back_ = 0;
};

}  // namespace

DepositJacobian::DepositJacobian(SmatrixContext ctx, DesignStack stack, qv::vec<Param> params,
                                 const smatrix::Solver* same_rows)
    : ctx_(std::move(ctx)),
      stack_(std::move(stack)),
      params_(std::move(params)),
      deposit_rows_(deposit_rows_of(params_)),
      spans_(std::any_of(params_.begin(), params_.end(), [](const Param& p) { return p.is_span(); })),
      same_rows_(same_rows) {}

Result<JacobianFill> DepositJacobian::fill(std::span<const double> x, qv::vec<double>& jac) {
    const MeritSpec& spec = ctx_.spec();
    if (!has_deposit_chain(spec)) return JacobianFill{};
    QV_TRY(set_parameters(x));
    // The deposit rows' sums: J itself where every parameter is one row,
    // else their own, folded into the parameters' columns.
    const std::size_t m = spec.n_residuals();
    jac.resize(m * params_.size());
    if (!spans_) {
        QV_TRY(contract_rows(jac));
    } else {
        sums_.resize(m * deposit_rows_.size());
        QV_TRY(contract_rows(sums_));
        fold_spans(jac);
    }
    return JacobianFill{true, m};
}

Status DepositJacobian::set_parameters(std::span<const double> x) {
    // Every fill writes every parameter row: the stack is the one of x.
    QV_TRY(apply_params(stack_.films, params_, x));
    if (deposit_rows_.empty()) return Error("simulate_with_deposits: no parameter films");
    for (std::size_t r : deposit_rows_)
        if (r >= stack_.film_count()) return Error(qv::format("simulate_with_deposits: film {} out of range", r));
    return Status::success();
}

Status DepositJacobian::contract_rows(std::span<double> acc) {
    const MeritSpec& spec = ctx_.spec();
    rows_.n_par = deposit_rows_.size();
    rows_.next.clear();
    RowContraction reader(spec, rows_, acc);
    const DepositRequest request{deposit_rows_, needs_of(spec), same_rows_, &spare_};
    QV_TRY(ctx_.simulate_slab_by_slab(stack_, request, reader));
    check(reader.done(), "analytic jacobian: a residual reads deposits no slab held");
    return Status::success();
}

void DepositJacobian::fold_spans(std::span<double> jac) const {
    const std::size_t m = ctx_.spec().n_residuals(), n = params_.size(), n_par = deposit_rows_.size();
    for (std::size_t i = 0; i < m; ++i) {
        const double* a = sums_.data() + i * n_par;
        double* out = jac.data() + i * n;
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
    }
}

}  // namespace qv::synthesis

#include "synthesis/thickness_trials.hpp"

#include <algorithm>
#include <new>

#include "core/internal_error.hpp"
#include "core/interrupt.hpp"
#include "core/same_bits.hpp"
#include "merit/residuals.hpp"
#include "synthesis/solver_curves.hpp"

namespace qv::synthesis {

namespace {

// Two rows the solver cannot tell apart but for their thickness.
bool same_row(const LayerSpec& a, const LayerSpec& b) {
    return a.nk == b.nk && a.coherent == b.coherent && a.rough_type == b.rough_type &&
           same_bits(a.rough_val, b.rough_val);
}

// The solver's intensity outputs the context's merit keys read (an
// absorptance reads its R and T): a trial's curves are a few doubles a point
// beside a Jacobian row of one per film, so six where one is read is most of
// what the trials hold. Back curves, passes and colour demands read the
// simulation in ways of their own: all six there.
smatrix::RequestMask intensities_read(const SmatrixContext& ctx) {
    constexpr smatrix::RequestMask all = request_of(kIntensityOutputs);
    const MeritSpec& spec = ctx.spec();
    if (ctx.simulates_passes() || !spec.color_demands().empty()) return all;
    smatrix::RequestMask mask = 0;
    auto read = [&](CurveId c) {
        for (const CurveOutput& o : kIntensityOutputs)
            if (o.curve == c) mask |= o.request();
    };
    for (const MeritKey& key : spec.keys()) {
        if (!is_front(key.curve)) return all;
        if (is_absorptance(key.curve)) {
            const auto [r, t] = absorptance_parts(key.curve);
            read(r);
            read(t);
        } else {
            read(key.curve);
        }
    }
    return mask != 0 ? mask : all;
}

}  // namespace

class ThicknessTrials::Lease {
public:
    explicit Lease(const ThicknessTrials& owner) : owner_(owner) {
        {
            std::lock_guard<std::mutex> hold(owner.free_lock_);
            if (!owner.free_.empty()) {
                work_ = std::move(owner.free_.back());
                owner.free_.pop_back();
            }
        }
        if (!work_) {
            work_ = std::make_unique<Work>();
            work_->solver.emplace(owner.rows_);
            work_->thicknesses = owner.start_thicknesses_;
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        std::lock_guard<std::mutex> hold(owner_.free_lock_);
        // A list that cannot grow lets this working set go.
        try {
            owner_.free_.push_back(std::move(work_));
        } catch (const std::bad_alloc&) {
        }
    }
    Work& work() noexcept { return *work_; }

private:
    const ThicknessTrials& owner_;
    std::unique_ptr<Work> work_;
};

ThicknessTrials::ThicknessTrials(const SmatrixContext& ctx, const DesignStack& base, std::span<const Param> params,
                                 smatrix::Solver rows)
    : ctx_(ctx), params_(params), rows_(std::move(rows)), rows_of_(base.clone()) {
    check(rows_.n_layers() == base.film_count() + 2 && rows_.n_wavs() == ctx.wavelengths().size() &&
              rows_.n_angles() == ctx.angles_deg().size(),
          "thickness trials: the solver does not hold the stack's rows");
    const auto t = rows_.thicknesses();
    start_thicknesses_.assign(t.begin(), t.end());
    // A grid the context accepted: the curves' own checks hold.
    empty_ = make_sim_curves(ctx.angles_deg(), ctx.wavelengths(), 0.0, 1.0, 1.0).value();
    mask_ = intensities_read(ctx);
    if (ctx.simulates_phase()) mask_ |= request_of(kTransmissionOutputs);
}

Result<SimCurves> ThicknessTrials::solve(Work& work) const {
    // Every trial of a refinement passes here: the run polls for
    // interruption between its heavy steps.
    qv::poll_interrupt();
    QV_TRY(work.solver->set_thicknesses(work.thicknesses));
    SimCurves sim = empty_;
    if (!ctx_.simulates_phase()) {
        // Intensities alone: into the lease's rows, allocated once for a
        // refinement's trials unless a caller kept a trial's curves.
        static_assert(std::tuple_size_v<decltype(work.rows)> == std::size(kIntensityOutputs));
        std::array<std::span<double>, smatrix::kRealSlots> into{};
        const std::size_t n_points = sim.n_points();
        for (std::size_t i = 0; i < std::size(kIntensityOutputs); ++i)
            if ((mask_ & kIntensityOutputs[i].request()) != 0)
                into[kIntensityOutputs[i].slot] = spectralweave::writable_row(work.rows[i], n_points).span();
        QV_TRY(work.solver->solve_into(mask_, into));
        for (std::size_t i = 0; i < std::size(kIntensityOutputs); ++i)
            if ((mask_ & kIntensityOutputs[i].request()) != 0)
                QV_TRY(store_intensity(sim, kIntensityOutputs[i].curve, work.rows[i]));
    } else {
        QV_ASSIGN_OR_RETURN(smatrix::Solution sol, work.solver->solve(mask_));
        QV_TRY(store_solution(sim, sol));
    }
    if (ctx_.simulates_passes()) set_passes(sim, rows_of_, work.thicknesses);
    return sim;
}

Result<SimCurves> ThicknessTrials::curves(std::span<const double> x) const {
    Lease lease(*this);
    Work& work = lease.work();
    const std::size_t n_films = rows_of_.film_count();
    // A merit_of may have left other thicknesses in the row.
    std::copy(start_thicknesses_.begin(), start_thicknesses_.end(), work.thicknesses.begin());
    QV_TRY(apply_params(std::span<double>(work.thicknesses).subspan(1, n_films), params_, x));
    return solve(work);
}

Status ThicknessTrials::residuals(std::span<const double> x, qv::vec<double>& out) const {
    QV_ASSIGN_OR_RETURN(SimCurves sim, curves(x));
    return ctx_.residuals_of(sim, out);
}

bool ThicknessTrials::same_rows(const DesignStack& stack) const {
    if (stack.num_wavs != rows_of_.num_wavs || stack.film_count() != rows_of_.film_count()) return false;
    if (!same_row(stack.ambient, rows_of_.ambient) || !same_row(stack.substrate, rows_of_.substrate)) return false;
    for (std::size_t k = 0; k < stack.film_count(); ++k)
        if (!same_row(stack.films[k], rows_of_.films[k])) return false;
    return true;
}

Result<double> ThicknessTrials::merit_of(const DesignStack& stack) const {
    check(same_rows(stack), "thickness trials: the stack does not have the start's rows");
    Lease lease(*this);
    Work& work = lease.work();
    const std::size_t n = stack.film_count();
    work.thicknesses[0] = stack.ambient.thickness;
    for (std::size_t k = 0; k < n; ++k) work.thicknesses[k + 1] = stack.films[k].thickness;
    work.thicknesses[n + 1] = stack.substrate.thickness;
    QV_ASSIGN_OR_RETURN(SimCurves sim, solve(work));
    return merit(ctx_.spec(), sim, kMissingCurvePenalty);
}

}  // namespace qv::synthesis

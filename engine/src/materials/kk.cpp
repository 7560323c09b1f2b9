#include "materials/kk.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <memory>

#include <unsupported/Eigen/FFT>

#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "core/made_once.hpp"

namespace qv::materials::kk {

vec<double> energy_grid() {
    const double h = (GRID_E_MAX_EV - GRID_E_MIN_EV) / static_cast<double>(GRID_N - 1);
    vec<double> grid(GRID_N);
    for (std::size_t i = 0; i < GRID_N; ++i) grid[i] = static_cast<double>(i) * h + GRID_E_MIN_EV;
    grid[GRID_N - 1] = GRID_E_MAX_EV;
    return grid;
}

// Eigen's FFT object keeps its twiddle tables and its scratch buffers in one
// place, so one object must not serve two threads at once. The prototype is
// planned once; each thread transforms with its own copy of it (twiddles
// included), made at its first transform and kept while the thread lives:
// no lock, so a fork never copies one held by a thread the child lacks.
struct KkPlan::Engines {
    using Fft = Eigen::FFT<double>;
    Fft prototype;
};

KkPlan::KkPlan() : engines_(std::make_unique<Engines>()), n_(4 * GRID_N) {
    auto& fft = engines_->prototype;
    fft.SetFlag(Engines::Fft::HalfSpectrum);  // n/2 + 1 bins of a real sequence
    fft.SetFlag(Engines::Fft::Unscaled);      // the inverse is not divided by n
    // One transform each way builds the forward and inverse tables.
    vec<double> x(n_, 0.0);
    vec<std::complex<double>> spectrum(n_ / 2 + 1);
    fft.fwd(spectrum.data(), x.data(), static_cast<Eigen::Index>(n_));
    fft.inv(x.data(), spectrum.data(), static_cast<Eigen::Index>(n_));
}

KkPlan::~KkPlan() = default;

void KkPlan::hilbert_unnormalised(std::span<const double> x, std::span<double> y) const {
    check(x.size() == n_ && y.size() == n_, "KkPlan: buffers must hold n values");
    thread_local std::unique_ptr<Engines::Fft> own;
    if (!own) own = std::make_unique<Engines::Fft>(engines_->prototype);
    Engines::Fft* const engine = own.get();
    vec<std::complex<double>> spectrum(n_ / 2 + 1);
    engine->fwd(spectrum.data(), x.data(), static_cast<Eigen::Index>(n_));
    // Multiply by -i on the positive frequencies; the DC and Nyquist bins of
    // an odd sequence carry no Hilbert component and are cleared.
    spectrum[0] = 0.0;
    for (std::size_t k = 1; k <= n_ / 2; ++k) spectrum[k] = {spectrum[k].imag(), -spectrum[k].real()};
    spectrum[0].imag(0.0);
    spectrum[n_ / 2].imag(0.0);
    engine->inv(y.data(), spectrum.data(), static_cast<Eigen::Index>(n_));
}

namespace {
constinit MadeOnce<KkPlan> the_plan;
}  // namespace

const KkPlan& plan() {
    return the_plan.get([] { return KkPlan(); });
}

vec<double> kk_fft(std::span<const double> eps2, double eps_inf) {
    if (eps2.size() != GRID_N)
        throw InternalError(format("kk_fft expects GRID_N samples (left: {}, right: {})", eps2.size(), GRID_N));
    const KkPlan& p = plan();
    const std::size_t n = p.n();
    // Odd continuation about the point half-way between positions GRID_N and
    // GRID_N + 1: eps2 in grid order from GRID_N + 1 on, mirrored and negated
    // below; the rest of the padded sequence is zero.
    vec<double> x(n, 0.0);
    for (std::size_t i = 0; i < GRID_N; ++i) {
        x[GRID_N + 1 + i] = eps2[i];
        x[GRID_N - i] = -eps2[i];
    }
    vec<double> y(n);
    p.hilbert_unnormalised(x, y);
    const double inv_n = 1.0 / static_cast<double>(n);
    vec<double> eps1(GRID_N);
    for (std::size_t i = 0; i < GRID_N; ++i) eps1[i] = eps_inf - y[GRID_N + 1 + i] * inv_n;
    return eps1;
}

double interp(std::span<const double> x, std::span<const double> y, double t) {
    const std::size_t n = x.size();
    if (t <= at(x, 0)) return at(y, 0);
    const std::size_t last = n - 1;
    if (t >= x[last]) return at(y, last);
    // i = number of knots <= t (NaN compares false everywhere and gives 0).
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (x[mid] <= t) lo = mid + 1;
        else hi = mid;
    }
    const std::size_t i = lo;
    if (i == 0) throw_index_error(std::numeric_limits<std::size_t>::max(), n);  // x[i - 1] does not exist
    const double x0 = x[i - 1], x1 = at(x, i);
    const double y0 = at(y, i - 1), y1 = at(y, i);
    return ((t - x0) * (y1 - y0)) / (x1 - x0) + y0;
}

Status check_target_range(std::span<const double> energies_ev, std::span<const double> grid) {
    double emin = std::numeric_limits<double>::infinity();
    double emax = -std::numeric_limits<double>::infinity();
    for (double e : energies_ev) {
        if (std::isnan(e)) continue;
        if (e < emin) emin = e;
        if (e > emax) emax = e;
    }
    const double lo = at(grid, 0), hi = at(grid, grid.size() - 1);
    if (lo > emin || emax > hi)
        return Error(format("target energies [{:.4}, {:.4}] eV exceed KK grid [{:.4}, {:.4}] eV", emin, emax, lo, hi));
    return Status::success();
}

Status model_nk(std::span<const double> wavelength_nm, double eps_inf, const Eps2Multi& eps2_multi,
                std::span<Nk> out) {
    check(out.size() == wavelength_nm.size(), "model_nk: output length differs from the grid");
    const vec<double> grid = energy_grid();
    const vec<double> eps2_grid = eps2_multi(grid);
    check(eps2_grid.size() == GRID_N, "model_nk: eps2 routine returned the wrong length");
    const vec<double> eps1_grid = kk_fft(eps2_grid, eps_inf);

    vec<double> energies(wavelength_nm.size());
    map_each(energies.size(), [&](std::size_t j) { energies[j] = energy_ev(wavelength_nm[j]); });
    QV_TRY(check_target_range(energies, grid));

    const vec<double> eps2 = eps2_multi(energies);
    check(eps2.size() == energies.size(), "model_nk: eps2 routine returned the wrong length");
    // eps2 is exact at each target; only eps1 is interpolated from the grid.
    map_each(energies.size(), [&](std::size_t j) {
        out[j] = principal_sqrt({interp(grid, eps1_grid, energies[j]), eps2[j]});
    });
    return Status::success();
}

}  // namespace qv::materials::kk

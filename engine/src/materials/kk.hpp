// Kramers-Kronig transform on a fixed photon-energy grid, for the models
// that define only eps2 (Tauc-Lorentz, Cody-Lorentz, UBF):
//   eps1(E) = eps_inf + (2/pi) P-int_0^inf E' eps2(E') / (E'^2 - E^2) dE',
// computed as eps_inf - H[eps2] with H the Hilbert transform of eps2 continued
// as an odd function to negative energies, by one real FFT, a -i sign(k)
// multiplication and one inverse real FFT (zero-padded to four times the grid
// so the periodic images of the odd sequence stay far apart). Also the
// clamped linear lookup that carries grid values to other abscissae, and the
// check that target energies lie on the grid.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "materials/common.hpp"

namespace qv::materials::kk {

// Samples of the energy grid: from GRID_E_MIN_EV to GRID_E_MAX_EV in equal steps.
inline constexpr std::size_t GRID_N = 8192;
inline constexpr double GRID_E_MIN_EV = 0.01;
inline constexpr double GRID_E_MAX_EV = 80.0;

// The grid energies (eV): (i * h) + 0.01 with h = (80 - 0.01) / 8191, the last
// one exactly 80. Built per call; it is cheap and nothing keeps it.
vec<double> energy_grid();

// The process-wide FFT plan pair of length 4 * GRID_N, built on first use and
// kept for the life of the process. Planning (twiddle tables) happens once;
// each transform borrows a ready engine, so concurrent calls never share
// scratch space.
class KkPlan {
public:
    KkPlan();
    ~KkPlan();
    KkPlan(const KkPlan&) = delete;
    KkPlan& operator=(const KkPlan&) = delete;

    std::size_t n() const { return n_; }

    // y = unnormalised inverse real FFT of (-i sign(k)) * (forward real FFT
    // of x), bins 0 and n/2 zeroed: n times the discrete Hilbert transform
    // of x (the one that maps a cosine to a sine). x and y hold n values.
    void hilbert_unnormalised(std::span<const double> x, std::span<double> y) const;

private:
    struct Engines;
    std::unique_ptr<Engines> engines_;
    std::size_t n_;
};

const KkPlan& plan();

// eps1 on the grid from eps2 on the grid (exactly GRID_N samples each).
vec<double> kk_fft(std::span<const double> eps2, double eps_inf);

// Clamped linear interpolation of (x, y) at t: y[0] at or below x[0], the last
// y at or above the last x, else the straight line through the enclosing
// knots (an interior knot returns its own value). x must ascend. An empty x,
// a y shorter than needed or a NaN t is a broken precondition and ends in an
// internal error.
double interp(std::span<const double> x, std::span<const double> y, double t);

// Success when every non-NaN target energy lies within [grid.front(),
// grid.back()]; otherwise "target energies [{:.4}, {:.4}] eV exceed KK grid
// [{:.4}, {:.4}] eV".
Status check_target_range(std::span<const double> energies_ev, std::span<const double> grid);

// eps2 at each of the given photon energies (eV), in order.
using Eps2Multi = std::function<vec<double>(std::span<const double> energies_ev)>;

// N = sqrt(eps1 + i eps2) at every wavelength of an absorption-first model:
// eps2 sampled on the grid, eps1 on the grid by `kk_fft`, the target range
// checked (its text is the only error), then eps2 exactly at each target and
// eps1 carried there by `interp`. `out` has one element per wavelength.
Status model_nk(std::span<const double> wavelength_nm, double eps_inf, const Eps2Multi& eps2_multi,
                std::span<Nk> out);

}  // namespace qv::materials::kk

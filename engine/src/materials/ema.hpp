// Effective-medium mixing rules: the permittivity of inclusions (index n_i,
// volume fraction f) in a host (index n_h), one value per wavelength.
// Every rule takes indices, squares them to permittivities eps = n^2, and
// returns permittivities; `eps_to_nk` turns them back into indices and is the
// last step of a composition. No rule checks f or its settings.
//   looyenga          (f ei^(1/3) + (1-f) eh^(1/3))^3      Looyenga, Physica 31, 401 (1965)
//   maxwell_garnett   eh (2eh + ei + 2f(ei-eh)) / (2eh + ei - f(ei-eh))
//                                                     Maxwell Garnett, Phil. Trans. A 203, 385 (1904)
//   lichtenecker      exp(f ln ei + (1-f) ln eh)       Lichtenecker, Phys. Z. 27, 115 (1926)
//   general_power_law (f ei^a + (1-f) eh^a)^(1/a)      Birchak et al., Proc. IEEE 62, 93 (1974)
//   mori_tanaka       eh + eh f d / (eh + (1-f) l d), d = ei - eh, l the depolarisation factor
//   bruggeman         f (ei-e)/(ei+2e) + (1-f)(eh-e)/(eh+2e) = 0 solved for e
//                                                     Bruggeman, Ann. Phys. 416, 636 (1935)
// Powers, logarithms and exponentials are on the principal branch (arguments
// in (-pi, pi]). All rules but Bruggeman walk both inputs together and stop at
// the shorter one, on the calling thread; Bruggeman and eps_to_nk split their
// elements over the worker pool from PARALLEL_FROM on.
#pragma once

#include <cstdint>
#include <span>

#include "materials/common.hpp"

namespace qv::materials::ema {

// Output length of every rule but Bruggeman: the shorter input.
std::size_t mixed_length(std::size_t n_i, std::size_t n_h);
// Output length of Bruggeman: n_h's at f == 0, n_i's otherwise.
std::size_t bruggeman_length(std::size_t n_i, std::size_t n_h, double f);

void looyenga(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::span<Nk> out);
void maxwell_garnett(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::span<Nk> out);
void lichtenecker(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::span<Nk> out);
// |alpha| < 1e-6 is the logarithmic limit, `lichtenecker`.
void general_power_law(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, double alpha, std::span<Nk> out);
// l = 1/3 (spheres) gives the Maxwell Garnett value.
void mori_tanaka(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, double l, std::span<Nk> out);

// Symmetric Bruggeman rule. f == 0 and f == 1 return the squared host or
// inclusion indices. Otherwise each element is solved by Newton's method from
// the mean permittivity, at most max_iter steps, stopping once a step is
// shorter than tol. The two-phase equation is a quadratic with two roots, one
// of them unphysical (gain, or for lossless components the real root that no
// small loss turns passive); far from a root Newton's steps run off towards
// infinity. Where the iteration ends non-finite, nearer the unphysical root,
// or farther from the physical root than it started, the physical root of
// the quadratic is returned instead: the root with Im >= 0 (of two real roots,
// the limit of that root as the components take on a small loss). max_iter = 0
// returns the starting mean as it is. n_h must hold at least as many elements
// as n_i.
void bruggeman(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::uint64_t max_iter, double tol,
               std::span<Nk> out);

// N = principal_sqrt(eps) for every element.
void eps_to_nk(std::span<const Nk> eps, std::span<Nk> out);

}  // namespace qv::materials::ema

/*
 * Computes n from the Cauchy formula at each wavelength through map_nk, with k either zero or the
 * Urbach tail's value.
 */
#include "materials/cauchy.hpp"

namespace qv::materials::cauchy {

namespace {

double cauchy_n(double wavelength_nm, double a, double b, double c) {
    // Nanometres become micrometres so B and C act in um^2 and um^4: 500 nm gives 0.5 um, l2 =
    // 0.25 and n = A + 4B + 16C.
    const double um = wavelength_nm * 0.001;
    const double l2 = um * um;
    return (b / l2 + a) + c / (l2 * l2);
}

}  // namespace

void cauchy_nk(std::span<const double> wavelength_nm, double a, double b, double c, std::span<Nk> out) {
    map_nk(wavelength_nm, out, [=](double wl) { return Nk(cauchy_n(wl, a, b, c), 0.0); });
}

void cauchy_urbach_nk(std::span<const double> wavelength_nm, double a, double b, double c, double alpha0, double eu,
                      double lambda_g, std::span<Nk> out) {
    const UrbachTail tail(alpha0, eu, lambda_g);
    map_nk(wavelength_nm, out, [=](double wl) { return Nk(cauchy_n(wl, a, b, c), tail.k(wl)); });
}

}  // namespace qv::materials::cauchy

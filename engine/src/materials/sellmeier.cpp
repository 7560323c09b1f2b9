/*
 * Evaluates the three-term Sellmeier index at each wavelength, optionally with an Urbach tail
 * supplying k, and explains afterwards why a result went non-finite. sellmeier_domain_check takes
 * an nk array with its wavelength grid. It finds the first non-finite n by a chunked parallel
 * scan, then rebuilds lambda^2 at that wavelength to name the reason and list the positive-C
 * resonances.
 */
#include "materials/sellmeier.hpp"

#include <string>

#include "core/alloc.hpp"

#include "core/format.hpp"

namespace qv::materials::sellmeier {

namespace {

double sellmeier_n(double wavelength_nm, double b1, double c1, double b2, double c2, double b3, double c3) {
    // C coefficients are in um^2, so lambda is taken to micrometres; 1000 nm gives l2 = 1.
    const double um = wavelength_nm * 0.001;
    const double l2 = um * um;
    double s = (b1 * l2 / (l2 - c1) + 1.0) + b2 * l2 / (l2 - c2);
    // Skipping a zero B3 matters where lambda^2 == C3: there the term would be 0/0, a NaN.
    if (b3 != 0.0) s += b3 * l2 / (l2 - c3);  // a NaN B3 keeps the term (and gives NaN)
    return std::sqrt(s);                      // NaN where n^2 < 0
}

// Position of the first element whose n is not finite, or nk.size(). Long
// arrays are scanned in fixed chunks on the pool (the first hit of the
// lowest chunk wins, whatever the split).
std::size_t first_non_finite(std::span<const Nk> nk) {
    constexpr std::size_t kChunk = 16384;
    // Ceiling division: 40000 elements make three chunks. Each slot starts at nk.size(), meaning
    // no hit.
    const std::size_t n_chunks = (nk.size() + kChunk - 1) / kChunk;
    vec<std::size_t> first(n_chunks, nk.size());
    // A compare a point: a fortieth of a model's point.
    const pool::Work work{map_work(nk.size()).ns / 40.0};
    // Each chunk writes only its own slot and stops at its first hit.
    pool::for_fixed_chunks(nk.size(), kChunk, work, [&](std::size_t k, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (!std::isfinite(nk[i].real())) {
                first[k] = i;
                return;
            }
        }
    });
    // Slots are read in chunk order, so the lowest index wins.
    for (std::size_t f : first)
        if (f != nk.size()) return f;
    return nk.size();
}

}  // namespace

void sellmeier_nk(std::span<const double> wavelength_nm, double b1, double c1, double b2, double c2, double b3,
                  double c3, std::span<Nk> out) {
    map_nk(wavelength_nm, out, [=](double wl) { return Nk(sellmeier_n(wl, b1, c1, b2, c2, b3, c3), 0.0); });
}

void sellmeier_urbach_nk(std::span<const double> wavelength_nm, double b1, double c1, double b2, double c2,
                         double b3, double c3, double alpha0, double eu, double lambda_g, std::span<Nk> out) {
    const UrbachTail tail(alpha0, eu, lambda_g);
    map_nk(wavelength_nm, out,
           [=](double wl) { return Nk(sellmeier_n(wl, b1, c1, b2, c2, b3, c3), tail.k(wl)); });
}

Status sellmeier_domain_check(std::span<const Nk> nk, std::span<const double> wavelength_nm, double c1, double c2,
                              double b3, double c3) {
    const std::size_t i = first_non_finite(nk);
    if (i == nk.size()) return Status::success();

    // wavelength_nm is indexed by the same position as nk.
    const double wl = at(wavelength_nm, i);
    const double um = wl * 0.001;
    const double l2 = um * um;
    const bool has3 = b3 != 0.0;  // a NaN B3 counts as present, as in the model

    std::string poles;
    auto add_pole = [&](int term, double c) {
        if (!poles.empty()) poles += ", ";
        // C is in um^2, so sqrt(C) is the resonance wavelength in um, times 1000 for nm: C = 0.01
        // gives 100 nm.
        poles += format("C{}={} um^2 (resonance at {:.4} nm)", term, c, std::sqrt(c) * 1000.0);
    };
    // Only a positive C has a real resonance wavelength.
    if (c1 > 0.0) add_pole(1, c1);
    if (c2 > 0.0) add_pole(2, c2);
    if (has3 && c3 > 0.0) add_pole(3, c3);

    const char* reason;
    // The exact-pole test comes first because a pole gives NaN as well as infinity when its B is
    // negative, and the NaN reason would then be wrong.
    if (l2 == c1 || l2 == c2 || (l2 == c3 && has3))
        reason = "sits exactly on a pole (lambda^2 == C), so n^2 is infinite";
    else if (std::isnan(nk[i].real()))
        reason = "is on the short side of a resonance, where n^2 < 0 and sqrt gives NaN";
    else
        reason = "makes n^2 non-finite";

    const std::string resonances = poles.empty() ? std::string("none of its C coefficients are positive, so it has "
                                                               "no real resonance")
                                                 : "its poles are " + poles;
    return Error(format("Sellmeier: wavelength {:.6} nm (lambda^2 = {:.6} um^2) {}, and {}. Restrict the grid to one "
                        "side of the nearest resonance, or use coefficients fitted for this range -- a non-finite "
                        "index propagates as NaN through every layer of the stack with nothing left to say where it "
                        "started.",
                        wl, l2, reason, resonances));
}

}  // namespace qv::materials::sellmeier

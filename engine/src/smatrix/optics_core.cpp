/*
 * Holds two stand-alone numeric helpers. sanitize_incident_index finds the wavelengths where the
 * ambient index has a nonzero imaginary part. It returns the row with those parts zeroed, plus a
 * warning with the count, the first offending entry and the largest |Im(n)|. grad_nonuniform
 * differentiates samples on an uneven abscissa into a caller buffer. Its vector overload allocates
 * that buffer and forwards to it.
 */
#include "smatrix/optics_core.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/internal_error.hpp"

namespace qv::smatrix {

std::optional<std::pair<qv::vec<Complex>, std::string>> sanitize_incident_index(std::span<const Complex> ambient) {
    std::size_t first = ambient.size();
    for (std::size_t i = 0; i < ambient.size(); ++i) {
        if (ambient[i].im != 0.0) {  // NaN counts as absorbing
            first = i;
            break;
        }
    }
    // An empty row or an all-real row leaves the loop with first == size, so no warning is made.
    if (first == ambient.size()) return std::nullopt;
    std::size_t count = 0;
    double largest = 0.0;
    qv::vec<Complex> real_part(ambient.size());
    for (std::size_t i = 0; i < ambient.size(); ++i) {
        const Complex n = ambient[i];
        // A NaN imaginary part is counted here as well, but it cannot raise largest.
        if (n.im != 0.0) ++count;
        double k = std::fabs(n.im);
        if (k > largest) largest = k;  // NaN never compares greater
        real_part[i] = Complex{n.re, 0.0};
    }
    const Complex n = ambient[first];
    // The sign comes from signbit and the magnitude from fabs, so 1.5 - 0.01i prints its minus
    // once.
    std::string entry = fmt_shortest(n.re) + (std::signbit(n.im) ? "-" : "+") + fmt_shortest(std::fabs(n.im)) + "i";
    std::string text = format(
        "the incident medium (layer 0) is absorbing at {} of {} wavelengths (first at index {}: {}; largest "
        "|Im(n)| = {:e}). {}",
        count, ambient.size(), first, entry, largest,
        "Its absorption has been dropped -- the stack is solved with a transparent ambient of index Re(n[0]). "
        "Reflectance is not defined against an absorbing ambient: R = |r|^2 stops being an energy ratio (R + T "
        "climbs past 1), and at oblique incidence the transverse wavevector goes complex, so a real angle of "
        "incidence no longer identifies one incident wave. The results are therefore the transparent-ambient "
        "values; attenuation along the path through the ambient is not included. Put the absorbing medium on the "
        "substrate side (fully supported) if you need it carried.");
    return std::make_pair(std::move(real_part), std::move(text));
}

void grad_nonuniform(std::span<const double> y, std::span<const double> x, std::span<double> out) {
    const std::size_t n = y.size();
    if (out.size() < n) throw InternalError("grad_nonuniform: output shorter than y");
    if (n == 0) return;
    if (n == 1) {
        out[0] = 0.0;
        return;
    }
    // x is checked only once two points exist; a single point needs no spacing.
    if (x.size() < n) throw_index_error(n - 1, x.size());
    out[0] = (y[1] - y[0]) / (x[1] - x[0]);
    out[n - 1] = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h1 = x[i] - x[i - 1];
        const double h2 = x[i + 1] - x[i];
        // Exact for quadratics. Example: y = x^2 at x = 0, 1, 3 gives h1 = 1, h2 = 2, so 9/6 + 1/2
        // - 0 = 2, the slope at 1. With h1 = h2 = h the middle term drops, leaving (y[i+1] -
        // y[i-1]) / 2h.
        out[i] = h1 * y[i + 1] / (h2 * (h1 + h2)) + (h2 - h1) * y[i] / (h1 * h2) - h2 * y[i - 1] / (h1 * (h1 + h2));
    }
}

qv::vec<double> grad_nonuniform(std::span<const double> y, std::span<const double> x) {
    // Sized to y, so the output-length check in the span overload always passes.
    qv::vec<double> out(y.size());
    grad_nonuniform(y, x, out);
    return out;
}

}  // namespace qv::smatrix

#include "smatrix/field_profile.hpp"

#include <cmath>
#include <new>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "core/interrupt.hpp"
#include "smatrix/coherent_block.hpp"

namespace qv::smatrix {

namespace {

constexpr Section kIdentity{{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}};

// The section (0, ph, ph, 0) of a film's single pass.
Section pass(Complex ph) { return Section{{0.0, 0.0}, ph, ph, {0.0, 0.0}}; }

// u / v with 1/v as conj(v) / |v| / |v|.
Complex over(Complex u, Complex v) { return u * reciprocal(v, std::hypot(v.re, v.im)); }

std::size_t max_samples() { return qv::vec<double>().max_size(); }

// Admits the profile's samples: depth and magnitude per sample, and what the
// caller adds; a sample count beyond what a vector can hold is a
// MemoryError, not a wrap.
void admit_samples(std::size_t sampled, std::size_t points_per_layer, std::size_t caller_bytes_per_sample) {
    const std::size_t per_layer = points_per_layer + 1;
    qv::admit(
        "field_profile",
        [&] {
            if (per_layer == 0 || (sampled != 0 && per_layer > max_samples() / sampled)) throw std::bad_alloc();
            return qv::size_mul(sampled * per_layer, 2 * sizeof(double) + caller_bytes_per_sample);
        },
        [&] { return qv::format("for {} films at points_per_layer {}", sampled, points_per_layer); });
}

// The forward wave at a film's front face. It reaches the substrate only
// through the section below the film (t_below, the film's pass included),
// so t_total = a t_below. Taking a from the one transmission of the whole
// stack gives every film the same resonance denominator. At a pole of r the
// per-film form a = t_above / (1 - r'_above rho) divides by a difference
// that cancels to rounding noise, a different noise in each film, and the
// films' amplitudes (and so the profile) come apart at the interfaces. That
// form stays for a stack so opaque that a transmission underflows.
Complex forward_amplitude(Complex t_total, double t_total_mag, Complex t_below, const Section& above, Complex rho) {
    if (std::isnormal(std::hypot(t_below.re, t_below.im)) && std::isnormal(t_total_mag)) return over(t_total, t_below);
    Complex D = 1.0 - above.r_back * rho;
    if (std::hypot(D.re, D.im) < 1e-100) D = Complex{1e-100, 1e-100};
    return over(above.t_fwd, D);
}

// Magnitudes scaled to their peak (NaNs passed over), where it is positive.
void scale_to_peak(qv::vec<double>& magnitude) {
    double peak = 0.0;
    for (double v : magnitude)
        if (!std::isnan(v) && v > peak) peak = v;
    if (peak > 0)
        for (double& v : magnitude) v /= peak;
}

// A film's medium at the profile's n_eff: its layer data, its normal wave
// number and its admittance in the polarisation.
struct Media {
    const StackColumn& stack;
    qv::vec<LayerData> layers;
    qv::vec<Complex> kz, eta;

    bool propagates(std::size_t j) const { return layers[j].d > 1e-12; }
    Complex phase(std::size_t j) const { return propagation_factor(kz[j], layers[j].d); }
    // The interface below layer i, with the roughness of layer i + 1.
    Section iface(std::size_t i) const {
        return interface_section(
            eta[i], eta[i + 1],
            interface_roughness(kz[i], kz[i + 1], stack.roughness_nm[i + 1], stack.roughness_codes[i + 1]));
    }
};

Media media_of(const StackColumn& stack, Complex n_eff, bool p_pol) {
    const std::size_t n = stack.n.size();
    const double k0 = kTwoPi / stack.wavelength_nm;
    Media m{stack, qv::vec<LayerData>(n), qv::vec<Complex>(n), qv::vec<Complex>(n)};
    for (std::size_t j = 0; j < n; ++j) {
        const Complex nj = stack.n[j];
        const Complex u = n_eff * inverse_index(nj);
        const Complex w{1.0 - u.re * u.re + u.im * u.im, -2.0 * u.re * u.im};
        const Complex q = sqrt_upper(w);
        m.layers[j] = {nj, q, stack.thickness_nm[j]};
        m.kz[j] = (k0 * nj) * q;
        if (p_pol) {
            // Grazing p: the clamp keeps n / cos finite, as in the block kernel.
            const Complex c = magnitude(q) < 1e-12 ? Complex{1e-12, 0.0} : q;
            m.eta[j] = divide(nj, c);
        } else {
            m.eta[j] = nj * q;
        }
    }
    return m;
}

// above[k]: ambient down to the front face of layer k; below[k]: back face
// of layer k down to the substrate. Layer k itself is in neither.
struct Sections {
    qv::vec<Section> above, below;
};

Sections sections_of(const Media& media) {
    const std::size_t n = media.layers.size();
    Sections out{qv::vec<Section>(n, kIdentity), qv::vec<Section>(n, kIdentity)};
    qv::vec<Section>& M = out.above;
    qv::vec<Section>& B = out.below;
    for (std::size_t k = 1; k < n; ++k) {
        Section s = M[k - 1];
        if (k >= 2 && media.propagates(k - 1)) s = star(s, pass(media.phase(k - 1)));
        M[k] = star(s, media.iface(k - 1));
    }
    for (std::size_t k = n - 1; k >= 1; --k) {
        Section s = B[k];
        if (k <= n - 2 && media.propagates(k)) s = star(pass(media.phase(k)), s);
        B[k - 1] = star(media.iface(k - 1), s);
    }
    return out;
}

// About a millisecond of sampling between two interruption polls.
constexpr std::size_t kPollEverySamples = std::size_t{1} << 14;

}  // namespace

Result<FieldProfile> field_prof(const StackColumn& stack, Complex n_eff, Polarisation pol,
                                std::size_t points_per_layer, std::size_t caller_bytes_per_sample) {
    const std::size_t n = stack.n.size();
    if (n < 2) return Error("field profile needs at least 2 layers");
    // No interval per film: the sample spacing d / 0 is not a number.
    if (points_per_layer == 0) return Error("points_per_layer must be at least 1");
    qv::check(stack.thickness_nm.size() >= n && stack.roughness_codes.size() >= n && stack.roughness_nm.size() >= n,
              "field profile: per-layer arrays shorter than the index column");

    const Media media = media_of(stack, n_eff, pol == Polarisation::p);
    const qv::vec<LayerData>& layers = media.layers;
    const auto [M, B] = sections_of(media);

    std::size_t sampled = 0;
    for (std::size_t u = 1; u + 1 < n; ++u)
        if (media.propagates(u)) ++sampled;
    const std::size_t per_layer = points_per_layer + 1;
    admit_samples(sampled, points_per_layer, caller_bytes_per_sample);

    FieldProfile out;
    out.z_nm.reserve(sampled * per_layer);
    out.magnitude.reserve(sampled * per_layer);
    out.top_nm.reserve(sampled);
    out.bottom_nm.reserve(sampled);
    out.index.reserve(sampled);

    const Complex t_total = M[n - 1].t_fwd;
    const double t_total_mag = std::hypot(t_total.re, t_total.im);
    double z0 = 0.0;
    for (std::size_t u = 1; u + 1 < n; ++u) {
        if (!media.propagates(u)) continue;
        const double d = layers[u].d;
        const Complex x = media.kz[u] * d;
        const Complex ph = media.phase(u);
        // Waves at the film's front face: forward a, backward b = rho a, with
        // rho the reflection of everything below seen from that face.
        const Complex rho = (ph * ph) * B[u].r_front;
        const Complex a = forward_amplitude(t_total, t_total_mag, ph * B[u].t_fwd, M[u], rho);
        const Complex b = rho * a;
        // exp(i x' t) with x' = Re x + i |Im x| equals the film's pass at t = 1.
        const Complex xp{x.re, std::fabs(x.im)};
        const double step = d / static_cast<double>(points_per_layer);
        for (std::size_t s = 0; s <= points_per_layer; ++s) {
            if (s % kPollEverySamples == 0) qv::poll_interrupt();
            const double z = static_cast<double>(s) * step;
            const double t = z / d;
            const Complex xt = xp * t;
            const Complex e = a * exp(Complex{-xt.im, xt.re}) + b * exp(Complex{xt.im, -xt.re});
            out.z_nm.push_back(z0 + z);
            out.magnitude.push_back(std::hypot(e.re, e.im));
        }
        out.top_nm.push_back(z0);
        out.bottom_nm.push_back(z0 + d);
        out.index.push_back(layers[u].n);
        z0 = z0 + d;
    }

    scale_to_peak(out.magnitude);
    return out;
}

}  // namespace qv::smatrix

#include "smatrix/field_profile.hpp"

#include <cmath>
#include <new>

#include "core/internal_error.hpp"
#include "smatrix/modes_kernel_shim.hpp"

namespace qv::smatrix {

using cplx = std::complex<double>;

namespace {

// Propagation factor of a layer, exp(i Re x) exp(-|Im x|) with x = k0 n q d:
// a layer never amplifies, whatever the sign of Im x.
cplx phase_factor(cplx x) { return std::exp(cplx(0.0, x.real())) * std::exp(-std::abs(x.imag())); }

shim::Section propagation(cplx ph) {
    shim::Section p;
    p.r_front = 0.0;
    p.t_back = ph;
    p.t_fwd = ph;
    p.r_back = 0.0;
    return p;
}

std::size_t out_max_size() { return qv::vec<double>().max_size(); }

}  // namespace

qv::Result<FieldProfile> field_prof(const StackColumn& stack, cplx n_eff, std::int32_t pol,
                                    std::size_t points_per_layer) {
    const std::size_t n = stack.n.size();
    if (n < 2) return qv::Error("field profile needs at least 2 layers");
    // With no interval the sample spacing d / 0 is not a number.
    if (points_per_layer == 0) return qv::Error("points_per_layer must be at least 1");
    qv::check(stack.thickness_nm.size() >= n && stack.rough_types.size() >= n && stack.rough_nm.size() >= n,
              "field profile: per-layer arrays shorter than the index column");

    const double k0 = 6.283185307179586 / stack.wavelength_nm;
    const int p = pol == 0 ? 0 : 1;

    qv::vec<LayerData> layers(n);
    for (std::size_t j = 0; j < n; ++j) {
        const cplx nj = stack.n[j];
        const double h = std::hypot(nj.real(), nj.imag());
        const cplx inv(nj.real() / h / h, -nj.imag() / h / h);
        const cplx u = n_eff * inv;
        const cplx w(1.0 - u.real() * u.real() + u.imag() * u.imag(), -2.0 * u.real() * u.imag());
        layers[j] = {nj, shim::cos_branch(w), stack.thickness_nm[j]};
    }
    auto kz = [&](std::size_t j) { return k0 * layers[j].n * layers[j].q; };
    auto iface = [&](std::size_t i) {
        return shim::interface(p, layers[i].n, layers[i + 1].n, layers[i].q, layers[i + 1].q, kz(i), kz(i + 1),
                               stack.rough_nm[i + 1], stack.rough_types[i + 1]);
    };
    auto x_of = [&](std::size_t j) { return k0 * layers[j].n * layers[j].q * layers[j].d; };
    auto propagates = [&](std::size_t j) { return layers[j].d > 1e-12; };

    // M[k]: ambient down to the front face of layer k; B[k]: back face of
    // layer k down to the substrate. Layer k itself is in neither.
    qv::vec<shim::Section> M(n), B(n);
    for (std::size_t k = 1; k < n; ++k) {
        shim::Section s = M[k - 1];
        if (k >= 2 && propagates(k - 1)) s = shim::star(s, propagation(phase_factor(x_of(k - 1))));
        M[k] = shim::star(s, iface(k - 1));
    }
    for (std::size_t k = n - 1; k >= 1; --k) {
        shim::Section s = B[k];
        if (k <= n - 2 && propagates(k)) s = shim::star(propagation(phase_factor(x_of(k))), s);
        B[k - 1] = shim::star(iface(k - 1), s);
    }

    std::size_t sampled = 0;
    for (std::size_t u = 1; u + 1 < n; ++u)
        if (propagates(u)) ++sampled;
    // A sample count beyond what memory can hold is a MemoryError, not a wrap.
    const std::size_t per_layer = points_per_layer + 1;
    if (per_layer == 0 || (sampled != 0 && per_layer > out_max_size() / sampled)) throw std::bad_alloc();

    FieldProfile out;
    out.z_nm.reserve(sampled * per_layer);
    out.magnitude.reserve(sampled * per_layer);
    out.top_nm.reserve(sampled);
    out.bottom_nm.reserve(sampled);
    out.index.reserve(sampled);

    const cplx t_total = M[n - 1].t_fwd;
    const double t_total_mag = std::hypot(t_total.real(), t_total.imag());
    double z0 = 0.0;
    for (std::size_t u = 1; u + 1 < n; ++u) {
        if (!propagates(u)) continue;
        const double d = layers[u].d;
        const cplx x = x_of(u);
        const cplx ph = phase_factor(x);
        // Waves at the film's front face: forward a, backward b = rho a, with
        // rho the reflection of everything below seen from that face.
        const cplx rho = ph * ph * B[u].r_front;
        // The forward wave reaches the substrate only through the section
        // below the film, so t_total = a ph t_below. Taking a from the one
        // transmission of the whole stack gives every film the same
        // resonance denominator: at a pole of r the per-film form
        // a = t_above / (1 - r'_above rho) divides by a difference that
        // cancels to rounding noise, a different noise in each film, and
        // the films' amplitudes (and the profile) come apart at the
        // interfaces. That form stays for a stack so opaque that the
        // transmissions underflow.
        const cplx t_below = ph * B[u].t_fwd;
        const double t_below_mag = std::hypot(t_below.real(), t_below.imag());
        cplx a;
        if (std::isnormal(t_below_mag) && std::isnormal(t_total_mag)) {
            a = t_total * cplx(t_below.real() / t_below_mag / t_below_mag, -t_below.imag() / t_below_mag / t_below_mag);
        } else {
            cplx D = 1.0 - M[u].r_back * rho;
            double dm = std::hypot(D.real(), D.imag());
            if (dm < 1e-100) {
                D = cplx(1e-100, 1e-100);
                dm = std::hypot(D.real(), D.imag());
            }
            a = M[u].t_fwd * cplx(D.real() / dm / dm, -D.imag() / dm / dm);
        }
        const cplx b = rho * a;
        const cplx xp(x.real(), std::abs(x.imag()));
        const double step = d / static_cast<double>(points_per_layer);
        for (std::size_t s = 0; s <= points_per_layer; ++s) {
            const double z = static_cast<double>(s) * step;
            const double t = z / d;
            const cplx xt = xp * t;
            const cplx e = a * std::exp(cplx(-xt.imag(), xt.real())) + b * std::exp(cplx(xt.imag(), -xt.real()));
            out.z_nm.push_back(z0 + z);
            out.magnitude.push_back(std::hypot(e.real(), e.imag()));
        }
        out.top_nm.push_back(z0);
        out.bottom_nm.push_back(z0 + d);
        out.index.push_back(layers[u].n);
        z0 = z0 + d;
    }

    double peak = 0.0;
    for (double v : out.magnitude)
        if (!std::isnan(v) && v > peak) peak = v;
    if (peak > 0)
        for (double& v : out.magnitude) v /= peak;
    return out;
}

}  // namespace qv::smatrix

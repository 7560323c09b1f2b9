/*
 * Forms the needle function of one coherent block over a depth grid. It locates each depth in a
 * host layer, builds each host's round-trip terms and the thin-film derivatives of a vanishing
 * needle, then applies a channel factor that turns the amplitude slopes into one value per depth.
 * over_depths runs this shared pipeline once per grid, and the public p_coherent_* functions
 * differ only in the channel they give it. needle_slopes4_ddz repeats the pipeline for a single
 * host and depth.
 */
#include "smatrix/needle_operator.hpp"

#include <cmath>

#include "core/internal_error.hpp"
#include "core/optics.hpp"

namespace qv::smatrix {

namespace detail {

// Depths are counted from the top of layer start_idx + 1, and the walk never passes the last host.
// With thicknesses [0,100,50,0], block {0,3} and z = 120, layer 1 fails 120 < 100, so the result
// is {2, 20}. Depths beyond the block stay in the last host.
HostDepth locate_in_block(std::span<const double> thicknesses_nm, std::size_t start_idx, std::size_t end_idx,
                          double z_nm) {
    double c = 0.0;
    std::size_t h = start_idx + 1;
    while (true) {
        if (h == end_idx - 1) break;
        double t = qv::at(thicknesses_nm, h);
        if (z_nm < c + t) break;
        c += t;
        ++h;
    }
    return {h, z_nm - c};
}

void locate_depths(std::span<const double> thicknesses_nm, BlockRange block, std::span<const double> z_grid_nm,
                   qv::vec<HostDepth>& out) {
    out.clear();
    out.reserve(z_grid_nm.size());
    for (const double z : z_grid_nm) out.push_back(locate_in_block(thicknesses_nm, block.start_idx, block.end_idx, z));
}

// Host h's piece sits at h - first_, the same index build_host_terms gives its terms.
void BlockHosts::build(const StackFields& fields) {
    first_ = fields.start_idx + 1;
    pieces_.clear();
    for (std::size_t h = first_; h < fields.end_idx; ++h) pieces_.emplace_back(qv::at(fields.kz, h), qv::at(fields.d, h));
}

// d is the round-trip denominator between a's back reflection and b's front reflection across the
// whole layer twice. The lane kernels match these products bit for bit, so their grouping must not
// change.
HostTerms host_terms(const Section& a, const Section& b, Complex whole, const ThinFilm& film) {
    HostTerms t;
    t.r_back = a.r_back;
    t.r_front = b.r_front;
    t.tt_above = a.t_back * a.t_fwd;
    t.tt_below = b.t_fwd * b.t_back;
    t.cross_tb = (a.t_back * b.t_back) * whole;
    t.cross_tf = (a.t_fwd * b.t_fwd) * whole;
    t.film = film;
    Complex d = 1.0 - (a.r_back * b.r_front) * square(whole);
    double ad = 0.0;
    Complex rescale;
    // For a tiny d, g2 scales square(g) by the returned rescale.
    const bool tiny = guard_tiny_denominator(d, ad, rescale);
    t.g = reciprocal(d, ad);
    t.g2 = tiny ? rescale * square(t.g) : square(t.g);
    return t;
}

void build_host_terms(const StackFields& fields, const NeedleMedium& needle, qv::vec<HostTerms>& out) {
    out.clear();
    for (std::size_t h = fields.start_idx + 1; h < fields.end_idx; ++h)
        out.push_back(host_terms(qv::at(fields.above, h), qv::at(fields.below, h),
                                 HostPieces(qv::at(fields.kz, h), qv::at(fields.d, h)).whole(),
                                 thin_film(admittance(qv::at(fields.n, h), qv::at(fields.cos_theta, h), fields.pol),
                                           needle)));
}

NeedleMedium needle_medium(Complex kx, Complex needle_n, double wavelength_nm, Polarisation pol) {
    // k0 = 2π/λ, about 0.01257 per nm at 500 nm.
    const double k0 = kTwoPi / wavelength_nm;
    const Complex c = direction_cosine(kx, needle_n);
    return {(k0 * needle_n) * c, admittance(needle_n, c, pol)};
}

ThinFilm thin_film(Complex eta_host, const NeedleMedium& needle) {
    // Reflection of the host|needle interface seen from the host. The exact
    // derivatives of a film of thickness delta between two half-spaces of
    // the host at delta = 0; rho^2 = 1 (a needle admittance of zero) has no
    // finite answer and is left to propagate.
    const Complex rho = divide(eta_host - needle.eta, eta_host + needle.eta);
    // When the needle's admittance equals the host's, rho is 0: dr is 0 and dt is i kz, a pure
    // phase delay.
    const Complex rho2 = square(rho);
    const Complex den = 1.0 - rho2;
    return {divide((Complex{0.0, -2.0} * needle.kz) * rho, den), divide((Complex{0.0, 1.0} * needle.kz) * (1.0 + rho2), den)};
}

Complex element_of(const Section& s, std::size_t element) {
    switch (element) {
        case 0: return s.r_front;
        case 1: return s.t_back;
        case 2: return s.t_fwd;
        case 3: return s.r_back;
        // Elements follow the Intensities4 order; any other index throws.
        default: qv::throw_index_error(element, 4);
    }
}

IntensityChannel make_intensity_channel(IntensityKind kind, const Section& x, const FluxFactors& flux,
                                        double target, double weight) {
    // Each factor is 2 weight (K - target) times K's own flux scale: T's extra f2 scales its
    // slope, while R and RB have none. For R with |r_front|^2 = 0.3, target 0.1 and weight 1 the
    // factor is 0.4.
    const double f1 = flux[1];
    const double f2 = flux[2];
    IntensityChannel c;
    c.kind = kind;
    switch (kind) {
        case IntensityKind::R:
            c.factor = (norm(x.r_front) - target) * 2.0 * weight;
            break;
        case IntensityKind::T:
            c.factor = (norm(x.t_fwd) * f2 - target) * 2.0 * weight * f2;
            break;
        case IntensityKind::A:
            // A mixes an unscaled R part with a flux-scaled T part, so the flux is kept apart in
            // c.flux; the factor is negated because A falls as R and T rise.
            c.factor = -(1.0 - norm(x.r_front) - norm(x.t_fwd) * f2 - target) * 2.0 * weight;
            c.flux = f2;
            break;
        case IntensityKind::TB:
            c.factor = (norm(x.t_back) * f1 - target) * 2.0 * weight * f1;
            break;
        case IntensityKind::RB:
            c.factor = (norm(x.r_back) - target) * 2.0 * weight;
            break;
        case IntensityKind::AB:
            c.factor = -(1.0 - norm(x.r_back) - norm(x.t_back) * f1 - target) * 2.0 * weight;
            c.flux = f1;
            break;
        case IntensityKind::GradR:
            // Gradient channels use target as a given deposit and ignore weight.
            c.factor = target;
            break;
        case IntensityKind::GradT:
            c.factor = target * f2;
            break;
    }
    return c;
}

PhaseChannel make_phase_channel(const Section& block, std::size_t element, double target, double weight) {
    PhaseChannel c;
    c.element = element;
    c.x = element_of(block, element);
    const double phi = arg(c.x);
    // Unwrapped to the whole turn nearest the target, so a target given in
    // any turn sees the same residual.
    c.abs2 = norm(c.x);
    // Below this the phase counts as undefined, and the phase channel returns zeros.
    c.vanishing = c.abs2 <= 1e-20;
    c.factor = 2.0 * weight * wrap_phase(phi - target);
    return c;
}


}  // namespace detail

Slopes4 needle_slopes4_ddz(const StackFields& fields, std::size_t host, double depth_nm, Complex needle_n) {
    const Section& above_h = qv::at(fields.above, host);
    const Section& below_h = qv::at(fields.below, host);
    const Complex n_h = qv::at(fields.n, host);
    const Complex cos_h = qv::at(fields.cos_theta, host);
    const Complex kz_h = qv::at(fields.kz, host);
    const double d_h = qv::at(fields.d, host);
    const Polarisation pol = fields.pol;
    const detail::ThinFilm film = detail::thin_film(
        detail::admittance(n_h, cos_h, pol), detail::needle_medium(fields.kx, needle_n, fields.wavelength_nm, pol));
    const detail::HostPieces pieces(kz_h, d_h);
    const detail::HostTerms terms = detail::host_terms(above_h, below_h, pieces.whole(), film);
    return detail::slopes_at(terms, pieces.at(depth_nm));
}

FluxFactors block_flux_factors(const StackFields& fields) {
    auto real_admittance = [&](std::size_t j) {
        return detail::admittance(qv::at(fields.n, j), qv::at(fields.cos_theta, j), fields.pol).re;
    };
    // The factors come from the real admittances of the block's two end media.
    return flux_factors(real_admittance(fields.start_idx), real_admittance(fields.end_idx));
}

namespace {

// A channel function over a depth grid: the block's hosts, the needle film
// of each, then the one depth walk.
template <class Value>
qv::vec<double> over_depths(const StackFields& fields, Complex needle_n, std::span<const double> z_grid_nm,
                            Value&& value) {
    qv::vec<double> out(z_grid_nm.size(), 0.0);
    // The depth walk indexes terms by h - first, so it needs at least one host.
    if (fields.end_idx < fields.start_idx + 2) throw qv::InternalError("block has no host layer");
    const detail::NeedleMedium needle = detail::needle_medium(fields.kx, needle_n, fields.wavelength_nm, fields.pol);
    qv::vec<detail::HostDepth> depths;
    detail::locate_depths(fields.d, {fields.start_idx, fields.end_idx}, z_grid_nm, depths);
    detail::BlockHosts hosts;
    hosts.build(fields);
    qv::vec<detail::HostTerms> terms;
    detail::build_host_terms(fields, needle, terms);
    const std::size_t first = fields.start_idx + 1;
    detail::walk_depths(hosts, depths, [&](std::size_t k, std::size_t h, const detail::HostPieces::Pair& e) {
        out[k] = value(detail::slopes_at(terms[h - first], e));
    });
    return out;
}

qv::vec<double> intensity_channel(detail::IntensityKind kind, const StackFields& fields, Complex needle_n,
                                  NeedleDemand demand, std::span<const double> z_grid_nm) {
    const Section x = qv::at(fields.above, fields.end_idx);
    // R, RB and GradR read no flux and keep this placeholder. An empty grid returns an empty
    // vector.
    FluxFactors flux{1.0, 0.0, 0.0, 1.0};
    bool needs_flux = kind != detail::IntensityKind::R && kind != detail::IntensityKind::RB &&
                      kind != detail::IntensityKind::GradR;
    if (needs_flux) flux = block_flux_factors(fields);
    if (z_grid_nm.empty()) return {};
    detail::IntensityChannel ch = detail::make_intensity_channel(kind, x, flux, demand.target, demand.weight);
    return over_depths(fields, needle_n, z_grid_nm, [&](const Slopes4& s) { return ch.value(x, s); });
}

}  // namespace

#define QV_INTENSITY_CHANNEL(fn, kind)                                                                   \
    qv::vec<double> fn(const StackFields& fields, Complex needle_n, NeedleDemand demand,                 \
                       std::span<const double> z_grid_nm) {                                              \
        return intensity_channel(detail::IntensityKind::kind, fields, needle_n, demand, z_grid_nm);      \
    }
QV_INTENSITY_CHANNEL(p_coherent_from_fields, R)
QV_INTENSITY_CHANNEL(p_coherent_t_from_fields, T)
QV_INTENSITY_CHANNEL(p_coherent_a_from_fields, A)
QV_INTENSITY_CHANNEL(p_coherent_tb_from_fields, TB)
QV_INTENSITY_CHANNEL(p_coherent_rb_from_fields, RB)
QV_INTENSITY_CHANNEL(p_coherent_ab_from_fields, AB)
#undef QV_INTENSITY_CHANNEL

qv::vec<double> p_coherent_grad_r_from_fields(const StackFields& fields, Complex needle_n, double grad,
                                              std::span<const double> z_grid_nm) {
    // The gradient rides in demand.target with weight 0, which GradR and GradT ignore.
    return intensity_channel(detail::IntensityKind::GradR, fields, needle_n, {grad, 0.0}, z_grid_nm);
}

qv::vec<double> p_coherent_grad_t_from_fields(const StackFields& fields, Complex needle_n, double grad,
                                              std::span<const double> z_grid_nm) {
    return intensity_channel(detail::IntensityKind::GradT, fields, needle_n, {grad, 0.0}, z_grid_nm);
}

qv::vec<double> p_coherent_phi_from_fields(const StackFields& fields, std::size_t element, Complex needle_n,
                                           NeedleDemand demand, std::span<const double> z_grid_nm) {
    const Section& block = qv::at(fields.above, fields.end_idx);
    // The channel is formed first, so an element above 3 throws even for an empty grid.
    detail::PhaseChannel ch = detail::make_phase_channel(block, element, demand.target, demand.weight);
    if (z_grid_nm.empty()) return {};
    if (ch.vanishing) return qv::vec<double>(z_grid_nm.size(), 0.0);
    return over_depths(fields, needle_n, z_grid_nm, [&](const Slopes4& s) { return ch.value(s); });
}

}  // namespace qv::smatrix

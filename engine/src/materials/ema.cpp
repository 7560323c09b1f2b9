#include "materials/ema.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"

namespace qv::materials::ema {

namespace {

// eps = n^2 = (n^2 - k^2, 2nk).
Nk square(Nk n) { return {n.real() * n.real() - n.imag() * n.imag(), 2.0 * n.real() * n.imag()}; }

// z^p on the principal branch, |z|^p (cos p arg z, sin p arg z); z^0 = 1.
Nk cpow(Nk z, double p) {
    if (p == 0.0) return {1.0, 0.0};
    const double m = std::pow(std::hypot(z.real(), z.imag()), p);
    const double th = std::atan2(z.imag(), z.real()) * p;
    return {m * std::cos(th), m * std::sin(th)};
}

Nk clog(Nk z) { return {std::log(std::hypot(z.real(), z.imag())), std::atan2(z.imag(), z.real())}; }

// e^(x + iy) = e^x (cos y, sin y), with the limits of the infinite and NaN
// cases taken explicitly instead of forming inf * 0.
Nk cexp(Nk z) {
    const double x = z.real(), y = z.imag();
    if (x == -std::numeric_limits<double>::infinity() && !std::isfinite(y)) return {0.0, 0.0};
    if (x == std::numeric_limits<double>::infinity() && (y == 0.0 || !std::isfinite(y)))
        return {x, std::isinf(y) ? std::numeric_limits<double>::quiet_NaN() : y};
    if (std::isnan(x) && y == 0.0) return {x, y};
    const double m = std::exp(x);
    return {m * std::cos(y), m * std::sin(y)};
}

// Applies `rule(ei, eh)` to every element pair up to the shorter input.
template <class Rule>
void mix_pairs(std::span<const Nk> n_i, std::span<const Nk> n_h, std::span<Nk> out, Rule&& rule) {
    const std::size_t n = mixed_length(n_i.size(), n_h.size());
    check(out.size() == n, "mixing rule: output length differs from the shorter input");
    for (std::size_t j = 0; j < n; ++j) out[j] = rule(square(n_i[j]), square(n_h[j]));
}

double norm2(Nk z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Newton's iteration on F(e) = f (ei - e)/(ei + 2e) + (1 - f)(eh - e)/(eh + 2e)
// from the mean permittivity. F' gets 1e-15 added to its real part so a
// vanishing derivative gives a huge step rather than a division by zero.
// The caller chooses max_iter (up to 2^64 - 1, and a tolerance of 0 never
// stops early): every kPollEvery steps (tens of microseconds) the loop polls
// for interruption.
Nk bruggeman_newton(Nk ei, Nk eh, double f, double g, std::uint64_t max_iter, double tol2) {
    constexpr std::uint64_t kPollEvery = 1024;
    Nk e{(ei.real() + eh.real()) * 0.5, (ei.imag() + eh.imag()) * 0.5};
    for (std::uint64_t it = 0; it < max_iter; ++it) {
        if (it % kPollEvery == kPollEvery - 1 && interrupted()) break;
        const Nk di = ei + 2.0 * e;
        const Nk dh = eh + 2.0 * e;
        const Nk fv = f * (ei - e) / di + g * (eh - e) / dh;
        Nk fd = f * (-3.0 * ei) / (di * di) + g * (-3.0 * eh) / (dh * dh);
        fd = {fd.real() + 1e-15, fd.imag()};
        const Nk step = -fv / fd;
        e += step;
        if (norm2(step) < tol2) break;  // a NaN step never stops early
    }
    return e;
}

struct Roots {
    Nk physical, other;
};

// Whether r1, one of two real roots of Q(e) = 2 e^2 - b e - ei eh (lossless
// components), is the physical one: the limit of the Im > 0 root as the
// components take on a small loss. Along that branch de/d(ei) =
// ((3f - 1) e + eh) / Q'(e) and de/d(eh) = ((2 - 3f) e + ei) / Q'(e) are both
// positive, so their sum (e + ei + eh) / Q'(e) is, with Q'(e) = 4 e - b (of
// opposite signs at the two roots). Two positive components give the positive
// root; two metals (both eps < 0) a negative one, where the larger root would
// be a positive permittivity.
bool lossless_limit(double r1, double ei_plus_eh, double b) {
    const double slope1 = 4.0 * r1 - b;
    const double lift1 = r1 + ei_plus_eh;
    if (slope1 == 0.0) return true;  // a double root: either
    return (lift1 > 0.0) == (slope1 > 0.0);
}

// The two roots of the two-phase equation, 2 e^2 - b e - ei eh = 0 with
// b = (3f - 1) ei + (2 - 3f) eh. The larger root is formed with the sign that
// avoids cancellation, the other from the product of the roots, -ei eh / 2.
Roots bruggeman_roots(Nk ei, Nk eh, double f) {
    const Nk b = (3.0 * f - 1.0) * ei + (2.0 - 3.0 * f) * eh;
    const Nk p = ei * eh;
    const Nk s = principal_sqrt(b * b + 8.0 * p);
    const Nk t = (b.real() * s.real() + b.imag() * s.imag()) >= 0.0 ? b + s : b - s;
    const Nk r1 = t / 4.0;
    const Nk r2 = (t == Nk(0.0, 0.0)) ? Nk(0.0, 0.0) : (-2.0 * p) / t;
    const bool up1 = r1.imag() >= 0.0, up2 = r2.imag() >= 0.0;
    bool first;
    if (up1 != up2) first = up1;                                            // one passive root
    else if (!up1 && r1.imag() != r2.imag()) first = r1.imag() > r2.imag();  // both with gain: the lesser gain
    else if (r1.imag() == 0.0 && r2.imag() == 0.0) first = lossless_limit(r1.real(), ei.real() + eh.real(), b.real());
    else first = r1.real() >= r2.real();
    return first ? Roots{r1, r2} : Roots{r2, r1};
}

}  // namespace

std::size_t mixed_length(std::size_t n_i, std::size_t n_h) { return std::min(n_i, n_h); }

std::size_t bruggeman_length(std::size_t n_i, std::size_t n_h, double f) { return f == 0.0 ? n_h : n_i; }

void looyenga(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::span<Nk> out) {
    const double third = 0.3333333333333333, g = 1.0 - f;
    mix_pairs(n_i, n_h, out, [=](Nk ei, Nk eh) { return cpow(f * cpow(ei, third) + g * cpow(eh, third), 3.0); });
}

void maxwell_garnett(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::span<Nk> out) {
    mix_pairs(n_i, n_h, out, [=](Nk ei, Nk eh) {
        const Nk d = ei - eh;
        const Nk base = 2.0 * eh + ei;
        return eh * ((base + 2.0 * f * d) / (base - f * d));
    });
}

void lichtenecker(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::span<Nk> out) {
    const double g = 1.0 - f;
    mix_pairs(n_i, n_h, out, [=](Nk ei, Nk eh) { return cexp(f * clog(ei) + g * clog(eh)); });
}

void general_power_law(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, double alpha, std::span<Nk> out) {
    // Below |alpha| = 1e-6 the power mean is its logarithmic limit, and 1/alpha
    // would amplify the rounding of the powers.
    if (std::fabs(alpha) < 1e-6) return lichtenecker(n_i, n_h, f, out);
    const double inv_alpha = 1.0 / alpha, g = 1.0 - f;
    mix_pairs(n_i, n_h, out,
              [=](Nk ei, Nk eh) { return cpow(f * cpow(ei, alpha) + g * cpow(eh, alpha), inv_alpha); });
}

void mori_tanaka(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, double l, std::span<Nk> out) {
    const double gl = (1.0 - f) * l;
    mix_pairs(n_i, n_h, out, [=](Nk ei, Nk eh) {
        const Nk d = ei - eh;
        return eh + (eh * (f * d)) / (eh + gl * d);
    });
}

void bruggeman(std::span<const Nk> n_i, std::span<const Nk> n_h, double f, std::uint64_t max_iter, double tol,
               std::span<Nk> out) {
    check(out.size() == bruggeman_length(n_i.size(), n_h.size(), f), "bruggeman: output length mismatch");
    if (f == 0.0) {
        for (std::size_t j = 0; j < n_h.size(); ++j) out[j] = square(n_h[j]);
        return;
    }
    if (f == 1.0) {
        for (std::size_t j = 0; j < n_i.size(); ++j) out[j] = square(n_i[j]);
        return;
    }
    if (n_h.size() < n_i.size()) throw_index_error(n_h.size(), n_h.size());
    const double g = 1.0 - f;
    const double tol2 = tol * tol;
    map_each(n_i.size(), [&](std::size_t j) {
        const Nk ei = square(n_i[j]), eh = square(n_h[j]);
        const Nk e = bruggeman_newton(ei, eh, f, g, max_iter, tol2);
        // Without a step there is no iteration to have run off: the caller
        // asked for the starting mean itself.
        if (max_iter == 0) {
            out[j] = e;
            return;
        }
        const Nk start{(ei.real() + eh.real()) * 0.5, (ei.imag() + eh.imag()) * 0.5};
        const Roots roots = bruggeman_roots(ei, eh, f);
        // Strictly nearer the physical root: for lossless components with a
        // complex pair of roots the iterates stay real, equally far from both,
        // and can only stall (at a pole of F, where the steps shrink) or run off.
        const double d_phys = norm2(e - roots.physical);
        const bool keep = std::isfinite(e.real()) && std::isfinite(e.imag()) &&
                          d_phys < norm2(e - roots.other) && d_phys <= norm2(start - roots.physical);
        out[j] = keep ? e : roots.physical;
    });
}

void eps_to_nk(std::span<const Nk> eps, std::span<Nk> out) {
    check(out.size() == eps.size(), "eps_to_nk: output length differs from the input");
    map_each(eps.size(), [&](std::size_t j) { out[j] = principal_sqrt(eps[j]); });
}

}  // namespace qv::materials::ema

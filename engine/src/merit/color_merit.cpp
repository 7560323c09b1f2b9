/*
 * Turns a simulated spectrum into a colour objective for synthesis. make_color_demand validates an
 * input once (quantity, reference form and distance agreement, table grids and values, weight,
 * range) and precomputes the white point and, for DomWl, the spectral locus. At each evaluation
 * xyz_workspace integrates the spectrum against the illuminant and colour-matching functions
 * resampled onto the sim grid, normalized so that a spectrum of ones has Y = 1. objective_of_xyz
 * maps XYZ to the chosen quantity and returns the weighted squared deviation from the reference.
 * eval_color_residual returns its square root, and eval_color_covered adds a gradient per covered
 * spectrum point.
 */
#include "merit/color_merit.hpp"

#include <cmath>

#include "color/bradford.hpp"
#include "color/delta_e.hpp"
#include "color/oklab_xyz.hpp"
#include "color/srgb.hpp"
#include "color/xyz_family.hpp"
#include "core/constants.hpp"
#include "core/format.hpp"

namespace qv::synthesis {

// Indexes the names by the enum's underlying value, so the array must list them in the enum's
// declared order. A value past the end gives "?" instead of reading out of bounds.
std::string_view quantity_name(ColorQuantity q) noexcept {
    static constexpr std::string_view names[] = {"Lab", "XyY", "LCh",   "Oklab", "Y",     "DomWl",
                                                 "Srgb", "Luv", "Xyz", "Din99", "White", "Yellow"};
    const auto i = static_cast<std::size_t>(q);
    return i < std::size(names) ? names[i] : std::string_view("?");
}

std::string_view distance_name(ColorDistance d) noexcept {
    switch (d) {
        case ColorDistance::DeltaE2000: return "DeltaE2000";
        case ColorDistance::DeltaE76: return "DeltaE76";
        case ColorDistance::Channels: return "Channels";
    }
    return "?";
}

namespace {

using Form = ColorReference::Form;

constexpr const char* kPairNeedsPairQuantity = "color: [2] pair reference needs quantity 'DomWl'|'White'.";
constexpr const char* kScalarNeedsY = "color: scalar reference needs quantity 'Y'.";
// Takes two placeholders, quantity then distance. It is used for Din99, White and Yellow, each of
// which accepts only Channels.
constexpr const char* kIndexChannels =
    "color: quantity '{}' with distance '{}' refused (DIN99 is already euclidean; whiteness/yellowness are "
    "scalar-or-pair indices \xe2\x80\x94 use Channels).";

// Quantity, reference form and distance must agree: which form each quantity
// compares, and which distances apply to it.
Status check_forms(ColorQuantity q, Form form, ColorDistance dist) {
    const bool channels = dist == ColorDistance::Channels;
    const std::string_view qn = quantity_name(q), dn = distance_name(dist);
    // `refused` names the quantity and the distance, or (name_quantity
    // false) the distance alone.
    auto triple_quantity = [&](const char* refused, bool name_quantity = true) -> Status {
        // Triple quantities need a Triple reference, so Pair and Scalar forms are refused before
        // the distance is looked at. With refused null (Lab, LCh) every distance is accepted.
        if (form == Form::Pair) return Error(kPairNeedsPairQuantity);
        if (form == Form::Scalar) return Error(kScalarNeedsY);
        // The refusal text applies only when the distance is not Channels; Channels is allowed for
        // every triple quantity.
        if (refused != nullptr && !channels)
            return Error(name_quantity ? qv::format(refused, qn, dn) : qv::format(refused, dn));
        return Status::success();
    };
    switch (q) {
        case ColorQuantity::Lab:
        case ColorQuantity::LCh: return triple_quantity(nullptr);
        case ColorQuantity::XyY:
            return triple_quantity("color: quantity 'XyY' with distance '{}' refused (DeltaE is Lab-space; use Channels).",
                                   false);
        case ColorQuantity::Oklab:
            return triple_quantity("color: quantity 'Oklab' with distance '{}' refused (use equal-tol Channels).",
                                   false);
        case ColorQuantity::Srgb:
        case ColorQuantity::Luv:
        case ColorQuantity::Xyz:
            return triple_quantity(
                "color: quantity '{}' with distance '{}' refused (display/coordinate quantities take Channels).");
        case ColorQuantity::Din99: return triple_quantity(kIndexChannels);
        // Y, DomWl, White and Yellow each fix their own reference form and accept only the
        // Channels distance.
        case ColorQuantity::Y:
            if (form != Form::Scalar) return Error("color: quantity 'Y' needs a scalar reference.");
            if (!channels)
                return Error(qv::format("color: quantity 'Y' with distance '{}' refused (scalar demand takes Channels).", dn));
            return Status::success();
        case ColorQuantity::DomWl:
            if (form != Form::Pair) return Error("color: quantity 'DomWl' needs a [2] [wavelength_nm, purity] reference.");
            if (!channels)
                return Error(qv::format("color: quantity 'DomWl' with distance '{}' refused (pair demand takes Channels).", dn));
            return Status::success();
        case ColorQuantity::White:
            if (form != Form::Pair) return Error("color: quantity 'White' needs a [2] [whiteness, tint] reference.");
            if (!channels) return Error(qv::format(kIndexChannels, qn, dn));
            return Status::success();
        case ColorQuantity::Yellow:
            if (form != Form::Scalar) return Error("color: quantity 'Yellow' needs a scalar reference.");
            if (!channels) return Error(qv::format(kIndexChannels, qn, dn));
            return Status::success();
    }
    // Reached only for a value outside the listed enumerators, since every case returns.
    return Status::success();
}

// Checks run in the order empty, strictly increasing, then finite. In a grid of two or more
// points, a NaN makes the > comparison false and is reported as not increasing. A lone NaN or an
// infinity at the top reaches the finite loop.
Status check_grid(std::span<const double> wl, std::string_view name) {
    if (wl.empty()) return Error(qv::format("color: {} wavelength grid is empty.", name));
    for (std::size_t i = 1; i < wl.size(); ++i)
        if (!(wl[i] > wl[i - 1])) return Error(qv::format("color: {} wavelengths not strictly increasing.", name));
    for (double x : wl)
        if (!std::isfinite(x)) return Error(qv::format("color: {} has non-finite wavelengths.", name));
    return Status::success();
}

bool finite3(const Triple& t) { return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]); }

ColorTables tables_of(const ColorDemand& d) {
    return {d.cmf, d.cmf_wavelengths, d.illuminant, d.illuminant_wavelengths};
}

// Where x falls in the table: interpolation between lo and lo + 1 (bisection),
// none outside it.
struct TablePoint {
    std::size_t lo, hi;
    double x;
};

// Returns none outside [xs[0], xs[last]]; xs must be non-empty. With two or more points the
// bisection keeps xs[lo] <= x <= xs[hi] with hi = lo + 1. Example: xs = {400, 500, 600} and x =
// 550 start at lo 0, hi 2; mid 1 sets lo to 1, so the point lies between indices 1 and 2.
std::optional<TablePoint> locate(std::span<const double> xs, double x) {
    const std::size_t last = xs.size() - 1;
    if (x < xs[0] || x > xs[last]) return std::nullopt;
    std::size_t lo = 0, hi = last;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (x >= xs[mid]) lo = mid;
        else hi = mid;
    }
    return TablePoint{lo, hi, x};
}

template <class Get>
double interpolate(std::span<const double> xs, const TablePoint& p, Get&& y) {
    // Continuing that example, values 1.0 at 500 and 3.0 at 600 give 1.0 + 2.0 * 50 / 100 = 2.0. y
    // is a callable so the same code reads plain arrays and single channels of the CMF triples.
    return y(p.lo) + (y(p.hi) - y(p.lo)) * (p.x - xs[p.lo]) / (xs[p.hi] - xs[p.lo]);
}

}  // namespace

// Returns none for an empty or mismatched table, or for an x outside its span, rather than
// clamping.
std::optional<double> resample(std::span<const double> xs, std::span<const double> ys, double x) {
    if (xs.empty() || ys.size() != xs.size()) return std::nullopt;
    auto p = locate(xs, x);
    if (!p) return std::nullopt;
    return interpolate(xs, *p, [&](std::size_t i) { return ys[i]; });
}

Result<XyzWorkspace> xyz_workspace(std::span<const double> spectrum, std::span<const double> grid_nm,
                                   const ColorTables& tables, const std::optional<WavelengthRange>& range) {
    if (spectrum.size() != grid_nm.size() || spectrum.empty())
        return Error("color: spectrum length != grid length (or empty).");
    for (double v : spectrum)
        if (!std::isfinite(v)) return Error("color: non-finite spectrum value.");
    // The table shape is an internal precondition rather than an error text. Demands built by
    // make_color_demand have already passed these checks.
    check(!tables.cmf_wavelengths.empty() && tables.cmf.size() == tables.cmf_wavelengths.size() &&
              !tables.illuminant_wavelengths.empty() && tables.illuminant.size() == tables.illuminant_wavelengths.size(),
          "xyz_workspace: malformed colour tables");

    XyzWorkspace ws;
    for (std::size_t g = 0; g < grid_nm.size(); ++g) {
        const double lambda = grid_nm[g];
        // Grid points outside the optional range or outside either table are skipped. ws.index
        // therefore lists the covered grid indices in ascending order, and every later sum runs
        // over those alone.
        if (range && (lambda < range->first || lambda > range->second)) continue;
        auto pi = locate(tables.illuminant_wavelengths, lambda);
        auto pc = locate(tables.cmf_wavelengths, lambda);
        if (!pi || !pc) continue;
        const double ill = interpolate(tables.illuminant_wavelengths, *pi, [&](std::size_t i) { return tables.illuminant[i]; });
        Triple cmf;
        for (int c = 0; c < 3; ++c)
            cmf[c] = interpolate(tables.cmf_wavelengths, *pc, [&](std::size_t i) { return tables.cmf[i][c]; });
        ws.index.push_back(g);
        ws.illuminant.push_back(ill);
        ws.cmf.push_back(cmf);
    }
    const std::size_t n = ws.index.size();
    // At least two covered points are needed to form an interval width. The single-point case is
    // reported apart from the no-overlap case.
    if (n == 1) return Error("color: table overlap is a single point (need >= 2).");
    if (n == 0) {
        if (range)
            return Error(qv::format("color: no overlap between wavelength_range [{}, {}] and the sim grid/tables.",
                                    range->first, range->second));
        return Error("color: no overlap between sim grid and CMF/illuminant tables.");
    }
    ws.width.resize(n);
    // Each covered point gets the width to the next covered point, a rectangle rule on the sim
    // grid, and the last point reuses the interval before it. Example: covered wavelengths 400,
    // 410, 430 give widths 10, 20, 20.
    for (std::size_t j = 0; j + 1 < n; ++j) ws.width[j] = grid_nm[ws.index[j + 1]] - grid_nm[ws.index[j]];
    ws.width[n - 1] = grid_nm[ws.index[n - 1]] - grid_nm[ws.index[n - 2]];  // the last interval repeats
    // A grid that repeats or steps back over the overlap shows up here as a width at or below
    // zero.
    for (double w : ws.width)
        if (!(w > 0.0)) return Error("color: sim grid not strictly increasing over the overlap.");
    double j_sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) j_sum += ws.illuminant[j] * ws.cmf[j][1] * ws.width[j];
    // k makes the integral of illuminant times the Y colour-matching function over the overlap
    // equal 1, so a spectrum of ones gets Y = 1. A sum that is tiny, negative or NaN is refused
    // instead of being inverted.
    if (!(j_sum > kTiny)) return Error("color: degenerate illuminant overlap (k normalization failed).");
    ws.k = 1.0 / j_sum;
    for (std::size_t j = 0; j < n; ++j) {
        // The per-point weight is spectrum × illuminant × k × width, shared by all three channels.
        // eval_color_covered rebuilds the same product without the spectrum for its gradient.
        const double w = spectrum[ws.index[j]] * ws.illuminant[j] * ws.k * ws.width[j];
        ws.xyz[0] += w * ws.cmf[j][0];
        ws.xyz[1] += w * ws.cmf[j][1];
        ws.xyz[2] += w * ws.cmf[j][2];
    }
    return ws;
}

Result<Triple> xyz_of_spectrum(std::span<const double> spectrum, std::span<const double> grid_nm,
                               const ColorTables& tables, const std::optional<WavelengthRange>& range) {
    QV_ASSIGN_OR_RETURN(XyzWorkspace ws, xyz_workspace(spectrum, grid_nm, tables, range));
    return ws.xyz;
}

// Every check runs before anything is moved out of the input, so a refused input leaves its tables
// untouched.
Result<ColorDemand> make_color_demand(ColorDemandInput&& in) {
    QV_TRY(check_forms(in.quantity, in.reference.form, in.distance));
    QV_TRY(check_grid(in.cmf_wavelengths, "CMF"));
    QV_TRY(check_grid(in.illuminant_wavelengths, "illuminant"));
    if (in.cmf.size() != in.cmf_wavelengths.size() || in.illuminant.size() != in.illuminant_wavelengths.size())
        return Error("color: table values length != grid length.");
    for (const Triple& row : in.cmf)
        if (!finite3(row)) return Error("color: non-finite CMF/illuminant table value.");
    for (double v : in.illuminant)
        if (!std::isfinite(v)) return Error("color: non-finite CMF/illuminant table value.");
    if (!std::isfinite(in.weight) || in.weight < 0.0)
        return Error(qv::format("color: weight must be finite and >= 0, got {}.", in.weight));
    // Only a Triple reference has its values checked for finiteness here.
    if (in.reference.form == Form::Triple && !finite3(in.reference.values))
        return Error("color: non-finite reference triple.");
    if (!std::isfinite(in.yi_cx) || !std::isfinite(in.yi_cz)) return Error("color: non-finite E313 coefficients.");
    if (in.range) {
        const auto [lo, hi] = *in.range;
        if (!std::isfinite(lo) || !std::isfinite(hi)) return Error("color: non-finite wavelength_range bound.");
        if (hi <= lo)
            return Error(qv::format("color: wavelength_range must be [lo, hi] with lo < hi, got [{}, {}].", lo, hi));
    }

    ColorDemand d;
    d.range = in.range;
    d.reference = in.reference;
    d.cmf = std::move(in.cmf);
    d.cmf_wavelengths = std::move(in.cmf_wavelengths);
    d.illuminant = std::move(in.illuminant);
    d.illuminant_wavelengths = std::move(in.illuminant_wavelengths);
    d.yi_cx = in.yi_cx;
    d.yi_cz = in.yi_cz;
    d.weight = in.weight;
    d.distance = in.distance;
    d.quantity = in.quantity;
    // Builds the DomWl locus: the chromaticity (x, y) of each CMF row with a positive sum, in
    // table order, together with its wavelength. Rows whose sum is not positive are dropped, and
    // fewer than two kept rows is an error.
    if (d.quantity == ColorQuantity::DomWl) {
        for (std::size_t i = 0; i < d.cmf.size(); ++i) {
            const Triple& r = d.cmf[i];
            const double s = r[0] + r[1] + r[2];
            if (s > 0.0) d.locus.push_back(LocusPoint{r[0] / s, r[1] / s, d.cmf_wavelengths[i]});
        }
        if (d.locus.size() < 2) return Error("color: degenerate CMF locus (need >= 2 chromatic points).");
    }
    // The perfect reflector under the demand's own tables, over the whole
    // illuminant: the range restricts the simulated spectrum only.
    const qv::vec<double> ones(d.illuminant_wavelengths.size(), 1.0);
    // This must come after the moves, because tables_of(d) reads the tables from d. By the k
    // normalization the white point has Y = 1.
    QV_ASSIGN_OR_RETURN(d.white, xyz_of_spectrum(ones, d.illuminant_wavelengths, tables_of(d), std::nullopt));
    if (!finite3(d.white)) return Error("color: degenerate illuminant (non-finite white point).");
    return d;
}

namespace {

double sq(double x) { return x * x; }

// Dominant wavelength and excitation purity of chromaticity (x, y) against
// the white (xn, yn): the ray from the white through the sample meets the
// spectral locus (forward), or, for purples, only its extension backwards
// (the complementary wavelength, with negative purity).
Result<std::pair<double, double>> dominant_wavelength(const ColorDemand& d, double x, double y, double xn, double yn) {
    // A sample within 1e-9 of the white in chromaticity has no hue, so it gets wavelength 0 and
    // purity 0.
    const double dx = x - xn, dy = y - yn;
    if (dx * dx + dy * dy < 1e-18) return std::pair{0.0, 0.0};  // neutral
    constexpr const char* kMiss = "color: DomWl ray misses the locus both ways (degenerate tables?).";
    if (d.locus.size() < 2) return Error(kMiss);
    bool have_fwd = false, have_back = false;
    double t_fwd = 0.0, l_fwd = 0.0, t_back = 0.0, l_back = 0.0;
    for (std::size_t i = 0; i + 1 < d.locus.size(); ++i) {
        const LocusPoint& p = d.locus[i];
        const LocusPoint& q = d.locus[i + 1];
        const double ux = q.x - p.x, uy = q.y - p.y;
        // Solves white + t·(dx, dy) = p + u·(q − p) by cross products. u places the hit on the
        // segment (0 to 1) and t places it along the ray, where the sample sits at t = 1.
        const double c = dx * uy - dy * ux;
        if (std::fabs(c) < kTiny) continue;  // ray parallel to the segment
        const double ex = p.x - xn, ey = p.y - yn;
        const double u = (ex * dy - ey * dx) / c;
        if (!(u >= 0.0 && u <= 1.0)) continue;
        const double t = (ex * uy - ey * ux) / c;
        // The wavelength is interpolated linearly along the segment by u.
        const double lambda = p.wavelength_nm + u * (q.wavelength_nm - p.wavelength_nm);
        // A forward hit must lie at or beyond the sample (t ≥ 1 up to rounding), and the nearest
        // one wins. Among backward hits (t < 0), the one nearest the white, that is the largest t,
        // is kept.
        if (t > 0.999999999) {
            if (!have_fwd || t < t_fwd) { have_fwd = true; t_fwd = t; l_fwd = lambda; }
        } else if (t < -1e-9) {
            if (!have_back || -t < -t_back) { have_back = true; t_back = t; l_back = lambda; }
        }
    }
    // Purity is 1/t, the white-to-sample distance over the white-to-locus distance. Example: a
    // sample halfway to the locus meets it at t = 2, giving purity 0.5. A backward hit gives
    // negative purity and names the complementary wavelength.
    if (have_fwd) return std::pair{l_fwd, 1.0 / t_fwd};
    if (have_back) return std::pair{l_back, 1.0 / t_back};
    return Error(kMiss);
}

// The triple of a triple quantity.
Result<Triple> triple_of(const ColorDemand& d, const Triple& xyz) {
    switch (d.quantity) {
        case ColorQuantity::Lab: return color::xyz_to_lab_row(xyz, d.white);
        case ColorQuantity::XyY: return color::xyz_to_xyy_row(xyz);
        case ColorQuantity::LCh: return color::lab_to_lch_row(color::xyz_to_lab_row(xyz, d.white));
        case ColorQuantity::Oklab:
        case ColorQuantity::Srgb: {
            // Oklab and sRGB are computed from XYZ carried from the demand's white to D65 by the
            // Bradford transform.
            Triple adapted;
            color::bradford::adapt(std::span<const Triple>(&xyz, 1), d.white, color::kWhiteD65, false,
                                   std::span<Triple>(&adapted, 1));
            if (d.quantity == ColorQuantity::Oklab) return color::oklab_xyz::xyz_to_oklab_row(adapted);
            return color::srgb::from_xyz(adapted, false);
        }
        case ColorQuantity::Luv:
            // Luv is taken relative to the white's Y and its u'v' chromaticity.
            return color::xyz_to_luv_row(xyz, d.white[1], color::white_uv_prime(d.white));
        case ColorQuantity::Xyz: return xyz;
        case ColorQuantity::Din99: return color::din99_coordinates(color::xyz_to_lab_row(xyz, d.white));
        case ColorQuantity::Y: return Error("color: quantity 'Y' is scalar (no triple form).");
        case ColorQuantity::DomWl: return Error("color: quantity 'DomWl' is a [2] pair (no triple form).");
        case ColorQuantity::White:
        case ColorQuantity::Yellow: return Error("color: quantity 'White'|'Yellow' is a pair/scalar index (no triple form).");
    }
    return Error("color: unknown quantity.");
}

}  // namespace

// Returns weight times a sum of squared, scaled deviations from the reference. Scalar and pair
// quantities are handled inside the switch; triple quantities fall through to the code after it.
Result<double> objective_of_xyz(const ColorDemand& d, const Triple& xyz) {
    const auto& r = d.reference.values;
    const auto& s = d.scales;
    const double X = xyz[0], Y = xyz[1], Z = xyz[2];
    // xn and yn are the white's chromaticity, used as the neutral point by White and DomWl.
    const double wsum = d.white[0] + d.white[1] + d.white[2];
    const double xn = d.white[0] / wsum, yn = d.white[1] / wsum;
    switch (d.quantity) {
        case ColorQuantity::Y:
            if (d.reference.form != Form::Scalar) return Error("color: quantity 'Y' needs a scalar reference.");
            // Example: Y = 0.42, reference 0.40, scale 0.01 and weight 1 give ((0.42 − 0.40) /
            // 0.01)^2 = 4.
            return d.weight * sq((Y - r[0]) / s[0]);
        case ColorQuantity::Yellow: {
            if (d.reference.form != Form::Scalar) return Error("color: quantity 'Yellow' needs a scalar reference.");
            if (!(Y > 1e-12) || std::isinf(Y) || !std::isfinite(X) || !std::isfinite(Z))
                return Error("color: non-finite/near-zero-Y XYZ in yellowness map.");
            // Yellowness index 100 (Cx X − Cz Z) / Y, using the demand's coefficients. Y must be
            // finite and above 1e-12 so the division stays bounded.
            const double yi = 100.0 * (d.yi_cx * X - d.yi_cz * Z) / Y;
            return d.weight * sq((yi - r[0]) / s[0]);
        }
        case ColorQuantity::White: {
            if (d.reference.form != Form::Pair)
                return Error("color: quantity 'White' needs a [2] [whiteness, tint] reference.");
            if (!(Y > 0.0) || std::isinf(Y) || !std::isfinite(X) || !std::isfinite(Z))
                return Error("color: non-finite/non-positive XYZ in whiteness map.");
            const double sum = X + Y + Z;
            const double x = X / sum, y = Y / sum;
            // Whiteness and tint are measured against the white's chromaticity. Y is 1 for a
            // spectrum of ones under this normalization, hence the factor 100.
            const double w = 100.0 * Y + 800.0 * (xn - x) + 1700.0 * (yn - y);
            const double t = 1000.0 * (xn - x) - 650.0 * (yn - y);
            return d.weight * (sq((w - r[0]) / s[0]) + sq((t - r[1]) / s[1]));
        }
        case ColorQuantity::DomWl: {
            if (d.reference.form != Form::Pair)
                return Error("color: quantity 'DomWl' needs a [2] [wavelength_nm, purity] reference.");
            const double sum = X + Y + Z;
            if (!finite3(xyz) || !(sum > 0.0)) return Error("color: non-finite/non-positive XYZ in DomWl map.");
            QV_ASSIGN_OR_RETURN(const auto lp, dominant_wavelength(d, X / sum, Y / sum, xn, yn));
            return d.weight * (sq((lp.first - r[0]) / s[0]) + sq((lp.second - r[1]) / s[1]));
        }
        default: break;
    }
    // Triple quantities need finite XYZ and a finite white before any conversion.
    if (!finite3(xyz) || !finite3(d.white)) return Error("color: non-finite XYZ/white in quantity map.");
    QV_ASSIGN_OR_RETURN(const Triple c, triple_of(d, xyz));
    // The form is checked after conversion, so a quantity with no triple form reports its own
    // error first.
    if (d.reference.form != Form::Triple) return Error(kScalarNeedsY);
    if (d.distance == ColorDistance::Channels) {
        double delta = c[2] - r[2];
        // Hue wraps at 360. Example: sample hue 350 and reference 10 give delta 340; round(340 /
        // 360) = 1, so delta becomes −20.
        if (d.quantity == ColorQuantity::LCh) delta -= 360.0 * std::round(delta / 360.0);  // hue wraps
        return d.weight * (sq((c[0] - r[0]) / s[0]) + sq((c[1] - r[1]) / s[1]) + sq(delta / s[2]));
    }
    // Delta E (Lab and LCh only): both sides in CIELAB under the demand's white.
    const Triple sample = d.quantity == ColorQuantity::LCh ? color::xyz_to_lab_row(xyz, d.white) : c;
    const Triple ref = d.quantity == ColorQuantity::LCh ? color::lch_to_lab_row(r) : r;
    // CIEDE2000 is used with its default parameters.
    const double de = d.distance == ColorDistance::DeltaE76 ? color::delta_e_76(sample, ref)
                                                            : color::delta_e_2000(sample, ref, color::Ciede2000Params{});
    return d.weight * (de * de);
}

// f is non-negative because the weight is at least 0 and every term is squared, so the square root
// is the residual in reference-scale units.
Result<double> eval_color_residual(const ColorDemand& d, std::span<const double> spectrum,
                                   std::span<const double> grid_nm) {
    QV_ASSIGN_OR_RETURN(const Triple xyz, xyz_of_spectrum(spectrum, grid_nm, tables_of(d), d.range));
    QV_ASSIGN_OR_RETURN(const double f, objective_of_xyz(d, xyz));
    if (!std::isfinite(f)) return Error("color: non-finite objective at op point.");
    return std::sqrt(f);
}

Result<ColorEvaluation> eval_color_covered(const ColorDemand& d, std::span<const double> spectrum,
                                           std::span<const double> grid_nm) {
    QV_ASSIGN_OR_RETURN(XyzWorkspace ws, xyz_workspace(spectrum, grid_nm, tables_of(d), d.range));
    QV_ASSIGN_OR_RETURN(const double f, objective_of_xyz(d, ws.xyz));
    if (!std::isfinite(f)) return Error("color: non-finite objective at op point.");
    Triple grad{0.0, 0.0, 0.0};
    for (int c = 0; c < 3; ++c) {
        // The step scales with the coordinate, and the +1 keeps it above zero when the coordinate
        // is 0. Example: X = 0.5 gives h = 1.5e-6.
        const double h = (std::fabs(ws.xyz[c]) + 1.0) * 1e-6;
        Triple plus = ws.xyz, minus = ws.xyz;
        plus[c] += h;
        minus[c] -= h;
        QV_ASSIGN_OR_RETURN(const double fp, objective_of_xyz(d, plus));
        QV_ASSIGN_OR_RETURN(const double fm, objective_of_xyz(d, minus));
        if (!std::isfinite(fp) || !std::isfinite(fm))
            return Error("color: non-finite objective under FD step (singular map point).");
        // Central difference of f with respect to one XYZ coordinate.
        grad[c] = (fp - fm) / (2.0 * h);
    }
    ColorEvaluation out;
    out.residual = std::sqrt(f);
    out.gradient.reserve(ws.index.size());
    // By the chain rule, a unit change of the spectrum at a covered point moves XYZ by cmf ×
    // illuminant × k × width. Each entry pairs the grid index with that scale times the dot
    // product of cmf and the gradient, a derivative of f rather than of the residual. Uncovered
    // points get no entry.
    for (std::size_t j = 0; j < ws.index.size(); ++j) {
        const Triple& m = ws.cmf[j];
        const double scale = ws.illuminant[j] * ws.k * ws.width[j];
        out.gradient.emplace_back(ws.index[j], scale * (m[0] * grad[0] + m[1] * grad[1] + m[2] * grad[2]));
    }
    return out;
}

}  // namespace qv::synthesis

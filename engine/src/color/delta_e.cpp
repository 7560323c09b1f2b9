/*
 * Computes five colour differences between pairs of CIELAB rows. CIE 1994 and CMC share
 * chroma_terms for their chroma and hue-difference parts. CIEDE2000 derives its own adjusted a',
 * chroma and hue. DIN99 maps both rows to its coordinates first, then takes a Euclidean distance.
 * hue_deg gives every hue angle in degrees within [0, 360).
 */
#include "color/delta_e.hpp"

#include <cmath>

namespace qv::color {
namespace {

// atan2(b, a) in degrees, reduced to [0, 360).
double hue_deg(double b, double a) {
    // fmod keeps the sign of atan2; for example, -90 stays -90 here and becomes 270 on the next
    // line.
    double h = std::fmod(std::atan2(b, a) * kRadToDeg, 360.0);
    if (h < 0.0) h += 360.0;
    return h;
}

double sq(double x) { return x * x; }

// Chroma and hue-difference terms shared by CIE 1994 and CMC:
// dH^2 = da^2 + db^2 - dC^2, floored at 0 (rounding can make it slightly
// negative for nearly equal hues; NaN also counts as 0).
struct ChromaTerms {
    double c1, c2, dl, dc, dh;
};

ChromaTerms chroma_terms(const Triple& lab1, const Triple& lab2) {
    ChromaTerms t;
    t.c1 = std::sqrt(sq(lab1[1]) + sq(lab1[2]));
    t.c2 = std::sqrt(sq(lab2[1]) + sq(lab2[2]));
    t.dl = lab1[0] - lab2[0];
    t.dc = t.c1 - t.c2;
    double dh2 = sq(lab1[1] - lab2[1]) + sq(lab1[2] - lab2[2]) - sq(t.dc);
    // Only the magnitude is kept, since both formulas square dh.
    t.dh = dh2 > 0.0 ? std::sqrt(dh2) : 0.0;
    return t;
}

constexpr double kPow25_7 = 6103515625.0;  // 25^7

// DIN99 coordinates (L99, a99, b99) of a CIELAB row.
Triple din99(const Triple& lab, const Din99Params& p) {
    constexpr double kCos16 = 0.9612616959383189, kSin16 = 0.27563735581699916;
    // log1p makes L* = 0 give L99 = 0 exactly, whatever k_e is.
    double l99 = 105.509 * std::log1p(0.0158 * lab[0]) * p.k_e;
    double e = lab[1] * kCos16 + lab[2] * kSin16;
    double f = 0.7 * (lab[2] * kCos16 - lab[1] * kSin16);
    double g = std::sqrt(e * e + f * f);
    double c99 = 0.0, h = 0.0;
    // Written as !(g < 1e-12) so that a NaN g still takes the log and atan2 path; near-neutral
    // rows get c99 = h = 0, and so a99 = b99 = 0.
    if (!(g < 1e-12)) {
        c99 = std::log1p(0.045 * g) / (0.045 * p.k_ch * p.k_e);
        h = std::atan2(f, e);
    }
    return {l99, c99 * std::cos(h), c99 * std::sin(h)};
}

}  // namespace


double delta_e_76(const Triple& lab1, const Triple& lab2) {
    return std::sqrt(sq(lab1[0] - lab2[0]) + sq(lab1[1] - lab2[1]) + sq(lab1[2] - lab2[2]));
}

double delta_e_94(const Triple& lab1, const Triple& lab2, const Cie94Params& p) {
    ChromaTerms t = chroma_terms(lab1, lab2);
    // Both weights use c1 only, so swapping the samples can change the result.
    double s_c = 1.0 + p.k1 * t.c1;
    double s_h = 1.0 + p.k2 * t.c1;
    return std::sqrt(sq(t.dl / p.k_l) + sq(t.dc / s_c) + sq(t.dh / s_h));
}

double delta_e_cmc(const Triple& lab1, const Triple& lab2, const CmcParams& p) {
    double l1 = lab1[0];
    // Below L* = 16 the weight is the constant 0.511; for example, L* = 50 gives 2.04875 / 1.8825
    // ≈ 1.088.
    double s_l = l1 < 16.0 ? 0.511 : 0.040975 * l1 / (1.0 + 0.01765 * l1);
    ChromaTerms t = chroma_terms(lab1, lab2);
    double s_c = 0.0638 * t.c1 / (1.0 + 0.0131 * t.c1) + 0.638;
    double h1 = hue_deg(lab1[2], lab1[1]);
    // The closed hue range 164..345 selects the first weighting; for example, h1 = 0 uses 0.36 +
    // |0.4 cos 35°|.
    double tt = (h1 >= 164.0 && h1 <= 345.0) ? 0.56 + std::fabs(0.2 * std::cos((h1 + 168.0) * kDegToRad))
                                             : 0.36 + std::fabs(0.4 * std::cos((h1 + 35.0) * kDegToRad));
    double c4 = sq(sq(t.c1));
    // c4 is C1 to the fourth power, so f is 0 for a neutral standard and approaches 1 as chroma
    // grows.
    double f = std::sqrt(c4 / (c4 + 1900.0));
    double s_h = s_c * (f * tt + 1.0 - f);
    return std::sqrt(sq(t.dl / (p.l * s_l)) + sq(t.dc / (p.c * s_c)) + sq(t.dh / s_h));
}

double delta_e_2000(const Triple& lab1, const Triple& lab2, const Ciede2000Params& p) {
    double c1 = std::hypot(lab1[1], lab1[2]);
    double c2 = std::hypot(lab2[1], lab2[2]);
    double c_mean = (c1 + c2) / 2.0;
    double c_mean7 = std::pow(c_mean, 7.0);
    // At mean chroma 0, g = 0.5, so a' = 1.5 a*; at mean chroma 25 the ratio is 0.5, and g = 0.5(1
    // - sqrt 0.5) ≈ 0.146.
    double g = 0.5 * (1.0 - std::sqrt(c_mean7 / (c_mean7 + kPow25_7)));
    double a1p = lab1[1] * (1.0 + g), a2p = lab2[1] * (1.0 + g);
    double c1p = std::hypot(a1p, lab1[2]), c2p = std::hypot(a2p, lab2[2]);
    double h1p = hue_deg(lab1[2], a1p), h2p = hue_deg(lab2[2], a2p);

    // The differences run sample 2 minus sample 1; swapping the samples flips y and z together, so
    // the result is unchanged.
    double dlp = lab2[0] - lab1[0];
    double dcp = c2p - c1p;
    double dhp_big = 0.0, h_mean = 0.0;
    double cc = c1p * c2p;
    if (cc > 1e-12) {
        double dhp = h2p - h1p;
        // This takes the shorter way round the hue circle; for example, h1' = 350 and h2' = 10
        // give 20, not -340.
        if (dhp > 180.0) dhp -= 360.0;
        else if (dhp < -180.0) dhp += 360.0;
        dhp_big = 2.0 * std::sqrt(cc) * std::sin(dhp / 2.0 * kDegToRad);
        double sum = h1p + h2p;
        // Hues more than 180 apart shift the sum by 360; for example, 350 and 10 sum to 360, which
        // is not below 360, so the sum becomes 0 and the mean hue is 0.
        if (std::fabs(h1p - h2p) > 180.0) sum += sum < 360.0 ? 360.0 : -360.0;
        h_mean = sum / 2.0;
    } else {
        // One achromatic sample (or both): no hue difference, and the mean hue
        // is the plain sum (CIE 142-2001 takes h1' + h2' here, not halved).
        h_mean = h1p + h2p;
    }
    double t = 1.0 - 0.17 * std::cos((h_mean - 30.0) * kDegToRad) + 0.24 * std::cos(2.0 * h_mean * kDegToRad) +
               0.32 * std::cos((3.0 * h_mean + 6.0) * kDegToRad) - 0.20 * std::cos((4.0 * h_mean - 63.0) * kDegToRad);
    // dtheta peaks at 30 when the mean hue is 275 and falls off with a 25-degree width around it.
    double dtheta = 30.0 * std::exp(-sq((h_mean - 275.0) / 25.0));
    double cp_mean = (c1p + c2p) / 2.0;
    double cp_mean7 = std::pow(cp_mean, 7.0);
    double r_c = 2.0 * std::sqrt(cp_mean7 / (cp_mean7 + kPow25_7));
    double r_t = -std::sin(2.0 * dtheta * kDegToRad) * r_c;
    double lp_mean = (lab1[0] + lab2[0]) / 2.0;
    double l50 = sq(lp_mean - 50.0);
    double s_l = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    double s_c = 1.0 + 0.045 * cp_mean;
    double s_h = 1.0 + 0.015 * cp_mean * t;
    double x = dlp / (p.k_l * s_l), y = dcp / (p.k_c * s_c), z = dhp_big / (p.k_h * s_h);
    // r_t couples the chroma and hue terms, so the result is not a plain Euclidean norm of x, y
    // and z.
    return std::sqrt(x * x + y * y + z * z + r_t * y * z);
}

Triple din99_coordinates(const Triple& lab, const Din99Params& p) { return din99(lab, p); }

double delta_e_din99(const Triple& lab1, const Triple& lab2, const Din99Params& p) {
    Triple d1 = din99(lab1, p), d2 = din99(lab2, p);
    // Both rows use the same parameters, so the DIN99 distance is symmetric, unlike CIE 1994 and
    // CMC.
    return std::sqrt(sq(d1[0] - d2[0]) + sq(d1[1] - d2[1]) + sq(d1[2] - d2[2]));
}

}  // namespace qv::color

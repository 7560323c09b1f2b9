/*
 * Implements the Bradford adaptation of XYZ rows from one white to another. cone_ratios maps both
 * whites through kCone and divides the destination responses by the source responses. adapt
 * applies those ratios to each row, between kCone and kConeInv. transform_matrix folds the same
 * product into one transposed matrix.
 */
#include "color/bradford.hpp"

#include <cmath>

#include "core/internal_error.hpp"

namespace qv::color::bradford {
namespace {

bool whites_equal(const Triple& src, const Triple& dst) {
    for (int k = 0; k < 3; ++k)
        if (std::fabs(src[k] - dst[k]) > 1e-5 * std::fabs(dst[k]) + 1e-8) return false;
    return true;
}

double clip_negative_value(double v) { return v < -1e-6 ? 0.0 : v; }

}  // namespace

Triple cone_ratios(const Triple& src_white, const Triple& dst_white) {
    Triple s = mat3_apply(kCone, src_white);
    Triple d = mat3_apply(kCone, dst_white);
    Triple r{};
    for (int k = 0; k < 3; ++k) {
        // Only magnitudes below 1e-12 are replaced, and always by +1e-12; for example, -3e-13
        // becomes +1e-12, while -2e-12 keeps its sign.
        double sk = std::fabs(s[k]) < 1e-12 ? 1e-12 : s[k];
        r[k] = d[k] / sk;
    }
    return r;
}

void adapt(std::span<const Triple> xyz, const Triple& src_white, const Triple& dst_white, bool clip_negative,
           std::span<Triple> out) {
    qv::check(xyz.size() == out.size(), "input and output length mismatch");
    if (whites_equal(src_white, dst_white)) {
        for (std::size_t i = 0; i < xyz.size(); ++i) out[i] = xyz[i];
    } else {
        Triple r = cone_ratios(src_white, dst_white);
        for (std::size_t i = 0; i < xyz.size(); ++i) {
            Triple c = mat3_apply(kCone, xyz[i]);
            out[i] = mat3_apply(kConeInv, {r[0] * c[0], r[1] * c[1], r[2] * c[2]});
        }
    }
    if (clip_negative)
        for (Triple& row : out)
            for (double& v : row) v = clip_negative_value(v);
}

Mat3 transform_matrix(const Triple& src_white, const Triple& dst_white) {
    Triple r = cone_ratios(src_white, dst_white);
    Mat3 d{{{r[0], 0.0, 0.0}, {0.0, r[1], 0.0}, {0.0, 0.0, r[2]}}};
    Mat3 a = common::mat3_mul(common::mat3_mul(kConeInv, d), kCone);
    Mat3 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
    return t;
}

}  // namespace qv::color::bradford

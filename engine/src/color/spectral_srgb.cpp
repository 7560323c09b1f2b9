/*
 * Turns one sampled spectrum into one encoded sRGB colour. Both length checks run before any
 * arithmetic. The steps then follow in order: the illuminant's Y normalisation, the XYZ
 * integration, an optional Bradford adaptation of that XYZ from the illuminant's white to D65, and
 * finally the linear matrix, clip and encoding of each channel.
 */
#include "color/spectral_srgb.hpp"

#include <cmath>

#include "color/bradford.hpp"
#include "color/srgb.hpp"
#include "core/format.hpp"

namespace qv::color {

Result<Triple> spectral_to_srgb(std::span<const double> spd, std::span<const Triple> cmfs,
                                std::span<const double> illum, double interval, bool apply_adaptation) {
    const std::size_t n = cmfs.size();
    if (spd.size() != n)
        return Error(format("SPD length mismatch (spd has {} samples, cmfs has {} rows)", spd.size(), n));
    if (illum.size() != n)
        return Error(format("Illuminant length mismatch (illum has {} samples, cmfs has {} rows)", illum.size(), n));

    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) norm += (illum[i] * cmfs[i][1]) * interval;
    // An illuminant without luminance cannot be normalised; it is used as is.
    double k = std::fabs(norm) > 1e-12 ? 1.0 / norm : 1.0;

    Triple xyz{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        double s = ((spd[i] * illum[i]) * k) * interval;
        xyz[0] += s * cmfs[i][0];
        xyz[1] += s * cmfs[i][1];
        xyz[2] += s * cmfs[i][2];
    }

    if (apply_adaptation) {
        // The white is integrated without k and then scaled to Y = 1; a white whose Y is at or
        // below 1e-12 goes to the adaptation unscaled.
        Triple white{0.0, 0.0, 0.0};
        for (std::size_t i = 0; i < n; ++i) {
            double w = illum[i] * interval;
            white[0] += w * cmfs[i][0];
            white[1] += w * cmfs[i][1];
            white[2] += w * cmfs[i][2];
        }
        if (white[1] > 1e-12) white = {white[0] / white[1], 1.0, white[2] / white[1]};
        Triple adapted{};
        // The adaptation reads and writes one-row spans, and its result is copied back so the
        // matrix step sees the adapted XYZ.
        bradford::adapt({&xyz, 1}, white, kWhiteD65, true, {&adapted, 1});
        xyz = adapted;
    }

    const double x = xyz[0], y = xyz[1], z = xyz[2];
    // These are the coefficients of srgb::kFromXyz, written out inline in the same row order.
    Triple lin{(3.2406 * x - 1.5372 * y) - 0.4986 * z, (1.8758 * y - 0.9689 * x) + 0.0415 * z,
               (0.0557 * x - 0.2040 * y) + 1.0570 * z};
    return Triple{srgb::encode(srgb::clip(lin[0])), srgb::encode(srgb::clip(lin[1])), srgb::encode(srgb::clip(lin[2]))};
}

}  // namespace qv::color

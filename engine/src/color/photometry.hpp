// Photometry of a sampled spectral power distribution: luminous flux
//   Phi = interval * sum_i (f V(l_i) + g V'(l_i)) S(l_i)
// for photopic (f = Km, g = 0), scotopic (f = 0, g = K'm) or mesopic vision
// (f = m Km, g = (1 - m) K'm; m = 1 photopic, m = 0 scotopic), and the
// scotopic-to-photopic (S/P) ratio. With S in W/nm and `interval` in nm the
// flux is in lumens. The curves share one wavelength grid of constant step;
// nothing is resampled.
#pragma once

#include <span>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::color {

enum class Vision { Photopic, Scotopic, Mesopic };

// "photopic", "scotopic" or "mesopic" after ASCII lower-casing; otherwise
// "unknown vision '{}'" with the lower-cased text.
Result<Vision> parse_vision(std::string_view text);

class Photometry {
public:
    // Maximum luminous efficacies (lm/W) of CIE photopic and scotopic vision.
    static constexpr double kKmPhotopic = 683.002;
    static constexpr double kKmScotopic = 1700.05;

    // The V(lambda) and V'(lambda) curves must have the same length.
    static Result<Photometry> create(std::span<const double> v_photopic, std::span<const double> v_scotopic,
                                     double km_p, double km_s);

    // Flux over the first min(len(spd), len(V)) samples (a longer SPD is
    // truncated, a shorter one uses what it has). Both weighted products are
    // always summed, so a NaN in the unused curve still shows.
    double flux(std::span<const double> spd, Vision vision, double m, double interval) const;
    // Scotopic over photopic flux; 0 when the photopic flux is below 1e-12.
    double sp_ratio(std::span<const double> spd, double interval) const;

private:
    double weighted_sum(std::span<const double> spd, double f, double g) const;

    vec<double> v_photopic_;
    vec<double> v_scotopic_;
    double km_p_ = kKmPhotopic;
    double km_s_ = kKmScotopic;
};

}  // namespace qv::color

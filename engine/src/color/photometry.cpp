/*
 * Parses a vision name and computes the luminous flux and S/P ratio of a sampled SPD. create
 * copies both efficacy curves and the two maximum efficacies into a Photometry. flux chooses the
 * photopic and scotopic weights for the vision and passes them to weighted_sum, which runs over
 * the shared curve length. sp_ratio calls weighted_sum twice, once for each curve alone.
 */
#include "color/photometry.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace qv::color {

Result<Vision> parse_vision(std::string_view text) {
    // Only ASCII A to Z are lowered, and the error echoes the lowered text, so "Dim" is reported
    // as 'dim'.
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "photopic") return Vision::Photopic;
    if (lower == "scotopic") return Vision::Scotopic;
    if (lower == "mesopic") return Vision::Mesopic;
    return Error(format("unknown vision '{}'", lower));
}

Result<Photometry> Photometry::create(std::span<const double> v_photopic, std::span<const double> v_scotopic,
                                      double km_p, double km_s) {
    // Only the lengths are checked; km_p and km_s are stored as given, with no sign or finiteness
    // test.
    if (v_photopic.size() != v_scotopic.size())
        return Error(format("Photopic and scotopic curve lengths must match (photopic {}, scotopic {})",
                            v_photopic.size(), v_scotopic.size()));
    Photometry p;
    p.v_photopic_.assign(v_photopic.begin(), v_photopic.end());
    p.v_scotopic_.assign(v_scotopic.begin(), v_scotopic.end());
    p.km_p_ = km_p;
    p.km_s_ = km_s;
    return p;
}

double Photometry::weighted_sum(std::span<const double> spd, double f, double g) const {
    // n is bounded by the photopic curve alone; create keeps both curves the same length, so
    // v_scotopic_[i] stays in range.
    std::size_t n = std::min(spd.size(), v_photopic_.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + (v_photopic_[i] * f + v_scotopic_[i] * g) * spd[i];
    return sum;
}

double Photometry::flux(std::span<const double> spd, Vision vision, double m, double interval) const {
    double f = 0.0, g = 0.0;
    switch (vision) {
        case Vision::Photopic: f = km_p_; break;
        case Vision::Scotopic: g = km_s_; break;
        // m = 1 reproduces the photopic weights and m = 0 the scotopic ones; m is not clamped, so
        // a value outside [0, 1] makes one weight negative.
        case Vision::Mesopic:
            f = km_p_ * m;
            g = (1.0 - m) * km_s_;
            break;
    }
    return interval * weighted_sum(spd, f, g);
}

double Photometry::sp_ratio(std::span<const double> spd, double interval) const {
    double photopic = interval * weighted_sum(spd, km_p_, 0.0);
    // The test is signed, so a negative photopic flux also returns 0 instead of a ratio.
    if (photopic < 1e-12) return 0.0;
    return interval * weighted_sum(spd, 0.0, km_s_) / photopic;
}

}  // namespace qv::color

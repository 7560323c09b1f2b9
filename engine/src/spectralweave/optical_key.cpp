#include "spectralweave/optical_key.hpp"

#include <functional>

namespace qv::spectralweave {

SharedText make_text(std::string_view s) {
    return std::allocate_shared<const qv::str>(qv::MiAllocator<qv::str>{}, s.data(), s.size());
}

OpticalKey OpticalKey::from(double angle, std::string_view type, std::string_view polarisation) {
    return OpticalKey{angle, make_text(type), make_text(polarisation)};
}

namespace {

// splitmix64 finaliser: spreads the angle's bits over the whole word, so keys
// that differ only in low mantissa bits do not crowd one bucket.
std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::size_t OpticalKeyHash::operator()(const OpticalKey& k) const {
    std::uint64_t h = mix(k.angle_bits());
    h = mix(h ^ std::hash<std::string_view>{}(k.type_text()));
    h = mix(h ^ std::hash<std::string_view>{}(k.polarisation_text()));
    return static_cast<std::size_t>(h);
}

}  // namespace qv::spectralweave

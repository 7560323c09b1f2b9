// The interpolation methods and extrapolation modes of the one-dimensional
// interpolator, with the names callers choose them by (matched after
// lower-casing).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::interpolate {

enum class Method : std::uint8_t {
    Linear,          // "linear": piecewise linear
    Pchip,           // "pchip": monotone piecewise cubic Hermite
    Makima,          // "makima": cubic Hermite with modified Akima slopes
    Sprague,         // "sprague": six-point Lagrange polynomial on a sliding window
    FloaterHormann,  // "floater_hormann" or "fh": barycentric rational of degree d
};

// What happens to a target outside [x_0, x_{n-1}]; the codes are stable.
enum class Extrap : std::uint8_t {
    Linear = 0,  // continue along the end tangent or end segment
    Clamp = 1,   // hold the end value
    Error = 2,   // refuse the target (NaN inside the finite-difference kernel)
};

// The method of a lower-cased name, or nothing for an unknown name.
constexpr std::optional<Method> method_from_name(std::string_view lower) {
    if (lower == "linear") return Method::Linear;
    if (lower == "pchip") return Method::Pchip;
    if (lower == "makima") return Method::Makima;
    if (lower == "sprague") return Method::Sprague;
    if (lower == "floater_hormann" || lower == "fh") return Method::FloaterHormann;
    return std::nullopt;
}

constexpr std::optional<Extrap> extrap_from_name(std::string_view lower) {
    if (lower == "linear") return Extrap::Linear;
    if (lower == "clamp") return Extrap::Clamp;
    if (lower == "error") return Extrap::Error;
    return std::nullopt;
}

constexpr std::string_view extrap_name(Extrap e) {
    switch (e) {
        case Extrap::Linear: return "linear";
        case Extrap::Clamp: return "clamp";
        case Extrap::Error: return "error";
    }
    return "linear";
}

constexpr bool is_hermite(Method m) { return m == Method::Pchip || m == Method::Makima; }

}  // namespace qv::interpolate

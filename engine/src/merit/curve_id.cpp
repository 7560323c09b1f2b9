/*
 * Converts between curve names and CurveId by position in one name table whose order follows the
 * enumerators.
 */
#include "merit/curve_id.hpp"

namespace qv::synthesis {

namespace {

constexpr std::string_view kNames[kCurveCount] = {"Rs",  "Rp",  "Ru",  "Ts",  "Tp",  "Tu",  "As",  "Ap",  "Au",
                                                  "RBs", "RBp", "RBu", "TBs", "TBp", "TBu", "ABs", "ABp", "ABu"};

}  // namespace

std::optional<CurveId> curve_from_str(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kCurveCount; ++i)
        if (kNames[i] == text) return static_cast<CurveId>(i);
    return std::nullopt;
}

std::uint8_t curve_code(std::string_view text) noexcept {
    auto c = curve_from_str(text);
    return c ? code(*c) : kNoCurve;
}

std::string_view curve_name(CurveId c) noexcept {
    const std::size_t i = code(c);
    // A code beyond the eighteen names gives "?" instead of reading past the table.
    return i < kCurveCount ? kNames[i] : std::string_view("?");
}

}  // namespace qv::synthesis

// Numbers and messages in the library's own texts.
//   {}     a float in the shortest decimal that reads back to the same value,
//          never with an exponent, without ".0" for integral values
//          (400.0 -> "400", -0.0 -> "-0"); NaN, inf, -inf; integers in decimal
//   {:.N}  a float fixed-point with exactly N decimals, ties to even on the
//          exact binary value
//   {:e}   the shortest mantissa, 'e', the exponent without '+' or leading zeros
//   {:?}   the debug form: at least one decimal ("45.0"), exponent form below
//          1e-4 and from 1e16 on ("1e-5", "1e16")
// Text arguments are inserted as they are; "{{" and "}}" stand for braces.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/alloc.hpp"

namespace qv {

std::string fmt_shortest(double v);           // {}
std::string fmt_fixed(double v, int decimals); // {:.N}
std::string fmt_exp(double v);                // {:e}
std::string fmt_debug(double v);              // {:?}

// A name from the caller's input between double quotes, with double quotes,
// backslashes and control characters escaped by a backslash.
std::string quoted(std::string_view s);

namespace detail {

struct FmtArg {
    enum Kind { F64, I64, U64, TEXT } kind = TEXT;
    double f = 0;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    std::string_view s;
};

inline FmtArg to_arg(double v) { FmtArg a; a.kind = FmtArg::F64; a.f = v; return a; }
inline FmtArg to_arg(float v) { return to_arg(static_cast<double>(v)); }
inline FmtArg to_arg(bool v) { FmtArg a; a.kind = FmtArg::TEXT; a.s = v ? "true" : "false"; return a; }
inline FmtArg to_arg(char c) = delete;
template <std::signed_integral T>
inline FmtArg to_arg(T v) { FmtArg a; a.kind = FmtArg::I64; a.i = v; return a; }
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
inline FmtArg to_arg(T v) { FmtArg a; a.kind = FmtArg::U64; a.u = v; return a; }
inline FmtArg to_arg(std::string_view v) { FmtArg a; a.kind = FmtArg::TEXT; a.s = v; return a; }
inline FmtArg to_arg(const char* v) { return to_arg(std::string_view(v)); }
inline FmtArg to_arg(const std::string& v) { return to_arg(std::string_view(v)); }
inline FmtArg to_arg(const str& v) { return to_arg(std::string_view(v.data(), v.size())); }

std::string format_impl(std::string_view tmpl, std::initializer_list<FmtArg> args);

}  // namespace detail

// Rust-style message templates; a template with more placeholders than
// arguments (or the reverse) is an internal error.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    return detail::format_impl(tmpl, {detail::to_arg(args)...});
}

}  // namespace qv

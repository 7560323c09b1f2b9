/*
 * Turns doubles into the library's text forms and fills message templates with them. format_impl
 * walks the template once, takes the arguments in order, one per placeholder, and hands each with
 * its spec to render. render picks fmt_shortest, fmt_fixed, fmt_exp or fmt_debug for a float,
 * decimal digits for an integer, and the text itself for a text argument. Every float path sends
 * NaN and the infinities to non_finite first. A template that does not match its arguments, or a
 * spec that does not fit its argument, throws InternalError.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/internal_error.hpp"

namespace qv {

namespace {

// Only called for a non-finite v, so anything that is not NaN is an infinity, and its sign picks
// the text.
std::string non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}

}  // namespace

// The shortest decimal digits that read back to v (std::to_chars in
// scientific form), written out positionally: zeros after the digits up to
// the decimal point, or after "0." before them. (std::to_chars in fixed form
// is shortest only after the point: a large magnitude comes out as its exact
// binary value, 1e23 as 99999999999999991611392.)
std::string fmt_shortest(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[64];
    // Scientific form gives the fewest digits that read back to v; for example, 0.00125 comes out
    // as "1.25e-03".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) throw InternalError("fmt_shortest: buffer too small");
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    if (e == std::string_view::npos) throw InternalError("fmt_shortest: no exponent");
    const bool negative = sci[0] == '-';
    std::string digits;
    // Keeps only the mantissa's digits, without the sign or the point: "1.25" becomes "125".
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    const std::string_view ex = sci.substr(e + 1);
    // std::from_chars takes a '-' for a signed integer but not a '+', so only the '+' is skipped.
    std::from_chars(ex.data() + (ex[0] == '+' ? 1 : 0), ex.data() + ex.size(), exponent);
    // digits d0 d1 ... dn-1 stand for d0.d1...dn-1 x 10^exponent.
    const long n = static_cast<long>(digits.size());
    // Traces: "1.25e-03" gives point -2, so "0." then 2 zeros then "125", which is "0.00125";
    // "4e+02" gives point 3 >= n 1, so "400"; "1.25e+01" splits at 2, giving "12.5"; "-0e+00"
    // gives "-0".
    const long point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

std::string fmt_fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    // The largest finite double has 309 digits before the point, so a sign, those digits, the
    // point and 300 decimals fit in the 700-character buffer.
    if (decimals < 0 || decimals > 300) throw InternalError("fmt_fixed: bad precision");
    char buf[700];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) throw InternalError("fmt_fixed: buffer too small");
    return std::string(buf, r.ptr);
}

std::string fmt_exp(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) throw InternalError("fmt_exp: buffer too small");
    std::string s(buf, r.ptr);
    // to_chars writes e+05 / e-07: drop the '+' and leading zeros of the exponent.
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.erase(0, 1);
    auto nz = ex.find_first_not_of('0');
    // An exponent of all zeros keeps a single "0": 0.0 gives "0e0", and 1e-7 gives "1e-7".
    ex = nz == std::string::npos ? "0" : ex.substr(nz);
    return mant + "e" + (neg ? "-" : "") + ex;
}

std::string fmt_debug(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    double a = std::fabs(v);
    // Zero is kept out of the exponent form, so it prints as "0.0". For example, 1e-5 gives
    // "1e-5", and 45 gives "45.0".
    if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return fmt_exp(v);
    std::string s = fmt_shortest(v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace detail {

namespace {

std::string render(const FmtArg& a, std::string_view spec) {
    switch (a.kind) {
        case FmtArg::TEXT:
            if (!spec.empty()) throw InternalError("format: spec on a text argument");
            return std::string(a.s);
        case FmtArg::I64:
        case FmtArg::U64: {
            // "?" is accepted on an integer and changes nothing.
            if (!spec.empty() && spec != "?") throw InternalError("format: spec on an integer argument");
            return a.kind == FmtArg::I64 ? std::to_string(a.i) : std::to_string(a.u);
        }
        case FmtArg::F64:
            if (spec.empty()) return fmt_shortest(a.f);
            if (spec == "e") return fmt_exp(a.f);
            if (spec == "?") return fmt_debug(a.f);
            // ".N" must be followed by digits only: ".3" is accepted and ".3x" throws. A "." alone
            // falls through to the unknown spec error, and a negative N is refused by fmt_fixed.
            if (spec.size() >= 2 && spec[0] == '.') {
                int prec = 0;
                auto r = std::from_chars(spec.data() + 1, spec.data() + spec.size(), prec);
                if (r.ec != std::errc() || r.ptr != spec.data() + spec.size())
                    throw InternalError("format: bad precision");
                return fmt_fixed(a.f, prec);
            }
            throw InternalError("format: unknown spec");
    }
    throw InternalError("format: unknown argument kind");
}

}  // namespace

std::string format_impl(std::string_view tmpl, std::initializer_list<FmtArg> args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * args.size());
    auto next = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c == '{') {
            // "{{" writes one brace. Otherwise the placeholder runs to the next '}', and its
            // inside is empty or ':' plus a spec: "a{}b{{" with the argument 3 gives "a3b{".
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') { out += '{'; ++i; continue; }
            auto close = tmpl.find('}', i);
            if (close == std::string_view::npos) throw InternalError("format: unclosed placeholder");
            std::string_view inner = tmpl.substr(i + 1, close - i - 1);
            std::string_view spec;
            if (!inner.empty()) {
                if (inner[0] != ':') throw InternalError("format: positional placeholders are not supported");
                spec = inner.substr(1);
            }
            if (next == args.end()) throw InternalError("format: too few arguments");
            out += render(*next++, spec);
            // The loop's ++i then steps past the '}'.
            i = close;
        } else if (c == '}') {
            // A lone '}' is copied as it is, and "}}" collapses to one.
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') ++i;
            out += '}';
        } else {
            out += c;
        }
    }
    if (next != args.end()) throw InternalError("format: too many arguments");
    return out;
}

}  // namespace detail

}  // namespace qv

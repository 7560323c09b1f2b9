/*
 * Builds the error texts that JSON record readers report, and the text form of floats. float_text
 * splits the shortest scientific output of to_chars into a digit string and a decimal exponent,
 * then lays them out in plain or exponent notation. The describe functions name a value found for
 * type and value errors, and name_list formats the allowed names that unknown_field and
 * unknown_variant append.
 */
#include "core/json/schema.hpp"

#include <charconv>
#include <cmath>

#include "core/format.hpp"
#include "core/internal_error.hpp"

namespace qv::json {

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits d.ddd and the decimal exponent of the first.
    char buf[64];
    // With no precision, scientific form gives the shortest digits that read back to v, as one
    // digit, an optional fraction and a signed exponent: 1234.5 gives "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) throw InternalError("float_text: buffer too small");
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    // The sign goes to the output first, so the steps below work on the magnitude only; -0.0 thus
    // becomes "-0.0".
    if (!s.empty() && s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view es = s.substr(e + 1);
    // from_chars does not accept a leading '+', so it is stripped; a negative exponent keeps its
    // '-'.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;       // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;      // exponent of the last digit
    // Integral values of at most 16 digits are padded with k zeros and then ".0": 100 has digits
    // "1", kk 3 and k 2, giving "100.0", and 0 gives "0.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string describe_int(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string describe_uint(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string describe_float(double d) { return "floating point `" + float_text(d) + "`"; }
std::string describe_string(std::string_view s) { return "string " + qv::quoted(s); }
std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return describe_bool(*v.boolean());
        case Value::Kind::UInt: return describe_uint(*v.uint());
        case Value::Kind::Int: return describe_int(*v.neg_int());
        case Value::Kind::Float: return describe_float(*v.float_value());
        case Value::Kind::String: return describe_string(*v.string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    // Reached only if the variant index falls outside the listed kinds, since every Kind returns
    // above.
    throw InternalError("json::describe: unknown kind");
}

std::string name_list(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) {
        std::string t;
        t.reserve(n.size() + 2);
        t += '`';
        t += n;
        t += '`';
        return t;
    };
    switch (names.size()) {
        // An empty list yields an empty string; unknown_field and unknown_variant check for this
        // first and use their own "there are no ..." text.
        case 0: return "";
        case 1: return tick(names[0]);
        case 2: return tick(names[0]) + " or " + tick(names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += tick(names[i]);
            }
            return out;
        }
    }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return qv::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return qv::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return qv::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return qv::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return qv::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
    if (fields.empty()) return qv::format("unknown field `{}`, there are no fields", key);
    return qv::format("unknown field `{}`, expected {}", key, name_list(fields));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    if (variants.empty()) return qv::format("unknown variant `{}`, there are no variants", name);
    return qv::format("unknown variant `{}`, expected {}", name, name_list(variants));
}

std::string struct_length_text(std::string_view prefix, std::size_t n_fields) {
    // One field gives "... with 1 element"; any other count, zero included, takes the plural.
    return qv::format(n_fields == 1 ? "{} with {} element" : "{} with {} elements", prefix, n_fields);
}

}  // namespace qv::json

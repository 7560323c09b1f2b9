// The error texts that every JSON record reader shows, in one place: the
// description of a value found, the type/value/length/field/variant errors,
// the rule for lists of allowed names, and the float form of JSON numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace qv::json {

// A float as JSON writes it and the errors show it: the shortest decimal that
// reads back to the same value, ".0" after an integral value, exponent form
// (1e-7, 1.5e16) below 1e-5 and from 1e16 on. Non-finite values give NaN,
// inf, -inf (they never reach a document: the writer puts null instead).
std::string float_text(double v);

// What a value found is called in a type or value error: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map".
std::string describe(const Value& v);
std::string describe_int(std::int64_t i);
std::string describe_uint(std::uint64_t u);
std::string describe_float(double d);
std::string describe_string(std::string_view s);
std::string describe_bool(bool b);

// Allowed names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// "struct Name with N elements" (singular for one), the length text of a
// record given as an array.
std::string struct_length_text(std::string_view prefix, std::size_t n_fields);

}  // namespace qv::json

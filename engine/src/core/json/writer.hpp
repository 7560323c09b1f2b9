// Compact JSON text from a value: no white space, object keys in the object's
// (sorted) order, floats in shortest round-trip form with ".0" after integral
// values, a non-finite float as null.
#pragma once

#include <string>

#include "core/json/value.hpp"

namespace qv::json {

std::string to_text(const Value& v);
// Appends the JSON string literal of `s` (quotes, backslashes and control
// characters escaped).
void append_quoted(std::string& out, std::string_view s);

}  // namespace qv::json

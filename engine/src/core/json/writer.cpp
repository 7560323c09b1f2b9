/*
 * Writes a Value as compact JSON text with no white space. to_text starts an empty string and the
 * recursive write appends each value, arrays in element order and objects in the map's iteration
 * order, with append_quoted escaping every string and key.
 */
#include "core/json/writer.hpp"

#include <cmath>

#include "core/json/schema.hpp"

namespace qv::json {

namespace {

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += *v.boolean() ? "true" : "false"; return;
        case Value::Kind::UInt: out += std::to_string(*v.uint()); return;
        case Value::Kind::Int: out += std::to_string(*v.neg_int()); return;
        case Value::Kind::Float: {
            const double d = *v.float_value();
            // Value(double) already keeps non-finite values out, but a NaN or infinity that
            // reaches here is still written as null, since JSON has no form for it.
            out += std::isfinite(d) ? float_text(d) : "null";
            return;
        }
        case Value::Kind::String: append_quoted(out, std::string_view(v.string()->data(), v.string()->size())); return;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const Value& e : *v.array_items()) {
                // The first flag puts commas only between elements, so an empty array or object
                // stays as bare brackets.
                if (!first) out += ',';
                first = false;
                write(out, e);
            }
            out += ']';
            return;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : *v.members()) {
                if (!first) out += ',';
                first = false;
                append_quoted(out, std::string_view(k.data(), k.size()));
                out += ':';
                write(out, e);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string to_text(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

}  // namespace qv::json

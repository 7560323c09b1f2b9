/*
 * Holds a JSON value in one variant whose alternatives follow the order of Kind, so kind() is just
 * the variant index. Constructors normalize their input (non-finite floats stay null, integers
 * split by sign); each typed view reads a single alternative, and set and push build objects and
 * arrays in place, throwing InternalError on a value of the wrong kind.
 */
#include "core/json/value.hpp"

#include <cmath>

#include "core/internal_error.hpp"

namespace qv::json {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value::Value(double d) noexcept {
    // A non-finite value leaves the variant at its default monostate, so the result is null.
    if (std::isfinite(d)) v_.emplace<double>(d);
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    Value out = object();
    // Each pair goes through set, so a later repeat of a key replaces the earlier value.
    for (const auto& [k, v] : entries) out.set(k, v);
    return out;
}

Value Value::array_of(std::span<const double> xs) {
    Array a;
    a.reserve(xs.size());
    // Each element goes through Value(double), so NaN or infinity becomes null in the array.
    for (double x : xs) a.emplace_back(x);
    return Value(std::move(a));
}

std::optional<bool> Value::boolean() const noexcept {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<double> Value::number() const noexcept {
    switch (kind()) {
        // Integers above 2^53 may not fit a double exactly and are rounded to the nearest one.
        case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
        case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
        case Kind::Float: return std::get<double>(v_);
        default: return std::nullopt;
    }
}

std::optional<std::uint64_t> Value::uint() const noexcept {
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::neg_int() const noexcept {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}

std::optional<double> Value::float_value() const noexcept {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
    const Object* o = members();
    if (o == nullptr) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

Value& Value::set(std::string_view key, Value v) {
    Object* o = members();
    if (o == nullptr) throw InternalError("json::Value::set on a value that is not an object");
    auto it = o->find(key);
    // An existing key has its value replaced in place; otherwise the string_view is copied into an
    // owned key.
    if (it != o->end()) it->second = std::move(v);
    else o->emplace(qv::str(key.data(), key.size()), std::move(v));
    return *this;
}

Value& Value::push(Value v) {
    Array* a = array_items();
    if (a == nullptr) throw InternalError("json::Value::push on a value that is not an array");
    a->push_back(std::move(v));
    return *this;
}

// Variant equality compares the alternative first, so integer 1 and float 1.0 are unequal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace qv::json

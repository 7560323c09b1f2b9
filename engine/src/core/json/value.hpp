// Strict JSON values as the library holds documents: null, booleans, integers
// kept apart from floats (non-negative as u64, negative as i64), finite
// floats, UTF-8 strings, arrays and objects held sorted by key bytes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/alloc.hpp"

namespace qv::json {

class Value;
using Array = qv::vec<Value>;
// Sorted by key bytes (std::less on strings compares unsigned bytes); a
// transparent comparator allows lookups by string_view.
using Object = qv::ordered_map<qv::str, Value, std::less<>>;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

    Value() noexcept = default;  // null
    // Out of line: one instantiation of the storage's copies and moves.
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();
    Value(std::nullptr_t) noexcept {}
    template <std::same_as<bool> B>
    Value(B b) noexcept : v_(static_cast<bool>(b)) {}
    // An integer: kept as the non-negative form when >= 0, else the negative form.
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I i) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) v_.template emplace<std::int64_t>(static_cast<std::int64_t>(i));
            else v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
        } else {
            v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
        }
    }
    // A float; JSON has no NaN or infinity, so a non-finite value becomes null.
    Value(double d) noexcept;
    Value(float f) noexcept : Value(static_cast<double>(f)) {}
    Value(std::string_view s) : v_(qv::str(s.data(), s.size())) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(const qv::str& s) : v_(s) {}
    Value(qv::str&& s) noexcept : v_(std::move(s)) {}
    Value(Array a) noexcept : v_(std::move(a)) {}
    Value(Object o) noexcept : v_(std::move(o)) {}

    static Value array() { return Value(Array{}); }
    static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
    static Value object() { return Value(Object{}); }
    // An object from key/value pairs; a repeated key keeps its last value.
    static Value object(std::initializer_list<std::pair<std::string_view, Value>> entries);
    static Value array_of(std::span<const double> xs);

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
    bool is_integer() const noexcept { return kind() == Kind::UInt || kind() == Kind::Int; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Typed views: empty / null when the value is of another kind.
    std::optional<bool> boolean() const noexcept;
    std::optional<double> number() const noexcept;          // any number, integers rounded to nearest
    std::optional<std::uint64_t> uint() const noexcept;     // the non-negative integer form only
    std::optional<std::int64_t> neg_int() const noexcept;   // the negative integer form only
    std::optional<double> float_value() const noexcept;     // the float form only
    const qv::str* string() const noexcept { return std::get_if<qv::str>(&v_); }
    const Array* array_items() const noexcept { return std::get_if<Array>(&v_); }
    Array* array_items() noexcept { return std::get_if<Array>(&v_); }
    const Object* members() const noexcept { return std::get_if<Object>(&v_); }
    Object* members() noexcept { return std::get_if<Object>(&v_); }

    // The member `key` of an object, or null when absent or not an object.
    const Value* find(std::string_view key) const noexcept;

    // Builders; an internal error on a value of the wrong kind.
    Value& set(std::string_view key, Value v);  // object: insert or replace
    Value& push(Value v);                       // array: append

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, qv::str, Array, Object> v_;
};

}  // namespace qv::json

// A cursor over JSON text, for readers that take records straight from the
// text of a larger document: every error names where reading stopped
// ("{} at line {} column {}"), repeated keys stay visible, and arrays and
// objects nest at most 127 deep across the whole document.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/alloc.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv::json {

class Input;
class Variant;
template <class Sig>
class FnRef;

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Parses a whole text into a value: only blanks, tabs, line feeds and
// carriage returns may follow it. A key repeated in an object keeps its last
// value. Errors read "{} at line {} column {}".
Result<Value> parse(std::string_view text);
// The same, but a key repeated inside any object is refused by name
// ("duplicate field `{}` at line {} column {}") instead of keeping its last
// value: for documents whose repeated keys must not pass silently.
Result<Value> parse_unique_keys(std::string_view text);

class Reader {
public:
    // Arrays and objects nested deeper than this fail with "recursion limit exceeded".
    static constexpr int kMaxDepth = 127;

    explicit Reader(std::string_view text) noexcept : s_(text) {}

    // Skips white space; the next byte, or -1 at the end of the text.
    int peek();
    // Only white space may follow ("trailing characters").
    Status end();

    // One value at the cursor, whatever its kind (nesting counts towards the
    // document's limit). A key repeated inside an object keeps its last value;
    // `repeated_key`, when given, is set to true if that happened anywhere in
    // the value (and left alone otherwise): a form tried on the buffered value
    // may refuse repetitions.
    Result<Value> value(bool* repeated_key = nullptr);
    // Reads past one value.
    Status skip_value();

    // Consumes a null and answers true; answers false (consuming nothing)
    // before any other value. For optional fields, where null means absent.
    Result<bool> null();
    Result<bool> boolean();                 // expected "a boolean"
    Result<double> f64();                   // any number; expected "f64"
    Result<std::int32_t> i32();             // integers only; expected "i32"
    Result<std::uint32_t> u32();
    Result<std::int64_t> i64();
    Result<std::uint64_t> u64();
    Result<std::uint64_t> usize();
    Result<qv::str> string();               // expected "a string"
    // Integers in [lo, hi] (or [0, hi]) with a caller's expected text: a float
    // fails with the type error, an integer outside with the value error.
    Result<std::int64_t> signed_int(std::int64_t lo, std::int64_t hi, std::string_view expected);
    Result<std::uint64_t> unsigned_int(std::uint64_t hi, std::string_view expected);
    Result<qv::str> string(std::string_view expected);

    // Arrays: begin_array consumes '[' (or fails with the type error naming
    // `expected`); next_element answers whether an element follows (handling
    // the commas); end_array consumes ']' ("trailing characters" or
    // "trailing comma" when more elements follow).
    Status begin_array(std::string_view expected);
    Result<bool> next_element();
    Status end_array();

    // Objects: begin_object consumes '{'; next_key reads the next key (empty
    // at '}') but not the colon, so a reader can refuse a key before its
    // value; colon consumes the ':'; end_object consumes '}'.
    Status begin_object(std::string_view expected);
    Result<std::optional<qv::str>> next_key();
    Status colon();
    Status end_object();

    // The type error for the value at the cursor ("invalid type: {found},
    // expected {expected}"); a scalar is read to describe it.
    Error invalid_type(std::string_view expected);
    // A reader's own message at the point where reading stopped.
    Error fail(std::string_view msg) const { return peek_error(msg); }

    // Where a record reader stops after refusing an object or array: past
    // white space and the closing bracket (or, in an array, a comma), so the
    // position of a record-level error lies past what was read.
    void settle_object();
    void settle_array();

    // 1-based line and 0-based byte offset within it of byte `index`.
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t index) const;

private:
    friend class Input;
    friend class Variant;

    struct Number {
        enum Kind { UInt, Int, Float } kind = UInt;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    int raw_peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    // An error at the current index (what was consumed) or one byte on
    // (the byte looked at).
    Error error_here(std::string_view msg) const;
    Error peek_error(std::string_view msg) const;
    Status ident(std::string_view rest);
    Result<Number> number();
    Status string_body(qv::str& out);
    Status escape(qv::str& out);
    Result<std::uint32_t> hex4();
    Status enter();  // depth check on '[' or '{', then consumes it
    void leave() { ++remaining_; }
    std::string describe_number(const Number& n) const;

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_ = kMaxDepth + 1;
    std::bitset<kMaxDepth + 2> first_;  // per open level: no element read yet
    bool unique_keys_ = false;          // value(): refuse a repeated key
    friend Result<Value> parse_unique_keys(std::string_view text);
    friend Status read_text_unique_keys(std::string_view text, FnRef<Status(Input& in)> fn);
};

}  // namespace qv::json

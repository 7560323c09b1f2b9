/*
 * Implements the text side of the strict JSON module: a `Reader` cursor over one string that
 * either builds whole `Value`s or lets callers read one token at a time through
 * `begin_array`/`next_element`/`end_array` and `begin_object`/`next_key`/`colon`/`end_object`.
 * Nesting depth is counted down in `remaining_`, and the `first_` bitset marks, per depth level,
 * whether the current array or object has yet to yield its first element, which decides whether a
 * comma must come next. Typed reads (`boolean`, `i32`, `string`…) share `number`, `string_body`
 * and `invalid_type`. Every error message ends with a line and column computed from the cursor.
 */
#include "core/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/json/schema.hpp"

namespace qv::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One hex digit's value, or -1 so `hex4` can flag a bad digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends code point `cp` as 1 to 4 UTF-8 bytes. Callers pass only values below 0x110000 that are
// not lone surrogates, so the 4-byte branch never sees more than 21 bits.
void push_utf8(qv::str& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Rejects overlong forms, surrogates and anything above U+10FFFF. Lead bytes 0xC0, 0xC1 and 0xF5
// and up fail at once. Overlong 3- and 4-byte forms fail through the `cp` bounds below. Example:
// E0 80 80 decodes to 0, which is below 0x800, so it is refused.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid, not read past.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The surrogate test also catches 3-byte encodings of U+D800 to U+DFFF (lead byte ED),
        // which pass the lead-byte table.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {

// The reader's whole text as one value (nothing but white space after it).
Result<Value> whole_value(Reader& r) {
    // `end()` runs only after a successful value, so a parse error is reported rather than a later
    // "trailing characters".
    Result<Value> v = r.value();
    if (v.ok()) {
        Status rest = r.end();
        if (!rest.ok()) return std::move(rest).error();
    }
    return v;
}

}  // namespace

Result<Value> parse(std::string_view text) {
    Reader r(text);
    return whole_value(r);
}

Result<Value> parse_unique_keys(std::string_view text) {
    Reader r(text);
    // Must be set before reading starts: `value()` checks this flag on each key of every object at
    // every depth.
    r.unique_keys_ = true;
    return whole_value(r);
}

Reader::Position Reader::position_of(std::size_t index) const {
    if (index > s_.size()) index = s_.size();
    const std::string_view before = s_.substr(0, index);
    const auto nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    // Counts the newlines before this line's start, a scan from the text's beginning on every
    // error.
    for (std::size_t k = 0; k < line_start; ++k)
        if (s_[k] == '\n') ++line;
    return {line, index - line_start};
}

Error Reader::error_here(std::string_view msg) const {
    const Position p = position_of(i_);
    return Error(qv::format("{} at line {} column {}", msg, p.line, p.column));
}

Error Reader::peek_error(std::string_view msg) const {
    const Position p = position_of(i_ + 1);
    return Error(qv::format("{} at line {} column {}", msg, p.line, p.column));
}

// Skips the four JSON white-space characters and returns the next byte as 0–255 without consuming
// it, or -1 at the end. Many callers depend on this skipping side effect.
int Reader::peek() {
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++i_;
    }
    return -1;
}

Status Reader::end() {
    if (peek() >= 0) return peek_error("trailing characters");
    return {};
}

// Matches the rest of a literal after its first letter has been consumed, so "nul" at the end
// fails with "EOF while parsing a value" and "nulx" fails with "expected ident".
Status Reader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return error_here("EOF while parsing a value");
        if (s_[i_++] != expected) return error_here("expected ident");
    }
    return {};
}

// The depth check comes before consuming the bracket, so the error points at the bracket itself.
// After the decrement, the level index is `kMaxDepth + 1 - remaining_`, and its `first_` bit marks
// that no element has been read yet.
Status Reader::enter() {
    if (--remaining_ == 0) return peek_error("recursion limit exceeded");
    ++i_;
    first_.set(static_cast<std::size_t>(kMaxDepth + 1 - remaining_));
    return {};
}

// A number at the cursor ('-' or a digit). Integers without fraction or
// exponent stay integers when they fit 64 bits; everything else is a float
// rounded correctly from its decimal text. A float beyond the double range is
// refused ("number out of range"); one below it becomes a signed zero.
Result<Reader::Number> Reader::number() {
    // `start` includes a leading '-', so the float conversion below sees the whole literal.
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    const bool negative = raw_peek() == '-';
    if (negative) ++i_;
    if (i_ >= n) return error_here("EOF while parsing a value");
    const char lead = s_[i_++];
    // A leading zero may not be followed by another digit: "01" is refused, and "0.5" and "0"
    // pass.
    if (lead == '0') {
        if (is_digit(raw_peek())) return peek_error("invalid number");
    } else if (lead >= '1' && lead <= '9') {
        while (is_digit(raw_peek())) ++i_;
    } else {
        return error_here("invalid number");
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (raw_peek() == '.') {
        ++i_;
        const std::size_t frac_start = i_;
        while (is_digit(raw_peek())) ++i_;
        // "1." with nothing after the point is an error: EOF if the text ends there, otherwise
        // "invalid number".
        if (i_ == frac_start) return peek_error(i_ < n ? "invalid number" : "EOF while parsing a value");
        is_float = true;
    }
    const std::size_t mant_end = i_;
    // True when any digit before the exponent is 1–9. This separates "0e999999999999" (zero) from
    // "1e999999999999" (overflow) without parsing the mantissa.
    auto mantissa_nonzero = [&] {
        for (std::size_t k = start; k < mant_end; ++k)
            if (s_[k] >= '1' && s_[k] <= '9') return true;
        return false;
    };
    if (raw_peek() == 'e' || raw_peek() == 'E') {
        ++i_;
        bool positive_exp = true;
        if (raw_peek() == '+') {
            ++i_;
        } else if (raw_peek() == '-') {
            ++i_;
            positive_exp = false;
        }
        if (i_ >= n) return error_here("EOF while parsing a value");
        const char d0 = s_[i_++];
        if (!is_digit(d0)) return error_here("invalid number");
        // Exponent digits are accumulated only while they stay within int32. The first digit that
        // would pass that bound ends the loop through the early return inside it.
        std::int64_t exp = d0 - '0';
        while (is_digit(raw_peek())) {
            const int d = s_[i_++] - '0';
            if (exp * 10 + d > std::numeric_limits<std::int32_t>::max()) {
                // An exponent beyond any double: infinity is refused, and a
                // value that small (or a zero) is a signed zero.
                if (positive_exp && mantissa_nonzero()) return error_here("number out of range");
                while (is_digit(raw_peek())) ++i_;
                Number z;
                z.kind = Number::Float;
                z.f = negative ? -0.0 : 0.0;
                return z;
            }
            exp = exp * 10 + d;
        }
        is_float = true;
    }

    Number num;
    if (!is_float) {
        // The integer path covers only the digits before any fraction or exponent, and is taken
        // only when neither was present. `from_chars` fails for magnitudes above 2^64-1, and such
        // values fall through to the float path.
        std::uint64_t mag = 0;
        const char* b = s_.data() + (negative ? start + 1 : start);
        const char* e = s_.data() + int_end;
        auto r = std::from_chars(b, e, mag);
        if (r.ec == std::errc() && r.ptr == e) {
            if (!negative) {
                num.kind = Number::UInt;
                num.u = mag;
                return num;
            }
            constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
            // Negative magnitudes up to 2^63 fit int64. 2^63 itself must become `INT64_MIN`
            // directly, because negating it as an int64 would overflow. Example:
            // "-9223372036854775808" becomes `INT64_MIN`, and "-9223372036854775809" becomes a
            // float.
            if (mag != 0 && mag <= kMinMag) {
                num.kind = Number::Int;
                num.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
                return num;
            }
            // -0 has no integer form of its own: it is the float -0.0.
        }
        // Integers beyond 64 bits are read as floats.
    }
    double f = 0;
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    // Parses the whole literal, including the sign, fraction and exponent, as a double.
    auto r = std::from_chars(b, e, f);
    // The out-of-range result from `from_chars` does not say which direction. The decimal exponent
    // of the leading nonzero digit, plus the written exponent, decides it. Example: "1e400" gives
    // 0 + 400 ≥ 0, an overflow. "123e-330" gives 2 - 330 < 0, an underflow to zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the decimal magnitude of the first nonzero
        // digit tells which.
        std::int64_t mag = 0;
        bool found = false;
        std::size_t k = negative ? start + 1 : start;
        for (; k < int_end; ++k) {
            if (s_[k] != '0') {
                // For integer digits, the magnitude is the count of digits after the first nonzero
                // one. "00123" gives 2.
                mag = static_cast<std::int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        if (!found && int_end < mant_end) {
            for (k = int_end + 1; k < mant_end; ++k) {
                if (s_[k] != '0') {
                    // When the integer part is all zeros, the first nonzero fraction digit at
                    // position p after the point gives −p. "0.001" gives −3.
                    mag = -static_cast<std::int64_t>(k - int_end);
                    found = true;
                    break;
                }
            }
        }
        std::int64_t exp = 0;
        if (mant_end < i_) {
            std::string_view es = s_.substr(mant_end + 1, i_ - mant_end - 1);
            bool neg_exp = false;
            if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
                neg_exp = es[0] == '-';
                es.remove_prefix(1);
            }
            // Cannot overflow: the exponent loop above already returned for any exponent beyond
            // int32.
            std::from_chars(es.data(), es.data() + es.size(), exp);
            if (neg_exp) exp = -exp;
        }
        // A literal of all zeros (`found` false) is never an overflow, so it lands on a signed
        // zero like any underflow.
        if (found && mag + exp >= 0) return error_here("number out of range");
        f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != e) {
        return error_here("invalid number");
    }
    // Kept as a check on whatever `from_chars` returned, so no infinity reaches a `Value`.
    if (!std::isfinite(f)) return error_here("number out of range");
    num.kind = Number::Float;
    num.f = f;
    return num;
}

// Formats the number the way the schema messages in schema.hpp describe values, choosing the form
// by `kind`.
std::string Reader::describe_number(const Number& n) const {
    switch (n.kind) {
        case Number::UInt: return describe_uint(n.u);
        case Number::Int: return describe_int(n.i);
        case Number::Float: return describe_float(n.f);
    }
    return {};
}

Result<std::uint32_t> Reader::hex4() {
    // On a short escape the cursor moves to the end first, so the EOF error is positioned at the
    // text's end.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return error_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    // All four characters are read before a bad digit is reported, so "invalid escape" points past
    // the whole group.
    for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(s_[i_ + static_cast<std::size_t>(k)]);
        if (d < 0) ok = false;
        v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) return error_here("invalid escape");
    return v;
}

// The escape after a backslash; \uXXXX with UTF-16 surrogate pairs.
Status Reader::escape(qv::str& out) {
    if (i_ >= s_.size()) return error_here("EOF while parsing a string");
    const char c = s_[i_++];
    switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return error_here("invalid escape");
    }
    QV_ASSIGN_OR_RETURN(const std::uint32_t u1, hex4());
    // A trailing surrogate with no leading one is refused under the same message text that the
    // pair check below uses.
    if (u1 >= 0xDC00 && u1 <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (u1 < 0xD800 || u1 > 0xDBFF) {
        push_utf8(out, u1);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
        if (i_ >= s_.size()) return error_here("EOF while parsing a string");
        if (s_[i_++] != want) return error_here("unexpected end of hex escape");
    }
    QV_ASSIGN_OR_RETURN(const std::uint32_t u2, hex4());
    if (u2 < 0xDC00 || u2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    push_utf8(out, (((u1 - 0xD800) << 10) | (u2 - 0xDC00)) + 0x10000);
    return {};
}

// The rest of a string after its opening quote.
Status Reader::string_body(qv::str& out) {
    const std::size_t n = s_.size();
    // Set when any raw byte ≥ 0x80 was copied. Only then is the finished string checked as UTF-8,
    // so pure-ASCII strings skip the scan.
    bool high = false;
    for (;;) {
        const std::size_t run = i_;
        // Copies each run of plain bytes in one append and stops at a quote, a backslash or a raw
        // control character.
        while (i_ < n) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) high = true;
            ++i_;
        }
        out.append(s_.data() + run, i_ - run);
        if (i_ >= n) return error_here("EOF while parsing a string");
        const char c = s_[i_++];
        if (c == '"') {
            // Validates the decoded string as a whole. Escapes append only well-formed UTF-8, so
            // any failure comes from raw bytes in the text.
            if (high && !valid_utf8(std::string_view(out.data(), out.size())))
                return error_here("invalid unicode code point");
            return {};
        }
        if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        QV_TRY(escape(out));
    }
}

// Builds an "invalid type" error that names what was actually found. Scalars are consumed to
// describe them, so the error is positioned just past the offending value. Arrays and objects are
// only named, not consumed. A malformed scalar reports its own parse error instead.
Error Reader::invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n':
            ++i_;
            if (Status s = ident("ull"); !s.ok()) return std::move(s).error();
            found = "null";
            break;
        case 't':
            ++i_;
            if (Status s = ident("rue"); !s.ok()) return std::move(s).error();
            found = describe_bool(true);
            break;
        case 'f':
            ++i_;
            if (Status s = ident("alse"); !s.ok()) return std::move(s).error();
            found = describe_bool(false);
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto num = number();
            if (!num.ok()) return std::move(num).error();
            found = describe_number(*num);
            break;
        }
        case '"': {
            ++i_;
            qv::str s;
            if (Status st = string_body(s); !st.ok()) return std::move(st).error();
            found = describe_string(std::string_view(s.data(), s.size()));
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return peek_error("expected value");
    }
    return peek_error(json::invalid_type(found, expected));
}

// Builds any value recursively, with every nested value sharing the same depth counter.
// `repeated_key`, when non-null, is passed down and only ever set to true. It is never cleared.
Result<Value> Reader::value(bool* repeated_key) {
    const int c = peek();
    switch (c) {
        case -1: return peek_error("EOF while parsing a value");
        case 'n': ++i_; QV_TRY(ident("ull")); return Value();
        case 't': ++i_; QV_TRY(ident("rue")); return Value(true);
        case 'f': ++i_; QV_TRY(ident("alse")); return Value(false);
        case '"': {
            ++i_;
            qv::str s;
            QV_TRY(string_body(s));
            return Value(std::move(s));
        }
        case '[': {
            QV_TRY(enter());
            Array items;
            for (;;) {
                poll_interrupt();  // a document may hold millions of elements
                // `next_element` handles commas, the closing bracket and its errors. `end_array`
                // then consumes the ']' and restores depth.
                QV_ASSIGN_OR_RETURN(const bool more, next_element());
                if (!more) break;
                QV_ASSIGN_OR_RETURN(Value v, value(repeated_key));
                items.push_back(std::move(v));
            }
            QV_TRY(end_array());
            return Value(std::move(items));
        }
        case '{': {
            QV_TRY(enter());
            Object members;
            for (;;) {
                QV_ASSIGN_OR_RETURN(std::optional<qv::str> key, next_key());
                if (!key) break;
                // In unique-keys mode a repeated key fails here, before its colon. The error is
                // positioned at the key's closing quote.
                if (unique_keys_ && members.contains(*key))
                    return error_here(duplicate_field(std::string_view(key->data(), key->size())));
                QV_TRY(colon());
                QV_ASSIGN_OR_RETURN(Value v, value(repeated_key));
                // Otherwise a repeated key replaces the earlier value, so the last one wins.
                // Callers learn of it only through `repeated_key`.
                const bool inserted = members.insert_or_assign(std::move(*key), std::move(v)).second;
                if (!inserted && repeated_key != nullptr) *repeated_key = true;
            }
            QV_TRY(end_object());
            return Value(std::move(members));
        }
        default:
            if (c == '-' || is_digit(c)) {
                QV_ASSIGN_OR_RETURN(const Number num, number());
                switch (num.kind) {
                    case Number::UInt: return Value(num.u);
                    case Number::Int: return Value(num.i);
                    case Number::Float: return Value(num.f);
                }
            }
            return peek_error("expected value");
    }
}

// Skips by building the value and dropping it, so a skipped value gets every check, including
// depth, UTF-8 and unique keys.
Status Reader::skip_value() {
    Result<Value> v = value();
    if (!v.ok()) return std::move(v).error();
    return {};
}

// Anything other than 'n', including the end of the text, returns false without consuming, so the
// caller then reads the value normally.
Result<bool> Reader::null() {
    if (peek() != 'n') return false;
    ++i_;
    QV_TRY(ident("ull"));
    return true;
}

Result<bool> Reader::boolean() {
    switch (peek()) {
        case -1: return peek_error("EOF while parsing a value");
        case 't': ++i_; QV_TRY(ident("rue")); return true;
        case 'f': ++i_; QV_TRY(ident("alse")); return false;
        default: return invalid_type("a boolean");
    }
}

// Integers are converted to double, so magnitudes above 2^53 may round. Only a non-number is a
// type error.
Result<double> Reader::f64() {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) return invalid_type("f64");
    QV_ASSIGN_OR_RETURN(const Number num, number());
    switch (num.kind) {
        case Number::UInt: return static_cast<double>(num.u);
        case Number::Int: return static_cast<double>(num.i);
        case Number::Float: return num.f;
    }
    return num.f;
}

// Shared by `i32` and `i64`. Any float, even "1.0", is a type error. An in-kind integer outside
// [lo, hi] is a value error. The position is just past the number, from `peek_error` after
// `number()`.
Result<std::int64_t> Reader::signed_int(std::int64_t lo, std::int64_t hi, std::string_view expected) {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    QV_ASSIGN_OR_RETURN(const Number num, number());
    switch (num.kind) {
        case Number::UInt:
            // A `UInt` can only exceed the upper bound, and an `Int` (always negative) can only
            // fall below the lower one.
            if (num.u > static_cast<std::uint64_t>(hi)) return peek_error(invalid_value(describe_uint(num.u), expected));
            return static_cast<std::int64_t>(num.u);
        case Number::Int:
            if (num.i < lo) return peek_error(invalid_value(describe_int(num.i), expected));
            return num.i;
        case Number::Float: break;
    }
    return peek_error(json::invalid_type(describe_float(num.f), expected));
}

// Shared by the unsigned reads. Every negative integer is a value error. "-0" is a float and so
// fails as a type.
Result<std::uint64_t> Reader::unsigned_int(std::uint64_t hi, std::string_view expected) {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    QV_ASSIGN_OR_RETURN(const Number num, number());
    switch (num.kind) {
        case Number::UInt:
            if (num.u > hi) return peek_error(invalid_value(describe_uint(num.u), expected));
            return num.u;
        case Number::Int: return peek_error(invalid_value(describe_int(num.i), expected));
        case Number::Float: break;
    }
    return peek_error(json::invalid_type(describe_float(num.f), expected));
}

Result<std::int32_t> Reader::i32() {
    // `signed_int` has already enforced the int32 range, so the narrowing cast is exact.
    QV_ASSIGN_OR_RETURN(const std::int64_t v, signed_int(INT32_MIN, INT32_MAX, "i32"));
    return static_cast<std::int32_t>(v);
}
Result<std::uint32_t> Reader::u32() {
    QV_ASSIGN_OR_RETURN(const std::uint64_t v, unsigned_int(UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(v);
}
Result<std::int64_t> Reader::i64() { return signed_int(INT64_MIN, INT64_MAX, "i64"); }
Result<std::uint64_t> Reader::u64() { return unsigned_int(UINT64_MAX, "u64"); }
Result<std::uint64_t> Reader::usize() { return unsigned_int(UINT64_MAX, "usize"); }

Result<qv::str> Reader::string() { return string("a string"); }

// The `expected` text is used only in the type error, letting callers name the wanted form in
// place of "a string".
Result<qv::str> Reader::string(std::string_view expected) {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '"') return invalid_type(expected);
    ++i_;
    qv::str s;
    QV_TRY(string_body(s));
    return s;
}

Status Reader::begin_array(std::string_view expected) {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '[') return invalid_type(expected);
    return enter();
}

// Called before each element. It returns true when an element follows, with the cursor on it, and
// false at ']' without consuming it. The level's `first_` bit means no element has been read yet,
// so no comma is wanted. Once cleared, a comma must separate elements. "[1,]" fails as a trailing
// comma and "[1 2]" as a missing comma.
Result<bool> Reader::next_element() {
    const auto level = static_cast<std::size_t>(kMaxDepth + 1 - remaining_);
    int c = peek();
    if (c == ']') return false;
    if (first_.test(level)) {
        first_.reset(level);
        // The bit is cleared before the EOF check, but an EOF error stops the whole read either
        // way.
        if (c < 0) return peek_error("EOF while parsing a list");
    } else if (c == ',') {
        ++i_;
        c = peek();
    } else if (c < 0) {
        return peek_error("EOF while parsing a list");
    } else {
        return peek_error("expected `,` or `]`");
    }
    if (c == ']') return peek_error("trailing comma");
    if (c < 0) return peek_error("EOF while parsing a value");
    return true;
}

// Only a ']' restores the depth through `leave()`. The other branches name what stands where the
// close was expected.
Status Reader::end_array() {
    const int c = peek();
    if (c == ']') {
        ++i_;
        leave();
        return {};
    }
    if (c == ',') {
        ++i_;
        return peek_error(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c < 0) return peek_error("EOF while parsing a list");
    return peek_error("trailing characters");
}

Status Reader::begin_object(std::string_view expected) {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '{') return invalid_type(expected);
    return enter();
}

// The object counterpart of `next_element`. It returns the decoded key with the cursor after it
// (the colon still to come), or empty at '}'. A comma before the first key falls to the first-key
// branch and then fails as "key must be a string".
Result<std::optional<qv::str>> Reader::next_key() {
    const auto level = static_cast<std::size_t>(kMaxDepth + 1 - remaining_);
    int c = peek();
    if (c == '}') return std::optional<qv::str>();
    if (c == ',' && !first_.test(level)) {
        ++i_;
        c = peek();
    } else if (c < 0) {
        return peek_error("EOF while parsing an object");
    } else if (first_.test(level)) {
        first_.reset(level);
    } else {
        return peek_error("expected `,` or `}`");
    }
    if (c == '"') {
        ++i_;
        qv::str key;
        QV_TRY(string_body(key));
        return std::optional<qv::str>(std::move(key));
    }
    if (c == '}') return peek_error("trailing comma");
    if (c < 0) return peek_error("EOF while parsing a value");
    return peek_error("key must be a string");
}

// Called between `next_key` and the member's value. Only the colon itself is consumed.
Status Reader::colon() {
    const int c = peek();
    if (c == ':') {
        ++i_;
        return {};
    }
    if (c < 0) return peek_error("EOF while parsing an object");
    return peek_error("expected `:`");
}

Status Reader::end_object() {
    const int c = peek();
    if (c == '}') {
        ++i_;
        leave();
        return {};
    }
    if (c == ',') return peek_error("trailing comma");
    if (c < 0) return peek_error("EOF while parsing an object");
    return peek_error("trailing characters");
}

// Consumes a closing brace if one is next and leaves the depth count as it is. It never reports an
// error.
void Reader::settle_object() {
    if (peek() == '}') ++i_;
}

// Consumes a ']' or a comma if either is next. After a comma, `peek()` runs only to skip the white
// space that follows.
void Reader::settle_array() {
    const int c = peek();
    if (c == ']') {
        ++i_;
    } else if (c == ',') {
        ++i_;
        peek();
    }
}

}  // namespace qv::json

/*
 * Decodes values for callers that read either from a Reader positioned in JSON text (r_) or from
 * an already parsed Value (v_). Each Input method branches on which of the two is set, so one
 * decoding callback serves both sources. Records, tuples, lists and enum variants walk an array or
 * an object and give each element to a callback through a fresh Input over that element. On the
 * text path, an error in an open container first calls settle_array or settle_object and is then
 * reported through the reader's fail; the value path returns a plain Error. read_text and
 * read_text_unique_keys run a callback on a whole document and then call the reader's end.
 */
#include "core/json/input.hpp"

#include <limits>
#include <string>

#include "core/interrupt.hpp"
#include "core/json/schema.hpp"

namespace qv::json {

namespace {

// The largest size_t, which is never an index into a field or variant list.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::size_t index_of(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return kNotFound;
}

// A parsed integer is either uint (not negative) or neg_int (negative), so each side needs only
// one bound. hi must not be negative for its cast to compare correctly. For i32, 3000000000 is
// over the bound and is an invalid value, while a float or a string is an invalid type.
Result<std::int64_t> signed_from_value(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view expected) {
    if (auto u = v.uint()) {
        if (*u > static_cast<std::uint64_t>(hi)) return Error(invalid_value(describe_uint(*u), expected));
        return static_cast<std::int64_t>(*u);
    }
    if (auto i = v.neg_int()) {
        if (*i < lo) return Error(invalid_value(describe_int(*i), expected));
        return *i;
    }
    return Error(invalid_type(describe(v), expected));
}

// Any negative integer is an invalid value here, not an invalid type.
Result<std::uint64_t> unsigned_from_value(const Value& v, std::uint64_t hi, std::string_view expected) {
    if (auto u = v.uint()) {
        if (*u > hi) return Error(invalid_value(describe_uint(*u), expected));
        return *u;
    }
    if (auto i = v.neg_int()) return Error(invalid_value(describe_int(*i), expected));
    return Error(invalid_type(describe(v), expected));
}

// Whether field i may be left out of an object (bit i of Record::absent_ok).
bool may_be_absent(std::uint64_t absent_ok, std::size_t i) { return i < 64 && ((absent_ok >> i) & 1) != 0; }

// A record's fields from a parsed value. `prefix` is "struct Name" or
// "struct variant Enum::Name".
Status record_from_value(const Value& v, std::string_view prefix, std::span<const std::string_view> fields,
                         std::size_t required, Unknown unknown, FieldFn field, std::uint64_t absent_ok = 0) {
    // The array form fills fields by position. It checks the count only after decoding: with 3
    // fields, 2 of them required, and [x], field 0 is read, then invalid_length(1). absent_ok does
    // not apply to this form, and a surplus item is reported after every field has been decoded.
    if (const Array* items = v.array_items()) {
        std::size_t given = 0;
        for (; given < fields.size() && given < items->size(); ++given) {
            Input in((*items)[given]);
            QV_TRY(field(given, in));
        }
        if (given < required) return Error(invalid_length(given, struct_length_text(prefix, fields.size())));
        if (items->size() > fields.size()) return Error(invalid_length(items->size(), "fewer elements in array"));
        return {};
    }
    if (const Object* members = v.members()) {
        qv::vec<char> seen(fields.size(), 0);
        // A key repeated in a parsed object reaches field once for each time it appears; this path
        // does no duplicate check.
        for (const auto& [key, val] : *members) {
            const std::size_t idx = index_of(fields, view(key));
            if (idx == kNotFound) {
                if (unknown == Unknown::Skip) continue;
                return Error(unknown_field(view(key), fields));
            }
            seen[idx] = 1;
            Input in(val);
            QV_TRY(field(idx, in));
        }
        // Only the first `required` fields must be present, less those exempted by absent_ok;
        // fields from index `required` on may always be missing.
        for (std::size_t i = 0; i < required && i < fields.size(); ++i)
            if (!seen[i] && !may_be_absent(absent_ok, i)) return Error(missing_field(fields[i]));
        return {};
    }
    return Error(invalid_type(describe(v), prefix));
}

// The same from text: keys in document order, a repeated key refused before
// its value is read, surplus array elements left to the closing bracket.
Status record_from_text(Reader& r, std::string_view prefix, std::span<const std::string_view> fields,
                        std::size_t required, Unknown unknown, FieldFn field, std::uint64_t absent_ok = 0) {
    const int c = r.peek();
    if (c == '[') {
        QV_TRY(r.begin_array(prefix));
        std::size_t given = 0;
        for (; given < fields.size(); ++given) {
            // Fields are read while the reader reports another element; a surplus element is not
            // read here.
            QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
            if (!more) break;
            Input in(r);
            QV_TRY(field(given, in));
        }
        if (given < required) {
            r.settle_array();
            return r.fail(invalid_length(given, struct_length_text(prefix, fields.size())));
        }
        return r.end_array();
    }
    if (c == '{') {
        QV_TRY(r.begin_object(prefix));
        qv::vec<char> seen(fields.size(), 0);
        for (;;) {
            QV_ASSIGN_OR_RETURN(std::optional<qv::str> key, r.next_key());
            if (!key) break;
            const std::size_t idx = index_of(fields, view(*key));
            if (idx == kNotFound) {
                if (unknown == Unknown::Skip) {
                    // An unknown key that is skipped still needs its colon and whole value
                    // consumed, so the reader is past the member when next_key runs again.
                    QV_TRY(r.colon());
                    QV_TRY(r.skip_value());
                    continue;
                }
                r.settle_object();
                return r.fail(unknown_field(view(*key), fields));
            }
            if (seen[idx]) {
                r.settle_object();
                return r.fail(duplicate_field(fields[idx]));
            }
            seen[idx] = 1;
            QV_TRY(r.colon());
            Input in(r);
            QV_TRY(field(idx, in));
        }
        for (std::size_t i = 0; i < required && i < fields.size(); ++i) {
            if (!seen[i] && !may_be_absent(absent_ok, i)) {
                r.settle_object();
                return r.fail(missing_field(fields[i]));
            }
        }
        return r.end_object();
    }
    // A negative peek means the input ended before a value.
    if (c < 0) return r.fail("EOF while parsing a value");
    return r.invalid_type(prefix);
}

}  // namespace

Result<bool> Input::null() {
    if (r_) return r_->null();
    return v_->is_null();
}

Result<bool> Input::boolean() {
    if (r_) return r_->boolean();
    if (auto b = v_->boolean()) return *b;
    return Error(invalid_type(describe(*v_), "a boolean"));
}

Result<double> Input::f64() {
    if (r_) return r_->f64();
    if (auto d = v_->number()) return *d;
    return Error(invalid_type(describe(*v_), "f64"));
}

Result<std::int32_t> Input::i32() {
    if (r_) return r_->i32();
    // Range-checked as a 64-bit value and then narrowed; on the text path the reader applies its
    // own check.
    QV_ASSIGN_OR_RETURN(const std::int64_t v, signed_from_value(*v_, INT32_MIN, INT32_MAX, "i32"));
    return static_cast<std::int32_t>(v);
}

Result<std::uint32_t> Input::u32() {
    if (r_) return r_->u32();
    QV_ASSIGN_OR_RETURN(const std::uint64_t v, unsigned_from_value(*v_, UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(v);
}

Result<std::int64_t> Input::i64() {
    if (r_) return r_->i64();
    return signed_from_value(*v_, INT64_MIN, INT64_MAX, "i64");
}

Result<std::uint64_t> Input::u64() {
    if (r_) return r_->u64();
    return unsigned_from_value(*v_, UINT64_MAX, "u64");
}

Result<std::uint64_t> Input::usize() {
    if (r_) return r_->usize();
    // Bounded like u64; only the type named in an error differs.
    return unsigned_from_value(*v_, UINT64_MAX, "usize");
}

Result<qv::str> Input::string() {
    if (r_) return r_->string();
    if (const qv::str* s = v_->string()) return *s;
    return Error(invalid_type(describe(*v_), "a string"));
}

Result<Value> Input::value(bool* repeated_key) {
    if (r_) return r_->value(repeated_key);
    // The value path returns a copy of the parsed Value and never writes repeated_key.
    return *v_;
}

Error Input::error(std::string_view msg) const {
    // On the text path the message goes through the reader's fail, the same way as its own errors.
    if (r_) return r_->fail(msg);
    return Error(msg);
}

Status Input::list(FnRef<Status(Input&)> element) {
    if (r_) {
        QV_TRY(r_->begin_array("a sequence"));
        for (;;) {
            // The poll may throw to end the call. The value path does not poll.
            poll_interrupt();  // a document may hold millions of elements
            QV_ASSIGN_OR_RETURN(const bool more, r_->next_element());
            if (!more) break;
            Input in(*r_);
            QV_TRY(element(in));
        }
        return r_->end_array();
    }
    const Array* items = v_->array_items();
    if (items == nullptr) return Error(invalid_type(describe(*v_), "a sequence"));
    for (const Value& e : *items) {
        Input in(e);
        QV_TRY(element(in));
    }
    return {};
}

Status Input::tuple(std::size_t n, std::string_view expected, FnRef<Status(std::size_t, Input&)> element) {
    if (r_) {
        QV_TRY(r_->begin_array(expected));
        for (std::size_t i = 0; i < n; ++i) {
            QV_ASSIGN_OR_RETURN(const bool more, r_->next_element());
            // With too few elements, the length reported is the count read: n = 3 and [1,2] give
            // invalid_length(2).
            if (!more) {
                r_->settle_array();
                return r_->fail(invalid_length(i, expected));
            }
            Input in(*r_);
            QV_TRY(element(i, in));
        }
        return r_->end_array();
    }
    const Array* items = v_->array_items();
    if (items == nullptr) return Error(invalid_type(describe(*v_), expected));
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= items->size()) return Error(invalid_length(i, expected));
        Input in((*items)[i]);
        QV_TRY(element(i, in));
    }
    // Unlike the text path, which leaves surplus elements to end_array, a parsed array longer than
    // n is refused here with its own length.
    if (items->size() > n) return Error(invalid_length(items->size(), "fewer elements in array"));
    return {};
}

Status Input::record(const Record& rec, FieldFn field) {
    const std::string prefix = "struct " + std::string(rec.name);
    if (r_) return record_from_text(*r_, prefix, rec.fields, rec.required, rec.unknown, field, rec.absent_ok);
    return record_from_value(*v_, prefix, rec.fields, rec.required, rec.unknown, field, rec.absent_ok);
}

Status Input::variant(const Enum& e, FnRef<Status(std::size_t, Variant&)> body) {
    if (r_ == nullptr) {
        std::string_view name;
        const Value* content = nullptr;
        // A string names a variant without content. An object must have exactly one key, the
        // variant's name, with its value as content.
        if (const qv::str* s = v_->string()) {
            name = view(*s);
        } else if (const Object* members = v_->members()) {
            if (members->size() != 1) return Error(invalid_value("map", "map with a single key"));
            name = view(members->begin()->first);
            content = &members->begin()->second;
        } else {
            // The tag of an enumeration calls null the unit value.
            return Error(invalid_type(v_->is_null() ? "unit value" : describe(*v_), "string or map"));
        }
        const std::size_t idx = index_of(e.variants, name);
        if (idx == kNotFound) return Error(unknown_variant(name, e.variants));
        Variant var(e, idx, content, nullptr, content != nullptr);
        return body(idx, var);
    }

    Reader& r = *r_;
    const int c = r.peek();
    if (c == '"') {
        // Steps over the opening quote before string_body reads the name.
        ++r.i_;
        qv::str name;
        QV_TRY(r.string_body(name));
        const std::size_t idx = index_of(e.variants, view(name));
        if (idx == kNotFound) return r.fail(unknown_variant(view(name), e.variants));
        Variant var(e, idx, nullptr, &r, false);
        return body(idx, var);
    }
    if (c == '{') {
        QV_TRY(r.enter());
        qv::str name;
        const int k = r.peek();
        if (k < 0) return r.fail("EOF while parsing a value");
        if (k != '"') return r.invalid_type("variant identifier");
        ++r.i_;
        QV_TRY(r.string_body(name));
        const std::size_t idx = index_of(e.variants, view(name));
        if (idx == kNotFound) return r.fail(unknown_variant(view(name), e.variants));
        QV_TRY(r.colon());
        // The variant is marked as having content, so body must read the value after the colon.
        // Only after that does the closing brace have to follow.
        Variant var(e, idx, nullptr, &r, true);
        QV_TRY(body(idx, var));
        // Exactly one key: anything but the closing brace is a syntax error.
        const int close = r.peek();
        if (close == '}') {
            ++r.i_;
            r.leave();
            return {};
        }
        return r.error_here(close < 0 ? "EOF while parsing an object" : "expected value");
    }
    if (c < 0) return r.fail("EOF while parsing a value");
    return r.fail("expected value");
}

Status Variant::unit() {
    // A variant given only by its name accepts unit; one given with content accepts only null, as
    // in {"A": null}.
    if (!has_content_) return {};
    if (r_) {
        const int c = r_->peek();
        if (c < 0) return r_->fail("EOF while parsing a value");
        // The 'n' only routes to the reader's null, which does the parsing of the literal.
        if (c == 'n') {
            QV_ASSIGN_OR_RETURN(const bool was_null, r_->null());
            (void)was_null;
            return {};
        }
        return r_->invalid_type("unit");
    }
    if (content_->is_null()) return {};
    return Error(invalid_type(describe(*content_), "unit"));
}

Status Variant::fields(std::span<const std::string_view> names, std::size_t required, FieldFn field,
                       Unknown unknown) {
    if (!has_content_) {
        // A variant named without content cannot supply fields.
        const std::string msg = invalid_type("unit variant", "struct variant");
        return r_ ? r_->fail(msg) : Error(msg);
    }
    if (r_) {
        const std::string prefix = "struct variant " + std::string(enum_.name) + "::" +
                                   std::string(enum_.variants[index_]);
        return record_from_text(*r_, prefix, names, required, unknown, field);
    }
    // From a value the content must be an object of the fields.
    if (!content_->is_object()) return Error(invalid_type(describe(*content_), "struct variant"));
    return record_from_value(*content_, "struct variant", names, required, unknown, field);
}

namespace {

Status read_whole(Reader& r, FnRef<Status(Input&)> fn) {
    Input in(r);
    // A failure inside fn returns before r.end runs.
    QV_TRY(fn(in));
    return r.end();
}

}  // namespace

Status read_text(std::string_view text, FnRef<Status(Input&)> fn) {
    Reader r(text);
    return read_whole(r, fn);
}

Status read_text_unique_keys(std::string_view text, FnRef<Status(Input&)> fn) {
    Reader r(text);
    // Set before the first read; what the flag enforces is decided inside Reader.
    r.unique_keys_ = true;
    return read_whole(r, fn);
}

}  // namespace qv::json

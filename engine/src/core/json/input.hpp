// One reading logic per record, for both sources a record comes from: a
// parsed JSON value, or JSON text at a reader's cursor. A reader describes its
// record (name, fields in declaration order, required fields) and reads each
// field from an `Input`; the shapes (object or positional array), unknown,
// duplicate and missing fields, lengths and the externally tagged enum forms
// are handled here, with the texts and positions of the source.
//
//   static constexpr std::string_view kFields[] = {"material_code", "thickness_nm", "coherent"};
//   static constexpr json::Record kRow{"LayerRow", kFields, 2};
//   Status read_row(json::Input& in, LayerRow& row) {
//       return in.record(kRow, [&](std::size_t f, json::Input& v) -> Status {
//           switch (f) {
//               case 0: QV_ASSIGN_OR_RETURN(row.material_code, v.string()); break;
//               case 1: QV_ASSIGN_OR_RETURN(row.thickness_nm, v.f64()); break;
//               default: QV_ASSIGN_OR_RETURN(row.coherent, v.boolean()); break;
//           }
//           return {};
//       });
//   }
//   // json::Input in(value);  or  json::read_text(text, [&](json::Input& in) { return read_row(in, row); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv::json {

// A non-owning reference to a callable, for callbacks that run during the call.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
    FnRef(F&& f) noexcept
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// Keys outside a record's fields: refused ("unknown field") or passed over
// (the lenient bodies of some variants).
enum class Unknown { Refuse, Skip };

struct Record {
    std::string_view name;                     // "LayerRow": "struct LayerRow" in messages
    std::span<const std::string_view> fields;  // declaration order (keys, positions, messages)
    std::size_t required = 0;                  // the first `required` fields must be given
    Unknown unknown = Unknown::Refuse;
    // Bit i: field i (< required) may be left out of an object (an optional
    // field before a required one), though an array must still hold it.
    std::uint64_t absent_ok = 0;
};

// An externally tagged enumeration: a bare variant name, or an object with the
// one key of the name whose value is the variant's content.
struct Enum {
    std::string_view name;                       // "MixRule"
    std::span<const std::string_view> variants;  // in order (the unknown-variant list)
};

class Input;
class Variant;
// Reads field `index` (of Record::fields) from the input positioned at its value.
using FieldFn = FnRef<Status(std::size_t index, Input& in)>;

// A value to read: a parsed JSON value, or the text at a reader's cursor.
// Value errors carry no position; text errors end " at line {} column {}".
class Input {
public:
    explicit Input(const Value& v) noexcept : v_(&v) {}
    explicit Input(Reader& r) noexcept : r_(&r) {}

    bool from_text() const noexcept { return r_ != nullptr; }

    // True (consuming it) for null, false before anything else: null as
    // "absent" for optional fields.
    Result<bool> null();
    Result<bool> boolean();            // "a boolean"
    Result<double> f64();              // any number
    Result<std::int32_t> i32();        // integers only; out of range is a value error
    Result<std::uint32_t> u32();
    Result<std::int64_t> i64();
    Result<std::uint64_t> u64();
    Result<std::uint64_t> usize();
    Result<qv::str> string();          // "a string"
    // The whole value, whatever it is: the buffer that forms of an untagged
    // value are tried on (Input(buffer)). From text, `repeated_key` (when
    // given) is set to true when an object inside repeated a key (a parsed
    // value holds each key once, so it is left alone there).
    Result<Value> value(bool* repeated_key = nullptr);

    // An array ("a sequence"): `element` reads each element in order.
    Status list(FnRef<Status(Input& element)> element);
    // An array of exactly n elements, read by position; `expected` names it
    // ("an array of length 2") in the type and length errors. Surplus
    // elements fail as for a record's positional form.
    Status tuple(std::size_t n, std::string_view expected, FnRef<Status(std::size_t index, Input& element)> element);
    // A record as an object of its fields or an array of them by position.
    Status record(const Record& rec, FieldFn field);
    // An externally tagged enumeration; `body` gets the variant index and
    // reads its content through the Variant.
    Status variant(const Enum& e, FnRef<Status(std::size_t index, Variant& content)> body);

    // A reader's own message for this input (positioned when from text).
    Error error(std::string_view msg) const;

private:
    const Value* v_ = nullptr;
    Reader* r_ = nullptr;
};

// The content of an enumeration's variant after its name.
class Variant {
public:
    // A variant without fields: no content, or null.
    Status unit();
    // A variant with fields: an object of its fields (from text also an array
    // by position); the bare name is refused.
    Status fields(std::span<const std::string_view> names, std::size_t required, FieldFn field,
                  Unknown unknown = Unknown::Refuse);

private:
    friend class Input;
    Variant(const Enum& e, std::size_t index, const Value* content, Reader* r, bool has_content) noexcept
        : enum_(e), index_(index), content_(content), r_(r), has_content_(has_content) {}

    const Enum& enum_;
    std::size_t index_;
    const Value* content_;
    Reader* r_;
    bool has_content_;
};

// Reads a whole text with `fn` at its start; only white space may follow.
Status read_text(std::string_view text, FnRef<Status(Input& in)> fn);
// The same, but every object in the text, at any depth and whatever reads it,
// refuses a repeated key by name ("duplicate field `{}`", positioned), as
// `parse_unique_keys` does: for documents whose repeated keys must not pass
// silently (a map read as a whole value would otherwise keep the last one).
Status read_text_unique_keys(std::string_view text, FnRef<Status(Input& in)> fn);

}  // namespace qv::json

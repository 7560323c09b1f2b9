// Python containers that are not arrays: tuples of a fixed length, sequences
// of floats of any length, and lists built from core vectors.
// Conversion failures follow the rule of args.hpp (TypeError
// "argument '{}': {}"; other errors unchanged).
#pragma once

#include <array>
#include <initializer_list>
#include <span>

#include "bind/args.hpp"
#include "core/alloc.hpp"

namespace py {

namespace detail {
void tuple_items(PyObject* o, const char* param, std::size_t n, PyObject** out);
}

// The borrowed items of a tuple of exactly N items (a list or any other
// object is refused).
template <std::size_t N>
std::array<PyObject*, N> tuple_items(PyObject* o, const char* param) {
    std::array<PyObject*, N> items{};
    detail::tuple_items(o, param, N, items.data());
    return items;
}

// The value under `key` of a dict (or dict subclass), held; null when the
// key is absent. An error of the lookup is raised.
Ref dict_item(PyObject* dict, const char* key);

// The entries of a dict as they are now, in its order, each key and value
// held: the walk over them is not disturbed by Python code that changes or
// clears the dict, and no value is freed while it is read.
struct DictEntry {
    Ref key;
    Ref value;
};
qv::vec<DictEntry> dict_entries(PyObject* dict);

// A sequence of floats: a list, a tuple or any collections.abc.Sequence other
// than str (which is refused with "Can't extract `str` to `Vec`"); every item
// by the float protocol.
qv::vec<double> to_f64_seq(PyObject* o, const char* param);

// What one item of a list of Python floats holds: the list's slot and the
// float object (24 bytes, in a 32-byte block of the object allocator).
inline constexpr std::size_t kFloatListItemBytes = sizeof(PyObject*) + 32;

// A new list of Python floats.
Ref list_from_f64(std::span<const double> values);

// A new list of Python complex numbers.
Ref list_from_complex(std::span<const qv::Complex> values);

// A new tuple of the given objects (each reference is copied into it).
Ref tuple_of(std::initializer_list<Ref> items);

}  // namespace py

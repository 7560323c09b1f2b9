// Argument binding and conversion for entry points. A function is described
// once by its text signature, "name(a, b, c=1.0, k_vals=None)": the parameter
// names and which of them have defaults are read from it, and the same text
// becomes the function's __text_signature__. Every parameter is
// positional-or-keyword; "$self" / "$type" lead method signatures.
//
// Conversion failures follow one rule: a TypeError becomes TypeError
// "argument '{}': {}" naming the parameter; any other error (OverflowError
// for a negative or oversized integer) passes unchanged.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/errors.hpp"
#include "core/complex.hpp"

namespace py {

class Signature {
public:
    // `text` is the whole text signature, e.g. "cauchy_nk(wavelength_nm, a, b, c)".
    explicit Signature(const char* text);

    const std::string& name() const { return name_; }
    std::size_t size() const { return params_.size(); }
    const char* param(std::size_t i) const { return params_.at(i).c_str(); }

    // Binds a vectorcall argument list. out[i] is the borrowed argument of
    // parameter i, or null where it was omitted (only parameters with a
    // default may be omitted). Throws PyErrSet with Python's usual TypeError.
    void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
    // The same for a classic (args tuple, kwargs dict) call, as tp_new and
    // tp_init receive it.
    void bind_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;

private:
    std::string name_;
    std::vector<std::string> params_;
    std::size_t n_required_ = 0;
};

// The bound arguments of one call.
template <std::size_t N>
struct Args {
    std::array<PyObject*, N> v{};
    PyObject* operator[](std::size_t i) const { return v[i]; }
    bool given(std::size_t i) const { return v[i] != nullptr; }
};

template <std::size_t N>
Args<N> bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (sig.size() != N) throw qv::InternalError("binding: signature arity mismatch for " + sig.name());
    Args<N> a;
    sig.bind(args, nargs, kwnames, a.v.data());
    return a;
}
template <std::size_t N>
Args<N> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
    if (sig.size() != N) throw qv::InternalError("binding: signature arity mismatch for " + sig.name());
    Args<N> a;
    sig.bind_tuple(args, kwargs, a.v.data());
    return a;
}

// Re-raises the error currently set as TypeError "argument '{}': {}" when it
// is a TypeError; otherwise leaves it. Always throws PyErrSet.
[[noreturn]] void rethrow_conversion_error(const char* param);

// "'list' object" style name of an object's type.
std::string type_name(PyObject* o);

// TypeError "'{type}' object cannot be converted to '{target}'" for a value
// that is not what its reader wants, behind "argument '{param}': " where a
// parameter is named (null: the bare reason, for values that are not
// arguments themselves, such as the items of a dictionary argument).
[[noreturn]] void raise_conversion_error(PyObject* o, std::string_view target, const char* param = nullptr);
// `o` an instance of `type` (subclasses included), or that TypeError naming
// `param` and `class_name`.
void require_class(PyObject* o, PyTypeObject* type, std::string_view class_name, const char* param);
// The structure classes' wordings of an argument of the wrong type, naming
// `param`: TypeError "argument '{param}': must be {expected}, not {type}" and
// TypeError "argument '{param}': expected {expected}, got {type}", with the
// bare name of `o`'s type ("list").
[[noreturn]] void raise_wrong_type(PyObject* o, std::string_view expected, const char* param);
[[noreturn]] void raise_unexpected_type(PyObject* o, std::string_view expected, const char* param);
// `o` a dict (a subclass included), or raise_wrong_type(o, "dict", param).
void require_dict(PyObject* o, const char* param);

double to_f64(PyObject* o, const char* param);                 // float protocol (__float__, __index__)
std::uint64_t to_u64(PyObject* o, const char* param);          // integer protocol, 0 .. 2^64-1
std::int64_t to_i64(PyObject* o, const char* param);
// Integer protocol; any int outside the 32-bit range (a negative one for
// to_u32 included) raises OverflowError "out of range integral type
// conversion attempted".
std::int32_t to_i32(PyObject* o, const char* param);
std::uint32_t to_u32(PyObject* o, const char* param);
// That range error, for readers of other integer widths.
[[noreturn]] void raise_out_of_range();
std::size_t to_usize(PyObject* o, const char* param);
// complex, or an object with __complex__, or a real number (float protocol:
// __float__, __index__) with imaginary part 0; strings are refused.
std::complex<double> to_complex(PyObject* o, const char* param);
// The same as the engine's complex number.
qv::Complex complex_arg(PyObject* o, const char* param);
bool to_bool(PyObject* o, const char* param);                  // True/False or a NumPy bool scalar; ints refused
std::string to_string(PyObject* o, const char* param);         // str only
// An optional argument: not given or None is absent.
std::optional<double> optional_f64(PyObject* o, const char* param);
std::optional<std::uint64_t> optional_u64(PyObject* o, const char* param);

// Python objects from core values.
Ref from_f64(double v);
Ref from_i64(std::int64_t v);
Ref from_u64(std::uint64_t v);
Ref from_bool(bool v);
Ref from_complex(double re, double im);
inline Ref from_complex(qv::Complex z) { return from_complex(z.re, z.im); }
Ref from_string(std::string_view s);

}  // namespace py

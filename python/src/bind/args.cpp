/*
 * Binds Python call arguments to the parameters named in a text signature, and converts Python
 * objects to and from engine values. Signature parses the text once into a name, a parameter list
 * and a count of leading parameters without a default. bind places positional arguments and then
 * keyword arguments into an array of borrowed pointers, and bind_tuple first flattens a tuple and
 * dict call into that same vectorcall layout. The to_* readers use the float or index protocol and
 * route failures through rethrow_conversion_error, which adds the parameter name only to a
 * TypeError.
 */
#include "bind/args.hpp"

#include <climits>

#include "core/format.hpp"

namespace py {

namespace {

// Strips only spaces and tabs from both ends, and all-blank input gives an empty string. For
// example, "  ab " has b = 2 and e = 3, so the result has length 2.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Copies with the explicit length, so embedded NUL characters survive. A null pointer means Python
// has already set an error.
std::string utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) throw PyErrSet();
    return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

// The name is the text before the first '(' and the parameter list is the text between it and the
// last ')'. For example, "f(a, b=1)" gives name f, parameters a and b, and n_required_ 1.
Signature::Signature(const char* text) {
    std::string_view t(text);
    auto open = t.find('(');
    auto close = t.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        throw qv::InternalError(std::string("binding: malformed text signature ") + text);
    name_ = trim(t.substr(0, open));
    std::string_view inner = t.substr(open + 1, close - open - 1);
    bool seen_default = false;
    std::size_t pos = 0;
    // The loop condition pos <= size also reads the segment after the last comma. Setting pos to
    // size + 1 ends the loop, and empty segments from "()" or a trailing comma are skipped.
    while (pos <= inner.size()) {
        auto comma = inner.find(',', pos);
        std::string part = trim(inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? inner.size() + 1 : comma + 1;
        if (part.empty()) continue;
        if (part[0] == '$') continue;  // $self / $type: bound by the interpreter
        auto eq = part.find('=');
        if (eq == std::string::npos) {
            // Required parameters must come before defaulted ones, so the required ones are
            // exactly the first n_required_ entries, which is the range the missing-argument check
            // in bind scans.
            if (seen_default) throw qv::InternalError("binding: required parameter after a default in " + name_);
            params_.push_back(part);
            ++n_required_;
        } else {
            seen_default = true;
            // Only the name before '=' is kept; the default's text is not used here.
            params_.push_back(trim(std::string_view(part).substr(0, eq)));
        }
    }
}

// The binding errors read as Python's own for a function whose parameters are
// all positional-or-keyword: "f() takes 2 positional arguments but 3 were
// given", "f() takes from 1 to 2 ...", "f() got an unexpected keyword argument
// 'k'", "f() got multiple values for argument 'x'" and "f() missing 2 required
// positional arguments: 'x' and 'y'" (every missing name, in order).
void Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const std::size_t n = params_.size();
    // A null slot means "not given". Both the duplicate-keyword test and the missing-argument
    // check depend on this.
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs < 0) nargs = 0;
    // For parameters (x, y=1) called with 3 positional arguments, n_required_ is 1 and n is 2, so
    // the message reads "f() takes from 1 to 2 positional arguments but 3 were given".
    if (static_cast<std::size_t>(nargs) > n) {
        const char* was = nargs == 1 ? "was" : "were";
        std::string msg =
            n_required_ == n
                ? qv::format("{}() takes {} positional arguments but {} {} given", name_, n, nargs, was)
                : qv::format("{}() takes from {} to {} positional arguments but {} {} given", name_, n_required_, n,
                             nargs, was);
        raise_type_error(msg);
    }
    // Positional arguments are placed first, so a keyword that names an already-filled slot is
    // reported as a multiple value.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        if (nkw < 0) throw PyErrSet();
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            if (key == nullptr) throw PyErrSet();
            std::string kname = utf8(key);
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i)
                if (params_[i] == kname) { idx = i; break; }
            if (idx == n)
                raise_type_error(qv::format("{}() got an unexpected keyword argument '{}'", name_, kname));
            if (out[idx] != nullptr)
                raise_type_error(qv::format("{}() got multiple values for argument '{}'", name_, kname));
            // In the vectorcall layout the keyword values follow the nargs positional ones, in the
            // same order as kwnames.
            out[idx] = args[nargs + k];
        }
    }
    // Only the first n_required_ slots are checked, because defaulted parameters may stay null.
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < n_required_; ++i)
        if (out[i] == nullptr) missing.push_back(i);
    if (!missing.empty()) {
        // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
        std::string names;
        // With two names missing the list reads 'x' and 'y'. With three, k = 1 adds ", " and k = 2
        // adds ", and ", which gives 'a', 'b', and 'c'.
        for (std::size_t k = 0; k < missing.size(); ++k) {
            if (k != 0) {
                if (missing.size() > 2) names += ',';
                names += k + 1 == missing.size() ? " and " : " ";
            }
            names += '\'';
            names += params_[missing[k]];
            names += '\'';
        }
        raise_type_error(qv::format("{}() missing {} required positional argument{}: {}", name_, missing.size(),
                                    missing.size() == 1 ? "" : "s", names));
    }
}

// Builds one flat array of the tuple's items followed by the dict's values, with a names tuple
// filled in the same dict order, so that key k matches flat[nargs + k]. A null or empty kwargs
// leaves names null, which bind treats as no keywords.
void Signature::bind_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
    Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    if (nargs < 0) throw PyErrSet();
    std::vector<PyObject*> flat;
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
    Ref names;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        Py_ssize_t nkw = PyDict_Size(kwargs);
        names = check_ref(PyTuple_New(nkw));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // A key that is not a string is refused before it is stored.
            if (!PyUnicode_Check(key)) raise_type_error(qv::format("{}() keywords must be strings", name_));
            // PyTuple_SetItem steals a reference, while PyDict_Next lends the key, so the key is
            // increfed first.
            Py_INCREF(key);
            PyTuple_SetItem(names.get(), k++, key);
            flat.push_back(value);
        }
    }
    bind(flat.data(), nargs, names.get(), out);
}

std::string type_name(PyObject* o) {
    Ref n = check_ref(PyType_GetName(Py_TYPE(o)));
    return utf8(n.get());
}

// With a null param the reason carries no "argument" prefix.
void raise_conversion_error(PyObject* o, std::string_view target, const char* param) {
    std::string reason = qv::format("'{}' object cannot be converted to '{}'", type_name(o), target);
    if (param != nullptr) reason = qv::format("argument '{}': {}", param, reason);
    raise_type_error(reason);
}

void require_class(PyObject* o, PyTypeObject* type, std::string_view class_name, const char* param) {
    if (!PyObject_TypeCheck(o, type)) raise_conversion_error(o, class_name, param);
}

void raise_wrong_type(PyObject* o, std::string_view expected, const char* param) {
    raise_type_error(qv::format("argument '{}': must be {}, not {}", param, expected, type_name(o)));
}

void raise_unexpected_type(PyObject* o, std::string_view expected, const char* param) {
    raise_type_error(qv::format("argument '{}': expected {}, got {}", param, expected, type_name(o)));
}

void require_dict(PyObject* o, const char* param) {
    if (!PyDict_Check(o)) raise_wrong_type(o, "dict", param);
}

// Takes the raised TypeError, turns its text into a new TypeError behind the parameter name, and
// uses "?" if str() fails. Any other error stays set and is rethrown as it is.
void rethrow_conversion_error(const char* param) {
    // Without a parameter name (an item of a sequence the caller names itself)
    // the error passes unchanged.
    if (param != nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject* exc = PyErr_GetRaisedException();
        std::string text = "?";
        if (PyObject* s = PyObject_Str(exc)) {
            if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) text = c;
            Py_DECREF(s);
        }
        // Clears anything a failed PyObject_Str may have set, so that only the new TypeError
        // remains.
        PyErr_Clear();
        Py_DECREF(exc);
        raise_type_error(qv::format("argument '{}': {}", param, text));
    }
    throw PyErrSet();
}

// Both an omitted argument (null) and None give nullopt.
std::optional<double> optional_f64(PyObject* o, const char* param) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_f64(o, param);
}

std::optional<std::uint64_t> optional_u64(PyObject* o, const char* param) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_u64(o, param);
}

double to_f64(PyObject* o, const char* param) {
    // -1.0 is a valid result, so it counts as a failure only when an error is also set.
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) rethrow_conversion_error(param);
    return v;
}

std::complex<double> to_complex(PyObject* o, const char* param) {
    // Complex instances are read directly. For anything other than a float or an int, __complex__
    // is tried first. If the lookup raises AttributeError, the code falls through to the float
    // protocol, and any other lookup error propagates.
    if (PyComplex_Check(o)) return {PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)};
    // Objects that define __complex__ (PyComplex_RealAsDouble only honours it
    // from 3.13 on).
    if (!PyFloat_Check(o) && !PyLong_Check(o)) {
        Ref fn = Ref::steal(PyObject_GetAttrString(o, "__complex__"));
        if (fn) {
            Ref c = Ref::steal(PyObject_CallNoArgs(fn.get()));
            if (!c) rethrow_conversion_error(param);
            // A non-complex result is turned into a TypeError so that it is wrapped with the
            // parameter name like other conversion failures.
            if (!PyComplex_Check(c.get())) {
                PyErr_Format(PyExc_TypeError, "__complex__ returned non-complex (type %s)", type_name(c.get()).c_str());
                rethrow_conversion_error(param);
            }
            return {PyComplex_RealAsDouble(c.get()), PyComplex_ImagAsDouble(c.get())};
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet();
        PyErr_Clear();
    }
    double re = PyFloat_AsDouble(o);
    if (re == -1.0 && PyErr_Occurred()) rethrow_conversion_error(param);
    return {re, 0.0};
}

namespace {

// Goes through __index__, so a float is refused with a TypeError instead of being truncated. The
// result is an owned int.
Ref index_of(PyObject* o, const char* param) {
    PyObject* idx = PyNumber_Index(o);
    if (idx == nullptr) rethrow_conversion_error(param);
    return Ref::steal(idx);
}

}  // namespace

std::uint64_t to_u64(PyObject* o, const char* param) {
    Ref idx = index_of(o, param);
    // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError. That is not a TypeError,
    // so it passes unchanged.
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_conversion_error(param);
    return v;
}

std::int64_t to_i64(PyObject* o, const char* param) {
    Ref idx = index_of(o, param);
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) rethrow_conversion_error(param);
    return v;
}

namespace {

// A 32-bit parameter: any int outside [lo, hi], however far (a negative one
// for an unsigned width included), raises the one range error.
std::int64_t in_range(PyObject* o, const char* param, std::int64_t lo, std::int64_t hi) {
    Ref idx = index_of(o, param);
    int overflow = 0;
    // An int beyond the range of long long only sets the overflow flag instead of raising an
    // error. For example, to_u32(-1) gives v = -1 with no error set and overflow 0; then v < 0
    // leads to the range error.
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) rethrow_conversion_error(param);
    if (overflow != 0 || v < lo || v > hi) raise_out_of_range();
    return v;
}

}  // namespace

void raise_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

std::int32_t to_i32(PyObject* o, const char* param) {
    return static_cast<std::int32_t>(in_range(o, param, INT32_MIN, INT32_MAX));
}

std::uint32_t to_u32(PyObject* o, const char* param) {
    return static_cast<std::uint32_t>(in_range(o, param, 0, UINT32_MAX));
}

std::size_t to_usize(PyObject* o, const char* param) { return static_cast<std::size_t>(to_u64(o, param)); }


bool to_bool(PyObject* o, const char* param) {
    // Compares by identity with the two singletons, so ints, including 0 and 1, are refused.
    if (o == Py_True || o == Py_False) return o == Py_True;
    // numpy.bool (numpy.bool_ before NumPy 2), recognised by its type so that
    // this works without NumPy's C-API table.
    PyTypeObject* t = Py_TYPE(o);
    // Reads __module__ from the type and clears a failed lookup. Only a type from module "numpy"
    // named bool or bool_ is then read through its truth value.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!module) PyErr_Clear();
    if (module && PyUnicode_Check(module.get()) && utf8(module.get()) == "numpy") {
        std::string name = type_name(o);
        if (name == "bool" || name == "bool_") {
            int v = PyObject_IsTrue(o);
            if (v < 0) throw PyErrSet();
            return v == 1;
        }
    }
    raise_conversion_error(o, "bool", param);
}

std::string to_string(PyObject* o, const char* param) {
    if (!PyUnicode_Check(o))
        raise_conversion_error(o, "str", param);
    return utf8(o);
}

Ref from_f64(double v) { return check_ref(PyFloat_FromDouble(v)); }
Ref from_i64(std::int64_t v) { return check_ref(PyLong_FromLongLong(v)); }
Ref from_u64(std::uint64_t v) { return check_ref(PyLong_FromUnsignedLongLong(v)); }
Ref from_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
qv::Complex complex_arg(PyObject* o, const char* param) { return qv::to_complex(to_complex(o, param)); }

Ref from_complex(double re, double im) { return check_ref(PyComplex_FromDoubles(re, im)); }
// Passes an explicit length, so the view needs no terminating NUL and may contain NUL characters.
Ref from_string(std::string_view s) {
    return check_ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace py

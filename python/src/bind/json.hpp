// JSON values and Python objects: json_to_py gives None, bool, int, float,
// str, list and dict (keys in sorted order); py_to_json takes None, booleans
// (NumPy's too), integers, floats (non-finite as null), str, dicts with str
// keys, lists and any other sequence (NumPy arrays element by element).
#pragma once

#include "bind/errors.hpp"
#include "core/json/value.hpp"

namespace py {

// A new Python object for a JSON value. Integers (signed and unsigned 64-bit)
// become int. Throws PyErrSet.
Ref json_to_py(const qv::json::Value& v);

// A JSON value for a Python object, by the first of these that applies: None;
// bool or numpy.bool_; the integer protocol (signed, then unsigned 64-bit); the float
// protocol; str; dict (str keys, a later equal key replacing an earlier one);
// list; any other sequence, iterated (a one-dimensional float64 array whose
// iteration fails is read from its buffer). Anything else raises ValueError
// "cannot convert {repr} to a material param". Throws PyErrSet.
qv::json::Value py_to_json(PyObject* o);

}  // namespace py

// What the two binding files of `_spectralweave` share: the key tuple
// conversions, the process-wide class objects and the handles they wrap.
#pragma once

#include <memory>

#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/slot_table.hpp"
#include "spectralweave/target_weaver.hpp"

namespace quorvel_bind::spectralweave {

namespace sw = qv::spectralweave;

using WeaverHandle = std::shared_ptr<sw::OpticalWeaver>;

// A key tuple (angle, type, polarisation) as an OpticalKey, for an argument:
// a TypeError is framed "argument '{}': {}"; the ValueError of a tuple of
// another length passes unchanged.
sw::OpticalKey key_arg(PyObject* o, const char* param);
// The same without the frame, for keys that are not arguments themselves.
sw::OpticalKey key_value(PyObject* o);
// A new tuple (float, str, str).
py::Ref key_tuple(const sw::OpticalKey& key);

// A 1-D float64 array argument read in place; non-contiguous raises TypeError.
std::span<const double> array_span(const py::ArrayView<double>& a);

// An owned copy of a 1-D float64 array argument (same layout rule), for
// inputs that are checked and then kept or read without the interpreter
// lock: the check sees exactly what is used, whatever another thread writes
// into the caller's array meanwhile.
qv::vec<double> array_copy(const py::ArrayView<double>& a);

// The class objects, created once per process on first use.
PyTypeObject* optical_weaver_type();
PyTypeObject* target_weaver_type();

// The core weaver of a Python OpticalWeaver (the object must be one).
WeaverHandle weaver_of(PyObject* o);

// Positions in the submodule's registration order (its __all__).
enum ModuleSlot : int {
    kSlotSpectralDataFrame = 1,
    kSlotOpticalCollection = 2,
    kSlotOpticalWeaver = 3,
    kSlotTargetWeaver = 4,
    kSlotCalculateMerit = 5,
};

// The submodule's SlotTable: each binding file adds its objects at their
// positions from a static initialiser.
py::SlotTable& module_slots();

}  // namespace quorvel_bind::spectralweave

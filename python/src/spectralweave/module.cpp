// The `_spectralweave` submodule: its objects come from optical.cpp (the key
// tuples, SpectralDataFrame, OpticalCollection, OpticalWeaver) and target.cpp
// (TargetWeaver, calculate_merit), each adding its own at the fixed positions
// of spectralweave_bind.hpp; registration adds them in slot order.
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "registry.hpp"
#include "spectralweave/spectralweave_bind.hpp"

namespace quorvel_bind {
namespace spectralweave {

py::SlotTable& module_slots() {
    static py::SlotTable table;
    return table;
}

}  // namespace spectralweave

void register_spectralweave(PyObject* module) {
    py::ensure_numpy();
    spectralweave::module_slots().register_all(module);
}

}  // namespace quorvel_bind

// Test hooks for the interpreter-lock-aware once cell.
#include <array>

#include "testhooks/hooks.hpp"

namespace {

// Four independent cells, each keeping the new reference released from its factory's result for as
// long as the process runs.
std::array<py::OnceCell<PyObject*>, 4> cells;

constexpr char kOnceCellGetSignature[] = "once_cell_get(factory, slot)";

// Returns cells[slot], built on first use by calling factory().
py::Ref once_cell_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kOnceCellGetSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    std::size_t slot = py::to_usize(a[1], "slot");
    if (slot >= cells.size()) py::raise_value_error("slot out of range");
    PyObject* factory = a[0];
    // The factory is called only while the cell is still empty; if it raises, check_ref turns that
    // into the hook's error.
    PyObject* value = cells[slot].get_or_init([&] { return py::check_ref(PyObject_CallNoArgs(factory)).release(); });
    return py::Ref::borrow(value);
}

const bool registered = quorvel_hooks::add(
    py::method_def("once_cell_get", py::entry<once_cell_get>, kOnceCellGetSignature, nullptr));

}  // namespace

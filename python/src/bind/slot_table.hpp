// How a submodule is assembled: every submodule has one registration routine
// (registry.hpp) that its package calls; the objects reach the module in a
// fixed order, which becomes the module's __all__. A submodule whose objects
// live in several binding files numbers their positions in its shared header
// (leaving gaps where later work inserts names) and each file adds its
// objects at their positions to the submodule's SlotTable from a static
// initialiser, so that every file stands alone; the routine then calls
// register_all. A single-file submodule adds its objects in order in its
// routine directly. A class whose methods come from several files keeps them
// in a SlotTable of its own (method_table).
#pragma once

#include <vector>

#include "bind/py.hpp"

namespace py {

class SlotTable {
public:
    using Registrar = void (*)(PyObject* module);

    // Registers add(module) / a module function / a method at `slot`; returns
    // true, for `const bool registered = table.add(...)` at namespace scope.
    bool add(int slot, Registrar add);
    bool add_function(int slot, PyMethodDef* def);

    // Adds every entry to the module in slot order (equal slots in the order
    // they were registered).
    void register_all(PyObject* module);

    // The method records in slot order, then the sentinel: a table for
    // Py_tp_methods, built once and kept for the process (the type keeps
    // pointers into it).
    PyMethodDef* method_table();

private:
    struct Entry {
        int slot;
        Registrar add;
        PyMethodDef* def;
    };
    void sort();
    std::vector<Entry> entries_;
    PyMethodDef* methods_ = nullptr;
};

}  // namespace py

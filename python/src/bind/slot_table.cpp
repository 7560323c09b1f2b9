/*
 * Collects module objects and method records, each with an integer position, and hands them to a
 * module or a type in position order. add and add_function only append to one vector. register_all
 * and method_table each sort it stably first, so entries with equal positions keep their
 * registration order.
 */
#include "bind/slot_table.hpp"

#include <algorithm>

#include "bind/module.hpp"
#include "core/internal_error.hpp"

namespace py {

bool SlotTable::add(int slot, Registrar add) {
    entries_.push_back({slot, add, nullptr});
    return true;
}

bool SlotTable::add_function(int slot, PyMethodDef* def) {
    entries_.push_back({slot, nullptr, def});
    return true;
}

void SlotTable::sort() {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) { return x.slot < y.slot; });
}

void SlotTable::register_all(PyObject* module) {
    sort();
    for (const Entry& e : entries_) {
        if (e.add != nullptr)
            e.add(module);
        else
            py::add_function(module, e.def);
    }
}

PyMethodDef* SlotTable::method_table() {
    // Later calls return the first table even if entries were added since, because the type keeps
    // pointers into it.
    if (methods_ != nullptr) return methods_;
    sort();
    auto* table = new PyMethodDef[entries_.size() + 1];
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // An entry made through add has no record, so a table that mixes both kinds throws rather
        // than copy through a null pointer.
        if (entries_[i].def == nullptr) throw qv::InternalError("method table: a slot holds no method record");
        table[i] = *entries_[i].def;
    }
    table[entries_.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    methods_ = table;
    return methods_;
}

}  // namespace py

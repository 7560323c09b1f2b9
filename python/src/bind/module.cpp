/*
 * Adds functions, constants and heap types to a module. Every path ends in append_and_set, which
 * appends the name to module.__all__ (made as an empty list when missing) and then sets the
 * attribute. method_def builds a heap-allocated method record whose doc joins the signature and
 * the doc with "\n--\n\n". add_type_once builds the type only on its first call and stores it in
 * the OnceCell, so later calls add that same object.
 */
#include "bind/module.hpp"

#include <string>

namespace py {

PyMethodDef* method_def(const char* name, FastFn fn, const char* signature, const char* doc, int extra_flags) {
    // Lives for the process: the interpreter keeps pointers into it.
    auto* text = new std::string(signature);
    *text += "\n--\n\n";
    if (doc != nullptr) *text += doc;
    // The flags must keep METH_FASTCALL | METH_KEYWORDS, because FastFn takes the vector of
    // arguments and the kwnames tuple.
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                                METH_FASTCALL | METH_KEYWORDS | extra_flags, text->c_str()};
    return def;
}

namespace {

// module.__all__, created as an empty list on first use.
Ref all_list(PyObject* module) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ leads to a new list. Any other lookup error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet();
        PyErr_Clear();
        all = check_ref(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) raise_type_error("__all__ must be a list");
    return all;
}

void append_and_set(PyObject* module, PyObject* name, PyObject* obj) {
    Ref all = all_list(module);
    // The name is appended before the attribute is set, so adding one name twice lists it twice in
    // __all__.
    check_status(PyList_Append(all.get(), name));
    check_status(PyObject_SetAttr(module, name, obj));
}

}  // namespace

void add_object(PyObject* module, PyObject* obj) {
    Ref name = check_ref(PyObject_GetAttrString(obj, "__name__"));
    if (!PyUnicode_Check(name.get())) raise_type_error("__name__ must be a str");
    append_and_set(module, name.get(), obj);
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref modname = check_ref(PyModule_GetNameObject(module));
    Ref fn = check_ref(PyCFunction_NewEx(def, module, modname.get()));
    add_object(module, fn.get());
}

void add_constant(PyObject* module, const char* name, Ref value) {
    Ref key = from_string(name);
    append_and_set(module, key.get(), value.get());
}

void add_type_once(OnceCell<PyObject*>& cell, PyObject* module, PyType_Spec* spec) {
    // The released reference stays in the cell for the process. A failed build throws and leaves
    // the cell empty, so the next call tries again.
    PyObject* type = cell.get_or_init([&] { return check_ref(PyType_FromModuleAndSpec(module, spec, nullptr)).release(); });
    add_object(module, type);
}

Ref add_type(PyObject* module, PyType_Spec* spec, PyObject* bases) {
    Ref type = check_ref(PyType_FromModuleAndSpec(module, spec, bases));
    add_object(module, type.get());
    return type;
}

}  // namespace py

// The extension's entry: seven module definitions with multi-phase init. The
// package module `_quorvel` makes the six submodules from their definitions
// (each made once per process and kept), attaches them, then `build_profile`.
#include <atomic>
#include <cstdint>
#include <string>

#include "bind/module.hpp"
#include "core/alloc.hpp"
#include "registry.hpp"

namespace quorvel_bind {
namespace {

using Registrar = void (*)(PyObject*);

// Static definition record for one extension module: its PyModuleDef, the slot table that def
// points back into, and the per-process state that make_submodule fills in. The def holds a
// pointer into this same object, so each Definition must stay at a fixed address, as the
// namespace-scope variables below do.
struct Definition {
    PyModuleDef def;
    // One exec slot followed by the zero sentinel that ends the table.
    PyModuleDef_Slot slots[2];
    // The module made from this definition by the package exec, kept for the
    // life of the process.
    py::OnceCell<PyObject*> module;
    // The interpreter that first made a module from this definition; -1 until then.
    std::atomic<std::int64_t> interpreter{-1};
};

// The exec slot: runs a definition's registration routine inside the guard.
template <Registrar R>
int exec_slot(PyObject* module) noexcept {
    // guard turns any C++ exception into a set Python error and returns -1, which is the failure
    // value CPython expects from an exec slot.
    return py::guard(-1, [&] {
        if (!PyModule_Check(module)) py::raise_type_error("exec step expects a module");
        // A failed allocator load surfaces as ImportError before the registrar runs, so nothing is
        // registered on a module whose allocator did not load.
        if (const char* e = qv::allocator_load_error()) py::raise(PyExc_ImportError, e);
        R(module);
        return 0;
    });
}

// Builds a Definition whose m_slots points at its own slots member. Taking the variable's address
// inside its own initialiser works because these objects have static storage. m_size is 0, so the
// module keeps no per-module state.
#define QV_DEFINITION(var, modname, doc, registrar)                                                          \
    Definition var{{PyModuleDef_HEAD_INIT, modname, doc, 0, nullptr, var.slots, nullptr, nullptr, nullptr}, \
                   {{Py_mod_exec, reinterpret_cast<void*>(&exec_slot<registrar>)}, {0, nullptr}},          \
                   {},                                                                                      \
                   {-1}}

// Declared ahead because package_def names it before its definition below.
void register_package(PyObject* module);

QV_DEFINITION(package_def, "_quorvel", "Aggregate all five engine submodules into `quorvel._quorvel`.",
              register_package);
QV_DEFINITION(color_def, "_color", "Register the colorimetry submodule (`quorvel._quorvel._color`).",
              register_color);
QV_DEFINITION(interpolate_def, "_interpolate",
              "Register the interpolation submodule (`quorvel._quorvel._interpolate`).", register_interpolate);
QV_DEFINITION(smatrix_def, "_smatrix", "Register the S-matrix engine submodule (`quorvel._quorvel._smatrix`).",
              register_smatrix);
QV_DEFINITION(structure_def, "_structure",
              "Native thin-film stack model: Layer/Group providers, two-phase\n"
              "expansion into SolverArrays, and the Structure/Architect composers.\n"
              "First-class home of the model \xe2\x80\x94 the Python `quorvel.structure` package\n"
              "re-exports these classes and adds provider plumbing around them.",
              register_structure);
QV_DEFINITION(spectralweave_def, "_spectralweave",
              "Register the spectral-weaving submodule (`quorvel._quorvel._spectralweave`).",
              register_spectralweave);
QV_DEFINITION(materials_def, "_materials",
              "Register the dispersion-models submodule (`quorvel._quorvel._materials`).", register_materials);

// types.SimpleNamespace, imported once per process.
py::OnceCell<PyObject*> simple_namespace;

// Makes (or returns the stored) module of a definition for the package exec.
// Python errors travel as PyErrSet.
py::Ref make_submodule(Definition& d) {
    // PyInterpreterState_GetID reports failure as -1 with an error set; only that combination
    // stops here.
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) throw py::PyErrSet();
    // The first interpreter to get here claims the definition. A later call from the same
    // interpreter fails the exchange but finds expected equal to id and goes on. If id 0 claimed
    // it, a call from id 1 finds expected 0 and raises ImportError.
    std::int64_t expected = -1;
    if (!d.interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvel's extension modules do not support subinterpreters: they can be "
                        "initialised in one interpreter per process");
        throw py::PyErrSet();
    }
    // Fetched on the first call and kept in the cell for the rest of the process.
    PyObject* ns_type = simple_namespace.get_or_init([] {
        py::Ref types = py::check_ref(PyImport_ImportModule("types"));
        return py::check_ref(PyObject_GetAttrString(types.get(), "SimpleNamespace")).release();
    });
    // Built once per process, so a later package exec returns the same module without running its
    // exec slot again. The spec is a SimpleNamespace that carries only name, the attribute
    // PyModule_FromDefAndSpec2 reads from it.
    PyObject* mod = d.module.get_or_init([&] {
        py::Ref kwargs = py::check_ref(PyDict_New());
        py::Ref name = py::from_string(d.def.m_name);
        py::check_status(PyDict_SetItemString(kwargs.get(), "name", name.get()));
        py::Ref empty = py::check_ref(PyTuple_New(0));
        py::Ref spec = py::check_ref(PyObject_Call(ns_type, empty.get(), kwargs.get()));
        py::Ref m = py::check_ref(PyModule_FromDefAndSpec2(&d.def, spec.get(), 3));
        if (!PyModule_Check(m.get())) py::raise_type_error("module definition did not produce a module");
        // Runs the definition's exec slot, that is exec_slot with its registrar.
        py::check_status(PyModule_ExecDef(m.get(), &d.def));
        return m.release();
    });
    // A new reference to the cached module; the cell keeps its own.
    return py::Ref::borrow(mod);
}

void add_submodule(PyObject* package, Definition& d) {
    py::Ref sub;
    // A Python error from making the submodule is rethrown as InternalError, with its description
    // in the message.
    try {
        sub = make_submodule(d);
    } catch (const py::PyErrSet&) {
        throw qv::InternalError("failed to wrap pymodule: " + py::take_error_description());
    }
    py::add_object(package, sub.get());
}

constexpr char kBuildProfileImplSignature[] = "build_profile()";

py::Ref build_profile_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kBuildProfileImplSignature);
    py::bind<0>(sig, args, nargs, kwnames);
#ifdef NDEBUG
    // NDEBUG alone decides the answer, as the doc text below states.
    return py::from_string("release");
#else
    return py::from_string("debug");
#endif
}

void register_package(PyObject* module) {
    py::watch_shutdown();
    // Submodules are made in this order; an error in one propagates out of register_package, so
    // the later ones are not attached.
    add_submodule(module, color_def);
    add_submodule(module, interpolate_def);
    add_submodule(module, smatrix_def);
    add_submodule(module, structure_def);
    add_submodule(module, spectralweave_def);
    add_submodule(module, materials_def);
    // static, so the PyMethodDef is created on the first exec only.
    static PyMethodDef* build_profile_def = py::method_def(
        "build_profile", py::entry<build_profile_impl>, kBuildProfileImplSignature,
        "Report the build profile of the extension, \"release\" or \"debug\", so that a benchmark can\n"
        "refuse to run against an unoptimised build (a debug build is several times slower while\n"
        "looking healthy from Python). The answer follows whether debug assertions are compiled in,\n"
        "which is what timings depend on, not the name of the build configuration.");
    py::add_function(module, build_profile_def);
}

}  // namespace
}  // namespace quorvel_bind

// Each init entry is declared, then defined: the symbols the interpreter looks up.
#define QV_INIT(entry, defn)                                                                       \
    extern "C" __attribute__((visibility("default"))) PyObject* entry(void);                       \
    extern "C" __attribute__((visibility("default"))) PyObject* entry(void) {                      \
        return PyModuleDef_Init(&quorvel_bind::defn.def);                                          \
    }

// Each init function hands the interpreter its definition for multi-phase init; the interpreter
// then creates the module and runs its exec slot.
QV_INIT(PyInit__quorvel, package_def)
QV_INIT(PyInit__color, color_def)
QV_INIT(PyInit__interpolate, interpolate_def)
QV_INIT(PyInit__smatrix, smatrix_def)
QV_INIT(PyInit__structure, structure_def)
QV_INIT(PyInit__spectralweave, spectralweave_def)
QV_INIT(PyInit__materials, materials_def)

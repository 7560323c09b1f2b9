// The analysis members of `Structure`: validation against the carried
// provider, row counts, baking into tabulated materials, and the solver
// inputs. Each takes a snapshot of the carried provider first (with the
// interpreter lock held), and the expansion runs on values the call owns,
// with the lock released.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/warnings.hpp"
#include "core/format.hpp"
#include "core/same_bits.hpp"
#include "structure/architect.hpp"
#include "structure/structure_bind.hpp"
#include "structure/material_providers.hpp"

namespace quorvel_bind {

namespace st = qv::structure;
namespace pv = qv::structure::providers;
namespace ex = qv::structure::expansion;

namespace {

constexpr char kStructureSolverInputsSignature[] = "solver_inputs($self)";
constexpr char kStructureErrorInputsSignature[] = "error_inputs($self, rng=None)";
constexpr char kStructureValidateSignature[] = "validate($self)";
constexpr char kStructureTotalSubLayersSignature[] = "total_sub_layers($self)";
constexpr char kStructureBakeMaterialsSignature[] = "bake_materials($self, wavelengths)";

StructureHandle& handle(PyObject* self) {
    StructureHandle& h = py::unbox<StructureHandle>(self);
    h.thread.check("Structure");
    return h;
}

// The material names of the layers in layer order, repeats kept; the core
// is read only for this.
qv::vec<qv::str> material_names(StructureCell& core) {
    auto r = py::borrow_read(core);
    qv::vec<qv::str> names;
    names.reserve(r->layers.size());
    for (const st::Layer& l : r->layers) names.emplace_back(l.material_name.data(), l.material_name.size());
    return names;
}

// solver_inputs and error_inputs: snapshot, validate and gate, then the rows
// of validation's nominal expansion when no draws are asked for, or copy and
// expand without the interpreter lock.
py::Ref analysis_rows(PyObject* self, const ex::DrawChoice& draw) {
    StructureHandle& h = handle(self);
    // Validation evaluates the provider's models, expands every layer (up to
    // the row cap) and mixes graded films, whose Bruggeman rule may iterate
    // as long as the caller asked: Ctrl-C ends it.
    const py::SignalChecks interruptible;
    auto [snapshot, wavelengths] = carried_snapshot_of(material_names(*h.core), h.has_provider, h.provider);
    qv::vec<ex::LogicalEntry> entries;
    ex::GroupMap groups;
    std::optional<ex::SolverArrays> nominal;
    {
        auto r = py::borrow_read(*h.core);
        const st::Issues issues = r->validate(&snapshot, draw.apply_errors ? nullptr : &nominal);
        const auto warnings = py::unwrap(st::Structure::gate(issues));
        py::emit_warnings("Quorvel_Structure", std::vector<std::string>(warnings.begin(), warnings.end()));
        // Without draws, validation's nominal expansion on the same grid is
        // already the expansion asked for.
        const auto grid = snapshot.grid();
        if (!(nominal && grid && qv::same_bits(*grid, wavelengths))) {
            nominal.reset();
            entries = r->entries();
            groups = r->snapshot_groups();
        }
    }
    if (nominal) return new_solver_arrays(std::move(*nominal));
    auto rows = py::without_gil([&] { return ex::expand(entries, snapshot, wavelengths, groups, draw); });
    return new_solver_arrays(std::move(py::unwrap(std::move(rows)).first));
}

py::Ref structure_solver_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureSolverInputsSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return analysis_rows(self, {});
}

py::Ref structure_error_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureErrorInputsSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    ex::DrawChoice draw;
    draw.apply_errors = true;
    if (a.given(0) && a[0] != Py_None) draw.seed = py::to_u64(a[0], "rng");
    return analysis_rows(self, draw);
}

py::Ref structure_validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureValidateSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    StructureHandle& h = handle(self);
    const py::SignalChecks interruptible;  // see analysis_rows
    std::optional<pv::DictProvider> snapshot;
    if (h.has_provider) snapshot = snapshot_provider(h.provider, material_names(*h.core));
    const st::Issues issues = py::borrow_read(*h.core)->validate(snapshot ? &*snapshot : nullptr);
    return issue_texts(issues);
}

py::Ref structure_total_sub_layers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureTotalSubLayersSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    StructureHandle& h = handle(self);
    const py::SignalChecks interruptible;  // see analysis_rows
    if (!h.has_provider) return py::from_u64(py::borrow_read(*h.core)->total_sub_layers(nullptr, {}));
    pv::DictProvider snapshot = snapshot_provider(h.provider, material_names(*h.core));
    qv::vec<double> wavelengths;
    try {
        wavelengths = resolve_inputs(snapshot);
    } catch (const py::PyErrSet&) {
        PyErr_Clear();  // an unknown grid only falls back to the estimate
    }
    return py::from_u64(py::borrow_read(*h.core)->total_sub_layers(&snapshot, wavelengths));
}

py::Ref structure_bake_materials(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureBakeMaterialsSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto arr = py::to_array<double>(a[0], "wavelengths", 1);
    if (arr.empty()) py::raise_value_error("bake_materials: wavelengths must be non-empty.");
    const qv::vec<double> wavelengths = py::copy_1d(arr, py::NonContiguous::TypeError);
    StructureHandle& h = handle(self);
    if (!h.has_provider) py::raise_value_error("bake_materials: no material provider set.");
    pv::DictProvider snapshot = snapshot_provider(h.provider, material_names(*h.core));
    pv::DictProvider shelf;
    {
        auto w = py::borrow_write(*h.core);
        for (const auto& [key, cell] : w->groups) py::borrow_write(*cell);
    }
    // A group cell that clones or other holders share keeps its values.
    const auto renamed = py::unwrap(st::bake_materials_of(std::span(&h.core, 1), wavelengths, snapshot, shelf));
    py::Ref map = py::check_ref(PyDict_New());
    for (const auto& [old_name, new_name] : renamed) {
        py::check_status(PyDict_SetItemString(map.get(), old_name.c_str(), py::from_string(new_name).get()));
    }
    py::Ref provider = new_dict_provider(std::move(shelf));
    return py::check_ref(PyTuple_Pack(2, map.get(), provider.get()));
}

}  // namespace

std::span<const PyMethodDef> structure_analysis_methods() {
    static const PyMethodDef methods[] = {
        *py::method_def("validate", py::entry<structure_validate>, kStructureValidateSignature, nullptr),
        *py::method_def("bake_materials", py::entry<structure_bake_materials>, kStructureBakeMaterialsSignature,
                        nullptr),
        *py::method_def("total_sub_layers", py::entry<structure_total_sub_layers>, kStructureTotalSubLayersSignature,
                        nullptr),
        *py::method_def("solver_inputs", py::entry<structure_solver_inputs>, kStructureSolverInputsSignature, nullptr),
        *py::method_def("error_inputs", py::entry<structure_error_inputs>, kStructureErrorInputsSignature, nullptr),
    };
    return methods;
}

}  // namespace quorvel_bind

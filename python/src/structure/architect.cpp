// The `Architect` class: a chain of blocks over shared structure cores (the
// cells `Structure` shells wrap), the carried material provider, addressing
// of layers by global index across blocks and repeats, pruning, optimisation
// entries, validation, baking and the architect state map.
//
// Borrowing: add_structure, clone_structure and the `materials` setter take
// the architect exclusively, every other method shares it; structure and
// group cells are held only for the moment of each read or edit, and a cell
// that a running call holds is refused with RuntimeError, never waited for.
#include <cmath>

#include "bind/args.hpp"
#include "bind/borrow.hpp"
#include "bind/classes.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/slots.hpp"
#include "bind/warnings.hpp"
#include "core/format.hpp"
#include "structure/architect.hpp"
#include "structure/structure_bind.hpp"
#include "structure/material_providers.hpp"
#include "structure/architect_bind.hpp"
#include "structure/state_maps.hpp"

namespace quorvel_bind {

namespace st = qv::structure;
namespace pv = qv::structure::providers;

namespace {

// Per-object state boxed inside each Python `Architect`. The core architect sits in a borrow cell,
// so a method that holds it can be told apart from one that conflicts with it. The carried
// provider is kept as a Python reference beside it.
struct ArchitectHandle {
    qv::BorrowCell<st::Architect> arch;
    // Tracks whether a provider was ever supplied, separately from `provider` itself. The
    // constructor and `from_state` leave it false for a missing or None argument. The `materials`
    // setter sets it true for any value, None included.
    bool has_provider = false;
    py::Ref provider;  // the carried provider object (may be None once set)
    // `handle()` calls its check with the class name before every use of the handle.
    py::ThreadBound thread;

    // Takes the architect by value and moves it into the cell. The provider reference moves in
    // unchanged, so an empty `Ref` goes with `has` false.
    ArchitectHandle(st::Architect a, bool has, py::Ref p) : arch(std::move(a)), has_provider(has), provider(std::move(p)) {}

    // The collector's view (bind/classes.hpp), as for Structure.
    int traverse(visitproc visit, void* arg) const { return carried_traverse(provider, visit, arg); }
    // Drops only the provider reference. The architect and its shared structure cores stay in
    // place until deallocation.
    void clear() { carried_clear(provider); }
};
using ArchCell = qv::BorrowCell<st::Architect>;

// Every method and slot reaches its handle through here, so the thread check runs before any field
// is read.
ArchitectHandle& handle(PyObject* self) {
    ArchitectHandle& h = py::unbox<ArchitectHandle>(self);
    h.thread.check("Architect");
    return h;
}
// Shorthand for the architect's borrow cell. Callers take it shared or exclusive through
// `borrow_read`/`borrow_write`.
ArchCell& arch(PyObject* self) { return handle(self).arch; }

// A new reference to None, returned by methods that have no result of their own.
py::Ref none() { return py::Ref::borrow(Py_None); }

// The address of the shared core, used as an integer identity. Two blocks whose structure is the
// same core report the same id, and a core produced by `clone_structure` reports a new one.
std::uint64_t core_id_of(const st::SharedStructure& s) { return reinterpret_cast<std::uintptr_t>(s.get()); }

// Refuses at once (RuntimeError) when a running call holds one of the cells
// in a way that conflicts with reading (or writing) them now. Nothing runs
// Python code between this check and the core operation that follows.
void require_free(std::span<const st::SharedStructure> cells, bool write, bool with_groups = false) {
    // Each borrow is taken and then dropped at the end of its own statement, so nothing stays held
    // after the loop. A conflict in any cell raises before the next cell is looked at.
    for (const st::SharedStructure& c : cells) {
        if (write) {
            auto w = py::borrow_write(*c);
            // Group cells are checked for writing only on request (baking). A plain write check
            // covers the structure cell alone.
            if (with_groups) {
                for (const auto& entry : w->groups) py::borrow_write(*entry.second);
            }
        } else {
            // A shared check always covers the structure's group cells as well, since reads such
            // as validation and expansion look into them.
            auto r = py::borrow_read(*c);
            for (const auto& entry : r->groups) py::borrow_read(*entry.second);
        }
    }
}

// Accepts only 0 to `blocks.size() - 1`. Negative or non-integer input is refused by `to_u64`
// before the range test, so callers can index `blocks` directly afterwards.
std::size_t block_index(const st::Architect& a, PyObject* o) {
    const std::uint64_t i = py::to_u64(o, "index");
    if (i >= a.blocks.size()) py::raise_value_error("Block index out of range");
    return static_cast<std::size_t>(i);
}

// The architect, held shared, and the stored layer behind a global index.
struct Addressed {
    // Keeps the architect's shared borrow alive for as long as the `Addressed` value lives. No
    // exclusive call can reshape the chain while `pos` is in use.
    ArchCell::Read arch;
    // Block number and local layer index inside that block's structure.
    st::GlobalPosition pos;
};

// The index is converted before the architect is borrowed. Every unique structure and its groups
// are checked for readability, and then `locate` resolves the global index; any error it returns
// is raised through `unwrap`.
Addressed addressed(PyObject* self, PyObject* global_idx) {
    const auto g = static_cast<std::size_t>(py::to_u64(global_idx, "global_idx"));
    auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), false);
    const st::GlobalPosition p = py::unwrap(r->locate(g));
    return {std::move(r), p};
}

// --- construction and the carried provider ---------------------------------

constexpr char kArchitectSignature[] = "Architect(materials=None)";

// Builds an empty chain. `materials` given as None is treated as not given, so `has_provider`
// stays false and no reference is kept.
py::Ref architect_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kArchitectSignature);
    auto a = py::bind_tuple<1>(sig, args, kwargs);
    const bool has = a.given(0) && a[0] != Py_None;
    return py::box<ArchitectHandle>(type, st::Architect{}, has, has ? py::Ref::borrow(a[0]) : py::Ref());
}

// Serves both `len()` slots. The length is the number of blocks, not layers: a block with repeat 3
// still counts once.
std::size_t architect_len(PyObject* self) { return py::borrow_read(arch(self))->blocks.size(); }

// Returns None both when no provider was ever set and when None was assigned through the setter.
py::Ref get_materials(PyObject* self) {
    ArchitectHandle& h = handle(self);
    return h.has_provider ? h.provider : none();
}

// `guard` turns any raised error into the -1 return that the setter slot protocol expects.
int set_materials_slot(PyObject* self, PyObject* value, void*) noexcept {
    return py::guard(-1, [&]() -> int {
        // A null `value` means `del architect.materials`, which is refused.
        if (value == nullptr) py::raise(PyExc_AttributeError, "can't delete attribute 'materials'");
        ArchitectHandle& h = handle(self);
        // The architect is held exclusively from here through the assignment. A warning handler
        // that calls back into this architect is therefore refused instead of seeing a
        // half-changed provider.
        auto w = py::borrow_write(h.arch);  // held while a warning handler may run
        // The warning fires only when a provider was already carried and the new value is a
        // different object. Assigning the same object again is silent.
        if (h.has_provider && h.provider.get() != value) {
            const std::string text = "overwriting the material provider; same names may now resolve differently.";
            py::emit_warnings("Quorvel_Architect", std::span<const std::string>(&text, 1));
        }
        // Only the architect's reference changes. Structures added earlier keep whatever provider
        // they were handed at `add_structure` time.
        h.provider = py::Ref::borrow(value);
        h.has_provider = true;
        return 0;
    });
}

// --- blocks ----------------------------------------------------------------

constexpr char kAddStructureSignature[] = "add_structure($self, structure, inverted=False, repeat=1, label=\"\", kind=0)";

// Type-checks against the registered `Structure` type, raising a type error naming the `structure`
// argument for anything else. It then runs the Structure shell's own thread check.
StructureHandle& structure_arg(PyObject* o) {
    auto* type = reinterpret_cast<PyTypeObject*>(structure_type(nullptr));
    if (!PyObject_TypeCheck(o, type)) py::raise_unexpected_type(o, "Structure", "structure");
    StructureHandle& s = py::unbox<StructureHandle>(o);
    s.thread.check("Structure");
    return s;
}

// Appends one block that points at the given structure's core rather than at a copy. Later edits
// made through that `Structure` show up in the architect, and edits made here show up there.
py::Ref architect_add_structure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAddStructureSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    ArchitectHandle& h = handle(self);
    StructureHandle& s = structure_arg(a[0]);
    // Each option is converted before the architect is borrowed. Conversion failures leave the
    // chain untouched.
    const bool inverted = a.given(1) && py::to_bool(a[1], "inverted");
    const std::uint64_t repeat = a.given(2) ? py::to_u64(a[2], "repeat") : 1;
    std::string label = a.given(3) ? py::to_string(a[3], "label") : std::string();
    const std::int32_t kind_code = a.given(4) ? py::to_i32(a[4], "kind") : 0;
    auto w = py::borrow_write(h.arch);
    // A temporary shared borrow, dropped at once. It refuses the call if a running call is writing
    // this core, and takes nothing from the core.
    py::borrow_read(*s.core);
    // An unknown kind code is raised as the error returned by `block_kind_from_i32`, before
    // anything is pushed.
    const st::BlockKind kind = py::unwrap(st::block_kind_from_i32(kind_code));
    py::unwrap(w->push_shared(s.core, inverted, repeat, std::move(label), kind));
    // A provider the architect carries is handed to the added Structure shell and replaces any
    // provider the shell carried. Without one, the shell keeps its own.
    if (h.has_provider) {
        s.provider = h.provider;
        s.has_provider = true;
    }
    return none();
}

// One 5-tuple per block, in chain order: (core id, inverted, repeat, label, kind code). Repeated
// blocks are not expanded.
py::Ref architect_blocks_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("blocks_info($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    py::Ref out = py::check_ref(PyList_New(0));
    for (const st::Block& b : r->blocks) {
        py::Ref t = py::check_ref(PyTuple_New(5));
        // `PyTuple_SetItem` steals the reference, hence `release()` on each freshly built item.
        PyTuple_SetItem(t.get(), 0, py::from_u64(core_id_of(b.structure)).release());
        PyTuple_SetItem(t.get(), 1, py::from_bool(b.inverted).release());
        PyTuple_SetItem(t.get(), 2, py::from_u64(b.repeat_count).release());
        PyTuple_SetItem(t.get(), 3, py::from_string(b.label).release());
        PyTuple_SetItem(t.get(), 4, py::from_i64(st::code_of(b.kind)).release());
        py::check_status(PyList_Append(out.get(), t.get()));
    }
    return out;
}

// The same core id that `blocks_info` reports, for one block chosen by an index that `block_index`
// has range-checked.
py::Ref architect_block_core_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("block_core_id($self, index)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    return py::from_u64(core_id_of(r->blocks[block_index(*r, a[0])].structure));
}

// Wraps each unique core in a new shell that carries no provider. The shells share the cores, so
// edits through them reach every block using that core.
py::Ref architect_unique_structures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("unique_structures($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    py::Ref out = py::check_ref(PyList_New(0));
    for (st::SharedStructure& s : r->unique_structures()) {
        py::check_status(PyList_Append(out.get(), new_structure(std::move(s), false, py::Ref()).get()));
    }
    return out;
}

// Takes the architect exclusively and gives one block a core of its own. Other blocks that shared
// the old core keep it, so later layer edits through this block no longer reach them.
py::Ref architect_clone_structure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("clone_structure($self, index)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto w = py::borrow_write(arch(self));
    st::Block& b = w->blocks[block_index(*w, a[0])];
    st::Structure copy;
    {
        const auto r = py::borrow_read(*b.structure);
        copy.layers = r->layers;
        // The group map copies its pointers, so the clone and the original still share group cells
        // and group edits affect both.
        copy.groups = r->groups;  // the same group cells
    }
    b.structure = st::make_shared_structure(std::move(copy));
    return none();
}

// --- global layer addressing -----------------------------------------------

py::Ref architect_global_layer_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Counts layers across the whole chain as `global_layer_count` defines it. All cores and
    // groups must be readable first.
    static const py::Signature sig("global_layer_count($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), false);
    return py::from_u64(r->global_layer_count());
}

// Returns `(block, local)` for a global index, as resolved by `addressed`.
py::Ref architect_map_global(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("map_global_index_to_layer($self, global_idx)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const Addressed at = addressed(self, a[0]);
    py::Ref b = py::from_u64(at.pos.block);
    py::Ref l = py::from_u64(at.pos.local);
    return py::check_ref(PyTuple_Pack(2, b.get(), l.get()));
}

// `.at` bounds-checks the local index against the layers currently stored in that core.
py::Ref architect_get_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("get_layer_at_global($self, global_idx)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const Addressed at = addressed(self, a[0]);
    return new_layer(py::borrow_read(*at.arch->blocks[at.pos.block].structure)->layers.at(at.pos.local));
}

// Runs edit(layers, local index) on the structure that owns global index g.
template <class Edit>
py::Ref edit_at_global(PyObject* self, PyObject* global_idx, Edit&& edit) {
    // The shared borrow on the architect stays held during the edit, so the chain cannot be
    // restructured underneath. The exclusive borrow on the core refuses the edit if a running call
    // reads or writes that core. Because the core is shared, the edit appears in every repeat and
    // in every block that points at the same core.
    const Addressed at = addressed(self, global_idx);
    auto w = py::borrow_write(*at.arch->blocks[at.pos.block].structure);
    edit(w->layers, at.pos.local);
    return none();
}

// The layer is converted from Python before any borrow, then inserted in front of the addressed
// layer so it takes over that local index.
py::Ref architect_insert_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("insert_layer_at_global($self, global_idx, layer)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    st::Layer layer = layer_value(a[1], "layer");
    return edit_at_global(self, a[0], [&](qv::vec<st::Layer>& ls, std::size_t i) {
        ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i), std::move(layer));
    });
}

// Erases the addressed layer from its core; every block sharing that core loses it.
py::Ref architect_remove_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("remove_layer_at_global($self, global_idx)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return edit_at_global(self, a[0], [](qv::vec<st::Layer>& ls, std::size_t i) {
        ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(i));
    });
}

// Copies the addressed layer, then divides the thickness between the two copies. For example,
// thickness 100 with ratio 0.3 leaves 30 at the original index and inserts a copy of 70 right
// after it. Every other field is kept on both.
py::Ref architect_split_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("split_layer_at_global($self, global_idx, split_ratio=0.5)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const double ratio = a.given(1) ? py::to_f64(a[1], "split_ratio") : 0.5;
    return edit_at_global(self, a[0], [&](qv::vec<st::Layer>& ls, std::size_t i) {
        st::Layer second = ls[i];
        const double t = ls[i].thickness;
        ls[i].thickness = ratio * t;
        second.thickness = (1.0 - ratio) * t;
        ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(second));
    });
}

// Inserts an identical copy in front of the addressed layer. The original moves to the next local
// index.
py::Ref architect_duplicate_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("duplicate_layer_at_global($self, global_idx)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return edit_at_global(self, a[0], [](qv::vec<st::Layer>& ls, std::size_t i) {
        st::Layer copy = ls[i];
        ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i), std::move(copy));
    });
}

// --- pruning and optimisation entries --------------------------------------

py::Ref architect_prune(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only the architect is held shared. Each core is checked for writing first, because the
    // core's `prune_thin_layers` edits layers through the shared cores. Group cells are not
    // checked. The returned value is the core's count.
    static const py::Signature sig("prune_thin_layers($self, min_thickness=0.001)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const double min_thickness = a.given(0) ? py::to_f64(a[0], "min_thickness") : 0.001;
    const auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), true);
    return py::from_u64(r->prune_thin_layers(min_thickness));
}

// Lists each `(block, layer index)` pair of `optimization_entries` as a two-item tuple, in the
// order the core yields them.
py::Ref entries_list(const st::Architect& a) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (const auto& [b, i] : a.optimization_entries()) {
        py::Ref bb = py::from_u64(b);
        py::Ref ii = py::from_u64(i);
        py::Ref t = py::check_ref(PyTuple_Pack(2, bb.get(), ii.get()));
        py::check_status(PyList_Append(out.get(), t.get()));
    }
    return out;
}

// The live-index form. The pairs refer to positions in the current chain, so any later layer edit
// can shift them.
py::Ref architect_optimization_entries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("optimization_entries($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), false);
    return entries_list(*r);
}

constexpr char kGetOptimizationParametersDoc[] =
    "Optimization-eligible layers as live-index entries is `optimization_entries`;\n"
    "this returns the layer objects (snapshot clones, like Python refs for reads).";

// Walks the same entries but returns layer objects. Entries whose block or layer index no longer
// fits are skipped silently instead of raising.
py::Ref architect_get_optimization_parameters(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    static const py::Signature sig("get_optimization_parameters($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), false);
    py::Ref out = py::check_ref(PyList_New(0));
    for (const auto& [b, i] : r->optimization_entries()) {
        if (b >= r->blocks.size()) continue;
        const auto s = py::borrow_read(*r->blocks[b].structure);
        if (i >= s->layers.size()) continue;
        py::check_status(PyList_Append(out.get(), new_layer(s->layers[i]).get()));
    }
    return out;
}

// The mask must have exactly seven entries, each 0 or 1. Both rules are checked before the
// architect is borrowed.
py::Ref architect_set_optimization_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_optimization_mask($self, group_name, mask)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string name = py::to_string(a[0], "group_name");
    const std::vector<std::int32_t> mask = int32_sequence(a[1], "mask");
    if (mask.size() != 7) py::raise_value_error("optimization_mask must have 7 entries.");
    for (std::int32_t m : mask) {
        if (m != 0 && m != 1) py::raise_value_error("set_optimization_mask: mask must be 7 binary entries (see OptMask).");
    }
    const auto r = py::borrow_read(arch(self));
    // Unique structures are searched in order, and only the first one whose group map has this
    // name is written before returning. A name absent from all of them raises ValueError.
    for (const st::SharedStructure& s : r->unique_structures()) {
        const auto sr = py::borrow_read(*s);
        auto it = sr->groups.find(name);
        if (it == sr->groups.end()) continue;
        // The group cell alone is taken exclusively. The architect and the structure stay shared
        // during the copy.
        auto gw = py::borrow_write(*it->second);
        std::copy(mask.begin(), mask.end(), gw->optimization_mask.begin());
        return none();
    }
    py::raise_value_error(qv::format("set_optimization_mask: unknown group '{}'.", name));
}

// Only the thread check runs, through `handle`; no snapshot is taken and None is returned.
py::Ref architect_carried_snapshot_unused(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("carried_snapshot_unused($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    handle(self);
    return none();
}

// --- validation and baking without a provider ------------------------------

py::Ref architect_bake_films(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Every core and its group cells must be writable, since the core's `bake_films` may rewrite
    // both. The count it returns is passed back unchanged.
    static const py::Signature sig("bake_films($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), true, true);
    return py::from_u64(py::unwrap(r->bake_films()));
}

// --- validation, row counts and analysis inputs -----------------------------

// The carried provider copied for the chain's materials (Python code of a
// duck-typed provider may run here), with its wavelengths.
std::pair<pv::DictProvider, qv::vec<double>> full_snapshot(const ArchitectHandle& h, const st::Architect& a) {
    // Cores are checked before material names are collected from them. Callers still re-check
    // afterwards, because the snapshot may run provider code that starts holding a cell.
    require_free(a.unique_structures(), false);
    const qv::vec<qv::str> names = a.material_names();
    return carried_snapshot_of(names, h.has_provider, h.provider);
}

// The snapshot alone, when a provider is carried.
std::optional<pv::DictProvider> plain_snapshot(const ArchitectHandle& h, const st::Architect& a) {
    // No provider means no snapshot. Validation and row counts then run on the core's own rules,
    // without provider data.
    if (!h.has_provider) return std::nullopt;
    require_free(a.unique_structures(), false);
    const qv::vec<qv::str> names = a.material_names();
    return snapshot_provider(h.provider, names);
}

py::Ref architect_validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("validate($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    ArchitectHandle& h = handle(self);
    // Validation mixes graded films, whose Bruggeman rule may iterate as long
    // as the caller asked: Ctrl-C ends it.
    const py::SignalChecks interruptible;
    // The architect stays shared for the whole call. The snapshot is taken first, and the cores
    // are re-checked after it because provider code may have run.
    const auto r = py::borrow_read(h.arch);
    const std::optional<pv::DictProvider> snap = plain_snapshot(h, *r);
    require_free(r->unique_structures(), false);
    return issue_texts(r->validate(snap ? &*snap : nullptr));
}

// Resolves the provider's grid when it can and passes that grid to the core count. An empty grid
// is passed when no provider is carried or the grid fails to resolve.
py::Ref architect_total_sub_layers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("total_sub_layers($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    ArchitectHandle& h = handle(self);
    const py::SignalChecks interruptible;  // see architect_validate
    const auto r = py::borrow_read(h.arch);
    const std::optional<pv::DictProvider> snap = plain_snapshot(h, *r);
    qv::vec<double> grid;
    if (snap) {
        // A grid that cannot be resolved only turns the count into an estimate.
        try {
            grid = resolve_inputs(*snap);
        } catch (const py::PyErrSet&) {
            PyErr_Clear();
        }
    }
    require_free(r->unique_structures(), false);
    return py::from_u64(r->total_sub_layers(snap ? &*snap : nullptr, grid));
}

// solver_inputs and error_inputs: snapshot, validate and gate, re-emit the
// warnings, copy the sequence and the groups, expand without the lock.
py::Ref expanded_rows(PyObject* self, const st::expansion::DrawChoice& draw) {
    // The whole sequence runs under one shared borrow of the architect, with Ctrl-C able to
    // interrupt the validation.
    ArchitectHandle& h = handle(self);
    const py::SignalChecks interruptible;  // see architect_validate
    const auto r = py::borrow_read(h.arch);
    const auto snapshot = full_snapshot(h, *r);
    const pv::DictProvider& snap = snapshot.first;
    const qv::vec<double>& grid = snapshot.second;
    require_free(r->unique_structures(), false);
    // `gate` either fails with an error, raised here, or yields warning texts that are emitted
    // before expansion.
    const qv::vec<std::string> warnings = py::unwrap(st::Architect::gate(r->validate(&snap)));
    py::emit_warnings("Quorvel_Architect", warnings);
    // A warning handler is Python code and may start holding a structure, so the cores are checked
    // again before they are read.
    require_free(r->unique_structures(), false);  // a warning handler may hold a structure
    const qv::vec<st::expansion::LogicalEntry> entries = py::unwrap(r->iter_entries());
    const st::expansion::GroupMap groups = py::unwrap(r->merged_groups());
    // The entries, groups, snapshot and grid are all values owned by this call, so expansion runs
    // with the interpreter lock released.
    auto rows = py::without_gil([&] { return st::expansion::expand(entries, snap, grid, groups, draw); });
    return new_solver_arrays(py::unwrap(std::move(rows)).first);
}

py::Ref architect_solver_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("solver_inputs($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    return expanded_rows(self, {});
}

// Error draws are always applied here. `rng` None leaves the seed unset, and an integer becomes
// the 64-bit seed.
py::Ref architect_error_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("error_inputs($self, rng=None)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    st::expansion::DrawChoice draw;
    if (a.given(0) && a[0] != Py_None) draw.seed = py::to_u64(a[0], "rng");
    draw.apply_errors = true;
    return expanded_rows(self, draw);
}

// The wavelengths are converted and refused when empty before any borrow or snapshot. Every core
// and group cell is then checked for writing, since baking renames materials in them.
py::Ref architect_bake_materials(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("bake_materials($self, wavelengths)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const pv::Grid wl = wavelength_arg(a[0], "wavelengths");
    if (wl.empty()) py::raise_value_error("bake_materials: wavelengths must be non-empty.");
    ArchitectHandle& h = handle(self);
    const auto r = py::borrow_read(h.arch);
    auto snapshot = full_snapshot(h, *r);
    require_free(r->unique_structures(), true, true);
    pv::DictProvider shelf;
    // `bake_materials` fills `shelf` with the baked tables and returns the renames. The result is
    // `(old name -> new name dict, provider over shelf)`.
    const auto renamed = py::unwrap(r->bake_materials(wl, snapshot.first, shelf));
    py::Ref out = py::check_ref(PyDict_New());
    for (const auto& [old_name, new_name] : renamed) {
        py::check_status(PyDict_SetItem(out.get(), py::from_string(old_name).get(), py::from_string(new_name).get()));
    }
    py::Ref provider = new_dict_provider(std::move(shelf));
    return py::check_ref(PyTuple_Pack(2, out.get(), provider.get()));
}

// Maps a solver row back to `(block, local)`. It runs a full nominal expansion (no draws) to
// obtain the row spans, so its cost grows with the whole chain.
py::Ref architect_map_solver_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("map_solver_index_to_layer($self, solver_idx)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const auto row = static_cast<std::size_t>(py::to_u64(a[0], "solver_idx"));
    ArchitectHandle& h = handle(self);
    const auto r = py::borrow_read(h.arch);
    auto [snap, grid] = full_snapshot(h, *r);
    require_free(r->unique_structures(), false);
    auto groups = r->merged_groups();
    // A failure to merge groups is raised as ValueError with the merge message, prefixed as the
    // architect's gate errors are.
    if (!groups.ok()) py::raise_value_error("Quorvel_Architect invalid:\n" + groups.error().message);
    const auto entries = py::unwrap(r->iter_entries());
    const auto e = py::unwrap(st::expansion::expand_with_recipe_inputs(entries, snap, grid, *groups, {}));
    // `locate_row` finds which span holds the row. Its error, such as a row past the last span, is
    // raised through `unwrap`.
    const st::GlobalPosition p = py::unwrap(r->locate_row(e.spans, row));
    py::Ref b = py::from_u64(p.block);
    py::Ref l = py::from_u64(p.local);
    return py::check_ref(PyTuple_Pack(2, b.get(), l.get()));
}

// --- state map -------------------------------------------------------------

py::Ref architect_get_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Converts the core's state document to Python objects. All cores and groups must be readable
    // first.
    static const py::Signature sig("get_state($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    const auto r = py::borrow_read(arch(self));
    require_free(r->unique_structures(), false);
    return py::json_to_py(py::unwrap(r->to_state()));
}

// Set once the type is created. `from_state` and `new_architect` have no instance to take the type
// from and build through this pointer.
PyObject* g_architect_type = nullptr;

// Static constructor: `state` must be a dict, which is converted to JSON and rebuilt by the core.
// `materials` follows the constructor's None rule.
py::Ref architect_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("from_state(state, materials=None)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    py::require_dict(a[0], "state");
    st::Architect built = py::unwrap(st::Architect::from_state(py::py_to_json(a[0])));
    const bool has = a.given(1) && a[1] != Py_None;
    return py::box<ArchitectHandle>(reinterpret_cast<PyTypeObject*>(g_architect_type), std::move(built), has,
                                    has ? py::Ref::borrow(a[1]) : py::Ref());
}

}  // namespace

// Wraps a core architect built elsewhere. An empty `provider` Ref means no carried provider, and a
// call before type creation throws instead of boxing.
py::Ref new_architect(st::Architect architect, py::Ref provider) {
    if (g_architect_type == nullptr) throw qv::InternalError("Architect type used before registration");
    const bool has = static_cast<bool>(provider);
    return py::box<ArchitectHandle>(reinterpret_cast<PyTypeObject*>(g_architect_type), std::move(architect), has,
                                    std::move(provider));
}

namespace {

// The table ends with the null sentinel that CPython requires. `from_state` alone is flagged
// static.
PyMethodDef* architect_methods() {
    static PyMethodDef methods[] = {
        py::method<architect_add_structure>("add_structure", kAddStructureSignature, nullptr),
        py::method<architect_blocks_info>("blocks_info", "blocks_info($self)",
                                          "Per-block views for the thin wrapper: (core id, inverted, repeat,\n"
                                          "label, kind). Shells are matched by core id wrapper-side."),
        py::method<architect_block_core_id>("block_core_id", "block_core_id($self, index)",
                                            "Core identity of one block's structure (wrapper shell matching)."),
        py::method<architect_unique_structures>("unique_structures", "unique_structures($self)",
                                                "Unique structures as fresh shells sharing the blocks' cores."),
        py::method<architect_clone_structure>("clone_structure", "clone_structure($self, index)", nullptr),
        py::method<architect_global_layer_count>("global_layer_count", "global_layer_count($self)", nullptr),
        py::method<architect_map_global>("map_global_index_to_layer", "map_global_index_to_layer($self, global_idx)",
                                         nullptr),
        py::method<architect_get_layer>("get_layer_at_global", "get_layer_at_global($self, global_idx)", nullptr),
        py::method<architect_insert_layer>("insert_layer_at_global", "insert_layer_at_global($self, global_idx, layer)",
                                           nullptr),
        py::method<architect_remove_layer>("remove_layer_at_global", "remove_layer_at_global($self, global_idx)",
                                           nullptr),
        py::method<architect_split_layer>("split_layer_at_global",
                                          "split_layer_at_global($self, global_idx, split_ratio=0.5)", nullptr),
        py::method<architect_duplicate_layer>("duplicate_layer_at_global",
                                              "duplicate_layer_at_global($self, global_idx)", nullptr),
        py::method<architect_prune>("prune_thin_layers", "prune_thin_layers($self, min_thickness=0.001)", nullptr),
        py::method<architect_optimization_entries>("optimization_entries", "optimization_entries($self)", nullptr),
        py::method<architect_get_optimization_parameters>("get_optimization_parameters",
                                                          "get_optimization_parameters($self)",
                                                          kGetOptimizationParametersDoc),
        py::method<architect_set_optimization_mask>("set_optimization_mask",
                                                    "set_optimization_mask($self, group_name, mask)", nullptr),
        py::method<architect_carried_snapshot_unused>(
            "carried_snapshot_unused", "carried_snapshot_unused($self)",
            "Snapshot the architect-carried provider (required for solving)."),
        py::method<architect_bake_films>("bake_films", "bake_films($self)", nullptr),
        py::method<architect_validate>("validate", "validate($self)", nullptr),
        py::method<architect_bake_materials>("bake_materials", "bake_materials($self, wavelengths)",
                                             "Bake n/k into fresh Table specs: returns (old->new, target shelf)."),
        py::method<architect_total_sub_layers>("total_sub_layers", "total_sub_layers($self)", nullptr),
        py::method<architect_solver_inputs>("solver_inputs", "solver_inputs($self)", nullptr),
        py::method<architect_error_inputs>("error_inputs", "error_inputs($self, rng=None)", nullptr),
        py::method<architect_map_solver_index>("map_solver_index_to_layer",
                                               "map_solver_index_to_layer($self, solver_idx)", nullptr),
        py::method<architect_get_state>("get_state", "get_state($self)", nullptr),
        *py::method_def("from_state", py::entry<architect_from_state>, "from_state(state, materials=None)", nullptr,
                        METH_STATIC),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// The only attribute is `materials`, which has a getter and a setter; deletion is refused by the
// setter.
PyGetSetDef architect_getset[] = {
    {"materials", py::getter_slot<get_materials>, set_materials_slot, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The type is created once per process and cached. Later calls return the cached type and ignore
// `module`.
PyObject* architect_type(PyObject* module) {
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<architect_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed_gc<ArchitectHandle>)},
            {Py_tp_traverse, reinterpret_cast<void*>(&py::traverse_boxed<ArchitectHandle>)},
            {Py_tp_clear, reinterpret_cast<void*>(&py::clear_boxed<ArchitectHandle>)},
            {Py_mp_length, reinterpret_cast<void*>(&py::length_slot<architect_len>)},
            {Py_sq_length, reinterpret_cast<void*>(&py::length_slot<architect_len>)},
            {Py_tp_methods, architect_methods()},
            {Py_tp_getset, architect_getset},
            {0, nullptr},
        };
        // GC flags are set because a handle holds a Python reference (the provider) that the
        // collector has to traverse and clear.
        static PyType_Spec spec = {"quorvel._quorvel._structure.Architect", py::boxed_size<ArchitectHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        // The new type reference is kept by the cache and the global for the life of the process.
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_architect_type = t;
        return t;
    });
}

namespace {
// Runs at static initialisation and places the `Architect` type at `kSlotArchitect` in the
// submodule's fixed registration order. The bool exists only to force the call.
const bool architect_registered =
    add_structure_registrar(kSlotArchitect, [](PyObject* m) { py::add_object(m, architect_type(m)); });
}  // namespace

}  // namespace quorvel_bind

// Test hooks for material specs and the table-backed providers, which reach
// Python only through the structure classes: a spec evaluated from its JSON
// text, and providers driven by a list of operations.
//
// Entries are given as JSON text {"name": {"spec": <spec form>}} or
// {"name": {"nk": [[n, k], ...]}}.
#include <algorithm>
#include <complex>
#include <memory>
#include <optional>
#include <string>

#include "bind/containers.hpp"
#include "bind/numpy.hpp"
#include "core/json/json.hpp"
#include "spectralweave/optical_weaver.hpp"
#include "structure/providers.hpp"
#include "structure/weaver.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
namespace providers = qv::structure::providers;
namespace weaver = qv::structure::weaver;
namespace sw = qv::spectralweave;
using qv::structure::specs::IndexRow;
using qv::structure::specs::MaterialSpec;

py::Ref row_array(const IndexRow& row) { return py::array_from(std::span<const std::complex<double>>(row.data(), row.size())); }

// If "spec" is present it wins, and any "nk" member is ignored. Otherwise "nk" must be an array of
// [n, k] number pairs, each stored as one complex value. For example, [[1.5, 0.01]] gives a
// one-element row, and [] gives an empty row.
providers::Entry entry_from(const json::Value& v) {
    if (const json::Value* spec = v.find("spec")) return providers::Entry::spec(py::unwrap(MaterialSpec::from_json(*spec)));
    const json::Value* nk = v.find("nk");
    if (nk == nullptr || !nk->is_array()) py::raise_value_error("entry needs 'spec' or 'nk'");
    IndexRow row;
    for (const json::Value& pair : *nk->array_items()) {
        const json::Array* p = pair.array_items();
        if (p == nullptr || p->size() != 2 || !(*p)[0].number() || !(*p)[1].number())
            py::raise_value_error("nk rows are [n, k] pairs");
        row.emplace_back(*(*p)[0].number(), *(*p)[1].number());
    }
    return providers::Entry::nk(std::move(row));
}

// The text must parse to a JSON object. insert_or_assign makes a member whose name was already
// seen replace the earlier entry.
providers::EntryMap entries_from(const std::string& text) {
    const json::Value doc = py::unwrap(json::parse(text));
    if (!doc.is_object()) py::raise_value_error("entries must be an object");
    providers::EntryMap out;
    for (const auto& [name, v] : *doc.members()) out.insert_or_assign(name, entry_from(v));
    return out;
}

// A null (not given) or None argument means no grid. Anything else must be a float sequence, and
// errors name `param`.
std::optional<providers::Grid> grid_from(PyObject* o, const char* param) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return py::to_f64_seq(o, param);
}

// A row as an array, or the error text as a str.
py::Ref outcome(qv::Result<IndexRow>&& r) {
    // Failures come back as str values instead of raising, so one ops list can mix successful and
    // failing lookups.
    if (!r.ok()) return py::from_string(r.error().message);
    return row_array(*r);
}

// Unlike entry_from, which uses MaterialSpec::from_json on a parsed tree, this reads the spec
// through json::read_text and MaterialSpec::read.
py::Ref spec_evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("spec_evaluate(doc, wavelength_nm)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "doc");
    const qv::vec<double> wl = py::to_f64_seq(a[1], "wavelength_nm");
    MaterialSpec spec;
    py::unwrap(json::read_text(text, [&](json::Input& in) -> qv::Status {
        // On a read error the macro returns that status out of the lambda, and the unwrap around
        // read_text raises it.
        QV_ASSIGN_OR_RETURN(spec, MaterialSpec::read(in));
        return {};
    }));
    // evaluate's failure raises here; it does not become text as it does in outcome.
    return row_array(py::unwrap(spec.evaluate(wl)));
}

// The arguments of one operation tuple.
class Op {
public:
    // Anything that is not a tuple gets length 0, so it raises the same error as an empty tuple.
    explicit Op(PyObject* op) : op_(op), len_(PyTuple_Check(op) ? PyTuple_Size(op) : 0) {
        if (len_ < 1) py::raise_value_error("an op is a non-empty tuple");
        kind_ = py::to_string(PyTuple_GetItem(op, 0), "op");
    }
    const std::string& kind() const { return kind_; }
    // Only the upper bound is checked; callers pass indexes from 1 upward. For example, ("nk",
    // "glass") asking for index 2 raises "op nk needs more arguments".
    PyObject* operator[](Py_ssize_t k) const {
        if (k >= len_) py::raise_value_error("op " + kind_ + " needs more arguments");
        return PyTuple_GetItem(op_, k);
    }
    std::string text(Py_ssize_t k) const { return py::to_string((*this)[k], "op argument"); }
    // Lets "invalidate" take None, which reaches the provider as an empty optional.
    std::optional<std::string> opt_text(Py_ssize_t k) const {
        if ((*this)[k] == Py_None) return std::nullopt;
        return text(k);
    }

private:
    // Borrowed from the ops list and not owned, so it stays valid only while that list holds the
    // tuple.
    PyObject* op_;
    Py_ssize_t len_;
    std::string kind_;
};

// Runs ops on a provider: ("nk", name, wavelengths) -> array or error text;
// ("contains", name) -> bool; ("grid",) -> list or None; ("names",) -> sorted
// list; every other kind goes to `extra`, which returns its result or raises.
template <class Extra>
py::Ref run_ops(const providers::MaterialProvider& p, PyObject* ops, Extra&& extra) {
    // One result is appended per op, in order, so result i answers op i. Ops with nothing to
    // return contribute None.
    if (!PyList_Check(ops)) py::raise_value_error("ops must be a list");
    py::Ref out = py::check_ref(PyList_New(0));
    const Py_ssize_t n = PyList_Size(ops);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Op op(PyList_GetItem(ops, i));
        // Starting from None means a "grid" op on a provider without a grid yields None.
        py::Ref r = py::Ref::borrow(Py_None);
        if (op.kind() == "nk") {
            r = outcome(p.nk(op.text(1), py::to_f64_seq(op[2], "wavelengths")));
        } else if (op.kind() == "contains") {
            r = py::from_bool(p.contains(op.text(1)));
        } else if (op.kind() == "grid") {
            if (const auto g = p.grid()) r = py::list_from_f64(*g);
        } else if (op.kind() == "names") {
            auto names = p.names();
            // Sorting makes the result independent of the provider's own name order.
            std::sort(names.begin(), names.end());
            r = py::check_ref(PyList_New(0));
            for (const auto& s : names) {
                py::Ref v = py::from_string(std::string_view(s.data(), s.size()));
                py::check_status(PyList_Append(r.get(), v.get()));
            }
        } else {
            // Kinds the base operations do not handle go to the provider-specific callback, and
            // its result is appended like the others.
            r = extra(op);
        }
        py::check_status(PyList_Append(out.get(), r.get()));
    }
    return out;
}

// Marked noreturn so the callbacks can end their if-chains here without a return value.
[[noreturn]] void unknown_op(const Op& op) { py::raise_value_error("unknown op " + op.kind()); }

// Table-backed providers also take ("insert", name, entry_json) -> None or
// error text, ("set_grid", grid), and for the SpecProvider
// ("invalidate", name or None) and ("cached",) -> int.

py::Ref dict_provider_ops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("dict_provider_ops(entries, grid, ops)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    // The grid may be None here, so a DictProvider can be built without one.
    providers::DictProvider p(entries_from(py::to_string(a[0], "entries")), grid_from(a[1], "grid"));
    return run_ops(p, a[2], [&](const Op& op) {
        py::Ref r = py::Ref::borrow(Py_None);
        if (op.kind() == "insert") {
            // A failed insert reports its message as the op's result instead of raising.
            qv::Status st = p.insert(op.text(1), entry_from(py::unwrap(json::parse(op.text(2)))));
            if (!st.ok()) r = py::from_string(st.error().message);
        } else if (op.kind() == "set_grid") {
            p.set_grid(grid_from(op[1], "grid"));
        } else {
            unknown_op(op);
        }
        return r;
    });
}

py::Ref spec_provider_ops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("spec_provider_ops(entries, grid, ops)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    // Here the grid goes straight to to_f64_seq, so None is not accepted. If create fails, unwrap
    // raises before any op runs.
    auto created = providers::SpecProvider::create(entries_from(py::to_string(a[0], "entries")),
                                                   py::to_f64_seq(a[1], "grid"));
    providers::SpecProvider p = py::unwrap(std::move(created));
    return run_ops(p, a[2], [&](const Op& op) {
        if (op.kind() == "insert") p.insert(op.text(1), entry_from(py::unwrap(json::parse(op.text(2)))));
        else if (op.kind() == "set_grid") p.set_grid(py::to_f64_seq(op[1], "grid"));
        else if (op.kind() == "invalidate") p.invalidate(op.opt_text(1));
        else if (op.kind() == "cached") return py::from_u64(p.cached());
        else unknown_op(op);
        return py::Ref::borrow(Py_None);
    });
}

// A curve tuple (angle, material, quantity, grid, values) into the store.
void store_curve(sw::OpticalWeaver& store, PyObject* curve) {
    // The tuple must have exactly five items. The curve is keyed by OpticalKey::from(angle,
    // material, quantity), and a set_data failure raises.
    if (!PyTuple_Check(curve) || PyTuple_Size(curve) != 5) py::raise_value_error("a curve is a 5-tuple");
    const double angle = py::to_f64(PyTuple_GetItem(curve, 0), "angle");
    const std::string material = py::to_string(PyTuple_GetItem(curve, 1), "material");
    const std::string quantity = py::to_string(PyTuple_GetItem(curve, 2), "quantity");
    const qv::vec<double> grid = py::to_f64_seq(PyTuple_GetItem(curve, 3), "grid");
    const qv::vec<double> values = py::to_f64_seq(PyTuple_GetItem(curve, 4), "values");
    py::unwrap(store.set_data(sw::OpticalKey::from(angle, material, quantity), values, grid));
}

// curves: list of (angle, material, quantity, grid, values) stored first.
// Extra ops: ("fetch", quantity, name) -> list, None or error text;
// ("is_exact", name); ("set_target", grid); ("strict", flag);
// ("invalidate", name or None); ("cached",); ("store", curve tuple).
py::Ref weaver_provider_ops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(
        "weaver_provider_ops(curves, target, ops, key_prefix=0.0, n_label='n', k_label='k', method='linear', "
        "robust=False, fh_d=3, strict=False)");
    auto a = py::bind<10>(sig, args, nargs, kwnames);
    // The store is shared with the StoreBackend, so a later "store" op adds curves the provider
    // reads from the same store.
    auto store = std::make_shared<sw::OpticalWeaver>(128);
    if (!PyList_Check(a[0])) py::raise_value_error("curves must be a list");
    for (Py_ssize_t i = 0; i < PyList_Size(a[0]); ++i) store_curve(*store, PyList_GetItem(a[0], i));
    weaver::WeaverSettings s;
    // Each setting keeps its WeaverSettings default unless its argument was given.
    if (a.given(3)) s.key_prefix = py::to_f64(a[3], "key_prefix");
    if (a.given(4)) s.n_label = py::to_string(a[4], "n_label");
    if (a.given(5)) s.k_label = py::to_string(a[5], "k_label");
    if (a.given(6)) s.method = py::to_string(a[6], "method");
    if (a.given(7)) s.robust = py::to_bool(a[7], "robust");
    if (a.given(8)) s.fh_d = py::to_u64(a[8], "fh_d");
    if (a.given(9)) s.strict = py::to_bool(a[9], "strict");
    weaver::WeaverProvider p(std::make_shared<weaver::StoreBackend>(store), py::to_f64_seq(a[1], "target"),
                             std::move(s));
    return run_ops(p, a[2], [&](const Op& op) {
        // fetch has three outcomes: an error, returned as text; an empty result, returned as None;
        // or values, returned as a list.
        if (op.kind() == "fetch") {
            auto r = p.fetch(op.text(1), op.text(2));
            if (!r.ok()) return py::from_string(r.error().message);
            if (!*r) return py::Ref::borrow(Py_None);
            return py::list_from_f64(**r);
        }
        if (op.kind() == "is_exact") return py::from_bool(p.is_exact(op.text(1)));
        // The state-changing ops fall through to the final return and yield None.
        if (op.kind() == "set_target") p.set_target(py::to_f64_seq(op[1], "target"));
        else if (op.kind() == "strict") p.set_strict(py::to_bool(op[1], "strict"));
        else if (op.kind() == "invalidate") p.invalidate(op.opt_text(1));
        else if (op.kind() == "cached") return py::from_u64(p.cached());
        else if (op.kind() == "store") store_curve(*store, op[1]);
        else unknown_op(op);
        return py::Ref::borrow(Py_None);
    });
}

// Registration runs at static initialisation. Because && short-circuits, if one add returns false
// the hooks after it are not registered.
const bool registered =
    quorvel_hooks::add(py::method_def("spec_evaluate", py::entry<spec_evaluate>, "spec_evaluate(doc, wavelength_nm)",
                                      "Reads a material spec from JSON text and evaluates it.")) &&
    quorvel_hooks::add(py::method_def("dict_provider_ops", py::entry<dict_provider_ops>,
                                      "dict_provider_ops(entries, grid, ops)",
                                      "Builds a DictProvider and runs a list of operations on it.")) &&
    quorvel_hooks::add(py::method_def("spec_provider_ops", py::entry<spec_provider_ops>,
                                      "spec_provider_ops(entries, grid, ops)",
                                      "Builds a SpecProvider and runs a list of operations on it.")) &&
    quorvel_hooks::add(py::method_def("weaver_provider_ops", py::entry<weaver_provider_ops>,
                                      "weaver_provider_ops(curves, target, ops, key_prefix=0.0, n_label='n', "
                                      "k_label='k', method='linear', robust=False, fh_d=3, strict=False)",
                                      "Stores curves in a fresh OpticalWeaver, builds a WeaverProvider over it and "
                                      "runs a list of operations on it."));

}  // namespace

// Test hooks for the merit core's pieces that the optimisers use without a
// Python face: the colour demand's derivatives per spectrum sample and the
// chain-rule terms of one residual.
#include <string>

#include "bind/numpy.hpp"
#include "merit/compile.hpp"
#include "merit/residuals.hpp"
#include "synthesis/working_set.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace syn = qv::synthesis;

// (residual, grid indices, d objective / d sample) of the first colour
// demand of a compiled document on one spectrum.
py::Ref synthesis_color_gradient(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The signature object is built once and shared by every call; bind<3> checks the vectorcall
    // arguments against its three names and yields them in signature order.
    static const py::Signature sig("synthesis_color_gradient(request_json, spectrum, grid)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "request_json");
    // Both arrays must be one-dimensional and contiguous; a strided view raises TypeError here
    // instead of reaching the evaluator.
    const auto spectrum = py::to_array<double>(a[1], "spectrum", 1).span(py::NonContiguous::TypeError);
    const auto grid = py::to_array<double>(a[2], "grid", 1).span(py::NonContiguous::TypeError);
    // unwrap turns a failed parse or compile result into a Python exception, so a malformed
    // document stops before any colour is evaluated.
    const syn::TargetSet set = py::unwrap(syn::read_target_set(text));
    const syn::MeritSpec spec = py::unwrap(syn::compile_merit_spec(set));
    // Only the first colour demand is ever evaluated; a document without one raises ValueError
    // instead of indexing an empty list.
    if (spec.color_demands().empty()) py::raise_value_error("no colour demand");
    // The evaluation yields the residual and a sparse gradient of (grid index, derivative) pairs,
    // and only the indices it lists are returned.
    const syn::ColorEvaluation ev = py::unwrap(syn::eval_color_covered(spec.color_demands()[0], spectrum, grid));
    // The pairs are split into two parallel arrays of equal length, with indices stored as
    // doubles, so a pair (12, -0.3) becomes index[i] = 12.0 and value[i] = -0.3.
    qv::Buffer<double> index(ev.gradient.size()), value(ev.gradient.size());
    for (std::size_t i = 0; i < ev.gradient.size(); ++i) {
        index[i] = static_cast<double>(ev.gradient[i].first);
        value[i] = ev.gradient[i].second;
    }
    // PyTuple_SetItem steals the reference it is given, so each item is released into the tuple
    // while out keeps ownership of the tuple itself.
    py::Ref out = py::check_ref(PyTuple_New(3));
    py::check_status(PyTuple_SetItem(out.get(), 0, py::from_f64(ev.residual).release()));
    py::check_status(PyTuple_SetItem(out.get(), 1, py::adopt(std::move(index)).release()));
    py::check_status(PyTuple_SetItem(out.get(), 2, py::adopt(std::move(value)).release()));
    return out;
}

// push_terms over (curve, value) entries; returns [(row, column, value, curve), ...].
py::Ref synthesis_push_terms(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("synthesis_push_terms(curves, values, row, column, split, scale)");
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    const auto curves = py::to_array<double>(a[0], "curves", 1).span(py::NonContiguous::TypeError);
    const auto values = py::to_array<double>(a[1], "values", 1).span(py::NonContiguous::TypeError);
    // Entry i pairs curves[i] with values[i], so the two arrays must match in length.
    if (curves.size() != values.size()) py::raise_value_error("curves and values differ in length");
    qv::vec<syn::Sensitivity> entries;
    // Curve codes arrive as doubles and are truncated toward zero into an 8-bit code, so 2.0
    // becomes curve 2.
    for (std::size_t i = 0; i < values.size(); ++i)
        entries.push_back({static_cast<std::uint8_t>(curves[i]), values[i]});
    // Only column and, when split is not None, split come from the arguments; every other
    // descriptor field keeps its default.
    syn::ParamDescriptor p;
    p.column = py::to_u64(a[3], "column");
    if (a[4] != Py_None) p.split = py::to_f64(a[4], "split");
    qv::vec<syn::JacobianTerm> terms;
    // terms starts empty, so the returned list holds exactly what push_terms appends for this one
    // row.
    syn::push_terms(terms, entries, py::to_u64(a[2], "row"), p, py::to_f64(a[5], "scale"));
    py::Ref out = py::check_ref(PyList_New(0));
    for (const auto& t : terms) {
        // "(KKdi)" builds each item as a 4-tuple of row and column as unsigned long long, the
        // value as a double and the curve as an int.
        py::Ref item = py::check_ref(Py_BuildValue("(KKdi)", static_cast<unsigned long long>(t.row),
                                                   static_cast<unsigned long long>(t.column), t.value, int(t.curve)));
        py::check_status(PyList_Append(out.get(), item.get()));
    }
    return out;
}

// The working-set bounds of the design calls, in bytes, for a shape.
py::Ref synthesis_working_set(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(
        "synthesis_working_set(kind, n_points, n_wavelengths, n_rows, n_par, n_residuals, phase)");
    // All seven arguments are converted on every call, even though needle_targets reads only
    // n_points.
    auto a = py::bind<7>(sig, args, nargs, kwnames);
    const std::string kind = py::to_string(a[0], "kind");
    syn::WorkShape s;
    s.n_points = py::to_usize(a[1], "n_points");
    s.n_wavelengths = py::to_usize(a[2], "n_wavelengths");
    s.n_rows = py::to_usize(a[3], "n_rows");
    s.n_par = py::to_usize(a[4], "n_par");
    s.n_residuals = py::to_usize(a[5], "n_residuals");
    s.phase = py::to_bool(a[6], "phase");
    // Kinds are compared as exact strings in this order, and the first match returns its byte
    // bound as a Python int.
    if (kind == "needle_targets") return py::from_u64(syn::needle_targets_bytes(s.n_points));
    if (kind == "simulation") return py::from_u64(syn::simulation_bytes(s));
    if (kind == "deposit_simulation") return py::from_u64(syn::deposit_simulation_bytes(s));
    if (kind == "refinement") return py::from_u64(syn::refinement_bytes(s));
    if (kind == "least_squares") return py::from_u64(syn::least_squares_bytes(s));
    if (kind == "run") return py::from_u64(syn::run_bytes(s));
    // Any other kind raises ValueError naming the kind.
    py::raise_value_error("unknown kind " + kind);
}

// Each hook is added to the quorvel_hooks table while these namespace-scope constants are
// initialised; the stored bool is the result of add.
const bool registered_working_set = quorvel_hooks::add(py::method_def(
    "synthesis_working_set", py::entry<synthesis_working_set>,
    "synthesis_working_set(kind, n_points, n_wavelengths, n_rows, n_par, n_residuals, phase)",
    "Working-set bound (bytes) of a design call: needle_targets, simulation, deposit_simulation, refinement, least_squares, run."));
const bool registered_gradient = quorvel_hooks::add(py::method_def(
    "synthesis_color_gradient", py::entry<synthesis_color_gradient>,
    "synthesis_color_gradient(request_json, spectrum, grid)",
    "Residual, kept grid indices and per-sample objective derivatives of the first colour demand of a document."));
const bool registered_terms = quorvel_hooks::add(py::method_def(
    "synthesis_push_terms", py::entry<synthesis_push_terms>,
    "synthesis_push_terms(curves, values, row, column, split, scale)",
    "The Jacobian terms push_terms appends for one residual row."));

}  // namespace

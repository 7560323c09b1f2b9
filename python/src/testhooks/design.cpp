// Test hooks for the design stack and its evaluation context, which reach
// Python only through the pipeline classes: building a stack from rows, its
// edits and clamp pass, the solver arrays, simulation with deposits, the
// merit, the analytic and finite-difference Jacobians of a refinement and a
// refinement itself.
//
// A row is a tuple (name, nk complex128 array, thickness, coherent,
// rough_type, rough_val, optimize, needle). A stack is a dict with "ambient",
// "substrate", "films" (list of rows) and optionally "spans" (list of
// (start, end, logical, slice, bulk_start)) and "recipes" (list of bools: a
// span with an empty recipe); hooks return stacks in the same form with
// "num_wavs". A context is a dict with "wavelengths", "angles" (degrees),
// "spec" (a target-set JSON document), and optionally "config" (least-squares
// overrides), "clamp_min", "clamp_max" and "policy".
#include <string>

#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/containers.hpp"
#include "bind/sequence.hpp"
#include "core/json/reader.hpp"
#include "synthesis/cleanup.hpp"
#include "merit/compile.hpp"
#include "synthesis/deposit_jacobian.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/stack_assembly.hpp"
#include "synthesis/fd_jacobian.hpp"
#include "synthesis/inflate.hpp"
#include "merit/target_set.hpp"
#include "synthesis/thickness_refine.hpp"
#include "synthesis/thickness_trials.hpp"
#include "testhooks/hooks.hpp"
#include "testhooks/lsq_args.hpp"

namespace {

namespace syn = qv::synthesis;

// The items of a sequence as new references.
qv::vec<py::Ref> seq_items(PyObject* o, const char* what) {
    // PySequence_Size returns -1 with a Python exception already set when the object is not a
    // sequence, so the error is rethrown as PyErrSet rather than raised afresh.
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw py::PyErrSet();
    qv::vec<py::Ref> out;
    // PySequence_GetItem hands back a new reference, and check_ref wraps it, so the returned
    // vector owns one reference per item in sequence order.
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py::check_ref(PySequence_GetItem(o, i)));
    return out;
}

// An optional key that is absent gives an empty Ref, which callers test with `if (v)`. A key that
// is present with the value None gives a Ref holding None, so callers that accept None must check
// for Py_None themselves.
py::Ref item(PyObject* dict, const char* key, bool required = true) {
    py::Ref v = py::dict_item(dict, key);
    if (!v && required) py::raise(PyExc_KeyError, key);
    return v;
}

// Unpacks the eight-field row tuple in the order documented at the top. The nk array is copied
// whatever its memory layout and converted entry by entry from qv::Complex (re, im) into the
// NkRow, which the LayerSpec then holds through a shared pointer to const.
syn::LayerSpec row_arg(PyObject* o) {
    auto it = py::tuple_items<8>(o, "row");
    syn::LayerSpec r;
    r.material = syn::make_shared_name(py::to_string(it[0], "name"));
    // Passing 1 to to_array demands a one-dimensional array.
    const qv::vec<qv::Complex> nk = py::copy_1d_any_layout(py::to_array<qv::Complex>(it[1], "nk", 1));
    syn::NkRow row;
    row.reserve(nk.size());
    for (const qv::Complex& z : nk) row.emplace_back(z.re, z.im);
    r.nk = std::make_shared<const syn::NkRow>(std::move(row));
    r.thickness = py::to_f64(it[2], "thickness");
    r.coherent = py::to_bool(it[3], "coherent");
    r.rough_type = py::to_i32(it[4], "rough_type");
    r.rough_val = py::to_f64(it[5], "rough_val");
    r.optimize = py::to_bool(it[6], "optimize");
    r.needle = py::to_bool(it[7], "needle");
    return r;
}

// Inverse of row_arg. The name and index come from r.name() and r.index() rather than from the
// fields row_arg fills, and each index entry is converted back to qv::Complex so a complex128
// array can be built.
py::Ref row_result(const syn::LayerSpec& r) {
    const auto nk = r.index();
    qv::vec<qv::Complex> z;
    z.reserve(nk.size());
    for (const auto& v : nk) z.push_back({v.real(), v.imag()});
    // rough_type goes out as a Python int through from_i64, although row_arg read it as an i32.
    return py::tuple_of({py::from_string(r.name()), py::array_from(std::span<const qv::Complex>(z)),
                         py::from_f64(r.thickness), py::from_bool(r.coherent), py::from_i64(r.rough_type),
                         py::from_f64(r.rough_val), py::from_bool(r.optimize), py::from_bool(r.needle)});
}

qv::vec<syn::LayerSpec> rows_arg(PyObject* seq) {
    qv::vec<syn::LayerSpec> out;
    // Rows keep the order of the Python list, so film index i in the stack is item i of "films".
    for (const py::Ref& r : seq_items(seq, "films")) out.push_back(row_arg(r.get()));
    return out;
}

// Rejects anything but a dict. It then picks between two constructors: without "spans" (or with
// "spans" set to None) the stack comes from with_films, and otherwise it comes from from_parts
// with the spans and recipes.
syn::DesignStack stack_arg(PyObject* o) {
    if (!PyDict_Check(o)) py::raise_type_error("argument 'stack': expected a dict");
    syn::LayerSpec amb = row_arg(item(o, "ambient").get());
    syn::LayerSpec sub = row_arg(item(o, "substrate").get());
    qv::vec<syn::LayerSpec> films = rows_arg(item(o, "films").get());
    const py::Ref spans_o = item(o, "spans", false);
    // In this branch "recipes" is never read, even if it is present.
    if (!spans_o || spans_o.get() == Py_None)
        return py::unwrap(syn::DesignStack::with_films(std::move(amb), std::move(sub), std::move(films)));
    qv::vec<syn::Span> spans;
    for (const py::Ref& r : seq_items(spans_o.get(), "spans")) {
        auto s = py::tuple_items<5>(r.get(), "span");
        spans.push_back(syn::Span{py::to_usize(s[0], "start"), py::to_usize(s[1], "end"),
                                  py::to_usize(s[2], "logical"), py::to_bool(s[3], "slice"),
                                  py::to_usize(s[4], "bulk_start")});
    }
    // By default there is one empty recipe slot per span, meaning no span carries a recipe.
    qv::vec<std::optional<syn::SpanRecipe>> recipes(spans.size());
    // When "recipes" is given, its length replaces the span count. For example, three spans with
    // recipes [True, False] send two slots to from_parts: the first holds a default-constructed
    // recipe and the second is empty.
    if (py::Ref rec = item(o, "recipes", false); rec && rec.get() != Py_None) {
        const qv::vec<py::Ref> flags = seq_items(rec.get(), "recipes");
        recipes.assign(flags.size(), std::nullopt);
        for (std::size_t i = 0; i < recipes.size(); ++i)
            if (py::to_bool(flags[i].get(), "recipe")) recipes[i].emplace();
    }
    // Any failed construction from from_parts goes through py::unwrap, like with_films above.
    return py::unwrap(syn::DesignStack::from_parts(std::move(amb), std::move(sub), std::move(films), std::move(spans),
                                                   std::move(recipes)));
}

// Builds the dict form that stack_arg reads, plus "num_wavs", which stack_arg ignores. Each list
// is preallocated to its final size and then filled, and PyList_SetItem steals a reference, hence
// each release().
py::Ref stack_result(const syn::DesignStack& s) {
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("ambient", row_result(s.ambient));
    put("substrate", row_result(s.substrate));
    py::Ref films = py::check_ref(PyList_New(static_cast<Py_ssize_t>(s.films.size())));
    for (std::size_t i = 0; i < s.films.size(); ++i)
        PyList_SetItem(films.get(), static_cast<Py_ssize_t>(i), row_result(s.films[i]).release());
    put("films", std::move(films));
    py::Ref spans = py::check_ref(PyList_New(static_cast<Py_ssize_t>(s.spans.size())));
    // Spans and recipes are filled in one loop indexed by span, which needs s.recipes to hold at
    // least one entry per span. Only whether a recipe exists is reported, not its contents.
    py::Ref recipes = py::check_ref(PyList_New(static_cast<Py_ssize_t>(s.spans.size())));
    for (std::size_t i = 0; i < s.spans.size(); ++i) {
        const syn::Span& sp = s.spans[i];
        PyList_SetItem(spans.get(), static_cast<Py_ssize_t>(i),
                       py::tuple_of({py::from_u64(sp.start), py::from_u64(sp.end), py::from_u64(sp.logical),
                                     py::from_bool(sp.slice), py::from_u64(sp.bulk_start)})
                           .release());
        PyList_SetItem(recipes.get(), static_cast<Py_ssize_t>(i), py::from_bool(s.recipes[i].has_value()).release());
    }
    put("spans", std::move(spans));
    put("recipes", std::move(recipes));
    put("num_wavs", py::from_u64(s.num_wavs));
    return d;
}

// Turns a clamp report into a dict: the removed spans as a list of strings, and the capped-span
// and removed-row counts as ints.
py::Ref clamp_report_result(const syn::ClampReport& r) {
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    py::Ref removed = py::check_ref(PyList_New(static_cast<Py_ssize_t>(r.spans_removed.size())));
    for (std::size_t i = 0; i < r.spans_removed.size(); ++i)
        PyList_SetItem(removed.get(), static_cast<Py_ssize_t>(i), py::from_string(r.spans_removed[i]).release());
    put("spans_removed", std::move(removed));
    put("spans_capped", py::from_u64(r.spans_capped));
    put("rows_removed", py::from_u64(r.rows_removed));
    return d;
}

// Builds the Settings for an SmatrixContext from the ctx dict. The spec JSON text is first read
// into a TargetSet and then compiled into a merit spec, so both parse and compile errors surface
// here. Each optional key only overwrites the Settings default when present, and create runs on
// the finished settings.
syn::SmatrixContext context_arg(PyObject* o) {
    if (!PyDict_Check(o)) py::raise_type_error("argument 'ctx': expected a dict");
    syn::SmatrixContext::Settings s;
    s.wavelengths_nm = py::copy_1d_any_layout(py::to_array<double>(item(o, "wavelengths").get(), "wavelengths", 1));
    s.angles_deg = py::copy_1d_any_layout(py::to_array<double>(item(o, "angles").get(), "angles", 1));
    const std::string text = py::to_string(item(o, "spec").get(), "spec");
    syn::TargetSet set = py::unwrap(syn::read_target_set(text));
    s.spec = py::unwrap(syn::compile_merit_spec(set));
    // The "config" entry is looked up as optional and handed on to config_arg whether or not it
    // exists.
    s.lm = quorvel_hooks::config_arg(item(o, "config", false).get());
    if (py::Ref v = item(o, "clamp_min", false)) s.clamp_min_nm = py::to_f64(v.get(), "clamp_min");
    if (py::Ref v = item(o, "clamp_max", false)) s.clamp_max_nm = py::to_f64(v.get(), "clamp_max");
    if (py::Ref v = item(o, "policy", false))
        s.thin_layer_policy = py::unwrap(syn::parse_thin_layer_policy(py::to_string(v.get(), "policy")));
    return py::unwrap(syn::SmatrixContext::create(std::move(s)));
}

// A round trip from dict to DesignStack and back, so a test sees whatever the constructors
// normalise, plus num_wavs.
py::Ref design_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_stack(stack)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return stack_result(stack_arg(a[0]));
}

// Parses the stack, applies exactly one named edit to it, and returns (edited stack, result). The
// result stays None for insert_needle_seed, which returns nothing useful here. For any other op, a
// fails as an index or as a float before anything is applied.
py::Ref design_edit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_edit(stack, op, a=None, b=None, c=None, d=None)");
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    syn::DesignStack s = stack_arg(a[0]);
    const std::string op = py::to_string(a[1], "op");
    py::Ref result = py::Ref::borrow(Py_None);
    if (op == "remove_film") {
        // Returns the removed film as a row tuple, so a test can compare it with the input row at
        // index a.
        result = row_result(py::unwrap(s.remove_film(py::to_usize(a[2], "a"))));
    } else if (op == "merge_adjacent") {
        result = py::from_u64(s.merge_adjacent());
    } else if (op == "insert_needle_seed") {
        // The seed row comes from the parameter named c (a[4]), while a and b are read as an index
        // and a float.
        py::unwrap(s.insert_needle_seed(py::to_usize(a[2], "a"), py::to_f64(a[3], "b"), row_arg(a[4])));
    } else if (op == "clamp_all_policy") {
        // For clamp_all_policy, a and b are floats, c is the policy text, and d is a bool. The
        // policy string is parsed before the clamp runs, so a bad policy leaves the stack
        // untouched.
        const auto policy = py::unwrap(syn::parse_thin_layer_policy(py::to_string(a[4], "c")));
        result = clamp_report_result(
            py::unwrap(s.clamp_all_policy(py::to_f64(a[2], "a"), py::to_f64(a[3], "b"), policy, py::to_bool(a[5], "d"))));
    } else {
        // An unrecognised op raises ValueError, so no tuple is returned.
        py::raise_value_error("unknown op " + op);
    }
    return py::tuple_of({stack_result(s), std::move(result)});
}

// Exposes the flattened arrays the solver consumes. "indices" comes from the index container
// through span(), the others from plain vectors, and "n_rows" is the row count as an int.
py::Ref design_solver_arrays(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_solver_arrays(stack)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const syn::SolverArrays arr = stack_arg(a[0]).solver_arrays();
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("indices", py::array_from(arr.indices.span()));
    put("thicknesses", py::array_from(arr.thicknesses));
    put("incoherent_flags", py::array_from(arr.incoherent_flags));
    put("rough_types", py::array_from(arr.rough_types));
    put("rough_vals", py::array_from(arr.rough_vals));
    put("n_rows", py::from_u64(arr.n_rows));
    return d;
}

// Simulates the stack on the context's grid. It optionally asks for deposit derivatives for chosen
// film rows and returns every curve the simulation produced.
py::Ref design_simulate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_simulate(stack, ctx, deposit_rows=None)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const syn::DesignStack s = stack_arg(a[0]);
    const syn::SmatrixContext ctx = context_arg(a[1]);
    qv::vec<std::size_t> rows;
    if (a.given(2) && a[2] != Py_None)
        for (const py::Ref& v : seq_items(a[2], "deposit_rows")) rows.push_back(py::to_usize(v.get(), "deposit_rows"));
    // Every deposit row is checked against film_count before any simulation work. For example,
    // with 4 films, row 4 raises ValueError while rows 0 to 3 pass.
    for (std::size_t r : rows)
        if (r >= s.film_count()) py::raise_value_error("deposit row outside the films");
    syn::DepositRequest request;
    request.deposit_rows = rows;
    // The lambda reads only C++ objects built above (s, ctx, request), so it touches no Python
    // state while running under without_gil.
    syn::Simulation sim = py::unwrap(py::without_gil([&] { return ctx.simulate_with_deposits(s, request); }));
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("angles", py::array_from(qv::spectralweave::view(sim.curves.angles)));
    put("wavelengths", py::array_from(qv::spectralweave::view(sim.curves.wavelengths)));
    put("total_d", py::from_f64(sim.curves.total_d));
    put("n_front", py::from_f64(sim.curves.n_front));
    put("n_back", py::from_f64(sim.curves.n_back));
    // Keys appear only for curves the simulation holds: an intensity curve that is empty is left
    // out rather than set to None. Complex curves are added under the curve name plus "_c" only
    // when complex_row is non-null and its row is non-empty.
    for (syn::CurveId c : {syn::CurveId::Rs, syn::CurveId::Rp, syn::CurveId::Ru, syn::CurveId::Ts, syn::CurveId::Tp,
                           syn::CurveId::Tu}) {
        const auto& row = sim.curves.intensity(c);
        if (row) put(std::string(syn::curve_name(c)).c_str(), py::array_from(qv::spectralweave::view(row)));
        const auto* z = sim.curves.complex_row(c);
        if (z != nullptr && *z) {
            const auto v = syn::view(*z);
            qv::vec<qv::Complex> out;
            for (const auto& x : v) out.push_back({x.real(), x.imag()});
            put((std::string(syn::curve_name(c)) + "_c").c_str(), py::array_from(std::span<const qv::Complex>(out)));
        }
    }
    // Each deposit array is one flat buffer returned with shape (n_points, n_par). For example,
    // n_points 40 and n_par 3 give 40×3 arrays from 120 values each.
    if (sim.deposits) {
        const auto& dep = *sim.deposits;
        put("dRs", py::array_from(std::span<const double>(dep.rs), {dep.n_points, dep.n_par}));
        put("dRp", py::array_from(std::span<const double>(dep.rp), {dep.n_points, dep.n_par}));
        put("dTs", py::array_from(std::span<const double>(dep.ts), {dep.n_points, dep.n_par}));
        put("dTp", py::array_from(std::span<const double>(dep.tp), {dep.n_points, dep.n_par}));
    }
    return d;
}

// The merit alone, as a float, computed outside the GIL on a freshly built stack and context.
py::Ref design_merit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_merit(stack, ctx)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const syn::DesignStack s = stack_arg(a[0]);
    const syn::SmatrixContext ctx = context_arg(a[1]);
    return py::from_f64(py::unwrap(py::without_gil([&] { return ctx.evaluate_merit(s); })));
}

// The stack, the context, the refinement's parameters and a point x of
// them (default: the stack's values) of (stack, ctx, x=None).
struct RefinePoint {
    // The stack exactly as parsed; x is never written into it, and callers apply x to clones.
    syn::DesignStack stack;
    syn::SmatrixContext ctx;
    // One parameter per value the refinement may vary, as chosen by build_params from the stack.
    qv::vec<syn::Param> params;
    // Point of evaluation, always the same length as params.
    qv::vec<double> x;
};

// Templated on the bound-argument type so that both the three-argument and four-argument bindings
// can share it. Arguments 0 to 2 are stack, ctx and an optional x.
template <class Args>
RefinePoint refine_point(const Args& a) {
    syn::DesignStack s = stack_arg(a[0]);
    syn::SmatrixContext ctx = context_arg(a[1]);
    qv::vec<syn::Param> params = syn::build_params(s);
    // A stack with nothing to optimise raises ValueError here, before any Jacobian or trial work.
    if (params.empty()) py::raise_value_error("no parameters");
    qv::vec<double> x = syn::param_values(s, params);
    if (a.given(2) && a[2] != Py_None) {
        x = py::copy_1d_any_layout(py::to_array<double>(a[2], "x", 1));
        // An explicit x must have one value per parameter. For example, 4 parameters with an x of
        // length 3 raises ValueError.
        if (x.size() != params.size()) py::raise_value_error("x does not match the parameters");
    }
    return {std::move(s), std::move(ctx), std::move(params), std::move(x)};
}

// The refinement's parameters at the stack's values, its residuals there,
// and both Jacobians (the analytic one None when the source declines).
py::Ref design_jacobian(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The result shapes follow the residual count. With 50 residuals and 3 parameters, the
    // finite-difference Jacobian is 50×3, while the analytic one takes its row count from the
    // fill.
    static const py::Signature sig("design_jacobian(stack, ctx, x=None)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const auto [s, ctx, params, x] = refine_point(a);
    // Each call clones the base stack and applies xv only to the clone's films. Repeated
    // evaluations at shifted points therefore never accumulate edits on s. Any error from apply,
    // simulate or residuals returns as a Status.
    auto residual = [&](std::span<const double> xv, qv::vec<double>& out) -> qv::Status {
        syn::DesignStack trial = s.clone();
        QV_TRY(syn::apply_params(trial.films, params, xv));
        QV_ASSIGN_OR_RETURN(syn::SimCurves sim, ctx.simulate(trial));
        return ctx.residuals_of(sim, out);
    };
    qv::vec<double> r, fd, an;
    bool filled = false;
    std::size_t rows = 0;
    py::unwrap(py::without_gil([&]() -> qv::Status {
        // The residuals at x are computed first, and r.size() later gives the finite-difference
        // Jacobian its row count.
        QV_TRY(residual(x, r));
        QV_TRY(syn::build_jacobian(residual, x, fd));
        syn::DepositJacobian source(ctx, s, params);
        // The analytic source may decline. Then filled stays false and the fourth result is None,
        // whatever an holds.
        QV_ASSIGN_OR_RETURN(const syn::JacobianFill f, source.fill(x, an));
        filled = f.filled;
        rows = f.rows;
        return qv::Status::success();
    }));
    const std::size_t n = params.size();
    // rows comes from the fill itself, not from r.size(), so the analytic shape is whatever the
    // source reports.
    py::Ref analytic = filled ? py::array_from(std::span<const double>(an), {rows, n}) : py::Ref::borrow(Py_None);
    return py::tuple_of({py::array_from(std::span<const double>(x)), py::array_from(std::span<const double>(r)),
                         py::array_from(std::span<const double>(fd), {r.size(), n}), std::move(analytic)});
}

// The refinement takes s by reference. The stack returned is s as it stands after the call,
// together with the final merit.
py::Ref design_refine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_refine(stack, ctx)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    syn::DesignStack s = stack_arg(a[0]);
    syn::SmatrixContext ctx = context_arg(a[1]);
    syn::RefineOutcome r =
        py::unwrap(py::without_gil([&] { return syn::optimize_thicknesses_report(ctx, s); }));
    // The report is optional and becomes None when the refinement produced none.
    py::Ref report = r.report ? quorvel_hooks::report_dict(*r.report) : py::Ref::borrow(Py_None);
    // The clamp report is read from the context after the refinement, so it describes clamping
    // done during this run.
    return py::tuple_of(
        {stack_result(s), py::from_f64(r.merit), std::move(report), clamp_report_result(ctx.clamp_report())});
}

// The refinement's residuals and the merit at x (default: the stack's
// values) both from a simulation of the edited stack and from the
// refinement's trials: (x, residuals simulated, residuals of the trials,
// merit simulated, merit of the trials). With `meanwhile`, the trials'
// residuals at x are read from its curves kept while the trials evaluate
// the residuals at `meanwhile`.
py::Ref design_trials(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both paths are evaluated at the same x inside a single without_gil block. A mismatch between
    // the simulated and trial residuals or merits then points at the trials machinery.
    static const py::Signature sig("design_trials(stack, ctx, x=None, meanwhile=None)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const auto [s, ctx, params, x] = refine_point(a);
    std::optional<qv::vec<double>> meanwhile;
    if (a.given(3) && a[3] != Py_None) {
        meanwhile = py::copy_1d_any_layout(py::to_array<double>(a[3], "meanwhile", 1));
        // meanwhile is length-checked like x, before any evaluation.
        if (meanwhile->size() != params.size()) py::raise_value_error("meanwhile does not match the parameters");
    }
    qv::vec<double> r_sim, r_trials;
    double merit_sim = 0.0, merit_trials = 0.0;
    py::unwrap(py::without_gil([&]() -> qv::Status {
        // The reference path clones the stack, applies x, simulates, and takes residuals and merit
        // from that edited trial stack.
        syn::DesignStack trial = s.clone();
        QV_TRY(syn::apply_params(trial.films, params, x));
        QV_ASSIGN_OR_RETURN(const syn::SimCurves sim, ctx.simulate(trial));
        QV_TRY(ctx.residuals_of(sim, r_sim));
        QV_ASSIGN_OR_RETURN(merit_sim, ctx.evaluate_merit(trial));
        // The solver is built from the unedited stack s, not from the trial, and is moved into the
        // trials object, which then varies parameters itself.
        QV_ASSIGN_OR_RETURN(qv::smatrix::Solver rows, ctx.solver_for(s));
        const syn::ThicknessTrials trials(ctx, s, params, std::move(rows));
        if (meanwhile) {
            // The curves at x are held first. The residuals at meanwhile are then evaluated and
            // discarded, and only afterwards are residuals read from the held curves. Agreement of
            // r_trials with r_sim shows the held curves still match x after that evaluation.
            QV_ASSIGN_OR_RETURN(const syn::SimCurves held, trials.curves(x));
            qv::vec<double> r_meanwhile;
            QV_TRY(trials.residuals(*meanwhile, r_meanwhile));
            QV_TRY(ctx.residuals_of(held, r_trials));
        } else {
            QV_TRY(trials.residuals(x, r_trials));
        }
        // The trials' merit is taken of the edited trial stack, so it is directly comparable with
        // merit_sim.
        QV_ASSIGN_OR_RETURN(merit_trials, trials.merit_of(trial));
        return qv::Status::success();
    }));
    return py::tuple_of({py::array_from(std::span<const double>(x)), py::array_from(std::span<const double>(r_sim)),
                         py::array_from(std::span<const double>(r_trials)), py::from_f64(merit_sim),
                         py::from_f64(merit_trials)});
}

// Cleans the stack in place. min_nm and max_removals stay empty when omitted or None, leaving
// their choice to cleanup_design. The result is the cleaned stack, a record of counts and merits,
// and the context's clamp report read after the cleanup.
py::Ref design_cleanup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_cleanup(stack, ctx, min_nm=None, max_removals=None)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    syn::DesignStack s = stack_arg(a[0]);
    syn::SmatrixContext ctx = context_arg(a[1]);
    std::optional<double> min_nm;
    std::optional<std::uint64_t> max_removals;
    if (a.given(2) && a[2] != Py_None) min_nm = py::to_f64(a[2], "min_nm");
    if (a.given(3) && a[3] != Py_None) max_removals = py::to_u64(a[3], "max_removals");
    const syn::CleanupResult r =
        py::unwrap(py::without_gil([&] { return syn::cleanup_design(ctx, s, min_nm, max_removals); }));
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("merit_before", py::from_f64(r.merit_before));
    put("merit_after", py::from_f64(r.merit_after));
    put("layers_before", py::from_u64(r.layers_before));
    put("layers_after", py::from_u64(r.layers_after));
    put("layers_removed_thin", py::from_u64(r.layers_removed_thin));
    put("layers_merged", py::from_u64(r.layers_merged));
    return py::tuple_of({stack_result(s), std::move(d), clamp_report_result(ctx.clamp_report())});
}

// Inflates the stack in place on the context's own wavelengths. max_layers is required but may be
// None, which passes an empty limit. addon_qwot and reference_wl are plain floats.
py::Ref design_inflate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("design_inflate(stack, ctx, max_layers, addon_qwot, reference_wl)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    syn::DesignStack s = stack_arg(a[0]);
    syn::SmatrixContext ctx = context_arg(a[1]);
    std::optional<std::uint64_t> max_layers;
    if (a[2] != Py_None) max_layers = py::to_u64(a[2], "max_layers");
    const double addon = py::to_f64(a[3], "addon_qwot");
    const double ref = py::to_f64(a[4], "reference_wl");
    // The context's wavelengths are copied into a vector before the GIL is released and passed to
    // inflate_design alongside the context.
    const qv::vec<double> wl(ctx.wavelengths().begin(), ctx.wavelengths().end());
    const syn::InflateResult r =
        py::unwrap(py::without_gil([&] { return syn::inflate_design(ctx, s, wl, max_layers, addon, ref); }));
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("merit_before", py::from_f64(r.merit_before));
    put("merit_after", py::from_f64(r.merit_after));
    put("total_thickness_before", py::from_f64(r.total_thickness_before));
    put("total_thickness_after", py::from_f64(r.total_thickness_after));
    put("layer_count", py::from_u64(r.layer_count));
    put("addon_qwot", py::from_f64(r.addon_qwot));
    put("reference_wavelength", py::from_f64(r.reference_wavelength));
    return py::tuple_of({stack_result(s), std::move(d)});
}

// The same complex-array-to-NkRow conversion as in row_arg, returned by value for callers that own
// the row directly.
syn::NkRow nk_row_arg(PyObject* o, const char* param) {
    const qv::vec<qv::Complex> z = py::copy_1d_any_layout(py::to_array<qv::Complex>(o, param, 1));
    syn::NkRow row;
    row.reserve(z.size());
    for (const qv::Complex& v : z) row.emplace_back(v.re, v.im);
    return row;
}

// Reads one film dict for assembly. name, nk and d_nm are required. Every other key overwrites the
// ArrayFilm default only when present, and a present value must convert, so None is accepted only
// for "gradient".
syn::ArrayFilm array_film_arg(PyObject* o) {
    if (!PyDict_Check(o)) py::raise_type_error("a film must be a dict");
    syn::ArrayFilm f;
    f.name = py::to_string(item(o, "name").get(), "name");
    f.nk = nk_row_arg(item(o, "nk").get(), "nk");
    f.d_nm = py::to_f64(item(o, "d_nm").get(), "d_nm");
    if (py::Ref v = item(o, "roughness", false)) f.roughness = py::to_f64(v.get(), "roughness");
    if (py::Ref v = item(o, "rough_type", false)) f.rough_type = py::to_i32(v.get(), "rough_type");
    if (py::Ref v = item(o, "inhomogen", false)) f.inhomogen = py::to_bool(v.get(), "inhomogen");
    if (py::Ref v = item(o, "inh_delta", false)) f.inh_delta = py::to_f64(v.get(), "inh_delta");
    if (py::Ref v = item(o, "interface", false)) f.interface = py::to_bool(v.get(), "interface");
    if (py::Ref v = item(o, "interface_thickness", false)) f.interface_thickness = py::to_f64(v.get(), "interface_thickness");
    if (py::Ref v = item(o, "optimize", false)) f.optimize = py::to_bool(v.get(), "optimize");
    if (py::Ref v = item(o, "needle", false)) f.needle = py::to_bool(v.get(), "needle");
    if (py::Ref v = item(o, "coherent", false)) f.coherent = py::to_bool(v.get(), "coherent");
    if (py::Ref v = item(o, "gradient", false); v && v.get() != Py_None) {
        // (GradientSpec JSON text, nk_b)
        auto g = py::tuple_items<2>(v.get(), "gradient");
        // The JSON text is parsed, then deserialized into a GradientSpec, and each failure raises
        // through unwrap. The spec supplies the materials, mode, sublayer count and ema, while the
        // second material's nk comes from the tuple's array.
        const std::string text = py::to_string(g[0], "gradient");
        const qv::structure::GradientSpec spec =
            py::unwrap(qv::structure::GradientSpec::deserialize(py::unwrap(qv::json::parse(text))));
        f.gradient = syn::ArrayGradient{spec.material_a, spec.material_b, nk_row_arg(g[1], "nk_b"), spec.mode,
                                        spec.sublayers, spec.ema};
    }
    return f;
}

// Assembly from film dicts; with `scale` = (span, factor) the rows of that
// span are then multiplied by factor and the profiles refreshed.
py::Ref design_assemble(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The ambient and substrate are named "air" and "sub", and the grid is the wavelengths
    // argument, not a context. The empty brace argument is passed as is to assemble_stack.
    static const py::Signature sig("design_assemble(ambient_nk, substrate_nk, films, wavelengths, scale=None)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    syn::NkRow amb = nk_row_arg(a[0], "ambient_nk");
    syn::NkRow sub = nk_row_arg(a[1], "substrate_nk");
    qv::vec<syn::ArrayFilm> films;
    for (const py::Ref& r : seq_items(a[2], "films")) films.push_back(array_film_arg(r.get()));
    const qv::vec<double> wl = py::copy_1d_any_layout(py::to_array<double>(a[3], "wavelengths", 1));
    syn::BuiltStack built = py::unwrap(
        syn::assemble_stack("air", std::move(amb), "sub", std::move(sub), films, {}, wl));
    if (a.given(4) && a[4] != Py_None) {
        auto sc = py::tuple_items<2>(a[4], "scale");
        const std::size_t k = py::to_usize(sc[0], "span");
        const double factor = py::to_f64(sc[1], "factor");
        // The span index must be below the span count; otherwise ValueError is raised and nothing
        // is scaled.
        if (k >= built.stack.spans.size()) py::raise_value_error("span out of range");
        // Rows start up to end minus one are scaled. For example, span (2, 5) with factor 1.5
        // turns films 2, 3 and 4 from 100 nm to 150 nm each, and refresh_profiles then runs once
        // on the whole stack.
        for (std::size_t r = built.stack.spans[k].start; r < built.stack.spans[k].end; ++r)
            built.stack.films[r].thickness *= factor;
        py::unwrap(built.stack.refresh_profiles());
    }
    py::Ref warnings = py::check_ref(PyList_New(static_cast<Py_ssize_t>(built.warnings.size())));
    for (std::size_t i = 0; i < built.warnings.size(); ++i)
        PyList_SetItem(warnings.get(), static_cast<Py_ssize_t>(i), py::from_string(built.warnings[i]).release());
    py::Ref d = stack_result(built.stack);
    // One entry per recipe slot: the recipe's built_thickness as a float, or None where the slot
    // is empty. It is read after any scaling.
    py::Ref built_t = py::check_ref(PyList_New(static_cast<Py_ssize_t>(built.stack.recipes.size())));
    for (std::size_t i = 0; i < built.stack.recipes.size(); ++i) {
        const auto& rec = built.stack.recipes[i];
        PyList_SetItem(built_t.get(), static_cast<Py_ssize_t>(i),
                       (rec ? py::from_f64(rec->built_thickness) : py::Ref::borrow(Py_None)).release());
    }
    // PyDict_SetItemString does not steal, so built_t keeps its own reference, which is released
    // when it goes out of scope.
    py::check_status(PyDict_SetItemString(d.get(), "built_thickness", built_t.get()));
    return py::tuple_of({std::move(d), std::move(warnings)});
}

// Caps the analytic Jacobian's deposit slabs at `blocks` blocks of eight
// points (0 lifts the cap) until the next call: the grid is split evenly
// into the fewest slabs under it.
py::Ref design_deposit_slab_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No other hook here resets the limit. A test that sets it affects every later design_jacobian
    // call until a 0 is passed. The hook itself returns None.
    static const py::Signature sig("design_deposit_slab_limit(blocks)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    syn::set_slab_block_limit(py::to_usize(a[0], "blocks"));
    return py::Ref::borrow(Py_None);
}

// Each flag is initialised by quorvel_hooks::add during static initialisation of this file, so
// every hook is registered without being called. The strings give the Python name, the call
// signature and the docstring.
const bool registered_stack = quorvel_hooks::add(py::method_def(
    "design_stack", py::entry<design_stack>, "design_stack(stack)",
    "A design stack built from rows (with_films, or from_parts when spans are given), returned as a dict."));
const bool registered_edit = quorvel_hooks::add(py::method_def(
    "design_edit", py::entry<design_edit>, "design_edit(stack, op, a=None, b=None, c=None, d=None)",
    "(edited stack, result) of remove_film(a), merge_adjacent(), insert_needle_seed(a, b, c) or "
    "clamp_all_policy(a, b, c, d)."));
const bool registered_arrays = quorvel_hooks::add(py::method_def(
    "design_solver_arrays", py::entry<design_solver_arrays>, "design_solver_arrays(stack)",
    "The stack's solver arrays as a dict."));
const bool registered_sim = quorvel_hooks::add(py::method_def(
    "design_simulate", py::entry<design_simulate>, "design_simulate(stack, ctx, deposit_rows=None)",
    "Simulated curves of the stack on the context's grid, with deposits for the given film rows."));
const bool registered_merit = quorvel_hooks::add(py::method_def(
    "design_merit", py::entry<design_merit>, "design_merit(stack, ctx)", "The context's merit of the stack."));
// The docstring's x is the default or given point, and the analytic entry is None when the deposit
// source declines.
const bool registered_jac = quorvel_hooks::add(py::method_def(
    "design_jacobian", py::entry<design_jacobian>, "design_jacobian(stack, ctx, x=None)",
    "(x, residuals, central-difference Jacobian, analytic Jacobian or None) of the stack's refinement."));
const bool registered_cleanup = quorvel_hooks::add(py::method_def(
    "design_cleanup", py::entry<design_cleanup>, "design_cleanup(stack, ctx, min_nm=None, max_removals=None)",
    "(cleaned stack, cleanup record, context clamp report)."));
const bool registered_inflate = quorvel_hooks::add(py::method_def(
    "design_inflate", py::entry<design_inflate>, "design_inflate(stack, ctx, max_layers, addon_qwot, reference_wl)",
    "(inflated stack, inflation record) on the context's wavelengths."));
const bool registered_assemble = quorvel_hooks::add(py::method_def(
    "design_assemble", py::entry<design_assemble>,
    "design_assemble(ambient_nk, substrate_nk, films, wavelengths, scale=None)",
    "(stack with 'built_thickness', warnings) assembled from film dicts; scale=(span, factor) rescales a span and "
    "refreshes the profiles."));
const bool registered_trials = quorvel_hooks::add(py::method_def(
    "design_trials", py::entry<design_trials>, "design_trials(stack, ctx, x=None, meanwhile=None)",
    "(x, residuals simulated, residuals of the refinement's trials, merit simulated, merit of the trials) at x."));
const bool registered_slabs = quorvel_hooks::add(py::method_def(
    "design_deposit_slab_limit", py::entry<design_deposit_slab_limit>, "design_deposit_slab_limit(blocks)",
    "Caps the analytic Jacobian's deposit slabs at `blocks` blocks of eight points (0 lifts the cap)."));
// Registered last; its report entry follows design_refine's optional report, None when absent.
const bool registered_refine = quorvel_hooks::add(py::method_def(
    "design_refine", py::entry<design_refine>, "design_refine(stack, ctx)",
    "(refined stack, merit, report dict or None, context clamp report) of one thickness refinement."));

}  // namespace

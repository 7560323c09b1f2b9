// Test hook for a whole design run: a stack of nondispersive films, a
// target-set JSON document, the grid, the seed of each host material, the
// pipeline and needle-cycle settings as dicts of overrides, and an optional
// progress callable hook(cycle, phase_dict) (a false result or an exception
// makes the hook fail). Returns (termination, final_mf, final_layer_count,
// final_total_thickness_nm, stagnation_detail, phases, final films), the
// films as (name, thickness, n) tuples.
#include <string>

#include "bind/containers.hpp"
#include "bind/gil.hpp"
#include "bind/numpy.hpp"
#include "merit/compile.hpp"
#include "synthesis/pipeline.hpp"
#include "merit/target_set.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace syn = qv::synthesis;

// This builds one layer whose index row holds the same n at every one of the n_w wavelengths.
// Ambient, substrate and contrast seeds are built the same way with thickness 0 and both flags
// false.
syn::LayerSpec row(const std::string& name, std::complex<double> n, double thickness, std::size_t n_w, bool optimize,
                   bool needle) {
    syn::LayerSpec r;
    r.material = syn::make_shared_name(name);
    r.nk = std::make_shared<const syn::NkRow>(n_w, n);
    r.thickness = thickness;
    r.optimize = optimize;
    r.needle = needle;
    return r;
}

qv::vec<py::Ref> items_of(PyObject* o) {
    // A size of -1 means Python has already set an error, which PyErrSet carries out.
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw py::PyErrSet();
    qv::vec<py::Ref> out;
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py::check_ref(PySequence_GetItem(o, i)));
    return out;
}

// Applies the overrides of a dict to fields by name.
template <class Apply>
void overrides(PyObject* dict, Apply&& apply) {
    // A null or None dict leaves every field at its default.
    if (dict == nullptr || dict == Py_None) return;
    // Each key must be a string. Its value goes to `apply` uninterpreted, so the caller decides
    // how to convert it.
    for (const py::DictEntry& e : py::dict_entries(dict)) apply(py::to_string(e.key.get(), "key"), e.value.get());
}

syn::PipelineConfig pipeline_config(PyObject* d) {
    // This starts from the defaults and overrides only the keys given: {"max_macro_cycles": 3}
    // changes that field alone. Any unrecognized key raises ValueError naming it.
    syn::PipelineConfig c;
    overrides(d, [&](const std::string& k, PyObject* v) {
        if (k == "max_film_layers") c.max_film_layers = py::to_u64(v, "max_film_layers");
        else if (k == "max_total_thickness_nm") c.max_total_thickness_nm = py::to_f64(v, "max_total_thickness_nm");
        else if (k == "max_macro_cycles") c.max_macro_cycles = py::to_u64(v, "max_macro_cycles");
        else if (k == "merit_target") c.merit_target = py::to_f64(v, "merit_target");
        else if (k == "clamp_min_nm") c.clamp_min_nm = py::to_f64(v, "clamp_min_nm");
        else if (k == "clamp_max_nm") c.clamp_max_nm = py::to_f64(v, "clamp_max_nm");
        else if (k == "needles_per_cycle") c.needles_per_cycle = py::to_u64(v, "needles_per_cycle");
        else if (k == "enable_cleanup") c.enable_cleanup = py::to_bool(v, "enable_cleanup");
        else if (k == "cleanup_min_nm") c.cleanup_min_nm = py::to_f64(v, "cleanup_min_nm");
        else if (k == "enable_inflate") c.enable_inflate = py::to_bool(v, "enable_inflate");
        else if (k == "stagnation_window") c.stagnation_window = py::to_u64(v, "stagnation_window");
        else if (k == "stagnation_gradient_tol") c.stagnation_gradient_tol = py::to_f64(v, "stagnation_gradient_tol");
        else if (k == "thin_layer_policy")
            c.thin_layer_policy = py::unwrap(syn::parse_thin_layer_policy(py::to_string(v, "thin_layer_policy")));
        else py::raise_value_error("unknown pipeline setting " + k);
    });
    return c;
}

syn::NeedleCycleConfig needle_config(PyObject* d) {
    syn::NeedleCycleConfig c;
    overrides(d, [&](const std::string& k, PyObject* v) {
        if (k == "max_needles") c.max_needles = py::to_u64(v, "max_needles");
        else if (k == "convergence_threshold") c.convergence_threshold = py::to_f64(v, "convergence_threshold");
        else if (k == "needle_seed_thickness_nm") c.needle_seed_thickness_nm = py::to_f64(v, "needle_seed_thickness_nm");
        else if (k == "scan_step_nm") c.scan_step_nm = py::to_f64(v, "scan_step_nm");
        else if (k == "refold_per_cycle") c.refold_per_cycle = py::to_bool(v, "refold_per_cycle");
        else py::raise_value_error("unknown needle setting " + k);
    });
    return c;
}

// An empty optional becomes None rather than a number.
py::Ref opt_f64(const std::optional<double>& v) { return v ? py::from_f64(*v) : py::Ref::borrow(Py_None); }

py::Ref cycle_dict(const syn::NeedleCycleResult& r) {
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("cycle", py::from_u64(r.cycle));
    put("merit_before", py::from_f64(r.merit_before));
    put("merit_after", py::from_f64(r.merit_after));
    put("best_p", opt_f64(r.best_p));
    put("predicted_improvement", opt_f64(r.predicted_improvement));
    put("layer_count", py::from_u64(r.layer_count));
    // The insertion becomes (film_idx, depth_into_layer_nm, material), or None when the cycle
    // inserted nothing.
    put("insertion", r.insertion ? py::tuple_of({py::from_u64(r.insertion->film_idx),
                                                 py::from_f64(r.insertion->depth_into_layer_nm),
                                                 py::from_string(*r.insertion->material)})
                                 : py::Ref::borrow(Py_None));
    put("refold_error", r.refold_error ? py::from_string(*r.refold_error) : py::Ref::borrow(Py_None));
    put("layer_budget_reached", py::from_bool(r.layer_budget_reached));
    put("insertion_withdrawn", py::from_bool(r.insertion_withdrawn));
    return d;
}

py::Ref phase_dict(const syn::PipelinePhaseResult& p) {
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("macro_cycle", py::from_u64(p.macro_cycle));
    put("mf_after_needle", py::from_f64(p.mf_after_needle));
    put("mf_after_cleanup", opt_f64(p.mf_after_cleanup));
    put("mf_after_inflate", opt_f64(p.mf_after_inflate));
    put("mf_end", py::from_f64(p.mf_end));
    put("layer_count", py::from_u64(p.layer_count));
    put("total_thickness_nm", py::from_f64(p.total_thickness_nm));
    py::Ref cycles = py::check_ref(PyList_New(0));
    // needle_results becomes a list holding one cycle_dict per needle cycle of this phase.
    for (const auto& c : p.needle_results) py::check_status(PyList_Append(cycles.get(), cycle_dict(c).get()));
    put("needle_results", std::move(cycles));
    put("cleanup", p.cleanup ? py::tuple_of({py::from_f64(p.cleanup->merit_before), py::from_f64(p.cleanup->merit_after)})
                             : py::Ref::borrow(Py_None));
    put("inflate", p.inflate ? py::tuple_of({py::from_f64(p.inflate->merit_before), py::from_f64(p.inflate->merit_after)})
                             : py::Ref::borrow(Py_None));
    // clamp_report is reduced to three counts: spans removed, spans capped and rows removed.
    put("clamp_report", p.clamp_report ? py::tuple_of({py::from_u64(p.clamp_report->spans_removed.size()),
                                                       py::from_u64(p.clamp_report->spans_capped),
                                                       py::from_u64(p.clamp_report->rows_removed)})
                                       : py::Ref::borrow(Py_None));
    return d;
}

// The pieces both hooks build from their first seven arguments.
struct RunInputs {
    syn::DesignStack stack;
    syn::SpectralInputs inputs;
    syn::ContrastMap contrast;
    syn::MeritSpec spec;
    qv::vec<double> wavelengths;
    qv::vec<double> angles;
};

// The argument layout is a[0] ambient, a[1] substrate, a[2] films, a[3] spec JSON, a[4] angles,
// a[5] wavelengths and a[6] contrast. Spans, when given, are (start, end, logical, slice,
// bulk_start) tuples.
RunInputs run_inputs(PyObject* const* a, PyObject* spans_arg = nullptr) {
    qv::vec<syn::Span> spans;
    if (spans_arg != nullptr && spans_arg != Py_None)
        for (const py::Ref& r : items_of(spans_arg)) {
            auto it = py::tuple_items<5>(r.get(), "span");
            spans.push_back(syn::Span{py::to_usize(it[0], "start"), py::to_usize(it[1], "end"),
                                      py::to_usize(it[2], "logical"), py::to_bool(it[3], "slice"),
                                      py::to_usize(it[4], "bulk_start")});
        }
    const auto angles = py::copy_1d(py::to_array<double>(a[4], "angles", 1), py::NonContiguous::TypeError);
    const auto wl = py::copy_1d(py::to_array<double>(a[5], "wavelengths", 1), py::NonContiguous::TypeError);
    // Every index row is sized to the wavelength grid, so its length matches what from_spec
    // receives.
    const std::size_t n_w = wl.size();
    syn::LayerSpec ambient = row("ambient", py::to_complex(a[0], "ambient"), 0.0, n_w, false, false);
    syn::LayerSpec substrate = row("substrate", py::to_complex(a[1], "substrate"), 0.0, n_w, false, false);
    qv::vec<syn::LayerSpec> films;
    for (const py::Ref& f : items_of(a[2])) {
        auto it = py::tuple_items<5>(f.get(), "film");
        // Each film is a (name, n, thickness, optimize, needle) tuple.
        films.push_back(row(py::to_string(it[0], "name"), py::to_complex(it[1], "n"), py::to_f64(it[2], "thickness"),
                            n_w, py::to_bool(it[3], "optimize"), py::to_bool(it[4], "needle")));
    }
    syn::ContrastMap contrast;
    // The contrast dict maps a host material name to a (seed name, seed n) pair.
    overrides(a[6], [&](const std::string& host, PyObject* v) {
        auto it = py::tuple_items<2>(v, "seed");
        contrast.emplace(host, row(py::to_string(it[0], "seed name"), py::to_complex(it[1], "seed n"), 0.0, n_w,
                                   false, false));
    });
    // The JSON is read, then compiled into a merit spec. A failure at either step is raised
    // through unwrap.
    const syn::TargetSet set = py::unwrap(syn::read_target_set(py::to_string(a[3], "spec_json")));
    syn::MeritSpec spec = py::unwrap(syn::compile_merit_spec(set));
    // Without spans the stack is built from the films alone. With spans, from_parts also receives
    // one empty recipe per span.
    syn::DesignStack stack =
        spans.empty() ? py::unwrap(syn::DesignStack::with_films(std::move(ambient), std::move(substrate), std::move(films)))
                      : py::unwrap(syn::DesignStack::from_parts(std::move(ambient), std::move(substrate),
                                                                std::move(films), spans,
                                                                qv::vec<std::optional<syn::SpanRecipe>>(spans.size())));
    syn::SpectralInputs inputs = py::unwrap(syn::SpectralInputs::from_spec(spec, angles, wl));
    // wl and angles are kept here as well, because context_for needs them after `inputs` has been
    // built from them.
    return RunInputs{std::move(stack), std::move(inputs), std::move(contrast), std::move(spec), wl, angles};
}

// The grid and spec come from the run inputs. Only the clamp bounds and the thin-layer policy come
// from the config.
syn::SmatrixContext context_for(const RunInputs& in, const syn::PipelineConfig& config) {
    syn::SmatrixContext::Settings settings;
    settings.wavelengths_nm = in.wavelengths;
    settings.angles_deg = in.angles;
    settings.spec = in.spec;
    settings.clamp_min_nm = config.clamp_min_nm;
    settings.clamp_max_nm = config.clamp_max_nm;
    settings.thin_layer_policy = config.thin_layer_policy;
    return py::unwrap(syn::SmatrixContext::create(std::move(settings)));
}

py::Ref films_list(const syn::DesignStack& stack) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (const auto& f : stack.films) {
        // The index at the first wavelength is reported, or 0 when the row is empty.
        const auto n = f.index().empty() ? std::complex<double>() : f.index()[0];
        py::check_status(PyList_Append(out.get(), py::tuple_of({py::from_string(f.name()), py::from_f64(f.thickness),
                                                                py::from_complex(n.real(), n.imag())}).get()));
    }
    return out;
}

py::Ref design_run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(
        "design_run(ambient, substrate, films, spec_json, angles, wavelengths, contrast, config=None, "
        "needle_config=None, hook=None, spans=None)");
    auto a = py::bind<11>(sig, args, nargs, kwnames);
    // Only design_run passes spans; needle_cycles always builds its stack from the films alone.
    RunInputs in = run_inputs(a.v.data(), a.given(10) ? a[10] : nullptr);
    const syn::PipelineConfig config = pipeline_config(a.given(7) ? a[7] : nullptr);
    const syn::NeedleCycleConfig ncfg = needle_config(a.given(8) ? a[8] : nullptr);
    PyObject* callback = a.given(9) ? a[9] : Py_None;
    syn::NeedlePipeline pipeline = py::unwrap(
        syn::NeedlePipeline::create(std::move(in.stack), std::move(in.inputs), config, ncfg, std::move(in.contrast)));
    // The context is built from the pipeline's own config, not from the local `config` passed to
    // create.
    syn::SmatrixContext ctx = context_for(in, pipeline.config);

    // The interpreter lock stays held: the hook calls back into Python and the
    // heavy parts run on the worker pool, which never touches Python. The
    // run's polls run the signal handlers (Ctrl-C, a test's timeout).
    const py::SignalChecks interruptible;
    const syn::ProgressHook hook = [&](std::uint64_t k, const syn::PipelinePhaseResult& p) -> qv::Status {
        // With no callable the hook always lets the run continue.
        if (callback == Py_None) return qv::Status::success();
        py::Ref phase = phase_dict(p);
        // "KO" passes the cycle as an unsigned long long and the phase dict as an object.
        py::Ref out = py::Ref::steal(PyObject_CallFunction(callback, "KO", static_cast<unsigned long long>(k), phase.get()));
        // The Python exception is cleared and turned into an error Status, so the run sees a
        // failed hook instead of a pending exception.
        if (!out) {
            PyErr_Clear();
            return qv::Error("hook raised");
        }
        const int truth = PyObject_IsTrue(out.get());
        // A result whose truth test itself raises is cleared and counts as a decline, just like a
        // false result.
        if (truth < 0) PyErr_Clear();
        return truth > 0 ? qv::Status::success() : qv::Status(qv::Error("hook declined"));
    };
    // A failed run, including one stopped by the hook, is raised through unwrap.
    const syn::PipelineResult r = py::unwrap(pipeline.run(ctx, hook));

    py::Ref phases = py::check_ref(PyList_New(0));
    for (const auto& p : r.phases) py::check_status(PyList_Append(phases.get(), phase_dict(p).get()));
    // The films are read from the pipeline's stack after the run, giving the final design and not
    // the input films.
    py::Ref final_films = films_list(pipeline.stack);
    // The result is a 7-tuple of termination name, final merit, layer count, total thickness,
    // stagnation detail or None, phases and films.
    return py::tuple_of({py::from_string(syn::termination_name(r.termination)), py::from_f64(r.final_mf),
                         py::from_u64(r.final_layer_count), py::from_f64(r.final_total_thickness_nm),
                         r.stagnation_detail ? py::from_string(*r.stagnation_detail) : py::Ref::borrow(Py_None),
                         std::move(phases), std::move(final_films)});
}

// The inner needle loop alone: (records, final films).
py::Ref needle_cycles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(
        "needle_cycles(ambient, substrate, films, spec_json, angles, wavelengths, contrast, needle_config=None, "
        "max_spans=None)");
    auto a = py::bind<9>(sig, args, nargs, kwnames);
    RunInputs in = run_inputs(a.v.data());
    const syn::NeedleCycleConfig ncfg = needle_config(a.given(7) ? a[7] : nullptr);
    std::optional<std::uint64_t> max_spans;
    // An omitted or None max_spans leaves the cap empty.
    if (a.given(8) && a[8] != Py_None) max_spans = py::to_u64(a[8], "max_spans");
    // A default PipelineConfig supplies the clamp bounds and thin-layer policy, since this hook
    // takes no pipeline settings.
    syn::SmatrixContext ctx = context_for(in, syn::PipelineConfig{});
    const py::SignalChecks interruptible;  // see design_run
    const auto records = py::unwrap(syn::run_needle_cycles(ctx, in.stack, in.inputs, in.contrast, ncfg, max_spans));
    py::Ref list = py::check_ref(PyList_New(0));
    for (const auto& r : records) py::check_status(PyList_Append(list.get(), cycle_dict(r).get()));
    return py::tuple_of({std::move(list), films_list(in.stack)});
}

const bool registered_cycles = quorvel_hooks::add(py::method_def(
    "needle_cycles", py::entry<needle_cycles>,
    "needle_cycles(ambient, substrate, films, spec_json, angles, wavelengths, contrast, needle_config=None, "
    "max_spans=None)",
    "The inner needle loop on nondispersive films: (records, final films)."));

// The validated settings' cleanup_min_nm (filled from clamp_min_nm when absent).
py::Ref pipeline_config_validated(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("pipeline_config_validated(config)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // The dict overrides are applied to the defaults and then validated. A validation error is
    // raised through unwrap.
    const syn::PipelineConfig c = py::unwrap(syn::PipelineConfig::validated(pipeline_config(a[0])));
    // This returns None when the validated settings hold no cleanup_min_nm.
    return opt_f64(c.cleanup_min_nm);
}

const bool registered_validated = quorvel_hooks::add(py::method_def(
    "pipeline_config_validated", py::entry<pipeline_config_validated>, "pipeline_config_validated(config)",
    "cleanup_min_nm of the validated design-run settings."));

// This registration, like the others here, happens during static initialization and the bool is
// otherwise unused.
const bool registered = quorvel_hooks::add(py::method_def(
    "design_run", py::entry<design_run>,
    "design_run(ambient, substrate, films, spec_json, angles, wavelengths, contrast, config=None, needle_config=None, "
    "hook=None, spans=None)",
    "A whole needle design run on nondispersive films; see the file's header for the arguments."));

}  // namespace

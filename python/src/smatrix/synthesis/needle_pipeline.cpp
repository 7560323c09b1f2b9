// The design surface of `_smatrix`, part three: the records of a design run
// as dictionaries, the progress callback, NeedlePipeline (a run on a stack
// Python built) and run_design (assembly and run in one call).
//
// A run holds its objects, releases the interpreter lock for the whole macro
// loop and takes it back only inside the progress hook, on the loop's (the
// caller's) thread, for building the cycle's dictionary and calling the
// callback. A callback that raises, or a dictionary that cannot be built,
// ends the run as a user abort: the exception is dropped and the run still
// returns its result; KeyboardInterrupt and SystemExit end the run and reach
// the caller. Ctrl-C ends a run at the engine's next poll (bind/gil.hpp).
#include <cmath>
#include <string>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "bind/warnings.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "bind/borrow.hpp"
#include "structure/gradient_args.hpp"
#include "structure/structure_bind.hpp"
#include "synthesis/design_run.hpp"
#include "synthesis/pipeline.hpp"
#include "synthesis/working_set.hpp"
#include "smatrix/synthesis/synthesis_bind.hpp"

namespace quorvel_bind::smatrix {

namespace {

namespace syn = qv::synthesis;

// Turns the records of a design run into Python dictionaries and wraps an optional Python callable
// as the run's progress hook. NeedlePipeline keeps a cloned stack, the spec, copies of the angle
// and wavelength grids, and the LM settings in a PipelineState. Its constructor checks the grids,
// the contrast rows and the context settings before any run starts. Each run() builds a fresh
// evaluation context and runs the macro loop without the interpreter lock. assemble_design and
// run_design share the film, group and seed readers, which name the field that failed.
// optional_f64 maps an empty optional to None.
py::Ref optional_f64(const std::optional<double>& v) {
    return v ? py::from_f64(*v) : py::Ref::borrow(Py_None);
}

// An absent material becomes an empty str, not None, so the key always holds a string.
py::Ref insertion_dict(const syn::NeedleInsertion& ins) {
    DictOut d;
    d.put("film_idx", py::from_u64(ins.film_idx));
    d.put("depth_into_layer_nm", py::from_f64(ins.depth_into_layer_nm));
    d.put("material", py::from_string(ins.material ? std::string_view(*ins.material) : std::string_view()));
    return d.done();
}

// best_p and predicted_improvement come out as None when unset; insertion is None when the cycle
// recorded no insertion, or else a nested dict.
py::Ref needle_result_dict(const syn::NeedleCycleResult& r) {
    DictOut d;
    d.put("cycle", py::from_u64(r.cycle));
    d.put("merit_before", py::from_f64(r.merit_before));
    d.put("merit_after", py::from_f64(r.merit_after));
    d.put("best_p", optional_f64(r.best_p));
    d.put("predicted_improvement", optional_f64(r.predicted_improvement));
    d.put("layer_count", py::from_u64(r.layer_count));
    d.put("insertion", r.insertion ? insertion_dict(*r.insertion) : py::Ref::borrow(Py_None));
    return d.done();
}

// All four layer counts are unsigned, so layers_before minus layers_after can be checked against
// the removed and merged counts.
py::Ref cleanup_dict(const syn::CleanupResult& c) {
    DictOut d;
    d.put("merit_before", py::from_f64(c.merit_before));
    d.put("merit_after", py::from_f64(c.merit_after));
    d.put("layers_before", py::from_u64(c.layers_before));
    d.put("layers_after", py::from_u64(c.layers_after));
    d.put("layers_removed_thin", py::from_u64(c.layers_removed_thin));
    d.put("layers_merged", py::from_u64(c.layers_merged));
    return d.done();
}

// Records both merits and both total thicknesses around the inflate step, with the add-on in QWOT
// at reference_wavelength.
py::Ref inflate_dict(const syn::InflateResult& r) {
    DictOut d;
    d.put("merit_before", py::from_f64(r.merit_before));
    d.put("merit_after", py::from_f64(r.merit_after));
    d.put("total_thickness_before", py::from_f64(r.total_thickness_before));
    d.put("total_thickness_after", py::from_f64(r.total_thickness_after));
    d.put("layer_count", py::from_u64(r.layer_count));
    d.put("addon_qwot", py::from_f64(r.addon_qwot));
    d.put("reference_wavelength", py::from_f64(r.reference_wavelength));
    return d.done();
}

// PyList_Append adds its own reference, so each `text` drops its reference at the end of its
// iteration. check_status turns a failed append into a raised error.
py::Ref clamp_report_dict(const syn::ClampReport& r) {
    py::Ref removed = py::check_ref(PyList_New(0));
    for (const std::string& s : r.spans_removed) {
        py::Ref text = py::from_string(s);
        py::check_status(PyList_Append(removed.get(), text.get()));
    }
    DictOut d;
    d.put("spans_removed", std::move(removed));
    d.put("spans_capped", py::from_u64(r.spans_capped));
    d.put("rows_removed", py::from_u64(r.rows_removed));
    return d.done();
}

// Builds the list in the vector's order; `each` must return a new reference, which the list then
// shares through PyList_Append.
template <class T, class Fn>
py::Ref list_of(const qv::vec<T>& items, Fn&& each) {
    py::Ref list = py::check_ref(PyList_New(0));
    for (const T& item : items) {
        py::Ref v = each(item);
        py::check_status(PyList_Append(list.get(), v.get()));
    }
    return list;
}

// Unlike cleanup and inflate, which appear as None when absent, the clamp_report key is only
// present when the phase has a report.
py::Ref phase_dict(const syn::PipelinePhaseResult& p) {
    DictOut d;
    d.put("macro_cycle", py::from_u64(p.macro_cycle));
    d.put("mf_after_needle", py::from_f64(p.mf_after_needle));
    d.put("mf_after_cleanup", optional_f64(p.mf_after_cleanup));
    d.put("mf_after_inflate", optional_f64(p.mf_after_inflate));
    d.put("mf_end", py::from_f64(p.mf_end));
    d.put("layer_count", py::from_u64(p.layer_count));
    d.put("total_thickness_nm", py::from_f64(p.total_thickness_nm));
    d.put("needle_results", list_of(p.needle_results, needle_result_dict));
    d.put("cleanup", p.cleanup ? cleanup_dict(*p.cleanup) : py::Ref::borrow(Py_None));
    d.put("inflate", p.inflate ? inflate_dict(*p.inflate) : py::Ref::borrow(Py_None));
    if (p.clamp_report) d.put("clamp_report", clamp_report_dict(*p.clamp_report));
    return d.done();
}

// Consumes `stack` into a new DesignStack object at the end. termination is written as its name
// string, and the clamp_report key is left out when there is none.
py::Ref result_to_dict(const syn::PipelineResult& r, syn::DesignStack&& stack) {
    DictOut d;
    d.put("termination", py::from_string(syn::termination_name(r.termination)));
    d.put("final_mf", py::from_f64(r.final_mf));
    d.put("final_layer_count", py::from_u64(r.final_layer_count));
    d.put("final_total_thickness_nm", py::from_f64(r.final_total_thickness_nm));
    d.put("stagnation_detail",
          r.stagnation_detail ? py::from_string(*r.stagnation_detail) : py::Ref::borrow(Py_None));
    d.put("phases", list_of(r.phases, phase_dict));
    if (r.clamp_report) d.put("clamp_report", clamp_report_dict(*r.clamp_report));
    d.put("stack", new_design_stack(std::move(stack)));
    return d.done();
}

// The progress hook over a Python callback (or none). Runs without the
// interpreter lock and takes it back for the call, through the shutdown door
// (py::with_gil). A callback that raises KeyboardInterrupt (Ctrl-C while it
// runs) or SystemExit ends the run with that exception, which reaches the
// caller: swallowing them would leave a script running on after the user
// asked it to stop. Any other exception, or a dictionary that cannot be
// built, ends the run as a user abort.
syn::ProgressHook progress_hook(PyObject* callback) {
    // A missing or None callback gives a hook that always succeeds, so cycles never take the
    // interpreter lock.
    if (callback == nullptr || callback == Py_None)
        return [](std::uint64_t, const syn::PipelinePhaseResult&) -> qv::Status { return {}; };
    // Captures only the raw callable pointer; both callers keep a reference in a local `callback`
    // Ref for as long as the hook can run.
    return [callback](std::uint64_t cycle, const syn::PipelinePhaseResult& phase) -> qv::Status {
        return py::with_gil([&]() -> qv::Status {
            try {
                // The dictionary is built before the call, so a failure while building it takes
                // the same abort path as a raising callback.
                py::Ref d = phase_dict(phase);
                py::Ref n = py::from_u64(cycle);
                // Two positional arguments, (cycle, phase dict), with no keyword names.
                PyObject* call_args[] = {n.get(), d.get()};
                py::Ref out = py::Ref::steal(
                    py::parking_at_exit([&] { return PyObject_Vectorcall(callback, call_args, 2, nullptr); }));
                // A null result means the call raised and the exception is still set; throwing
                // moves it into the handler below.
                if (!out) throw py::PyErrSet();
                return {};
            } catch (const py::PyErrSet&) {
                // The rethrow leaves the exception set so it leaves the hook intact. Every other
                // error is cleared first so no exception stays pending once the hook returns a
                // plain Status.
                if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit))
                    throw;
                PyErr_Clear();
                return qv::Error("progress callback failed");
            }
        });
    };
}

// ---------------------------------------------------------------- NeedlePipeline

struct PipelineState {
    // The pipeline owns its own stack copy, which run() works on; the other fields are kept so
    // each run can rebuild its context.
    syn::NeedlePipeline pipeline;
    syn::MeritSpec spec;
    // Copies taken at construction, so later changes to the caller's arrays don't reach a run.
    qv::vec<double> angles_deg;
    qv::vec<double> wavelengths;
    syn::LmConfig lm;
};
using PipelineCell = qv::BorrowCell<PipelineState>;

// Also the first line of the type's docstring, where needle_pipeline_type appends the
// text-signature marker.
constexpr const char* kPipelineRunSignature =
    "NeedlePipeline(stack, spec, angles_deg, wavelengths, contrast, pipeline_config=None, needle_config=None, "
    "lm=None)";

// The settings of a run's evaluation context: the pipeline's grid, spec and
// bounds.
syn::SmatrixContext::Settings run_settings(const PipelineState& s) {
    // Clamp bounds and the thin-layer policy come from the validated config held in the pipeline,
    // not from the raw argument. Each call copies both grids.
    syn::SmatrixContext::Settings settings;
    settings.wavelengths_nm = s.wavelengths;
    settings.angles_deg = s.angles_deg;
    settings.spec = s.spec;
    settings.lm = s.lm;
    settings.clamp_min_nm = s.pipeline.config.clamp_min_nm;
    settings.clamp_max_nm = s.pipeline.config.clamp_max_nm;
    settings.thin_layer_policy = s.pipeline.config.thin_layer_policy;
    return settings;
}

// The `contrast` argument, read in the dict's order: str keys, LayerSpec
// values (clones sharing their name and row).
qv::vec<std::pair<std::string, syn::LayerSpec>> read_contrast(PyObject* o) {
    // A non-dict is refused with a conversion error naming `contrast`. Keys must convert to str,
    // and each value is read as a LayerSpec.
    if (!PyDict_Check(o)) py::raise_conversion_error(o, "dict", "contrast");
    qv::vec<std::pair<std::string, syn::LayerSpec>> out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        std::string host = py::to_string(key, "contrast");
        out.emplace_back(std::move(host), layer_spec_arg(value, "contrast"));
    }
    return out;
}

// Optional configuration objects: their record, or the class defaults.
template <class T>
T config_or_default(PyObject* o, const char* param, const T& (*reader)(PyObject*, const char*)) {
    // nullptr, meaning the argument was not passed, is treated like None and gives a
    // default-constructed record.
    if (o == nullptr || o == Py_None) return T{};
    return reader(o, param);
}

// One contiguous run of a 1-D float64 argument (an empty array passes).
qv::vec<double> grid_copy(const py::ArrayView<double>& a) { return py::copy_1d(a, py::NonContiguous::TypeError); }

// Reads every argument first, then checks the grids, the stack grid and the contrast rows, then
// the memory estimate, then builds the pipeline. The Python stack object is never modified.
py::Ref pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kPipelineRunSignature);
    // Binds the eight parameters of kPipelineRunSignature positionally or by keyword.
    auto a = py::bind_tuple<8>(sig, args, kwargs);
    // The read borrow on the stack lasts until the constructor returns, covering the clone below.
    auto stack = py::borrow_read(design_stack_arg(a[0], "stack"));
    auto spec = py::borrow_read(merit_spec_arg(a[1], "spec"));
    auto angles = py::to_array<double>(a[2], "angles_deg", 1);
    auto wavelengths = py::to_array<double>(a[3], "wavelengths", 1);
    auto contrast_items = read_contrast(a[4]);
    const auto config = config_or_default<syn::PipelineConfig>(a[5], "pipeline_config", pipeline_config_arg);
    const auto needle = config_or_default<syn::NeedleCycleConfig>(a[6], "needle_config", needle_config_arg);
    const auto lm = config_or_default<syn::LmConfig>(a[7], "lm", lm_config_arg);

    // A non-contiguous angle array is refused with a TypeError before the empty checks. An empty
    // one skips this and fails the non-empty check instead.
    if (!angles.empty() && !angles.contiguous()) py::ArrayView<double>::refuse(py::NonContiguous::TypeError);
    // Wavelengths are checked and copied before angles, so a caller with both arrays empty sees
    // the error raised from the wavelength check.
    if (wavelengths.empty()) py::raise_value_error("angles/wavelengths must be non-empty");
    qv::vec<double> wl = grid_copy(wavelengths);
    if (angles.empty()) py::raise_value_error("angles/wavelengths must be non-empty");
    qv::vec<double> ang = grid_copy(angles);
    // The stack's stored grid length must match, e.g. a stack built on 40 wavelengths with 50
    // passed raises "stack grid 40 != 50 wavelengths".
    if (stack->num_wavs != wl.size())
        py::raise_value_error(qv::format("stack grid {} != {} wavelengths", stack->num_wavs, wl.size()));
    syn::ContrastMap contrast;
    // Every seed's index row must have one entry per wavelength. The error names its host, e.g.
    // "contrast 'SiO2': nk length 3 != 50 wavelengths".
    for (auto& [host, seed] : contrast_items) {
        if (seed.index().size() != wl.size())
            py::raise_value_error(
                qv::format("contrast '{}': nk length {} != {} wavelengths", host, seed.index().size(), wl.size()));
        contrast.insert_or_assign(host, std::move(seed));
    }
    // The set-up folds the demands over the whole grid.
    const std::size_t n_points = qv::size_mul(ang.size(), wl.size());
    // The byte estimate for the needle targets of those points goes to qv::admit before the
    // spectral inputs are built. The second lambda supplies the "for N points" text.
    qv::admit("NeedlePipeline", [&] { return syn::needle_targets_bytes(n_points); },
              [&] { return qv::format("for {} points", n_points); });
    // py::unwrap raises the error carried by a failed result, so a spec that doesn't fit the grid
    // stops construction here.
    syn::SpectralInputs inputs = py::unwrap(syn::SpectralInputs::from_spec(*spec, ang, wl));
    // Cloned so runs work on the pipeline's copy and never on the caller's DesignStack.
    syn::DesignStack copy = stack->clone();
    // The validated config goes into the pipeline, and run_settings later reads the clamp bounds
    // and policy from it.
    const syn::PipelineConfig validated = py::unwrap(syn::PipelineConfig::validated(config));
    syn::NeedlePipeline pipeline =
        py::unwrap(syn::NeedlePipeline::create(std::move(copy), std::move(inputs), validated, needle, std::move(contrast)));
    // spec and lm are copied into the state, so the borrowed spec object isn't needed after
    // construction.
    PipelineState state{std::move(pipeline), *spec, std::move(ang), std::move(wl), lm};
    // What every run's context would refuse (a grid out of order, an angle
    // outside [0, 90), a curve seen from the substrate side) is refused here.
    py::unwrap(syn::SmatrixContext::check_settings(run_settings(state)));
    // Boxes the state into an instance of `type`, which may be a subclass because the type allows
    // subclassing.
    return py::box<PipelineCell>(type, std::move(state));
}

// The evaluation context of one run on the pipeline's grid and bounds.
qv::Result<syn::SmatrixContext> run_context(const PipelineState& s) {
    // Built anew on every call from the stored settings. Construction already passed
    // check_settings on the same values.
    return syn::SmatrixContext::create(run_settings(s));
}

// Holds the write borrow for the whole run, including the unlocked loop. A callback that touches
// this same pipeline meets that borrow.
py::Ref pipeline_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("run($self, callback=None)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto state = py::borrow_write(py::unbox<PipelineCell>(self));
    // Keeps the callable alive while the hook holds only its raw pointer.
    py::Ref callback = a.given(0) ? py::Ref::borrow(a[0]) : py::Ref::borrow(Py_None);
    const syn::ProgressHook hook = progress_hook(callback.get());
    // The context is built inside the unlocked section; QV_ASSIGN_OR_RETURN hands back a failed
    // context as the section's result.
    auto result = py::without_gil([&]() -> qv::Result<syn::PipelineResult> {
        QV_ASSIGN_OR_RETURN(syn::SmatrixContext ctx, run_context(*state));
        return state->pipeline.run(ctx, hook);
    });
    // Errors from the context or the loop are raised only here, after the lock is back.
    const syn::PipelineResult r = py::unwrap(std::move(result));
    // The returned stack is a clone, so the dictionary and the pipeline don't share a stack.
    return result_to_dict(r, state->pipeline.stack.clone());
}

// A read borrow on the state is enough, since only the stack's text is read.
py::Ref pipeline_repr(PyObject* self) {
    auto state = py::borrow_read(py::unbox<PipelineCell>(self));
    return py::from_string("NeedlePipeline(" + stack_repr_text(state->pipeline.stack) + ")");
}

// ---------------------------------------------------------------- film, group and seed inputs

std::string utf8(PyObject* s) {
    // n receives the UTF-8 byte length, so embedded null characters survive into the std::string.
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    // A null pointer means the conversion failed and set an exception, which the throw carries on.
    if (c == nullptr) throw py::PyErrSet();
    return std::string(c, static_cast<std::size_t>(n));
}

// Raises `type` with `message`, the error in flight becoming its cause.
[[noreturn]] void raise_caused(PyObject* type, const std::string& message) {
    // Takes the pending exception out of the thread state; it may be null when nothing was raised.
    PyObject* cause = PyErr_GetRaisedException();
    // The new exception comes from calling `type` with the message as its only argument.
    py::Ref exc = py::Ref::steal(PyObject_CallFunctionObjArgs(type, py::from_string(message).get(), nullptr));
    // If that call fails, the saved cause is released and the construction's own error is the one
    // that propagates.
    if (!exc) {
        Py_XDECREF(cause);
        throw py::PyErrSet();
    }
    if (cause != nullptr) PyException_SetCause(exc.get(), cause);  // steals the cause
    // PyErr_SetRaisedException takes over the reference released from `exc`.
    PyErr_SetRaisedException(exc.release());
    throw py::PyErrSet();
}

}  // namespace

// A TypeError in flight named after the argument, "argument '{}': {}", its
// cause kept; any other error passes unchanged.
[[noreturn]] void rethrow_for_argument(const char* param) {
    // A non-TypeError is rethrown with the exception still set, unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::PyErrSet();
    // `owned` takes ownership of the fetched exception, so it is released on every exit path.
    PyObject* exc = PyErr_GetRaisedException();
    py::Ref owned = py::Ref::steal(exc);
    // The new message wraps the old text, e.g. "expected float" for `d_nm` becomes "argument
    // 'd_nm': expected float".
    py::Ref text = py::check_ref(PyObject_Str(exc));
    PyObject* cause = PyException_GetCause(exc);  // new reference or null
    // The original TypeError is replaced, not chained; only its own cause, if any, is carried over
    // to the new one.
    py::Ref wrapped = py::Ref::steal(PyObject_CallFunctionObjArgs(
        PyExc_TypeError, py::from_string(qv::format("argument '{}': {}", param, utf8(text.get()))).get(), nullptr));
    // If building the wrapper fails, the cause reference is released and that failure is what
    // propagates.
    if (!wrapped) {
        Py_XDECREF(cause);
        throw py::PyErrSet();
    }
    if (cause != nullptr) PyException_SetCause(wrapped.get(), cause);
    PyErr_SetRaisedException(wrapped.release());
    throw py::PyErrSet();
}

namespace {



// An index list: a sequence (not a str) of complex numbers or reals.
syn::NkRow index_list(PyObject* o, const char* param) {
    // Items are appended in sequence order, and each goes through to_complex under `param`.
    syn::NkRow row;
    for_each_argument_item(o, param, [&](PyObject* item) { row.push_back(py::to_complex(item, param)); });
    return row;
}

// One key of a record mapping: the lookup's own error passes unchanged, a
// failed conversion becomes TypeError "failed to extract field {record}.{key}"
// caused by it.
template <class Fn>
auto field(PyObject* mapping, const char* record, const char* key, Fn&& convert) {
    // PyObject_GetItem returns a new reference, or null with the lookup's error set, which passes
    // on unwrapped.
    py::Ref value = py::Ref::steal(PyObject_GetItem(mapping, py::from_string(key).get()));
    if (!value) throw py::PyErrSet();
    try {
        return convert(value.get());
    } catch (const py::PyErrSet&) {
        // raise_caused never returns, so this branch needs no value.
        raise_caused(PyExc_TypeError, qv::format("failed to extract field {}.{}", record, key));
    }
}

// An optional key: a failing lookup or None gives nothing.
PyObject* optional_item(PyObject* mapping, const char* key, py::Ref& hold) {
    // Any failed lookup is cleared, not just a missing key. `hold` keeps the item alive because
    // the returned pointer is borrowed from it.
    hold = py::Ref::steal(PyObject_GetItem(mapping, py::from_string(key).get()));
    if (!hold) {
        PyErr_Clear();
        return nullptr;
    }
    return hold.get() == Py_None ? nullptr : hold.get();
}

// Fields are read in a fixed order, and the first one that fails decides the error. A missing or
// None sublayers keeps the default in `out`.
syn::ArrayGradient read_gradient_input(PyObject* g) {
    constexpr const char* kRec = "PyGradientInput";
    syn::ArrayGradient out;
    out.material_a = field(g, kRec, "material_a", [](PyObject* v) { return py::to_string(v, "material_a"); });
    out.material_b = field(g, kRec, "material_b", [](PyObject* v) { return py::to_string(v, "material_b"); });
    out.nk_b = field(g, kRec, "nk_b", [](PyObject* v) {
        syn::NkRow row;
        for_each_item(v, [&](PyObject* pair) {
            // Each entry must be exactly a pair, e.g. (1.46, 0.0); PyTuple_GetItem returns
            // borrowed items.
            if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2)
                py::raise_type_error("each nk_b entry must be a tuple (n, k)");
            row.emplace_back(py::to_f64(PyTuple_GetItem(pair, 0), "n"), py::to_f64(PyTuple_GetItem(pair, 1), "k"));
        });
        return row;
    });
    out.mode = field(g, kRec, "mode", [](PyObject* v) { return quorvel_bind::read_grad_mode(v, "mode"); });
    py::Ref hold;
    if (PyObject* n = optional_item(g, "sublayers", hold)) {
        try {
            out.sublayers = py::to_u32(n, "sublayers");
        } catch (const py::PyErrSet&) {
            raise_caused(PyExc_TypeError, qv::format("failed to extract field {}.{}", kRec, "sublayers"));
        }
    }
    out.ema = field(g, kRec, "ema", [](PyObject* v) { return quorvel_bind::read_ema(v, "ema"); });
    return out;
}

// Every key is required except `gradient`. Any failure inside the gradient, even one already
// wrapped by its own fields, becomes the cause of a PyFilmInput.gradient error.
syn::ArrayFilm read_film(PyObject* f) {
    constexpr const char* kRec = "PyFilmInput";
    syn::ArrayFilm film;
    film.name = field(f, kRec, "name", [](PyObject* v) { return py::to_string(v, "name"); });
    film.nk = field(f, kRec, "nk", [](PyObject* v) {
        auto a = py::to_array<qv::Complex>(v, "nk", 1);
        syn::NkRow row;
        if (a.empty() || !a.contiguous()) return row;  // the assembly refuses it by its length
        for (std::size_t i = 0; i < a.size(); ++i) row.emplace_back(a.data()[i].re, a.data()[i].im);
        return row;
    });
    film.d_nm = field(f, kRec, "d_nm", [](PyObject* v) { return py::to_f64(v, "d_nm"); });
    film.coherent = field(f, kRec, "coherent", [](PyObject* v) { return py::to_bool(v, "coherent"); });
    film.roughness = field(f, kRec, "roughness", [](PyObject* v) { return py::to_f64(v, "roughness"); });
    film.rough_type = field(f, kRec, "rough_type", [](PyObject* v) { return py::to_i32(v, "rough_type"); });
    film.inhomogen = field(f, kRec, "inhomogen", [](PyObject* v) { return py::to_bool(v, "inhomogen"); });
    film.inh_delta = field(f, kRec, "inh_delta", [](PyObject* v) { return py::to_f64(v, "inh_delta"); });
    film.interface = field(f, kRec, "interface", [](PyObject* v) { return py::to_bool(v, "interface"); });
    film.interface_thickness =
        field(f, kRec, "interface_thickness", [](PyObject* v) { return py::to_f64(v, "interface_thickness"); });
    film.optimize = field(f, kRec, "optimize", [](PyObject* v) { return py::to_bool(v, "optimize"); });
    film.needle = field(f, kRec, "needle", [](PyObject* v) { return py::to_bool(v, "needle"); });
    py::Ref hold;
    if (PyObject* g = optional_item(f, "gradient", hold)) {
        try {
            film.gradient = read_gradient_input(g);
        } catch (const py::PyErrSet&) {
            raise_caused(PyExc_TypeError, "failed to extract field PyFilmInput.gradient");
        }
    }
    return film;
}

// The design inputs shared by assemble_design and run_design.
struct DesignInputs {
    // Index rows from index_list, one complex entry per item.
    syn::NkRow ambient_nk;
    std::string ambient_name;
    syn::NkRow substrate_nk;
    std::string substrate_name;
    qv::vec<syn::ArrayFilm> films;
    GroupRefs groups;  // copied once the grid's layout has passed
    qv::vec<syn::ArraySeed> seeds;
};


}  // namespace

// A non-dict is refused. Each value must pass require_group, and a reference to it is held so
// copy_groups can read it after the other arguments.
GroupRefs read_group_refs(PyObject* o) {
    if (!PyDict_Check(o)) py::raise_conversion_error(o, "dict");
    GroupRefs refs;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        std::string name = py::to_string(key, "groups");
        quorvel_bind::require_group(value, "groups");
        refs.emplace_back(std::move(name), py::Ref::borrow(value));
    }
    return refs;
}

// Reads each group under a read borrow of its cell and copies its contents into the map, keyed by
// the dict's names.
qv::structure::expansion::GroupMap copy_groups(const GroupRefs& refs) {
    qv::structure::expansion::GroupMap map;
    for (const auto& [name, group] : refs) {
        auto cell = quorvel_bind::group_cell(group.get(), "groups");
        map.insert_or_assign(name, *py::borrow_read(*cell));
    }
    return map;
}

// Reads the references and copies them in one step, with no other checks in between.
qv::structure::expansion::GroupMap read_groups(PyObject* o) { return copy_groups(read_group_refs(o)); }

namespace {

// Each item must be a tuple of exactly three: (host, name, nk). A pair raises "expected tuple of
// length 3, but got tuple of length 2".
qv::vec<syn::ArraySeed> read_seeds(PyObject* o) {
    qv::vec<syn::ArraySeed> seeds;
    for_each_item(o, [&](PyObject* t) {
        if (!PyTuple_Check(t)) py::raise_conversion_error(t, "tuple");
        const Py_ssize_t n = PyTuple_Size(t);
        if (n != 3) py::raise_value_error(qv::format("expected tuple of length 3, but got tuple of length {}", n));
        syn::ArraySeed s;
        s.host = py::to_string(PyTuple_GetItem(t, 0), "host");
        s.name = py::to_string(PyTuple_GetItem(t, 1), "name");
        s.nk = index_list(PyTuple_GetItem(t, 2), "nk");
        seeds.push_back(std::move(s));
    });
    return seeds;
}

// The eight design arguments shared by assemble_design and run_design, read
// in parameter order; the grid comes back as its view.
DesignInputs read_design_inputs(const std::array<PyObject*, 7>& a) {
    // Reads the ambient and substrate arguments first; films, groups and seeds are each read
    // inside argument(...) under their parameter name.
    DesignInputs in;
    in.ambient_nk = index_list(a[0], "ambient_nk");
    in.ambient_name = py::to_string(a[1], "ambient_name");
    in.substrate_nk = index_list(a[2], "substrate_nk");
    in.substrate_name = py::to_string(a[3], "substrate_name");
    in.films = argument("films", [&] {
        qv::vec<syn::ArrayFilm> films;
        for_each_item(a[4], [&](PyObject* f) { films.push_back(read_film(f)); });
        return films;
    });
    in.groups = argument("groups", [&] { return read_group_refs(a[5]); });
    in.seeds = argument("seeds", [&] { return read_seeds(a[6]); });
    return in;
}

}  // namespace

// Each seed becomes a new LayerSpec object keyed by its host; the dict adds its own reference to
// each value.
py::Ref contrast_dict(const syn::ContrastMap& map) {
    py::Ref d = py::check_ref(PyDict_New());
    for (const auto& [host, seed] : map) {
        py::Ref value = new_layer_spec(seed);
        py::check_status(PyDict_SetItemString(d.get(), host.c_str(), value.get()));
    }
    return d;
}

namespace {

constexpr const char* kAssembleSignature =
    "assemble_design(ambient_nk, ambient_name, substrate_nk, substrate_name, films, groups, seeds, wavelengths)";

// Group contents are copied only after the wavelength grid passes contiguous(). The seeds become a
// contrast map checked against the wavelength count before assembly.
py::Ref assemble_design(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAssembleSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    DesignInputs in = read_design_inputs({a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
    auto wavelengths = py::to_array<double>(a[7], "wavelengths", 1);
    const auto wl = contiguous(wavelengths);
    const auto groups = argument("groups", [&] { return copy_groups(in.groups); });
    const syn::ContrastMap contrast = py::unwrap(syn::contrast_map_from_seeds(in.seeds, wl.size()));
    syn::BuiltStack built = py::unwrap(syn::assemble_stack(in.ambient_name, std::move(in.ambient_nk), in.substrate_name,
                                                           std::move(in.substrate_nk), in.films, groups, wl));
    // Assembly warnings are issued before the result is built, so a filter that turns warnings
    // into errors stops the call here.
    py::emit_warnings("assemble_design", built.warnings);
    py::Ref stack = new_design_stack(std::move(built.stack));
    py::Ref map = contrast_dict(contrast);
    // PyTuple_Pack adds its own references, so the two locals can drop theirs on return.
    return py::check_ref(PyTuple_Pack(2, stack.get(), map.get()));
}

constexpr const char* kRunDesignSignature =
    "run_design(ambient_nk, ambient_name, substrate_nk, substrate_name, films, groups, seeds, wavelengths, "
    "angles_deg, spec, pipeline_config=None, needle_config=None, lm=None, callback=None)";

// Every Python argument is read and copied while the lock is held. The whole run, assembly
// included, happens inside without_gil and consumes `run`.
py::Ref run_design(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kRunDesignSignature);
    auto a = py::bind<14>(sig, args, nargs, kwnames);
    DesignInputs in = read_design_inputs({a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
    auto wavelengths = py::to_array<double>(a[7], "wavelengths", 1);
    auto angles = py::to_array<double>(a[8], "angles_deg", 1);
    auto spec = py::borrow_read(merit_spec_arg(a[9], "spec"));
    syn::DesignRunInputs run;
    run.config = config_or_default<syn::PipelineConfig>(a[10], "pipeline_config", pipeline_config_arg);
    run.needle_config = config_or_default<syn::NeedleCycleConfig>(a[11], "needle_config", needle_config_arg);
    run.lm = config_or_default<syn::LmConfig>(a[12], "lm", lm_config_arg);
    // Keeps the callable alive for the run, since the hook holds only a raw pointer.
    py::Ref callback = a.given(13) ? py::Ref::borrow(a[13]) : py::Ref::borrow(Py_None);
    // grid_copy refuses a non-contiguous array with a TypeError but lets an empty one through.
    run.wavelengths_nm = grid_copy(wavelengths);
    run.angles_deg = grid_copy(angles);
    run.ambient_name = std::move(in.ambient_name);
    run.ambient_nk = std::move(in.ambient_nk);
    run.substrate_name = std::move(in.substrate_name);
    run.substrate_nk = std::move(in.substrate_nk);
    run.films = std::move(in.films);
    run.groups = argument("groups", [&] { return copy_groups(in.groups); });
    run.seeds = std::move(in.seeds);
    run.spec = *spec;
    const syn::ProgressHook hook = progress_hook(callback.get());
    auto outcome = py::without_gil([&] { return syn::run_design(std::move(run), hook); });
    syn::DesignRunOutcome out = py::unwrap(std::move(outcome));
    // Warnings are issued only after a successful run, before the report dict is built.
    py::emit_warnings("run_design", out.warnings);
    return result_to_dict(out.result, std::move(out.stack));
}

// Null-terminated method table.
PyMethodDef pipeline_methods[] = {
    py::method<pipeline_run>("run", "run($self, callback=None)",
                             "Execute the macro loop. `callback(macro_cycle, phase_dict)` runs after each\n"
                             "cycle; raising inside it aborts the run as USER_ABORT (KeyboardInterrupt and\n"
                             "SystemExit end the run and propagate). Returns a dict with\n"
                             "`termination`, `final_mf`, `final_layer_count`, `final_total_thickness_nm`,\n"
                             "`stagnation_detail`, `phases` and the final `stack` (a `DesignStack`)."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kNeedlePipelineDoc =
    "Continuous iterative needle synthesis, built from a `DesignStack`, a `MeritSpec`\n"
    "and the grid. The needle demands are folded internally in the conservative\n"
    "form (all quantities: R/T/A, back-side siblings, per-channel phase).\n"
    "`contrast` maps a host material to the seed `LayerSpec` template, of which\n"
    "only the nk on the grid is used (thickness and flags are ignored; the seed is\n"
    "built fresh).";

// Creates the heap type once and caches it in `cell`. The doc string is static so the pointer in
// the slot stays valid. The signature plus "\n--\n\n" is CPython's text-signature form, which
// gives the type its __text_signature__.
PyTypeObject* needle_pipeline_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static const std::string doc = std::string(kPipelineRunSignature) + "\n--\n\n" + kNeedlePipelineDoc;
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<pipeline_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<PipelineCell>)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<pipeline_repr>)},
            {Py_tp_methods, pipeline_methods},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        // Instances are sized for the boxed cell; the type can be subclassed but its attributes
        // can't be reassigned.
        static PyType_Spec spec = {"quorvel._quorvel._smatrix.NeedlePipeline", py::boxed_size<PipelineCell>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

// Adds the cached type object to the module.
void add_needle_pipeline(PyObject* module) {
    py::add_object(module, reinterpret_cast<PyObject*>(needle_pipeline_type()));
}

// Runs during static initialisation; the bools only make the registration calls happen at load
// time.
const bool pipeline_registered = add_registrar(kSlotNeedlePipeline, add_needle_pipeline);
const bool run_design_registered = add_function(
    kSlotRunDesign,
    py::method_def("run_design", py::entry<run_design>, kRunDesignSignature,
                   "Run a design end to end over evaluated arrays: assemble once, fold the\n"
                   "demands, run the macro loop. `callback(macro_cycle, phase_dict)` aborts the\n"
                   "run when it raises (`USER_ABORT`; KeyboardInterrupt and SystemExit end the\n"
                   "run and propagate). Returns the full report dict including\n"
                   "the final `stack`. Assembly warnings (dropped ambient absorption,\n"
                   "homogenised graded film) re-emit as Python warnings."));
// Registers assemble_design under its own slot; like run_design it is a vectorcall entry with the
// signature as its text signature.
const bool assemble_registered = add_function(
    kSlotAssembleDesign,
    py::method_def("assemble_design", py::entry<assemble_design>, kAssembleSignature,
                   "Assemble evaluated arrays into an expanded stack (the stack-from-layers\n"
                   "path without the run). Returns `(stack, contrast_map)`; warnings re-emit\n"
                   "as Python warnings."));

}  // namespace

}  // namespace quorvel_bind::smatrix

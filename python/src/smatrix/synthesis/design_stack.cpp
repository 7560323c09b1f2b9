// The design surface of `_smatrix`, part two: DesignStack (the stack a design
// run edits in place) and SmatrixContext (the run's numerics on their own:
// simulate, score and refine any stack). Reading methods hold their objects
// shared, editing methods and refinements exclusively (synthesis_bind.hpp);
// only the context's four methods release the interpreter lock.
#include <algorithm>
#include <cmath>
#include <string>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/containers.hpp"
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "bind/warnings.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "smatrix/optics_core.hpp"
#include "synthesis/design_request.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/thickness_refine.hpp"
#include "structure/structure_bind.hpp"
#include "smatrix/synthesis/synthesis_bind.hpp"

namespace quorvel_bind::smatrix {

namespace {

namespace syn = qv::synthesis;

// Unboxes without a type check, so it is only for a receiver already known to be a DesignStack.
// Method slots get that from CPython, which checks self against the defining type. Any other
// argument must go through design_stack_arg first.
StackCell& stack_cell(PyObject* self) { return py::unbox<StackCell>(self); }

// ---------------------------------------------------------------- DesignStack

constexpr const char* kStackSignature = "DesignStack(ambient, substrate, films)";

// The `films` argument: any sequence but a str, iterated to its end, every
// item a LayerSpec; the rows are clones sharing the name and index.
qv::vec<syn::LayerSpec> read_films(PyObject* o) {
    qv::vec<syn::LayerSpec> films;
    // Each item is converted as it is reached. The first bad item raises with the parameter named
    // "films", and the rows gathered so far are dropped with the local vector.
    for_each_argument_item(o, "films", [&](PyObject* item) { films.push_back(layer_spec_arg(item, "films")); });
    return films;
}

py::Ref stack_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kStackSignature);
    // The signature has no defaults, so all three of ambient, substrate and films are bound from
    // positional or keyword arguments.
    auto a = py::bind_tuple<3>(sig, args, kwargs);
    syn::LayerSpec ambient = layer_spec_arg(a[0], "ambient");
    syn::LayerSpec substrate = layer_spec_arg(a[1], "substrate");
    qv::vec<syn::LayerSpec> films = read_films(a[2]);

    // Reflectance against an absorbing ambient is not an energy ratio: the
    // stack takes the real part of its index (the caller's layer keeps its
    // own), and the warning goes out before anything else can fail.
    const auto row = ambient.index();
    // The spans below reinterpret the index row between qv::Complex and syn::NkValue in both
    // directions. This assert only guards that the two element types have the same size.
    static_assert(sizeof(qv::Complex) == sizeof(syn::NkValue));
    // The result is empty when the ambient index needs no change, and the ambient is then kept as
    // given. Otherwise `first` holds the corrected row and `second` the single warning text.
    if (auto fixed = qv::smatrix::sanitize_incident_index(
            {reinterpret_cast<const qv::Complex*>(row.data()), row.size()})) {
        // Only this stack's copy of the ambient gets a new shared index built from the corrected
        // row. The LayerSpec object the caller passed is not touched.
        ambient.nk = syn::make_shared_nk(
            {reinterpret_cast<const syn::NkValue*>(fixed->first.data()), fixed->first.size()});
        // The one warning string is wrapped as a span of length one. This is the shape
        // emit_warnings takes, and it is the same call design_from_config makes with a whole list.
        py::emit_warnings("DesignStack", std::span<const std::string>(&fixed->second, 1));
    }
    // with_films can still refuse the layers. unwrap then raises, but any warning from the ambient
    // fix has already been emitted by then.
    syn::DesignStack stack = py::unwrap(syn::DesignStack::with_films(std::move(ambient), std::move(substrate),
                                                                      std::move(films)));
    // The stack is moved into a new object of `type` rather than of DesignStack itself, so a
    // Python subclass constructs instances of its own class.
    return py::box<StackCell>(type, std::move(stack));
}

py::Ref films_list(const syn::DesignStack& stack) {
    // The list starts empty and grows by one dict per film in film order. If PyList_Append fails,
    // check_status raises and the Ref releases the partial list.
    py::Ref list = py::check_ref(PyList_New(0));
    for (const syn::LayerSpec& f : stack.films) {
        py::Ref d = layer_dict(f);
        py::check_status(PyList_Append(list.get(), d.get()));
    }
    return list;
}

py::Ref stack_films(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("films($self)");
    // bind<0> refuses any positional or keyword argument beyond self.
    py::bind<0>(sig, args, nargs, kwnames);
    // A shared read borrow is taken for the length of the copy. An editing call made at the same
    // time fails instead of changing the films mid-read.
    auto s = py::borrow_read(stack_cell(self));
    return films_list(*s);
}

py::Ref stack_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("to_dict($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    auto s = py::borrow_read(stack_cell(self));
    // The dict carries four keys: the two boundary layers, the films list built as films() builds
    // it, and the grid size num_wavs as an unsigned integer.
    DictOut d;
    d.put("ambient", layer_dict(s->ambient));
    d.put("substrate", layer_dict(s->substrate));
    d.put("films", films_list(*s));
    d.put("num_wavs", py::from_u64(s->num_wavs));
    return d.done();
}

py::Ref stack_repr(PyObject* self) {
    // The text comes from stack_repr_text, so repr and that helper always agree.
    auto s = py::borrow_read(stack_cell(self));
    return py::from_string(stack_repr_text(*s));
}

py::Ref stack_clamp_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("clamp_all($self, min_nm, max_nm)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // The write borrow is taken before the bounds are converted. The whole clamp then runs without
    // any other reader or writer of this stack.
    auto s = py::borrow_write(stack_cell(self));
    const double min_nm = py::to_f64(a[0], "min_nm");
    const double max_nm = py::to_f64(a[1], "max_nm");
    // The condition is written negated so that NaN bounds fail as well, since every comparison
    // with NaN is false. For example min_nm=5, max_nm=5 is refused, and min_nm=0, max_nm=1000
    // passes.
    if (!(min_nm >= 0.0 && min_nm < max_nm)) py::raise_value_error("need 0 <= min_nm < max_nm");
    const syn::ClampReport r =
        py::unwrap(s->clamp_all_policy(min_nm, max_nm, syn::ThinLayerPolicy::Remove, false));
    py::Ref removed = py::from_u64(r.rows_removed);
    py::Ref capped = py::from_u64(r.spans_capped);
    // The result is a plain 2-tuple (rows_removed, spans_capped). PyTuple_Pack takes its own
    // references, so the two local Refs can drop theirs on return.
    return py::check_ref(PyTuple_Pack(2, removed.get(), capped.get()));
}

py::Ref stack_film_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("film_count($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    auto s = py::borrow_read(stack_cell(self));
    return py::from_u64(s->film_count());
}

py::Ref stack_remove_film(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("remove_film($self, film_idx)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto s = py::borrow_write(stack_cell(self));
    // The index is converted to an unsigned size. Range is left to remove_film in the core, whose
    // error unwrap raises.
    const std::size_t idx = py::to_usize(a[0], "film_idx");
    // The removed row comes back to Python as a new LayerSpec object.
    return new_layer_spec(py::unwrap(s->remove_film(idx)));
}

py::Ref stack_set_thickness(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_thickness($self, film_idx, thickness)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto s = py::borrow_write(stack_cell(self));
    const std::size_t idx = py::to_usize(a[0], "film_idx");
    const double thickness = py::to_f64(a[1], "thickness");
    // Only film indices are accepted here, since the ambient and substrate are not in `films`.
    // With 3 films, indices 0 to 2 pass and 3 raises ValueError.
    if (idx >= s->films.size()) py::raise_value_error(qv::format("film_idx {} out of range", idx));
    // The value is written into the row exactly as converted, with no clamping or other check in
    // this method.
    s->films[idx].thickness = thickness;
    return py::Ref::borrow(Py_None);
}

py::Ref stack_merge_adjacent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("merge_adjacent($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    auto s = py::borrow_write(stack_cell(self));
    // The return value is the merge count the core reports, as a Python int.
    return py::from_u64(s->merge_adjacent());
}

py::Ref stack_total_thickness(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("total_thickness($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    auto s = py::borrow_read(stack_cell(self));
    // The total covers films only, the same value the repr prints with two decimals.
    return py::from_f64(s->total_thickness());
}

py::Ref stack_insert_needle_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("insert_needle_seed($self, film_idx, depth_into_layer_nm, seed)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto s = py::borrow_write(stack_cell(self));
    const std::size_t idx = py::to_usize(a[0], "film_idx");
    const double depth = py::to_f64(a[1], "depth_into_layer_nm");
    // The seed is converted before the core call and moved into it. An invalid index or depth is
    // reported by insert_needle_seed and raised by unwrap.
    syn::LayerSpec seed = layer_spec_arg(a[2], "seed");
    py::unwrap(s->insert_needle_seed(idx, depth, std::move(seed)));
    return py::Ref::borrow(Py_None);
}

// ---------------------------------------------------------------- DesignStack.from_design

constexpr const char* kFromDesignSignature =
    "from_design(ambient, substrate, films, nk, groups, wavelengths, background=None)";

// The `nk` argument: a dict of str to 1-D complex128 arrays, each name read
// and each array checked now and held for the call (the later arguments run
// Python code that may change the dict); the rows are read at copy time.
qv::vec<std::pair<std::string, py::Ref>> read_nk_arrays(PyObject* o) {
    // Any dict or dict subclass is accepted; anything else raises a conversion error naming "nk".
    if (!PyDict_Check(o)) py::raise_conversion_error(o, "dict", "nk");
    qv::vec<std::pair<std::string, py::Ref>> arrays;
    for (py::DictEntry& e : py::dict_entries(o)) {
        // Each key must be a str; its text is copied now.
        std::string name = py::to_string(e.key.get(), "nk");
        // The converted view is thrown away. This call only checks now that the value is a 1-D
        // complex128 array, so a bad entry fails before the later arguments are read.
        py::to_array<qv::Complex>(e.value.get(), "nk", 1);
        // The Ref to the array is moved into the list. That keeps the array alive even if the dict
        // is emptied during the later conversions.
        arrays.emplace_back(std::move(name), std::move(e.value));
    }
    return arrays;
}

// The first parameter is unused because this is registered with METH_STATIC.
py::Ref stack_from_design(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFromDesignSignature);
    auto a = py::bind<7>(sig, args, nargs, kwnames);
    syn::LayerSpec ambient = layer_spec_arg(a[0], "ambient");
    syn::LayerSpec substrate = layer_spec_arg(a[1], "substrate");
    // Films here are structure Layer values, not LayerSpec rows. from_design turns them into rows
    // using `nk` and `groups`.
    qv::vec<qv::structure::Layer> films;
    for_each_argument_item(a[2], "films",
                           [&](PyObject* item) { films.push_back(quorvel_bind::layer_value(item, "films")); });
    const auto nk = read_nk_arrays(a[3]);
    // The groups are read inside argument() under the name "groups".
    const auto groups = argument("groups", [&] { return read_groups(a[4]); });
    auto wavelengths = py::to_array<double>(a[5], "wavelengths", 1);
    qv::vec<std::string> background;
    // If background is omitted or None, the list stays empty, and from_design gets no film to pin.
    if (a.given(6) && a[6] != Py_None)
        for_each_argument_item(a[6], "background",
                               [&](PyObject* item) { background.push_back(py::to_string(item, "background")); });
    // No Python code runs from here on: each array is read as it is now.
    syn::NkTable table;
    // Every array is read again here, so the table holds copies of the rows as they are at this
    // point. Changes made to the arrays after the call returns have no effect on the stack.
    for (const auto& [name, array] : nk) {
        // contiguous raises TypeError for a strided array, even though the earlier check at read
        // time passed it.
        const auto row = contiguous(py::to_array<qv::Complex>(array.get(), "nk", 1));
        syn::NkRow copy;
        copy.reserve(row.size());
        // Each complex value is copied field by field into the table's own element type.
        for (const qv::Complex& z : row) copy.emplace_back(z.re, z.im);
        table.insert_or_assign(name, std::move(copy));
    }
    // Sorting and then unique removes duplicate names. For example ["b", "a", "b"] becomes ["a",
    // "b"] before it reaches from_design.
    std::sort(background.begin(), background.end());
    background.erase(std::unique(background.begin(), background.end()), background.end());
    // The wavelength span points into the array view that `wavelengths` still holds, so it stays
    // valid through the build.
    const auto wl = contiguous(wavelengths);
    syn::BuiltStack built = py::unwrap(syn::DesignStack::from_design(std::move(ambient), std::move(substrate), films,
                                                                     table, groups, wl, background));
    // Each warning the build collected, such as a graded film made homogeneous, is raised as its
    // own Python warning before the stack is returned.
    py::warn_each(built.warnings);
    return new_design_stack(std::move(built.stack));
}

// ---------------------------------------------------------------- DesignStack.design_from_config

constexpr const char* kFromConfigSignature = "design_from_config(request_json, wavelengths)";

py::Ref stack_from_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFromConfigSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "request_json");
    auto wavelengths = py::to_array<double>(a[1], "wavelengths", 1);
    // The scope lasts to the end of the function, covering both parsing and the build.
    const py::SignalChecks interruptible;  // a long request (a large library) answers Ctrl-C
    auto request = syn::design_config::read_design_request(text);
    // A document that cannot be read becomes a ValueError that carries the reader's own message.
    if (!request.ok()) py::raise_value_error("design_from_config: invalid request: " + request.error().message);
    // Owned: a signal handler runs Python code at a poll.
    const std::span<const double> grid = contiguous(wavelengths);
    const qv::vec<double> wl(grid.begin(), grid.end());
    // The build gets the owned copy of the grid, not the array's memory.
    syn::design_config::BuiltDesign built = py::unwrap(syn::design_config::build_design(request.value(), wl));
    py::emit_warnings("design_from_config", built.warnings);
    // The contrast dict is made before the stack is boxed. The returned tuple is ordered (stack,
    // contrast) and takes its own references.
    py::Ref contrast = contrast_dict(built.contrast);
    py::Ref stack = new_design_stack(std::move(built.stack));
    return py::check_ref(PyTuple_Pack(2, stack.get(), contrast.get()));
}

// The table ends with an all-null sentinel entry, and the two static constructors are dereferenced
// method_def results flagged METH_STATIC, so they are called on the class.
PyMethodDef stack_methods[] = {
    py::method<stack_films>("films", "films($self)",
                            "Films as a list of dicts (ambient and substrate excluded); each dict\n"
                            "round-trips through `LayerSpec(**d)`."),
    py::method<stack_to_dict>("to_dict", "to_dict($self)", "Full stack incl. ambient/substrate (+ grid size)."),
    py::method<stack_clamp_all>("clamp_all", "clamp_all($self, min_nm, max_nm)",
                                "Enforce [min_nm, max_nm] on span quantities: a sub-floor span goes whole,\n"
                                "a multi-row span above the ceiling refuses. Returns (n_removed, n_capped),\n"
                                "the report's (rows_removed, spans_capped)."),
    py::method<stack_film_count>("film_count", "film_count($self)", "Number of films (excludes ambient + substrate)."),
    py::method<stack_remove_film>("remove_film", "remove_film($self, film_idx)",
                                  "Remove film `film_idx`; returns it as a `LayerSpec`."),
    py::method<stack_set_thickness>("set_thickness", "set_thickness($self, film_idx, thickness)",
                                    "Set film thickness (films indexing; ambient/substrate excluded)."),
    py::method<stack_merge_adjacent>("merge_adjacent", "merge_adjacent($self)",
                                     "Merge consecutive same-material films; returns merge count."),
    py::method<stack_total_thickness>("total_thickness", "total_thickness($self)",
                                      "Total film thickness (nm, excludes ambient + substrate)."),
    py::method<stack_insert_needle_seed>("insert_needle_seed",
                                         "insert_needle_seed($self, film_idx, depth_into_layer_nm, seed)",
                                         "Split film `film_idx` and insert `seed` (host portions keep flags)."),
    *py::method_def("from_design", py::entry<stack_from_design>, kFromDesignSignature,
                    "Build a stack from structure `Layer` films: `nk` maps each film name to its\n"
                    "index on `wavelengths`, `groups` each material to its `Group`; graded films\n"
                    "named in `background` keep their profile and are pinned. A graded film\n"
                    "made homogeneous comes back as a Python warning.",
                    METH_STATIC),
    *py::method_def("design_from_config", py::entry<stack_from_config>, kFromConfigSignature,
                    "Build a stack and its needle contrast map from a design-request document\n"
                    "(structure rows, material library, contrast, film flags) on `wavelengths`.\n"
                    "Returns `(stack, contrast_map)`; warnings re-emit as Python warnings.",
                    METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- SmatrixContext

using ContextCell = qv::BorrowCell<syn::SmatrixContext>;

// The defaults written here (2.0, 1000.0, "remove") are repeated in the fallbacks below. Changing
// one place without the other makes the text and the behaviour disagree.
constexpr const char* kContextSignature =
    "SmatrixContext(spec, angles_deg, wavelengths, clamp_min=2.0, clamp_max=1000.0, lm=None, "
    "thin_layer_policy=\"remove\")";

py::Ref context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kContextSignature);
    auto a = py::bind_tuple<7>(sig, args, kwargs);
    // The spec is borrowed for reading only while the constructor runs. Its contents are copied
    // into the settings, so later edits to that MeritSpec do not reach this context.
    auto spec = py::borrow_read(merit_spec_arg(a[0], "spec"));
    auto angles = py::to_array<double>(a[1], "angles_deg", 1);
    auto wavelengths = py::to_array<double>(a[2], "wavelengths", 1);
    const double clamp_min = a.given(3) ? py::to_f64(a[3], "clamp_min") : 2.0;
    const double clamp_max = a.given(4) ? py::to_f64(a[4], "clamp_max") : 1000.0;
    syn::LmConfig lm;
    // When lm is omitted or None, the solver settings stay default-constructed.
    if (a.given(5) && a[5] != Py_None) lm = lm_config_arg(a[5], "lm");
    const std::string policy_text = a.given(6) ? py::to_string(a[6], "thin_layer_policy") : "remove";

    // The checks run in a fixed order, which decides the error raised when several inputs are bad.
    // A non-contiguous angles array raises TypeError before an empty wavelengths array raises
    // ValueError. An empty angles array is only refused at the fourth check.
    if (!angles.empty() && !angles.contiguous()) py::ArrayView<double>::refuse(py::NonContiguous::TypeError);
    if (wavelengths.empty()) py::raise_value_error("angles/wavelengths must be non-empty");
    if (!wavelengths.contiguous()) py::ArrayView<double>::refuse(py::NonContiguous::TypeError);
    if (angles.empty()) py::raise_value_error("angles/wavelengths must be non-empty");
    // NaN fails here as well, since the test is negated. For example clamp_min=2.0 with
    // clamp_max=2.0 raises.
    if (!(clamp_min >= 0.0 && clamp_min < clamp_max)) py::raise_value_error("need 0 <= clamp_min < clamp_max");

    // The context keeps the grid and the sines of its angles.
    qv::admit(
        "SmatrixContext",
        [&] { return qv::size_mul(qv::size_add(wavelengths.size(), qv::size_mul(2, angles.size())), sizeof(double)); },
        [&] { return qv::format("for {} wavelengths and {} angles", wavelengths.size(), angles.size()); });
    syn::SmatrixContext::Settings settings;
    // The grid is copied into the settings, so the arrays passed in can change or go away once the
    // constructor returns.
    settings.wavelengths_nm.assign(wavelengths.data(), wavelengths.data() + wavelengths.size());
    settings.angles_deg.assign(angles.data(), angles.data() + angles.size());
    settings.spec = *spec;
    settings.lm = lm;
    settings.clamp_min_nm = clamp_min;
    settings.clamp_max_nm = clamp_max;
    // The policy text is parsed only after every other check has passed. An unknown name raises
    // through unwrap.
    settings.thin_layer_policy = py::unwrap(syn::parse_thin_layer_policy(policy_text));
    // Settings are moved into create, which may still refuse them. In that case no object is
    // allocated.
    syn::SmatrixContext ctx = py::unwrap(syn::SmatrixContext::create(std::move(settings)));
    return py::box<ContextCell>(type, std::move(ctx));
}

py::Ref context_simulate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("simulate($self, stack)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Both borrows are taken with the lock held and live until this function returns. An edit to
    // the context or the stack from another thread fails while the simulation runs without the
    // lock.
    auto ctx = py::borrow_read(py::unbox<ContextCell>(self));
    auto stack = py::borrow_read(design_stack_arg(a[0], "stack"));
    // The lambda only computes. unwrap runs after the lock is taken back, so a failure is raised
    // as a Python exception with the lock held.
    auto sim = py::without_gil([&] { return ctx->simulate(*stack); });
    return new_sim_curves(py::unwrap(std::move(sim)));
}

py::Ref context_evaluate_merit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("evaluate_merit($self, stack)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto ctx = py::borrow_read(py::unbox<ContextCell>(self));
    auto stack = py::borrow_read(design_stack_arg(a[0], "stack"));
    // The merit is produced the same way as simulate's curves, and only the resulting float goes
    // back to Python.
    auto merit = py::without_gil([&] { return ctx->evaluate_merit(*stack); });
    return py::from_f64(py::unwrap(std::move(merit)));
}

// A refinement merges its clamp outcome into the context's report; nothing
// of this class reads that report, so it is drained after every call (else a
// reused context would grow by every removed span's text, call after call).
syn::RefineOutcome refine(PyObject* self, PyObject* arg) {
    // The context is borrowed for writing because the refinement adds to its clamp report. The
    // stack is borrowed for writing because its thicknesses and rows are edited in place. Passing
    // anything but a DesignStack raises TypeError before the lock is released.
    auto ctx = py::borrow_write(py::unbox<ContextCell>(self));
    auto stack = py::borrow_write(design_stack_arg(arg, "stack"));
    auto out = py::without_gil([&] {
        auto refined = syn::optimize_thicknesses_report(*ctx, *stack);
        // The report is drained whether or not the refinement succeeded, since the drain runs
        // before the outcome is returned or unwrapped.
        ctx->take_clamp_report();
        return refined;
    });
    return py::unwrap(std::move(out));
}

py::Ref context_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("optimize_thicknesses($self, stack)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Only the merit of the outcome is returned; the solver report is discarded.
    return py::from_f64(refine(self, a[0]).merit);
}

py::Ref report_dict(const syn::ThicknessReport& r) {
    // The keys match the report fields one to one. The termination and backend values are turned
    // into their text names.
    DictOut d;
    d.put("iterations", py::from_u64(r.iterations));
    d.put("evals", py::from_u64(r.evals));
    d.put("cost", py::from_f64(r.cost));
    d.put("termination", py::from_string(syn::termination_name(r.termination)));
    d.put("gain_ratio", py::from_f64(r.gain_ratio));
    d.put("analytic_jacobians", py::from_u64(r.analytic_jacobians));
    d.put("backend", py::from_string(syn::backend_text(r.backend)));
    return d.done();
}

py::Ref context_optimize_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("optimize_thicknesses_report($self, stack)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const syn::RefineOutcome out = refine(self, a[0]);
    py::Ref merit = py::from_f64(out.merit);
    // Py_None is returned when the outcome has no report, which the docstring ties to a stack with
    // no optimize-flagged films.
    py::Ref report = out.report ? report_dict(*out.report) : py::Ref::borrow(Py_None);
    return py::check_ref(PyTuple_Pack(2, merit.get(), report.get()));
}

// Three of these methods release the interpreter lock: simulate, evaluate_merit and
// optimize_thicknesses. The report variant does too, through refine.
PyMethodDef context_methods[] = {
    py::method<context_simulate>("simulate", "simulate($self, stack)",
                                 "Simulate the stack on the fixed grid (see `SimCurves`)."),
    py::method<context_evaluate_merit>("evaluate_merit", "evaluate_merit($self, stack)",
                                       "Merit of the stack (missing-curve penalty 1e6)."),
    py::method<context_optimize>("optimize_thicknesses", "optimize_thicknesses($self, stack)",
                                 "Bounded Levenberg-Marquardt over the optimize-flagged films, in place:\n"
                                 "sub-minimum films are removed and films above the maximum capped.\n"
                                 "Returns the merit after optimisation."),
    py::method<context_optimize_report>(
        "optimize_thicknesses_report", "optimize_thicknesses_report($self, stack)",
        "As `optimize_thicknesses`, plus the solver's own account of the run.\n"
        "Returns (merit, report): report is None when the stack had no\n"
        "optimize-flagged films (nothing was solved), else a dict of `iterations`,\n"
        "`evals` (residual evaluations, Jacobian probes included), `cost` (sum of\n"
        "squared residuals at the optimum), `termination`, `gain_ratio` (actual over\n"
        "predicted reduction of the last accepted step, NaN if none was accepted)\n"
        "and `analytic_jacobians` (how many Jacobians came from the analytic chain\n"
        "rather than central differences; zero when the run was differenced\n"
        "throughout, by `jacobian=\"fd\"` or because the MeritSpec has rows the analytic\n"
        "chain cannot express)."),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* context_type() {
    // The type is created once, on the first call, and the same object is returned on every later
    // call.
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        // The doc text, the slots and the spec are all static, because the type keeps pointing at
        // them for as long as it lives.
        static const std::string doc = std::string(kContextSignature) +
                                       "\n--\n\nThe pipeline's numeric machinery, usable standalone: `simulate` /\n"
                                       "`evaluate_merit` / `optimize_thicknesses` on any `DesignStack`.";
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<context_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<ContextCell>)},
            {Py_tp_methods, context_methods},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        // BASETYPE lets Python subclass SmatrixContext, and context_new boxes into whichever
        // subclass is constructed. IMMUTABLETYPE blocks setting attributes on the type.
        static PyType_Spec spec = {"quorvel._quorvel._smatrix.SmatrixContext", py::boxed_size<ContextCell>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        // check raises if PyType_FromSpec returns null, so the cell never stores a null type.
        return py::check(PyType_FromSpec(&spec));
    }));
}

// Each adder puts the type object into the module under the type's own name.
void add_design_stack(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(design_stack_type())); }
void add_context(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(context_type())); }

// These run during static initialization so that the registry holds both adders before the module
// is built. The bools exist only to force that run.
const bool stack_registered = add_registrar(kSlotDesignStack, add_design_stack);
const bool context_registered = add_registrar(kSlotSmatrixContext, add_context);

}  // namespace

// This is defined outside the anonymous namespace, so other files in the binding can reach the
// DesignStack type through design_stack_arg and new_design_stack.
PyTypeObject* design_stack_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static const std::string doc = std::string(kStackSignature) +
                                       "\n--\n\nThin-film stack: fixed ambient + films + fixed substrate. Mutated in\n"
                                       "place by the pipeline; read back with `films()` / `to_dict()`.";
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<stack_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<StackCell>)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<stack_repr>)},
            {Py_tp_methods, stack_methods},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._smatrix.DesignStack", py::boxed_size<StackCell>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

std::string stack_repr_text(const syn::DesignStack& stack) {
    // For example a stack of 3 films totalling 250.5 nm prints as "DesignStack(films=3,
    // total=250.50nm)".
    return qv::format("DesignStack(films={}, total={}nm)", stack.film_count(), qv::fmt_fixed(stack.total_thickness(), 2));
}

StackCell& design_stack_arg(PyObject* o, const char* param) {
    // This raises TypeError naming `param` unless the object is a DesignStack or a subclass
    // instance. Only after that is the unchecked unbox done.
    py::require_class(o, design_stack_type(), "DesignStack", param);
    return stack_cell(o);
}

py::Ref new_design_stack(syn::DesignStack&& stack) {
    // The stack is moved into a new object of the base DesignStack type, never a subclass.
    return py::box<StackCell>(design_stack_type(), std::move(stack));
}

}  // namespace quorvel_bind::smatrix

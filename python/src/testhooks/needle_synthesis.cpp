// Test hooks for the needle side of synthesis: the stagnation detector, the
// fold of a MeritSpec into needle demands, the scan sites and the
// needle pass scan. A MeritSpec is given either as a target-set JSON
// document (compiled here) or as (keys, targets): keys a list of
// (angle_deg, curve), targets a list of 13-tuples in the order of
// MeritSpec.add_target. Simulated curves are a dict: angles, wavelengths,
// total_d, n_front, n_back, rows {curve: array}, complex {curve: array}.
#include <cmath>
#include <string>

#include "bind/containers.hpp"
#include "bind/numpy.hpp"
#include "core/format.hpp"
#include "spectralweave/shared_array.hpp"
#include "merit/compile.hpp"
#include "synthesis/design_angles.hpp"
#include "synthesis/needle_pass.hpp"
#include "synthesis/needle_targets.hpp"
#include "synthesis/spectral_inputs.hpp"
#include "synthesis/stagnation.hpp"
#include "merit/target_set.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace syn = qv::synthesis;
namespace sw = qv::spectralweave;

// A list, tuple or 1-D float64 array, copied.
qv::vec<double> f64s(PyObject* o, const char* what) {
    // Lists and tuples go through to_f64_seq; anything else must convert to a 1-D float64 array,
    // and copy_1d is given NonContiguous::TypeError as its policy for an array that is not
    // contiguous.
    if (PyList_Check(o) || PyTuple_Check(o)) return py::to_f64_seq(o, what);
    return py::copy_1d(py::to_array<double>(o, what, 1), py::NonContiguous::TypeError);
}

// Builds a detector from the four settings and appends every history value in the given order
// before the single check() call, so the verdict and the four statistics all come from the whole
// history.
py::Ref stagnation_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("stagnation_check(history, window, gradient_tol, oscillation_ratio, divergence_count)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    syn::StagnationDetector d = syn::StagnationDetector::with_settings(
        py::to_u64(a[1], "window"), py::to_f64(a[2], "gradient_tol"), py::to_f64(a[3], "oscillation_ratio"),
        py::to_u64(a[4], "divergence_count"));
    for (double v : f64s(a[0], "history")) d.history.push_back(v);
    const auto verdict = d.check();
    // Five-tuple: the termination name, or None when check() finds no termination, then the
    // summary text, the oscillation fraction, the relative gradient and the consecutive-up count.
    return py::tuple_of({verdict ? py::from_string(syn::termination_name(*verdict)) : py::Ref::borrow(Py_None),
                         py::from_string(d.summary()), py::from_f64(d.oscillation_fraction()),
                         py::from_f64(d.relative_gradient()), py::from_u64(d.consecutive_up())});
}

// dict_item gives an empty Ref for an absent key, and that becomes a ValueError naming the key, so
// a sim dict missing a field says which one.
py::Ref item(PyObject* dict, const char* key) {
    py::Ref v = py::dict_item(dict, key);
    if (!v) py::raise_value_error(qv::format("missing key {}", key));
    return v;
}

// The name must be one that curve_from_str knows; any other text raises ValueError carrying the
// name.
syn::CurveId curve_of(PyObject* o) {
    const std::string name = py::to_string(o, "curve");
    auto c = syn::curve_from_str(name);
    if (!c) py::raise_value_error("unknown curve " + name);
    return *c;
}

sw::SharedArray shared(PyObject* o, const char* what) {
    const auto v = f64s(o, what);
    return sw::make_shared_array(v);
}

// A str is taken as target-set JSON, read and then compiled, and a failure at either step raises
// through unwrap. Any other object must be the (keys, targets) pair.
syn::MeritSpec read_spec(PyObject* o) {
    if (PyUnicode_Check(o)) {
        const syn::TargetSet set = py::unwrap(syn::read_target_set(py::to_string(o, "spec")));
        return py::unwrap(syn::compile_merit_spec(set));
    }
    auto [keys, targets] = py::tuple_items<2>(o, "spec");
    syn::MeritSpec spec;
    const Py_ssize_t nk = PyList_Size(keys);
    // PyList_Size returns a negative value for an object that is not a list, and that is turned
    // into this TypeError; targets are checked the same way below.
    if (nk < 0) py::raise_type_error("keys must be a list");
    // Keys are added in list order, each from an (angle, curve) pair.
    for (Py_ssize_t i = 0; i < nk; ++i) {
        auto [angle, curve] = py::tuple_items<2>(PyList_GetItem(keys, i), "key");
        spec.add_key(py::to_f64(angle, "angle"), curve_of(curve));
    }
    const Py_ssize_t nt = PyList_Size(targets);
    if (nt < 0) py::raise_type_error("targets must be a list");
    for (Py_ssize_t i = 0; i < nt; ++i) {
        // The thirteen fields, in order: key_idx, wl, targets, tols, kind, transform, norm_factor,
        // band, phase, passes, weight, count_norm, integral.
        auto f = py::tuple_items<13>(PyList_GetItem(targets, i), "target");
        syn::MeritTarget t;
        t.key_idx = py::to_u32(f[0], "key_idx");
        t.wl = shared(f[1], "wl");
        t.targets = shared(f[2], "targets");
        t.tols = shared(f[3], "tols");
        t.kind = *sw::kind_from_text(py::to_string(f[4], "kind"));
        t.transform = *syn::transform_from_text(py::to_string(f[5], "transform"));
        t.norm_factor = py::to_f64(f[6], "norm_factor");
        // A None band becomes an empty shared array, not an unset field.
        t.band = f[7] == Py_None ? sw::make_shared_array({}) : shared(f[7], "band");
        t.phase = py::to_bool(f[8], "phase");
        // None for passes, and below for count_norm, leaves the target's own default in place.
        if (f[9] != Py_None) t.differential_passes = py::to_f64(f[9], "passes");
        t.weight = py::to_f64(f[10], "weight");
        if (f[11] != Py_None) t.count_norm = py::to_f64(f[11], "count_norm");
        t.integral = py::to_bool(f[12], "integral");
        // add_target can reject a target, and that error is raised through unwrap.
        py::unwrap(spec.add_target(std::move(t)));
    }
    return spec;
}

// None gives no simulated curves, so the fold runs with a null sim. Otherwise every listed key
// must be present, or item raises.
std::optional<syn::SimCurves> read_sim(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    const auto angles = f64s(item(o, "angles").get(), "angles");
    const auto wl = f64s(item(o, "wavelengths").get(), "wavelengths");
    // The curve set is made from the two grids and three scalars first; each row is then stored
    // into it and checked by store_intensity.
    syn::SimCurves sim = py::unwrap(syn::make_sim_curves(angles, wl, py::to_f64(item(o, "total_d").get(), "total_d"),
                                                         py::to_f64(item(o, "n_front").get(), "n_front"),
                                                         py::to_f64(item(o, "n_back").get(), "n_back")));
    for (const py::DictEntry& e : py::dict_entries(item(o, "rows").get()))
        py::unwrap(syn::store_intensity(sim, curve_of(e.key.get()), shared(e.value.get(), "row")));
    for (const py::DictEntry& e : py::dict_entries(item(o, "complex").get())) {
        // Each complex row must be a 1-D complex array; its span's memory is viewed as
        // syn::Complex elements and passed to make_shared_complex.
        auto arr = py::to_array<qv::Complex>(e.value.get(), "complex row", 1);
        const auto src = arr.span(py::NonContiguous::TypeError);
        py::unwrap(syn::store_complex(
            sim, curve_of(e.key.get()),
            syn::make_shared_complex({reinterpret_cast<const syn::Complex*>(src.data()), src.size()})));
    }
    return sim;
}

py::Ref channel_pair(const syn::NeedleChannel& ch) {
    return py::tuple_of({py::array_from<double>(ch.targets), py::array_from<double>(ch.weights)});
}

// pol[0] is written under "s" and pol[1] under "p". Each holds (targets, weights) pairs for r, t,
// a, rb, tb, ab and phi0 to phi3, plus the grads_r and grads_t arrays.
py::Ref targets_dict(const syn::NeedleTargets& t) {
    py::Ref out = py::check_ref(PyDict_New());
    static const char* const kPol[2] = {"s", "p"};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& p = t.pol[k];
        py::Ref d = py::check_ref(PyDict_New());
        auto put = [&](const char* name, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), name, v.get())); };
        put("r", channel_pair(p.r));
        put("t", channel_pair(p.t));
        put("a", channel_pair(p.a));
        put("rb", channel_pair(p.rb));
        put("tb", channel_pair(p.tb));
        put("ab", channel_pair(p.ab));
        for (std::size_t e = 0; e < 4; ++e) put(("phi" + std::to_string(e)).c_str(), channel_pair(p.phi[e]));
        put("grads_r", py::array_from<double>(p.grads_r));
        put("grads_t", py::array_from<double>(p.grads_t));
        py::check_status(PyDict_SetItemString(out.get(), kPol[k], d.get()));
    }
    // The shifts are laid out s first, then p, and shaped (2, 4), so row 0 is s and row 1 is p;
    // the shape takes four shifts per polarisation.
    qv::vec<double> shifts(t.pol[0].gain_shift.begin(), t.pol[0].gain_shift.end());
    shifts.insert(shifts.end(), t.pol[1].gain_shift.begin(), t.pol[1].gain_shift.end());
    py::Ref gs = py::array_from(std::span<const double>(shifts), {2, 4});
    py::check_status(PyDict_SetItemString(out.get(), "gain_shift", gs.get()));
    return out;
}

// Folds the spec onto the given angle and wavelength grids, with simulated curves if given, and
// returns the same dict that targets_dict builds.
py::Ref needle_fold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("needle_fold(spec, angles, wavelengths, sim=None)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const syn::MeritSpec spec = read_spec(a[0]);
    const auto angles = f64s(a[1], "angles");
    const auto wl = f64s(a[2], "wavelengths");
    // An omitted sim and sim=None both end up as nullptr for build_needle_targets.
    const auto sim = a.given(3) ? read_sim(a[3]) : std::nullopt;
    return targets_dict(py::unwrap(syn::build_needle_targets(spec, angles, wl, sim ? &*sim : nullptr)));
}

py::Ref spectral_inputs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("spectral_inputs(spec, angles, wavelengths)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const syn::MeritSpec spec = read_spec(a[0]);
    const auto angles = f64s(a[1], "angles");
    const auto wl = f64s(a[2], "wavelengths");
    // from_spec keeps its own spec, and the last tuple element is the target count of that stored
    // spec.
    const syn::SpectralInputs in = py::unwrap(syn::SpectralInputs::from_spec(spec, angles, wl));
    return py::tuple_of({py::array_from<double>(in.sin_angles), py::array_from<double>(in.wavelengths),
                         py::array_from<double>(in.angles_deg), targets_dict(in.targets),
                         py::from_u64(in.spec.targets().size())});
}

// An omitted argument (nullptr) or None gives no spans. Each (start, end, bulk_start) is marked as
// a slice when bulk_start differs from start: (10, 20, 10) is not a slice, (10, 20, 12) is.
qv::vec<qv::structure::expansion::Span> read_spans(PyObject* o) {
    qv::vec<qv::structure::expansion::Span> spans;
    if (o == nullptr || o == Py_None) return spans;
    const Py_ssize_t n = PyList_Size(o);
    if (n < 0) py::raise_type_error("spans must be a list");
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto [start, end, bulk] = py::tuple_items<3>(PyList_GetItem(o, i), "span");
        qv::structure::expansion::Span s;
        s.start = py::to_usize(start, "start");
        s.end = py::to_usize(end, "end");
        s.bulk_start = py::to_usize(bulk, "bulk_start");
        s.slice = s.bulk_start != s.start;
        spans.push_back(s);
    }
    return spans;
}

// Every film starts with its needle flag on; given flags must match the film count, and any
// nonzero flag turns it on, so [1, 0, 2] gives on, off, on.
qv::vec<syn::SiteFilm> read_films(PyObject* thicknesses, PyObject* needle) {
    const auto d = f64s(thicknesses, "thicknesses");
    qv::vec<syn::SiteFilm> films;
    for (double v : d) films.push_back({v, true});
    if (needle != nullptr && needle != Py_None) {
        const auto flags = f64s(needle, "needle");
        if (flags.size() != films.size()) py::raise_value_error("needle flags differ in length");
        for (std::size_t i = 0; i < films.size(); ++i) films[i].needle = flags[i] != 0.0;
    }
    return films;
}

// Three parallel float64 arrays, one entry per site; the film index is cast to double so that all
// three share one dtype.
py::Ref sites_tuple(std::span<const syn::ScanSite> sites) {
    qv::vec<double> film(sites.size()), depth(sites.size()), z(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
        film[i] = static_cast<double>(sites[i].film_idx);
        depth[i] = sites[i].depth_into_layer_nm;
        z[i] = sites[i].z_nm;
    }
    return py::tuple_of({py::array_from<double>(film), py::array_from<double>(depth), py::array_from<double>(z)});
}

// Builds the sites for the given films and spans at the given step, defaulting to 2.0, and returns
// them as sites_tuple does.
py::Ref needle_scan_sites(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("needle_scan_sites(film_thicknesses, needle=None, spans=None, step=2.0)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const auto films = read_films(a[0], a.given(1) ? a[1] : nullptr);
    const auto spans = read_spans(a.given(2) ? a[2] : nullptr);
    const double step = a.given(3) ? py::to_f64(a[3], "step") : 2.0;
    // Written as a negated comparison so that NaN is refused along with zero and negative steps.
    if (!(step > 0.0)) py::raise_value_error("step must be positive");
    const auto sites = py::unwrap(syn::build_scan_sites(films, spans, step));
    return sites_tuple(sites);
}

// n: complex (n_wavelengths, n_rows); d, rough types and values per row.
py::Ref needle_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(
        "needle_scan(n, d, wavelengths, angles, spec, seed, sim=None, step=2.0, needle=None, rough_types=None, "
        "rough_values=None, calc_s=True, calc_p=True)");
    auto a = py::bind<13>(sig, args, nargs, kwnames);
    // n must be 2-D complex; its second dimension is the row count used for the stack and the row
    // range below.
    auto n = py::to_array<qv::Complex>(a[0], "n", 2);
    const auto idx = n.span(py::NonContiguous::TypeError);
    const std::size_t n_rows = n.dim(1);
    const auto d = f64s(a[1], "d");
    const auto wl = f64s(a[2], "wavelengths");
    const auto angles = f64s(a[3], "angles");
    const syn::MeritSpec spec = read_spec(a[4]);
    auto seed = py::to_array<qv::Complex>(a[5], "seed", 1);
    const auto sim = a.given(6) ? read_sim(a[6]) : std::nullopt;
    const double step = a.given(7) ? py::to_f64(a[7], "step") : 2.0;
    if (!(step > 0.0)) py::raise_value_error("step must be positive");
    // d holds the front and back half-spaces at its two ends, so the film thicknesses are the
    // entries between them: d = [0, 100, 50, 0] gives films [100, 50].
    if (d.size() < 2) py::raise_value_error("d needs the two half-spaces");
    qv::vec<double> film_d(d.begin() + 1, d.end() - 1);
    // film_d goes through a Python list so read_films can parse it just as needle_scan_sites
    // parses its input; steal takes over the released reference, and the list lives until the call
    // returns.
    PyObject* film_d_list = py::list_from_f64(film_d).release();
    py::Ref film_d_ref = py::Ref::steal(film_d_list);
    const auto films = read_films(film_d_ref.get(), a.given(8) ? a[8] : nullptr);
    // Roughness defaults to type 0 and value 0 for each entry of d. Given arrays replace these
    // vectors at their own length, and each type is truncated toward zero by the cast.
    qv::vec<std::int32_t> rt(d.size(), 0);
    qv::vec<double> rv(d.size(), 0.0);
    if (a.given(9) && a[9] != Py_None) {
        const auto v = f64s(a[9], "rough_types");
        rt.assign(v.size(), 0);
        for (std::size_t i = 0; i < v.size(); ++i) rt[i] = static_cast<std::int32_t>(v[i]);
    }
    if (a.given(10) && a[10] != Py_None) {
        const auto v = f64s(a[10], "rough_values");
        rv.assign(v.begin(), v.end());
    }
    // Both polarisations are computed unless turned off.
    const bool calc_s = !a.given(11) || py::to_bool(a[11], "calc_s");
    const bool calc_p = !a.given(12) || py::to_bool(a[12], "calc_p");

    const qv::vec<double> sin_angles = syn::design_sines(angles);
    const syn::NeedleTargets targets = py::unwrap(syn::build_needle_targets(spec, angles, wl, sim ? &*sim : nullptr));
    // The scan sites here are built with no spans, unlike needle_scan_sites.
    const auto sites = py::unwrap(syn::build_scan_sites(films, {}, step));
    // The complex index is viewed as interleaved doubles, so the flat span holds twice as many
    // entries as idx.
    const std::span<const double> flat(reinterpret_cast<const double*>(idx.data()), idx.size() * 2);
    syn::ScanRequest r;
    r.stack = syn::ScanStack{flat, d, rt, rv, n_rows};
    r.wavelengths_nm = wl;
    r.sin_angles = sin_angles;
    r.targets = &targets;
    r.seed_index = seed.span(py::NonContiguous::TypeError);
    r.sites = sites;
    r.first_row = 0;
    // The row range is inclusive at both ends; with no rows it collapses to 0..0.
    r.last_row = n_rows == 0 ? 0 : n_rows - 1;
    r.calc_s = calc_s;
    r.calc_p = calc_p;
    // The scan runs with the interpreter lock released, reading only the C++ data prepared above.
    syn::NeedlePassResult res = py::unwrap(py::without_gil([&] { return syn::needle_pass_scan(r); }));
    // Returns the sites as the result reports them, the P array, and the sum of the gain shifts
    // over both polarisations.
    return py::tuple_of({sites_tuple(res.sites), py::array_from<double>(res.p),
                         py::from_f64(targets.total_gain_shift())});
}

// The fold's nearest-entry lookup of every v over xs.
py::Ref nearest_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lookup table is built once over xs and then queried for every v, giving an int64 array
    // as long as vs.
    static const py::Signature sig("nearest_indices(xs, vs)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto xs = f64s(a[0], "xs");
    const auto vs = f64s(a[1], "vs");
    const syn::NearestIndex nearest(xs);
    qv::vec<std::int64_t> out;
    out.reserve(vs.size());
    for (double v : vs) out.push_back(static_cast<std::int64_t>(nearest(v)));
    return py::array_from<std::int64_t>(out);
}

// Runs while the module's statics are initialised and adds each hook; the docstrings name what
// each hook returns.
const bool registered = [] {
    quorvel_hooks::add(py::method_def("stagnation_check", py::entry<stagnation_check>,
                                      "stagnation_check(history, window, gradient_tol, oscillation_ratio, divergence_count)",
                                      "(verdict or None, summary, oscillation fraction, relative gradient, consecutive_up)."));
    quorvel_hooks::add(py::method_def("needle_fold", py::entry<needle_fold>,
                                      "needle_fold(spec, angles, wavelengths, sim=None)",
                                      "The folded needle demands per polarisation and the gain shifts (rows s, p)."));
    quorvel_hooks::add(py::method_def("nearest_indices", py::entry<nearest_indices>, "nearest_indices(xs, vs)",
                                      "The fold's nearest-entry index of every v over xs."));
    quorvel_hooks::add(py::method_def("spectral_inputs", py::entry<spectral_inputs>,
                                      "spectral_inputs(spec, angles, wavelengths)",
                                      "(sin_angles, wavelengths, angles_deg, folded demands, spec target count)."));
    quorvel_hooks::add(py::method_def("needle_scan_sites", py::entry<needle_scan_sites>,
                                      "needle_scan_sites(film_thicknesses, needle=None, spans=None, step=2.0)",
                                      "(film_idx, depth_into_layer_nm, z_nm) of the scan sites."));
    quorvel_hooks::add(py::method_def(
        "needle_scan", py::entry<needle_scan>,
        "needle_scan(n, d, wavelengths, angles, spec, seed, sim=None, step=2.0, needle=None, rough_types=None, "
        "rough_values=None, calc_s=True, calc_p=True)",
        "((film_idx, depth, z), P, gain shift sum) of one needle pass over every film."));
    return true;
}();

}  // namespace

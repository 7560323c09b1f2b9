// validate_targets: reads a target-set document and runs the light checks of
// every spectral, angular and colour target, in that order; compilation
// (`_smatrix.compile_merit_spec`) stays the authority.
#include "structure/validate_targets.hpp"

#include <string>

#include "bind/module.hpp"
#include "merit/target_check.hpp"
#include "merit/target_set.hpp"

namespace quorvel_bind::structure {

namespace {

namespace syn = qv::synthesis;

// A single-number band becomes a one-entry list.
template <class Target>
void check_one(const Target& t, std::size_t grid_len) {
    // A band may be absent, one number, or a list. One number such as 550.0 becomes the one-entry
    // list {550.0}. `band` owns the storage that band_view points at and outlives the check call.
    // With no band, band_view stays empty.
    qv::vec<double> band;
    std::optional<std::span<const double>> band_view;
    if (t.band) {
        if (const double* h = std::get_if<double>(&*t.band))
            band.assign(1, *h);
        else
            band = std::get<qv::vec<double>>(*t.band);
        band_view = std::span<const double>(band);
    }
    py::unwrap(syn::check_target(grid_len, t.values.size(), t.tolerances.size(), t.integral, t.normalize_count,
                                 t.weight, band_view, std::string_view(t.kind.data(), t.kind.size())));
}

// A parse failure raises ValueError prefixed "invalid target set: ". Spectral, angular and colour
// targets are then checked in that order, and the first failure raises through unwrap and stops
// the run. The function returns None only when every check passes.
py::Ref validate_targets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("validate_targets(request_json)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "request_json");
    auto set = syn::read_target_set(text);
    if (!set.ok()) py::raise_value_error("invalid target set: " + set.error().message);
    // Each target's grid length is its own number of wavelengths or, below, angles.
    for (const syn::SpectralTarget& t : set->spectral) check_one(t, t.wavelengths.size());
    for (const syn::AngularTarget& t : set->angular) check_one(t, t.angles.size());
    for (const syn::ColorTargetJson& c : set->color) (void)py::unwrap(syn::check_color_demand(c));
    return py::Ref::borrow(Py_None);
}

}  // namespace

void add_validate_targets(PyObject* module) {
    // The record is static because the module keeps a pointer to it.
    static PyMethodDef* def =
        py::method_def("validate_targets", py::entry<validate_targets>, "validate_targets(request_json)",
                       "Validate a target-set document natively (thin hook for the\n"
                       "dataclass holders; the authoritative checks run at ingestion).");
    py::add_function(module, def);
}

}  // namespace quorvel_bind::structure

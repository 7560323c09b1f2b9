// Test hooks for the plan cache of the curve store: a plan found by its
// grid's 128-bit hash must be confirmed by the grid's bytes, and distinct
// grids with one hash do not occur naturally, so the hook files a plan under
// the hash of one grid and asks for it with another grid's bytes.
#include "bind/numpy.hpp"
#include "spectralweave/grid_hash.hpp"
#include "spectralweave/plan_cache.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace sw = qv::spectralweave;

constexpr char kSpectralweavePlanCacheLookupsSignature[] = "spectralweave_plan_cache_lookups(stored_grid, asked_grid)";

py::Ref spectralweave_plan_cache_lookups(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSpectralweavePlanCacheLookupsSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto stored = py::to_array<double>(a[0], "stored_grid", 1).span(py::NonContiguous::TypeError);
    const auto asked = py::to_array<double>(a[1], "asked_grid", 1).span(py::NonContiguous::TypeError);
    sw::PlanCache cache(4);
    const sw::GridHash h = sw::grid_hash(stored);
    const sw::PlanVersion version{0, 0};
    cache.store(h, version, stored, std::make_shared<const sw::DistributionPlan>());
    // The asked grid's bytes under the stored grid's hash, then the stored grid again.
    const bool asked_hit = cache.lookup(h, version, asked) != nullptr;
    const bool stored_hit = cache.lookup(h, version, stored) != nullptr;
    py::Ref out = py::check_ref(PyTuple_New(2));
    py::check_status(PyTuple_SetItem(out.get(), 0, py::from_bool(asked_hit).release()));
    py::check_status(PyTuple_SetItem(out.get(), 1, py::from_bool(stored_hit).release()));
    return out;
}

const bool registered = quorvel_hooks::add(py::method_def(
    "spectralweave_plan_cache_lookups", py::entry<spectralweave_plan_cache_lookups>,
    kSpectralweavePlanCacheLookupsSignature,
    "Files an empty plan under the hash of stored_grid, then looks it up under that hash with the bytes of "
    "asked_grid and then of stored_grid; returns the two hit flags."));

}  // namespace

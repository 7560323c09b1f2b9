// The library-style material providers of `_structure` (DictProvider,
// SpecProvider) and the snapshots that turn any carried provider object into
// a core DictProvider before validation and expansion.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "bind/py.hpp"
#include "core/alloc.hpp"
#include "core/borrow_cell.hpp"
#include "structure/providers.hpp"

namespace quorvel_bind {

// One Python provider value as an entry: a 1-D complex128 or float64 array,
// a spec dict {"model", "params"}, an object with `model` and `params`, or an
// object with a non-None `nk` array; else ValueError
// "provider value for '{name}' must be an nk array, spec, or .nk object".
qv::structure::providers::Entry py_named_entry(PyObject* value, std::string_view name);

// A core DictProvider copied from the carried provider object (a Python
// DictProvider, SpecProvider, a dict of materials or a duck-typed object with
// `_dict` or `contains`/`get_nk`), reading the materials `names` where the
// kind asks by name. An exception raised by a duck-typed `get_nk` skips the
// name, except KeyboardInterrupt, SystemExit, MemoryError and every other
// exception outside Exception, which pass through. The provider is taken as a
// held reference: a duck-typed provider's code may replace or drop the one
// its structure carries while it is read.
qv::structure::providers::DictProvider snapshot_provider(py::Ref provider, std::span<const qv::str> names);

// Every index row of a snapshot with a grid holds one value per grid point,
// else ValueError "DictProvider: '{}' has {} points, provider grid has {}.".
qv::structure::providers::DictProvider finish_snapshot(qv::structure::providers::DictProvider snapshot);

// The entries of a dict of materials (str keys, values by py_named_entry).
qv::structure::providers::EntryMap entries_of(PyObject* mat_dict, const char* param);

// The reader of the extension's own provider classes, set by the file that
// defines them (the snapshot code itself knows no class): a snapshot of
// `provider` when it is one of them, else none.
using NativeSnapshot = std::optional<qv::structure::providers::DictProvider> (*)(PyObject* provider,
                                                                                std::span<const qv::str> names);
bool set_native_snapshot(NativeSnapshot fn);

// The snapshot's wavelengths: its grid, or 0 .. L-1 for index rows of one
// length L without a grid; ValueError for an empty provider, specs without a
// grid, or rows of several lengths without a grid.
qv::vec<double> resolve_inputs(const qv::structure::providers::DictProvider& snapshot);

// Snapshot and wavelengths of a structure's layers (names in layer order,
// repeats kept); ValueError "No material provider set." without a provider.
std::pair<qv::structure::providers::DictProvider, qv::vec<double>> carried_snapshot_of(
    std::span<const qv::str> layer_names, bool has_provider, py::Ref provider);

// The snapshot of a grid-bound provider: the index rows of the named
// materials it holds, on its grid (a repeated name replaces its row).
qv::structure::providers::DictProvider snapshot_by_names(const qv::structure::providers::MaterialProvider& p,
                                                         std::span<const double> grid,
                                                         std::span<const qv::str> names);

// A copy of a 1-D float64 array argument (TypeError naming `param`, or for a
// non-contiguous array); a new complex128 array of an index row.
qv::structure::providers::Grid wavelength_arg(PyObject* o, const char* param);
py::Ref index_row_array(const qv::structure::providers::IndexRow& row);

// The snapshot of a Python WeaverProvider (the named materials whose n curve
// the store holds, on its target grid), or none for any other object.
std::optional<qv::structure::providers::DictProvider> weaver_snapshot(PyObject* provider,
                                                                      std::span<const qv::str> names);

bool is_dict_provider(PyObject* o);
bool is_spec_provider(PyObject* o);
// A new Python SpecProvider owning `provider`; the provider inside a Python
// SpecProvider (checked for its thread), TypeError naming `param` otherwise.
py::Ref new_spec_provider(qv::structure::providers::SpecProvider provider);
qv::BorrowCell<qv::structure::providers::SpecProvider>& spec_provider_cell(PyObject* o, const char* param);
// A new Python DictProvider owning `provider` (bake_materials hands its specs back in one).
py::Ref new_dict_provider(qv::structure::providers::DictProvider provider);

}  // namespace quorvel_bind

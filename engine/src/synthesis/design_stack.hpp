// The design under optimisation: the ambient half-space, the film rows from
// top to bottom and the substrate half-space, each row with its complex index
// on the run's wavelength grid, its thickness and flags, and over the films a
// partition into spans (one per design layer; a layer may have expanded into
// an interface slice row and graded sub-layers). A span may carry a recipe
// from which its rows can be emitted again when its total thickness changes.
//
// Rows share their name and index storage (immutable, atomically counted), so
// copying a stack copies row records only and copies may go to any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "structure/expansion.hpp"
#include "synthesis/thin_layer_policy.hpp"

namespace qv::synthesis {

using NkValue = std::complex<double>;  // n + ik, k >= 0 for absorption
using NkRow = qv::vec<NkValue>;
using SharedName = std::shared_ptr<const std::string>;
using SharedNk = std::shared_ptr<const NkRow>;
using structure::expansion::Span;

SharedName make_shared_name(std::string_view name);
SharedNk make_shared_nk(std::span<const NkValue> row);

// One row of the stack.
struct LayerSpec {
    SharedName material;  // also the label of the row's span in messages
    SharedNk nk;          // one index per grid wavelength
    double thickness = 0.0;  // nm
    bool coherent = true;
    std::int32_t rough_type = 0;
    double rough_val = 0.0;  // nm
    bool optimize = false;
    bool needle = false;

    std::string_view name() const noexcept { return material ? std::string_view(*material) : std::string_view(); }
    std::span<const NkValue> index() const noexcept { return nk ? std::span<const NkValue>(*nk) : std::span<const NkValue>(); }
};

// What re-emits a graded span's rows for a new total thickness: the design
// layer, the inputs the structure expansion used for it, and the total its
// rows were last emitted for.
struct SpanRecipe {
    structure::Layer layer;
    structure::expansion::DrawChoice draw;
    NkRow base_nk;
    qv::vec<double> wavelengths;
    std::optional<NkRow> upper_nk;
    std::shared_ptr<const structure::expansion::GroupMap> groups;
    std::shared_ptr<const structure::providers::DictProvider> provider;
    double built_thickness = 0.0;
    bool has_upper = false;
};

// The per-row arrays the field kernels take: rows ambient, films, substrate;
// indices wavelength-major (row r at wavelength w at 2 (w n_rows + r) and the
// next position, real then imaginary part).
struct SolverArrays {
    qv::Buffer<double> indices;
    qv::vec<double> thicknesses;
    qv::vec<std::int32_t> incoherent_flags;
    qv::vec<std::int32_t> rough_types;
    qv::vec<double> rough_vals;
    std::size_t n_rows = 0;
};



// The outcome of a clamp pass (thickness bounds). Raised spans are not counted.
struct ClampReport {
    qv::vec<std::string> spans_removed;  // "{label} ({thickness, one decimal} nm)"
    std::uint64_t spans_capped = 0;
    std::uint64_t rows_removed = 0;

    // Appends the other's removed entries after these and adds its counts.
    void merge(ClampReport other);
};

// Evaluated index rows by material name (a film's own row under its name).
using NkTable = qv::ordered_map<std::string, NkRow>;

class DesignStack;
// A stack and the warnings its construction gave, in the order they arose.
struct BuiltStack;

class DesignStack {
public:
    qv::vec<LayerSpec> films;
    qv::vec<Span> spans;
    qv::vec<std::optional<SpanRecipe>> recipes;
    LayerSpec ambient;
    LayerSpec substrate;
    std::size_t num_wavs = 0;

    // One single-row span per film, no recipes.
    static Result<DesignStack> with_films(LayerSpec ambient, LayerSpec substrate, qv::vec<LayerSpec> films);
    // Checks the index lengths and the recipe count, then the partition
    // (a broken partition is an internal error).
    static Result<DesignStack> from_parts(LayerSpec ambient, LayerSpec substrate, qv::vec<LayerSpec> films,
                                          qv::vec<Span> spans, qv::vec<std::optional<SpanRecipe>> recipes);

    // Recipes aligned with spans; spans contiguous, non-empty, inside the
    // films, bulk inside the span, covering every film. Internal error else.
    void assert_spans_partition() const;

    // From structure layers: the ambient's absorption dropped (with a
    // warning), graded layers that are neither optimised nor background made
    // homogeneous (each with a warning), every layer expanded into its rows
    // as one span, graded spans that keep their profile given a recipe. The
    // index table's rows move into the expansion's material provider.
    static Result<BuiltStack> from_design(LayerSpec ambient, LayerSpec substrate, std::span<const structure::Layer> films,
                                          NkTable nk, const structure::expansion::GroupMap& groups,
                                          std::span<const double> wavelengths_nm,
                                          std::span<const std::string> background);
    // Emits again every span with a recipe, a rate-capped profile and a total
    // other than the one its rows were built for.
    Status refresh_profiles();

    DesignStack clone() const { return *this; }
    SolverArrays solver_arrays() const;
    // The same without the index rows (`indices` left empty): what a solve
    // on a solver that already holds this stack's rows reads.
    SolverArrays layer_arrays() const;
    // The same into `a` (its `indices` untouched), whose arrays keep their
    // storage where it suffices.
    void layer_arrays_into(SolverArrays& a) const;

    std::size_t film_count() const noexcept { return films.size(); }
    double total_thickness() const noexcept;  // films only
    double span_thickness(std::size_t span) const;
    std::string_view span_label(std::size_t span) const;
    // Bulk of two or more rows, all optimize-flagged: refined and bounded as
    // one profile.
    bool span_scalable(std::size_t span) const;
    // The span holding film row `row` (internal error outside the films).
    std::size_t span_of_row(std::size_t row) const;

    // Film edits (film_edits.cpp).
    Result<LayerSpec> remove_film(std::size_t film_idx);
    std::uint64_t merge_adjacent();
    Status insert_needle_seed(std::size_t film_idx, double depth_into_layer_nm, LayerSpec seed);

    // Thickness bounds (thickness_bounds.cpp). The caller guarantees
    // 0 <= min_nm < max_nm.
    Result<ClampReport> clamp_all_policy(double min_nm, double max_nm, ThinLayerPolicy policy, bool final_pass);
};

struct BuiltStack {
    DesignStack stack;
    qv::vec<std::string> warnings;
};

}  // namespace qv::synthesis

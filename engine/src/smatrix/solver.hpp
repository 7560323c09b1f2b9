// The S-matrix solver record: one layer stack on one wavelength grid with a
// list of incidence angles and a coherence mode, built once (from_raw or
// from_rows), read-only afterwards and shareable between threads;
// its solve gives any of 49 requested observables at every (angle,
// wavelength) point.
//
// Layer 0 is the ambient (incidence half-space), layer n_layers - 1 the
// substrate (exit half-space); the films lie between in order from the ambient.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "core/complex.hpp"
#include "core/stack_rows.hpp"
#include "smatrix/coherent_block.hpp"

namespace qv::smatrix {

enum class CoherenceMode : std::int32_t {
    front_block = 0,       // split at incoherent layers; cross terms of the first block
    coherency_matrix = 1,  // split at incoherent layers; cross terms cascaded
    fully_coherent = 2,    // one block, flags ignored
};

// Bit k requests output k (names and kinds in request_mask.hpp).
using RequestMask = std::uint64_t;
// The output slots: real outputs first, then complex (kOutputSlots in
// request_mask.hpp).
inline constexpr int kRealSlots = 35;
inline constexpr int kComplexSlots = 10;

// The named arrays of a solve, each n_angles x n_wavs values, angle-major
// (entry a * n_wavs + w is angle a, wavelength w); only requested outputs.
struct Solution {
    struct Real {
        const char* name;
        qv::Buffer<double> values;
    };
    struct Cplx {
        const char* name;
        qv::Buffer<Complex> values;
    };
    struct Channel {
        const char* name;  // "R_s", "R_p", "T_s", "T_p"
        qv::Buffer<double> gd, gdd, tod, fod;  // fs, fs^2, fs^3, fs^4
    };
    qv::vec<Real> real_outputs;
    qv::vec<Cplx> complex_outputs;
    qv::vec<Channel> dispersion_outputs;
    std::size_t n_angles = 0;
    std::size_t n_wavs = 0;
};

class Solver {
public:
    // The Python-facing form: `indices` holds n_layers entries (one index
    // per layer, used at every wavelength) or n_layers x n_wavs entries in
    // layer-major order (entry l * n_wavs + w). Angles are degrees unless
    // `angles_in_radians`. An absent per-layer row stands for n_layers zeros.
    // When any angle is oblique (its sine not 0) and the ambient absorbs, the
    // whole call is solved against the ambient's real part and `ambient_warning`
    // says so (the text of sanitize_incident_index, optics_core.hpp); a call
    // wholly at normal incidence keeps the absorbing ambient.
    struct RawInput {
        std::span<const double> wavelengths_nm;
        std::span<const double> angles;
        bool angles_in_radians = false;
        std::span<const Complex> indices;
        std::size_t n_layers = 0;
        std::optional<std::span<const double>> thicknesses_nm;
        std::optional<std::span<const std::int32_t>> incoherent_flags;
        std::optional<std::span<const std::int32_t>> roughness_codes;
        std::optional<std::span<const double>> roughness_nm;
        std::int32_t coherence_mode = 0;
    };
    struct FromRaw;
    static Result<FromRaw> from_raw(const RawInput& in);

    // From the solver's own layout: the stack rows (flat wavelength-major
    // index rows) and the sines of the angles, used directly.
    static Result<Solver> from_rows(const StackRows& rows, std::span<const double> sin_theta,
                                    std::int32_t coherence_mode);

    // The array lengths the checks compare.
    struct Shape {
        std::size_t n_wavs = 0;
        std::size_t n_angles = 0;
        std::size_t n_layers = 0;
        std::size_t n_indices = 0;  // complex entries
    };
    // The checks shared by both constructors, in order.
    static Status validate(const Shape& shape, const LayerRows& layers, std::int32_t coherence_mode);

    // Final step of both constructors: takes the wavelength-major indices,
    // copies the rest and builds the inverse-index table. Never fails.
    static Solver assemble(std::span<const double> wavelengths_nm, std::span<const double> sin_theta,
                           qv::Buffer<Complex>&& indices_wav_major, std::size_t n_layers, const LayerRows& layers,
                           std::int32_t coherence_mode);

    // The flat index rows (layout of StackRows::index_rows), built on the first
    // call by exactly one thread; later calls return the same array.
    std::span<const double> flat_cache() const;

    // Every requested observable at every point (points on the worker pool).
    Result<Solution> solve(RequestMask requested) const;
    // The same for real outputs alone (no complex amplitude, no dispersion
    // channel: asking for one is an internal error), written into the
    // caller's rows: rows[k] receives output slot k (kOutputSlots order) as
    // a Solution holds it, n_angles x n_wavs values, and must be that long
    // where slot k is requested; the others are not read. solve()'s values,
    // bit for bit, and nothing allocated.
    Status solve_into(RequestMask requested, const std::array<std::span<double>, kRealSlots>& rows) const;

    std::size_t n_wavs() const { return wavelengths_.size(); }
    std::size_t n_angles() const { return sin_theta_.size(); }
    std::size_t n_layers() const { return n_layers_; }
    CoherenceMode coherence_mode() const { return static_cast<CoherenceMode>(coherence_mode_); }

    std::span<const double> wavelengths() const { return wavelengths_; }
    std::span<const double> sin_theta() const { return sin_theta_; }
    // n_wavs x n_layers, wavelength-major (entry w * n_layers + l).
    std::span<const Complex> indices() const { return tables_->indices; }
    std::span<const Complex> inv_indices() const { return tables_->inv_indices; }
    std::span<const Complex> index_row(std::size_t w) const { return row_of(tables_->indices, w); }
    std::span<const Complex> inv_index_row(std::size_t w) const { return row_of(tables_->inv_indices, w); }
    // The ambient's index at wavelength w as the caller gave it: index_row(w)[0],
    // or the absorbing index whose real part from_raw put in the tables for an
    // oblique solve. What does not depend on the angles (the mode search)
    // sees the stack as given.
    Complex given_ambient(std::size_t w) const;
    // The same values as column rows for the lane kernel (layout in
    // coherent_block.hpp); empty values where the table would exceed
    // kColumnTableBytes.
    IndexColumns index_columns() const { return {tables_->columns, n_wavs(), n_layers_}; }

    // The same stack with new film thicknesses (n_layers entries; the
    // ambient's and the substrate's are not read): shares this solver's
    // index tables, so it costs a copy of the per-layer arrays only.
    Result<Solver> with_thicknesses(std::span<const double> thicknesses_nm) const;
    // The same in place: this solver takes the new thicknesses and keeps
    // everything else (no allocation).
    Status set_thicknesses(std::span<const double> thicknesses_nm);
    std::span<const double> thicknesses() const { return thicknesses_; }
    std::span<const std::int32_t> incoherent_flags() const { return incoherent_flags_; }
    std::span<const std::int32_t> roughness_codes() const { return roughness_codes_; }
    std::span<const double> roughness_nm() const { return roughness_nm_; }

private:
    Solver() = default;
    std::span<const Complex> row_of(std::span<const Complex> v, std::size_t w) const;
    // The index tables, immutable once built and shared by the solvers made
    // from one another by with_thicknesses.
    struct Tables {
        qv::Buffer<Complex> indices;      // wavelength-major
        qv::Buffer<Complex> inv_indices;  // the same layout
        qv::Buffer<double> columns;       // IndexColumns layout, or empty
        // The ambient's row as given (by wavelength) where `indices` holds
        // its real part (from_raw), or empty.
        qv::vec<Complex> given_ambient;
        // The flat index rows, built on first use by exactly one thread.
        std::once_flag flat_once;
        qv::vec<double> flat;
    };
    // The inverse and column tables from the wavelength-major indices (on the pool).
    static void fill_tables(Tables& t, std::size_t n_layers);

    qv::vec<double> wavelengths_;
    qv::vec<double> sin_theta_;
    std::shared_ptr<Tables> tables_;
    qv::vec<double> thicknesses_;
    qv::vec<std::int32_t> incoherent_flags_;
    qv::vec<std::int32_t> roughness_codes_;
    qv::vec<double> roughness_nm_;
    std::size_t n_layers_ = 0;
    std::int32_t coherence_mode_ = 0;
};

// A solver built by from_raw, and the warning of an ambient it made
// transparent (absent when the ambient was taken as given).
struct Solver::FromRaw {
    Solver solver;
    std::optional<std::string> ambient_warning;
};

// The ambient rule of from_raw for flat index rows (the StackRows layout)
// that reach a solve or a needle gradient with their sines used directly:
// when any sine is not 0 and the ambient absorbs, the ambient's entries take
// their real parts in place and the sanitiser's warning is returned. Rows
// that are not n_wavs x n_layers pairs with n_layers >= 1 are left as they
// are (the solver's and the needle gradient's checks refuse them).
std::optional<std::string> make_ambient_transparent_if_oblique(std::span<const double> sin_theta, std::size_t n_wavs,
                                                               std::size_t n_layers, std::span<double> index_rows);

// Per point, the larger of |1 - Rs - Ts| and |1 - Rp - Tp| (a NaN side gives
// the other side's value; NaN only when both are NaN).
Result<qv::vec<double>> energy_conservation(std::span<const double> rs, std::span<const double> rp,
                                            std::span<const double> ts, std::span<const double> tp);

// Points a task of the solve works on (a multiple of the kernel's group of
// eight); its states live on the worker's stack (about 12 KiB).
inline constexpr std::size_t kSolveChunk = 64;

// Size of the column table (four doubles per layer and wavelength) up to
// which a solver has one and the lane kernel reads it rather than the
// wavelength-major rows. A group of points reads four column rows per layer,
// a stream of memory each, against two streams in all from the rows (the
// indices and their reciprocals). Where the table stays in a core's cache the
// columns' plain vector loads save the gathering (about 2 % of a solve's
// instructions); beyond that, the dozens of streams of a table that comes
// from the shared cache or memory outrun the prefetchers: a 5-film stack on
// 10^5 wavelengths solved 9 % faster on one thread from the rows, 50 films on
// 10^4 wavelengths at 10 angles 3 %; the same values either way. Larger
// solvers keep no column table (it would double the memory of the index
// tables).
inline constexpr std::size_t kColumnTableBytes = std::size_t{4} << 20;

// Entries of the inverse-index table from this many (wavelength, layer)
// entries on may go to the worker pool.
inline constexpr std::size_t kInverseParallelThreshold = 4096;

// One thread's time for a solve: per point and layer (the kernels'
// recurrences), and per point (its outputs); the pool sizes a solve's
// threads from them (core/pool.hpp). bench/bench_pool.py times a solve
// against them.
inline constexpr double kSolveNsPerLayerPoint = 10.0;
inline constexpr double kSolveNsPerPoint = 40.0;
// The same for a table entry copied or rearranged, and for an entry of the
// inverse-index table (a hypot and two divisions).
inline constexpr double kTableNsPerEntry = 1.0;
inline constexpr double kInverseNsPerEntry = 12.0;

// The work of a solve of `points` points of `layers` layers.
inline double solve_work_ns(std::size_t points, std::size_t layers) {
    return static_cast<double>(points) * (static_cast<double>(layers) * kSolveNsPerLayerPoint + kSolveNsPerPoint);
}

}  // namespace qv::smatrix

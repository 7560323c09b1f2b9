#include "smatrix/solver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "core/pool.hpp"
#include "core/raw_slots.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/core_engine.hpp"
#include "smatrix/observables.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/request_mask.hpp"

namespace qv::smatrix {

namespace {

template <class T>
std::span<const T> or_zeros(const std::optional<std::span<const T>>& given, qv::vec<T>& zeros, std::size_t n) {
    if (given) return *given;
    zeros.assign(n, T{});
    return zeros;
}

// An absorbing ambient at oblique incidence makes kx = n_0 sin(theta)
// complex. The ambient's own direction cosine sqrt(1 - (kx / n_0)^2) is then
// cos(theta) only up to a rounding residue in its imaginary part, whose sign
// decides the branch (a residue of -3.5e-19 turns r into 1/r), and in a
// lossless medium further down the forward branch Im cos >= 0 picks a wave
// that runs backwards. Reflectance against an absorbing ambient is no energy
// ratio anyway, so such a call is solved against the ambient's real part, as
// the design road's stacks are, and the sanitiser's warning is returned.
// One ambient serves every angle of a call: a sweep through 0 degrees stays
// one medium, continuous. A call wholly at normal incidence (every sine 0,
// so kx is exactly 0 whatever n_0) keeps the absorbing ambient: its Fresnel
// coefficients there are sound; any other sine, however small, makes kx
// complex. This is the one rule for every layout the indices come in:
// `ambient_at(w)` reads the ambient's index at wavelength w and
// `set_ambient(w, n)` replaces it. Returns the ambient's row as given and the
// warning when it replaced the row by its real part.
struct TransparentAmbient {
    qv::vec<Complex> given;
    std::string warning;
};
template <class Read, class Write>
std::optional<TransparentAmbient> transparent_ambient_if_oblique(std::span<const double> sin_theta, std::size_t n_wavs,
                                                                 Read ambient_at, Write set_ambient) {
    if (std::all_of(sin_theta.begin(), sin_theta.end(), [](double s) { return s == 0.0; })) return std::nullopt;
    qv::vec<Complex> ambient(n_wavs);
    for (std::size_t w = 0; w < n_wavs; ++w) ambient[w] = ambient_at(w);
    auto fixed = sanitize_incident_index(ambient);
    if (!fixed) return std::nullopt;
    for (std::size_t w = 0; w < n_wavs; ++w) set_ambient(w, fixed->first[w]);
    return TransparentAmbient{std::move(ambient), std::move(fixed->second)};
}

}  // namespace

Status Solver::validate(const Shape& shape, const LayerRows& layers, std::int32_t coherence_mode) {
    const std::size_t n_wavs = shape.n_wavs, n_layers = shape.n_layers;
    if (n_wavs == 0) return Error("wavelengths must be non-empty");
    if (shape.n_angles == 0) return Error("angles must be non-empty");
    if (n_layers < 2) return Error("need at least 2 layers (ambient + substrate)");
    auto expected = checked_mul(n_layers, n_wavs);
    if (!expected || *expected != shape.n_indices)
        return Error(format("indices length {} must equal n_layers ({}) \xc3\x97 n_wavs ({})", shape.n_indices,
                            n_layers, n_wavs));
    const struct {
        const char* name;
        std::size_t len;
    } per_layer[] = {{"thicknesses", layers.thicknesses_nm.size()},
                     {"incoherent_flags", layers.incoherent_flags.size()},
                     {"roughness_types", layers.roughness.codes.size()},
                     {"roughness_values", layers.roughness.nm.size()}};
    for (const auto& a : per_layer)
        if (a.len != n_layers) return Error(format("{} length {} must equal n_layers {}", a.name, a.len, n_layers));
    if (static_cast<std::uint32_t>(coherence_mode) >= 3)
        return Error("coherence_mode must be 0 (front_block), 1 (coherency_matrix), or 2 (fully_coherent).");
    return Status::success();
}

Result<Solver::FromRaw> Solver::from_raw(const RawInput& in) {
    const std::size_t n_wavs = in.wavelengths_nm.size();
    const std::size_t n_layers = in.n_layers;
    if (n_wavs == 0) return Error("`wavelengths` must be non-empty.");
    if (in.angles.empty()) return Error("`angles` must be non-empty.");

    // Layer-major n_layers x n_wavs. A product that overflows matches no
    // array length.
    auto full = checked_mul(n_layers, n_wavs);
    bool per_layer = in.indices.size() == n_layers;
    if (!full || (!per_layer && in.indices.size() != *full))
        return Error("`indices` must be per-layer or (n_layers, n_wavs).");

    qv::vec<double> sin_theta(in.angles.size());
    for (std::size_t a = 0; a < in.angles.size(); ++a)
        sin_theta[a] = std::sin(in.angles_in_radians ? in.angles[a] : in.angles[a] * kDegToRad);

    qv::vec<double> zd, zr;
    qv::vec<std::int32_t> zf, zt;
    const LayerRows layers{or_zeros(in.thicknesses_nm, zd, n_layers), or_zeros(in.incoherent_flags, zf, n_layers),
                           {or_zeros(in.roughness_codes, zt, n_layers), or_zeros(in.roughness_nm, zr, n_layers)}};

    // Both readings hold n_layers x n_wavs entries once expanded (validate
    // refuses n_layers < 2 before anything of that size is built).
    QV_TRY(validate({n_wavs, in.angles.size(), n_layers, n_layers * n_wavs}, layers, in.coherence_mode));

    // Wavelength-major: entry w * n_layers + l, every one written below (a
    // wavelength a task on the pool for large tables).
    qv::Buffer<Complex> wav_major(n_layers * n_wavs);
    Complex* out = wav_major.data();
    const double copy_ns = static_cast<double>(n_layers * n_wavs) * kTableNsPerEntry;
    qv::pool::for_each(n_wavs, qv::pool::Work{n_layers * n_wavs >= kInverseParallelThreshold ? copy_ns : 0.0},
                       [&](std::size_t w) {
        for (std::size_t l = 0; l < n_layers; ++l)
            out[w * n_layers + l] = per_layer ? in.indices[l] : in.indices[l * n_wavs + w];
    });
    auto transparent = transparent_ambient_if_oblique(
        sin_theta, n_wavs, [&](std::size_t w) { return wav_major[w * n_layers]; },
        [&](std::size_t w, Complex n) { wav_major[w * n_layers] = n; });
    Solver s = assemble(in.wavelengths_nm, sin_theta, std::move(wav_major), n_layers, layers, in.coherence_mode);
    if (!transparent) return FromRaw{std::move(s), std::nullopt};
    s.tables_->given_ambient = std::move(transparent->given);
    return FromRaw{std::move(s), std::move(transparent->warning)};
}

Result<Solver> Solver::from_rows(const StackRows& rows, std::span<const double> sin_theta,
                                 std::int32_t coherence_mode) {
    const std::size_t n_wavs = rows.wavelengths_nm.size();
    auto entries = checked_mul(n_wavs, rows.n_layers);
    auto doubles = entries ? checked_mul(*entries, 2) : std::nullopt;
    if (!doubles || *doubles != rows.index_rows.size())
        return Error(format("index cache length {} must equal n_layers ({}) x n_wavs ({}) x 2",
                            rows.index_rows.size(), rows.n_layers, n_wavs));
    QV_TRY(validate({n_wavs, sin_theta.size(), rows.n_layers, rows.index_rows.size() / 2}, rows.layers,
                    coherence_mode));
    // Every entry is written below (on the pool for large tables, which
    // also touches the memory first).
    qv::Buffer<Complex> wav_major(rows.index_rows.size() / 2);
    Complex* out = wav_major.data();
    const double* flat = rows.index_rows.data();
    const double copy_ns = static_cast<double>(wav_major.size()) * kTableNsPerEntry;
    qv::pool::for_chunks(wav_major.size(), qv::pool::Work{wav_major.size() >= kInverseParallelThreshold ? copy_ns : 0.0},
                         [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = {flat[2 * k], flat[2 * k + 1]};
    });
    return assemble(rows.wavelengths_nm, sin_theta, std::move(wav_major), rows.n_layers, rows.layers,
                    coherence_mode);
}

std::optional<std::string> make_ambient_transparent_if_oblique(std::span<const double> sin_theta, std::size_t n_wavs,
                                                               std::size_t n_layers, std::span<double> index_rows) {
    auto entries = checked_mul(n_wavs, n_layers);
    auto doubles = entries ? checked_mul(*entries, 2) : std::nullopt;
    if (n_layers == 0 || !doubles || *doubles != index_rows.size()) return std::nullopt;
    // The ambient's pair at wavelength w starts at 2 * (w * n_layers).
    auto transparent = transparent_ambient_if_oblique(
        sin_theta, n_wavs,
        [&](std::size_t w) { return Complex{index_rows[2 * w * n_layers], index_rows[2 * w * n_layers + 1]}; },
        [&](std::size_t w, Complex n) {
            index_rows[2 * w * n_layers] = n.re;
            index_rows[2 * w * n_layers + 1] = n.im;
        });
    if (!transparent) return std::nullopt;
    return std::move(transparent->warning);
}

Solver Solver::assemble(std::span<const double> wavelengths_nm, std::span<const double> sin_theta,
                        qv::Buffer<Complex>&& indices_wav_major, std::size_t n_layers, const LayerRows& layers,
                        std::int32_t coherence_mode) {
    Solver s;
    s.tables_ = std::make_shared<Tables>();
    s.tables_->indices = std::move(indices_wav_major);
    fill_tables(*s.tables_, n_layers);
    s.wavelengths_.assign(wavelengths_nm.begin(), wavelengths_nm.end());
    s.sin_theta_.assign(sin_theta.begin(), sin_theta.end());
    s.thicknesses_.assign(layers.thicknesses_nm.begin(), layers.thicknesses_nm.end());
    s.incoherent_flags_.assign(layers.incoherent_flags.begin(), layers.incoherent_flags.end());
    s.roughness_codes_.assign(layers.roughness.codes.begin(), layers.roughness.codes.end());
    s.roughness_nm_.assign(layers.roughness.nm.begin(), layers.roughness.nm.end());
    s.n_layers_ = n_layers;
    s.coherence_mode_ = coherence_mode;
    return s;
}

void Solver::fill_tables(Tables& t, std::size_t n_layers) {
    const std::size_t n = t.indices.size();
    const std::size_t n_wavs = n_layers == 0 ? 0 : n / n_layers;
    check(n_wavs * n_layers == n, "fill_tables: the index table is not whole rows of layers");
    // Both tables are written whole below (unfilled until then): a run of
    // wavelengths at a time, on the pool for large stacks, which also
    // touches their memory first.
    t.inv_indices = qv::Buffer<Complex>(n);
    const bool with_columns = n <= kColumnTableBytes / (4 * sizeof(double));
    t.columns = qv::Buffer<double>(with_columns ? 4 * n : 0);
    // conj(n) / |n| / |n| with hypot: the two divisions one after the other
    // (|n|^2 would underflow for tiny indices). The kernels multiply by these
    // instead of dividing by n at every point. Then the column rows (where
    // the solver has them), the transpose of both tables. One loop over runs
    // of wavelengths, one hand-off for both: a run's inverses, then its
    // stretch of every layer's column rows.
    const Complex* src = t.indices.data();
    Complex* inv = t.inv_indices.data();
    double* out = t.columns.data();
    const bool large = n >= kInverseParallelThreshold;
    const double entry_ns = kInverseNsPerEntry + (with_columns ? 2 * kTableNsPerEntry : 0.0);
    qv::pool::for_chunks(n_wavs, qv::pool::Work{large ? static_cast<double>(n) * entry_ns : 0.0},
                         [&](std::size_t w0, std::size_t w1) {
        for (std::size_t k = w0 * n_layers; k < w1 * n_layers; ++k) inv[k] = inverse_index(src[k]);
        if (!with_columns) return;
        for (std::size_t l = 0; l < n_layers; ++l) {
            double* row = out + 4 * l * n_wavs;
            for (std::size_t w = w0; w < w1; ++w) {
                const Complex a = src[w * n_layers + l], b = inv[w * n_layers + l];
                row[w] = a.re;
                row[n_wavs + w] = a.im;
                row[2 * n_wavs + w] = b.re;
                row[3 * n_wavs + w] = b.im;
            }
        }
    });
}

Result<Solver> Solver::with_thicknesses(std::span<const double> thicknesses_nm) const {
    Solver s = *this;
    QV_TRY(s.set_thicknesses(thicknesses_nm));
    return s;
}

Status Solver::set_thicknesses(std::span<const double> thicknesses_nm) {
    if (thicknesses_nm.size() != n_layers_)
        return Error(format("thicknesses length {} must equal n_layers {}", thicknesses_nm.size(), n_layers_));
    std::copy(thicknesses_nm.begin(), thicknesses_nm.end(), thicknesses_.begin());
    return Status::success();
}

Complex Solver::given_ambient(std::size_t w) const {
    const Complex as_solved = index_row(w)[0];  // checks w
    const qv::vec<Complex>& given = tables_->given_ambient;
    return given.empty() ? as_solved : given[w];
}

std::span<const double> Solver::flat_cache() const {
    Tables& t = *tables_;
    std::call_once(t.flat_once, [&] {
        qv::vec<double> flat(2 * t.indices.size());
        for (std::size_t k = 0; k < t.indices.size(); ++k) {
            flat[2 * k] = t.indices[k].re;
            flat[2 * k + 1] = t.indices[k].im;
        }
        t.flat = std::move(flat);
    });
    return t.flat;
}

namespace {

// The chunks of a solve's points. Either chunks of kSolveChunk consecutive
// points (angle-major): a thread's consecutive chunks then write every output
// in one ascending run. Or, with several angles and at least kSolveChunk
// wavelengths, blocks of up to kSolveChunk wavelengths at one angle, numbered
// block by block and, within a block, angle by angle: consecutive chunks read
// the same rows of the index tables, which then stay in the core's cache from
// one angle to the next instead of coming again from memory (or the shared
// cache) for every angle, but write each output at as many places as there
// are angles. Blocks pay when the tables are several times a core's own cache,
// or when a point reads far more index values (four per layer) than it writes
// outputs; otherwise (the all-outputs request of a 50-layer stack on 1000
// wavelengths, say) consecutive points are faster on several threads.
class SolveChunks {
public:
    // `out_doubles`: the doubles of output a point writes (a complex output
    // counts two).
    SolveChunks(std::size_t n_angles, std::size_t n_wavs, std::size_t n_layers, std::size_t out_doubles)
        : n_angles_(n_angles),
          n_wavs_(n_wavs),
          by_block_(n_angles > 1 && n_wavs >= kSolveChunk &&
                    (n_layers * n_wavs >= kBlockOrderTableBytes / (4 * sizeof(double)) ||
                     kBlockOrderReadsPerWrite * out_doubles <= 4 * n_layers)) {
        const std::size_t n_points = n_angles * n_wavs;
        count_ = by_block_ ? (n_wavs + kSolveChunk - 1) / kSolveChunk * n_angles
                           : (n_points + kSolveChunk - 1) / kSolveChunk;
    }
    std::size_t count() const { return count_; }
    // Chunk c: its first point (angle * n_wavs + wavelength) and its number
    // of points, consecutive within one angle's row when by block.
    std::pair<std::size_t, std::size_t> points(std::size_t c) const {
        if (by_block_) {
            const std::size_t w0 = c / n_angles_ * kSolveChunk, a = c % n_angles_;
            return {a * n_wavs_ + w0, n_wavs_ - w0 < kSolveChunk ? n_wavs_ - w0 : kSolveChunk};
        }
        const std::size_t p0 = c * kSolveChunk, n_points = n_angles_ * n_wavs_;
        return {p0, n_points - p0 < kSolveChunk ? n_points - p0 : kSolveChunk};
    }

private:
    // Size of the index data a point reads (four doubles per layer and
    // wavelength: the column table or, as large, the rows with their
    // reciprocals) from which block order pays: about four times a core's own
    // cache.
    static constexpr std::size_t kBlockOrderTableBytes = std::size_t{4} << 20;
    // Index values read per output value written from which block order
    // pays with tables in the shared cache (R and T of 50 layers: 208 / 6).
    static constexpr std::size_t kBlockOrderReadsPerWrite = 16;
    std::size_t n_angles_, n_wavs_;
    bool by_block_;
    std::size_t count_ = 0;
};

// Wavelength grids from this long on get their angular frequencies on the pool.
constexpr std::size_t kOmegaParallelWavelengths = 16384;

// The requested dispersion channels of a solve from its phase outputs
// (`real`, in slot order), appended to `sol` in channel order.
void add_dispersion_channels(const Solver& solver, RequestMask requested,
                             const std::array<qv::Buffer<double>, kRealSlots>& real, Solution& sol) {
    std::array<std::size_t, kChannels.size()> wanted{};
    std::size_t n_wanted = 0;
    for (std::size_t c = 0; c < kChannels.size(); ++c)
        if (has_bit(requested, kChannels[c].bit)) wanted[n_wanted++] = c;
    if (n_wanted == 0) return;
    const std::size_t n_w = solver.n_wavs(), n_rows = solver.n_angles(), n_points = n_rows * n_w;
    const std::span<const double> wavelengths = solver.wavelengths();
    const bool parallel = n_points >= kDispersionParallelPoints;

    // Angular frequency (rad/fs) of each wavelength (nm): 2 pi c with c in nm/fs.
    // A division each: on the pool only for long grids, where it outweighs
    // waking the workers.
    qv::vec<double> omega(n_w);
    qv::pool::for_chunks(n_w, kOmegaParallelWavelengths, [&](std::size_t b, std::size_t e) {
        for (std::size_t w = b; w < e; ++w) omega[w] = kTwoPiC_nm_per_fs / wavelengths[w];
    });
    for (std::size_t k = 0; k < n_wanted; ++k)
        // Every entry is written below.
        sol.dispersion_outputs.push_back({kChannels[wanted[k]].name, qv::Buffer<double>(n_points),
                                          qv::Buffer<double>(n_points), qv::Buffer<double>(n_points),
                                          qv::Buffer<double>(n_points)});
    // A row (one channel at one angle) a task: each row is unwrapped and
    // differentiated alone, so the values do not depend on the split.
    qv::pool::for_each(n_wanted * n_rows, parallel ? 0 : n_wanted * n_rows + 1, [&](std::size_t task) {
        const std::size_t k = task / n_rows, row = task % n_rows;
        Solution::Channel& ch = sol.dispersion_outputs[k];
        const std::size_t at = row * n_w;
        qv::vec<double> work(n_w);
        dispersion_row(real[kChannels[wanted[k]].phase_slot].span().subspan(at, n_w), omega,
                       {ch.gd.span().subspan(at, n_w), ch.gdd.span().subspan(at, n_w),
                        ch.tod.span().subspan(at, n_w), ch.fod.span().subspan(at, n_w)},
                       work);
    });
}

// Every point of `solver` into `outputs`, in chunks on the pool; each chunk
// solves its points into a small state table on the worker's stack and
// derives the outputs from it, so no per-point state exists for the whole
// solve (the memory of a solve is its outputs). A point's values do not
// depend on its chunk or on its group of kBlockBatch points within it.
// Threads take runs of consecutive chunks as they finish the last
// (for_each_balanced), so they all end within about a chunk of each other.
void solve_chunks(const Solver& solver, const PointNeeds& needs, std::size_t out_doubles,
                  const DerivedOutputs& outputs) {
    const SolveChunks chunks(solver.n_angles(), solver.n_wavs(), solver.n_layers(), out_doubles);
    const qv::pool::Work work{solve_work_ns(solver.n_angles() * solver.n_wavs(), solver.n_layers())};
    qv::pool::for_each_balanced(chunks.count(), work, [&](std::size_t c) {
        // Every field of a state is written by solve_points.
        qv::RawSlots<OpticalState, kSolveChunk> slots;
        OpticalState* const states = slots.data();
        const auto [c0, c_count] = chunks.points(c);
        solve_points(solver, c0, c_count, needs, states);
        derive_outputs(std::span<const OpticalState>(states, c_count), c0, outputs);
    });
}

}  // namespace

Result<Solution> Solver::solve(RequestMask requested) const {
    if (requested == 0) return Error("empty request mask: select at least one observable");
    const PointNeeds needs = point_needs(requested);
    const std::size_t n_w = n_wavs();
    const std::size_t n_points = n_angles() * n_w;  // both are lengths of owned arrays: no overflow in practice
    if (n_w != 0 && n_points / n_w != n_angles()) throw InternalError("solve: point count overflows");

    // The outputs this request fills: real slots asked for or feeding a
    // requested dispersion channel, complex slots asked for.
    std::array<bool, kRealSlots> real_wanted{};
    std::array<bool, kComplexSlots> cplx_wanted{};
    std::size_t point_bytes = 0, out_doubles = 0;
    for (int k = 0; k < kRealSlots; ++k) {
        real_wanted[k] = has_bit(requested, kOutputSlots[k].bit);
        for (const auto& ch : kChannels)
            if (ch.phase_slot == k && has_bit(requested, ch.bit)) real_wanted[k] = true;
        if (real_wanted[k]) {
            point_bytes += sizeof(double);
            out_doubles += 1;
        }
    }
    for (int k = 0; k < kComplexSlots; ++k) {
        cplx_wanted[k] = has_bit(requested, kOutputSlots[kRealSlots + k].bit);
        if (cplx_wanted[k]) {
            point_bytes += sizeof(Complex);
            out_doubles += 2;
        }
    }
    for (const auto& ch : kChannels)
        if (has_bit(requested, ch.bit)) point_bytes += 4 * sizeof(double);  // GD, GDD, TOD, FOD rows
    // Every output lives at once (the points' states only a chunk at a time
    // per worker): a request that cannot fit fails here, before any point is
    // solved.
    qv::admit("solve", [&] { return qv::size_mul(n_points, point_bytes); },
              [&] { return qv::format("for {} points", n_points); });

    std::array<qv::Buffer<double>, kRealSlots> real;
    std::array<qv::Buffer<Complex>, kComplexSlots> cplx;
    DerivedOutputs outputs;
    for (int k = 0; k < kRealSlots; ++k) {
        if (!real_wanted[k]) continue;
        // Not zero-filled: every entry of a present array is written below,
        // and its first touch then happens on the pool.
        real[k] = qv::Buffer<double>(n_points);
        outputs.real[k] = real[k].data();
    }
    for (int k = 0; k < kComplexSlots; ++k) {
        if (!cplx_wanted[k]) continue;
        cplx[k] = qv::Buffer<Complex>(n_points);
        outputs.complex[k] = cplx[k].data();
    }

    solve_chunks(*this, needs, out_doubles, outputs);

    Solution sol;
    sol.n_angles = n_angles();
    sol.n_wavs = n_w;
    add_dispersion_channels(*this, requested, real, sol);
    for (int k = 0; k < kRealSlots; ++k)
        if (has_bit(requested, kOutputSlots[k].bit))
            sol.real_outputs.push_back({kOutputSlots[k].name, std::move(real[k])});
    for (int k = 0; k < kComplexSlots; ++k)
        if (has_bit(requested, kOutputSlots[kRealSlots + k].bit))
            sol.complex_outputs.push_back({kOutputSlots[kRealSlots + k].name, std::move(cplx[k])});
    return sol;
}

Status Solver::solve_into(RequestMask requested, const std::array<std::span<double>, kRealSlots>& rows) const {
    if (requested == 0) return Error("empty request mask: select at least one observable");
    const std::size_t n_points = n_angles() * n_wavs();
    for (int k = 0; k < kComplexSlots; ++k)
        check(!has_bit(requested, kOutputSlots[kRealSlots + k].bit), "solve_into: a complex output asked for");
    for (const auto& ch : kChannels)
        check(!has_bit(requested, ch.bit), "solve_into: a dispersion channel asked for");
    DerivedOutputs outputs;
    std::size_t out_doubles = 0;
    for (int k = 0; k < kRealSlots; ++k) {
        if (!has_bit(requested, kOutputSlots[k].bit)) continue;
        check(rows[k].size() == n_points, "solve_into: a row's length is not the grid's");
        outputs.real[k] = rows[k].data();
        ++out_doubles;
    }
    solve_chunks(*this, point_needs(requested), out_doubles, outputs);
    return Status::success();
}

Result<qv::vec<double>> energy_conservation(std::span<const double> rs, std::span<const double> rp,
                                            std::span<const double> ts, std::span<const double> tp) {
    if (rp.size() != rs.size() || ts.size() != rs.size() || tp.size() != rs.size())
        return Error("energy_conservation: R/T slices must share length");
    if (rs.empty()) return Error("energy_conservation: empty input");
    qv::vec<double> out(rs.size());
    for (std::size_t i = 0; i < rs.size(); ++i) {
        double es = std::fabs((1.0 - rs[i]) - ts[i]);
        double ep = std::fabs((1.0 - rp[i]) - tp[i]);
        // A polarisation that was not computed (NaN) does not mask the other.
        out[i] = std::isnan(es) ? ep : (std::isnan(ep) ? es : (es > ep ? es : ep));
    }
    return out;
}

std::span<const Complex> Solver::row_of(std::span<const Complex> v, std::size_t w) const {
    if (w >= n_wavs()) throw_index_error(w, n_wavs());
    return v.subspan(w * n_layers_, n_layers_);
}

}  // namespace qv::smatrix

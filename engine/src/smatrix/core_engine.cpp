#include "smatrix/core_engine.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "core/internal_error.hpp"
#include "core/optics.hpp"
#include "core/raw_slots.hpp"
#include "smatrix/cascade.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/optics_core.hpp"

namespace qv::smatrix {

double incoherent_attenuation(Complex n, Complex n_inv, double d_nm, double lam_nm, Complex kx) {
    Complex s = kx * n_inv;
    Complex q = sqrt_upper(1.0 - square(s));
    double x = (n * q).im * (d_nm * kTwoPi / lam_nm);
    // Only decay counts: a lossless layer (or one with gain) passes all light
    // once; NaN stays NaN.
    double decay = std::isnan(x) ? x : (x > 0.0 ? x : 0.0);
    return std::exp(-2.0 * decay);
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Intensities intensities_of(const BlockAmplitudes& b) { return Intensities{b.R_front, b.T_fwd, b.R_back, b.T_back}; }

Complex cross_of(Complex s, Complex p) { return conj(s) * p; }

}  // namespace

namespace {

// The running cascade of one point over several blocks.
struct PointRun {
    Intensities s, p;
    CrossTerms cross;                  // mode 1
    Complex cross_product{1.0, 0.0};   // modes 0 and 2
};

// Next block end after `start`: the first nonzero flag strictly inside the
// stack, or the substrate (always the substrate in mode 2).
std::size_t block_end(const Solver& solver, std::size_t start) {
    const std::size_t last = solver.n_layers() - 1;
    if (solver.coherence_mode() == CoherenceMode::fully_coherent) return last;
    const auto flags = solver.incoherent_flags();
    for (std::size_t i = start + 1; i < last; ++i)
        if (flags[i] != 0) return i;
    return last;
}

// R and T of a stack that is one coherent block: the cascade of that block
// alone from the identity (join_intensities), which is the block's own
// reflectance and transmittance to the bit whenever its front reflectance is
// finite (the cascade's denominator is then exactly 1, and every product by
// the identity's 1 and sum with its 0 exact, as no intensity is below +0).
[[gnu::always_inline]] inline void lone_block(const BlockAmplitudes& b, double& r, double& t) {
    if (std::isfinite(b.R_front)) [[likely]] {
        r = b.R_front;
        t = b.T_fwd;
        return;
    }
    Intensities run;
    join_intensities(run, intensities_of(b));
    r = run.rf;
    t = run.tf;
}

// What the batches of a run of points share, read once from the solver: the
// index tables (whole rows of n_layers entries each, wavelength-major; every
// row a point reads lies inside them, as its point does), the per-layer
// arrays and what the request and the coherence mode decide.
struct PointContext {
    PointContext(const Solver& s, const PointNeeds& wanted)
        : solver(s),
          needs(wanted),
          n_wavs(s.n_wavs()),
          n_layers(s.n_layers()),
          cascade_cross(wanted.cross && s.coherence_mode() == CoherenceMode::coherency_matrix),
          amp_init(wanted.amplitudes ? Complex{0.0, 0.0} : Complex{kNaN, kNaN}),
          columns(s.index_columns()),
          by_columns(!columns.values.empty()),
          indices(s.indices().data()),
          inverses(s.inv_indices().data()),
          wavelengths(s.wavelengths().data()),
          sines(s.sin_theta().data()),
          layers{{}, {}, s.thicknesses(), s.roughness_nm(), s.roughness_codes(), by_columns ? &columns : nullptr, 0},
          first_end(block_end(s, 0)) {}
    PointContext(const PointContext&) = delete;
    PointContext& operator=(const PointContext&) = delete;

    const Solver& solver;
    const PointNeeds needs;
    const std::size_t n_wavs, n_layers;
    const bool cascade_cross;
    const Complex amp_init;
    const IndexColumns columns;
    // The solver has a column table (kColumnTableBytes), which the kernel
    // reads; otherwise it reads the rows.
    const bool by_columns;
    const Complex* const indices;
    const Complex* const inverses;
    const double* const wavelengths;
    const double* const sines;
    // The per-layer arrays and, by_columns, the column table every point
    // reads (no rows).
    const BlockStack layers;
    // The end of the first block.
    const std::size_t first_end;
};

// Points p0 .. p0 + count - 1 (count <= kBlockBatch, inside the grid) in one
// pass through each block.
void solve_batch(const PointContext& c, std::size_t p0, std::size_t count, OpticalState* out) {
    const Solver& solver = c.solver;
    const PointNeeds& needs = c.needs;
    const std::size_t n_wavs = c.n_wavs, n_layers = c.n_layers, last = n_layers - 1;
    const bool cascade_cross = c.cascade_cross;
    const std::span<const double> thicknesses = c.layers.d_nm;
    // The ambient's index from where the kernel reads it next for this group
    // of wavelengths anyway: the column rows (Re n, then Im n of layer 0 by
    // wavelength) or the rows (the same values).
    const double* const ambient = c.columns.values.data();
    auto ambient_index = [&](std::size_t w) {
        return c.by_columns ? Complex{ambient[w], ambient[n_wavs + w]} : c.indices[w * n_layers];
    };

    qv::RawSlots<PointRows, kBlockBatch> row_slots;
    PointRows* const rows = row_slots.data();
    double lam[kBlockBatch];
    Complex kx[kBlockBatch];
    // The wavelength and angle of the first point; the others follow.
    std::size_t a = p0 / n_wavs, w = p0 % n_wavs;
    for (std::size_t k = 0; k < count; ++k) {
        lam[k] = c.wavelengths[w];
        kx[k] = c.sines[a] * ambient_index(w);
        new (&rows[k]) PointRows{{c.indices + w * n_layers, n_layers}, {c.inverses + w * n_layers, n_layers}, w};
        OpticalState& st = out[k];
        st.rs = st.rp = st.ts = st.tp = st.rbs = st.rbp = st.tbs = st.tbp = c.amp_init;
        st.cross_r = st.cross_t = Complex{0.0, 0.0};
        if (++w == n_wavs) {
            w = 0;
            ++a;
        }
    }

    // Written by the kernel for the polarisations wanted.
    qv::RawSlots<BlockAmplitudes, kBlockBatch> slots_s, slots_p;
    BlockAmplitudes* const bs = slots_s.data();
    BlockAmplitudes* const bp = slots_p.data();
    auto solve_block = [&](std::size_t start, std::size_t end) {
        solve_block_batch(needs.s, needs.p, start, end, c.layers, std::span<const PointRows>(rows, count),
                          std::span<const double>(lam, count), std::span<const Complex>(kx, count), bs, bp);
    };
    // The amplitudes of the first block.
    auto keep_amplitudes = [&]() {
        if (!needs.amplitudes) return;
        for (std::size_t k = 0; k < count; ++k) {
            OpticalState& st = out[k];
            if (needs.s) {
                st.rs = bs[k].r_front;
                st.ts = bs[k].t_fwd;
                st.rbs = bs[k].r_back;
                st.tbs = bs[k].t_back;
            }
            if (needs.p) {
                st.rp = bp[k].r_front;
                st.tp = bp[k].t_fwd;
                st.rbp = bp[k].r_back;
                st.tbp = bp[k].t_back;
            }
        }
    };

    std::size_t end = c.first_end;
    solve_block(0, end);
    keep_amplitudes();
    if (end >= last && !needs.cross) {
        // One block, no cross terms: the block's intensities are the stack's.
        for (std::size_t k = 0; k < count; ++k) {
            OpticalState& st = out[k];
            if (needs.s)
                lone_block(bs[k], st.Rs, st.Ts);
            else
                st.Rs = st.Ts = kNaN;
            if (needs.p)
                lone_block(bp[k], st.Rp, st.Tp);
            else
                st.Rp = st.Tp = kNaN;
        }
        return;
    }

    PointRun run[kBlockBatch];
    for (std::size_t start = 0;;) {
        for (std::size_t k = 0; k < count; ++k) {
            PointRun& r = run[k];
            if (needs.s) join_intensities(r.s, intensities_of(bs[k]));
            if (needs.p) join_intensities(r.p, intensities_of(bp[k]));
            if (needs.cross) {
                if (cascade_cross)
                    join_cross(r.cross, CrossTerms{cross_of(bs[k].r_front, bp[k].r_front),
                                                   cross_of(bs[k].t_back, bp[k].t_back),
                                                   cross_of(bs[k].t_fwd, bp[k].t_fwd),
                                                   cross_of(bs[k].r_back, bp[k].r_back)});
                else
                    r.cross_product = r.cross_product * cross_of(bs[k].t_fwd, bp[k].t_fwd);
            }
        }
        if (end >= last) break;
        // Flag 1: an absorbing thick layer crossed once without interference.
        // Any other nonzero flag only ends the block.
        if (solver.incoherent_flags()[end] == 1) {
            for (std::size_t k = 0; k < count; ++k) {
                PointRun& r = run[k];
                const double att =
                    incoherent_attenuation(rows[k].n[end], rows[k].n_inv[end], thicknesses[end], lam[k], kx[k]);
                const Intensities layer{0.0, att, 0.0, att};
                if (needs.s) join_intensities(r.s, layer);
                if (needs.p) join_intensities(r.p, layer);
                if (needs.cross) {
                    if (cascade_cross)
                        join_cross(r.cross, CrossTerms{{0.0, 0.0}, {att, 0.0}, {att, 0.0}, {0.0, 0.0}});
                    else
                        r.cross_product = r.cross_product * att;
                }
            }
        }
        start = end;
        end = block_end(solver, start);
        solve_block(start, end);
    }

    for (std::size_t k = 0; k < count; ++k) {
        const PointRun& r = run[k];
        OpticalState& st = out[k];
        st.Rs = needs.s ? r.s.rf : kNaN;
        st.Ts = needs.s ? r.s.tf : kNaN;
        st.Rp = needs.p ? r.p.rf : kNaN;
        st.Tp = needs.p ? r.p.tf : kNaN;
        if (needs.cross) {
            if (cascade_cross) {
                st.cross_r = r.cross.rf;
                st.cross_t = r.cross.tf;
            } else {
                st.cross_r = cross_of(st.rs, st.rp);
                st.cross_t = r.cross_product;
            }
        }
    }
}

}  // namespace

void solve_points(const Solver& solver, std::size_t p0, std::size_t count, const PointNeeds& needs,
                  OpticalState* out) {
    if (count == 0) return;
    const std::size_t n_points = solver.n_wavs() * solver.n_angles();
    if (p0 >= n_points || count > n_points - p0) throw_index_error(p0 + count - 1, n_points);
    const PointContext context(solver, needs);
    for (std::size_t k = 0; k < count; k += kBlockBatch)
        solve_batch(context, p0 + k, count - k < kBlockBatch ? count - k : kBlockBatch, out + k);
}

OpticalState solve_point(const Solver& solver, std::size_t p, const PointNeeds& needs) {
    OpticalState st;
    solve_points(solver, p, 1, needs, &st);
    return st;
}

void dispersion_row(std::span<const double> phase, std::span<const double> omega, const DispersionRow& out,
                    std::span<double> work) {
    const std::size_t n = phase.size();
    if (n == 0) return;
    for (std::span<double> row : {out.gd, out.gdd, out.tod, out.fod, work})
        if (row.size() < n) throw_index_error(n - 1, row.size());
    if (n >= 2 && omega.size() < n) throw_index_error(n - 1, omega.size());
    // Each step between neighbours mapped into [-pi, pi): the phase continued
    // by whole turns toward the smallest step.
    work[0] = phase[0];
    for (std::size_t j = 1; j < n; ++j) {
        const double h = wrap_turn(phase[j] - phase[j - 1] + kPi);
        work[j] = work[j - 1] + h - kPi;
    }
    const std::span<const double> unwrapped = work.first(n);
    grad_nonuniform(unwrapped, omega, out.gd);
    grad_nonuniform(out.gd.first(n), omega, out.gdd);
    grad_nonuniform(out.gdd.first(n), omega, out.tod);
    grad_nonuniform(out.tod.first(n), omega, out.fod);
}

}  // namespace qv::smatrix

#include "smatrix/needle_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "core/pool.hpp"
#include "smatrix/block_lanes.hpp"
#include "smatrix/needle_lanes.hpp"
#include "smatrix/needle_multiblock.hpp"
#include "smatrix/needle_operator.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/stack_fields.hpp"

namespace qv::smatrix {

namespace {

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
// Depths may overshoot their span by this much (nm) and still count as inside.
constexpr double kDepthTolerance = 1e-9;


// "re+imi" / "re-imi" with the magnitude of the imaginary part.
std::string complex_text(Complex v) {
    const bool negative = v.im < 0.0;
    return qv::fmt_shortest(v.re) + (negative ? "-" : "+") + qv::fmt_shortest(std::fabs(v.im)) + "i";
}

// A demand array read at a point: absent, one value for all, or one per point.
struct Demand {
    const double* values = nullptr;
    bool scalar = false;
    double fallback = 0.0;
    bool present() const { return values != nullptr; }
    double at(std::size_t p) const { return values == nullptr ? fallback : (scalar ? values[0] : values[p]); }
};

struct Span {
    const char* name;
    double length_nm;
};

// Where each requested quantity of one polarisation goes.
struct PolPlan {
    std::size_t entry[kNeedleStems.size()];
    std::size_t dispersion_first = kNoEntry;  // entry of level 0 (dphi)
};
using OutputPlan = std::array<PolPlan, 2>;

// What the checks established: sizes, the requested families, the demand
// arrays and where every depth lies.
struct NeedleJob {
    const NeedleGradientInput* in = nullptr;
    std::size_t n_layers = 0, n_wavs = 0, n_angles = 0, n_z = 0, n_points = 0;
    BlockRange block;
    bool single_family = false;  // single-block or dispersion outputs
    bool multi = false;
    std::optional<unsigned> disp_order;
    bool pol_on[2] = {true, true};
    Demand demand[kDemandArrays];
    qv::vec<detail::HostDepth> hosts;  // single-block host of every depth
    qv::vec<HostLocation> mb_hosts;    // multiblock locations of the depths the mask keeps
    BlockPartition partition;          // multiblock: the coherent blocks
    bool block_rough = false;          // a rough interface inside the single block

    double target(DemandChannel c, std::size_t p) const { return demand[2 * static_cast<std::size_t>(c)].at(p); }
    double weight(DemandChannel c, std::size_t p) const { return demand[2 * static_cast<std::size_t>(c) + 1].at(p); }
};

qv::Status check_shape(const NeedleGradientInput& in) {
    const std::size_t n_layers = in.stack.n_layers;
    const std::size_t n_wavs = in.stack.wavelengths_nm.size();
    if (in.requested == 0) return qv::Error("empty request mask");
    if (in.start_idx >= n_layers) return qv::Error("start_idx out of range");
    const std::size_t end = in.end_idx ? *in.end_idx : n_layers - 1;
    if (end < in.start_idx || end - in.start_idx < 2 || end >= n_layers)
        return qv::Error("end_idx must leave at least one host layer inside [start_idx, end_idx]");
    if (n_wavs == 0 || in.sin_theta.empty() || in.z_grid_nm.empty()) return qv::Error("empty grid");
    if (in.needle_n_per_wav.size() != n_wavs)
        return qv::Error("needle_n_per_wav must have one complex index per wavelength");
    {
        const auto entries = checked_mul(n_wavs, n_layers);
        const auto want = entries ? checked_mul(*entries, 2) : std::nullopt;
        if (!want || in.stack.index_rows.size() != *want) return qv::Error("n_stack_cache layout mismatch");
    }
    if (!in.calc_s && !in.calc_p) return qv::Error("no polarization branch enabled");
    if (in.channel > 3) return qv::Error("channel must be 0..=3");
    // The per-layer arrays are read at every layer index; a caller handing
    // arrays of another length gets a message rather than a read past them.
    const LayerRows& rows = in.stack.layers;
    const std::pair<const char*, std::size_t> per_layer[] = {{"thicknesses", rows.thicknesses_nm.size()},
                                                             {"rough_types", rows.roughness.codes.size()},
                                                             {"rough_vals", rows.roughness.nm.size()}};
    for (const auto& [name, len] : per_layer)
        if (len != n_layers) return qv::Error(qv::format("{} length {} must equal n_layers {}", name, len, n_layers));
    return qv::Status::success();
}

// Every depth finite and inside the depth span of each requested family.
qv::Status check_depths(const NeedleJob& job) {
    const NeedleGradientInput& in = *job.in;
    const std::span<const double> d = in.stack.layers.thicknesses_nm;
    Span spans[2];
    std::size_t n_spans = 0;
    if (job.single_family) {
        double len = 0.0;
        for (std::size_t h = job.block.start_idx + 1; h < job.block.end_idx; ++h) len += d[h];
        spans[n_spans++] = {"coherent block", len};
    }
    if (job.multi) {
        double len = 0.0;
        for (std::size_t h = 1; h + 1 < job.n_layers; ++h) len += d[h];
        spans[n_spans++] = {"multiblock cascade", len};
    }
    for (std::size_t i = 0; i < job.n_z; ++i) {
        const double z = in.z_grid_nm[i];
        if (!std::isfinite(z)) return qv::Error(qv::format("z_grid[{}] is not finite ({})", i, z));
        if (n_spans == 0) continue;
        const Span* outside = nullptr;
        if (z < -kDepthTolerance || z > spans[0].length_nm + kDepthTolerance)
            outside = &spans[0];
        else if (n_spans == 2 && z > spans[1].length_nm + kDepthTolerance)
            outside = &spans[1];
        if (outside)
            return qv::Error(qv::format(
                "z_grid[{}] = {} lies outside the needle-eligible depth span [0, {}] of the {}; depth is absolute, "
                "measured from the top of the first eligible layer",
                i, z, outside->length_nm, outside->name));
    }
    return qv::Status::success();
}

// The demand arrays: their lengths, colour deposits only with their channel,
// and finite deposits.
qv::Status read_demand(NeedleJob& job) {
    const NeedleGradientInput& in = *job.in;
    for (std::size_t k = 0; k < kDemandArrays; ++k) {
        Demand& dm = job.demand[k];
        // Weights (odd slots below the grads) default to 1, everything else to 0.
        dm.fallback = (k < kGradsR && k % 2 == 1) ? 1.0 : 0.0;
        const auto& a = in.demand.arrays[k];
        if (!a) continue;
        if (a->size() == 1) {
            dm.scalar = true;
        } else if (a->size() != job.n_points) {
            return qv::Error(qv::format(
                "{} must be a scalar or have num_angles*num_wavs entries (angle-major)", kDemandNames[k]));
        }
        dm.values = a->data();
    }
    auto has_deposit = [&](std::size_t k) {
        const auto& a = in.demand.arrays[k];
        if (!a) return false;
        for (double v : *a)
            if (!(v == 0.0)) return true;
        return false;
    };
    if ((in.requested & NREQ_P) == 0 && has_deposit(kGradsR))
        return qv::Error(
            "grads_r carries non-zero color deposits but NREQ_P was not requested; the R-channel gradient they belong "
            "to is not being computed");
    if ((in.requested & NREQ_P_T) == 0 && has_deposit(kGradsT))
        return qv::Error(
            "grads_t carries non-zero color deposits but NREQ_P_T was not requested; the T-channel gradient they "
            "belong to is not being computed");
    for (std::size_t k : {kGradsR, kGradsT}) {
        const auto& a = in.demand.arrays[k];
        if (!a) continue;
        // Index into the expanded per-point array: a scalar is index 0 there too.
        for (std::size_t i = 0; i < a->size(); ++i)
            if (!std::isfinite((*a)[i]))
                return qv::Error(qv::format("{}[{}] is not finite ({})", kDemandNames[k], i, (*a)[i]));
    }
    return qv::Status::success();
}

// Validates every input in order (the first fault returns its text) and
// locates every depth.
qv::Result<NeedleJob> check_inputs(const NeedleGradientInput& in) {
    QV_TRY(check_shape(in));
    NeedleJob job;
    job.in = &in;
    job.n_layers = in.stack.n_layers;
    job.n_wavs = in.stack.wavelengths_nm.size();
    job.n_angles = in.sin_theta.size();
    job.n_z = in.z_grid_nm.size();
    job.block = {in.start_idx, in.end_idx ? *in.end_idx : job.n_layers - 1};
    job.disp_order = max_disp_order(in.requested);
    job.single_family = (in.requested & kSingleBlockBits) != 0 || job.disp_order.has_value();
    job.multi = (in.requested & kMultiblockBits) != 0;
    job.pol_on[0] = in.calc_s;
    job.pol_on[1] = in.calc_p;
    QV_TRY(check_depths(job));
    for (std::size_t w = 0; w < job.n_wavs; ++w) {
        const Complex v = in.needle_n_per_wav[w];
        if (!std::isfinite(v.re) || !std::isfinite(v.im))
            return qv::Error(qv::format(
                "needle_n_per_wav[{}] is not finite ({}); a NaN needle index makes the whole gradient NaN with nothing "
                "naming the point",
                w, complex_text(v)));
    }
    job.n_points = qv::size_mul(job.n_angles, job.n_wavs);
    QV_TRY(read_demand(job));
    const LayerRows& rows = in.stack.layers;
    if (job.multi) {
        if (!in.has_incoherent_flags) return qv::Error("NREQ_P_MB requires incoherent_flags");
        if (rows.incoherent_flags.size() != job.n_layers)
            return qv::Error("incoherent_flags must have n_layers entries");
    }
    if (in.host_mask && in.host_mask->size() != job.n_layers) return qv::Error("host_mask must have n_layers entries");
    if (job.multi) {
        QV_ASSIGN_OR_RETURN(job.mb_hosts, locate_hosts_multiblock(rows.thicknesses_nm, rows.incoherent_flags,
                                                                  in.z_grid_nm, in.host_mask));
        job.partition = partition_blocks(rows.incoherent_flags);
    }
    if (job.single_family) {
        detail::locate_depths(rows.thicknesses_nm, job.block, in.z_grid_nm, job.hosts);
        for (std::size_t j = job.block.start_idx + 1; j <= job.block.end_idx; ++j)
            job.block_rough = job.block_rough || (!(rows.roughness.nm[j] <= 0.0) && rows.roughness.codes[j] != 0);
    }
    return job;
}

// The output arrays in their fixed order (stems, then the dispersion levels,
// s before p within each), and where each quantity goes.
OutputPlan plan_outputs(const NeedleJob& job, NeedleSolution& sol) {
    sol.n_points = job.n_points;
    sol.n_z = job.n_z;
    const std::size_t n_values = qv::size_mul(job.n_points, job.n_z);
    const char* pol_name[2] = {"s", "p"};
    OutputPlan plan;
    for (auto& pp : plan)
        for (auto& e : pp.entry) e = kNoEntry;
    auto add_entry = [&](const char* stem, int pol) {
        NeedleOutput out;
        out.name = stem;
        out.name += "_";
        out.name += pol_name[pol];
        sol.outputs.push_back(std::move(out));
        return sol.outputs.size() - 1;
    };
    for (std::size_t si = 0; si < kNeedleStems.size(); ++si) {
        if ((job.in->requested & kNeedleStems[si].bit) == 0) continue;
        for (int pol = 0; pol < 2; ++pol)
            if (job.pol_on[pol]) plan[pol].entry[si] = add_entry(kNeedleStems[si].stem, pol);
    }
    if (job.disp_order) {
        for (int pol = 0; pol < 2; ++pol) {
            if (!job.pol_on[pol]) continue;
            plan[pol].dispersion_first = sol.outputs.size();
            for (unsigned m = 0; m <= *job.disp_order; ++m) add_entry(kDispersionStems[m], pol);
        }
    }
    // Every output is n_points x n_z at once: a request that cannot fit
    // fails here, before any point is computed.
    qv::admit(
        "needle_gradient", [&] { return qv::size_mul(n_values, sol.outputs.size(), sizeof(double)); },
        [&] { return qv::format("for {} outputs of {} values", sol.outputs.size(), n_values); });
    for (auto& out : sol.outputs) out.values = qv::Buffer<double>(n_values);
    return plan;
}

// One polarisation of the single-block work at one point: the block's fields,
// the host films and the channels with their output rows.
struct PolWork {
    bool on = false;
    StackFields fields;
    qv::vec<detail::HostTerms> terms;  // host h at h - start_idx - 1
    detail::DepthOutputs out;         // block amplitudes and channels
};

// The working arrays of one worker, reused from point to point.
struct PointScratch {
    qv::vec<Complex> n_row;
    PolWork work[2];
    detail::BlockHosts hosts;
    detail::MultiblockPoint multiblock;
    // A group of points in lanes: the layer records and each point's outputs.
    qv::vec<double> records;
    detail::DepthOutputs lane_outs[2][detail::kWideLanes];
};

double* output_row(NeedleSolution& sol, const NeedleJob& job, std::size_t entry, std::size_t p) {
    return sol.outputs[entry].values.data() + p * job.n_z;
}

// The channels of one polarisation at one point, from the block's amplitudes
// (already in `out.block`) and flux factors. Every point plans the same
// channels in the same order (a colour deposit of 0 keeps its slot, off).
void plan_channels(const NeedleJob& job, const PolPlan& pp, NeedleSolution& sol, std::size_t p, const FluxFactors& flux,
                   detail::DepthOutputs& out) {
    const NeedleGradientInput& in = *job.in;
    out.n_intensity = 0;
    out.phase_out = nullptr;
    out.phase_shift = in.gain_shift_phi;
    out.disp_out = nullptr;
    for (std::size_t si = 0; si < kNeedleStems.size(); ++si) {
        const NeedleStem& st = kNeedleStems[si];
        if (pp.entry[si] == kNoEntry || st.family != NeedleFamily::SingleBlock) continue;
        double* row = output_row(sol, job, pp.entry[si], p);
        if (st.demand == DemandChannel::Phi) {
            out.phase = detail::make_phase_channel(out.block, in.channel, job.target(st.demand, p),
                                                   job.weight(st.demand, p));
            out.phase_out = row;
            continue;
        }
        static constexpr detail::IntensityKind kinds[] = {
            detail::IntensityKind::R,  detail::IntensityKind::T,  detail::IntensityKind::A, detail::IntensityKind::R,
            detail::IntensityKind::TB, detail::IntensityKind::RB, detail::IntensityKind::AB};
        const auto kind = kinds[static_cast<std::size_t>(st.demand)];
        out.intensity[out.n_intensity++] = {
            detail::make_intensity_channel(kind, out.block, flux, job.target(st.demand, p), job.weight(st.demand, p)),
            row, false, true};
        // Colour deposits add a gradient-weighted term to P and P_T.
        const std::size_t grads = kind == detail::IntensityKind::R   ? kGradsR
                                  : kind == detail::IntensityKind::T ? kGradsT
                                                                     : kNoEntry;
        if (grads != kNoEntry && job.demand[grads].present()) {
            const double g = job.demand[grads].at(p);
            const auto gk = grads == kGradsR ? detail::IntensityKind::GradR : detail::IntensityKind::GradT;
            out.intensity[out.n_intensity++] = {detail::make_intensity_channel(gk, out.block, flux, g, 0.0), row, true,
                                                !(g == 0.0)};
        }
    }
    if (pp.dispersion_first != kNoEntry) {
        out.disp_s = detail::element_of(out.block, in.channel);
        out.disp_abs2 = norm(out.disp_s);
        out.disp_element = in.channel;
        out.disp_out = output_row(sol, job, pp.dispersion_first, p);
    }
}

// Both polarisations' block fields and host terms at one point.
void build_point(const NeedleJob& job, const StackPoint& point, Complex needle_n, PointScratch& scratch) {
    for (int pol = 0; pol < 2; ++pol) {
        PolWork& pw = scratch.work[pol];
        pw.on = job.pol_on[pol];
        if (!pw.on) continue;
        StackPoint at = point;
        at.pol = kPolarisations[pol];
        // p after s at the same point takes over the films' phase factors.
        const StackFields* twin = pol == 1 && scratch.work[0].on ? &scratch.work[0].fields : nullptr;
        build_stack_fields_into(pw.fields, at, job.block, twin);
        detail::build_host_terms(pw.fields, detail::needle_medium(point.kx, needle_n, point.wavelength_nm, at.pol),
                                 pw.terms);
    }
}

// Single-block and dispersion outputs of one point on the scalar path: both
// polarisations share the one depth walk (a host's propagation does not
// depend on the polarisation).
void single_block_point(const NeedleJob& job, const OutputPlan& plan, NeedleSolution& sol, std::size_t p,
                        const StackPoint& point, PointScratch& scratch) {
    build_point(job, point, job.in->needle_n_per_wav[p % job.n_wavs], scratch);
    for (int pol = 0; pol < 2; ++pol) {
        PolWork& pw = scratch.work[pol];
        if (!pw.on) continue;
        pw.out.block = pw.fields.above[job.block.end_idx];
        plan_channels(job, plan[pol], sol, p, block_flux_factors(pw.fields), pw.out);
    }
    scratch.hosts.build(scratch.work[0].on ? scratch.work[0].fields : scratch.work[1].fields);
    const std::size_t first = job.block.start_idx + 1;
    detail::walk_depths(scratch.hosts, job.hosts, [&](std::size_t k, std::size_t h, const detail::HostPieces::Pair& e) {
        for (const PolWork& pw : scratch.work)
            if (pw.on) pw.out.emit(k, detail::slopes_at(qv::at(pw.terms, h - first), e));
    });
}

// The index row of wavelength w.
void load_row(const NeedleJob& job, std::size_t w, qv::vec<Complex>& row) {
    const std::size_t n_layers = job.n_layers;
    row.resize(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        const std::size_t k = (w * n_layers + l) * 2;
        row[l] = Complex{job.in->stack.index_rows[k], job.in->stack.index_rows[k + 1]};
    }
}

// The scalar set-up of every lane of a group (roughness, or a lane the
// lanes hand back), packed into the layer records.
void setup_group_scalar(const NeedleJob& job, const detail::NeedleGroupInput& g, std::size_t width,
                        PointScratch& scratch, detail::NeedleGroupEdges& edges) {
    const NeedleGradientInput& in = *job.in;
    double* rec = scratch.records.data();
    auto put = [&](std::size_t layer, std::size_t slot, std::size_t i, Complex z) {
        rec[detail::needle_slot(width, layer, slot, i)] = z.re;
        rec[detail::needle_slot(width, layer, slot + 1, i)] = z.im;
    };
    const std::size_t first = job.block.start_idx + 1;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t w = static_cast<std::size_t>(g.rows[i] - in.stack.index_rows.data()) / (2 * job.n_layers);
        load_row(job, w, scratch.n_row);
        const StackPoint point{scratch.n_row, in.stack.layers.thicknesses_nm, in.stack.layers.roughness,
                               g.wavelength_nm[i], g.kx[i], Polarisation::s};
        build_point(job, point, g.needle_n[i], scratch);
        for (std::size_t q = 0; q < 2; ++q) {
            const PolWork& pw = scratch.work[q];
            if (!pw.on) continue;
            edges.block[q][i] = pw.fields.above[job.block.end_idx];
            edges.flux[q][i] = block_flux_factors(pw.fields);
            const std::size_t base = detail::kRecPol + q * detail::kRecPolSize;
            for (std::size_t h = first; h < job.block.end_idx; ++h) {
                put(h, detail::kRecKz, i, pw.fields.kz[h]);
                const Section& a = pw.fields.above[h];
                const Section& b = pw.fields.below[h];
                put(h, base + detail::kRecAboveTBack, i, a.t_back);
                put(h, base + detail::kRecAboveTFwd, i, a.t_fwd);
                put(h, base + detail::kRecAboveRBack, i, a.r_back);
                put(h, base + detail::kRecBelowRFront, i, b.r_front);
                put(h, base + detail::kRecBelowTBack, i, b.t_back);
                put(h, base + detail::kRecBelowTFwd, i, b.t_fwd);
                put(h, base + detail::kRecFilmDr, i, pw.terms[h - first].film.dr);
                put(h, base + detail::kRecFilmDt, i, pw.terms[h - first].film.dt);
            }
        }
    }
}

// Whether the p half of a group's set-up is bit for bit the s half (at
// normal incidence the admittances of s and p coincide): every host's
// sections and film, the block amplitudes and the flux factors. The p
// channels then give exactly the s values (the demand is shared), and the
// slope terms, formed from these, are s's as well.
bool same_polarisations(const NeedleJob& job, std::size_t width, const double* rec,
                        const detail::NeedleGroupEdges& edges) {
    const std::size_t pol_doubles = detail::kRecPolSize * width;
    const std::size_t set_up_doubles = detail::kRecTermRBack * width;
    for (std::size_t h = job.block.start_idx + 1; h < job.block.end_idx; ++h) {
        const double* s_part = rec + detail::needle_slot(width, h, detail::kRecPol, 0);
        if (std::memcmp(s_part, s_part + pol_doubles, set_up_doubles * sizeof(double)) != 0) return false;
    }
    return std::memcmp(edges.block[0], edges.block[1], width * sizeof(Section)) == 0 &&
           std::memcmp(edges.flux[0], edges.flux[1], width * sizeof(FluxFactors)) == 0;
}

// The slope terms of every host, lane and polarisation marked in `on`, one
// at a time, from the records (whole-layer turns included).
void host_terms_scalar(const NeedleJob& job, std::size_t width, const bool on[2], double* rec) {
    const std::span<const double> d_nm = job.in->stack.layers.thicknesses_nm;
    for (std::size_t h = job.block.start_idx + 1; h < job.block.end_idx; ++h) {
        for (std::size_t i = 0; i < width; ++i) {
            auto get = [&](std::size_t slot) {
                return Complex{rec[detail::needle_slot(width, h, slot, i)],
                               rec[detail::needle_slot(width, h, slot + 1, i)]};
            };
            const detail::HostPieces pieces(get(detail::kRecKz), d_nm[h]);
            for (std::size_t q = 0; q < 2; ++q) {
                if (!on[q]) continue;
                const std::size_t base = detail::kRecPol + q * detail::kRecPolSize;
                const Complex zero{0.0, 0.0};
                const Section a{zero, get(base + detail::kRecAboveTBack), get(base + detail::kRecAboveTFwd),
                                get(base + detail::kRecAboveRBack)};
                const Section b{get(base + detail::kRecBelowRFront), get(base + detail::kRecBelowTBack),
                                get(base + detail::kRecBelowTFwd), zero};
                const detail::ThinFilm film{get(base + detail::kRecFilmDr), get(base + detail::kRecFilmDt)};
                detail::store_terms(rec, width, h, i, base, detail::host_terms(a, b, pieces.whole(), film));
            }
        }
    }
}

// Single-block and dispersion outputs of the points p0 .. p0 + count - 1
// side by side in `width` lanes (lanes past count repeat the last point and
// write nothing).
void single_block_group(const NeedleJob& job, const OutputPlan& plan, NeedleSolution& sol, std::size_t p0,
                        std::size_t count, std::size_t width, PointScratch& scratch) {
    const NeedleGradientInput& in = *job.in;
    detail::NeedleGroupInput g;
    g.thicknesses_nm = in.stack.layers.thicknesses_nm;
    g.block = job.block;
    g.pol_on[0] = job.pol_on[0];
    g.pol_on[1] = job.pol_on[1];
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t p = p0 + std::min(i, count - 1);
        const std::size_t w = p % job.n_wavs;
        g.rows[i] = in.stack.index_rows.data() + w * job.n_layers * 2;
        g.wavelength_nm[i] = in.stack.wavelengths_nm[w];
        g.kx[i] = Complex{g.rows[i][0], g.rows[i][1]} * in.sin_theta[p / job.n_wavs];
        g.needle_n[i] = in.needle_n_per_wav[w];
    }
    scratch.records.resize(job.n_layers * detail::kNeedleRecord * width);
    detail::NeedleGroupEdges edges;
    const bool wide = width == detail::kWideLanes;
    const bool lanes = !job.block_rough && (wide ? detail::needle_setup_lanes_wide(g, scratch.records.data(), edges)
                                                 : detail::needle_setup_lanes(g, scratch.records.data(), edges));
    if (!lanes) setup_group_scalar(job, g, width, scratch, edges);
    // Each host's whole-layer turn, as HostPieces forms it, then its slope
    // terms per polarisation (p's are s's where the set-ups agree), in
    // lanes or, where a lane needs the library, one host and lane at a time
    // with the same bits.
    double* rec = scratch.records.data();
    const std::span<const double> d_nm = in.stack.layers.thicknesses_nm;
    for (std::size_t h = job.block.start_idx + 1; h < job.block.end_idx; ++h) {
        for (std::size_t i = 0; i < width; ++i) {
            const Complex kz{rec[detail::needle_slot(width, h, detail::kRecKz, i)],
                             rec[detail::needle_slot(width, h, detail::kRecKz + 1, i)]};
            const Complex full = detail::HostPieces(kz, d_nm[h]).full();
            rec[detail::needle_slot(width, h, detail::kRecFull, i)] = full.re;
            rec[detail::needle_slot(width, h, detail::kRecFull + 1, i)] = full.im;
        }
    }
    const bool p_as_s = job.pol_on[0] && job.pol_on[1] && same_polarisations(job, width, rec, edges);
    const bool terms_on[2] = {job.pol_on[0], job.pol_on[1] && !p_as_s};
    const bool terms_in_lanes = wide ? detail::needle_terms_lanes_wide(rec, d_nm, job.block, terms_on)
                                     : detail::needle_terms_lanes(rec, d_nm, job.block, terms_on);
    if (!terms_in_lanes) host_terms_scalar(job, width, terms_on, rec);
    const detail::DepthOutputs* outs[2][detail::kWideLanes] = {};
    for (std::size_t q = 0; q < 2; ++q) {
        if (!job.pol_on[q]) continue;
        for (std::size_t i = 0; i < count; ++i) {
            detail::DepthOutputs& o = scratch.lane_outs[q][i];
            o.block = edges.block[q][i];
            plan_channels(job, plan[q], sol, p0 + i, edges.flux[q][i], o);
            outs[q][i] = &o;
        }
    }
    if (wide)
        detail::needle_scan_lanes_wide(rec, d_nm, job.hosts, count, outs, p_as_s);
    else
        detail::needle_scan_lanes(rec, d_nm, job.hosts, count, outs, p_as_s);
}

// Multiblock outputs of one point.
void multiblock_point(const NeedleJob& job, const OutputPlan& plan, NeedleSolution& sol, std::size_t p,
                      const StackPoint& point, PointScratch& scratch) {
    const Complex needle_n = job.in->needle_n_per_wav[p % job.n_wavs];
    for (int pol = 0; pol < 2; ++pol) {
        if (!job.pol_on[pol]) continue;
        StackPoint at = point;
        at.pol = kPolarisations[pol];
        detail::MultiblockPoint& mp = scratch.multiblock;
        mp.build(at, job.partition);
        struct Channel {
            MultiblockChannel code;
            double m;
            double* out;
        } chans[6];
        std::size_t n_chans = 0;
        bool any_nonzero = false;
        for (std::size_t si = 0; si < kNeedleStems.size(); ++si) {
            const NeedleStem& st = kNeedleStems[si];
            if (plan[pol].entry[si] == kNoEntry || st.family != NeedleFamily::Multiblock) continue;
            static constexpr MultiblockChannel codes[] = {MultiblockChannel::R,  MultiblockChannel::T,
                                                          MultiblockChannel::A,  MultiblockChannel::R,
                                                          MultiblockChannel::TB, MultiblockChannel::RB,
                                                          MultiblockChannel::AB};
            const MultiblockChannel code = codes[static_cast<std::size_t>(st.demand)];
            const double m = (mp.quantity(code) - job.target(st.demand, p)) * 2.0 * job.weight(st.demand, p);
            double* out = output_row(sol, job, plan[pol].entry[si], p);
            // Depths the host mask leaves out read 0.
            for (std::size_t k = 0; k < job.n_z; ++k) out[k] = 0.0;
            chans[n_chans++] = {code, m, out};
            any_nonzero = any_nonzero || m != 0.0;
        }
        if (!any_nonzero) continue;
        const detail::NeedleMedium needle = detail::needle_medium(mp.kx(), needle_n, point.wavelength_nm, at.pol);
        for (const HostLocation& loc : job.mb_hosts) {
            const Intensities4 d_int = mp.intensity_slopes(loc, needle);
            for (std::size_t c = 0; c < n_chans; ++c) {
                if (chans[c].m == 0.0) continue;
                chans[c].out[loc.z_index] = mp.channel_slope(chans[c].code, loc.block, d_int) * chans[c].m;
            }
        }
    }
}

// Dispersion levels: each the derivative of the previous one over angular
// frequency omega = 2 pi c / lambda (rad/fs), per angle and depth.
void dispersion_levels(const NeedleJob& job, const OutputPlan& plan, NeedleSolution& sol) {
    if (!job.disp_order || *job.disp_order == 0) return;
    const std::size_t n_wavs = job.n_wavs, n_z = job.n_z;
    qv::vec<double> omega(n_wavs);
    for (std::size_t w = 0; w < n_wavs; ++w) omega[w] = kTwoPiC_nm_per_fs / job.in->stack.wavelengths_nm[w];
    qv::vec<double> y(n_wavs);
    qv::vec<double> dy(n_wavs);
    for (int pol = 0; pol < 2; ++pol) {
        if (plan[pol].dispersion_first == kNoEntry) continue;
        for (unsigned m = 0; m < *job.disp_order; ++m) {
            const double* src = sol.outputs[plan[pol].dispersion_first + m].values.data();
            double* dst = sol.outputs[plan[pol].dispersion_first + m + 1].values.data();
            for (std::size_t a = 0; a < job.n_angles; ++a) {
                for (std::size_t k = 0; k < n_z; ++k) {
                    for (std::size_t w = 0; w < n_wavs; ++w) y[w] = src[(a * n_wavs + w) * n_z + k];
                    grad_nonuniform(y, omega, dy);
                    for (std::size_t w = 0; w < n_wavs; ++w) dst[(a * n_wavs + w) * n_z + k] = dy[w];
                }
            }
        }
    }
}

}  // namespace

qv::Result<NeedleSolution> needle_gradient(const NeedleGradientInput& in) {
    QV_ASSIGN_OR_RETURN(const NeedleJob job, check_inputs(in));
    NeedleSolution sol;
    const OutputPlan plan = plan_outputs(job, sol);
    // Single-block points go through the lanes in groups of the widest
    // kernel; each point's values are the same bits on every path.
    const std::size_t width = job.single_family ? detail::lane_width() : 0;
    const std::size_t group = width == 0 ? 1 : width;
    const std::size_t n_groups = job.n_points / group + (job.n_points % group != 0 ? 1 : 0);
    const qv::pool::Work work{needle_work_ns(job.n_points, job.n_layers, job.n_z)};
    qv::pool::for_each_scratch<PointScratch>(n_groups, work, [&](std::size_t gi, PointScratch& scratch) {
        const std::size_t p0 = gi * group;
        const std::size_t count = std::min(group, job.n_points - p0);
        if (width != 0) single_block_group(job, plan, sol, p0, count, width, scratch);
        if (width != 0 && !job.multi) return;
        for (std::size_t p = p0; p < p0 + count; ++p) {
            const std::size_t w = p % job.n_wavs;
            load_row(job, w, scratch.n_row);
            const double sin_theta = in.sin_theta[p / job.n_wavs];
            const StackPoint point{scratch.n_row, in.stack.layers.thicknesses_nm, in.stack.layers.roughness,
                                   in.stack.wavelengths_nm[w], scratch.n_row[0] * sin_theta, Polarisation::s};
            if (job.single_family && width == 0) single_block_point(job, plan, sol, p, point, scratch);
            if (job.multi) multiblock_point(job, plan, sol, p, point, scratch);
        }
    });
    dispersion_levels(job, plan, sol);
    return sol;
}

}  // namespace qv::smatrix

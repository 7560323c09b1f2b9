#include "smatrix/needle_engine.hpp"

#include <cmath>
#include <new>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "core/pool.hpp"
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

}  // namespace

qv::Result<NeedleSolution> needle_gradient(const NeedleGradientInput& in) {
    const NeedleRequestMask req = in.requested;
    const std::size_t n_layers = in.stack.n_layers;
    const std::size_t n_wavs = in.stack.wavelengths_nm.size();
    const std::size_t n_angles = in.sin_theta.size();
    const std::size_t n_z = in.z_grid_nm.size();

    if (req == 0) return qv::Error("empty request mask");
    if (in.start_idx >= n_layers) return qv::Error("start_idx out of range");
    const std::size_t start = in.start_idx;
    const std::size_t end = in.end_idx ? *in.end_idx : n_layers - 1;
    if (end < start || end - start < 2 || end >= n_layers)
        return qv::Error("end_idx must leave at least one host layer inside [start_idx, end_idx]");
    if (n_wavs == 0 || n_angles == 0 || n_z == 0) return qv::Error("empty grid");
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
    {
        const std::pair<const char*, std::size_t> per_layer[] = {{"thicknesses", in.stack.layers.thicknesses_nm.size()},
                                                                 {"rough_types", in.stack.layers.roughness.codes.size()},
                                                                 {"rough_vals", in.stack.layers.roughness.nm.size()}};
        for (const auto& [name, len] : per_layer)
            if (len != n_layers) return qv::Error(qv::format("{} length {} must equal n_layers {}", name, len, n_layers));
    }

    const bool single = (req & kSingleBlockBits) != 0;
    const std::optional<unsigned> disp_order = max_disp_order(req);
    const bool single_family = single || disp_order.has_value();
    const bool multi = (req & kMultiblockBits) != 0;

    // Depth spans of the requested families.
    Span spans[2];
    std::size_t n_spans = 0;
    if (single_family) {
        double len = 0.0;
        for (std::size_t h = start + 1; h < end; ++h) len += in.stack.layers.thicknesses_nm[h];
        spans[n_spans++] = {"coherent block", len};
    }
    if (multi) {
        double len = 0.0;
        for (std::size_t h = 1; h + 1 < n_layers; ++h) len += in.stack.layers.thicknesses_nm[h];
        spans[n_spans++] = {"multiblock cascade", len};
    }
    for (std::size_t i = 0; i < n_z; ++i) {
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
    for (std::size_t w = 0; w < n_wavs; ++w) {
        const Complex v = in.needle_n_per_wav[w];
        if (!std::isfinite(v.re) || !std::isfinite(v.im))
            return qv::Error(qv::format(
                "needle_n_per_wav[{}] is not finite ({}); a NaN needle index makes the whole gradient NaN with nothing "
                "naming the point",
                w, complex_text(v)));
    }

    const std::size_t n_points = qv::size_mul(n_angles, n_wavs);
    Demand demand[kDemandArrays];
    for (std::size_t k = 0; k < kDemandArrays; ++k) {
        // Weights (odd slots below the grads) default to 1, everything else to 0.
        demand[k].fallback = (k < kGradsR && k % 2 == 1) ? 1.0 : 0.0;
        const auto& a = in.demand.arrays[k];
        if (!a) continue;
        if (a->size() == 1) {
            demand[k].scalar = true;
        } else if (a->size() != n_points) {
            return qv::Error(qv::format(
                "{} must be a scalar or have num_angles*num_wavs entries (angle-major)", kDemandNames[k]));
        }
        demand[k].values = a->data();
    }
    auto has_deposit = [&](std::size_t k) {
        const auto& a = in.demand.arrays[k];
        if (!a) return false;
        for (double v : *a)
            if (!(v == 0.0)) return true;
        return false;
    };
    if ((req & NREQ_P) == 0 && has_deposit(kGradsR))
        return qv::Error(
            "grads_r carries non-zero color deposits but NREQ_P was not requested; the R-channel gradient they belong "
            "to is not being computed");
    if ((req & NREQ_P_T) == 0 && has_deposit(kGradsT))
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
    if (multi) {
        if (!in.has_incoherent_flags) return qv::Error("NREQ_P_MB requires incoherent_flags");
        if (in.stack.layers.incoherent_flags.size() != n_layers) return qv::Error("incoherent_flags must have n_layers entries");
    }
    if (in.host_mask && in.host_mask->size() != n_layers) return qv::Error("host_mask must have n_layers entries");
    qv::vec<HostLocation> mb_hosts;
    if (multi) {
        QV_ASSIGN_OR_RETURN(mb_hosts, locate_hosts_multiblock(in.stack.layers.thicknesses_nm, in.stack.layers.incoherent_flags, in.z_grid_nm,
                                                              in.host_mask));
    }
    qv::vec<detail::HostDepth> hosts;
    if (single_family) {
        hosts.reserve(n_z);
        for (std::size_t k = 0; k < n_z; ++k)
            hosts.push_back(detail::locate_in_block(in.stack.layers.thicknesses_nm, start, end, in.z_grid_nm[k]));
    }

    // Output entries in their fixed order.
    NeedleSolution sol;
    sol.n_points = n_points;
    sol.n_z = n_z;
    const std::size_t n_values = qv::size_mul(n_points, n_z);
    const bool pol_on[2] = {in.calc_s, in.calc_p};
    const char* pol_name[2] = {"s", "p"};
    PolPlan plan[2];
    for (auto& pp : plan)
        for (auto& e : pp.entry) e = kNoEntry;
    auto add_entry = [&](const char* stem, int pol) {
        NeedleOutput out;
        out.name = stem;
        out.name += "_";
        out.name += pol_name[pol];
        out.values = qv::Buffer<double>(n_values);
        sol.outputs.push_back(std::move(out));
        return sol.outputs.size() - 1;
    };
    for (std::size_t si = 0; si < kNeedleStems.size(); ++si) {
        if ((req & kNeedleStems[si].bit) == 0) continue;
        for (int pol = 0; pol < 2; ++pol)
            if (pol_on[pol]) plan[pol].entry[si] = add_entry(kNeedleStems[si].stem, pol);
    }
    if (disp_order) {
        for (int pol = 0; pol < 2; ++pol) {
            if (!pol_on[pol]) continue;
            plan[pol].dispersion_first = sol.outputs.size();
            for (unsigned m = 0; m <= *disp_order; ++m) add_entry(kDispersionStems[m], pol);
        }
    }
    auto row = [&](std::size_t entry, std::size_t p) { return sol.outputs[entry].values.data() + p * n_z; };

    const bool shift_phi = !(in.gain_shift_phi == 0.0);
    auto target_of = [&](DemandChannel c, std::size_t p) { return demand[2 * static_cast<std::size_t>(c)].at(p); };
    auto weight_of = [&](DemandChannel c, std::size_t p) { return demand[2 * static_cast<std::size_t>(c) + 1].at(p); };

    qv::pool::for_each(n_points, 0, [&](std::size_t p) {
        const std::size_t w = p % n_wavs;
        const double lam = in.stack.wavelengths_nm[w];
        const double sin_theta = in.sin_theta[p / n_wavs];
        const Complex needle_n = in.needle_n_per_wav[w];
        qv::vec<Complex> n_row(n_layers);
        for (std::size_t l = 0; l < n_layers; ++l) {
            const std::size_t k = (w * n_layers + l) * 2;
            n_row[l] = Complex{in.stack.index_rows[k], in.stack.index_rows[k + 1]};
        }

        if (single_family) {
            const Complex kx = n_row[0] * sin_theta;
            struct Intensity {
                detail::IntensityChannel channel;
                double* out;
                bool accumulate;
            };
            struct PolWork {
                bool on = false;
                StackFields fields;
                Section block;
                qv::vec<detail::ThinFilm> films;
                Intensity intensity[8];
                std::size_t n_intensity = 0;
                detail::PhaseChannel phase;
                double* phase_out = nullptr;
                Complex disp_s;
                double disp_abs2 = 0.0;
                double* disp_out = nullptr;
            } work[2];
            for (int pol = 0; pol < 2; ++pol) {
                if (!pol_on[pol]) continue;
                PolWork& pw = work[pol];
                pw.on = true;
                pw.fields = build_stack_fields_range(start, end, n_row, in.stack.layers.thicknesses_nm, lam, kx, in.stack.layers.roughness.nm,
                                                     in.stack.layers.roughness.codes, kPolarisations[pol]);
                pw.block = pw.fields.above[end];
                const FluxFactors flux = block_flux_factors(pw.fields, kPolarisations[pol]);
                const detail::NeedleMedium needle = detail::needle_medium(kx, needle_n, lam, kPolarisations[pol]);
                pw.films.resize(end);
                for (std::size_t h = start + 1; h < end; ++h)
                    pw.films[h] = detail::thin_film(detail::admittance(n_row[h], pw.fields.cos_theta[h], kPolarisations[pol]), needle);
                const PolPlan& pp = plan[pol];
                for (std::size_t si = 0; si < kNeedleStems.size(); ++si) {
                    const NeedleStem& st = kNeedleStems[si];
                    if (pp.entry[si] == kNoEntry || st.family != NeedleFamily::SingleBlock) continue;
                    double* out = row(pp.entry[si], p);
                    if (st.demand == DemandChannel::Phi) {
                        pw.phase = detail::make_phase_channel(pw.block, in.channel, target_of(st.demand, p),
                                                              weight_of(st.demand, p));
                        pw.phase_out = out;
                        continue;
                    }
                    static constexpr detail::IntensityKind kinds[] = {
                        detail::IntensityKind::R,  detail::IntensityKind::T,  detail::IntensityKind::A,
                        detail::IntensityKind::R,  detail::IntensityKind::TB, detail::IntensityKind::RB,
                        detail::IntensityKind::AB};
                    const auto kind = kinds[static_cast<std::size_t>(st.demand)];
                    pw.intensity[pw.n_intensity++] = {
                        detail::make_intensity_channel(kind, pw.block, flux, target_of(st.demand, p),
                                                       weight_of(st.demand, p)),
                        out, false};
                    // Colour deposits add a gradient-weighted term to P and P_T.
                    const std::size_t grads = kind == detail::IntensityKind::R   ? kGradsR
                                              : kind == detail::IntensityKind::T ? kGradsT
                                                                                 : kNoEntry;
                    if (grads != kNoEntry && demand[grads].present()) {
                        const double g = demand[grads].at(p);
                        if (!(g == 0.0)) {
                            const auto gk = grads == kGradsR ? detail::IntensityKind::GradR
                                                             : detail::IntensityKind::GradT;
                            pw.intensity[pw.n_intensity++] = {
                                detail::make_intensity_channel(gk, pw.block, flux, g, 0.0), out, true};
                        }
                    }
                }
                if (pp.dispersion_first != kNoEntry) {
                    pw.disp_s = detail::element_of(pw.block, in.channel);
                    pw.disp_abs2 = norm(pw.disp_s);
                    pw.disp_out = row(pp.dispersion_first, p);
                }
            }
            // The host's propagation does not depend on the polarisation.
            const StackFields& any_fields = work[0].on ? work[0].fields : work[1].fields;
            qv::vec<detail::HostPieces> pieces;
            pieces.reserve(end - start - 1);
            for (std::size_t h = start + 1; h < end; ++h) pieces.emplace_back(any_fields.kz[h], in.stack.layers.thicknesses_nm[h]);
            for (std::size_t k = 0; k < n_z; ++k) {
                const std::size_t h = hosts[k].host;
                const detail::HostPieces::Pair e = pieces[h - start - 1].at(hosts[k].depth_nm);
                const Complex e_top = e.top;
                const Complex e_bottom = e.bottom;
                for (int pol = 0; pol < 2; ++pol) {
                    PolWork& pw = work[pol];
                    if (!pw.on) continue;
                    const Slopes4 s = detail::slopes_from_pieces(pw.fields.above[h], pw.fields.below[h], e_top,
                                                                 e_bottom, pw.films[h]);
                    for (std::size_t c = 0; c < pw.n_intensity; ++c) {
                        const Intensity& it = pw.intensity[c];
                        const double v = it.channel.value(pw.block, s);
                        it.out[k] = it.accumulate ? it.out[k] + v : v;
                    }
                    if (pw.phase_out) {
                        const double v = pw.phase.value(s);
                        pw.phase_out[k] = shift_phi ? v - in.gain_shift_phi : v;
                    }
                    if (pw.disp_out) {
                        pw.disp_out[k] = pw.disp_abs2 > 1e-20
                                             ? detail::im_inner(pw.disp_s, s[in.channel]) / pw.disp_abs2
                                             : 0.0;
                    }
                }
            }
        }

        if (multi) {
            for (int pol = 0; pol < 2; ++pol) {
                if (!pol_on[pol]) continue;
                detail::MultiblockPoint mp(n_row, in.stack.layers.thicknesses_nm, in.stack.layers.incoherent_flags, lam, sin_theta,
                                           in.stack.layers.roughness.nm, in.stack.layers.roughness.codes, kPolarisations[pol]);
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
                    const double m = (mp.quantity(code) - target_of(st.demand, p)) * 2.0 * weight_of(st.demand, p);
                    double* out = row(plan[pol].entry[si], p);
                    // Depths the host mask leaves out read 0.
                    for (std::size_t k = 0; k < n_z; ++k) out[k] = 0.0;
                    chans[n_chans++] = {code, m, out};
                    any_nonzero = any_nonzero || m != 0.0;
                }
                if (!any_nonzero) continue;
                const detail::NeedleMedium needle = detail::needle_medium(mp.kx(), needle_n, lam, kPolarisations[pol]);
                for (const HostLocation& loc : mb_hosts) {
                    const Intensities4 d_int = mp.intensity_slopes(loc, needle);
                    for (std::size_t c = 0; c < n_chans; ++c) {
                        if (chans[c].m == 0.0) continue;
                        chans[c].out[loc.z_index] = mp.channel_slope(chans[c].code, loc.block, d_int) * chans[c].m;
                    }
                }
            }
        }
    });

    // Dispersion levels: each the derivative of the previous one over
    // angular frequency omega = 2 pi c / lambda (rad/fs), per angle and depth.
    if (disp_order && *disp_order > 0) {
        qv::vec<double> omega(n_wavs);
        for (std::size_t w = 0; w < n_wavs; ++w) omega[w] = kTwoPiC_nm_per_fs / in.stack.wavelengths_nm[w];
        qv::vec<double> y(n_wavs);
        qv::vec<double> dy(n_wavs);
        for (int pol = 0; pol < 2; ++pol) {
            if (plan[pol].dispersion_first == kNoEntry) continue;
            for (unsigned m = 0; m < *disp_order; ++m) {
                const double* src = sol.outputs[plan[pol].dispersion_first + m].values.data();
                double* dst = sol.outputs[plan[pol].dispersion_first + m + 1].values.data();
                for (std::size_t a = 0; a < n_angles; ++a) {
                    for (std::size_t k = 0; k < n_z; ++k) {
                        for (std::size_t w = 0; w < n_wavs; ++w) y[w] = src[(a * n_wavs + w) * n_z + k];
                        grad_nonuniform(y, omega, dy);
                        for (std::size_t w = 0; w < n_wavs; ++w) dst[(a * n_wavs + w) * n_z + k] = dy[w];
                    }
                }
            }
        }
    }
    return sol;
}

}  // namespace qv::smatrix

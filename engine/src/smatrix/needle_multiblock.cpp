/*
 * Splits a stack at its incoherent layers into coherent blocks, places each grid depth in a block
 * and host layer, and cascades the blocks' intensities without phase to get R, T, A and their
 * back-side counterparts at one point. MultiblockPoint::build runs the cascade once, keeping each
 * block's fields, amplitudes and flux factors beside the sensitivity rows. intensity_slopes turns
 * a needle at one location into slopes of its block's four intensities, and channel_slope weights
 * them by that block's rows, so build must come before either.
 */
#include "smatrix/needle_multiblock.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "smatrix/cascade.hpp"

namespace qv::smatrix {

// Each block starts where the previous one ended. For flags [0,0,1,0,0] (last = 4), j stops at 2,
// giving block {0,2} marked as a spacer, then runs to 4, giving {2,4} unmarked. A flag other than
// 0 or 1 still ends a block but gets no spacer mark, so it gets no attenuation step.
BlockPartition partition_blocks(std::span<const std::int32_t> incoherent_flags) {
    if (incoherent_flags.empty()) qv::throw_index_error(0, 0);
    const std::size_t last = incoherent_flags.size() - 1;
    BlockPartition p;
    std::size_t c = 0;
    while (c < last) {
        std::size_t j = c + 1;
        while (j < last && incoherent_flags[j] == 0) ++j;
        p.blocks.push_back({c, j});
        p.end_marks.push_back({j < last && incoherent_flags[j] == 1, j});
        c = j;
    }
    return p;
}

qv::Result<qv::vec<HostLocation>> locate_hosts_multiblock(std::span<const double> thicknesses_nm,
                                                          std::span<const std::int32_t> incoherent_flags,
                                                          std::span<const double> z_grid_nm,
                                                          std::optional<std::span<const bool>> host_mask) {
    BlockPartition part = partition_blocks(incoherent_flags);
    if (thicknesses_nm.empty()) qv::throw_index_error(0, 0);
    if (thicknesses_nm.size() <= 2) throw qv::InternalError("block has no host layer");
    const std::size_t last_film = thicknesses_nm.size() - 2;

    qv::vec<HostLocation> out;
    out.reserve(z_grid_nm.size());
    for (std::size_t i = 0; i < z_grid_nm.size(); ++i) {
        const double z = z_grid_nm[i];
        double c = 0.0;
        std::size_t h = 1;
        // The walk stops at the last film, so a depth past the total lands there with depth_nm
        // beyond its thickness, and a negative depth stays in layer 1 with a negative depth_nm.
        while (h != last_film && !(z < c + thicknesses_nm[h])) {
            c += thicknesses_nm[h];
            ++h;
        }
        // The spacer check precedes the mask test, so even a masked depth inside a flag-1 layer
        // fails the whole call; a host beyond the mask's length counts as excluded.
        if (qv::at(incoherent_flags, h) == 1)
            return qv::Error(qv::format(
                "z_grid[{}]: host layer {} is incoherent-flagged; needles inside spacers are not supported", i, h));
        if (host_mask && (h >= host_mask->size() || !(*host_mask)[h])) continue;
        std::size_t b = 0;
        while (b < part.blocks.size() && !(part.blocks[b].start < h && h < part.blocks[b].end)) ++b;
        if (b == part.blocks.size())
            return qv::Error(qv::format("z_grid[{}]: host layer {} lies in no coherent block", i, h));
        out.push_back({b, h, z - c, i});
    }
    return out;
}

// Puts system 2 behind the running system 1; g sums the multiple reflections between rb1 and rf2.
// Each existing row, holding derivatives of the running four with respect to one earlier
// intensity, is carried through the new formulas by the chain rule with system 2 fixed.
CascadeState cascade_step(CascadeState state, const Intensities4& system, bool add_rows) {
    const double rf1 = state.R_front, tb1 = state.T_back, tf1 = state.T_fwd, rb1 = state.R_back;
    const double rf2 = system[0], tb2 = system[1], tf2 = system[2], rb2 = system[3];
    // A vanishing denominator (two perfect mirrors facing each other) passes
    // no light instead of dividing by zero.
    const double den = 1.0 - rb1 * rf2;
    const double g = std::fabs(den) < kCascadeGuard ? 0.0 : 1.0 / den;
    const double g2 = g * g;

    for (Intensities4& row : state.rows) {
        const double x0 = row[0], x1 = row[1], x2 = row[2], x3 = row[3];
        row[0] = x0 + rf2 * g * (tf1 * x1 + tb1 * x2) + rf2 * rf2 * tb1 * tf1 * g2 * x3;
        row[1] = tb2 * g * x1 + tb1 * tb2 * rf2 * g2 * x3;
        row[2] = tf2 * g * x2 + tf1 * tf2 * rf2 * g2 * x3;
        row[3] = tb2 * tf2 * (g + rb1 * rf2 * g2) * x3;
    }
    // The new rows are derivatives with respect to system 2's R_front, T_back, T_fwd and R_back in
    // turn; for example d R_front / d rf2 = tb1 tf1 g + rf2 tb1 tf1 rb1 g^2 = tb1 tf1 g^2. They
    // are appended after the loop so the loop leaves them alone.
    if (add_rows) {
        state.rows.push_back({tb1 * tf1 * g2, tb1 * tb2 * rb1 * g2, tf1 * tf2 * rb1 * g2, tb2 * tf2 * rb1 * rb1 * g2});
        state.rows.push_back({0.0, tb1 * g, 0.0, tf2 * rb1 * g});
        state.rows.push_back({0.0, 0.0, tf1 * g, tb2 * rb1 * g});
        state.rows.push_back({0.0, 0.0, 0.0, 1.0});
    }
    // Uses the saved rf1..rb1 values. From the default state (R 0, T 1) g is 1 and the result is
    // the system itself.
    state.R_front = rf1 + rf2 * tb1 * tf1 * g;
    state.T_back = tb1 * tb2 * g;
    state.T_fwd = tf1 * tf2 * g;
    state.R_back = rb2 + tb2 * tf2 * rb1 * g;
    return state;
}

namespace detail {

namespace {

// Single-pass intensity attenuation of an incoherent layer: exp(-2 Im(n q)
// k0 d) with q the forward root of 1 - (kx/n)^2; a lossless layer or one
// with gain attenuates nothing.
double spacer_attenuation(Complex kx, Complex n, double thickness_nm, double wavelength_nm) {
    const Complex s = kx * inverse_index(n);
    const Complex q = sqrt_upper(1.0 - square(s));
    const double x = (n * q).im * (thickness_nm * kTwoPi / wavelength_nm);
    // Without this, the clamp would turn a NaN exponent into exp(0) = 1, meaning full
    // transmission.
    if (std::isnan(x)) return x;
    return std::exp(-2.0 * (x > 0.0 ? x : 0.0));
}

}  // namespace

void MultiblockPoint::build(const StackPoint& point, const BlockPartition& part) {
    pol_ = point.pol;
    kx_ = point.kx;
    const std::size_t n_blocks = part.blocks.size();
    fields_.resize(n_blocks);
    amplitudes_.resize(n_blocks);
    flux_.resize(n_blocks);
    // A fresh cascade that keeps the storage of its rows.
    qv::vec<Intensities4> rows = std::move(state_.rows);
    rows.clear();
    state_ = CascadeState{};
    state_.rows = std::move(rows);
    for (std::size_t j = 0; j < n_blocks; ++j) {
        const CoherentBlock& blk = part.blocks[j];
        StackFields& fields = fields_[j];
        build_stack_fields_into(fields, point, {blk.start, blk.end});
        const Section x = fields.above[blk.end];
        const FluxFactors f = block_flux_factors(fields);
        amplitudes_[j] = x;
        flux_[j] = f;
        // Only block steps append rows, so block j's rows stay at 4j..4j+3 whatever spacers
        // follow.
        state_ = cascade_step(std::move(state_),
                              {norm(x.r_front) * f[0], norm(x.t_back) * f[1], norm(x.t_fwd) * f[2],
                               norm(x.r_back) * f[3]},
                              true);
        const BlockEndMark& mark = part.end_marks[j];
        if (mark.spacer) {
            const std::size_t y = mark.end_layer;
            const double at = spacer_attenuation(kx_, qv::at(point.n, y), qv::at(point.thicknesses_nm, y),
                                                 point.wavelength_nm);
            // A spacer transmits both ways by the same factor, reflects nothing and adds no rows.
            state_ = cascade_step(std::move(state_), {0.0, at, at, 0.0}, false);
        }
    }
}

double MultiblockPoint::quantity(MultiblockChannel channel) const {
    switch (channel) {
        case MultiblockChannel::R: return state_.R_front;
        case MultiblockChannel::T: return state_.T_fwd;
        case MultiblockChannel::A: return 1.0 - state_.R_front - state_.T_fwd;
        case MultiblockChannel::TB: return state_.T_back;
        case MultiblockChannel::RB: return state_.R_back;
        case MultiblockChannel::AB: return 1.0 - state_.R_back - state_.T_back;
    }
    return 0.0;
}

Intensities4 MultiblockPoint::intensity_slopes(const HostLocation& loc, const NeedleMedium& needle) const {
    const StackFields& f = qv::at(fields_, loc.block);
    const std::size_t h = loc.host;
    const Complex kz_h = qv::at(f.kz, h);
    ThinFilm film = thin_film(admittance(qv::at(f.n, h), qv::at(f.cos_theta, h), pol_), needle);
    const HostPieces pieces(kz_h, qv::at(f.d, h));
    const HostTerms terms = host_terms(qv::at(f.above, h), qv::at(f.below, h), pieces.whole(), film);
    Slopes4 s = slopes_at(terms, pieces.at(loc.depth_nm));
    const Section& x = amplitudes_[loc.block];
    const FluxFactors& fl = flux_[loc.block];
    // Each slope pairs the block amplitude with its amplitude slope and uses the same flux factor
    // build gave the cascade.
    return {re_inner(x.r_front, s[0]) * fl[0], re_inner(x.t_back, s[1]) * fl[1], re_inner(x.t_fwd, s[2]) * fl[2],
            re_inner(x.r_back, s[3]) * fl[3]};
}

double MultiblockPoint::channel_slope(MultiblockChannel channel, std::size_t block,
                                      const Intensities4& d_intensity) const {
    double g[4];
    for (std::size_t k = 0; k < 4; ++k) {
        // The channel picks a column of the block's rows (R_front, T_back, T_fwd or R_back),
        // negating the sum for A and AB. The chain rule then sums over the block's four
        // intensities.
        const Intensities4& row = qv::at(state_.rows, 4 * block + k);
        switch (channel) {
            case MultiblockChannel::R: g[k] = row[0]; break;
            case MultiblockChannel::T: g[k] = row[2]; break;
            case MultiblockChannel::A: g[k] = -(row[0] + row[2]); break;
            case MultiblockChannel::TB: g[k] = row[1]; break;
            case MultiblockChannel::RB: g[k] = row[3]; break;
            case MultiblockChannel::AB: g[k] = -(row[3] + row[1]); break;
        }
    }
    return g[0] * d_intensity[0] + g[1] * d_intensity[1] + g[2] * d_intensity[2] + g[3] * d_intensity[3];
}

}  // namespace detail

qv::vec<double> p_multiblock_point(const StackPoint& point, std::span<const std::int32_t> incoherent_flags,
                                   Complex needle_n, NeedleDemand demand, MultiblockChannel channel,
                                   std::span<const HostLocation> hosts) {
    const detail::MultiblockPoint mp(point, partition_blocks(incoherent_flags));
    if (hosts.empty()) return {};
    // m = 2 weight (K - target) is the derivative factor of weight (K - target)^2; for example K
    // 0.3, target 0.1 and weight 1 give 0.4. A zero factor returns zeros without forming the
    // needle medium.
    const double m = (mp.quantity(channel) - demand.target) * 2.0 * demand.weight;
    qv::vec<double> out(hosts.size(), 0.0);
    if (m == 0.0) return out;
    const detail::NeedleMedium needle = detail::needle_medium(mp.kx(), needle_n, point.wavelength_nm, point.pol);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        out[i] = mp.channel_slope(channel, hosts[i].block, mp.intensity_slopes(hosts[i], needle)) * m;
    }
    return out;
}

}  // namespace qv::smatrix

#include "structure/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "core/checked.hpp"
#include "core/same_bits.hpp"
#include "materials/ema.hpp"

namespace qv::structure::expansion {

namespace {

// max(x, 0) that also maps NaN and -0 to +0.
double floor0(double x) { return x > 0.0 ? x : 0.0; }

// The group of a material no group names. Made when the library loads (a
// fork cannot catch it half made) and never destroyed (workers may still
// expand while the process exits).
const Group& identity_group = *new Group(Group::default_group());

const Group& group_for(const GroupMap& groups, const std::string& material) {
    auto it = groups.find(material);
    return it == groups.end() ? identity_group : it->second;
}

void scale_row(IndexRow& row, const Group& g) {
    for (Nk& v : row) v = Nk(v.real() * g.n_factor, v.imag() * g.k_factor);
}

// The n and k draws of a row (mask entries 1 and 2), one (alpha, rho) pair
// per channel for the whole row.
void draw_nk(IndexRow& row, const Group& g, WordSource& gen) {
    if (g.masked(Channel::N)) {
        const auto [alpha, rho] = channel_draws(g.n_error_type, g.n_error_params, gen);
        for (Nk& v : row) v = Nk(floor0(v.real() * rho + (alpha + v.real())), v.imag());
    }
    if (g.masked(Channel::K)) {
        const auto [alpha, rho] = channel_draws(g.k_error_type, g.k_error_params, gen);
        for (Nk& v : row) v = Nk(v.real(), (v.imag() * rho + alpha) + v.imag());
    }
}

// Roughness value of a layer with its group, with the roughness draw.
double roughness_of(const Layer& l, const Group& g, const DrawChoice& draw, WordSource& gen) {
    double sigma = floor0(l.roughness + g.roughness_summand);
    if (draw.apply_errors && g.masked(Channel::Roughness)) {
        sigma = floor0(apply_error(g.roughness_error_type, g.roughness_error_params, gen, sigma));
    }
    return sigma;
}

// A provider row must hold one value per grid wavelength.
Status check_row(const IndexRow& row, std::string_view material, std::size_t n_wl) {
    if (row.size() == n_wl) return {};
    return Error(format("material '{}': the provider gave {} index values for a {}-point grid.", material,
                        row.size(), n_wl));
}

// Room for `extra` more rows of `n_wl` values each within the caps.
Status check_room(const Emission& em, std::uint64_t extra, std::size_t n_wl, std::string_view material) {
    const auto rows = extra <= MAX_SOLVER_ROWS ? checked_add(em.n_rows(), static_cast<std::size_t>(extra))
                                               : std::nullopt;
    if (!rows || *rows > MAX_SOLVER_ROWS) {
        return Error(format("layer '{}': expanding into {} more rows would exceed the limit of {} solver rows.",
                            material, extra, MAX_SOLVER_ROWS));
    }
    const auto values = checked_mul(*rows, n_wl);
    if (!values || *values > MAX_INDEX_VALUES) {
        return Error(format("layer '{}': {} rows of {} wavelengths would exceed the limit of {} index values.",
                            material, *rows, n_wl, MAX_INDEX_VALUES));
    }
    return {};
}

// The fields of one row whose index values are already in place.
void push_row_fields(Emission& em, double thickness, double roughness, bool coherent, std::int32_t rough_type) {
    em.thicknesses.push_back(thickness);
    em.coherent.push_back(coherent ? 1 : 0);
    em.rough_vals.push_back(roughness);
    em.rough_types.push_back(rough_type);
}

void push_row(Emission& em, std::span<const Nk> row, double thickness, double roughness, bool coherent,
              std::int32_t rough_type) {
    em.indices.insert(em.indices.end(), row.begin(), row.end());
    push_row_fields(em, thickness, roughness, coherent, rough_type);
}

// Sub-layer count of a graded film of thickness t: the given count clamped to
// [2, 256], or ceil(t / step) clamped to [3, 64] with step = lambda_min /
// (10 n_max) (at most 20 nm) from the shortest wavelength and the largest n
// of the two endpoint rows.
std::size_t graded_count(const GradientSpec& spec, double t, std::span<const double> wl, const IndexRow& a,
                         const IndexRow& b) {
    if (spec.sublayers) return std::clamp<std::uint32_t>(*spec.sublayers, 2, 256);
    double lambda_min = std::numeric_limits<double>::infinity();
    for (double w : wl) lambda_min = std::fmin(lambda_min, w);
    double n_max = 0.0;
    for (const IndexRow* row : {&a, &b}) {
        for (const Nk& v : *row) n_max = std::fmax(n_max, v.real());
    }
    double step = 20.0;
    if (std::isfinite(lambda_min) && n_max > 0.0) step = std::fmin(lambda_min / (n_max * 10.0), 20.0);
    double count = std::ceil(t / step);
    if (!(count >= 3.0)) count = 3.0;  // NaN too
    if (count > 64.0) count = 64.0;
    return static_cast<std::size_t>(count);
}

// Fraction of material_b in sub-layer i of f, in stack order.
double graded_fraction(const GradientMode& mode, std::size_t i, std::size_t f, double t) {
    const double di = static_cast<double>(i);
    const double last = static_cast<double>(f - 1);
    if (const auto* fs = std::get_if<GradientMode::FixedSpan>(&mode.mode)) {
        if (i == f - 1) return fs->f_end;
        return di * (fs->f_end - fs->f_start) / last + fs->f_start;
    }
    const auto& rc = std::get<GradientMode::RateCapped>(mode.mode);
    double x = (di * t / last) / rc.ref_thickness * rc.rate + rc.f_start;
    if (x < rc.f_min) x = rc.f_min;
    if (x > rc.f_max) x = rc.f_max;
    return x;
}

// An upper bound on the rows `entries` expand into, for reserving the flat
// buffers: 0 when it passes MAX_SOLVER_ROWS or the index values pass
// MAX_INDEX_VALUES (the expansion then reports the cap it hits). An
// interface row counts only where the layer's neighbour asks for one, so that
// an expansion at a cap still finds its buffers reserved: their own growth
// would copy up to a gigabyte in one go, with no poll for an interruption.
std::size_t row_bound(std::span<const LogicalEntry> entries, std::span<const NeighbourPair> neighbours,
                      std::size_t n_wl) {
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Layer& l = entries[i].layer;
        std::uint64_t body = 1;
        if (l.inhomogen) body = std::max<std::uint64_t>(body, inh_sublayer_count(l.thickness, l.inh_strength()));
        if (l.gradient) {
            const auto& n = l.gradient->sublayers;
            body = std::max<std::uint64_t>(body, n ? std::clamp<std::uint32_t>(*n, 2, 256) : 64);
        }
        const NeighbourPair nb = neighbours[i];
        const bool interface_row = nb.has && entries[nb.index].layer.interface;
        rows += std::min<std::uint64_t>(body, MAX_SOLVER_ROWS) + (interface_row ? 1 : 0);
        if (rows > MAX_SOLVER_ROWS) return 0;
    }
    const auto values = checked_mul(static_cast<std::size_t>(rows), n_wl);
    if (!values || *values > MAX_INDEX_VALUES) return 0;
    return static_cast<std::size_t>(rows);
}

// Two mixing rules that mix every row alike, bit for bit.
bool same_rule(const MixRule& a, const MixRule& b) {
    if (a.rule.index() != b.rule.index()) return false;
    if (const auto* x = std::get_if<MixRule::Bruggeman>(&a.rule)) {
        const auto& y = std::get<MixRule::Bruggeman>(b.rule);
        return x->max_iter == y.max_iter && same_bits(x->tol, y.tol);
    }
    if (const auto* x = std::get_if<MixRule::MoriTanaka>(&a.rule)) {
        return same_bits(x->l, std::get<MixRule::MoriTanaka>(b.rule).l);
    }
    if (const auto* x = std::get_if<MixRule::PowerLaw>(&a.rule)) {
        return same_bits(x->alpha, std::get<MixRule::PowerLaw>(b.rule).alpha);
    }
    return true;
}

// Where sub-layer i of f sits among the pushed rows: stack order, reversed
// for an inverted layer.
std::size_t slot_of(std::size_t i, std::size_t f, bool inverted) { return inverted ? f - 1 - i : i; }

// The graded sub-layer rows mixed so far in one expansion: a graded layer
// whose rule, endpoint rows and fractions equal an earlier one's, bit for
// bit, takes that layer's rows instead of mixing them again (the mixing is a
// function of those alone). It keeps the first MAX_BLOCKS blocks only, so the
// look-up stays short and the copies small.
class GradedMemo {
public:
    static constexpr std::size_t MAX_BLOCKS = 16;
    static constexpr std::size_t MAX_VALUES = std::size_t{1} << 23;

    // The rows (in fraction order) of an earlier block mixed alike, or null.
    const qv::vec<Nk>* find(const MixRule& ema, const IndexRow& row_a, const IndexRow& row_b,
                            std::span<const double> fractions) const {
        for (const Block& blk : blocks_) {
            if (same_rule(blk.ema, ema) && same_bits(blk.row_a, row_a) && same_bits(blk.row_b, row_b) &&
                same_bits(blk.fractions, fractions))
                return &blk.rows;
        }
        return nullptr;
    }

    // Keeps the f rows of `width` values just mixed into `slots` (stack
    // order) while there is room.
    void remember(const MixRule& ema, const IndexRow& row_a, const IndexRow& row_b, qv::vec<double>&& fractions,
                  const Nk* slots, std::size_t width, bool inverted) {
        const std::size_t f = fractions.size();
        if (!(blocks_.size() < MAX_BLOCKS && f * width <= MAX_VALUES - values_)) return;
        values_ += f * width;
        Block blk{ema, row_a, row_b, std::move(fractions), qv::vec<Nk>(f * width)};
        for (std::size_t i = 0; i < f; ++i)
            std::copy_n(slots + slot_of(i, f, inverted) * width, width, blk.rows.data() + i * width);
        blocks_.push_back(std::move(blk));
    }

private:
    struct Block {
        MixRule ema;
        IndexRow row_a;
        IndexRow row_b;
        qv::vec<double> fractions;
        qv::vec<Nk> rows;  // fractions.size() rows, in fraction order
    };
    qv::vec<Block> blocks_;
    std::size_t values_ = 0;
};

// A generator for expansions that draw nothing: a draw is a broken invariant.
class NoWords final : public WordSource {
public:
    std::uint64_t next_u64() override { throw InternalError("expansion: a draw without apply_errors"); }
    double standard_normal() override { throw InternalError("expansion: a draw without apply_errors"); }
};

}  // namespace

std::string Span::debug() const {
    return format("Span {{ start: {}, end: {}, logical: {}, slice: {}, bulk_start: {} }}", start, end, logical,
                  slice, bulk_start);
}

Emission Emission::with_capacity(std::size_t n) {
    Emission em;
    em.layer_rows.reserve(n);
    em.film_thicknesses.reserve(n);
    return em;
}

EntryBlock EntryBlock::from_emission(const Emission& em) {
    EntryBlock b;
    const std::size_t n = em.n_rows();
    const std::size_t width = n == 0 ? 0 : em.indices.size() / n;
    if (width * n != em.indices.size()) throw InternalError("EntryBlock: ragged emission");
    b.thicknesses = em.thicknesses;
    b.rows.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        b.rows.emplace_back(em.indices.begin() + static_cast<std::ptrdiff_t>(r * width),
                            em.indices.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    }
    b.coherent = em.coherent;
    b.rough_vals = em.rough_vals;
    b.rough_types = em.rough_types;
    return b;
}

IndexRow looyenga_mix(std::span<const Nk> a, std::span<const Nk> b) {
    IndexRow eps(materials::ema::mixed_length(a.size(), b.size()));
    materials::ema::looyenga(a, b, 0.5, eps);
    IndexRow out(eps.size());
    materials::ema::eps_to_nk(eps, out);
    return out;
}

namespace {

// What every step of one expansion reads: the logical sequence, its groups,
// the provider on the grid, the draws and the graded rows mixed so far.
struct ExpansionContext {
    std::span<const LogicalEntry> entries;
    const GroupMap& groups;
    const MaterialProvider& provider;
    std::span<const double> wl;
    const DrawChoice& draw;
    WordSource& gen;
    GradedMemo* memo;  // null: every graded body is mixed afresh
};

// One logical layer as its steps fill it in.
struct LayerRows {
    std::size_t index;
    const Layer& layer;
    bool inverted;
    const Group& group;
    NeighbourPair neighbour;
    IndexRow row;          // the layer's row after its draws
    double thickness = 0;  // the film's, less what its own interface row takes
    double sigma = 0.0;    // roughness of the first body row
    std::int32_t tau = 0;  // its roughness type
};

// Steps 1-3: the layer row and film thickness after the layer's own draws,
// recorded for the interface rows of later layers.
void draw_layer(const ExpansionContext& cx, Emission& em, LayerRows& lr, double nominal_thickness) {
    const Group& g = lr.group;
    double t = nominal_thickness;
    if (cx.draw.apply_errors) {
        if (g.masked(Channel::Thickness)) {
            t = floor0(apply_error(g.thickness_error_type, g.thickness_error_params, cx.gen, t));
        }
        draw_nk(lr.row, g, cx.gen);
    }
    lr.thickness = floor0(t);
    em.layer_rows.push_back(lr.row);
    em.film_thicknesses.push_back(lr.thickness);
}

// Step 4: the roughness of the first body row, the layer's own or, in an
// inverted block, its neighbour's.
void first_row_roughness(const ExpansionContext& cx, LayerRows& lr) {
    if (!lr.inverted) {
        lr.sigma = roughness_of(lr.layer, lr.group, cx.draw, cx.gen);
        lr.tau = code_of(lr.layer.rough_type);
    } else if (lr.neighbour.has) {
        const Layer& d = cx.entries[lr.neighbour.index].layer;
        lr.sigma = roughness_of(d, group_for(cx.groups, d.material_name), cx.draw, cx.gen);
        lr.tau = code_of(d.rough_type);
    }
}

// Step 5: the interface row in front of the body when the neighbour asks
// for one. Its thickness comes out of the film it belongs to: this layer's
// own, or the neighbour's rows already pushed. True when a row was pushed.
Result<bool> interface_row(const ExpansionContext& cx, Emission& em, LayerRows& lr,
                           const std::optional<IndexRow>& previous_row) {
    if (!(lr.neighbour.has && cx.entries[lr.neighbour.index].layer.interface)) return false;
    const std::size_t d = lr.neighbour.index;
    const Layer& ld = cx.entries[d].layer;
    const Group& gd = group_for(cx.groups, ld.material_name);
    double h = ld.interface_thickness + gd.interface_summand;
    if (cx.draw.apply_errors && gd.masked(Channel::Interface)) {
        h = floor0(apply_error(gd.interface_error_type, gd.interface_error_params, cx.gen, h));
    }
    IndexRow mixed;
    double share = 0.0;
    if (d == lr.index) {
        mixed = looyenga_mix(lr.row, previous_row ? *previous_row : lr.row);
        share = std::fmin(h, lr.thickness);
        lr.thickness = lr.thickness - share;
    } else {
        const double t_d = em.film_thicknesses[d];
        share = std::fmin(h, t_d);
        if (t_d > 0.0) {
            const auto [body_start, body_end] = em.bodies.at(d);
            const double keep = (t_d - share) / t_d;
            for (std::size_t row = body_start; row < body_end; ++row) em.thicknesses.at(row) *= keep;
        }
        mixed = looyenga_mix(em.layer_rows[d], em.layer_rows[lr.index]);
    }
    QV_TRY(check_room(em, 1, cx.wl.size(), lr.layer.material_name));
    push_row(em, mixed, share, 0.0, true, 0);
    return true;
}

// The row of a graded endpoint: the layer's own drawn row, or the provider's
// row of that material with its group's factors and draws.
Result<IndexRow> graded_endpoint(const ExpansionContext& cx, const LayerRows& lr, const std::string& material) {
    const std::string& name = lr.layer.material_name;
    if (material == name) return lr.row;
    const GradientSpec& spec = *lr.layer.gradient;
    auto row = cx.provider.nk(material, cx.wl);
    if (!row.ok()) {
        return Error(format("layer '{}': gradient {} -> {}: {}", name, spec.material_a, spec.material_b,
                            row.error().message));
    }
    IndexRow out = std::move(row).value();
    QV_TRY(check_row(out, material, cx.wl.size()));
    const Group& gm = group_for(cx.groups, material);
    scale_row(out, gm);
    if (cx.draw.apply_errors) draw_nk(out, gm, cx.gen);
    return out;
}

// Step 7, graded: f sub-layers mixing material_a and material_b, each row a
// function of its fraction alone, in stack order (reversed when inverted).
Status graded_body(const ExpansionContext& cx, Emission& em, const LayerRows& lr) {
    const GradientSpec& spec = *lr.layer.gradient;
    const std::string& name = lr.layer.material_name;
    if (auto err = spec.expansion_error(lr.layer.inhomogen)) return Error(format("layer '{}': {}", name, *err));
    QV_ASSIGN_OR_RETURN(const IndexRow row_a, graded_endpoint(cx, lr, spec.material_a));
    QV_ASSIGN_OR_RETURN(const IndexRow row_b, graded_endpoint(cx, lr, spec.material_b));
    const double t = lr.thickness;
    const std::size_t f = graded_count(spec, t, cx.wl, row_a, row_b);
    QV_TRY(check_room(em, f, cx.wl.size(), name));
    const std::size_t width = cx.wl.size();
    if (row_a.size() != width || row_b.size() != width) throw InternalError("emit_entry: endpoint row length");
    const double u = t / static_cast<double>(f);
    const std::size_t first = em.n_rows();
    em.indices.resize(em.indices.size() + f * width);
    Nk* slots = em.indices.data() + first * width;
    qv::vec<double> fractions(f);
    for (std::size_t i = 0; i < f; ++i) fractions[i] = graded_fraction(spec.mode, i, f, t);
    const qv::vec<Nk>* seen = cx.memo != nullptr ? cx.memo->find(spec.ema, row_a, row_b, fractions) : nullptr;
    if (seen != nullptr) {
        for (std::size_t i = 0; i < f; ++i)
            std::copy_n(seen->data() + i * width, width, slots + slot_of(i, f, lr.inverted) * width);
    } else {
        // Each sub-layer's row depends on its fraction alone: the rows are
        // mixed in parallel, each by one call, bit for bit as in series.
        pool::for_each_scratch<IndexRow>(f, materials::map_work(f * width), [&](std::size_t i, IndexRow& eps) {
            eps.resize(width);
            const std::size_t slot = slot_of(i, f, lr.inverted);
            mix_into(spec.ema, row_b, row_a, fractions[i], eps, std::span<Nk>(slots + slot * width, width));
        });
        if (cx.memo != nullptr) cx.memo->remember(spec.ema, row_a, row_b, std::move(fractions), slots, width, lr.inverted);
    }
    for (std::size_t k = 0; k < f; ++k) {
        const std::size_t i = slot_of(k, f, lr.inverted);
        const double thick = i + 1 < f ? u : t - u * static_cast<double>(f - 1);
        push_row_fields(em, thick, k == 0 ? lr.sigma : 0.0, lr.layer.coherent, k == 0 ? lr.tau : 0);
    }
    return {};
}

// Step 7, inhomogeneous: n equal sub-layers whose index scales linearly from
// 1 - b to 1 + b through the film (reversed when inverted).
Status inhomogeneous_body(const ExpansionContext& cx, Emission& em, const LayerRows& lr, std::uint64_t n_inh) {
    const Layer& layer = lr.layer;
    const Group& g = lr.group;
    QV_TRY(check_room(em, n_inh, cx.wl.size(), layer.material_name));
    const std::size_t n = static_cast<std::size_t>(n_inh);
    double b = 0.0;
    if (const auto* rc = std::get_if<InhMode::RateCapped>(&layer.inh_mode.mode)) {
        b = (std::fmin(rc->rate * layer.thickness / rc->ref_thickness, rc->cap) + g.inh_delta_summand) * 0.5;
        if (b < -rc->cap) b = -rc->cap;
        if (b > rc->cap) b = rc->cap;
    } else {
        b = (layer.inh_delta + g.inh_delta_summand) * 0.5;
    }
    if (cx.draw.apply_errors && g.masked(Channel::InhDelta)) {
        b = apply_error(g.inh_delta_error_type, g.inh_delta_error_params, cx.gen, b);
    }
    const double thick = lr.thickness / static_cast<double>(n);
    const IndexRow& r = lr.row;
    IndexRow scaled(r.size());
    // Up to millions of sub-layers: a poll per kPollEveryValues index values.
    const std::size_t rows_per_poll = std::max<std::size_t>(1, kPollEveryValues / std::max<std::size_t>(1, r.size()));
    for (std::size_t k = 0; k < n; ++k) {
        if (k % rows_per_poll == 0) poll_interrupt();
        const std::size_t i = slot_of(k, n, lr.inverted);
        const double v = static_cast<double>(i) * (2.0 * b) / static_cast<double>(n - 1) + (1.0 - b);
        for (std::size_t j = 0; j < r.size(); ++j) scaled[j] = Nk(r[j].real() * v, r[j].imag() * v);
        push_row(em, scaled, thick, k == 0 ? lr.sigma : 0.0, layer.coherent, k == 0 ? lr.tau : 0);
    }
    return {};
}

// Step 7: the body, graded, inhomogeneous or one row.
Status emit_body(const ExpansionContext& cx, Emission& em, const LayerRows& lr) {
    const Layer& layer = lr.layer;
    // Step 6: sub-layers of an inhomogeneous profile, from the declared values.
    const std::uint64_t n_inh = layer.inhomogen ? inh_sublayer_count(layer.thickness, layer.inh_strength()) : 1;
    if (layer.gradient && lr.thickness > 0.0) return graded_body(cx, em, lr);
    if (layer.inhomogen && n_inh > 1) return inhomogeneous_body(cx, em, lr, n_inh);
    QV_TRY(check_room(em, 1, cx.wl.size(), layer.material_name));
    push_row(em, lr.row, lr.thickness, lr.sigma, layer.coherent, lr.tau);
    return {};
}

Status emit_entry_with(const ExpansionContext& cx, Emission& em, std::size_t a, double nominal_thickness,
                       const IndexRow& base_row, NeighbourPair neighbour, std::optional<IndexRow>& previous_row) {
    if (a >= cx.entries.size() || (neighbour.has && neighbour.index > a) || em.layer_rows.size() != a ||
        em.film_thicknesses.size() != a) {
        throw InternalError("emit_entry: logical index out of step with the emission");
    }
    const LogicalEntry& entry = cx.entries[a];
    LayerRows lr{a, entry.layer, entry.inverted, group_for(cx.groups, entry.layer.material_name), neighbour, base_row};
    draw_layer(cx, em, lr, nominal_thickness);
    first_row_roughness(cx, lr);
    const std::size_t start = em.n_rows();
    QV_ASSIGN_OR_RETURN(const bool slice, interface_row(cx, em, lr, previous_row));
    const std::size_t bulk_start = em.n_rows();
    QV_TRY(emit_body(cx, em, lr));

    // Step 8: the span and the previous-row slot.
    const std::size_t end = em.n_rows();
    em.spans.push_back(Span{start, end, a, slice, bulk_start});
    em.bodies.emplace_back(bulk_start, end);
    previous_row = std::move(lr.row);
    return {};
}

}  // namespace

Status emit_entry(Emission& em, std::span<const LogicalEntry> entries, std::size_t a, const GroupMap& groups,
                  double nominal_thickness, const IndexRow& base_row, NeighbourPair neighbour,
                  const DrawChoice& draw, WordSource& gen, std::optional<IndexRow>& previous_row,
                  const MaterialProvider& provider, std::span<const double> wl) {
    const ExpansionContext cx{entries, groups, provider, wl, draw, gen, nullptr};
    return emit_entry_with(cx, em, a, nominal_thickness, base_row, neighbour, previous_row);
}

Result<Expansion> expand_with_recipe_inputs(std::span<const LogicalEntry> entries, const MaterialProvider& provider,
                                            std::span<const double> wl, const GroupMap& groups,
                                            const DrawChoice& draw) {
    if (entries.empty()) {
        return Error("_LayerExpander.expand: No layers to expand. Empty layer sequence provided.");
    }
    Expansion out;
    out.base_rows.reserve(entries.size());
    out.neighbours.reserve(entries.size());
    qv::vec<double> nominal;
    nominal.reserve(entries.size());
    // One provider row per material name: layers of one material share it.
    qv::hash_map<std::string, IndexRow> fetched;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        poll_interrupt();  // a provider row may be a model evaluated on the grid
        const Layer& layer = entries[i].layer;
        auto it = groups.find(layer.material_name);
        auto cached = fetched.find(layer.material_name);
        if (cached == fetched.end()) {
            QV_ASSIGN_OR_RETURN(IndexRow row, provider.nk(layer.material_name, wl));
            QV_TRY(check_row(row, layer.material_name, wl.size()));
            cached = fetched.emplace(layer.material_name, std::move(row)).first;
        }
        IndexRow base = cached->second;
        if (it != groups.end()) {
            scale_row(base, it->second);
            nominal.push_back(layer.thickness * it->second.thick_factor + it->second.thick_summand);
        } else {
            nominal.push_back(layer.thickness);
        }
        out.base_rows.push_back(std::move(base));
        NeighbourPair nb{false, i};
        if (i > 0 && !entries[i].inverted) nb = {true, i};
        else if (i > 0 && entries[i].inverted && entries[i - 1].inverted) nb = {true, i - 1};
        out.neighbours.push_back(nb);
    }

    // Nothing is ever drawn without apply_errors, so the seed has no effect then.
    NoWords no_words;
    std::unique_ptr<WordSource> source;
    WordSource* gen = &no_words;
    if (draw.apply_errors) {
        source = make_word_source(draw.seed);
        gen = source.get();
    }

    Emission em = Emission::with_capacity(entries.size());
    if (const std::size_t bound = row_bound(entries, out.neighbours, wl.size()); bound > 0) {
        em.thicknesses.reserve(bound);
        em.indices.reserve(bound * wl.size());
        em.coherent.reserve(bound);
        em.rough_vals.reserve(bound);
        em.rough_types.reserve(bound);
    }
    em.spans.reserve(entries.size());
    em.bodies.reserve(entries.size());
    std::optional<IndexRow> previous;
    GradedMemo memo;
    const ExpansionContext cx{entries, groups, provider, wl, draw, *gen, &memo};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        poll_interrupt();
        QV_TRY(emit_entry_with(cx, em, i, nominal[i], out.base_rows[i], out.neighbours[i], previous));
    }

    SolverArrays& sa = out.arrays;
    sa.thicknesses = std::move(em.thicknesses);
    sa.indices = std::move(em.indices);
    sa.incoherent_flags.reserve(em.coherent.size());
    for (const std::uint8_t c : em.coherent) sa.incoherent_flags.push_back(c != 0 ? 0 : 1);
    sa.rough_types = std::move(em.rough_types);
    sa.rough_vals = std::move(em.rough_vals);
    sa.n_wavelengths = wl.size();
    out.spans = std::move(em.spans);
    return out;
}

Result<std::pair<SolverArrays, qv::vec<Span>>> expand(std::span<const LogicalEntry> entries,
                                                      const MaterialProvider& provider, std::span<const double> wl,
                                                      const GroupMap& groups, const DrawChoice& draw) {
    QV_ASSIGN_OR_RETURN(Expansion e, expand_with_recipe_inputs(entries, provider, wl, groups, draw));
    return std::make_pair(std::move(e.arrays), std::move(e.spans));
}

}  // namespace qv::structure::expansion

/*
 * Editing and checking operations on a layered structure whose groups are shared cells keyed by
 * material name and accessed through read() and write(). bake_materials turns a group's n/k
 * scaling into Table specs on a shelf provider, then renames the group and its layers. bake_films
 * folds a group's thickness-type factors into its layers, and it refuses while any n/k scaling
 * remains, so bake_materials has to run first. validate runs its checks in a fixed order, ending
 * with a nominal expansion when a provider and grid allow it. gate then splits the resulting
 * issues into one error text or a list of warnings.
 */
#include "structure/structure.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_set>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace qv::structure {

namespace {

// NaN compares false here and so becomes 0, which is why bake_films refuses non-finite factors
// before folding.
double floor0(double x) { return x > 0.0 ? x : 0.0; }

// The group of a material, or null.
const SharedGroup* find_group(const qv::hash_map<std::string, SharedGroup>& groups, const std::string& material) {
    // The pointer refers into the map, so it is valid only while the entry stays in place;
    // bake_materials extracts entries only after it has finished using such pointers.
    auto it = groups.find(material);
    return it == groups.end() ? nullptr : &it->second;
}

// Only ASCII letters are folded to lower case; every other byte has to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The steps of Structure::validate, each appending its issues in the order
// the checks run.

// Each layer's own property issues, then whether its material is in the
// provider (when there is one).
void append_layer_issues(std::span<const Layer> layers, const providers::MaterialProvider* provider,
                         Issues& out) {
    // Each layer's context text is its index and material name, so layer 0 of material x reports
    // under "Layer 0 (x)".
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const Layer& l = layers[i];
        for (ValidationIssue& issue : l.property_issues(format("Layer {} ({})", i, l.material_name))) {
            out.push_back(std::move(issue));
        }
        // Skipped when validate gets no provider. names_missing_material later searches issue
        // texts for this message, so the two texts have to stay in step.
        if (provider != nullptr && !provider->contains(l.material_name)) {
            out.push_back(ValidationIssue::blocking(
                format("Layer {}: Material '{}' not found in material provider.", i, l.material_name)));
        }
    }
}

// The issues of every group that governs a layer, each group once, in the
// order of the first layer it governs.
void append_group_issues(std::span<const Layer> layers, const qv::hash_map<std::string, SharedGroup>& groups,
                         Issues& out) {
    // Several keys may hold the same shared cell, so duplicates are found by cell pointer rather
    // than by key; the first layer that reaches a cell emits that cell's issues.
    qv::hash_set<const GroupCell*> seen;
    for (const Layer& l : layers) {
        const SharedGroup* g = find_group(groups, l.material_name);
        if (g == nullptr || !seen.insert(g->get()).second) continue;
        for (ValidationIssue& issue : (*g)->read()->validate()) out.push_back(std::move(issue));
    }
}

// A warning for each group (in the map's order) that no layer's material names.
void append_unused_group_warnings(std::span<const Layer> layers,
                                  const qv::hash_map<std::string, SharedGroup>& groups, Issues& out) {
    // Use is an exact material-name match, found by scanning every layer once per group.
    for (const auto& [key, _] : groups) {
        const bool used =
            std::any_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.material_name == key; });
        if (!used) {
            out.push_back(ValidationIssue::warn(format(
                "Group '{}' governs no layer material (lookup is by material name; silent _DEFAULT_GROUP applies).",
                key)));
        }
    }
}

// Whether a blocking issue names a missing material (a layer's own context
// may carry it too): the checks then end before the nominal expansion.
bool names_missing_material(std::span<const ValidationIssue> issues) {
    // Matching is on message text: any non-warning issue containing the provider phrase stops
    // validation before the expansion, whichever check produced it.
    return std::any_of(issues.begin(), issues.end(), [](const ValidationIssue& i) {
        return !i.warning && i.message.find("not found in material provider") != std::string::npos;
    });
}

// What one pass over the nominal rows' values finds.
struct NominalValueFlags {
    bool non_finite = false;  // a thickness or an index that is NaN or infinite
    bool negative_n = false;
    bool negative_k = false;
};

// Each flag is only ever raised, never cleared. Zero thickness is not flagged here;
// has_offending_zero_row handles it.
NominalValueFlags scan_nominal_values(const expansion::SolverArrays& sa) {
    NominalValueFlags f;
    f.non_finite =
        std::any_of(sa.thicknesses.begin(), sa.thicknesses.end(), [](double t) { return !std::isfinite(t); });
    // Up to 2^27 values: a poll per kPollEveryValues.
    for (std::size_t begin = 0; begin < sa.indices.size(); begin += kPollEveryValues) {
        // Polled before every block, the first included, so even a row shorter than one block can
        // be interrupted.
        poll_interrupt();
        const std::size_t end = std::min(sa.indices.size(), begin + kPollEveryValues);
        for (std::size_t i = begin; i < end; ++i) {
            const Nk v = sa.indices[i];
            // A NaN part also fails both < 0 tests, so it raises only non_finite.
            f.non_finite = f.non_finite || !std::isfinite(v.real()) || !std::isfinite(v.imag());
            f.negative_n = f.negative_n || v.real() < 0.0;
            f.negative_k = f.negative_k || v.imag() < 0.0;
        }
    }
    return f;
}

// Whether interior row `row`, of zero thickness, may be so: the first row of
// the span of a layer with an interface (its interface row), or any row of
// such a span whose rows after the first are all zero. Elsewhere a zero
// interior row is a film the group factors floored away.
bool zero_row_allowed(const expansion::Expansion& e, std::span<const Layer> layers, std::size_t row) {
    // The first span that contains the row and has a valid logical index decides the result.
    // Example: a span covering rows 4 to 6 of an interface layer allows row 4 always; it allows
    // row 5 at zero only if rows 5 and 6 are both <= 0.
    for (const expansion::Span& s : e.spans) {
        if (!(s.start <= row && row < s.end && s.logical < layers.size())) continue;
        if (!layers[s.logical].interface) return false;
        bool consumed = true;
        for (std::size_t k = s.start + 1; k < s.end; ++k) consumed = consumed && e.arrays.thicknesses[k] <= 0.0;
        return row == s.start || consumed;
    }
    // A row that no such span covers is never allowed to be zero.
    return false;
}

bool has_offending_zero_row(const expansion::Expansion& e, std::span<const Layer> layers) {
    const expansion::SolverArrays& sa = e.arrays;
    const std::size_t n = sa.n_rows();
    // The first and last rows are never checked, so they may be zero; with fewer than three rows
    // nothing is checked. The test !(t > 0.0) also catches negative and NaN thicknesses.
    for (std::size_t row = 1; row + 1 < n; ++row) {
        if (!(sa.thicknesses[row] > 0.0) && !zero_row_allowed(e, layers, row)) return true;
    }
    return false;
}

// The checks of the nominal expansion's rows: non-finite values, n < 0,
// k < 0, then interior zero-thickness rows.
void append_nominal_issues(const expansion::Expansion& e, std::span<const Layer> layers, Issues& out) {
    // Each flag adds at most one issue, however many values offend.
    const NominalValueFlags f = scan_nominal_values(e.arrays);
    if (f.non_finite) out.push_back(ValidationIssue::blocking("Nominal expansion produced NaN/inf (check group factors)."));
    if (f.negative_n) {
        out.push_back(
            ValidationIssue::blocking("Nominal expansion produced n < 0 (check provider data / group n_factor)."));
    }
    if (f.negative_k) {
        out.push_back(
            ValidationIssue::blocking("Nominal expansion produced k < 0 (check provider data / group k_factor)."));
    }
    if (has_offending_zero_row(e, layers)) {
        out.push_back(ValidationIssue::blocking(
            "Nominal expansion produced interior zero-thickness rows (group factors floored a film away; "
            "ambient/substrate may be 0)."));
    }
}

}  // namespace

// Trailing ASCII digits are split off. If the rest ends in "table" in any case, the counter after
// it is bumped and the suffix is rewritten in lower case; otherwise "_table" is appended.
// Examples: "Si" gives "Si_table", "Si_table" gives "Si_table2", and "Si_TABLE7" gives
// "Si_table8".
std::string derive_table_name(std::string_view s) {
    std::size_t digits_at = s.size();
    while (digits_at > 0 && s[digits_at - 1] >= '0' && s[digits_at - 1] <= '9') --digits_at;
    const std::string_view prefix = s.substr(0, digits_at);
    const std::string_view digits = s.substr(digits_at);
    if (prefix.size() >= 5 && ascii_iequal(prefix.substr(prefix.size() - 5), "table")) {
        std::uint64_t n = 0;
        std::uint64_t counter = 2;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // An overflowing digit run fails from_chars, and UINT64_MAX is excluded so that n + 1
        // cannot wrap. In both cases the counter restarts at 2, and bake_materials keeps deriving
        // names until one is free.
        if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
            n != UINT64_MAX) {
            counter = n + 1;
        }
        return std::string(prefix.substr(0, prefix.size() - 5)) + "table" + std::to_string(counter);
    }
    return std::string(s) + "_table";
}

// Works in two passes. The first checks every governed layer's group and returns before any layer
// is touched, so an error leaves the structure unchanged. The second pass folds the factors into
// the layers. Returns the number of layers folded, not the number of groups.
Result<std::size_t> Structure::bake_films() {
    if (layers.empty()) return std::size_t{0};
    for (const Layer& l : layers) {
        const SharedGroup* g = find_group(groups, l.material_name);
        if (g == nullptr) continue;
        const auto r = (*g)->read();
        // Equality is exact: any n/k scaling other than exactly 1.0 has to be baked into tables
        // first.
        if (!(r->n_factor == 1.0 && r->k_factor == 1.0)) {
            return Error(format("bake_films: group '{}' has n/k scaling ({}, {}); run bake_materials() first.",
                                r->group_name, r->n_factor, r->k_factor));
        }
        // A NaN factor or summand would be floored into a 0 nm film (or
        // carried into inh_delta) without a word: refuse it instead.
        const std::pair<const char*, double> folded[] = {
            {"thick_factor", r->thick_factor},           {"thick_summand", r->thick_summand},
            {"inh_delta_summand", r->inh_delta_summand}, {"roughness_summand", r->roughness_summand},
            {"interface_summand", r->interface_summand}};
        for (const auto& [field, value] : folded) {
            if (!std::isfinite(value)) {
                return Error(format("bake_films: group '{}' has a non-finite {} ({}); nothing was folded.",
                                    r->group_name, field, value));
            }
        }
    }
    // Each distinct group key is recorded once. The resets then run after every layer of a group
    // has been folded; resetting inside the fold loop would leave later layers of the same group
    // unfolded.
    qv::vec<std::string> names;
    std::size_t count = 0;
    for (Layer& l : layers) {
        const SharedGroup* g = find_group(groups, l.material_name);
        if (g == nullptr) continue;
        if (std::find(names.begin(), names.end(), l.material_name) == names.end()) names.push_back(l.material_name);
        const auto r = (*g)->read();
        // Example: thickness 100 with factor 0.9 and summand -5 gives 85, while factor 0.01 with
        // summand -5 floors to 0. inh_delta and interface_thickness are not floored.
        l.thickness = floor0(l.thickness * r->thick_factor + r->thick_summand);
        l.inh_delta = l.inh_delta + r->inh_delta_summand;
        l.roughness = floor0(l.roughness + r->roughness_summand);
        l.interface_thickness = l.interface_thickness + r->interface_summand;
        ++count;
    }
    // Each factor is set to 1 and each summand to 0, so a second bake_films call leaves the layers
    // unchanged.
    for (const std::string& name : names) {
        auto w = groups.at(name)->write();
        w->thick_factor = 1.0;
        w->thick_summand = 0.0;
        w->inh_delta_summand = 0.0;
        w->roughness_summand = 0.0;
        w->interface_summand = 0.0;
    }
    return count;
}

// Only materials whose group scales n or k are baked: each is evaluated on wl, n and k are scaled
// separately, and the result is stored on shelf as a Table spec under a fresh name. Returns the
// map from old to new names, in first-layer order.
Result<qv::ordered_map<std::string, std::string>> Structure::bake_materials(
    std::span<const double> wl, const providers::MaterialProvider& source, providers::DictProvider& shelf) {
    qv::ordered_set<std::string> materials;
    for (const Layer& l : layers) materials.insert(l.material_name);
    qv::ordered_map<std::string, std::string> renamed;
    if (!groups.empty()) {
        for (const std::string& m : materials) {
            const SharedGroup* g = find_group(groups, m);
            if (g == nullptr) continue;
            double n_factor = 0.0;
            double k_factor = 0.0;
            {
                const auto r = (*g)->read();
                n_factor = r->n_factor;
                k_factor = r->k_factor;
            }
            if (n_factor == 1.0 && k_factor == 1.0) continue;
            QV_ASSIGN_OR_RETURN(providers::IndexRow row, source.nk(m, wl));
            // A provider row of the wrong length would misalign the table against the grid, so it
            // is refused.
            if (row.size() != wl.size()) {
                return Error(format("bake_materials: '{}' has {} points, grid has {}.", m, row.size(), wl.size()));
            }
            json::Value grid = json::Value::array_of(wl);
            json::Value n_vals = json::Value::array();
            json::Value k_vals = json::Value::array();
            for (const Nk& v : row) {
                // Example: 1.5+0.1i with n_factor 1.1 and k_factor 2 stores n 1.65 and k 0.2.
                n_vals.push(v.real() * n_factor);
                k_vals.push(v.imag() * k_factor);
            }
            // A fresh name has to avoid shelf entries, group keys and source names. The set is
            // rebuilt for each material, so a table inserted for an earlier material is seen.
            qv::hash_set<std::string> taken;
            for (const auto& name : shelf.names()) taken.emplace(name.data(), name.size());
            for (const auto& [key, _] : groups) taken.insert(key);
            for (const auto& name : source.names()) taken.emplace(name.data(), name.size());
            std::string fresh = derive_table_name(m);
            while (taken.count(fresh) != 0) fresh = derive_table_name(fresh);
            providers::MaterialSpec spec;
            spec.model = "Table";
            spec.params.emplace("n_data", json::Value::array({grid, n_vals}));
            spec.params.emplace("k_data", json::Value::array({grid, k_vals}));
            // A failed insert returns early. Tables already stored stay on the shelf, but no group
            // or layer has been renamed yet, because renaming happens after this loop.
            QV_TRY(shelf.insert(fresh, providers::Entry::spec(std::move(spec))));
            renamed.emplace(m, std::move(fresh));
        }
    }
    // wl becomes the shelf's grid only when the shelf has none; an existing grid is kept.
    if (!shelf.grid()) shelf.set_grid(providers::Grid(wl.begin(), wl.end()));
    for (const auto& [old_name, new_name] : renamed) {
        // The same shared cell is moved under the new key, so every holder of the cell sees the
        // reset factors and the new group_name.
        auto node = groups.extract(old_name);
        if (node.empty()) throw InternalError("bake_materials: a scaled group left the map");
        {
            auto w = node.mapped()->write();
            w->n_factor = 1.0;
            w->k_factor = 1.0;
            w->group_name = new_name;
        }
        SharedGroup cell = std::move(node.mapped());
        groups.insert_or_assign(new_name, std::move(cell));
        // Until this call, layers still carry the old name and would miss the rekeyed group.
        replace_material(old_name, new_name);
    }
    return renamed;
}

std::size_t Structure::replace_material(std::string_view old_name, std::string_view new_name) {
    std::size_t count = 0;
    for (Layer& l : layers) {
        if (l.material_name == old_name) {
            l.material_name = std::string(new_name);
            ++count;
        }
    }
    return count;
}

// Copies each group's current value, so the expansion works on a fixed view rather than on the
// shared cells.
expansion::GroupMap Structure::snapshot_groups() const {
    expansion::GroupMap out;
    for (const auto& [key, cell] : groups) out.emplace(key, *cell->read());
    return out;
}

qv::vec<expansion::LogicalEntry> Structure::entries() const {
    qv::vec<expansion::LogicalEntry> out;
    out.reserve(layers.size());
    for (const Layer& l : layers) out.push_back({l, false});
    return out;
}

// The exact row count comes from a full expansion when a provider is given and the expansion
// succeeds. Otherwise the count is an estimate: each layer's sub_layer_count, plus one row for
// each layer after the first that has an interface.
std::size_t Structure::total_sub_layers(const providers::MaterialProvider* provider,
                                        std::span<const double> wl) const {
    if (layers.empty()) return 0;
    if (provider != nullptr) {
        auto e = expansion::expand(entries(), *provider, wl, snapshot_groups(), {});
        if (e.ok()) return e->first.n_rows();
    }
    std::size_t rows = 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // Saturating: an estimate never wraps around.
        const std::uint64_t n = sub_layer_count(layers[i]) + ((i > 0 && layers[i].interface) ? 1 : 0);
        rows = checked_add(rows, static_cast<std::size_t>(n)).value_or(SIZE_MAX);
    }
    return rows;
}

qv::vec<std::size_t> Structure::optimization_entries() const {
    qv::vec<std::size_t> out;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (!layers[i].optimize) continue;
        const SharedGroup* g = find_group(groups, layers[i].material_name);
        // A flagged layer with no group is always listed; one with a group is listed unless
        // optimization_mask[0] is zero.
        if (g == nullptr || (*g)->read()->optimization_mask[0] != 0) out.push_back(i);
    }
    return out;
}

Issues Structure::validate(const providers::MaterialProvider* provider) const { return validate(provider, nullptr); }

// Later checks depend on earlier ones. The nominal expansion runs only with a provider, no missing
// material and a provider grid. nominal receives the arrays whenever the expansion succeeds, even
// if the checks then add blocking issues.
Issues Structure::validate(const providers::MaterialProvider* provider,
                           std::optional<expansion::SolverArrays>* nominal) const {
    Issues out;
    if (layers.empty()) {
        out.push_back(ValidationIssue::blocking("Structure contains no layers."));
        return out;
    }
    append_layer_issues(layers, provider, out);
    append_group_issues(layers, groups, out);
    append_unused_group_warnings(layers, groups, out);
    if (provider == nullptr || names_missing_material(out)) return out;
    const auto grid = provider->grid();
    // A provider without a grid ends validation without adding an issue.
    if (!grid) return out;
    auto e = expansion::expand_with_recipe_inputs(entries(), *provider, *grid, snapshot_groups(), {});
    if (!e.ok()) {
        out.push_back(ValidationIssue::blocking(format("Nominal expansion failed: {}", e.error().message)));
        return out;
    }
    append_nominal_issues(*e, layers, out);
    if (nominal != nullptr) *nominal = std::move(e->arrays);
    return out;
}

// Warnings pass through in their order. Blocking messages are joined by newlines under a single
// header, so blocking issues A and B give "Quorvel_Structure invalid:\nA\nB".
Result<qv::vec<std::string>> Structure::gate(std::span<const ValidationIssue> issues) {
    std::string blocking;
    qv::vec<std::string> warnings;
    bool any = false;
    for (const ValidationIssue& i : issues) {
        if (i.warning) {
            warnings.push_back(i.message);
        } else {
            if (any) blocking += "\n";
            blocking += i.message;
            any = true;
        }
    }
    if (any) return Error(format("{} invalid:\n{}", "Quorvel_Structure", blocking));
    return warnings;
}

}  // namespace qv::structure

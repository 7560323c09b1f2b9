/*
 * Evaluates a material spec, a model name plus a JSON parameter object, into an index row on a
 * wavelength grid, and reads and writes specs as JSON. `evaluate` rejects an empty grid and calls
 * `evaluate_at` at depth 1. `evaluate_at` maps the name to a `Model` by its position in
 * `MODEL_NAMES`, reads that model's parameters with the required and optional readers, and hands
 * them to the matching materials routine. Composite models read nested specs from their parameters
 * and evaluate them recursively through `nested_row`, which bounds the depth by `MAX_SPEC_DEPTH`.
 * They then mix the results as permittivities and convert back to n and k.
 */
#include "structure/specs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "materials/cauchy.hpp"
#include "materials/cody_lorentz.hpp"
#include "materials/drude.hpp"
#include "materials/ema.hpp"
#include "materials/forouhi_bloomer.hpp"
#include "materials/lorentz.hpp"
#include "materials/sellmeier.hpp"
#include "materials/table.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"

namespace qv::structure::specs {

namespace {

using json::Object;
using json::Value;

// The Bruggeman settings of a spec are fixed: a spec cannot change them.
constexpr std::uint64_t BRUGGEMAN_MAX_ITER = 100;
// Tolerance passed with the iteration cap to every Bruggeman mix.
constexpr double BRUGGEMAN_TOL = 1e-9;
// Default depolarisation factor L for MoriTanaka when "L" is absent or non-numeric.
constexpr double ONE_THIRD = 0.3333333333333333;

// The enumerators must follow `MODEL_NAMES` in the same order, because `model_of` casts a name's
// index straight to a `Model`; the `static_assert` checks only the count.
enum class Model : std::uint8_t {
    Konstant, Table, Cauchy, CauchyUrbach, Sellmeier, SellmeierUrbach, Lorentz, Drude, DrudeLorentz,
    CodyLorentz, ForouhiBloomerSingle, ForouhiBloomerMulti, ForouhiBloomerMetal, ForouhiBloomerMetal2021,
    TaucLorentz, UBF, Bruggeman, MaxwellGarnett, Looyenga, Lichtenecker, MoriTanaka, PowerLaw, Roughness,
};
static_assert(static_cast<std::size_t>(Model::Roughness) + 1 == MODEL_NAMES.size());

// Linear search with exact, case-sensitive matching.
std::optional<Model> model_of(std::string_view name) {
    for (std::size_t i = 0; i < MODEL_NAMES.size(); ++i)
        if (MODEL_NAMES[i] == name) return static_cast<Model>(i);
    return std::nullopt;
}

// The text lists every model name, quoted and comma-separated, in table order.
std::string unknown_model_text(std::string_view name) {
    std::string list = "[";
    for (std::size_t i = 0; i < MODEL_NAMES.size(); ++i) {
        if (i > 0) list += ", ";
        list += quoted(MODEL_NAMES[i]);
    }
    list += "]";
    return format("Unknown material model {}. Available: {}", quoted(name), list);
}

// ---- parameter readers ------------------------------------------------------

// The required numbers `keys`, in key order. A present non-numeric value ends
// the read at once; absent keys are collected and reported together.
template <std::size_t N>
Result<std::array<double, N>> req_float(const Object& params, std::string_view model,
                                        const std::array<std::string_view, N>& keys) {
    // `out` starts zeroed; a missing key leaves a 0 there, but the function then fails, so those
    // zeros are never returned.
    std::array<double, N> out{};
    std::string missing;
    for (std::size_t i = 0; i < N; ++i) {
        const auto it = params.find(keys[i]);
        // Missing keys are joined with ", ". For example, a Cauchy spec with only A gives "Cauchy
        // missing params: [B, C]".
        if (it == params.end()) {
            if (!missing.empty()) missing += ", ";
            missing += keys[i];
            continue;
        }
        const std::optional<double> v = it->second.number();
        // A wrong-typed key fails at once and takes precedence over any missing keys, whether
        // found before it or after.
        if (!v) return Error(format("{} param '{}' must be numeric", model, keys[i]));
        out[i] = *v;
    }
    if (!missing.empty()) return Error(format("{} missing params: [{}]", model, missing));
    return out;
}

// A single required number read through `req_float<1>`, so it gives the same messages.
Result<double> req_one(const Object& params, std::string_view model, std::string_view key) {
    QV_ASSIGN_OR_RETURN(const auto v, req_float<1>(params, model, {key}));
    return v[0];
}

// A present non-numeric value silently takes the default.
double opt_float(const Object& params, std::string_view key, double def) {
    const auto it = params.find(key);
    if (it == params.end()) return def;
    return it->second.number().value_or(def);
}

// Tries the primary key, then the alias. A non-numeric primary falls through to the alias, and if
// neither holds a number the result is 0.0, so these values are never required.
double opt_alias(const Object& params, std::string_view primary, std::string_view alias) {
    for (const std::string_view key : {primary, alias}) {
        const auto it = params.find(key);
        if (it != params.end())
            if (const std::optional<double> v = it->second.number()) return *v;
    }
    return 0.0;
}

// An array of numbers as floats (empty array: empty list); anything else none.
std::optional<qv::vec<double>> as_num_vec(const Value& v) {
    // A non-array gives none, and so does an array with any non-numeric element.
    const json::Array* items = v.array_items();
    if (items == nullptr) return std::nullopt;
    qv::vec<double> out;
    out.reserve(items->size());
    for (const Value& e : *items) {
        const std::optional<double> x = e.number();
        if (!x) return std::nullopt;
        out.push_back(*x);
    }
    return out;
}

// An (N, W) oscillator table, row-major, one row per list element.
struct OscRows {
    qv::vec<double> values;
    std::size_t rows = 0;
    std::size_t cols = 0;
    // Views `values` as a rows × cols table in row-major order.
    materials::OscTable table() const { return materials::OscTable({values.data(), values.size()}, rows, cols); }
};

Result<OscRows> req_osc(const Object& params, std::string_view model, std::string_view key, std::size_t width) {
    const std::string label = format("{} {}", model, key);
    const auto it = params.find(key);
    const json::Array* items = it == params.end() ? nullptr : it->second.array_items();
    // An absent key and a non-array value both read as "got missing".
    if (items == nullptr) return Error(format("{} needs an (N, {}) array, got missing", label, width));
    if (items->empty()) return Error(format("{} needs at least one oscillator", label));
    OscRows out;
    out.cols = width;
    out.values.reserve(items->size() * width);
    for (const Value& e : *items) {
        const std::optional<qv::vec<double>> row = as_num_vec(e);
        const std::size_t w = row ? row->size() : 0;
        // A row that is not an all-number array counts as width 0, so `row` is dereferenced below
        // only when it was read. For example, [[1, 2, "x"]] for a 3-wide model reports "a row of
        // width 0".
        if (w != width) return Error(format("{} needs an (N, {}) array, got a row of width {}", label, width, w));
        out.values.insert(out.values.end(), row->begin(), row->end());
        ++out.rows;
    }
    return out;
}

// UBF oscillators: a list of objects with the numeric keys Eg, Ec, Eu, A,
// Gamma and gamma; the row handed on holds 1/Eu in place of Eu.
Result<OscRows> req_ubf_osc(const Object& params) {
    const auto it = params.find(std::string_view("osc"));
    const json::Array* items = it == params.end() ? nullptr : it->second.array_items();
    if (items == nullptr) return Error("UBF osc needs a list of oscillator dicts, got missing");
    if (items->empty()) return Error("UBF osc needs at least one oscillator");
    static constexpr std::array<std::string_view, 6> kKeys = {"Eg", "Ec", "Eu", "A", "Gamma", "gamma"};
    OscRows out;
    out.cols = kKeys.size();
    out.values.reserve(items->size() * kKeys.size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Value& osc = (*items)[i];
        std::array<double, 6> row{};
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            // For a non-object oscillator the first key is reported as missing.
            const Value* v = osc.find(kKeys[k]);  // null for a non-object
            const std::optional<double> x = v ? v->number() : std::nullopt;
            if (!x) return Error(format("UBF oscillator {} missing key '{}'", i, kKeys[k]));
            row[k] = *x;
        }
        // The negated test catches NaN and non-positive Eu before the reciprocal is taken; e.g. Eu
        // 0.05 is stored as 20.
        if (!(row[2] > 0.0)) return Error(format("UBF oscillator {}: Eu must be > 0", i));
        row[2] = 1.0 / row[2];
        out.values.insert(out.values.end(), row.begin(), row.end());
        ++out.rows;
    }
    return out;
}

struct TablePair {
    qv::vec<double> wavelengths;
    qv::vec<double> values;
};

// A (wavelengths, values) pair of equal-length number lists, wavelengths non-empty.
Result<TablePair> req_table(const Value* v, std::string_view key) {
    const json::Array* items = v ? v->array_items() : nullptr;
    // Only an array of exactly two elements is examined; any other shape falls through to the
    // single generic error.
    if (items != nullptr && items->size() == 2) {
        std::optional<qv::vec<double>> wl = as_num_vec((*items)[0]);
        std::optional<qv::vec<double>> vals = as_num_vec((*items)[1]);
        // Needs both lists numeric, non-empty wavelengths and equal lengths; e.g. [[400, 500],
        // [1.5]] fails.
        if (wl && vals && !wl->empty() && wl->size() == vals->size())
            return TablePair{std::move(*wl), std::move(*vals)};
    }
    return Error(format("Table {} needs a (wavelengths, values) pair", key));
}

// The free-electron triple (A_fe, B_fe, C_fe) of the metal models.
Result<std::array<double, 3>> req_fe(const Object& params) {
    static constexpr std::array<std::string_view, 3> kKeys = {"A_fe", "B_fe", "C_fe"};
    // The three separate keys are used when all are present; otherwise a three-number "fe" array
    // is tried. With only some separate keys and no usable "fe", the generic message is returned.
    // Messages from the separate keys carry the label ForouhiBloomerMetal for both metal models.
    const bool all_keys = std::all_of(kKeys.begin(), kKeys.end(), [&](std::string_view k) { return params.contains(k); });
    if (all_keys) return req_float<3>(params, "ForouhiBloomerMetal", kKeys);
    const auto it = params.find(std::string_view("fe"));
    if (it != params.end()) {
        const std::optional<qv::vec<double>> fe = as_num_vec(it->second);
        if (fe && fe->size() == 3) return std::array<double, 3>{(*fe)[0], (*fe)[1], (*fe)[2]};
    }
    return Error("ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)");
}

// ---- evaluation -------------------------------------------------------------

Result<IndexRow> evaluate_at(const MaterialSpec& spec, std::span<const double> wl, std::size_t depth);

// A nested spec of a composite, read and evaluated one level deeper.
Result<IndexRow> nested_row(const Object& params, std::string_view key, std::span<const double> wl,
                            std::size_t depth) {
    const auto it = params.find(key);
    // A missing nested key is reported before any parsing.
    if (it == params.end()) return Error(format("Composite material missing '{}' spec", key));
    Result<MaterialSpec> nested = MaterialSpec::from_json(it->second);
    if (!nested.ok()) return Error(format("Composite material '{}' spec malformed ({})", key, nested.error().message));
    // The depth is checked after the nested spec has been parsed. The top spec sits at depth 1, so
    // a spec nested at depth + 1 is refused once that exceeds `MAX_SPEC_DEPTH`.
    if (depth + 1 > MAX_SPEC_DEPTH)
        return Error(format("Composite material '{}' spec nested deeper than {} levels", key, MAX_SPEC_DEPTH));
    return evaluate_at(*nested, wl, depth + 1);
}

Result<IndexRow> mixed(Model model, std::string_view name, const Object& params, std::span<const double> wl,
                       std::size_t depth) {
    namespace ema = materials::ema;
    // Receives the mixed permittivity from the ema routine.
    IndexRow eps(wl.size());
    if (model == Model::Roughness) {
        QV_ASSIGN_OR_RETURN(const IndexRow bottom, nested_row(params, "bottom", wl, depth));
        QV_ASSIGN_OR_RETURN(const IndexRow top, nested_row(params, "top", wl, depth));
        // Roughness is a fixed 50/50 Looyenga mix of bottom and top and takes no fraction
        // parameter.
        ema::looyenga(bottom, top, 0.5, eps);
    } else {
        // Host is evaluated first, then inclusion, then the fraction is read; the first failure is
        // the one reported.
        QV_ASSIGN_OR_RETURN(const IndexRow host, nested_row(params, "host", wl, depth));
        QV_ASSIGN_OR_RETURN(const IndexRow incl, nested_row(params, "inclusion", wl, depth));
        QV_ASSIGN_OR_RETURN(const double f, req_one(params, name, "fraction"));
        switch (model) {
            // The ema routines take the inclusion first and the host second.
            case Model::Bruggeman: ema::bruggeman(incl, host, f, BRUGGEMAN_MAX_ITER, BRUGGEMAN_TOL, eps); break;
            case Model::MaxwellGarnett: ema::maxwell_garnett(incl, host, f, eps); break;
            case Model::Looyenga: ema::looyenga(incl, host, f, eps); break;
            case Model::Lichtenecker: ema::lichtenecker(incl, host, f, eps); break;
            // MoriTanaka's L defaults to one third; PowerLaw's alpha below defaults to 0.5.
            case Model::MoriTanaka: ema::mori_tanaka(incl, host, f, opt_float(params, "L", ONE_THIRD), eps); break;
            case Model::PowerLaw: ema::general_power_law(incl, host, f, opt_float(params, "alpha", 0.5), eps); break;
            // `evaluate_at` sends only composite models here; anything else throws instead of
            // returning an error.
            default: throw InternalError("material spec: not a composite model");
        }
    }
    IndexRow out(wl.size());
    // Converts the mixed permittivity row back to n and k.
    ema::eps_to_nk(eps, out);
    return out;
}

// Models that look a wavelength up on a grid (the table, the Kramers-Kronig
// energy grid) have no answer for a NaN one: an error text instead of a
// lookup outside the grid.
Status refuse_nan(std::span<const double> wl, std::string_view model, std::string_view why) {
    // Only the first NaN index is reported, e.g. "Table: wavelength_nm[3] is NaN; ...".
    for (std::size_t i = 0; i < wl.size(); ++i)
        if (std::isnan(wl[i])) return Error(format("{}: wavelength_nm[{}] is NaN; {}", model, i, why));
    return {};
}

constexpr std::string_view KK_NAN = "the Kramers-Kronig transform has no energy for it";

Result<IndexRow> table(const Object& params, std::span<const double> wl) {
    // "n_data" is required; "k_data" is optional.
    const auto n_it = params.find(std::string_view("n_data"));
    QV_ASSIGN_OR_RETURN(const TablePair n_data, req_table(n_it == params.end() ? nullptr : &n_it->second, "n_data"));
    std::optional<TablePair> k_data;
    if (const auto k_it = params.find(std::string_view("k_data")); k_it != params.end()) {
        QV_ASSIGN_OR_RETURN(k_data, req_table(&k_it->second, "k_data"));
    }
    // Each interpolation key is accepted only as "linear" or when absent; a value that is not a
    // string gives a null pointer and is passed over.
    for (const std::string_view key : {"interpolation_type_n", "interpolation_type_k"}) {
        const auto it = params.find(key);
        const qv::str* s = it == params.end() ? nullptr : it->second.string();
        if (s != nullptr && *s != "linear")
            return Error(format("Table {}={} unsupported: native core is linear-only, resample the table offline", key,
                                quoted(std::string_view(s->data(), s->size()))));
    }
    const std::size_t points = n_data.wavelengths.size();
    // At least two n wavelengths are required here, although `req_table` accepts one.
    if (points < 2) return Error(format("table_nk needs at least 2 grid points, got {}", points));
    // k is looked up index by index on the n_data wavelengths, so it needs one
    // value per n_data wavelength.
    if (k_data && k_data->values.size() != points)
        return Error(format("Table k_data has {} points, n_data has {}: k must be given on the n_data wavelengths",
                            k_data->values.size(), points));
    // A NaN wavelength has no interval on the table to be looked up in.
    QV_TRY(refuse_nan(wl, "Table", "a tabulated material has no value there"));
    // Both scale factors default to 1.0, including when the value is not numeric.
    const double n_factor = opt_float(params, "n_factor", 1.0);
    const double k_factor = opt_float(params, "k_factor", 1.0);
    std::optional<std::span<const double>> k_vals;
    if (k_data) k_vals = std::span<const double>(k_data->values.data(), k_data->values.size());
    IndexRow out(wl.size());
    // A failure from `table_nk` is passed on without a model prefix.
    QV_TRY(materials::table::table_nk(wl, n_data.wavelengths, n_data.values, k_vals, n_factor, k_factor, out));
    return out;
}

// Prefixes a routine's failure with the model name; on success it hands back the filled row.
Result<IndexRow> with_prefix(Status st, std::string_view prefix, IndexRow row) {
    if (!st.ok()) return Error(format("{}: {}", prefix, st.error().message));
    return row;
}

Result<IndexRow> evaluate_at(const MaterialSpec& spec, std::span<const double> wl, std::size_t depth) {
    const std::string_view name(spec.model.data(), spec.model.size());
    const std::optional<Model> model = model_of(name);
    // An unknown model is reported before any parameter is read.
    if (!model) return Error(unknown_model_text(name));
    const Object& p = spec.params;
    // Sized to the grid; each direct model fills it in place.
    IndexRow out(wl.size());
    switch (*model) {
        case Model::Konstant: {
            QV_ASSIGN_OR_RETURN(const double n, req_one(p, name, "n"));
            // k is optional and defaults to 0.
            materials::table::konstant_nk(wl, n, opt_float(p, "k", 0.0), out);
            return out;
        }
        case Model::Table: return table(p, wl);
        case Model::Cauchy: {
            QV_ASSIGN_OR_RETURN(const auto v, req_float<3>(p, name, {"A", "B", "C"}));
            materials::cauchy::cauchy_nk(wl, v[0], v[1], v[2], out);
            return out;
        }
        case Model::CauchyUrbach: {
            QV_ASSIGN_OR_RETURN(const auto v, req_float<6>(p, name, {"A", "B", "C", "alpha0", "Eu", "lambda_g"}));
            materials::cauchy::cauchy_urbach_nk(wl, v[0], v[1], v[2], v[3], v[4], v[5], out);
            return out;
        }
        case Model::Sellmeier: {
            QV_ASSIGN_OR_RETURN(const auto v, req_float<6>(p, name, {"B1", "C1", "B2", "C2", "B3", "C3"}));
            materials::sellmeier::sellmeier_nk(wl, v[0], v[1], v[2], v[3], v[4], v[5], out);
            // Runs after evaluation on the computed row, with C1, C2, B3 and C3; its error is
            // returned without a prefix.
            QV_TRY(materials::sellmeier::sellmeier_domain_check(out, wl, v[1], v[3], v[4], v[5]));
            return out;
        }
        case Model::SellmeierUrbach: {
            QV_ASSIGN_OR_RETURN(const auto v, req_float<9>(p, name, {"B1", "C1", "B2", "C2", "B3", "C3", "alpha0",
                                                                      "Eu", "lambda_g"}));
            materials::sellmeier::sellmeier_urbach_nk(wl, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], out);
            QV_TRY(materials::sellmeier::sellmeier_domain_check(out, wl, v[1], v[3], v[4], v[5]));
            return out;
        }
        case Model::Lorentz: {
            QV_ASSIGN_OR_RETURN(const OscRows osc, req_osc(p, name, "osc", 3));
            materials::lorentz::lorentz_nk(wl, osc.table(), opt_float(p, "epsilon_inf", 1.0), out);
            return out;
        }
        case Model::Drude: {
            QV_ASSIGN_OR_RETURN(const auto v, req_float<3>(p, name, {"omega_p", "gamma", "epsilon_inf"}));
            materials::drude::drude_nk(wl, v[0], v[1], v[2], out);
            return out;
        }
        case Model::DrudeLorentz: {
            // The Drude terms are optional and default to 0.0; only the oscillator table is
            // required.
            const double omega_p = opt_alias(p, "omega_p", "wp");
            const double gamma_d = opt_alias(p, "gamma_drude", "gamma");
            QV_ASSIGN_OR_RETURN(const OscRows osc, req_osc(p, name, "osc", 3));
            const double eps_inf = opt_float(p, "epsilon_inf", 1.0);
            materials::drude::drude_lorentz_nk(wl, osc.table(), omega_p, gamma_d, eps_inf, out);
            return out;
        }
        case Model::CodyLorentz: {
            QV_ASSIGN_OR_RETURN(const auto v, req_float<3>(p, name, {"Eg", "Et", "Eu"}));
            QV_ASSIGN_OR_RETURN(const OscRows osc, req_osc(p, name, "osc", 4));
            const double eps_inf = opt_float(p, "epsilon_inf", 1.0);
            // The NaN check comes after the parameter reads, so a parameter error is reported
            // before a NaN wavelength.
            QV_TRY(refuse_nan(wl, name, KK_NAN));
            Status st = materials::cody_lorentz::cody_lorentz_nk(wl, v[0], v[1], v[2], osc.table(), eps_inf, out);
            return with_prefix(std::move(st), "CodyLorentz", std::move(out));
        }
        // Single and Multi share one evaluation path.
        case Model::ForouhiBloomerSingle:
        case Model::ForouhiBloomerMulti: {
            QV_ASSIGN_OR_RETURN(const OscRows ib, req_osc(p, name, "ib", 4));
            materials::forouhi_bloomer::fb_interband_nk(wl, ib.table(), opt_float(p, "n_inf", 1.0), out);
            return out;
        }
        // The 2021 variant is evaluated exactly like ForouhiBloomerMetal.
        case Model::ForouhiBloomerMetal:
        case Model::ForouhiBloomerMetal2021: {
            QV_ASSIGN_OR_RETURN(const OscRows ib, req_osc(p, name, "ib", 4));
            QV_ASSIGN_OR_RETURN(const auto fe, req_fe(p));
            materials::forouhi_bloomer::fb_metal_nk(wl, fe, ib.table(), opt_float(p, "n_inf", 1.0), out);
            return out;
        }
        case Model::TaucLorentz: {
            QV_ASSIGN_OR_RETURN(const double eg, req_one(p, name, "Eg"));
            QV_ASSIGN_OR_RETURN(const OscRows osc, req_osc(p, name, "osc", 3));
            const double eps_inf = opt_float(p, "epsilon_inf", 1.0);
            QV_TRY(refuse_nan(wl, name, KK_NAN));
            Status st = materials::tauc_lorentz::tauc_lorentz_nk(wl, eg, osc.table(), eps_inf, out);
            return with_prefix(std::move(st), "TaucLorentz", std::move(out));
        }
        case Model::UBF: {
            QV_ASSIGN_OR_RETURN(const OscRows osc, req_ubf_osc(p));
            QV_TRY(refuse_nan(wl, name, KK_NAN));
            Status st = materials::ubf::ubf_nk(wl, osc.table(), opt_float(p, "epsilon_inf", 1.0), out);
            return with_prefix(std::move(st), "UBF", std::move(out));
        }
        case Model::Bruggeman:
        case Model::MaxwellGarnett:
        case Model::Looyenga:
        case Model::Lichtenecker:
        case Model::MoriTanaka:
        case Model::PowerLaw:
        // All composite models go to `mixed` with the current depth.
        case Model::Roughness: return mixed(*model, name, p, wl, depth);
    }
    // Reached only if a `Model` value is not handled by the switch.
    throw InternalError("material spec: model outside the table");
}

constexpr std::string_view kSpecFields[] = {"model", "params"};
// A two-field record whose unknown keys are skipped; the callback in `read` tells the fields apart
// by index (0 is "model", 1 is "params").
constexpr json::Record kSpecRecord{"MaterialSpec", kSpecFields, 2, json::Unknown::Skip};

}  // namespace

Result<IndexRow> MaterialSpec::evaluate(std::span<const double> wavelength_nm) const {
    // An empty grid fails here, before the model name is looked at.
    if (wavelength_nm.empty()) return Error("wavelength_nm must be a non-empty 1-D array");
    return evaluate_at(*this, wavelength_nm, 1);
}

json::Value MaterialSpec::to_json() const {
    // Writes both fields back, so `read` yields the same model and params.
    return json::Value::object({{"model", json::Value(model)}, {"params", json::Value(params)}});
}

Result<MaterialSpec> MaterialSpec::read(json::Input& in) {
    MaterialSpec spec;
    QV_TRY(in.record(kSpecRecord, [&](std::size_t field, json::Input& v) -> Status {
        if (field == 0) {
            QV_ASSIGN_OR_RETURN(spec.model, v.string());
            return {};
        }
        QV_ASSIGN_OR_RETURN(json::Value params, v.value());
        json::Object* members = params.members();
        // "params" must be a JSON object; e.g. a list is refused with a type error naming "a map".
        if (members == nullptr) return v.error(json::invalid_type(json::describe(params), "a map"));
        spec.params = std::move(*members);
        return {};
    }));
    return spec;
}

Result<MaterialSpec> MaterialSpec::from_json(const json::Value& v) {
    // Wraps the value in an `Input` so that `from_json` shares `read`'s checks and messages.
    json::Input in(v);
    return read(in);
}

}  // namespace qv::structure::specs

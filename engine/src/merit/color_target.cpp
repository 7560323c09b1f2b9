/*
 * Reads colour-target entries of a target-set document from JSON and turns each into a checked
 * colour demand. read_color_target hands each field, by its position in the field list, to a
 * reader. The illuminant and observer take a name or an inline table, and the reference becomes a
 * triple, pair or scalar, or stays raw JSON so the check can quote it. check_color_demand then
 * refuses unsupported curves and settings, maps names to enumerators, resolves built-in tables and
 * yellowness defaults, and calls make_color_demand.
 */
#include "merit/color_target.hpp"

#include <algorithm>
#include <cmath>

#include "color/default_tables.hpp"
#include "core/format.hpp"
#include "core/json/writer.hpp"
#include "merit/curve_id.hpp"
#include "merit/document_fields.hpp"

namespace qv::synthesis {

namespace {

using detail::assign;
using detail::read_numbers;
using detail::read_optional_f64;

// The reader's callback gets a field's position in this list, so position 0 fills the wavelengths
// and 1 the values; reordering the names changes which member each key fills.
constexpr std::string_view kIllumFields[] = {"wavelengths", "values"};
constexpr json::Record kIllum{"IllumTable", kIllumFields, 2};
constexpr std::string_view kCmfFields[] = {"wavelengths", "xyz"};
constexpr json::Record kCmf{"CmfTable", kCmfFields, 2};

// A table tried on the buffered value: an object with each key once, or an
// array of its two values.
Status read_illum_table(const json::Value& v, IllumTable& t) {
    json::Input in(v);
    return in.record(kIllum, [&](std::size_t f, json::Input& e) -> Status {
        return f == 0 ? read_numbers(e, t.wavelengths) : read_numbers(e, t.values);
    });
}

Status read_cmf_table(const json::Value& v, CmfTable& t) {
    json::Input in(v);
    return in.record(kCmf, [&](std::size_t f, json::Input& e) -> Status {
        if (f == 0) return read_numbers(e, t.wavelengths);
        // Cleared first so the table holds only the rows of this read; each row is appended once
        // its three numbers have been read.
        t.xyz.clear();
        return e.list([&](json::Input& row) -> Status {
            Triple r{};
            // A row of any other length, or with a non-number, fails the whole table, which the
            // caller turns into its single variant error.
            QV_TRY(row.tuple(3, "an array of length 3", [&](std::size_t i, json::Input& x) -> Status {
                QV_ASSIGN_OR_RETURN(r[i], x.f64());
                return Status::success();
            }));
            t.xyz.push_back(r);
            return Status::success();
        });
    });
}

// A name (a JSON string) or a table; `Table` read by `read_table`.
template <class Table, class Read>
Status read_name_or_table(json::Input& in, std::variant<qv::str, Table>& out, Read&& read_table,
                          std::string_view enum_name) {
    // A value flagged as repeated is never tried as a table, so it can only pass as a string.
    bool repeated = false;
    QV_ASSIGN_OR_RETURN(const json::Value v, in.value(&repeated));
    // Any string is accepted here; check_color_demand later admits only "D65" and "1931_2deg".
    if (const qv::str* s = v.string()) {
        out = *s;
        return Status::success();
    }
    Table t;
    // The table reader's own error is dropped: a failed table yields only the untagged-enum
    // message naming the variant type.
    if (!repeated && read_table(v, t).ok()) {
        out = std::move(t);
        return Status::success();
    }
    return in.error(qv::format("data did not match any variant of untagged enum {}", enum_name));
}

// Tried in order: triple, pair, scalar; otherwise the value itself.
Status read_reference(json::Input& in, ReferenceJson& out) {
    QV_ASSIGN_OR_RETURN(json::Value v, in.value());
    // Only arrays of two or three items can become a reference: [0.31, 0.33] becomes a Pair with
    // values {0.31, 0.33, 0}, and 50 becomes a Scalar {50, 0, 0}, the unused slots keeping their
    // zero defaults.
    if (const json::Array* items = v.array_items(); items && (items->size() == 3 || items->size() == 2)) {
        ColorReference r;
        r.form = items->size() == 3 ? ColorReference::Form::Triple : ColorReference::Form::Pair;
        bool numbers = true;
        // The first item that is not a number abandons the array, which then falls through and is
        // kept as raw JSON.
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto d = (*items)[i].number();
            if (!d) {
                numbers = false;
                break;
            }
            r.values[i] = *d;
        }
        if (numbers) {
            out = r;
            return Status::success();
        }
    } else if (auto d = v.number()) {
        ColorReference r;
        r.form = ColorReference::Form::Scalar;
        r.values[0] = *d;
        out = r;
        return Status::success();
    }
    // Reading a reference never fails: a one-item array, a string or any other shape is kept so
    // that check_color_demand can report it with its JSON text.
    out = std::move(v);
    return Status::success();
}

// JSON null clears the range; otherwise exactly two numbers are needed, the first becoming lo and
// the second hi, with no check here that lo does not exceed hi.
Status read_range(json::Input& in, std::optional<WavelengthRange>& out) {
    QV_ASSIGN_OR_RETURN(const bool is_null, in.null());
    if (is_null) {
        out.reset();
        return Status::success();
    }
    WavelengthRange r{};
    QV_TRY(in.tuple(2, "an array of length 2", [&](std::size_t i, json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(const double d, e.f64());
        (i == 0 ? r.first : r.second) = d;
        return Status::success();
    }));
    out = r;
    return Status::success();
}

// Positions in this list are the case labels of read_color_target's switch, band at position 16
// being taken by the default branch, so inserting a name shifts every later case.
constexpr std::string_view kColorFields[] = {"curve", "angle", "illuminant", "observer", "quantity", "reference",
                                             "distance", "wavelength_range", "weight", "yi_cx", "yi_cz", "kind",
                                             "transform", "integral", "count_norm", "phase", "band"};
constexpr json::Record kColor{"ColorTargetJson", kColorFields, 7};

}  // namespace

Status read_color_target(json::Input& in, ColorTargetJson& c) {
    return in.record(kColor, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: return assign(v.string(), c.curve);
            case 1: return assign(v.f64(), c.angle);
            case 2: return read_name_or_table(v, c.illuminant, read_illum_table, "IllumJson");
            case 3: return read_name_or_table(v, c.observer, read_cmf_table, "CmfJson");
            case 4: return assign(v.string(), c.quantity);
            case 5: return read_reference(v, c.reference);
            case 6: return assign(v.string(), c.distance);
            case 7: return read_range(v, c.wavelength_range);
            case 8: return assign(v.f64(), c.weight);
            case 9: return read_optional_f64(v, c.yi_cx);
            case 10: return read_optional_f64(v, c.yi_cz);
            case 11: return assign(v.string(), c.kind);
            case 12: return assign(v.string(), c.transform);
            case 13: return assign(v.boolean(), c.integral);
            case 14: return read_optional_f64(v, c.count_norm);
            case 15: return assign(v.boolean(), c.phase);
            default: return read_band(v, c.band);
        }
    });
}

// NaN and both infinities fail isfinite; zero passes, so a zero-weight entry is accepted.
Status check_weight(std::string_view label, double weight) {
    if (std::isfinite(weight) && weight >= 0.0) return Status::success();
    return Error(qv::format("{}: weight must be finite and >= 0 (got {}).", label, weight));
}

namespace {

// The position of a name is cast to ColorQuantity below, so this order follows the enumerators:
// "sRGB" at position 6 becomes Srgb = 6. Matching is exact and case-sensitive, so "srgb" is
// unknown.
constexpr std::string_view kQuantityNames[] = {"Lab", "XyY",  "LCh", "Oklab", "Y",     "DomWl",
                                               "sRGB", "Luv", "XYZ", "Din99", "White", "Yellow"};
constexpr std::string_view kDistanceNames[] = {"DeltaE2000", "DeltaE76", "Channels"};

}  // namespace

Result<ColorDemand> check_color_demand(const ColorTargetJson& e) {
    const std::uint8_t curve = curve_code(view(e.curve));
    // With the front test below, only front reflectance and transmittance pass: "As" (code 6) is
    // refused as absorptance, "RBs" (code 9) as a back curve, while "Tu" (code 5) passes.
    if (curve == kNoCurve || is_absorptance(static_cast<CurveId>(curve)))
        return Error(qv::format("color: color needs a front R/T intensity curve, got {}.", qv::quoted(view(e.curve))));
    if (!is_front(static_cast<CurveId>(curve)))
        return Error(qv::format("color: back-incidence color is not supported yet (got {}).", qv::quoted(view(e.curve))));
    // These settings pass only with their JSON defaults; any other value ends the check before
    // names and tables are looked at.
    if (e.kind != "Exact") return Error(qv::format("color: only kind 'Exact' in v1, got {}.", qv::quoted(view(e.kind))));
    if (e.transform != "linear")
        return Error(qv::format("color: only transform 'linear' in v1, got {}.", qv::quoted(view(e.transform))));
    if (e.integral) return Error("color: 'integral' is refused (a color demand already is integral).");
    if (e.count_norm) return Error("color: 'count_norm' is refused (no double counting).");
    if (e.phase) return Error("color: 'phase' is refused (intensity curves only).");
    if (e.band) return Error("color: 'band' is refused (no sub-range in a demand).");
    QV_TRY(check_weight("ColorTarget", e.weight));

    ColorDemandInput in;
    const auto q = std::find(std::begin(kQuantityNames), std::end(kQuantityNames), view(e.quantity));
    if (q == std::end(kQuantityNames))
        return Error(qv::format("color: unknown quantity {} (one of "
                                "'Lab'|'XyY'|'LCh'|'Oklab'|'Y'|'DomWl'|'sRGB'|'Luv'|'XYZ'|'Din99'|'White'|'Yellow').",
                                qv::quoted(view(e.quantity))));
    in.quantity = static_cast<ColorQuantity>(q - std::begin(kQuantityNames));
    const auto d = std::find(std::begin(kDistanceNames), std::end(kDistanceNames), view(e.distance));
    if (d == std::end(kDistanceNames))
        return Error(qv::format("color: unknown distance {} (one of 'DeltaE2000'|'DeltaE76'|'Channels').",
                                qv::quoted(view(e.distance))));
    in.distance = static_cast<ColorDistance>(d - std::begin(kDistanceNames));
    // A reference kept as raw JSON is reported here with its text; after this test the variant can
    // only hold a ColorReference. Whether its form suits the quantity is not tested in this
    // function.
    if (const json::Value* raw = std::get_if<json::Value>(&e.reference))
        return Error(qv::format("color: reference must be a [3] triple (scalar for 'Y'|'Yellow', [2] pair for "
                                "'DomWl'|'White'), got {}.",
                                json::to_text(*raw)));
    in.reference = std::get<ColorReference>(e.reference);

    // The name selects the built-in D65 table, while an inline table is passed on as given for
    // make_color_demand to check.
    if (const qv::str* name = std::get_if<qv::str>(&e.illuminant)) {
        if (*name != "D65")
            return Error(qv::format("color: unknown illuminant {} (supported names: 'D65'; or pass an explicit table).",
                                    qv::quoted(view(*name))));
        const auto& t = color::tables::default_tables();
        in.illuminant = t.d65_values;
        in.illuminant_wavelengths = t.d65_wavelengths;
    } else {
        const IllumTable& t = std::get<IllumTable>(e.illuminant);
        in.illuminant = t.values;
        in.illuminant_wavelengths = t.wavelengths;
    }
    if (const qv::str* name = std::get_if<qv::str>(&e.observer)) {
        if (*name != "1931_2deg")
            return Error(qv::format("color: unknown observer {} (supported names: '1931_2deg'; or pass an explicit table).",
                                    qv::quoted(view(*name))));
        const auto& t = color::tables::default_tables();
        in.cmf = t.cmf_xyz;
        in.cmf_wavelengths = t.cmf_wavelengths;
    } else {
        const CmfTable& t = std::get<CmfTable>(e.observer);
        in.cmf = t.xyz;
        in.cmf_wavelengths = t.wavelengths;
    }
    in.yi_cx = e.yi_cx.value_or(kYellownessCx);
    in.yi_cz = e.yi_cz.value_or(kYellownessCz);
    in.weight = e.weight;
    in.range = e.wavelength_range;
    // compile_merit_spec fills the key index from the entry's angle and curve after this returns.
    return make_color_demand(std::move(in));
}

}  // namespace qv::synthesis

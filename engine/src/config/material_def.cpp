/*
 * Reads, writes and checks a library material and its n and k tables. MaterialDef::read sends
 * field indexes to members the same way the other rows do: "code" may be null, which leaves it
 * unset, "params" is kept as a raw JSON object, and each table is either null or a TabData record.
 * validate picks the parameter tests by the model name exactly as written, using ParamCheck over
 * params, and refuses any other name. to_json writes every key, with null for an absent value, so
 * its output reads back to an equal record.
 */
#include "config/material_def.hpp"

#include <string_view>

#include "config/record_list.hpp"
#include "core/format.hpp"

namespace qv::config {

namespace {

constexpr std::string_view kFields[] = {"name", "code", "model", "params", "n_data", "k_data"};
constexpr json::Record kRecord{"MaterialDef", kFields, 3, json::Unknown::Refuse, 0b10};  // "code" may be absent
constexpr std::string_view kTabFields[] = {"wavelengths", "values"};
// A table record with "wavelengths" and "values".
constexpr json::Record kTabRecord{"TabData", kTabFields, 0};

Result<qv::vec<double>> read_floats(json::Input& in) {
    qv::vec<double> out;
    QV_TRY(in.list([&](json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(const double d, e.f64());
        out.push_back(d);
        return Status::success();
    }));
    return out;
}

// Takes any value, and keeps it only if it has members (a JSON object). Anything else fails at the
// input's position with the kind it found.
Result<json::Object> read_map(json::Input& in) {
    QV_ASSIGN_OR_RETURN(json::Value v, in.value());
    json::Object* members = v.members();
    if (members == nullptr) return in.error(json::invalid_type(json::describe(v), "a map"));
    return std::move(*members);
}

// The parameter tests of validate; the model name as written and the key.
struct ParamCheck {
    // Holds a reference, so it lives only inside validate, while the definition is alive.
    const MaterialDef& def;

    const json::Value* find(std::string_view key) const {
        auto it = def.params.find(key);
        return it == def.params.end() ? nullptr : &it->second;
    }
    // Fails when the key is absent or holds something other than a number; the sign is not
    // checked.
    Status number(std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr || !v->is_number()) return Error(qv::format("{}: '{}' must be a number.", def.model, key));
        return Status::success();
    }
    // Checks number first, so dereferencing find(key) afterwards cannot see a null. The negated
    // test also refuses NaN.
    Status positive(std::string_view key) const {
        QV_TRY(number(key));
        if (!(*find(key)->number() > 0.0)) return Error(qv::format("{}: '{}' must be > 0.", def.model, key));
        return Status::success();
    }
    // Absent or not a number: the (non-negative) default stands in.
    Status non_negative(std::string_view key) const {
        const json::Value* v = find(key);
        if (v != nullptr && v->is_number() && *v->number() < 0.0)
            return Error(qv::format("{}: '{}' must be >= 0.", def.model, key));
        return Status::success();
    }
};

}  // namespace

Result<TabData> TabData::read(json::Input& in) {
    TabData tab;
    QV_TRY(in.record(kTabRecord, [&](std::size_t f, json::Input& v) -> Status {
        // Index 0 fills wavelengths and index 1 fills values. The two lengths are not compared
        // here.
        qv::vec<double>& column = f == 0 ? tab.wavelengths : tab.values;
        QV_ASSIGN_OR_RETURN(column, read_floats(v));
        return Status::success();
    }));
    return tab;
}

Result<std::optional<TabData>> TabData::read_optional(json::Input& in) {
    // Null is tested first, so only a non-null value is read as a record.
    QV_ASSIGN_OR_RETURN(const bool is_null, in.null());
    if (is_null) return std::optional<TabData>();
    QV_ASSIGN_OR_RETURN(TabData tab, read(in));
    return std::optional<TabData>(std::move(tab));
}

json::Value TabData::to_json() const {
    json::Value out = json::Value::object();
    out.set("wavelengths", json::Value::array_of(wavelengths));
    out.set("values", json::Value::array_of(values));
    return out;
}

void write_tab(std::string_view key, const std::optional<TabData>& tab, json::Value& out) {
    out.set(key, tab ? tab->to_json() : json::Value());
}

Result<MaterialDef> MaterialDef::read(json::Input& in) {
    MaterialDef def;
    QV_TRY(in.record(kRecord, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: { QV_ASSIGN_OR_RETURN(def.name, v.string()); break; }
            case 1: {
                // An explicit null leaves code unset, the same as an absent key, so key() falls
                // back to the name.
                QV_ASSIGN_OR_RETURN(const bool is_null, v.null());
                if (is_null) def.code.reset();
                else {
                    QV_ASSIGN_OR_RETURN(def.code, v.string());
                }
                break;
            }
            case 2: { QV_ASSIGN_OR_RETURN(def.model, v.string()); break; }
            case 3: { QV_ASSIGN_OR_RETURN(def.params, read_map(v)); break; }
            case 4: { QV_ASSIGN_OR_RETURN(def.n_data, TabData::read_optional(v)); break; }
            default: { QV_ASSIGN_OR_RETURN(def.k_data, TabData::read_optional(v)); break; }
        }
        return Status::success();
    }));
    return def;
}

Result<MaterialDef> MaterialDef::from_json(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

Result<qv::vec<MaterialDef>> MaterialDef::read_list(json::Input& in) { return read_records<MaterialDef>(in); }

json::Value MaterialDef::to_json() const {
    json::Value out = json::Value::object();
    out.set("name", name);
    // An unset code is written as null, which read maps back to unset.
    out.set("code", code ? json::Value(*code) : json::Value());
    out.set("model", model);
    out.set("params", json::Value(params));
    write_tab("n_data", n_data, out);
    write_tab("k_data", k_data, out);
    return out;
}

Status MaterialDef::validate() const {
    const ParamCheck c{*this};
    // Compared case-sensitively, so "cauchy" falls through to "Unknown model".
    const std::string_view m = model;
    if (m == "Cauchy") {
        // Cauchy: A, B and C must be present numbers of any sign.
        for (const char* k : {"A", "B", "C"}) QV_TRY(c.number(k));
    } else if (m == "Konstant") {
        // Konstant: n must be greater than 0; k may be absent, and if present must be at least 0.
        QV_TRY(c.positive("n"));
        QV_TRY(c.non_negative("k"));
    } else if (m == "Sellmeier" || m == "SellmeierUrbach") {
        // The first two Sellmeier terms are required and positive; the third term is optional and
        // non-negative. The Urbach variant also requires a positive alpha0, Eu and lambda_g.
        for (const char* k : {"B1", "C1", "B2", "C2"}) QV_TRY(c.positive(k));
        for (const char* k : {"B3", "C3"}) QV_TRY(c.non_negative(k));
        if (m == "SellmeierUrbach")
            for (const char* k : {"alpha0", "Eu", "lambda_g"}) QV_TRY(c.positive(k));
    } else if (m == "CauchyUrbach") {
        for (const char* k : {"A", "B", "C"}) QV_TRY(c.number(k));
        // CauchyUrbach: the Cauchy numbers plus the three positive Urbach parameters.
        for (const char* k : {"alpha0", "Eu", "lambda_g"}) QV_TRY(c.positive(k));
    } else if (m == "TableMaterial") {
        // Only the presence of the n table is required; k_data may be absent, and the table
        // contents are not checked here.
        if (!n_data) return Error("TableMaterial requires n_data");
        for (const char* k : {"n_factor", "k_factor"}) QV_TRY(c.non_negative(k));
    } else {
        return Error(qv::format("Unknown model: {}", model));
    }
    return Status::success();
}

}  // namespace qv::config

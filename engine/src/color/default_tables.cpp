/*
 * Builds the default colour-matching and D65 tables from JSON texts compiled into the binary.
 * read_cmf and read_illum fill the known fields of one record from number lists and skip unknown
 * fields. build_default_tables then checks lengths, wavelength order and finiteness, and repacks
 * the three CMF columns into XYZ rows. default_tables builds them through a MadeOnce holder and
 * throws InternalError if the embedded data fails any check.
 */
#include "color/default_tables.hpp"

#include <cmath>
#include <utility>

#include "core/format.hpp"
#include "core/json/input.hpp"
#include "core/made_once.hpp"

namespace qv::color::tables {
namespace {

#include "color/data/cie_defaults.inc"

struct CmfDefault {
    qv::vec<double> wavelengths, x, y, z;
};

struct IllumDefault {
    qv::vec<double> values, wavelengths;
};

Status read_numbers(json::Input& in, qv::vec<double>& out) {
    // Each element must read as a float64; the first failing element stops the list and its status
    // is returned.
    return in.list([&](json::Input& element) -> Status {
        QV_ASSIGN_OR_RETURN(double v, element.f64());
        out.push_back(v);
        return {};
    });
}

constexpr std::string_view kCmfFields[] = {"wavelengths", "x", "y", "z"};
constexpr json::Record kCmfRecord{"CmfDefault", kCmfFields, 4, json::Unknown::Skip};
constexpr std::string_view kIllumFields[] = {"values", "wavelengths"};
constexpr json::Record kIllumRecord{"IllumDefault", kIllumFields, 2, json::Unknown::Skip};

Result<CmfDefault> read_cmf(std::string_view text) {
    CmfDefault t;
    // Indices follow the kCmfFields order, so fields[f] is the vector for the f-th known name.
    qv::vec<double>* fields[] = {&t.wavelengths, &t.x, &t.y, &t.z};
    Status s = json::read_text(text, [&](json::Input& in) {
        return in.record(kCmfRecord, [&](std::size_t f, json::Input& v) { return read_numbers(v, *fields[f]); });
    });
    if (!s.ok()) return Error("embedded CMF default: invalid JSON: " + s.error().message);
    return t;
}

Result<IllumDefault> read_illum(std::string_view text) {
    IllumDefault t;
    qv::vec<double>* fields[] = {&t.values, &t.wavelengths};
    Status s = json::read_text(text, [&](json::Input& in) {
        return in.record(kIllumRecord, [&](std::size_t f, json::Input& v) { return read_numbers(v, *fields[f]); });
    });
    if (!s.ok()) return Error("embedded D65 default: invalid JSON: " + s.error().message);
    return t;
}

// Strictly increasing (a NaN fails), then finite.
Status check_wavelengths(const qv::vec<double>& wl, std::string_view which) {
    for (std::size_t i = 1; i < wl.size(); ++i)
        if (!(wl[i] > wl[i - 1])) return Error(format("embedded {} default: wavelengths not strictly increasing.", which));
    for (double w : wl)
        if (!std::isfinite(w)) return Error(format("embedded {} default: non-finite wavelength.", which));
    return {};
}

}  // namespace

Result<DefaultTables> build_default_tables(std::string_view cmf_json, std::string_view d65_json) {
    QV_ASSIGN_OR_RETURN(CmfDefault cmf, read_cmf(cmf_json));
    QV_ASSIGN_OR_RETURN(IllumDefault d65, read_illum(d65_json));
    const std::size_t n = cmf.wavelengths.size();
    // All three CMF columns must match the wavelength count, and that count must be non-zero.
    if (n == 0 || cmf.x.size() != n || cmf.y.size() != n || cmf.z.size() != n)
        return Error("embedded CMF default: column length mismatch.");
    if (d65.wavelengths.empty() || d65.values.size() != d65.wavelengths.size())
        return Error("embedded D65 default: column length mismatch.");
    QV_TRY(check_wavelengths(cmf.wavelengths, "CMF"));
    QV_TRY(check_wavelengths(d65.wavelengths, "D65"));
    // Every table value, flat: x, then y, then z, then the illuminant.
    std::size_t flat = 0;
    // flat counts across the four columns in this order; with 3 CMF rows, the first illuminant
    // value is flat index 9.
    for (const qv::vec<double>* column : {&cmf.x, &cmf.y, &cmf.z, &d65.values})
        for (double v : *column) {
            if (!std::isfinite(v)) return Error(format("embedded default: non-finite table value at flat index {}.", flat));
            ++flat;
        }
    DefaultTables t;
    t.cmf_wavelengths = std::move(cmf.wavelengths);
    t.cmf_xyz.reserve(n);
    // Each wavelength becomes one Triple (x[i], y[i], z[i]), so cmf_xyz has exactly n rows.
    for (std::size_t i = 0; i < n; ++i) t.cmf_xyz.push_back({cmf.x[i], cmf.y[i], cmf.z[i]});
    t.d65_wavelengths = std::move(d65.wavelengths);
    t.d65_values = std::move(d65.values);
    return t;
}

namespace {
constinit MadeOnce<DefaultTables> the_tables;
}  // namespace

const DefaultTables& default_tables() {
    return the_tables.get([] {
        auto built = build_default_tables(kCmfDefaultJson, kD65DefaultJson);
        // A build failure is thrown, not returned, so default_tables hands back only a reference
        // to tables that passed every check.
        if (!built.ok())
            throw InternalError("embedded CIE defaults are sync-checked: \"" + built.error().message + "\"");
        return std::move(built).value();
    });
}

}  // namespace qv::color::tables

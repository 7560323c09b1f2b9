/*
 * Reads, writes and checks the JSON form of one group record. The record reader hands each field
 * it meets to a callback as an index into kFields, and the callback sends it by index range: 0 is
 * the name, 1 to 7 the seven floats (through a pointer table), 8 and 9 the masks, 10 to 15 the
 * error-law codes and 16 to 21 the parameter records. to_json walks the same ranges back out, so
 * kFields, both float lists and the index constants must change together. Reading checks only JSON
 * kinds; validate then judges mask lengths, mask contents and codes.
 */
#include "config/group_row.hpp"

#include <string_view>

#include "config/record_list.hpp"
#include "core/format.hpp"
#include "structure/enums.hpp"

namespace qv::config {

namespace {

// The position of each key is its field index for read and to_json, so reordering it remaps every
// member.
constexpr std::string_view kFields[] = {
    "name",
    "thick_factor",
    "thick_summand",
    "n_factor",
    "k_factor",
    "inh_delta_summand",
    "roughness_summand",
    "interface_summand",
    "error_mask",
    "optimization_mask",
    "thickness_error_type",
    "n_error_type",
    "k_error_type",
    "inh_delta_error_type",
    "roughness_error_type",
    "interface_error_type",
    "thickness_error_params",
    "inh_delta_error_params",
    "roughness_error_params",
    "interface_error_params",
    "n_error_params",
    "k_error_params",
};
constexpr json::Record kRecord{"GroupRow", kFields, 1};
// Boundaries of the index ranges. For example, f = 12 ("k_error_type") gives error_types[12 - 10]
// = error_types[2], and f = 18 ("roughness_error_params") gives error_params[2], which is the
// roughness slot in the parameter order.
constexpr std::size_t kFirstFloat = 1, kErrorMask = 8, kOptMask = 9, kFirstType = 10, kFirstParams = 16;

// Accepts a list of any length; a single non-integer entry fails the whole read. Length and values
// are left to validate.
Result<qv::vec<std::int32_t>> read_mask(json::Input& in) {
    qv::vec<std::int32_t> out;
    QV_TRY(in.list([&](json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(const std::int32_t x, e.i32());
        out.push_back(x);
        return Status::success();
    }));
    return out;
}

json::Value mask_json(const qv::vec<std::int32_t>& mask) {
    json::Value out = json::Value::array();
    for (std::int32_t x : mask) out.push(x);
    return out;
}

}  // namespace

qv::vec<std::int32_t> d_mask6() { return qv::vec<std::int32_t>(6, 0); }
qv::vec<std::int32_t> d_mask7() { return qv::vec<std::int32_t>(7, 1); }

Result<GroupRow> GroupRow::read(json::Input& in) {
    GroupRow row;
    // Same order as kFields[1..7]. For example, f = 3 ("n_factor") lands on floats[2], which is
    // &row.n_factor.
    double* floats[] = {&row.thick_factor,      &row.thick_summand,     &row.n_factor,         &row.k_factor,
                        &row.inh_delta_summand, &row.roughness_summand, &row.interface_summand};
    QV_TRY(in.record(kRecord, [&](std::size_t f, json::Input& v) -> Status {
        if (f == 0) {
            QV_ASSIGN_OR_RETURN(row.name, v.string());
        } else if (f < kErrorMask) {
            QV_ASSIGN_OR_RETURN(*floats[f - kFirstFloat], v.f64());
        } else if (f == kErrorMask) {
            QV_ASSIGN_OR_RETURN(row.error_mask, read_mask(v));
        } else if (f == kOptMask) {
            QV_ASSIGN_OR_RETURN(row.optimization_mask, read_mask(v));
        } else if (f < kFirstParams) {
            QV_ASSIGN_OR_RETURN(row.error_types[f - kFirstType], v.i32());
        } else {
            QV_ASSIGN_OR_RETURN(row.error_params[f - kFirstParams], ErrorParamsCfg::read(v));
        }
        return Status::success();
    }));
    return row;
}

Result<GroupRow> GroupRow::from_json(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

Result<qv::vec<GroupRow>> GroupRow::read_list(json::Input& in) { return read_records<GroupRow>(in); }

json::Value GroupRow::to_json() const {
    json::Value out = json::Value::object();
    out.set("name", name);
    const double floats[] = {thick_factor,      thick_summand,     n_factor,         k_factor,
                             inh_delta_summand, roughness_summand, interface_summand};
    // Pairs floats[i] with kFields[1 + i], the same pairing that read uses.
    for (std::size_t i = 0; i < std::size(floats); ++i) out.set(kFields[kFirstFloat + i], floats[i]);
    out.set("error_mask", mask_json(error_mask));
    out.set("optimization_mask", mask_json(optimization_mask));
    for (std::size_t i = 0; i < 6; ++i) out.set(kFields[kFirstType + i], error_types[i]);
    for (std::size_t i = 0; i < 6; ++i) out.set(kFields[kFirstParams + i], error_params[i].to_json());
    return out;
}

Status GroupRow::validate() const {
    // Quoted once and reused in every message.
    const std::string q = qv::quoted(name);
    if (error_mask.size() != 6) return Error(qv::format("group {}: error_mask needs 6 entries.", q));
    // Starts true only for exactly seven entries, and the loop keeps it true only while every
    // entry is 0 or 1. For example, seven entries with one 2 fail, and six ones fail.
    bool binary = optimization_mask.size() == 7;
    for (std::int32_t x : optimization_mask) binary = binary && (x == 0 || x == 1);
    if (!binary) return Error(qv::format("group {}: optimization_mask must be 7 binary entries.", q));
    for (std::size_t i = 0; i < 6; ++i) {
        // Each code is judged by the structure enum's own conversion. The message names the
        // channel in kErrorTypeChannels order, which matches error_types.
        if (!structure::error_type_from_i32(error_types[i]).ok())
            return Error(qv::format("group {}: {} error type must be 0, 1 or 2.", q, kErrorTypeChannels[i]));
    }
    return Status::success();
}

}  // namespace qv::config

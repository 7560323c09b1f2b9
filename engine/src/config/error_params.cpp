/*
 * Reads, writes and converts the eight error-law numbers of one channel. kFields fixes one field
 * order, and read's slot table, to_json's value list and to_core's initialiser all follow it. This
 * lets the index f handed to the record callback select the matching member.
 */
#include "config/error_params.hpp"

namespace qv::config {

namespace {

constexpr std::string_view kFields[] = {"abs_mean_delta_g", "abs_std_dev",  "rel_mean_delta_g", "rel_std_dev",
                                        "abs_mean_delta_h", "abs_variance", "rel_mean_delta_h", "rel_variance"};
constexpr json::Record kRecord{"ErrorParamsCfg", kFields, 0};

}  // namespace

Result<ErrorParamsCfg> ErrorParamsCfg::read(json::Input& in) {
    ErrorParamsCfg p;
    double* slots[] = {&p.abs_mean_delta_g, &p.abs_std_dev,  &p.rel_mean_delta_g, &p.rel_std_dev,
                       &p.abs_mean_delta_h, &p.abs_variance, &p.rel_mean_delta_h, &p.rel_variance};
    // Keys missing from the input keep the struct's defaults; a present key that does not read as
    // f64 ends the read with that error.
    QV_TRY(in.record(kRecord, [&](std::size_t f, json::Input& v) -> Status {
        QV_ASSIGN_OR_RETURN(*slots[f], v.f64());
        return Status::success();
    }));
    return p;
}

json::Value ErrorParamsCfg::to_json() const {
    const double values[] = {abs_mean_delta_g, abs_std_dev,  rel_mean_delta_g, rel_std_dev,
                             abs_mean_delta_h, abs_variance, rel_mean_delta_h, rel_variance};
    json::Value out = json::Value::object();
    for (std::size_t i = 0; i < std::size(kFields); ++i) out.set(kFields[i], values[i]);
    return out;
}

structure::ErrorParams ErrorParamsCfg::to_core() const {
    // The initialiser is positional, so it relies on ErrorParams declaring its members in this
    // same order.
    return {abs_mean_delta_g, abs_std_dev, rel_mean_delta_g, rel_std_dev,
            abs_mean_delta_h, abs_variance, rel_mean_delta_h, rel_variance};
}

}  // namespace qv::config

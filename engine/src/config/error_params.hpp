// `ErrorParamsCfg`: the eight error-law numbers of one channel of a group row,
// every key optional. Its defaults are the record's own (rel_variance 0.0,
// where the core group's standard set holds 1.0).
#pragma once

#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "structure/group.hpp"

namespace qv::config {

struct ErrorParamsCfg {
    double abs_mean_delta_g = 0.0;
    double abs_std_dev = 0.01;
    double rel_mean_delta_g = 0.0;
    double rel_std_dev = 1.0;
    double abs_mean_delta_h = 0.0;
    double abs_variance = 0.01;
    double rel_mean_delta_h = 0.0;
    double rel_variance = 0.0;

    bool operator==(const ErrorParamsCfg&) const = default;

    static Result<ErrorParamsCfg> read(json::Input& in);
    json::Value to_json() const;  // all eight keys, non-finite as null
    structure::ErrorParams to_core() const;
};

}  // namespace qv::config

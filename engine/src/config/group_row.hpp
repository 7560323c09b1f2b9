// `GroupRow`: the configuration record of one group (factors, summands, error
// and optimisation switches, error-law codes and parameters), the JSON face of
// a core `Group`. The six channels come in three fixed orders: codes
// (thickness, n, k, inh_delta, roughness, interface), parameter records
// (thickness, inh_delta, roughness, interface, n, k) and error-mask positions
// (thickness, n, k, roughness, inh_delta, interface).
#pragma once

#include <array>
#include <cstdint>

#include "config/error_params.hpp"
#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::config {

qv::vec<std::int32_t> d_mask6();  // six zeros
qv::vec<std::int32_t> d_mask7();  // seven ones

struct GroupRow {
    qv::str name;
    double thick_factor = 1.0;
    double thick_summand = 0.0;
    double n_factor = 1.0;
    double k_factor = 1.0;
    double inh_delta_summand = 0.0;
    double roughness_summand = 0.0;
    double interface_summand = 0.0;
    qv::vec<std::int32_t> error_mask = d_mask6();
    qv::vec<std::int32_t> optimization_mask = d_mask7();
    // thickness, n, k, inh_delta, roughness, interface
    std::array<std::int32_t, 6> error_types{};
    // thickness, inh_delta, roughness, interface, n, k
    std::array<ErrorParamsCfg, 6> error_params{};

    bool operator==(const GroupRow&) const = default;

    static Result<GroupRow> read(json::Input& in);
    static Result<GroupRow> from_json(const json::Value& v);
    static Result<qv::vec<GroupRow>> read_list(json::Input& in);

    json::Value to_json() const;  // all 22 keys
    Status validate() const;
};

// Labels of the error-law codes, in their order.
inline constexpr std::array<const char*, 6> kErrorTypeChannels = {"thickness", "n", "k", "inh_delta", "roughness",
                                                                  "interface"};

}  // namespace qv::config

// `Group`: everything that perturbs the layers of one material, the
// deterministic factors and summands and, per error channel, a law with its
// parameters and a mask switch for random draws.
//
// Channels and the three orders they are listed in (each part of the record):
//   error_mask        thickness, n, k, roughness, inh_delta, interface
//   error types       thickness, n, k, inh_delta, roughness, interface
//   parameter sets    thickness, inh_delta, roughness, interface, n, k
//
// Error laws (`apply_error` on a value x, ErrorParams p):
//   a_g = gauss(p.abs_mean_delta_g, p.abs_std_dev) is always drawn first;
//   Gaussian (0)  (x + a_g) + x r_g,            r_g = gauss(rel_mean_delta_g, rel_std_dev)
//   Uniform  (1)  (x + a_u) + x r_u,            a_u, r_u uniform in [-h, h), h = abs_variance, rel_variance
//   Both     (2)  (((x + a_g) + x r_g) + a_u) + x r_u
// A draw whose spread is unusable (sd not finite and > 0; h not > 0 or 2h not
// finite) gives its mean (or 0) and consumes no random output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/borrow_cell.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "structure/enums.hpp"
#include "structure/validation.hpp"

namespace qv::structure {

struct ErrorParams {
    double abs_mean_delta_g = 0.0;  // mean of the absolute Gaussian draw
    double abs_std_dev = 0.01;      // its standard deviation
    double rel_mean_delta_g = 0.0;  // mean of the relative Gaussian draw
    double rel_std_dev = 1.0;       // its standard deviation
    double abs_mean_delta_h = 0.0;  // carried only; no law reads it
    double abs_variance = 0.01;     // half-width of the absolute uniform draw
    double rel_mean_delta_h = 0.0;  // carried only
    double rel_variance = 1.0;      // half-width of the relative uniform draw

    static ErrorParams standard() { return {}; }
    static ErrorParams roughness_set() { return {0.0, 0.001, 0.0, 1.0, 0.0, 0.001, 0.0, 1.0}; }

    // Numerically equal field by field (0 == -0; NaN equals nothing).
    bool operator==(const ErrorParams&) const = default;

    // An object with the eight keys (further keys passed over), or a list of
    // eight numbers in field order.
    static Result<ErrorParams> read(json::Input& in);
    static Result<ErrorParams> deserialize(const json::Value& v);
    json::Value to_json() const;
};

// The six error channels by name.
enum class Channel : std::uint8_t { Thickness, N, K, Roughness, InhDelta, Interface };

struct Group {
    std::string group_name;
    double thick_factor = 1.0;
    double thick_summand = 0.0;       // nm, added after the factor
    double n_factor = 1.0;
    double k_factor = 1.0;
    double inh_delta_summand = 0.0;
    double roughness_summand = 0.0;   // nm
    double interface_summand = 0.0;   // nm
    std::array<std::int32_t, 6> error_mask{};  // thickness, n, k, roughness, inh_delta, interface
    std::array<std::int32_t, 7> optimization_mask{1, 1, 1, 1, 1, 1, 1};
    ErrorType thickness_error_type = ErrorType::Gaussian;
    ErrorType n_error_type = ErrorType::Gaussian;
    ErrorType k_error_type = ErrorType::Gaussian;
    ErrorType inh_delta_error_type = ErrorType::Gaussian;
    ErrorType roughness_error_type = ErrorType::Gaussian;
    ErrorType interface_error_type = ErrorType::Gaussian;
    ErrorParams thickness_error_params;
    ErrorParams inh_delta_error_params;
    ErrorParams roughness_error_params = ErrorParams::roughness_set();
    ErrorParams interface_error_params;
    ErrorParams n_error_params;
    ErrorParams k_error_params;

    Group() = default;
    explicit Group(std::string name) : group_name(std::move(name)) {}

    bool operator==(const Group&) const = default;

    // The implicit identity group of a material without a group.
    static Group default_group() { return Group("_default_"); }

    // Factor domains and the optimisation mask; all issues blocking.
    Issues validate() const;

    bool masked(Channel c) const { return error_mask[mask_index(c)] != 0; }
    ErrorType& error_type(Channel c);
    ErrorType error_type(Channel c) const { return const_cast<Group*>(this)->error_type(c); }
    ErrorParams& error_params(Channel c);
    const ErrorParams& error_params(Channel c) const { return const_cast<Group*>(this)->error_params(c); }

    static std::size_t mask_index(Channel c) { return static_cast<std::size_t>(c); }
};

// Channel of an exact, case-sensitive name ("thickness", "n", "k",
// "roughness", "inh_delta", "interface"), or none.
std::optional<Channel> channel_from_name(std::string_view name);

// A group shared by structures and Python objects on one thread.
using GroupCell = BorrowCell<Group>;
using SharedGroup = std::shared_ptr<GroupCell>;

inline SharedGroup make_shared_group(Group g) { return std::make_shared<GroupCell>(std::move(g)); }

}  // namespace qv::structure

// `ValidationIssue`, the one currency of every check of the coating model,
// and the general issue gate. Issue lists keep the order in which the checks
// ran; every consumer keeps that order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::structure {

struct ValidationIssue {
    std::string message;  // the full text, with the producing check's context in front
    bool warning = false; // true: never blocks

    static ValidationIssue blocking(std::string m) { return {std::move(m), false}; }
    static ValidationIssue warn(std::string m) { return {std::move(m), true}; }

    // Success when no issue blocks (warnings are not reported); otherwise
    // "{prefix}: {n} blocking issue(s): {m1}; {m2}; ..." over the blocking
    // issues in their order.
    static Status gate(std::string_view prefix, std::span<const ValidationIssue> issues);

    bool operator==(const ValidationIssue&) const = default;
};

using Issues = qv::vec<ValidationIssue>;

}  // namespace qv::structure

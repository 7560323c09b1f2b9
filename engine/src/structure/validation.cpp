/*
 * Implements the issue gate. Warnings are skipped, and the blocking messages are joined with "; "
 * in their order.
 */
#include "structure/validation.hpp"

#include "core/format.hpp"

namespace qv::structure {

Status ValidationIssue::gate(std::string_view prefix, std::span<const ValidationIssue> issues) {
    std::string joined;
    std::size_t count = 0;
    for (const ValidationIssue& issue : issues) {
        if (issue.warning) continue;
        if (count > 0) joined += "; ";
        joined += issue.message;
        ++count;
    }
    // An empty list, or a list of only warnings, gives success.
    if (count == 0) return {};
    return Error(format("{}: {} blocking issue(s): {}", prefix, count, joined));
}

}  // namespace qv::structure

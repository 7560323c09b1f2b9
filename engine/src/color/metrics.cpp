/*
 * Accepts two batch lengths that are equal, or where either side has one row.
 */
#include "color/metrics.hpp"

#include "core/format.hpp"

namespace qv::color::metrics {

Status check_broadcast(std::size_t n1, std::size_t n2) {
    if (n1 != n2 && n1 != 1 && n2 != 1) return Error(format("shapes {} and {} are not broadcastable", n1, n2));
    return {};
}

}  // namespace qv::color::metrics

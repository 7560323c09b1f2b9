/*
 * Builds an OscTable as a view over the given values, without copying them, and fails on a shape
 * whose rows x cols product is missing from checked_mul or differs from the value count.
 */
#include "materials/common.hpp"

#include <limits>

#include "core/checked.hpp"

namespace qv::materials {

OscTable::OscTable(std::span<const double> values, std::size_t rows, std::size_t cols)
    : values_(values), rows_(rows), cols_(cols) {
    const auto cells = checked_mul(rows, cols);
    check(cells && values.size() == *cells, "OscTable: values do not fill rows x cols");
}

}  // namespace qv::materials

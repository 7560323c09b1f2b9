#include "materials/common.hpp"

#include <limits>

namespace qv::materials {

OscTable::OscTable(std::span<const double> values, std::size_t rows, std::size_t cols)
    : values_(values), rows_(rows), cols_(cols) {
    const bool overflow = cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols;
    check(!overflow && values.size() == rows * cols, "OscTable: values do not fill rows x cols");
}

}  // namespace qv::materials

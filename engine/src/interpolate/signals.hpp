// A set of signals sampled at common points: r rows of n values, row-major
// without gaps (row s holds signal s). The interpolator's data and its
// Hermite slopes both have this shape.
#pragma once

#include <cstddef>
#include <span>

#include "core/checked.hpp"
#include "core/alloc.hpp"
#include "core/internal_error.hpp"

namespace qv::interpolate {

struct Signals {
    std::size_t rows = 0;
    std::size_t cols = 0;
    qv::vec<double> values;  // rows * cols

    Signals() = default;
    Signals(std::size_t rows_, std::size_t cols_, qv::vec<double> values_)
        : rows(rows_), cols(cols_), values(std::move(values_)) {
        const auto total = checked_mul(rows, cols);
        check(total && *total == values.size(), "signals: rows * cols does not match the values");
    }
    // rows x cols zeros.
    static Signals zeros(std::size_t rows, std::size_t cols) {
        const auto total = checked_mul(rows, cols);
        check(total.has_value(), "signals: rows * cols overflows");
        return Signals(rows, cols, qv::vec<double>(*total, 0.0));
    }

    std::span<const double> row(std::size_t s) const {
        if (s >= rows) throw_index_error(s, rows);
        return {values.data() + s * cols, cols};
    }
    std::span<double> row(std::size_t s) {
        if (s >= rows) throw_index_error(s, rows);
        return {values.data() + s * cols, cols};
    }
};

}  // namespace qv::interpolate

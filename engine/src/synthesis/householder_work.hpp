// What the pool sizes the Householder factorisations' parts from: one
// thread's time per entry a reflection updates, and the parts the later
// columns of a reflection's update go in.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/pool.hpp"

namespace qv::synthesis::detail {

// One thread's time per entry of a reflection's update (a multiply-add of
// the dot product and one of the update, eight lanes at a time; a 6000 x 16
// factorisation, about 6000 x 16 x 16 entries, takes about 0.3 ms on one
// thread, bench/bench_qr.py): the pool sizes a panel's update of the later
// columns and a merge of two triangles from it (a tall-skinny QR's blocks
// from their own measured time a row, tall_skinny_qr.cpp).
inline constexpr double kReflectNsPerEntry = 0.25;
// Columns of a part are a multiple of this, so that the parts' inner loops
// run whole vector lanes and two parts share few cache lines of a row.
inline constexpr std::size_t kPartColumns = 32;

// The work of a reflection's update of `later` columns over `rows` rows.
inline pool::Work update_work(std::size_t rows, std::size_t later) {
    return pool::Work{static_cast<double>(rows) * static_cast<double>(later) * kReflectNsPerEntry};
}

// How many parts the `later` columns of a reflection over `rows` rows go in:
// 1 (the calling thread alone) for small updates, at most one per thread.
inline std::size_t column_parts(std::size_t rows, std::size_t later) {
    const std::size_t by_lanes = later / kPartColumns;
    return std::max<std::size_t>(1, std::min(by_lanes, pool::threads_for(update_work(rows, later))));
}

}  // namespace qv::synthesis::detail

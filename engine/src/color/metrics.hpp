// Pairing of two Lab batches for the colour differences: equal row counts
// pair row by row, a single row on either side is paired with every row of
// the other (one-against-many broadcasting). From 50000 results the pairs are
// evaluated on the worker pool; every result depends on its own pair only, so
// the serial and parallel paths agree bit for bit.
#pragma once

#include <cstddef>
#include <span>

#include "color/common.hpp"
#include "core/alloc.hpp"
#include "core/pool.hpp"
#include "core/result.hpp"

namespace qv::color::metrics {

inline constexpr std::size_t kParallelThreshold = 50000;

// Nothing, or "shapes {n1} and {n2} are not broadcastable".
Status check_broadcast(std::size_t n1, std::size_t n2);

// metric(lab1[i or 0], lab2[i or 0]) for every result index.
template <class Metric>
Result<Buffer<double>> map_pairs(std::span<const Triple> lab1, std::span<const Triple> lab2, Metric&& metric) {
    QV_TRY(check_broadcast(lab1.size(), lab2.size()));
    const std::size_t n = lab1.size() == lab2.size() ? lab1.size() : (lab1.size() == 1 ? lab2.size() : lab1.size());
    const std::size_t step1 = lab1.size() == n ? 1 : 0;
    const std::size_t step2 = lab2.size() == n ? 1 : 0;
    Buffer<double> out(n);
    double* dst = out.data();
    pool::for_chunks(n, kParallelThreshold, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) dst[i] = metric(lab1[i * step1], lab2[i * step2]);
    });
    return out;
}

}  // namespace qv::color::metrics

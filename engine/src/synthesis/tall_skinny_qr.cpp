#include "synthesis/tall_skinny_qr.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/checked.hpp"
#include "core/internal_error.hpp"
#include "core/pool.hpp"
#include "synthesis/householder_lanes.hpp"
#include "synthesis/householder_qr.hpp"
#include "synthesis/triangle_merge.hpp"

namespace qv::synthesis {

namespace {

using detail::TsqrBlocks;

// Bytes of a block's rows (see tsqr_block_rows).
constexpr std::size_t kBlockBytes = std::size_t{32} << 10;

// The blocks of a tall-skinny QR and its buffers' sizes (in doubles): a
// factor per block and a copy per slot (a thread working on a block).
struct BlockPlan {
    std::size_t blocks, largest;  // largest: rows of the largest block, diagonal rows included
    std::size_t slots, factor_entries, copy_entries;
};

std::size_t padded_stride(std::size_t cols);

BlockPlan plan_blocks(std::size_t rows, std::size_t cols, bool diagonal, std::size_t threads) {
    const std::size_t per = tsqr_block_rows(cols);
    const std::size_t blocks = std::max<std::size_t>(1, rows / per);
    const std::size_t largest = (rows + blocks - 1) / blocks + (diagonal ? cols : 0);
    const std::size_t slots = std::max<std::size_t>(1, std::min(blocks, threads));
    return {blocks, largest, slots, size_mul(blocks, cols, padded_stride(cols)),
            size_mul(slots, largest, padded_stride(cols))};
}

// Row stride of a block's copy: the columns, the right-hand side and zeros
// up to a whole number of the panel kernel's column groups, so that every
// group a panel updates is a whole one.
std::size_t padded_stride(std::size_t cols) {
    return size_mul((size_add(cols, detail::kPanelColumns) / detail::kPanelColumns), detail::kPanelColumns);
}

// First row of block i of `blocks` over `rows` rows (an even share).
std::size_t block_start(std::size_t i, std::size_t blocks, std::size_t rows) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(rows) * i) / blocks);
}

// The matrix of one factorisation: A diag(scale) (rows x n) stacked on
// diag(diagonal), with b.
struct TsqrInput {
    std::span<const double> a, b;
    std::size_t rows, n;
    std::span<const double> scale, diagonal;
};

void check_arguments(const TsqrInput& in, const TsqrBlocks& blocks, std::size_t r_size, std::size_t qtb_size) {
    const std::size_t n = in.n;
    if (blocks.rows != in.rows || blocks.cols != n || blocks.diagonal != !in.diagonal.empty())
        throw InternalError("tall_skinny_qr: work sized for another shape");
    check(in.a.size() >= in.rows * n, "tall_skinny_qr: matrix smaller than rows x cols");
    check(in.b.size() >= in.rows, "tall_skinny_qr: right-hand side shorter than rows");
    check(r_size >= n * n, "tall_skinny_qr: factor smaller than cols x cols");
    check(qtb_size >= n, "tall_skinny_qr: Q^T b shorter than cols");
    if (!in.scale.empty()) check(in.scale.size() >= n, "tall_skinny_qr: scale shorter than cols");
    if (!in.diagonal.empty()) check(in.diagonal.size() >= n, "tall_skinny_qr: diagonal shorter than cols");
}

bool any_failed(const TsqrBlocks& blocks) {
    return std::find(blocks.failed.begin(), blocks.failed.end(), 1) != blocks.failed.end();
}

// Block blk's rows copied into m (row stride `stride`), scaled, with the
// right-hand side as column n and zeros after it; the diagonal rows after
// the last block's. Its rows.
std::size_t copy_block(const TsqrInput& in, const TsqrBlocks& blocks, std::size_t blk, double* m,
                       std::size_t stride) {
    const std::size_t n = in.n;
    const std::size_t r0 = block_start(blk, blocks.blocks, in.rows), r1 = block_start(blk + 1, blocks.blocks, in.rows);
    const bool with_diagonal = blk + 1 == blocks.blocks && !in.diagonal.empty();
    const std::size_t own = r1 - r0, height = own + (with_diagonal ? n : 0);
    for (std::size_t i = 0; i < own; ++i) {
        const double* src = in.a.data() + (r0 + i) * n;
        double* dst = m + i * stride;
        if (in.scale.empty()) std::copy(src, src + n, dst);
        else
            for (std::size_t j = 0; j < n; ++j) dst[j] = src[j] * in.scale[j];
        dst[n] = in.b[r0 + i];
        std::fill(dst + n + 1, dst + stride, 0.0);
    }
    if (with_diagonal) {
        std::fill(m + own * stride, m + height * stride, 0.0);
        for (std::size_t j = 0; j < n; ++j) m[(own + j) * stride + j] = in.diagonal[j];
    }
    return height;
}

// One thread's time a row of a factorisation of n columns, copy included
// (lsq_tsqr_seconds, 1 to 100 columns over 2000 to 24000 rows): about 10 +
// 1.5 n + 0.07 n^2 ns for whole panels, and a last panel of r < kPanel
// columns, factored column by column, about 10 + 9 r ns more. A 6000 x 6
// factorisation takes about 0.45 ms, eight times what its n^2 entries
// suggest; a 6000 x 40 one about 1.2 ms.
double factor_ns_per_row(std::size_t n) {
    const double c = static_cast<double>(n);
    const std::size_t r = n % detail::kPanel;
    return 10.0 + 1.5 * c + 0.07 * c * c + (r == 0 ? 0.0 : 10.0 + 9.0 * static_cast<double>(r));
}

// A factorisation's blocks on one thread.
pool::Work factor_work(const TsqrInput& in) {
    return pool::Work{static_cast<double>(in.rows) * factor_ns_per_row(in.n)};
}

// Block blk copied into `copy` and factored there; its R and the head of its
// Q^T b kept as the merges take them: in the block's own row layout, zeros
// below the diagonal and after column n.
void factor_block(const TsqrInput& in, TsqrBlocks& blocks, std::size_t blk, double* copy, bool split) {
    const std::size_t n = in.n, stride = padded_stride(n);
    const std::size_t height = copy_block(in, blocks, blk, copy, stride);
    if (height < n) throw InternalError("tall_skinny_qr: a block shorter than its columns");
    blocks.failed[blk] = !detail::factor_in_place(copy, stride, nullptr, height, n, detail::Spent::Keep, split).ok();
    double* rb = blocks.r.data() + blk * n * stride;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < stride; ++j) rb[i * stride + j] = j >= i && j <= n ? copy[i * stride + j] : 0.0;
}

// The parts a factorisation's blocks are spread over: one per thread the
// work pays for, at most one per block and per copy slot.
std::size_t factor_parts(const TsqrInput& in, const TsqrBlocks& blocks) {
    return std::max<std::size_t>(1, std::min({blocks.blocks, blocks.slots, pool::threads_for(factor_work(in))}));
}

// The pairwise reduction's pairs at distance s: block i (a multiple of 2s)
// takes in block i + s. The same tree for every thread count.
std::size_t pairs_at(std::size_t count, std::size_t dist) { return (count - dist + 2 * dist - 1) / (2 * dist); }

// The parts a merge at distance `dist` splits its later columns into: where
// a level has fewer merges than the threads its work pays for, the threads
// left over (large triangles only).
std::size_t merge_parts(std::size_t count, std::size_t dist, std::size_t n) {
    const std::size_t pairs = pairs_at(count, dist);
    const std::size_t level_threads =
        pool::threads_for(pool::Work{static_cast<double>(pairs) * detail::merge_work_ns(n)});
    return level_threads > 1 && size_mul(n, n, n) >= detail::kMergeSplitWork
               ? std::max<std::size_t>(1, level_threads / pairs)
               : 1;
}

// Each block copied (scaled) into its part's scratch and factored there,
// its R and the head of its Q^T b kept, on `parts` parts at once: each part
// takes the next block left when it has finished its last (a part whose
// thread is held up elsewhere takes fewer), and the part that completes the
// second block of a pair merges it and goes on up the tree while it
// completes pairs, so the merges of finished blocks run while later blocks
// are still factored rather than after the last. The bits of a block or a
// merge do not depend on which part runs it, nor when; a lone part may split
// a block's later columns over the pool. False where a factorisation or a
// merge failed.
bool factor_and_merge(const TsqrInput& in, TsqrBlocks& blocks, std::size_t parts) {
    const std::size_t n = in.n, count = blocks.blocks, stride = padded_stride(n), nn = n * stride;
    const detail::MergeKernels kernels = detail::merge_kernels();
    // Per level: its merges' column parts, and per pair the halves done.
    std::size_t levels = 0;
    while ((std::size_t{1} << levels) < count) ++levels;
    vec<std::size_t> column_parts(levels);
    for (std::size_t l = 0; l < levels; ++l) column_parts[l] = merge_parts(count, std::size_t{1} << l, n);
    vec<std::atomic<std::uint8_t>> halves(levels * count);
    std::atomic<bool> merge_failed{false};
    // Block i complete: the merges it completes, up the tree.
    auto climb = [&](std::size_t i) {
        for (std::size_t l = 0, dist = 1; dist < count; ++l, dist *= 2) {
            const std::size_t first = i - i % (2 * dist);
            // No partner at this level: i is the pair's first block.
            if (first + dist >= count) continue;
            // The first half done leaves the merge to the part of the second.
            if (halves[l * count + first].fetch_add(1, std::memory_order_acq_rel) == 0) return;
            if (!detail::merge_triangles(blocks.r.data() + first * nn, blocks.r.data() + (first + dist) * nn, n,
                                         stride, column_parts[l], kernels)
                     .ok())
                merge_failed.store(true, std::memory_order_relaxed);
            i = first;
        }
    };
    const std::size_t slot_size = blocks.block_rows * stride;
    std::fill(blocks.failed.begin(), blocks.failed.end(), 0);
    std::atomic<std::size_t> next{0};
    pool::for_each(parts, factor_work(in), [&](std::size_t p) {
        double* copy = blocks.copy.data() + p * slot_size;
        for (std::size_t blk = next++; blk < count; blk = next++) {
            factor_block(in, blocks, blk, copy, parts == 1);
            climb(blk);
        }
    });
    return !any_failed(blocks) && !merge_failed.load(std::memory_order_relaxed);
}

}  // namespace

std::size_t tsqr_block_rows(std::size_t cols) {
    const std::size_t c = std::max<std::size_t>(cols, 1);
    return std::max(size_mul(4, c), kBlockBytes / sizeof(double) / c);
}

std::size_t TsqrWork::bytes(std::size_t rows, std::size_t cols, bool diagonal, std::size_t threads) {
    const BlockPlan plan = plan_blocks(rows, cols, diagonal, threads);
    return size_mul(size_add(plan.factor_entries, plan.copy_entries), sizeof(double));
}

void TsqrWork::resize(std::size_t rows, std::size_t cols, bool diagonal) {
    const BlockPlan plan = plan_blocks(rows, cols, diagonal, static_cast<std::size_t>(pool::concurrency()));
    TsqrBlocks& b = blocks_;
    b.rows = rows;
    b.cols = cols;
    b.diagonal = diagonal;
    b.blocks = plan.blocks;
    b.block_rows = plan.largest;
    b.slots = plan.slots;
    b.r.assign(plan.factor_entries, 0.0);
    b.copy.assign(plan.copy_entries, 0.0);
    b.failed.assign(b.blocks, 0);
}

Status tall_skinny_qr(std::span<const double> a, std::span<const double> b, std::size_t rows, std::size_t cols,
                      std::span<const double> scale, std::span<const double> diagonal, TsqrWork& work,
                      std::span<double> r, std::span<double> qtb) {
    if (rows + (diagonal.empty() ? 0 : cols) < cols) return Error(detail::kFewerRowsThanColumns);
    const TsqrInput in{a, b, rows, cols, scale, diagonal};
    TsqrBlocks& blocks = work.blocks_;
    check_arguments(in, blocks, r.size(), qtb.size());
    const std::size_t n = cols, stride = padded_stride(n);
    if (n == 0) return {};
    if (!factor_and_merge(in, blocks, factor_parts(in, blocks))) return Error(detail::kDegenerateColumn);
    // R and the head of Q^T b from the root of the tree (block 0).
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) r[i * n + j] = j >= i ? blocks.r[i * stride + j] : 0.0;
        qtb[i] = blocks.r[i * stride + n];
    }
    // A column with nothing left outside the span of the earlier ones on the
    // whole matrix: what stops the factorisation of the whole.
    for (std::size_t k = 0; k < n; ++k)
        if (!(r[k * n + k] != 0.0)) return Error(detail::kDegenerateColumn);
    return {};
}

}  // namespace qv::synthesis

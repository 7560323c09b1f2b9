// The tall-skinny QR the least-squares loops factor their Jacobians with:
// the rows in blocks factored side by side on the pool (householder_qr.hpp),
// the blocks' triangles merged pairwise in a fixed tree (triangle_merge.hpp),
// only R and the head of Q^T b kept. It fails where the Householder QR of the
// whole matrix would: the loops rely on that failure to fall back on another
// step or to end a run as stalled.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::synthesis {

namespace detail {

// The blocks of a tall-skinny QR for one shape and their storage (TsqrWork's
// contents).
struct TsqrBlocks {
    std::size_t rows = 0, cols = 0, blocks = 0, block_rows = 0, slots = 0;
    bool diagonal = false;
    vec<double> r;               // blocks x cols rows: R, the head of Q^T b as column cols, zeros to a copy's stride
    vec<double> copy;            // slots x (largest block's rows x (cols + 1))
    vec<unsigned char> failed;   // per block: its factorisation or reduction failed
};

}  // namespace detail

// Working storage of tall_skinny_qr for one shape, sized once per run: the
// R factor and the first entries of Q^T b of every block, and a block's copy
// for each part of the rows that runs side by side on the pool.
class TsqrWork {
public:
    // Storage for `rows` x `cols` matrices, with `cols` diagonal rows
    // appended when `diagonal` is set. Sizes that cannot be allocated fail
    // here, as an allocation, before any work.
    void resize(std::size_t rows, std::size_t cols, bool diagonal);
    // The bytes resize holds for that shape with `threads` pool threads.
    static std::size_t bytes(std::size_t rows, std::size_t cols, bool diagonal, std::size_t threads);

private:
    friend Status tall_skinny_qr(std::span<const double>, std::span<const double>, std::size_t, std::size_t,
                                 std::span<const double>, std::span<const double>, TsqrWork&, std::span<double>,
                                 std::span<double>);
    detail::TsqrBlocks blocks_;
};

// R and the first `cols` entries of Q^T b of the rows x cols matrix A diag(scale)
// stacked on diag(diagonal) (rows of zeros on the right-hand side), without
// touching A or b: a tall-skinny QR. The rows go in blocks of a fixed size
// that depends on `cols` alone (tsqr_block_rows), each copied (and scaled)
// into cache and factored by the Householder kernel, the blocks side by side
// on the pool; the diagonal rows follow the last block's. The blocks'
// triangular factors are then reduced pairwise in a fixed binary tree, each
// pair by reflections that see only its two triangles, in panels of columns
// as a block is factored (the later columns of a merge alone on its level
// shared among the pool's threads). The tree and every reflection are the
// same on any thread count, so the bits are too; a
// matrix of one block is factored exactly as householder_qr_in_place
// factors it.
// `scale` and `diagonal` are empty or hold `cols` entries. `r` receives R
// (cols x cols, zeros below the diagonal, signs as the reflections leave
// them), `qtb` the first `cols` entries of Q^T b. Fails with
// "householder_qr: fewer rows than columns" when the stacked matrix has
// fewer rows than columns, and with "householder_qr: degenerate or
// non-finite column" when a square sum on the way is not finite or when a
// column is spent on the whole matrix: a column whose remaining part in one
// block is zero is normal (the block is left as it is there), and only
// a zero on R's diagonal fails, as a column with no part left outside the
// span of the earlier ones would have stopped the factorisation of the whole.
Status tall_skinny_qr(std::span<const double> a, std::span<const double> b, std::size_t rows, std::size_t cols,
                      std::span<const double> scale, std::span<const double> diagonal, TsqrWork& work,
                      std::span<double> r, std::span<double> qtb);

// Rows of tall_skinny_qr's blocks for `cols` columns: a block of about 32
// KiB (within a core's L1 data cache, so the reflections' passes over it
// stay there, and a Jacobian of a few thousand rows makes blocks for every
// thread: with the merges in panels, blocks of 256 KiB were no faster on
// one thread and left threads idle on eight), and at least four times as
// many rows as columns, so that the pairwise reductions (about 2 cols^3 / 3
// operations each) stay small beside the blocks' factorisations.
// A matrix of fewer than twice this many rows is one block; otherwise the
// rows are shared evenly among floor(rows / tsqr_block_rows) blocks.
std::size_t tsqr_block_rows(std::size_t cols);

}  // namespace qv::synthesis

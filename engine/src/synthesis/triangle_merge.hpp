// The tall-skinny QR's reduction step: the QR of two stacked upper-triangular
// factors [Ra; Rb] by reflections that see only the two triangles, in panels
// of columns as a block is factored (householder_panel.hpp), and what the
// pool sizes a level of merges from.
#pragma once

#include <cstddef>

#include "core/result.hpp"
#include "synthesis/householder_work.hpp"

namespace qv::synthesis::detail {

struct MergePanel;

// The builds of the merge kernels the CPU runs, chosen once per
// factorisation: a merge panel's factorisation on its group of columns, and
// its update of the later groups.
struct MergeKernels {
    bool (*panel)(double* ra, double* rb, std::size_t stride, std::size_t n, MergePanel& pn);
    void (*apply)(const MergePanel& pn, double* ra, double* rb, std::size_t c0, std::size_t c1);
};
MergeKernels merge_kernels();

// A merge of two n x n triangles is about n^3 / 2 entry updates.
inline double merge_work_ns(std::size_t n) {
    const double c = static_cast<double>(n);
    return 0.5 * c * c * c * kReflectNsPerEntry;
}
// A merge of at least this many operations (n^3, about 128 columns) splits
// its later columns among the threads its level leaves idle: below it the
// dispatch of each panel's share costs about what it saves.
inline constexpr std::size_t kMergeSplitWork = std::size_t{1} << 21;

// QR of the 2n x n stack of two upper-triangular factors [Ra; Rb], each
// with its right-hand side as column n and zeros after it up to the row
// stride (a whole number of groups of kPanelColumns): R and the first n
// entries of Q^T c into ra (rb is left as scratch). Column k below Ra's
// diagonal is Rb's rows 0..k (the rows of Rb past k are still zero left of
// their diagonal), so its reflection touches row k of Ra and those rows of
// Rb alone, about 2 n^3 / 3 operations for the whole instead of the
// 10 n^3 / 3 of a dense 2n x n factorisation. The columns go in panels of
// kPanel as a block's do: found one by one inside the panel's group, then
// applied to the later groups together, those split into `parts` runs on
// the pool (a merge alone on its level). A column whose part in Rb is zero
// is left as Ra has it (a reflection would only flip the row's sign).
// Fails with "householder_qr: degenerate or non-finite column" where a
// square sum is not finite.
Status merge_triangles(double* ra, double* rb, std::size_t n, std::size_t stride, std::size_t parts,
                       const MergeKernels& kernels);

}  // namespace qv::synthesis::detail

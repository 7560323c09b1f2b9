// The analytic Jacobian of thickness refinement: one simulation with
// thickness derivatives of the curves (the deposits), contracted with the
// sensitivity of every residual to the simulated values it reads. Row i
// belongs to residual i of the refinement's residual function: the rows come
// from the residuals' own walk of the MeritSpec (target_walk.hpp) with a sink
// that differentiates what the residuals' sink scores. Residuals the chain cannot express (phase targets and colour
// demands) make the source decline; the loop then differences the residuals.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/pool.hpp"
#include "merit/residuals.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/lsq_problem.hpp"
#include "synthesis/thickness_refine.hpp"

namespace qv::synthesis {

// The chain-rule terms of some of a Jacobian's rows, row by row: the i-th
// row gathered is residual ids[i], its terms terms[starts[i] .. starts[i +
// 1]), each term's column a grid point.
struct RowTerms {
    qv::vec<JacobianTerm> terms;
    qv::vec<std::size_t> starts;
    qv::vec<std::size_t> ids;
};

// The deposits are read slab by slab (deposit_sweep.hpp), each slab's terms
// added into the rows' sums before the next slab reuses its buffers: no
// deposits of the whole grid are held.
class DepositJacobian final : public JacobianSource {
public:
    // Keeps its own copies of the three; between fills its deposit buffers
    // and its working lists. `same_rows` (borrowed, may be null): a solver
    // of the stack's rows whose index tables every fill reuses.
    DepositJacobian(SmatrixContext ctx, DesignStack stack, qv::vec<Param> params,
                    const smatrix::Solver* same_rows = nullptr);

    Result<JacobianFill> fill(std::span<const double> x, qv::vec<double>& jac) override;

    // The rows' terms and their progress through the slabs of one fill.
    struct Rows {
        RowTerms terms;
        qv::vec<std::size_t> next;      // with the whole grid's curves first: per row, its first term not yet taken
        qv::vec<std::uint8_t> read;     // per block of the grid: read by some term
        std::size_t taken = 0;          // else: the rows that have taken their terms
        std::size_t n_par = 0;          // deposit rows
        // else: the terms of a slab's parts, a list per worker kept from one fill to the next
        std::optional<qv::pool::ScratchSlots<RowTerms>> parts;
    };

private:
    // The stack's parameter rows at x.
    Status set_parameters(std::span<const double> x);
    // Every residual's sums over the deposit rows into `acc` (residual by
    // residual), slab by slab.
    Status contract_rows(std::span<double> acc);
    // J from the deposit rows' sums: a span's column the fraction-weighted
    // sum of its rows'.
    void fold_spans(std::span<double> jac) const;

    SmatrixContext ctx_;
    DesignStack stack_;  // its parameter rows those of the last fill
    qv::vec<Param> params_;
    qv::vec<std::size_t> deposit_rows_;  // parameter by parameter
    bool spans_;                          // some parameter spans rows
    const smatrix::Solver* same_rows_;
    SpareDeposits spare_;
    Rows rows_;
    qv::vec<double> sums_;  // the deposit rows' sums where a parameter spans rows
};

}  // namespace qv::synthesis

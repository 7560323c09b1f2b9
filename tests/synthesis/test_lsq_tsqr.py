"""The tall-skinny QR the least-squares loops factor their Jacobians with:
R and the head of Q^T b against LAPACK (NumPy), the same bits on any thread
count and at every lane width of its kernel, its failures judged on the whole
matrix, and the loops on residual vectors long enough for several blocks
against scipy.optimize.least_squares."""

import numpy as np
import pytest
from scipy.optimize import least_squares

from quorvel import _testhooks as th

# A backward-stable QR agrees with LAPACK's to a few units of rounding times
# the size of the problem (relative to |A|, and |b| for Q^T b).
RTOL_LAPACK = 1e-12

DEGENERATE = "householder_qr: degenerate or non-finite column"
FEWER_ROWS = "householder_qr: fewer rows than columns"

# Rows of a block (a size set by the column count alone).
BLOCK_ROWS_40 = th.lsq_tsqr_block_rows(40)
BLOCK_ROWS_6 = th.lsq_tsqr_block_rows(6)


def _signs(r, r_ref):
    """Row signs mapping LAPACK's R onto ours (a QR is unique up to them)."""
    return np.where(np.diag(r) * np.diag(r_ref) < 0, -1.0, 1.0)


def _check_against_lapack(a, b, r, qtb):
    """R upper-triangular with R^T R = A^T A, R and Q^T b (head) LAPACK's up to row signs."""
    n = a.shape[1]
    assert np.all(np.tril(r, -1) == 0.0), "below the diagonal must be exact zeros"
    q_ref, r_ref = np.linalg.qr(a)
    s = _signs(r, r_ref)
    scale = np.linalg.norm(a)
    np.testing.assert_allclose(r.T @ r, a.T @ a, rtol=0, atol=RTOL_LAPACK * scale**2, err_msg="R^T R")
    np.testing.assert_allclose(r, s[:, None] * r_ref, rtol=0, atol=RTOL_LAPACK * scale, err_msg="R")
    np.testing.assert_allclose(qtb, s * (q_ref.T @ b), rtol=0, atol=RTOL_LAPACK * np.linalg.norm(b),
                               err_msg="Q^T b")
    # The least-squares solution from the factor is LAPACK's.
    x = th.lsq_back_substitute(r, qtb)
    np.testing.assert_allclose(a @ x - b, a @ np.linalg.lstsq(a, b, rcond=None)[0] - b, rtol=0,
                               atol=RTOL_LAPACK * np.linalg.norm(b) * n)


def _block_diagonal(rng, blocks, rows, n):
    """Column j nonzero only in block j % blocks: every block alone is rank-deficient, the whole is not."""
    a = np.zeros((blocks * rows, n))
    for j in range(n):
        blk = j % blocks
        a[blk * rows:(blk + 1) * rows, j] = rng.standard_normal(rows)
    return a


def _cases():
    rng = np.random.default_rng(20261213)
    return [
        pytest.param(rng.standard_normal((60, 9)), id="one-block-60x9"),
        pytest.param(rng.standard_normal((2 * BLOCK_ROWS_40, 40)), id="two-blocks"),
        pytest.param(rng.standard_normal((5 * BLOCK_ROWS_40 + 37, 40)), id="five-uneven-blocks"),
        pytest.param(rng.standard_normal((7 * BLOCK_ROWS_6, 6)) * np.logspace(0, 8, 6), id="seven-blocks-graded"),
        pytest.param(rng.standard_normal((3000, 130)), id="tall-many-columns"),
        pytest.param(_block_diagonal(rng, 4, BLOCK_ROWS_6, 6), id="each-block-rank-deficient"),
        # Whole panels of eight columns with columns spent inside a block.
        pytest.param(_block_diagonal(rng, 3, th.lsq_tsqr_block_rows(20), 20), id="each-block-rank-deficient-wide"),
        # Merges whose columns are shared among the threads.
        pytest.param(rng.standard_normal((9 * th.lsq_tsqr_block_rows(136) + 5, 136)), id="wide-shared-merges"),
        # The right-hand side in a group of its own in the merges.
        pytest.param(rng.standard_normal((3 * th.lsq_tsqr_block_rows(16) + 2, 16)), id="three-blocks-16"),
    ]


@pytest.mark.parametrize("a", _cases())
def test_tsqr_matches_lapack(a):
    b = np.random.default_rng(a.shape[0]).standard_normal(a.shape[0])
    r, qtb = th.lsq_tsqr(a, b)
    _check_against_lapack(a, b, r, qtb)


@pytest.mark.parametrize("m, n", [(60, 9), (2 * BLOCK_ROWS_40 - 1, 40)])
def test_one_block_is_the_householder_qr(m, n):
    """A matrix of one block is factored as householder_qr_in_place factors it, bit for bit."""
    rng = np.random.default_rng(m)
    a, b = rng.standard_normal((m, n)), rng.standard_normal(m)
    r, qtb = th.lsq_tsqr(a, b)
    a_out, qtb_full = th.lsq_qr(a, b)
    np.testing.assert_array_equal(r.view(np.uint64), a_out[:n].view(np.uint64))
    np.testing.assert_array_equal(qtb.view(np.uint64), qtb_full[:n].view(np.uint64))


@pytest.mark.parametrize("m, n", [(9 * BLOCK_ROWS_6 + 5, 6), (6000, 40), (3000, 130)])
def test_scaled_and_augmented_matches_the_stacked_system(m, n):
    """With a column scale and diagonal rows (the trust-region loop's system
    [A diag(s); diag(d)]), the factor of the stacked matrix, with zero
    right-hand side on the diagonal rows."""
    rng = np.random.default_rng(n)
    a, b = rng.standard_normal((m, n)), rng.standard_normal(m)
    scale, diag = rng.uniform(0.1, 3.0, n), rng.uniform(0.0, 5.0, n)
    r, qtb = th.lsq_tsqr(a, b, scale, diag)
    _check_against_lapack(np.vstack([a * scale, np.diag(diag)]), np.concatenate([b, np.zeros(n)]), r, qtb)


@pytest.fixture
def thread_cap():
    """Caps the pool's threads for the test (0 lifts the cap); lifted afterwards."""
    yield th.pool_thread_limit
    th.pool_thread_limit(0)


def _bits(out):
    return [o.view(np.uint64).copy() for o in out]


@pytest.mark.parametrize("m, n", [(7 * BLOCK_ROWS_40 + 11, 40), (24000, 100), (2000, 200), (40000, 3),
                                  (9 * th.lsq_tsqr_block_rows(136) + 5, 136)])
def test_same_bits_on_one_thread_and_all(thread_cap, m, n):
    """The blocks, the tree and every reflection are fixed by the shape: one
    thread, three and all give the same bits (the diagonal case too), also
    where the merges few enough for their level share their later columns
    among the pool's threads (200 and 136 columns)."""
    rng = np.random.default_rng(m + n)
    a, b = rng.standard_normal((m, n)), rng.standard_normal(m)
    d = rng.uniform(0.0, 2.0, n)
    thread_cap(1)
    one = [_bits(th.lsq_tsqr(a, b)), _bits(th.lsq_tsqr(a, b, None, d))]
    for cap in (3, 0, 0):
        thread_cap(cap, spread=True)
        many = [_bits(th.lsq_tsqr(a, b)), _bits(th.lsq_tsqr(a, b, None, d))]
        for ours, ref in zip(many, one):
            for x, y in zip(ours, ref):
                np.testing.assert_array_equal(x, y, err_msg=f"thread cap {cap}")


@pytest.mark.parametrize("m, n, spent", [(60, 9, False), (5 * BLOCK_ROWS_40 + 3, 40, False), (3000, 130, False),
                                          (5 * BLOCK_ROWS_40 + 3, 40, True),
                                          (6 * th.lsq_tsqr_block_rows(16) + 1, 16, True),
                                          (5 * th.lsq_tsqr_block_rows(13) + 2, 13, True),
                                          (4 * BLOCK_ROWS_6 + 3, 6, False)])
def test_same_bits_at_every_lane_width(m, n, spent):
    """The kernel's lanes hold separate columns: the baseline kernel, AVX2 and
    AVX-512F (as far as this CPU runs them) give the same bits (with columns
    zero in some blocks too: reflections left out of a panel, and out of the
    merges where the lower triangle has nothing in a column). The merges'
    right-hand side in a group of its own (16 columns), in the last panel's
    group (13), and in the only, short panel (6)."""
    rng = np.random.default_rng(n)
    a, b = rng.standard_normal((m, n)), rng.standard_normal(m)
    if spent:
        rows = th.lsq_tsqr_block_rows(n)
        a[:rows, 3] = 0.0
        a[2 * rows:, min(12, n - 4)] = 0.0
    d = rng.uniform(0.0, 2.0, n)
    ref = _bits(th.lsq_tsqr(a, b, None, d, lane_width=0))
    for width in th.smatrix_lane_widths():
        for x, y in zip(_bits(th.lsq_tsqr(a, b, None, d, lane_width=width)), ref):
            np.testing.assert_array_equal(x, y, err_msg=f"lane width {width}")


def _several_blocks(rng, n=6):
    return rng.standard_normal((3 * BLOCK_ROWS_6 + 7, n))


def _zero_in_one_block(rng):
    a = _several_blocks(rng)
    a[:BLOCK_ROWS_6, 2] = 0.0
    return a


def _zero_but_one_entry(rng):
    a = _several_blocks(rng)
    a[:, 4] = 0.0
    a[2 * BLOCK_ROWS_6 + 3, 4] = -2.5
    return a


@pytest.mark.parametrize("make", [_zero_in_one_block, _zero_but_one_entry], ids=["zero-in-one-block", "one-entry"])
def test_a_column_zero_in_some_blocks_is_not_degenerate(make):
    """A block's zero column is normal: only the whole matrix decides."""
    rng = np.random.default_rng(17)
    a = make(rng)
    b = rng.standard_normal(a.shape[0])
    r, qtb = th.lsq_tsqr(a, b)
    _check_against_lapack(a, b, r, qtb)


def _zero_column(rng):
    a = _several_blocks(rng)
    a[:, 3] = 0.0
    return a


def _spent_column(rng):
    """Column 1 twice column 0 in the one row where either is nonzero: spent exactly after column 0."""
    a = _several_blocks(rng)
    a[:, :2] = 0.0
    a[2 * BLOCK_ROWS_6 + 1, :2] = [3.0, 6.0]
    return a


def _nan_in_last_block(rng):
    a = _several_blocks(rng)
    a[-2, 5] = np.nan
    return a


def _inf_in_first_block(rng):
    a = _several_blocks(rng)
    a[4, 0] = np.inf
    return a


@pytest.mark.parametrize("spread", [False, True], ids=["as-sized", "every-thread"])
@pytest.mark.parametrize("make", [_zero_column, _spent_column, _nan_in_last_block, _inf_in_first_block],
                         ids=["zero-column", "spent-column", "nan", "inf"])
def test_degenerate_on_the_whole_matrix_fails(thread_cap, make, spread):
    """Also where the blocks are factored and merged side by side on every
    thread."""
    thread_cap(0, spread=spread)
    rng = np.random.default_rng(23)
    a = make(rng)
    with pytest.raises(ValueError) as info:
        th.lsq_tsqr(a, np.zeros(a.shape[0]))
    assert str(info.value) == DEGENERATE


@pytest.mark.parametrize("spread", [False, True], ids=["as-sized", "every-thread"])
@pytest.mark.parametrize("blocks", [1, 2, 4], ids=["in-a-block", "in-a-merge", "in-a-later-merge"])
def test_a_reflector_too_long_for_a_double_fails(thread_cap, blocks, spread):
    """Column 0's square sum is finite (1.2e308) but its reflector's, about
    twice that, is not: the factorisation fails, as for a non-finite sum,
    rather than leaving the column unreflected under a diagonal that says
    otherwise. Two blocks hold 0.6e308 each, so only their merge meets it;
    four hold 0.3e308, so only the merge of the merges does (also where the
    blocks are factored and merged side by side on every thread)."""
    thread_cap(0, spread=spread)
    rows = blocks * BLOCK_ROWS_6 if blocks > 1 else 120
    rng = np.random.default_rng(31)
    a = rng.standard_normal((rows, 6))
    a[:, 0] = np.sqrt(1.2e308 / rows)
    assert np.isfinite(np.sum(a[:, 0] ** 2)) and max(1, rows // BLOCK_ROWS_6) == blocks
    with pytest.raises(ValueError) as info:
        th.lsq_tsqr(a, np.zeros(rows))
    assert str(info.value) == DEGENERATE
    if blocks == 1:
        with pytest.raises(ValueError) as info:
            th.lsq_qr(a, np.zeros(rows))
        assert str(info.value) == DEGENERATE


def test_the_diagonal_rows_hold_a_zero_column():
    """The trust-region loop's unit entry for a column J leaves at zero: the
    diagonal row makes it factorable, as in the stacked matrix."""
    rng = np.random.default_rng(29)
    a = _zero_column(rng)
    b = rng.standard_normal(a.shape[0])
    d = np.zeros(a.shape[1])
    d[3] = 1.0
    r, qtb = th.lsq_tsqr(a, b, None, d)
    _check_against_lapack(np.vstack([a, np.diag(d)]), np.concatenate([b, np.zeros(a.shape[1])]), r, qtb)
    with pytest.raises(ValueError, match=DEGENERATE):
        th.lsq_tsqr(a, b, None, np.zeros(a.shape[1]))


def test_fewer_rows_than_columns():
    """Refused without the diagonal rows; with them the stack is tall enough."""
    a = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 7.0]])
    b = np.array([1.0, -1.0])
    with pytest.raises(ValueError) as info:
        th.lsq_tsqr(a, b)
    assert str(info.value) == FEWER_ROWS
    d = np.array([0.5, 1.0, 2.0])
    r, qtb = th.lsq_tsqr(a, b, None, d)
    _check_against_lapack(np.vstack([a, np.diag(d)]), np.concatenate([b, np.zeros(3)]), r, qtb)


# The loops on a Jacobian of several blocks, as in test_lsq_solvers: trf
# takes scipy trf's iterates (our QR against its SVD, a few ulps per
# iteration), builtin meets scipy lm's minimiser within what ftol leaves.
RTOL_TRF_X = 1e-9
RTOL_LM_X = 1e-6
RTOL_COST = 1e-10
TOLS = dict(ftol=1e-12, xtol=1e-12, gtol=1e-10)


def _tall_tanh(m, n, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((m, n))
    y = a @ np.tanh(rng.uniform(-1.0, 1.0, n)) + 0.05 * rng.standard_normal(m)
    return a, y


# 3000 rows: several blocks of 40 columns at any block size these run with,
# and the instance whose evaluation count scipy's was first checked against
# (with xtol at 1e-12 the last steps are rounding-sized, so another instance
# may end one evaluation apart from scipy's on an equally good point).
@pytest.mark.parametrize("m, n, width", [(max(3000, 3 * BLOCK_ROWS_40 + 1), 40, 3.0), (5 * BLOCK_ROWS_6 + 1, 6, 0.3)])
def test_loops_on_several_blocks_match_scipy(m, n, width):
    a, y = _tall_tanh(m, n, m)
    lb, ub = np.full(n, -width), np.full(n, width)
    x0 = np.zeros(n)
    fun = lambda x: a @ np.tanh(x) - y
    jac = lambda x: a * (1.0 - np.tanh(x) ** 2)
    ref = least_squares(fun, x0, jac, bounds=(lb, ub), method="trf", x_scale=1.0, tr_solver="exact", **TOLS)
    ours = th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": "trf"})
    np.testing.assert_allclose(ours["x"], ref.x, rtol=RTOL_TRF_X, atol=1e-15)
    np.testing.assert_allclose(ours["cost"], 2.0 * ref.cost, rtol=RTOL_COST)
    assert ours["evals"] == ref.nfev
    if width >= 3.0:  # no bound active: the unbounded lm's minimiser
        ref_lm = least_squares(fun, x0, jac, method="lm", **TOLS)
        ours = th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": "builtin"})
        np.testing.assert_allclose(ours["x"], ref_lm.x, rtol=RTOL_LM_X)
        np.testing.assert_allclose(ours["cost"], 2.0 * ref_lm.cost, rtol=RTOL_COST)


def test_loops_with_an_ignored_parameter_on_several_blocks():
    """A parameter the residuals ignore (its column of J zero on every block)
    and one a block ignores: trf factors through its unit diagonal entry and
    reaches scipy trf's minimiser in the others; builtin's QR refuses the
    whole matrix and its normal equations (floored column scale) reach scipy
    lm's. The ignored parameter stays where it started (scipy's trf wanders
    in it, any value being a minimiser, and so takes other steps)."""
    m, n = 3 * BLOCK_ROWS_40 + 543, 40
    a, y = _tall_tanh(m, n, 41)
    a[:, 7] = 0.0
    a[:BLOCK_ROWS_40, 12] = 0.0
    lb, ub, x0 = np.full(n, -3.0), np.full(n, 3.0), np.full(n, 0.25)
    fun = lambda x: a @ np.tanh(x) - y
    jac = lambda x: a * (1.0 - np.tanh(x) ** 2)
    ref = least_squares(fun, x0, jac, bounds=(lb, ub), method="trf", x_scale=1.0, tr_solver="exact", **TOLS)
    ours = th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": "trf"})
    seen = np.arange(n) != 7
    np.testing.assert_allclose(ours["x"][seen], ref.x[seen], rtol=RTOL_LM_X)
    np.testing.assert_allclose(ours["cost"], 2.0 * ref.cost, rtol=RTOL_COST)
    assert ours["x"][7] == 0.25
    ref_lm = least_squares(fun, x0, jac, method="lm", **TOLS)
    ours = th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": "builtin"})
    np.testing.assert_allclose(ours["x"], ref_lm.x, rtol=RTOL_LM_X)
    np.testing.assert_allclose(ours["cost"], 2.0 * ref_lm.cost, rtol=RTOL_COST)
    assert ours["x"][7] == 0.25


@pytest.mark.parametrize("optimizer", ["trf", "builtin"])
def test_loops_give_the_same_bits_on_one_thread_and_all(thread_cap, optimizer):
    """A Jacobian of several blocks and several parts of its column sums:
    the run's point, cost and evaluations are the same on any thread count."""
    m, n = 5 * BLOCK_ROWS_40 + 11, 40
    a, y = _tall_tanh(m, n, 5)
    lb, ub, x0 = np.full(n, -0.6), np.full(n, 0.6), np.zeros(n)
    runs = []
    for cap in (1, 0):
        thread_cap(cap, spread=True)
        runs.append(th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": optimizer, "max_iterations": 6}))
    np.testing.assert_array_equal(runs[0]["x"].view(np.uint64), runs[1]["x"].view(np.uint64))
    assert (runs[0]["cost"], runs[0]["evals"]) == (runs[1]["cost"], runs[1]["evals"])

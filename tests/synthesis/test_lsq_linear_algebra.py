"""Householder QR and the triangular solves of the least-squares engine,
against NumPy/SciPy (LAPACK) and closed forms, with their failure cases."""

import math

import numpy as np
import pytest
from scipy.linalg import solve_triangular

from quorvel import _testhooks as th

# Backward-stable Householder QR and triangular solves agree with LAPACK to a
# few units of rounding times the size of the problem.
RTOL_LAPACK = 1e-12

DEGENERATE = "householder_qr: degenerate or non-finite column"
FEWER_ROWS = "householder_qr: fewer rows than columns"
SINGULAR_BACK = "back_substitute: singular triangular factor"
SINGULAR_FWD = "forward_substitute_transpose: singular triangular factor"


def _rank_deficient(rng, m, n, rank):
    return rng.standard_normal((m, rank)) @ rng.standard_normal((rank, n))


def _matrices():
    rng = np.random.default_rng(20261212)
    return [
        pytest.param(rng.standard_normal((m, n)), n, id=f"random-{m}x{n}") for m, n in [(1, 1), (3, 3), (7, 4), (60, 9)]
    ] + [
        pytest.param(_rank_deficient(rng, 12, 5, 3), 3, id="rank3-12x5"),
        pytest.param(_rank_deficient(rng, 6, 6, 1), 1, id="rank1-6x6"),
    ]


def _row_signs(r_ours, r_ref):
    """Signs that map LAPACK's R onto ours row by row (a QR is unique only up to them)."""
    d = np.diag(r_ours) * np.diag(r_ref)
    return np.where(d < 0, -1.0, 1.0)


@pytest.mark.parametrize("a, rank", _matrices())
def test_qr_matches_lapack(a, rank):
    """R agrees with LAPACK's up to row signs (rows past the rank are rounding
    noise in both, below the tolerance); Q^T b agrees on the range of A, the
    only part of Q that a rank-deficient A determines."""
    m, n = a.shape
    b = np.random.default_rng(5).standard_normal(m)
    a_out, qtb = th.lsq_qr(a, b)
    r = a_out[:n]
    assert np.all(a_out[n:] == 0.0) and np.all(np.tril(r, -1) == 0.0), "below the diagonal must be exact zeros"
    q_ref, r_ref = np.linalg.qr(a)
    s = _row_signs(r, r_ref)
    scale = np.linalg.norm(a)
    np.testing.assert_allclose(r, s[:, None] * r_ref, rtol=0, atol=RTOL_LAPACK * scale, err_msg="R")
    np.testing.assert_allclose(qtb[:rank], (s * (q_ref.T @ b))[:rank], rtol=0, atol=RTOL_LAPACK * np.linalg.norm(b))
    # Q is orthogonal: the rest of Q^T b carries the least-squares residual.
    resid = b - a @ np.linalg.lstsq(a, b, rcond=None)[0]
    np.testing.assert_allclose(np.linalg.norm(qtb[rank:]), np.linalg.norm(resid), rtol=0,
                               atol=RTOL_LAPACK * np.linalg.norm(b))


@pytest.mark.parametrize(
    "a00, sign",
    [(3.0, -1.0), (0.0, -1.0), (-0.0, -1.0), (-3.0, 1.0), (1e-300, -1.0), (-1e-300, 1.0)],
)
def test_qr_sign_rule(a00, sign):
    """The reflection sends column 0 to -sign(a00) * |column| (a00 = -0.0 counting as >= 0)."""
    a = np.array([[a00, 1.0], [4.0, 2.0], [0.0, 5.0]])
    a_out, _ = th.lsq_qr(a, np.zeros(3))
    assert a_out[0, 0] == sign * np.hypot(a00, 4.0)


def test_qr_solves_least_squares():
    """back_substitute on the first n rows of the factor gives NumPy's lstsq solution."""
    rng = np.random.default_rng(11)
    a = rng.standard_normal((30, 6))
    b = rng.standard_normal(30)
    a_out, qtb = th.lsq_qr(a, b)
    x = th.lsq_back_substitute(a_out, qtb)  # a_out has 30 rows: only the first 6 are read
    np.testing.assert_allclose(x, np.linalg.lstsq(a, b, rcond=None)[0], rtol=RTOL_LAPACK, atol=0)


@pytest.mark.parametrize(
    "a, message",
    [
        pytest.param(np.ones((2, 3)), FEWER_ROWS, id="2x3"),
        pytest.param(np.array([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]]), DEGENERATE, id="zero-second-column"),
        pytest.param(np.array([[1.0, 2.0], [0.0, 0.0], [0.0, 0.0]]), DEGENERATE, id="second-column-spent"),
        pytest.param(np.zeros((3, 1)), DEGENERATE, id="zero-first-column"),
        pytest.param(np.array([[1.0], [np.nan]]), DEGENERATE, id="nan"),
        pytest.param(np.array([[1.0], [np.inf]]), DEGENERATE, id="inf"),
        pytest.param(np.array([[1e200], [1e200]]), DEGENERATE, id="square-sum-overflows"),
    ],
)
def test_qr_failures(a, message):
    with pytest.raises(ValueError) as info:
        th.lsq_qr(a, np.zeros(a.shape[0]))
    assert str(info.value) == message


def test_qr_fewer_rows_touches_nothing():
    # The check runs before any reflection: a 1 x 2 matrix is refused even
    # though its first column could be reflected.
    with pytest.raises(ValueError, match=FEWER_ROWS):
        th.lsq_qr(np.array([[3.0, 4.0]]), np.zeros(1))


@pytest.mark.parametrize("n", [1, 2, 8, 40])
def test_triangular_solves_match_scipy(n):
    rng = np.random.default_rng(n)
    r = np.triu(rng.standard_normal((n, n))) + np.diag(np.where(rng.random(n) < 0.5, -3.0, 3.0))
    c = rng.standard_normal(n)
    np.testing.assert_allclose(th.lsq_back_substitute(r, c), solve_triangular(r, c), rtol=RTOL_LAPACK, atol=0)
    np.testing.assert_allclose(th.lsq_forward_substitute_transpose(r, c), solve_triangular(r, c, trans="T"),
                               rtol=RTOL_LAPACK, atol=0)


@pytest.mark.parametrize(
    "pivot, ok",
    [(1e-299, True), (-1e-299, True), (1e-300, True), (1e-301, False), (-1e-301, False), (0.0, False),
     (np.nan, False), (np.inf, False), (-np.inf, False)],
)
@pytest.mark.parametrize("solve, message", [(th.lsq_back_substitute, SINGULAR_BACK),
                                            (th.lsq_forward_substitute_transpose, SINGULAR_FWD)])
def test_triangular_pivot_threshold(pivot, ok, solve, message):
    r = np.array([[2.0, 1.0], [0.0, pivot]])
    c = np.array([1.0, 0.0])
    if ok:
        x = solve(r, c)
        ref = solve_triangular(r, c, trans="T" if solve is th.lsq_forward_substitute_transpose else "N")
        np.testing.assert_array_equal(x, ref)
    else:
        with pytest.raises(ValueError) as info:
            solve(r, c)
        assert str(info.value) == message


def test_rank_deficient_factor_is_refused_or_tiny():
    """A rank-deficient matrix leaves a diagonal entry at rounding level in R
    (LAPACK's too); an exactly spent column is refused instead."""
    rng = np.random.default_rng(3)
    a = _rank_deficient(rng, 10, 4, 2)
    r = th.lsq_qr(a, np.zeros(10))[0][:4]
    r_ref = np.linalg.qr(a, mode="r")
    tiny = 1e-13 * np.linalg.norm(a)
    np.testing.assert_array_less(np.abs(np.diag(r)[2:]), tiny)
    np.testing.assert_array_less(np.abs(np.diag(r_ref)[2:]), tiny)


@pytest.fixture
def thread_cap():
    """Caps the pool's threads for the test (0 lifts the cap); lifted afterwards."""
    yield th.pool_thread_limit
    th.pool_thread_limit(0)


@pytest.mark.parametrize("m, n", [(2000, 200), (5000, 70), (40000, 3)])
def test_qr_same_bits_on_one_thread_and_all(thread_cap, m, n):
    """Wide enough that the first reflections' later columns are split
    across the pool (not the thin one): one thread and all give the same
    bits, and the factor is still LAPACK's."""
    rng = np.random.default_rng(m + n)
    a = rng.standard_normal((m, n))
    b = rng.standard_normal(m)
    thread_cap(1)
    one = th.lsq_qr(a, b)
    thread_cap(0, spread=True)
    for out in (th.lsq_qr(a, b), th.lsq_qr(a, b)):
        for ours, ref in zip(out, one):
            np.testing.assert_array_equal(ours.view(np.uint64), ref.view(np.uint64))
    r = one[0][:n]
    r_ref = np.linalg.qr(a, mode="r")
    np.testing.assert_allclose(r, _row_signs(r, r_ref)[:, None] * r_ref, rtol=0,
                               atol=RTOL_LAPACK * np.linalg.norm(a))


def _damped_case(n, seed, zero_column=None):
    rng = np.random.default_rng(seed)
    r = np.linalg.qr(rng.standard_normal((2 * n, n)), mode="r")
    if zero_column is not None:
        r[:, zero_column] = 0.0
    return r, rng.standard_normal(n), rng.uniform(0.1, 10.0, n)


@pytest.mark.parametrize("n", [1, 4, 30, 45])
@pytest.mark.parametrize("root_damping", [1e-4, 1.0, 1e3])
def test_damped_step_solves_the_stacked_system(n, root_damping):
    """The damping rotated into R gives the least-squares solution of the
    stacked system [R; rd D] h = [-qtr; 0], and a triangular S with
    S^T S = R^T R + rd^2 D^2."""
    r, qtr, d = _damped_case(n, n)
    h, s = th.lsq_damped_step(r, qtr, d, root_damping)
    stacked = np.vstack([r, root_damping * np.diag(d)])
    ref = np.linalg.lstsq(stacked, np.concatenate([-qtr, np.zeros(n)]), rcond=None)[0]
    np.testing.assert_allclose(h, ref, rtol=1e-10, atol=1e-12 * np.linalg.norm(ref))
    assert np.all(np.tril(s, -1) == 0.0)
    gram = r.T @ r + root_damping**2 * np.diag(d**2)
    np.testing.assert_allclose(s.T @ s, gram, rtol=0, atol=1e-13 * np.linalg.norm(gram))


def test_damped_step_without_damping_is_the_back_substitution():
    r, qtr, d = _damped_case(12, 3)
    h, s = th.lsq_damped_step(r, qtr, d, 0.0)
    np.testing.assert_array_equal(s, np.triu(r))
    np.testing.assert_array_equal(h, th.lsq_back_substitute(r, -qtr))


@pytest.mark.parametrize("d_at_pivot, fails", [(0.0, True), (2.0, False)])
def test_damped_step_on_a_zero_column(d_at_pivot, fails):
    """A parameter that R does not see stays singular when its column has no
    damping either, and is held by the damping otherwise."""
    r, qtr, d = _damped_case(6, 8, zero_column=2)
    d[2] = d_at_pivot
    if fails:
        with pytest.raises(ValueError, match=SINGULAR_BACK):
            th.lsq_damped_step(r, qtr, d, 0.5)
        return
    h, _ = th.lsq_damped_step(r, qtr, d, 0.5)
    ref = np.linalg.lstsq(np.vstack([r, 0.5 * np.diag(d)]), np.concatenate([-qtr, np.zeros(6)]), rcond=None)[0]
    np.testing.assert_allclose(h, ref, rtol=1e-10, atol=1e-12 * np.linalg.norm(ref))


def _rotated_one_row_at_a_time(r, qtr, d, root_damping):
    """S of the damped system with MINPACK's qrsolv order, in Python floats
    (one rounding an operation, as the engine): each damping row rotated
    through every factor row before the next row starts."""
    n = len(d)
    s = np.triu(r).tolist()
    z = [-v for v in qtr]
    for j in range(n):
        dj = root_damping * d[j]
        if dj == 0.0:
            continue
        row, extra = [0.0] * n, 0.0
        row[j] = dj
        for k in range(j, n):
            a, b = s[k][k], row[k]
            if b == 0.0:
                continue
            if abs(a) < abs(b):
                cot = a / b
                sn = 0.5 / math.sqrt(0.25 + 0.25 * cot * cot)
                cs = sn * cot
            else:
                tan = b / a
                cs = 0.5 / math.sqrt(0.25 + 0.25 * tan * tan)
                sn = cs * tan
            s[k][k] = cs * a + sn * b
            z[k], extra = cs * z[k] + sn * extra, cs * extra - sn * z[k]
            for c in range(k + 1, n):
                u, v = s[k][c], row[c]
                s[k][c], row[c] = cs * u + sn * v, cs * v - sn * u
    return np.array(s)


@pytest.fixture
def lane_widths():
    """The baseline kernels and every lane width this CPU runs, the cap lifted after."""
    th.smatrix_lane_width_limit(8)
    yield [0] + list(th.smatrix_lane_widths())
    th.smatrix_lane_width_limit(8)


@pytest.mark.parametrize("n, undamped", [(13, [0, 5, 6]), (21, []), (9, [1, 2, 3, 4, 8])])
def test_damped_step_same_bits_as_one_row_at_a_time(lane_widths, n, undamped):
    """The damping rows rotated in side by side give the factor of the rows
    rotated in one at a time, bit for bit, at every lane width (rows without
    damping skipped, later rows starting behind them)."""
    r, qtr, d = _damped_case(n, 40 + n)
    d[undamped] = 0.0
    want = _rotated_one_row_at_a_time(r, qtr, d, 0.7)
    for width in lane_widths:
        th.smatrix_lane_width_limit(width)
        _, s = th.lsq_damped_step(r, qtr, d, 0.7)
        np.testing.assert_array_equal(s.view(np.uint64), want.view(np.uint64), err_msg=f"lane width {width}")


@pytest.mark.parametrize("m, n", [(23, 45), (9, 70), (3, 8), (40, 41)])
@pytest.mark.parametrize("lam", [1e-3, 1.0])
def test_builtin_step_with_fewer_residuals_solves_the_damped_normal_equations(m, n, lam):
    """m < n: the builtin loop's first step on a linear r = J x - b is the
    solution of (J^T J + lambda_init D^2) h = -J^T r with D^2 J's column
    square sums (numpy's dense solve), whatever n leaves over the Cholesky
    factor's blocks of rows. The heavier damping keeps every pivot of a
    faulty factor positive, where the light one may hand the system to the
    elimination fallback."""
    rng = np.random.default_rng(n)
    jac, b, x0 = rng.standard_normal((m, n)), rng.standard_normal(m), rng.standard_normal(n)
    rep = th.lsq_solve(lambda x: jac @ x - b, x0, np.full(n, -1e9), np.full(n, 1e9), lambda x: jac,
                       dict(max_iterations=1, gtol=1e-300, xtol=1e-300, ftol=1e-300, lambda_init=lam))
    assert (rep["iterations"], rep["evals"]) == (1, 2)
    h = -np.linalg.solve(jac.T @ jac + lam * np.diag((jac**2).sum(axis=0)), jac.T @ (jac @ x0 - b))
    np.testing.assert_allclose(rep["x"] - x0, h, rtol=0, atol=1e-10 * np.abs(h).max())


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_fewer_residuals_same_bits_at_every_lane_width(lane_widths, optimizer):
    """A nonlinear run with more parameters than residuals (the builtin loop
    on its normal equations, trf's damped steps on a rank-deficient factor)
    ends on the same bits whatever the kernels' lanes."""
    rng = np.random.default_rng(7)
    m, n = 30, 53
    jac0, b = rng.standard_normal((m, n)), rng.standard_normal(m)

    def fun(x):
        return jac0 @ x - b + 0.05 * x[:m] ** 2

    def jac(x):
        out = jac0.copy()
        out[np.arange(m), np.arange(m)] += 0.1 * x[:m]
        return out

    runs = []
    for width in lane_widths:
        th.smatrix_lane_width_limit(width)
        runs.append(th.lsq_solve(fun, np.zeros(n), np.full(n, -3.0), np.full(n, 3.0), jac,
                                 dict(optimizer=optimizer, max_iterations=6)))
    assert runs[0]["iterations"] >= 2
    for width, rep in zip(lane_widths, runs):
        np.testing.assert_array_equal(rep["x"].view(np.uint64), runs[0]["x"].view(np.uint64), err_msg=str(width))
        assert rep["cost"] == runs[0]["cost"], width

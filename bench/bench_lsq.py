"""Bounded least squares on a dense 2000-residual, 40-parameter problem,
r(x) = A tanh(x) - y with its analytic Jacobian A diag(1 - tanh(x)^2), bounds
[-3, 3] inactive at the minimum. Our "trf" against scipy's least_squares
(method='trf', x_scale=1.0, tr_solver='exact'), our "builtin" against
scipy's method='lm' (MINPACK), all with ftol = xtol = 1e-12, gtol = 1e-10.
Ours evaluates the model in C++, scipy in NumPy; each figure is the solver's
own time (a whole solve less the time spent in residuals and Jacobians), as
solves per second. Ours runs on one thread; for a like-for-like figure run
with OPENBLAS_NUM_THREADS=1 so that scipy's SVD does too (on a busy machine
its threaded SVD is slower and the ratio swings with the load)."""

import time

import numpy as np
from scipy.optimize import least_squares

from quorvel import _testhooks as th

M, N = 2000, 40
TOLS = dict(ftol=1e-12, xtol=1e-12, gtol=1e-10)
REPEAT = 9


def _problem():
    rng = np.random.default_rng(40)
    a = rng.standard_normal((M, N))
    y = a @ np.tanh(rng.uniform(-1.0, 1.0, N)) + 0.05 * rng.standard_normal(M)
    return a, y, np.zeros(N), np.full(N, -3.0), np.full(N, 3.0)


def _ours(a, y, x0, lb, ub, optimizer):
    best, rep = np.inf, None
    for _ in range(REPEAT):
        rep = th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": optimizer})
        best = min(best, rep["seconds"] - rep["eval_seconds"])
    return best, rep


def _scipy(a, y, x0, lb, ub, method):
    spent = [0.0]

    def timed(f):
        def g(x):
            t0 = time.perf_counter()
            out = f(x)
            spent[0] += time.perf_counter() - t0
            return out
        return g

    fun = timed(lambda x: a @ np.tanh(x) - y)
    jac = timed(lambda x: a * (1.0 - np.tanh(x) ** 2))
    kw = dict(bounds=(lb, ub), x_scale=1.0, tr_solver="exact") if method == "trf" else {}
    best, res = np.inf, None
    for _ in range(REPEAT):
        spent[0] = 0.0
        t0 = time.perf_counter()
        res = least_squares(fun, x0, jac, method=method, **TOLS, **kw)
        best = min(best, time.perf_counter() - t0 - spent[0])
    return best, res


def run():
    a, y, x0, lb, ub = _problem()
    rows = []
    for ours_name, method in (("trf", "trf"), ("builtin", "lm")):
        t_ours, rep = _ours(a, y, x0, lb, ub, ours_name)
        t_ref, res = _scipy(a, y, x0, lb, ub, method)
        # Sanity: the same minimum.
        assert abs(rep["cost"] - 2.0 * res.cost) <= 1e-9 * rep["cost"], (rep["cost"], 2.0 * res.cost)
        rows.append((
            f'{ours_name} solver time ({M}x{N}, {rep["iterations"]} it, {rep["evals"]} evals)',
            1.0 / t_ours,
            f"scipy {method} ({res.nfev} evals)",
            1.0 / t_ref,
            "solves/s",
        ))
    return rows

"""Central-difference Jacobians of the least-squares engine, against analytic
derivatives and scipy's approx_derivative ('3-point')."""

import numpy as np
import pytest
from scipy.optimize._numdiff import approx_derivative

from quorvel import _testhooks as th

EPS_CBRT = np.finfo(float).eps ** (1 / 3)
# Central differences: truncation h^2 |f'''| / 6 plus rounding eps |f| / h,
# both about eps^(2/3) ~ 4e-11 relative for the O(1) smooth functions here.
ATOL_FD = 1e-9


def model(x):
    return np.array([np.sin(x[0]) * x[1], np.exp(0.1 * x[2]) - x[0] * x[2], x[1] ** 3 / 1e3, 250.0 * x[3]])


def model_jac(x):
    return np.array([
        [np.cos(x[0]) * x[1], np.sin(x[0]), 0.0, 0.0],
        [-x[2], 0.0, 0.1 * np.exp(0.1 * x[2]) - x[0], 0.0],
        [0.0, 3 * x[1] ** 2 / 1e3, 0.0, 0.0],
        [0.0, 0.0, 0.0, 250.0],
    ])


@pytest.mark.parametrize("x", [[0.3, -1.2, 2.0, 0.0], [250.0, 0.5, -3.0, 1e-8], [0.0, 0.0, 0.0, 0.0]])
def test_matches_analytic_and_scipy(x):
    x = np.array(x)
    jac, evals = th.lsq_fd_jacobian(model, x)
    assert evals == 2 * x.size
    np.testing.assert_allclose(jac, model_jac(x), rtol=ATOL_FD, atol=ATOL_FD * np.abs(model_jac(x)).max())
    ref = approx_derivative(model, x, method="3-point")
    np.testing.assert_allclose(jac, ref, rtol=ATOL_FD, atol=ATOL_FD * np.abs(ref).max())


def test_step_is_cbrt_eps_times_max_of_x_and_one():
    """The probes of column j sit at x_j +- cbrt(eps) max(|x_j|, 1), plus first."""
    seen = []

    def fun(x):
        seen.append(np.array(x))
        return x.copy()

    x = np.array([250.0, 0.5])
    th.lsq_fd_jacobian(fun, x)
    assert len(seen) == 4
    # column 0 runs first on the calling thread: plus then minus
    assert seen[0][0] == 250.0 + EPS_CBRT * 250.0 and seen[1][0] == 250.0 - EPS_CBRT * 250.0
    col1 = sorted(p[1] for p in seen[2:])
    assert col1 == [0.5 - EPS_CBRT, 0.5 + EPS_CBRT]


@pytest.mark.parametrize("bad_column", [0, 3, 9])
def test_a_failing_column_fails_the_whole_jacobian(bad_column):
    x = np.arange(10.0)

    def fun(xs):
        if np.any(xs != x) and (xs != x)[bad_column]:
            raise ArithmeticError(f"column {bad_column}")
        return xs.copy()

    with pytest.raises(ArithmeticError, match=f"column {bad_column}"):
        th.lsq_fd_jacobian(fun, x)


def test_probes_of_different_lengths():
    x = np.zeros(3)
    fun = lambda xs: np.zeros(3 if xs[2] > 0 else 2)
    with pytest.raises(ValueError, match="^levenberg_marquardt: inconsistent residual length$"):
        th.lsq_fd_jacobian(fun, x)

"""The two least-squares loops against scipy.optimize.least_squares with the
same residuals and Jacobians: "trf" against method='trf' (x_scale=1.0,
tr_solver='exact'), "builtin" against method='lm' where no bound is active and
against scipy's bounded optimum where one is."""

import numpy as np
import pytest
from scipy.optimize import least_squares

from quorvel import _testhooks as th

# Our defaults, passed to scipy so both stop by the same rules.
FTOL, XTOL, GTOL = 1e-12, 1e-12, 1e-10
# "trf" takes the same iterates as scipy's trf; the only difference is the
# factorisation of the subproblem (our QR, scipy's SVD), worth a few ulps per
# iteration, which the stopping tests then leave at about 1e-10 of the minimiser.
RTOL_TRF_X = 1e-9
# A cost near a zero-residual minimum goes like |x - x*|^2 or faster (Powell's
# function: ^4), so it keeps a few times the relative error of x; at an exact
# zero both costs are rounding noise below ATOL_COST.
RTOL_TRF_COST = 4 * RTOL_TRF_X
ATOL_COST = 1e-20
# "builtin" and scipy's MINPACK lm are different damped Gauss-Newton loops
# meeting at the same minimiser; both stop within ftol = 1e-12 of its cost,
# which leaves the minimiser known to about sqrt(ftol) relative.
RTOL_LM_X = 1e-6
RTOL_LM_COST = 1e-10

SCIPY_STATUS = {1: "Gradient", 2: "Cost", 3: "Step", 4: "Cost"}  # ftol and xtol together: the ftol test wins


class Counted:
    """A residual function that counts its calls and remembers its arguments."""

    def __init__(self, fun):
        self.fun, self.calls, self.points = fun, 0, []

    def __call__(self, x):
        self.calls += 1
        self.points.append(np.array(x))
        return self.fun(x)


def rosenbrock(x):
    return np.array([10.0 * (x[1] - x[0] ** 2), 1.0 - x[0]])


def rosenbrock_jac(x):
    return np.array([[-20.0 * x[0], 10.0], [-1.0, 0.0]])


T_EXP = np.linspace(0.0, 4.0, 40)
Y_EXP = 2.5 * np.exp(-1.3 * T_EXP) + 0.4 + 0.01 * np.random.default_rng(1).standard_normal(T_EXP.size)


def exponential(p):
    return p[0] * np.exp(-p[1] * T_EXP) + p[2] - Y_EXP


def exponential_jac(p):
    e = np.exp(-p[1] * T_EXP)
    return np.column_stack([e, -p[0] * T_EXP * e, np.ones_like(T_EXP)])


S5, S10 = np.sqrt(5.0), np.sqrt(10.0)


def powell(x):
    return np.array([x[0] + 10 * x[1], S5 * (x[2] - x[3]), (x[1] - 2 * x[2]) ** 2, S10 * (x[0] - x[3]) ** 2])


def powell_jac(x):
    u, w = x[1] - 2 * x[2], x[0] - x[3]
    return np.array([[1.0, 10.0, 0.0, 0.0], [0.0, 0.0, S5, -S5], [0.0, 2 * u, -4 * u, 0.0],
                     [2 * S10 * w, 0.0, 0.0, -2 * S10 * w]])


_rng = np.random.default_rng(7)
A_TANH = _rng.standard_normal((300, 12))
Y_TANH = A_TANH @ np.tanh(_rng.uniform(-1, 1, 12)) + 0.01 * _rng.standard_normal(300)


def tanh_model(x):
    return A_TANH @ np.tanh(x) - Y_TANH


def tanh_model_jac(x):
    return A_TANH * (1.0 - np.tanh(x) ** 2)


def _box(lo, hi):
    return np.array(lo, float), np.array(hi, float)


def _tanh_box(width):
    """A box of the given half-width that holds most parameters on a bound
    (the reflected and anti-gradient steps get chosen), one lower bound off 0."""
    lb, ub = np.full(12, -width), np.full(12, width)
    lb[3] = 0.05
    return lb, ub


TRF_CASES = [
    pytest.param(rosenbrock, rosenbrock_jac, [-1.2, 1.0], _box([-2, -2], [0.5, 2]), id="rosenbrock-upper-active"),
    pytest.param(rosenbrock, rosenbrock_jac, [-1.2, 1.0], _box([-2, -2], [2, 2]), id="rosenbrock-inactive"),
    pytest.param(exponential, exponential_jac, [1.0, 0.5, 0.0], _box([0, 0, -1], [10, 10, 1]), id="exp-inactive"),
    pytest.param(exponential, exponential_jac, [1.0, 2.0, 0.0], _box([0, 1.5, -1], [10, 10, 1]), id="exp-lower-active"),
    pytest.param(powell, powell_jac, [3.0, -1.0, 0.0, 1.0], _box([-10] * 4, [10] * 4), id="powell-singular"),
] + [
    pytest.param(tanh_model, tanh_model_jac, [0.0] * 3 + [0.05] + [0.0] * 8, _tanh_box(w), id=f"tanh-box-{w}")
    for w in (0.1, 0.3, 0.6)
]


def _scipy(fun, jac, x0, box, **kw):
    return least_squares(fun, np.array(x0, float), jac, ftol=FTOL, xtol=XTOL, gtol=GTOL, **kw)


@pytest.mark.parametrize("fun, jac, x0, box", TRF_CASES)
def test_trf_matches_scipy_trf(fun, jac, x0, box):
    counted = Counted(fun)
    ours = th.lsq_solve(counted, np.array(x0, float), *box, jac, {"optimizer": "trf"})
    ref = _scipy(fun, jac, x0, box, bounds=box, method="trf", x_scale=1.0, tr_solver="exact", max_nfev=100000)
    np.testing.assert_allclose(ours["x"], ref.x, rtol=RTOL_TRF_X, atol=1e-15)
    np.testing.assert_allclose(ours["cost"], 2.0 * ref.cost, rtol=RTOL_TRF_COST, atol=ATOL_COST)
    # The same iterates: the same number of evaluations and Jacobians.
    assert ours["evals"] == ref.nfev == counted.calls
    assert ours["analytic_jacobians"] == ref.njev
    assert ours["backend"] == "trf"
    # scipy tests the gradient once more after a step met ftol or xtol and
    # then reports gtol; we stop with the test the step met.
    expected = SCIPY_STATUS[ref.status]
    if ref.status == 1 and ours["termination"] in ("Cost", "Step"):
        assert ref.optimality < GTOL
    else:
        assert ours["termination"] == expected
    # Iterates stay strictly inside the box.
    lb, ub = box
    assert np.all((lb < ours["x"]) & (ours["x"] < ub))
    assert all(np.all((lb < p) & (p < ub)) for p in counted.points)


def test_trf_ends_one_double_inside_an_active_bound():
    ours = th.lsq_solve(rosenbrock, np.array([-1.2, 1.0]), *_box([-2, -2], [0.5, 2]), rosenbrock_jac,
                        {"optimizer": "trf"})
    assert ours["x"][0] == np.nextafter(0.5, -np.inf)
    assert ours["x"][1] == pytest.approx(0.25, rel=1e-12)


LM_CASES = [
    pytest.param(rosenbrock, rosenbrock_jac, [-1.2, 1.0], id="rosenbrock"),
    pytest.param(exponential, exponential_jac, [1.0, 0.5, 0.0], id="exp"),
    pytest.param(exponential, exponential_jac, [4.0, 3.0, -0.5], id="exp-far-start"),
]


@pytest.mark.parametrize("damping", ["gain_ratio", "fixed"])
@pytest.mark.parametrize("fun, jac, x0", LM_CASES)
def test_builtin_matches_scipy_lm_with_inactive_bounds(fun, jac, x0, damping):
    n = len(x0)
    box = _box([-20] * n, [20] * n)
    counted = Counted(fun)
    ours = th.lsq_solve(counted, np.array(x0, float), *box, jac, {"damping": damping, "max_iterations": 2000})
    ref = _scipy(fun, jac, x0, box, method="lm")
    assert ref.status in (1, 2, 3, 4)
    np.testing.assert_allclose(ours["x"], ref.x, rtol=RTOL_LM_X, atol=1e-12)
    np.testing.assert_allclose(ours["cost"], 2.0 * ref.cost, rtol=RTOL_LM_COST, atol=ATOL_COST)
    assert ours["termination"] in ("Gradient", "Cost", "Step")
    assert ours["evals"] == counted.calls
    assert ours["backend"] == "builtin"


# The bounded optimum, from scipy's trf; the builtin loop sits exactly on the
# active bound, and its veto-and-clamp steps approach the optimum of the free
# parameters slowly (they are solved jointly with the vetoed one), so its cost
# is compared, not its iterates' last digits.
RTOL_LM_BOUNDED_COST = 1e-5


@pytest.mark.parametrize(
    "box, index, bound",
    [
        pytest.param(_box([0, 0, -1], [10, 10, 0.3]), 2, 0.3, id="upper"),
        pytest.param(_box([0, 1.5, -1], [10, 10, 1]), 1, 1.5, id="lower"),
    ],
)
def test_builtin_ends_exactly_on_an_active_bound(box, index, bound):
    x0 = np.array([1.0, 2.0, 0.0])
    ours = th.lsq_solve(exponential, x0, *box, exponential_jac, {"max_iterations": 5000})
    ref = _scipy(exponential, exponential_jac, x0, box, bounds=box, method="trf", x_scale=1.0, tr_solver="exact")
    assert ours["x"][index] == bound
    assert 2.0 * ref.cost * (1 - 1e-12) <= ours["cost"] <= 2.0 * ref.cost * (1 + RTOL_LM_BOUNDED_COST)
    assert np.all((box[0] <= ours["x"]) & (ours["x"] <= box[1]))


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_finite_differences_when_the_jacobian_declines(optimizer):
    """A source that declines (or no source) gives central differences: the
    same minimiser, no analytic Jacobian, and every probe counted."""
    box = _box([0, 0, -1], [10, 10, 1])
    x0 = np.array([1.0, 0.5, 0.0])
    results = []
    for jac in (None, lambda x: None):
        counted = Counted(exponential)
        rep = th.lsq_solve(counted, x0, *box, jac, {"optimizer": optimizer})
        assert rep["analytic_jacobians"] == 0
        assert rep["evals"] == counted.calls
        results.append(rep)
    ref = _scipy(exponential, exponential_jac, x0, box, bounds=box, method="trf", x_scale=1.0, tr_solver="exact")
    for rep in results:
        np.testing.assert_allclose(rep["x"], ref.x, rtol=RTOL_LM_X)
    assert results[0]["x"].tolist() == results[1]["x"].tolist()


def test_tanh_builtin_problem_matches_scipy():
    """The C++ model r = A tanh(x) - y with its analytic Jacobian, against
    scipy's trf on the same model in NumPy."""
    rng = np.random.default_rng(7)
    a = rng.standard_normal((300, 12))
    y = a @ np.tanh(rng.uniform(-1, 1, 12)) + 0.01 * rng.standard_normal(300)
    lb, ub = np.full(12, -3.0), np.full(12, 3.0)
    x0 = np.zeros(12)
    fun = lambda x: a @ np.tanh(x) - y
    jac = lambda x: a * (1.0 - np.tanh(x) ** 2)
    ref = _scipy(fun, jac, x0, (lb, ub), bounds=(lb, ub), method="trf", x_scale=1.0, tr_solver="exact")
    for optimizer in ("trf", "builtin"):
        ours = th.lsq_solve_tanh(a, y, x0, lb, ub, {"optimizer": optimizer})
        np.testing.assert_allclose(ours["x"], ref.x, rtol=RTOL_LM_X, err_msg=optimizer)
        np.testing.assert_allclose(ours["cost"], 2.0 * ref.cost, rtol=RTOL_LM_COST, err_msg=optimizer)
        assert 0.0 <= ours["eval_seconds"] <= ours["seconds"]

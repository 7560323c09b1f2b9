"""The least-squares driver's checks and the loops' edge cases: start points,
bounds, budgets, failing and misbehaving residual functions and Jacobians."""

import numpy as np
import pytest

from quorvel import _testhooks as th

LM = "levenberg_marquardt"
TRF = "trust_region_reflective"
# On r = x - c the gradient is r itself: the default gtol = 1e-10 stops a run
# once |x - c| < 1e-10.
ATOL_GTOL = 1e-9
NOT_FINITE = ("trust_region_reflective: bound {} is not finite ([{}, {}]) — the Coleman-Li scaling is a distance "
              "to the bound, so an infinite one has nothing to measure")


def shift(c):
    """r(x) = x - c with its exact Jacobian."""
    c = np.asarray(c, float)
    return (lambda x: x - c), (lambda x: np.eye(len(c)))


def solve(fun, x0, lb, ub, jac=None, **config):
    return th.lsq_solve(fun, np.asarray(x0, float), np.asarray(lb, float), np.asarray(ub, float), jac, config)


def raises(message, fun, x0, lb, ub, jac=None, **config):
    with pytest.raises(ValueError) as info:
        solve(fun, x0, lb, ub, jac, **config)
    assert str(info.value) == message


ULP_ABOVE_1 = np.nextafter(1.0, 2.0)


@pytest.mark.parametrize(
    "x0, lb, ub, builtin_message, trf_message",
    [
        ([0.5, 0.5], [0, 0], [1], f"{LM}: bound length mismatch", f"{TRF}: bound length mismatch"),
        ([0.5], [0, 0], [1, 1], f"{LM}: bound length mismatch", f"{TRF}: bound length mismatch"),
        ([0.5, 2.5], [0, 0], [1, 1], f"{LM}: x0[1]=2.5 outside [0, 1]", f"{TRF}: x0[1]=2.5 outside [0, 1]"),
        ([ULP_ABOVE_1], [0], [1], f"{LM}: x0[0]=1.0000000000000002 outside [0, 1]",
         f"{TRF}: x0[0]=1.0000000000000002 outside [0, 1]"),
        ([np.nan], [0], [1], f"{LM}: x0[0]=NaN outside [0, 1]", f"{TRF}: x0[0]=NaN outside [0, 1]"),
        ([0.5], [np.nan], [1], f"{LM}: x0[0]=0.5 outside [NaN, 1]", f"{TRF}: x0[0]=0.5 outside [NaN, 1]"),
        # lb > ub: no start point lies inside for the builtin checks
        ([0, 0, 0, 1.5, 0], [-1, -1, -1, 2, -1], [1, 1, 1, 1, 1], f"{LM}: x0[3]=1.5 outside [2, 1]",
         f"{TRF}: lb[3] > ub[3]"),
        # three tests per index before the next index
        ([0, 5], [0, 9], [np.inf, 1], None, NOT_FINITE.format(0, 0, "inf")),
        ([0.5, 0.5], [0, -np.inf], [1, 1], None, NOT_FINITE.format(1, 0, "-inf").replace("[0, -inf]", "[-inf, 1]")),
    ],
)
def test_driver_checks(x0, lb, ub, builtin_message, trf_message):
    calls = []

    def fun(x):
        calls.append(x)
        return np.asarray(x, float)

    if builtin_message is not None:
        raises(builtin_message, fun, x0, lb, ub)
    raises(trf_message, fun, x0, lb, ub, optimizer="trf")
    assert calls == []


def test_infinite_bound_refused_by_trf_only():
    fun, jac = shift([3.0, -2.0])
    raises(NOT_FINITE.format(1, -5, "inf"), fun, [0, 0], [-5, -5], [5, np.inf], jac, optimizer="trf")
    rep = solve(fun, [0, 0], [-5, -5], [5, np.inf], jac)
    np.testing.assert_allclose(rep["x"], [3.0, -2.0], rtol=0, atol=ATOL_GTOL)


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_start_on_a_bound_is_accepted(optimizer):
    fun, jac = shift([0.5, 0.5])
    rep = solve(fun, [0.0, 1.0], [0, 0], [1, 1], jac, optimizer=optimizer)
    np.testing.assert_allclose(rep["x"], [0.5, 0.5], rtol=0, atol=ATOL_GTOL)


@pytest.mark.parametrize("x0, lb, ub, first", [
    # Bounds of magnitude 1 or more: the move scales with the bound.
    ([-3.0, 5.0, 2.0], [-3, -5, 2], [3, 5, 2], [-3.0 + 3e-10, 5.0 - 5e-10, 2.0]),
    # Below 1 the move is 1e-10 itself, so a bound at 0 is left too.
    ([0.0, 0.5, 2.0], [0, 0, 2], [0.5, 0.5, 2], [1e-10, 0.5 - 1e-10, 2.0]),
    ([-0.25, 0.25, 2.0], [-0.25, -0.5, 2], [0.5, 0.25, 2], [-0.25 + 1e-10, 0.25 - 1e-10, 2.0]),
])
def test_trf_moves_the_start_inside_and_keeps_a_fixed_component(x0, lb, ub, first):
    seen = []
    target = np.array([0.1, 0.1, 2.0])

    def fun(x):
        seen.append(np.array(x))
        return x - target

    solve(fun, x0, lb, ub, lambda x: np.eye(3), optimizer="trf")
    np.testing.assert_array_equal(seen[0], first)
    assert all(p[2] == 2.0 for p in seen)


def test_builtin_vetoes_a_step_through_the_bound_it_sits_on():
    """x0 sits on its lower bound and the minimum lies below it: it keeps its
    value exactly while x1 converges; trf approaches it from strictly inside."""
    fun, jac = shift([-1.0, 2.0])
    rep = solve(fun, [0.0, 0.0], [0, -10], [10, 10], jac)
    assert rep["x"][0] == 0.0
    assert rep["x"][1] == pytest.approx(2.0, abs=ATOL_GTOL)
    rep = solve(fun, [0.0, 0.0], [0, -10], [10, 10], jac, optimizer="trf")
    assert 0.0 < rep["x"][0] < ATOL_GTOL


def test_empty_residuals():
    empty = lambda x: np.zeros(0)
    jac = lambda x: np.zeros((0, 2))
    rep = solve(empty, [1, 1], [0, 0], [2, 2], jac)
    assert (rep["cost"], rep["termination"], rep["iterations"], rep["evals"], rep["analytic_jacobians"]) == (
        0.0, "Gradient", 0, 1, 1)
    raises(f"{TRF}: empty residual vector", empty, [1, 1], [0, 0], [2, 2], jac, optimizer="trf")


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_fewer_residuals_than_parameters(optimizer):
    """m < n: the QR of J fails every iteration (builtin: normal equations) or
    the subproblem is rank-deficient (trf); both still reach a zero residual."""
    fun = lambda x: np.array([x[0] + 2 * x[1] - 3.0])
    jac = lambda x: np.array([[1.0, 2.0]])
    rep = solve(fun, [0, 0], [-5, -5], [5, 5], jac, optimizer=optimizer)
    assert rep["cost"] < 1e-20
    assert rep["x"][0] + 2 * rep["x"][1] == pytest.approx(3.0, abs=1e-10)


@pytest.mark.parametrize(
    "jac_shape, builtin_message, trf_message",
    [
        ((3, 2), f"{LM}: analytic jacobian is 3x2 where the residual vector is 2 long",
         f"{TRF}: analytic jacobian is 3 rows where the residual vector is 2 long"),
        ((2, 3), f"{LM}: analytic jacobian is 2x3 where the residual vector is 2 long",
         f"{TRF}: analytic jacobian is 2 rows where the residual vector is 2 long"),
        ((0, 2), f"{LM}: analytic jacobian is 0x0 where the residual vector is 2 long",
         f"{TRF}: analytic jacobian is 0 rows where the residual vector is 2 long"),
    ],
)
def test_analytic_jacobian_of_the_wrong_size(jac_shape, builtin_message, trf_message):
    fun, _ = shift([1.0, 1.0])
    jac = lambda x: np.ones(jac_shape)
    raises(builtin_message, fun, [0, 0], [-5, -5], [5, 5], jac)
    raises(trf_message, fun, [0, 0], [-5, -5], [5, 5], jac, optimizer="trf")


def test_trf_refuses_a_residual_length_change():
    calls = []

    def fun(x):
        calls.append(1)
        return x - 1.0 if len(calls) == 1 else (x - 1.0)[:1]

    raises(f"{TRF}: residual length changed from 2 to 1", fun, [0, 0], [-5, -5], [5, 5], lambda x: np.eye(2),
           optimizer="trf")


def test_builtin_refuses_a_residual_length_change():
    """The builtin loop's lists hold m residuals; a trial of another length ends
    the run instead of being read past its end."""
    calls = []

    def fun(x):
        calls.append(1)
        return x - 1.0 if len(calls) == 1 else np.concatenate([x - 1.0, [0.0]])

    raises(f"{LM}: inconsistent residual length", fun, [0, 0], [-5, -5], [5, 5], lambda x: np.eye(2))


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_differences_refuse_probes_of_different_lengths(optimizer):
    """Column 1 of three, differenced on the worker pool, sees another length."""
    x0 = np.zeros(3)

    def fun(x):
        r = x - 1.0
        return np.concatenate([r, [0.0]]) if x[1] > x0[1] else r

    raises(f"{LM}: inconsistent residual length", fun, x0, [-5] * 3, [5] * 3, optimizer=optimizer)


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
@pytest.mark.parametrize("jac", [None, "analytic"])
def test_python_errors_pass_through(optimizer, jac):
    def fun(x):
        if x[0] > 0.0:
            raise ZeroDivisionError("probe")
        return x - 1.0

    jac = (lambda x: np.eye(2)) if jac else None
    first_fails = lambda x: 1 / 0
    with pytest.raises(ZeroDivisionError):
        solve(first_fails, [0, 0], [-5, -5], [5, 5], jac, optimizer=optimizer)
    if optimizer == "trf" or jac is None:
        # a failing trial (trf) or difference probe (both) fails the run
        with pytest.raises(ZeroDivisionError, match="probe"):
            solve(fun, [0, 0], [-5, -5], [5, 5], jac, optimizer=optimizer)


def test_builtin_survives_failing_trials():
    """A failed trial evaluation costs one evaluation and raises the damping;
    the run goes on and ends inside the region where r can be evaluated."""
    calls = []

    def fun(x):
        calls.append(1)
        if x[0] > 1.5:
            raise ValueError("outside the model")
        return np.array([x[0] - 2.0])

    rep = solve(fun, [0.0], [-10], [10], lambda x: np.ones((1, 1)))
    assert rep["evals"] == len(calls)
    assert 1.4 < rep["x"][0] <= 1.5


def test_trf_retries_after_non_finite_residuals():
    calls = []

    def fun(x):
        calls.append(1)
        return np.array([np.nan if x[0] > 1.5 else x[0] - 2.0])

    rep = solve(fun, [0.0], [-10], [10], lambda x: np.ones((1, 1)), optimizer="trf")
    assert rep["evals"] == len(calls)
    assert 1.4 < rep["x"][0] <= 1.5
    assert np.isfinite(rep["gain_ratio"])


def test_builtin_stalls_before_its_first_attempt_when_the_budget_is_spent():
    """max_evals below 1 + the first Jacobian's probes: the clamped start comes back."""
    fun, _ = shift([1.0, 1.0])
    rep = solve(fun, [-5.0, 0.0], [-5, -5], [5, 5], None, max_evals=3)
    assert (rep["termination"], rep["iterations"], rep["evals"]) == ("Stalled", 0, 5)
    np.testing.assert_array_equal(rep["x"], [-5.0, 0.0])
    assert np.isnan(rep["gain_ratio"])


def test_builtin_stalls_after_forty_rejected_attempts():
    """A Jacobian of the wrong sign makes every step uphill; with a gentle
    fixed ladder lambda stays far below its cap and the attempt limit ends it."""
    fun, _ = shift([1.0])
    rep = solve(fun, [0.0], [-5], [5], lambda x: -np.ones((1, 1)), damping="fixed", lambda_up=1.01)
    assert (rep["termination"], rep["iterations"], rep["evals"]) == ("Stalled", 0, 41)
    np.testing.assert_array_equal(rep["x"], [0.0])


def test_builtin_stalls_when_the_damping_runs_away():
    """The same uphill steps under the gain-ratio rule: lambda grows by
    nu = 2, 4, 8, ... and passes 1e18 after 12 rejections (1e-3 * 2^78)."""
    fun, _ = shift([1.0])
    rep = solve(fun, [0.0], [-5], [5], lambda x: -np.ones((1, 1)))
    assert (rep["termination"], rep["evals"]) == ("Stalled", 13)


def _rosenbrock(x):
    return np.array([10.0 * (x[1] - x[0] ** 2), 1.0 - x[0]])


def _rosenbrock_jac(x):
    return np.array([[-20.0 * x[0], 10.0], [-1.0, 0.0]])


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_iteration_budget(optimizer):
    rep = solve(_rosenbrock, [-1.2, 1.0], [-2, -2], [2, 2], _rosenbrock_jac, optimizer=optimizer, max_iterations=3)
    assert (rep["termination"], rep["iterations"]) == ("MaxIterations", 3)


@pytest.mark.parametrize("max_evals", [2, 3, 4, 5, 6, 7])
@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
def test_evaluation_budget(optimizer, max_evals):
    """With an analytic Jacobian only trials count, and both loops stop on the
    evaluation that reaches the budget: trf at its next outer tests with
    MaxIterations; builtin with MaxIterations when that trial was accepted,
    else at its next attempt with Stalled."""
    rep = solve(_rosenbrock, [-1.2, 1.0], [-2, -2], [2, 2], _rosenbrock_jac, optimizer=optimizer,
                max_evals=max_evals)
    assert rep["evals"] == max_evals
    if optimizer == "trf":
        assert rep["termination"] == "MaxIterations"
    else:
        assert rep["termination"] in ("MaxIterations", "Stalled")


@pytest.mark.parametrize("scale_invariant", [True, False])
def test_gradient_stop_at_a_zero_residual_start(scale_invariant):
    fun, jac = shift([1.0, 2.0])
    rep = solve(fun, [1.0, 2.0], [-5, -5], [5, 5], jac, gtol_scale_invariant=scale_invariant)
    assert (rep["termination"], rep["iterations"], rep["evals"], rep["cost"]) == ("Gradient", 0, 1, 0.0)


@pytest.mark.parametrize("optimizer", ["builtin", "trf"])
@pytest.mark.parametrize("jac", [None, lambda x: np.zeros((2, 0))])
def test_no_parameters(optimizer, jac):
    """With nothing to vary the gradient is empty and the first test stops the run."""
    rep = solve(lambda x: np.array([3.0, 4.0]), [], [], [], jac, optimizer=optimizer)
    assert (rep["termination"], rep["iterations"], rep["evals"], rep["cost"]) == ("Gradient", 0, 1, 25.0)
    assert rep["x"].shape == (0,)


def test_a_step_stop_reports_the_trial_point():
    """A loose xtol stops both loops on their first successful trial. The
    builtin loop takes the trial over without counting the iteration; trf
    takes it over, rebuilds the Jacobian there and counts its outer iteration."""
    fun, jac = shift([1.0])
    rep = solve(fun, [0.0], [-5], [5], jac, xtol=2.0, gtol=1e-300)
    # one damped Gauss-Newton step: h = -r / (1 + lambda_init) with colsq = 1
    assert (rep["termination"], rep["iterations"], rep["evals"], rep["analytic_jacobians"]) == ("Step", 0, 2, 1)
    assert rep["x"][0] == pytest.approx(1.0 / 1.001, rel=1e-15)
    assert rep["gain_ratio"] == pytest.approx(1.0, rel=1e-12)  # the model is exact for a linear r

    rep = solve(fun, [0.0], [-5], [5], jac, optimizer="trf", xtol=2.0, gtol=1e-300)
    assert (rep["termination"], rep["iterations"], rep["evals"], rep["analytic_jacobians"]) == ("Step", 1, 2, 2)
    assert 0.0 < rep["x"][0] <= 1.0 and rep["cost"] < 1.0

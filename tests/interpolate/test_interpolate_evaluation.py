"""UniInterpolator evaluation: extrapolation modes, the 'error' mode message,
derivative rules at and beyond the ends, sortedness hints, the split of the
work over the worker pool and the interpreter lock.

Expected values are closed forms computed here (end values, end slopes, lines
through two knots) or the same evaluation done serially (bit for bit).
"""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy.interpolate import BarycentricInterpolator

from quorvel import _interpolate

UniInterpolator = _interpolate.UniInterpolator

METHODS = ["linear", "pchip", "makima", "sprague", "fh"]
# Closed forms here are a handful of float64 operations.
TOL = 1e-12

X = np.array([0.0, 0.5, 1.5, 2.0, 3.5, 4.0, 5.0, 6.5])
Y = np.array([1.0, 1.6, 0.9, 2.0, 2.5, 1.0, 0.0, 0.7])


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def error_message(i, t, lo, hi):
    def num(v):
        if np.isnan(v):
            return "NaN"
        if np.isinf(v):
            return "inf" if v > 0 else "-inf"
        # Shortest round-trip digits, never an exponent.
        return np.format_float_positional(v, unique=True, trim="-")

    return (
        f"extrap='error': target point {i} is {num(t)}, outside the knot range [{num(lo)}, {num(hi)}]. "
        "Use extrap='linear' or 'clamp' to extend past the data, or restrict the query grid."
    )


# ---- 'error' mode ----

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("hint", [None, True, False])
def test_error_mode_accepts_the_end_knots(method, hint):
    # (A True hint is a promise about the order, so it goes with the
    # increasing pair only.)
    u = UniInterpolator(X, Y, method, extrap="error")
    np.testing.assert_array_equal(u(np.array([X[0], X[-1]]), sorted_hint=hint), [Y[0], Y[-1]])
    if hint is not True:
        np.testing.assert_array_equal(u(np.array([X[-1], X[0]]), sorted_hint=hint), [Y[-1], Y[0]])


@pytest.mark.parametrize(
    "targets,pos",
    [
        (np.array([1.0, 2.0, 3.0, 6.5 + 1e-9]), 3),
        (np.array([1.0, np.nan, 7.0]), 1),
        (np.array([-0.0, -1e-300]), 1),
        (np.array([np.inf]), 0),
        (np.array([2.0, -np.inf]), 1),
    ],
)
def test_error_mode_names_the_first_target_outside(targets, pos):
    for y in [Y, np.zeros((0, len(X)))]:  # refused even without any signal
        u = UniInterpolator(X, y, "pchip", extrap="error")
        with pytest.raises(ValueError) as info:
            u.eval(targets)
        assert str(info.value) == error_message(pos, targets[pos], X[0], X[-1])


def test_error_mode_message_number_forms():
    u = UniInterpolator(np.array([-0.0, 1e-7]), np.zeros(2), "linear", extrap="error")
    with pytest.raises(ValueError) as info:
        u.eval(np.array([1e22]))
    # Shortest round-trip decimals without exponent, -0.0 as "-0".
    assert str(info.value).startswith(
        "extrap='error': target point 0 is 10000000000000000000000, outside the knot range [-0, 0.0000001]."
    )


@pytest.mark.parametrize("method", ["sprague", "fh"])
def test_error_mode_central_difference_is_nan_near_the_ends(method):
    # The shifted points of the central difference fall outside within h of
    # the ends (h = 1e-6 * max(range, 1)) and evaluate to NaN there.
    h = 1e-6 * (X[-1] - X[0])
    t = np.array([X[0], X[0] + 0.5 * h, 1.0, 3.0, X[-1] - 0.5 * h, X[-1]])
    d = UniInterpolator(X, Y, method, extrap="error").derivative(t)
    assert np.isnan(d[[0, 1, 4, 5]]).all()
    assert np.isfinite(d[[2, 3]]).all()


# ---- 'clamp' and 'linear' beyond the range ----

@pytest.mark.parametrize("method", METHODS)
def test_clamp_holds_the_end_values(method):
    u = UniInterpolator(X, np.vstack([Y, -Y]), method, extrap="clamp")
    t = np.array([-100.0, -1e-9, X[0], X[-1], 6.5 + 1e-9, 1e6, -np.inf, np.inf])
    want = np.array([Y[0], Y[0], Y[0], Y[-1], Y[-1], Y[-1], Y[0], Y[-1]])
    np.testing.assert_array_equal(u.eval(t), np.vstack([want, -want]))


@pytest.mark.parametrize("extrap", ["linear", "clamp", "error"])
def test_linear_and_hermite_derivatives_at_and_beyond_the_ends(extrap):
    # The end segment's slope (linear) or the end knot's Hermite slope, in
    # every mode; 'error' only admits the end knots themselves.
    t = np.array([X[0], X[-1]]) if extrap == "error" else np.array([-3.0, X[0], X[-1], 9.0])
    lo = t <= X[0]
    d_lin = UniInterpolator(X, Y, "linear", extrap=extrap).derivative(t)
    first, last = (Y[1] - Y[0]) / (X[1] - X[0]), (Y[-1] - Y[-2]) / (X[-1] - X[-2])
    np.testing.assert_array_equal(d_lin, np.where(lo, first, last))
    for method in ["pchip", "makima"]:
        u = UniInterpolator(X, Y, method, extrap=extrap)
        m = u.get_slopes()
        np.testing.assert_array_equal(u.derivative(t), np.where(lo, m[0], m[-1]))


@pytest.mark.parametrize("method", ["sprague", "fh"])
@pytest.mark.parametrize("scale", [1.0, 0.1])  # knot range 6.5, and 0.65 where h takes the unit floor
def test_central_difference_step(method, scale):
    # The derivative is (f(t + h) - f(t - h)) / (2h) with h = max(range, 1) * 1e-6,
    # formed as (f_up - f_down) * (1 / (2h)): bit for bit from two evaluations.
    x = X * scale
    u = UniInterpolator(x, Y, method, extrap="linear")
    h = max(x[-1] - x[0], 1.0) * 1e-6
    t = np.array([0.7, 2.2, 4.1, 6.0]) * scale
    want = (u(t + h) - u(t - h)) * (1.0 / (2.0 * h))
    np.testing.assert_array_equal(bits(u.derivative(t)), bits(want))


@pytest.mark.parametrize("method", ["sprague", "fh"])
def test_clamped_central_difference_beyond_the_range(method):
    u = UniInterpolator(X, Y, method, extrap="clamp")
    np.testing.assert_array_equal(u.derivative(np.array([-5.0, 20.0])), [0.0, 0.0])


@pytest.mark.parametrize("method", ["sprague", "fh"])
def test_linear_central_difference_beyond_the_range_is_the_end_slope(method):
    u = UniInterpolator(X, Y, method, extrap="linear")
    first, last = (Y[1] - Y[0]) / (X[1] - X[0]), (Y[-1] - Y[-2]) / (X[-1] - X[-2])
    np.testing.assert_allclose(u.derivative(np.array([-5.0, 20.0])), [first, last], rtol=1e-8)


@pytest.mark.parametrize("method", METHODS)
def test_nan_targets_give_nan(method):
    u = UniInterpolator(X, Y, method)
    t = np.array([1.0, np.nan, 2.0])
    assert np.isnan(u.eval(t)[1]) and np.isnan(u.derivative(t)[1])
    assert np.isfinite(u.eval(t)[[0, 2]]).all()


# ---- exact values and call forms ----

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("robust", [False, True])
def test_knots_reproduce_the_data(method, robust):
    u = UniInterpolator(X, Y, method, robust=robust)
    np.testing.assert_array_equal(u.eval(X), Y)
    np.testing.assert_array_equal(u.eval(X[::-1].copy()), Y[::-1])


@pytest.mark.parametrize("method", METHODS)
def test_call_forms_agree(method):
    u = UniInterpolator(X, Y, method)
    t = np.linspace(-1.0, 7.0, 41)
    np.testing.assert_array_equal(bits(u(t)), bits(u.eval(t)))
    np.testing.assert_array_equal(bits(u(t, sorted_hint=None)), bits(u.eval(t)))
    np.testing.assert_array_equal(bits(u(t, deriv=1)), bits(u.derivative(t)))
    np.testing.assert_array_equal(bits(u(t, deriv=2)), bits(u.derivative(t)))
    np.testing.assert_array_equal(bits(u(target_x=t, deriv=7, sorted_hint=True)), bits(u.derivative(t)))


def test_linear_derivative_on_a_knot_is_the_right_segment():
    u = UniInterpolator(X, Y, "linear")
    slopes = np.diff(Y) / np.diff(X)
    np.testing.assert_array_equal(u.derivative(X[1:-1].copy()), slopes[1:])


@pytest.mark.parametrize("robust", [False, True])
def test_sprague_on_six_knots_agrees_in_any_order(robust):
    x, y = X[:6], Y[:6]
    t = np.linspace(0.0, 4.0, 101)
    u = UniInterpolator(x, y, "sprague", robust=robust)
    ref = BarycentricInterpolator(x, y)(t)  # the single window's polynomial
    np.testing.assert_allclose(u(t, sorted_hint=True), ref, rtol=TOL, atol=TOL)
    np.testing.assert_allclose(u(t, sorted_hint=False), ref, rtol=TOL, atol=TOL)


def test_true_hint_on_decreasing_targets_stays_on_the_first_interval():
    # Trusted without a test: 0.5 is evaluated on the interval of 5.5,
    # [5, 6.5], continued: the line through (5, 0) and (6.5, 0.7).
    t = np.array([5.5, 0.5])
    got = UniInterpolator(X, Y, "linear")(t, sorted_hint=True)
    np.testing.assert_allclose(got, [0.7 / 1.5 * 0.5, 0.7 / 1.5 * (0.5 - 5.0)], rtol=TOL)
    # Sprague keeps the window of 5.5 (knots 2..7) for 0.5 as well.
    got = UniInterpolator(X, Y, "sprague")(t, sorted_hint=True)
    ref = BarycentricInterpolator(X[2:8], Y[2:8])(t)
    np.testing.assert_allclose(got, ref, rtol=TOL)


# ---- arguments of evaluation ----

def test_target_x_must_be_contiguous():
    u = UniInterpolator(X, Y)
    a = np.linspace(0.0, 6.0, 10)
    with pytest.raises(ValueError, match="^target_x must be contiguous$"):
        u.eval(a[::2])
    with pytest.raises(ValueError, match="^target_x must be contiguous$"):
        u(a[::-1], deriv=1)
    assert u.eval(a[:0:2]).shape == (0,)
    np.testing.assert_array_equal(u.eval(a[3:4]), u.eval(a[3:4].copy()))  # a single element is contiguous


@pytest.mark.parametrize(
    "call,exc,param",
    [
        (lambda u: u.eval([1.0]), TypeError, "target_x"),
        (lambda u: u.eval(np.array([1], dtype=np.int64)), TypeError, "target_x"),
        (lambda u: u.derivative(np.zeros((1, 1))), TypeError, "target_x"),
        (lambda u: u(np.zeros(1), deriv=None), TypeError, "deriv"),
        (lambda u: u(np.zeros(1), deriv=-1), OverflowError, None),
        (lambda u: u(np.zeros(1), sorted_hint=1), TypeError, "sorted_hint"),
    ],
)
def test_evaluation_argument_errors(call, exc, param):
    with pytest.raises(exc) as info:
        call(UniInterpolator(X, Y))
    if param is not None:
        assert str(info.value).startswith(f"argument '{param}': ")


# ---- work split over the pool: bit-identical to serial ----

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("deriv", [0, 1])
@pytest.mark.parametrize("order", ["sorted", "unsorted"])
def test_single_signal_chunks_match_serial(method, deriv, order):
    # From 8192 targets one signal is cut into chunks on the pool; below it
    # runs serially. The same targets in runs of 1000 must give the same bits.
    rng = np.random.default_rng(11)
    x = np.sort(rng.uniform(0.0, 100.0, 60))
    y = np.sin(x / 7.0) + 0.01 * x
    t = rng.uniform(-5.0, 105.0, 30011)
    if order == "sorted":
        t.sort()
    u = UniInterpolator(x, y, method)
    whole = u(t, deriv=deriv)
    pieces = np.concatenate([u(t[i : i + 1000], deriv=deriv, sorted_hint=order == "sorted")
                             for i in range(0, len(t), 1000)])
    np.testing.assert_array_equal(bits(whole), bits(pieces))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("deriv", [0, 1])
@pytest.mark.parametrize("order,hint", [("unsorted", None), ("sorted", None), ("unsorted", True)])
def test_rows_on_the_pool_match_single_rows(method, deriv, order, hint):
    # Several rows share one placement of the targets (linear, Hermite) and
    # are spread over the pool; each must equal its row evaluated alone, also
    # under a false sortedness hint. Knots and targets meet exactly too.
    rng = np.random.default_rng(5)
    x = np.sort(rng.uniform(0.0, 10.0, 25))
    y = rng.normal(size=(17, 25))
    t = np.concatenate([rng.uniform(-1.0, 11.0, 3000), x, [np.nan, np.inf, -np.inf]])
    if order == "sorted":
        t = np.sort(t)
    many = UniInterpolator(x, y, method)(t, deriv=deriv, sorted_hint=hint)
    for s in range(y.shape[0]):
        one = UniInterpolator(x, y[s], method)(t, deriv=deriv, sorted_hint=hint)
        np.testing.assert_array_equal(bits(many[s]), bits(one), err_msg=f"row {s}")


def test_concurrent_evaluations_of_one_object():
    rng = np.random.default_rng(9)
    x = np.sort(rng.uniform(0.0, 10.0, 50))
    u = UniInterpolator(x, rng.normal(size=(4, 50)), "makima")
    targets = [rng.uniform(0.0, 10.0, 20000) for _ in range(8)]
    serial = [u.eval(t) for t in targets]
    with ThreadPoolExecutor(max_workers=8) as ex:
        parallel = list(ex.map(u.eval, targets))
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(bits(a), bits(b))


def test_evaluation_releases_the_interpreter_lock():
    # While one thread evaluates a long Floater-Hormann run (every target
    # visits all knots), another thread keeps running Python code.
    x = np.linspace(0.0, 1.0, 3000)
    u = UniInterpolator(x, np.sin(x), "fh")
    t = np.random.default_rng(1).uniform(0.0, 1.0, 60000)
    counter = [0]
    started = threading.Event()
    done = threading.Event()

    def spin():
        started.set()
        while not done.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    started.wait()
    before = counter[0]
    u.eval(t)
    during = counter[0] - before
    done.set()
    spinner.join()
    assert during > 1000

"""UniInterpolator against independent implementations, inside the knot range.

Expected values come from scipy (PchipInterpolator, Akima1DInterpolator with
method="makima", FloaterHormannInterpolator, BarycentricInterpolator on the
six-knot Sprague window) and np.interp, computed in the test.

Where these definitions differ from scipy's, the cases are checked against
values worked out by hand from the definitions instead:
- zero secants (PCHIP): the sign of a secant is its sign bit (+0 positive) where
  scipy uses np.sign(0) == 0; the slopes agree in value, pinned by hand below.
- flat runs (Makima): the average of the two secants is used only when both
  weights are exactly 0, where scipy already uses it when their sum is below
  1e-9 times the largest sum of the row.
- extrapolation: the Hermite methods continue along the end tangent and the
  others along the end segment, where scipy continues the end polynomial.
"""

import numpy as np
import pytest
from scipy.interpolate import (
    Akima1DInterpolator,
    BarycentricInterpolator,
    FloaterHormannInterpolator,
    PchipInterpolator,
)

from quorvel import _interpolate

UniInterpolator = _interpolate.UniInterpolator

# Values agree to rounding: a few ulps of the data's scale; the formulas of
# both sides are exact cubic / rational forms evaluated in float64.
TOL = 1e-12
# Sprague and Floater-Hormann derivatives are central differences with a step
# of 1e-6 times the knot range: truncation and rounding leave about 1e-9 of
# the derivative's scale on these smooth curves.
TOL_CENTRAL_DIFF = 1e-7


def close(actual, expected, tol, err_msg=""):
    """assert_allclose with the tolerance taken relative to the expected scale."""
    scale = max(np.max(np.abs(expected)), 1.0) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=tol, atol=tol * scale, err_msg=err_msg)


@pytest.fixture(scope="module")
def table():
    """A non-uniform wavelength grid (nm) with three curves of a coating's kind:
    a refractive index (Cauchy-like), a reflectance with fringes and a step."""
    rng = np.random.default_rng(7)
    x = np.sort(rng.uniform(400.0, 800.0, 40))
    x[0], x[-1] = 400.0, 800.0
    y = np.vstack(
        [
            1.45 + 3500.0 / x**2,
            0.5 + 0.4 * np.sin(x / 23.0),
            np.tanh((x - 600.0) / 60.0),
        ]
    )
    t = np.concatenate([rng.uniform(400.0, 800.0, 500), x])  # unsorted, knots included
    return x, y, t


@pytest.mark.parametrize(
    "method,oracle",
    [
        ("pchip", lambda x, y: PchipInterpolator(x, y, axis=1)),
        ("makima", lambda x, y: Akima1DInterpolator(x, y, axis=1, method="makima")),
    ],
)
@pytest.mark.parametrize("order", ["sorted", "unsorted"])
def test_hermite_values_and_derivatives(table, method, oracle, order):
    x, y, t = table
    if order == "sorted":
        t = np.sort(t)
    u = UniInterpolator(x, y, method)
    ref = oracle(x, y)
    close(u.eval(t), ref(t), TOL, err_msg=f"{method} values")
    close(u.derivative(t), ref.derivative()(t), TOL, err_msg=f"{method} derivatives")
    # The knot slopes are the derivative of the oracle at the knots.
    close(u.get_slopes(), ref.derivative()(x), TOL, err_msg=f"{method} slopes")


@pytest.mark.parametrize("order", ["sorted", "unsorted"])
def test_linear_matches_np_interp(table, order):
    x, y, t = table
    if order == "sorted":
        t = np.sort(t)
    got = UniInterpolator(x, y, "linear").eval(t)
    for s in range(y.shape[0]):
        close(got[s], np.interp(t, x, y[s]), TOL, err_msg=f"signal {s}")


def test_linear_derivative_is_the_segment_slope(table):
    # Closed form: the slope of the segment holding t, the one to the right on
    # an interior knot, the end segments at and beyond the ends.
    x, y, _ = table
    t = np.concatenate([x, [350.0, 900.0], 0.5 * (x[:-1] + x[1:])])
    seg = np.clip(np.searchsorted(x, t, side="right") - 1, 0, len(x) - 2)
    slopes = np.diff(y, axis=1) / np.diff(x)
    np.testing.assert_array_equal(UniInterpolator(x, y, "linear").derivative(t), slopes[:, seg])


def sprague_reference(x, y, t):
    """scipy's barycentric polynomial on the six-knot window of each target:
    three knots at or below it and three above, moved inward at the ends."""
    p = np.maximum(np.searchsorted(x, t, side="right"), 1)
    start = np.minimum(np.maximum(p - 3, 0), len(x) - 6)
    out = np.empty((y.shape[0], len(t)))
    for k, (tk, s) in enumerate(zip(t, start)):
        out[:, k] = BarycentricInterpolator(x[s : s + 6], y[:, s : s + 6], axis=1)(tk)
    return out


def sprague_derivative_reference(x, y, t):
    p = np.maximum(np.searchsorted(x, t, side="right"), 1)
    start = np.minimum(np.maximum(p - 3, 0), len(x) - 6)
    out = np.empty((y.shape[0], len(t)))
    for k, (tk, s) in enumerate(zip(t, start)):
        out[:, k] = BarycentricInterpolator(x[s : s + 6], y[:, s : s + 6], axis=1).derivative(tk)
    return out


@pytest.mark.parametrize(
    "order,robust", [("sorted", False), ("unsorted", False), ("unsorted", True)]
)
def test_sprague_matches_six_point_window(table, order, robust):
    x, y, t = table
    if order == "sorted":
        t = np.sort(t)
    u = UniInterpolator(x, y, "sprague", robust=robust)
    close(u.eval(t), sprague_reference(x, y, t), TOL)


def test_sprague_derivative(table):
    # Away from the knots, where the window (and so the polynomial) is the
    # same on both sides of the central difference.
    x, y, _ = table
    t = 0.5 * (x[:-1] + x[1:])
    u = UniInterpolator(x, y, "sprague")
    close(u.derivative(t), sprague_derivative_reference(x, y, t), TOL_CENTRAL_DIFF)


@pytest.mark.parametrize("d", [0, 1, 3, 6])
def test_floater_hormann_matches_scipy(table, d):
    x, y, t = table
    u = UniInterpolator(x, y, "floater_hormann", d=d)
    ref = FloaterHormannInterpolator(x, y.T, d=d)
    close(u.eval(t), ref(t).T, TOL, err_msg=f"d={d}")


def test_floater_hormann_derivative(table):
    x, y, t = table
    t = np.clip(t, 401.0, 799.0)  # keep the central difference inside the range
    u = UniInterpolator(x, y, "fh", d=3)
    h = 1e-6 * (x[-1] - x[0])
    ref = FloaterHormannInterpolator(x, y.T, d=3)
    # Independent check of the difference quotient, then of the derivative.
    close(u.derivative(t), ((ref(t + h) - ref(t - h)) / (2 * h)).T, 1e-9)


def test_floater_hormann_full_degree_is_the_polynomial():
    # d = n - 1 (asked as d = 10 on 6 knots): the polynomial through all knots.
    x = np.array([0.0, 0.7, 1.5, 2.0, 3.1, 4.0])
    y = np.cos(x)
    t = np.linspace(0.0, 4.0, 37)
    close(UniInterpolator(x, y, "fh", d=10).eval(t), BarycentricInterpolator(x, y)(t), TOL)


def test_floater_hormann_degree_zero_is_berrut():
    # Closed form of d = 0 (weights +1, -1, +1, ...): Berrut's interpolant.
    x = np.array([0.0, 1.0, 2.5, 3.0, 4.5])
    y = np.array([1.0, -2.0, 0.5, 3.0, 2.0])
    t = np.array([0.3, 1.7, 2.9, 4.2])
    w = (-1.0) ** np.arange(len(x))
    q = w / (t[:, None] - x)
    close(UniInterpolator(x, y, "fh", d=0).eval(t), (q @ y) / q.sum(axis=1), TOL)


# ---- cases where the definitions differ from scipy's: hand-computed values ----


@pytest.mark.parametrize(
    "y,slopes",
    [
        # Flat middle segment: both interior knots get 0; ends (3*1 - 0)/2 = 1.5.
        ([0.0, 1.0, 1.0, 2.0], [1.5, 0.0, 0.0, 1.5]),
        # A peak: the interior secants change sign, so the slope there is 0; the
        # end estimates (3*1 - (-1))/2 = 2 keep the sign of their secant.
        ([0.0, 1.0, 0.0], [2.0, 0.0, -2.0]),
        # A flat end secant (+0): the estimate (0 - 1)/2 turns against it -> 0.
        ([1.0, 1.0, 2.0, 3.0], [0.0, 0.0, 1.0, 1.0]),
        # End estimate limited to 3 * d0 where the data turn: d0 = 1, d1 = -10
        # gives (3*1 + 10)/2 = 6.5 > 3, so 3.
        ([0.0, 1.0, -9.0, -8.0], [3.0, 0.0, 0.0, 3.0]),
    ],
)
def test_pchip_zero_and_turning_secants(y, slopes):
    x = np.arange(len(y), dtype=float)
    np.testing.assert_array_equal(UniInterpolator(x, np.array(y), "pchip").get_slopes(), slopes)


def test_pchip_stays_monotone_on_increasing_data():
    rng = np.random.default_rng(3)
    x = np.cumsum(rng.uniform(0.1, 2.0, 30))
    y = np.cumsum(rng.uniform(0.0, 1.0, 30) ** 4)  # increasing, with near-flat runs
    u = UniInterpolator(x, y, "pchip")
    assert np.all(u.get_slopes() >= 0.0)
    assert np.all(np.diff(u.eval(np.linspace(x[0], x[-1], 5000))) >= 0.0)


def makima_by_hand(x, y):
    """The modified Akima rule written out: extended secants and weights
    wa = |d[i+1] - d[i]| + |d[i+1] + d[i]|/2, wb = |d[i-1] - d[i-2]| + |d[i-1] + d[i-2]|/2,
    the plain average only where wa + wb == 0."""
    d = list(np.diff(y) / np.diff(x))
    d = [2 * (2 * d[0] - d[1]) - d[0], 2 * d[0] - d[1]] + d
    d = d + [2 * d[-1] - d[-2]]
    d = d + [2 * d[-1] - d[-2]]
    m = []
    for i in range(len(x)):
        dm2, dm1, d0, dp1 = d[i], d[i + 1], d[i + 2], d[i + 3]
        wa = abs(dp1 - d0) + abs(dp1 + d0) / 2
        wb = abs(dm1 - dm2) + abs(dm1 + dm2) / 2
        m.append((wa * dm1 + wb * d0) / (wa + wb) if wa + wb != 0 else (dm1 + d0) / 2)
    return np.array(m)


def test_makima_near_flat_run_uses_the_weights():
    # A run that is flat but for a 1e-13 ripple next to a unit step: the
    # weight sums there are about 1e-13, below scipy's 1e-9-of-the-largest
    # cut-off, so scipy averages where this rule still weighs.
    x = np.arange(8, dtype=float)
    y = np.array([0.0, 0.0, 1e-13, 0.0, 0.0, 1.0, 1.0, 1.0])
    got = UniInterpolator(x, y, "makima").get_slopes()
    want = makima_by_hand(x, y)
    np.testing.assert_allclose(got, want, rtol=TOL, atol=0)
    scipy_slopes = Akima1DInterpolator(x, y, method="makima").derivative()(x)
    assert not np.allclose(got, scipy_slopes, rtol=1e-3, atol=0), "the case no longer shows the difference"


def test_makima_exactly_flat_run_averages():
    x = np.arange(6, dtype=float)
    y = np.array([2.0, 2.0, 2.0, 2.0, 2.0, 2.0])
    np.testing.assert_array_equal(UniInterpolator(x, y, "makima").get_slopes(), np.zeros(6))


@pytest.mark.parametrize("method", ["pchip", "makima"])
def test_hermite_linear_extrapolation_follows_the_end_tangent(method):
    # (t - x_0) m_0 + y_0 below, (t - x_{n-1}) m_{n-1} + y_{n-1} above, with
    # the end slopes from scipy's derivative at the end knots.
    x = np.array([1.0, 2.0, 4.0, 5.0, 7.0])
    y = np.array([0.0, 1.0, 1.5, 3.0, 2.0])
    ref = (PchipInterpolator(x, y) if method == "pchip" else Akima1DInterpolator(x, y, method="makima")).derivative()
    m0, mn = ref(x[0]), ref(x[-1])
    t = np.array([-1.0, 0.5, 7.5, 10.0])
    want = np.array([y[0] + (t[0] - x[0]) * m0, y[0] + (t[1] - x[0]) * m0,
                     y[-1] + (t[2] - x[-1]) * mn, y[-1] + (t[3] - x[-1]) * mn])
    close(UniInterpolator(x, y, method).eval(t), want, TOL)


@pytest.mark.parametrize("method", ["linear", "sprague", "fh"])
def test_other_methods_extrapolate_along_the_end_segment(method):
    x = np.array([1.0, 2.0, 4.0, 5.0, 7.0, 8.0])
    y = np.array([0.0, 1.0, 1.5, 3.0, 2.0, 4.0])
    t = np.array([-1.0, 0.5, 8.5, 10.0])
    lo = y[0] + (t[:2] - x[0]) * (y[1] - y[0]) / (x[1] - x[0])
    hi = y[-1] + (t[2:] - x[-1]) * (y[-1] - y[-2]) / (x[-1] - x[-2])
    close(UniInterpolator(x, y, method).eval(t), np.concatenate([lo, hi]), TOL)

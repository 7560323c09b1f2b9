"""The stagnation detector of the design run: the verdict table (divergence,
oscillation, plateau, none), the thresholds raised to 2, and the one-line
summary with its fixed number format."""

import math

import pytest

from quorvel import _testhooks as hooks


def check(history, window=5, tol=1e-4, ratio=0.75, divergence=3):
    return hooks.stagnation_check(history, window, tol, ratio, divergence)


@pytest.mark.parametrize(
    "history, settings, verdict",
    [
        # Window not full: never a verdict, whatever the values.
        ([5.0, 5.0, 5.0, 5.0], {}, None),
        ([1.0, 9.0, 1.0, 9.0], {}, None),
        # Equal counts as not improving: three trailing steps.
        ([5.0, 4.0, 4.0, 4.0, 4.0], {}, "STAGNATION_DIVERGENCE"),
        # Merits that never improve, window larger than the count.
        ([1.0, 1.1, 1.2, 1.3, 1.4, 1.5], {"window": 6}, "STAGNATION_DIVERGENCE"),
        # A divergence count of 0 or 1 acts as 2: one trailing step is not enough,
        # and the gradient over the window is a clear improvement.
        ([5.0, 4.0, 4.0, 4.0, 3.0, 3.0], {"divergence": 0}, None),
        ([5.0, 4.0, 4.0, 4.0, 3.0, 3.0], {"divergence": 1}, None),
        ([5.0, 4.0, 3.0, 3.0, 3.0], {"divergence": 1}, "STAGNATION_DIVERGENCE"),
        # Flipping signs: 3 changes out of 3.
        ([5.0, 4.0, 5.0, 4.0, 5.0], {}, "STAGNATION_OSCILLATION"),
        # Steady improvement: no verdict (gradient -0.125).
        ([1.0, 0.9, 0.8, 0.7, 0.6], {}, None),
        # Last step improved but the trend rises: plateau.
        ([1.0, 1.1, 1.2, 1.3, 1.29], {}, "STAGNATION_PLATEAU"),
        # Flat within the tolerance: plateau.
        ([1.0, 1.0 - 1e-6, 1.0 - 2e-6, 1.0 - 3e-6, 1.0 - 4e-6], {}, "STAGNATION_PLATEAU"),
        # The same slope with a looser tolerance passes.
        ([1.0, 1.0 - 1e-6, 1.0 - 2e-6, 1.0 - 3e-6, 1.0 - 4e-6], {"tol": 1e-7}, None),
        # A NaN merit stops the divergence walk and passes the gradient tests.
        ([5.0, 4.0, 3.0, 2.0, math.nan], {}, None),
        # A window of 1 acts as 2.
        ([3.0, 2.0], {"window": 1}, None),
    ],
)
def test_verdicts(history, settings, verdict):
    assert check(history, **settings)[0] == verdict


@pytest.mark.parametrize(
    "history, summary",
    [
        ([10.0, 9.0, 9.5, 9.4, 9.6], "StagnationDetector(samples=5, gradient=-4.21e-3, oscillation=100%, consecutive_up=1)"),
        ([1.0], "StagnationDetector(samples=1, gradient=-inf, oscillation=0%, consecutive_up=0)"),
        ([2.0, 2.0], "StagnationDetector(samples=2, gradient=+0.00e0, oscillation=0%, consecutive_up=1)"),
        ([0.0, 0.0, 0.0], "StagnationDetector(samples=3, gradient=+0.00e0, oscillation=0%, consecutive_up=2)"),
        ([1.0, 3.0], "StagnationDetector(samples=2, gradient=+1.00e0, oscillation=0%, consecutive_up=1)"),
    ],
)
def test_summary(history, summary):
    assert check(history)[1] == summary


def test_derived_quantities_against_closed_forms():
    # Trailing window of 5 out of 7: least-squares slope over positions 0..4.
    history = [9.0, 8.0, 1.0, 1.1, 1.2, 1.3, 1.29]
    _, _, osc, grad, up = check(history)
    y = history[-5:]
    ybar = sum(y) / 5
    slope = sum((k - 2) * (v - ybar) for k, v in enumerate(y)) / 10.0
    assert grad == pytest.approx(slope / abs(ybar), rel=1e-14)
    assert grad == pytest.approx(6.62e-2, abs=5e-5)
    assert osc == pytest.approx(1.0 / 3.0)
    assert up == 0

"""The merit core's derivative pieces used by the optimisers: the colour
demand's objective derivative per spectrum sample (against central finite
differences of the objective, residual squared) and push_terms."""

import json

import numpy as np
import pytest

from quorvel import _testhooks as hooks

WL = np.arange(380.0, 781.0, 10.0)
# The core differentiates by central differences in XYZ (step ~1e-6 of the
# value), the test in the spectrum: both truncate at O(h^2).
RTOL_FD = 2e-5


def spectrum():
    return 0.2 + 0.4 * np.exp(-(((WL - 520.0) / 70.0) ** 2))


@pytest.mark.parametrize(
    "quantity, reference, distance",
    [("Lab", [55, 10, -5], "DeltaE2000"), ("Lab", [55, 10, -5], "DeltaE76"), ("Oklab", [0.7, 0.0, 0.01], "Channels"),
     ("Y", 0.5, "Channels"), ("White", [40, 1], "Channels"), ("LCh", [50, 20, 200], "Channels")],
)
def test_colour_gradient_matches_finite_differences(quantity, reference, distance):
    doc = json.dumps({"color": [dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg",
                                     quantity=quantity, reference=reference, distance=distance, weight=1.5,
                                     wavelength_range=[400, 700])]})
    s = spectrum()
    r, index, grad = hooks.synthesis_color_gradient(doc, s, WL)
    # The range keeps 400 .. 700 nm only.
    np.testing.assert_array_equal(index, np.flatnonzero((WL >= 400) & (WL <= 700)))
    fd = []
    for g in index.astype(int):
        h = 1e-5
        up, down = s.copy(), s.copy()
        up[g] += h
        down[g] -= h
        fd.append((hooks.synthesis_color_gradient(doc, up, WL)[0] ** 2
                   - hooks.synthesis_color_gradient(doc, down, WL)[0] ** 2) / (2 * h))
    np.testing.assert_allclose(grad, fd, rtol=RTOL_FD, atol=1e-9 * np.max(np.abs(fd)))


def test_colour_gradient_refuses_a_nan_sample():
    doc = json.dumps({"color": [dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg", quantity="Y",
                                     reference=0.5, distance="Channels")]})
    s = spectrum()
    s[3] = np.nan
    with pytest.raises(ValueError, match=r"^color: non-finite spectrum value\.$"):
        hooks.synthesis_color_gradient(doc, s, WL)


@pytest.mark.parametrize(
    "split, scale, values, expected",
    [
        (None, 2.0, [1.0, 0.0, -3.0], [(7, 4, 2.0, 0), (7, 4, -6.0, 2)]),
        (None, 0.0, [1.0], []),
        (0.0, 1.0, [5.0], [(7, 4, 5.0, 0)]),
        (1.0, 1.0, [5.0], [(7, 5, 5.0, 0)]),
        (0.25, 2.0, [1.0], [(7, 4, 1.5, 0), (7, 5, 0.5, 0)]),
        (None, float("nan"), [1.0], "nan"),
    ],
)
def test_push_terms(split, scale, values, expected):
    curves = np.arange(len(values), dtype=float)
    terms = hooks.synthesis_push_terms(curves, np.array(values), 7, 4, split, scale)
    if expected == "nan":
        assert len(terms) == 1 and np.isnan(terms[0][2])
    else:
        assert terms == expected

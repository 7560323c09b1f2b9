"""Error laws on scripted random words: which draws consume output, in which
order, and the uniform draw's range. (Normal samples come from the random
module; here only draws that take no normal sample are scripted.)"""
import math

import pytest

from quorvel import _testhooks as th

ZERO = {"abs_mean_delta_g": 0.0, "abs_std_dev": 0.0, "rel_mean_delta_g": 0.0, "rel_std_dev": 0.0,
        "abs_mean_delta_h": 0.0, "abs_variance": 0.0, "rel_mean_delta_h": 0.0, "rel_variance": 0.0}
TOP = 2**64 - 1


def params(**kw):
    p = dict(ZERO)
    p.update(kw)
    return p


def u(w):
    """The [0, 1) number of a word: its top 52 bits as a binary fraction."""
    return (w >> 12) / 2.0**52


@pytest.mark.parametrize("sd", [0.0, -1.0, math.nan, math.inf])
def test_gauss_without_usable_spread_returns_the_mean_and_draws_nothing(sd):
    assert th.error_draw([], "gauss", 2.5, sd) == (2.5, 0)


@pytest.mark.parametrize("h", [0.0, -1.0, math.nan, 1e308])  # 2h infinite for 1e308
def test_uniform_without_usable_width_is_zero_and_draws_nothing(h):
    assert th.error_draw([], "uniform", h) == (0.0, 0)


@pytest.mark.parametrize("h", [0.5, 1e-3, 3.0, 1e300])
def test_uniform_draw_spans_minus_h_to_below_h(h):
    lo, used = th.error_draw([0], "uniform", h)
    assert lo == -h and used == 1
    hi, _ = th.error_draw([TOP], "uniform", h)
    assert hi < h and hi == pytest.approx(h, rel=1e-15)
    mid, _ = th.error_draw([1 << 63], "uniform", h)
    assert mid == pytest.approx(0.0, abs=h * 1e-15)
    w = 0x9E3779B97F4A7C15
    x, _ = th.error_draw([w], "uniform", h)
    assert x == pytest.approx(u(w) * 2 * h - h, rel=1e-15, abs=h * 1e-16)


def test_gaussian_law_with_zero_spreads_is_the_means():
    p = params(abs_mean_delta_g=0.25, rel_mean_delta_g=0.1)
    assert th.error_draw([], "apply", 0, p, 10.0) == ((10.0 + 0.25) + 10.0 * 0.1, 0)


def test_uniform_law_draws_two_words_absolute_first():
    p = params(abs_variance=0.5, rel_variance=0.1)
    (x, used) = th.error_draw([0, TOP], "apply", 1, p, 10.0)
    a_u = -0.5  # word 0
    r_u, _ = th.error_draw([TOP], "uniform", 0.1)
    assert used == 2 and x == (10.0 + a_u) + 10.0 * r_u


def test_uniform_law_with_zero_widths_returns_the_value():
    for x in (0.0, 7.25, -3.0):
        assert th.error_draw([], "apply", 1, ZERO, x) == (x, 0)


def test_both_laws_with_zero_spreads_equal_the_gaussian_law():
    p = params(abs_mean_delta_g=0.3, rel_mean_delta_g=-0.2)
    assert th.error_draw([], "apply", 2, p, 4.0) == th.error_draw([], "apply", 0, p, 4.0)


def test_relative_draw_scales_with_the_value():
    p = params(rel_variance=0.5)
    assert th.error_draw([0], "apply", 1, p, 0.0) == (0.0, 1)


def test_channel_draws_order():
    p = params(abs_variance=1.0, rel_variance=2.0)
    (alpha, rho), used = th.error_draw([0, TOP], "channel", 1, p)
    assert used == 2 and alpha == -1.0 and rho == pytest.approx(2.0, rel=1e-15) and rho < 2.0
    # both laws: absolute Gaussian (no spread: nothing), absolute uniform,
    # relative Gaussian (nothing), relative uniform
    (alpha, rho), used = th.error_draw([0, 0], "channel", 2, params(abs_mean_delta_g=0.5, abs_variance=1.0,
                                                                     rel_variance=2.0))
    assert used == 2 and alpha == 0.5 - 1.0 and rho == -2.0

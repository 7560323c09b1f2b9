"""Single error draws from Python: Group's channel draws and apply_error,
seeded (reproducible) and from the thread's generator, checked against the
laws' closed forms and the normal distribution."""
import math

import numpy as np
import pytest

from quorvel._quorvel import _structure as S

Group = S.Group
ZERO = {"abs_mean_delta_g": 0.0, "abs_std_dev": 0.0, "rel_mean_delta_g": 0.0, "rel_std_dev": 0.0,
        "abs_mean_delta_h": 0.0, "abs_variance": 0.0, "rel_mean_delta_h": 0.0, "rel_variance": 0.0}


def params(**kw):
    p = dict(ZERO)
    p.update(kw)
    return p


def test_seeded_draws_repeat_and_unseeded_differ():
    g = Group("X")
    assert g.thickness_error(100.0, seed=7) == g.thickness_error(100.0, seed=7)
    assert S.apply_error(1.0, 2, params(abs_std_dev=1.0, abs_variance=1.0), seed=3) == \
        S.apply_error(1.0, 2, params(abs_std_dev=1.0, abs_variance=1.0), seed=3)
    assert len({g.inh_delta_error(0.1) for _ in range(5)}) == 5


def test_zero_spreads_give_the_means_exactly():
    g = Group("X")
    g.set_error_params("thickness", params(abs_mean_delta_g=2.0, rel_mean_delta_g=0.1))
    for seed in (None, 1):
        assert g.thickness_error(50.0, seed=seed) == (50.0 + 2.0) + 50.0 * 0.1
    assert S.apply_error(4.0, 2, params(abs_mean_delta_g=0.3, rel_mean_delta_g=-0.2)) == (4.0 + 0.3) + 4.0 * -0.2
    assert S.apply_error(7.0, 1, ZERO) == 7.0


def test_uniform_law_stays_in_its_window():
    x = [S.apply_error(10.0, 1, params(abs_variance=0.5)) for _ in range(2000)]
    assert min(x) >= 9.5 and max(x) < 10.5


def test_floors():
    g = Group("X")
    for ch in ("thickness", "roughness", "interface"):
        g.set_error_params(ch, params(abs_mean_delta_g=-100.0))
    assert g.thickness_error(1.0) == 0.0 and g.sr_roughness_error(1.0) == 0.0 and g.interface_error(1.0) == 0.0
    g.set_error_params("inh_delta", params(abs_mean_delta_g=-100.0))
    assert g.inh_delta_error(0.1) == 0.1 - 100.0


def test_default_group_thickness_draws_floor_about_one_in_six():
    # relative sd 1.0 on 100 nm (absolute sd 0.01): the result is below 0 when
    # the relative normal term is below about -1, probability Phi(-1) = 0.1587.
    g = Group("X")
    n = 6000
    zeros = sum(g.thickness_error(100.0) == 0.0 for _ in range(n))
    p = 0.5 * math.erfc(1.0 / math.sqrt(2.0))
    assert abs(zeros - n * p) < 5 * math.sqrt(n * p * (1 - p))


def test_unseeded_gaussian_draws_have_mean_and_spread():
    x = np.array([S.apply_error(0.0, 0, params(abs_mean_delta_g=1.0, abs_std_dev=2.0)) for _ in range(5000)])
    assert abs(x.mean() - 1.0) < 5 * 2.0 / math.sqrt(5000)
    assert abs(x.std(ddof=1) - 2.0) < 5 * 2.0 / math.sqrt(2 * 4999)


def test_nk_error_forms():
    g = Group("X")
    a = g.nk_error(complex(1.5, 0.01), seed=7)
    assert g.nk_error((1.5, 0.01), seed=7) == a and isinstance(a, complex) and a.real >= 0.0
    assert g.nk_error(1.5, seed=7) == g.nk_error((1.5, 0.0), seed=7)
    with pytest.raises(TypeError):
        g.nk_error([1.5, 0.01])


def test_apply_error_argument_errors():
    partial = dict(ZERO)
    del partial["rel_variance"]
    with pytest.raises(ValueError, match=r"^apply_error: malformed params \(missing field `rel_variance`\)$"):
        S.apply_error(1.0, 0, partial)
    with pytest.raises(ValueError, match=r"^ErrorType: invalid discriminant 3 \(valid: 0, 1, 2\)\.$"):
        S.apply_error(1.0, 3, partial)
    with pytest.raises(TypeError, match="params"):
        S.apply_error(1.0, 3, "not a dict")
    with pytest.raises(OverflowError):
        S.apply_error(1.0, 0, ZERO, seed=-1)
    with pytest.raises(ValueError, match="malformed params"):
        S.apply_error(1.0, 0, params(abs_std_dev=math.nan))

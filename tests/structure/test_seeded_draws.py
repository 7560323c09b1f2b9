"""Error draws of an expansion through the core generator: a seed reproduces
the rows exactly, and unseeded draws follow the error law (scipy.stats)."""
import numpy as np
import pytest
from scipy import stats

from quorvel import _testhooks as th

GRID = [450.0, 550.0]
MATS = {"air": [[1.0, 0.0]] * 2, "H": [[2.4, 0.0], [2.3, 0.0]], "glass": [[1.52, 0.0]] * 2}
LAYER = {
    "schema_version": 2, "material_name": "", "thickness": 0.0, "coherent": True, "inhomogen": False,
    "rough_type": 0, "inh_delta": 0.1, "roughness": 0.0, "interface": False, "interface_thickness": 0.0,
    "optimize": True, "needle": True, "layer_type": 1,
}
NOMINAL_NM = 100.0
P_MIN = 1e-4  # fixed-seed goodness of fit: fails for good only when the law is wrong


def params(**kw):
    p = dict.fromkeys(["abs_mean_delta_g", "abs_std_dev", "rel_mean_delta_g", "rel_std_dev", "abs_mean_delta_h",
                       "abs_variance", "rel_mean_delta_h", "rel_variance"], 0.0)
    p.update(kw)
    return p


def expand(error_type, law, seed=None):
    layers = [dict(LAYER, material_name="air"), dict(LAYER, material_name="H", thickness=NOMINAL_NM),
              dict(LAYER, material_name="glass")]
    groups = {"H": {"error_mask": [1, 0, 0, 0, 0, 0], "thickness_error_type": error_type,
                    "thickness_error_params": law}}
    return th.structure_expand(layers, MATS, GRID, groups=groups, seed=seed, apply_errors=True)


def film_thickness(rows):
    return rows["thicknesses"][1]


GAUSS = (0, params(abs_mean_delta_g=1.0, abs_std_dev=2.0))
UNIFORM = (1, params(abs_variance=3.0))


@pytest.mark.parametrize("law", [GAUSS, UNIFORM], ids=["gauss", "uniform"])
def test_a_seed_reproduces_the_expansion_and_another_seed_does_not(law):
    a = expand(*law, seed=123)
    b = expand(*law, seed=123)
    c = expand(*law, seed=124)
    assert a["thicknesses"] == b["thicknesses"]
    assert film_thickness(a) != NOMINAL_NM and film_thickness(a) != film_thickness(c)


@pytest.mark.parametrize("seeded", [True, False])
def test_gaussian_thickness_errors_follow_the_law(seeded):
    draws = np.array([film_thickness(expand(*GAUSS, seed=s if seeded else None)) for s in range(3000)])
    assert stats.kstest(draws, stats.norm(NOMINAL_NM + 1.0, 2.0).cdf).pvalue > P_MIN


def test_uniform_thickness_errors_fill_their_interval():
    draws = np.array([film_thickness(expand(*UNIFORM)) for _ in range(3000)])
    assert draws.min() >= NOMINAL_NM - 3.0 and draws.max() < NOMINAL_NM + 3.0
    assert stats.kstest(draws, stats.uniform(NOMINAL_NM - 3.0, 6.0).cdf).pvalue > P_MIN

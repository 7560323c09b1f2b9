"""The analysis road: Structure.solver_inputs / error_inputs (snapshot,
validation, gate, expansion) and solve_arrays_fn, against tmm for the
equivalent stack; seeded and unseeded error draws."""
import math
import warnings

import numpy as np
import pytest
import tmm

from quorvel._quorvel import _structure as S

Layer, Group, Structure = S.Layer, S.Group, S.Structure

# S-matrix solve vs tmm's transfer matrices on a few layers.
RTOL_TMM = 1e-12
WL = np.array([450.0, 550.0, 700.0])
RT = 0x3F


class Provider:
    """A duck-typed provider: an exact grid and index rows on it."""

    def __init__(self, rows, grid=WL):
        self.grid = grid
        self._dict = {k: np.ascontiguousarray(v, complex) for k, v in rows.items()}


ROWS = {"air": [1, 1, 1], "H": [2.45 + 0.002j, 2.38 + 0.001j, 2.33], "L": [1.47, 1.46, 1.455],
        "glass": [1.53, 1.52, 1.515]}


def stack(provider=None, groups=None):
    layers = [Layer(0.0, "air", layer_type=0), Layer(60.0, "H"), Layer(95.0, "L"), Layer(12.0, "H"),
              Layer(0.0, "glass", layer_type=2)]
    return Structure(layers, groups, provider if provider is not None else Provider(ROWS))


def test_structure_road_matches_tmm():
    g = Group("H", thick_factor=1.05, thick_summand=2.0)
    s = stack(groups={"H": g})
    sa = s.solver_inputs()
    assert sa.n_rows == 5 and sa.indices.shape == (5, 3) and sa.indices.dtype == np.complex128
    assert sa.rough_types.dtype == np.int32 and sa.incoherent_flags.dtype == np.bool_
    res, notes = S.solve_arrays_fn(sa, WL, np.array([0.0, 40.0]), RT)
    assert notes == []
    d = [np.inf, 65.0, 95.0, 14.6, np.inf]
    for j, lam in enumerate(WL):
        n = [complex(ROWS[m][j]) for m in ("air", "H", "L", "H", "glass")]
        for a, ang in enumerate((0.0, 40.0)):
            for pol in "sp":
                ref = tmm.coh_tmm(pol, n, d, math.radians(ang), lam)
                np.testing.assert_allclose([res["R" + pol][a, j], res["T" + pol][a, j]], [ref["R"], ref["T"]],
                                           rtol=RTOL_TMM, atol=1e-14)


def test_solver_arrays_are_read_only_copies():
    sa = stack().solver_inputs()
    t = sa.thicknesses
    t[1] = 999.0
    assert sa.thicknesses[1] == 60.0
    with pytest.raises(AttributeError):
        sa.n_rows = 3


def test_no_provider():
    s = stack()
    s2 = Structure(s.layer_list)
    with pytest.raises(ValueError, match=r"^No material provider set\.$"):
        s2.solver_inputs()
    assert s2.validate() == []


def test_gates():
    empty = Structure([], None, Provider(ROWS))
    assert empty.validate() == ["Structure contains no layers."]
    with pytest.raises(ValueError) as e:
        empty.solver_inputs()
    assert str(e.value) == "Quorvel_Structure invalid:\nStructure contains no layers."
    missing = Structure([Layer(0.0, "air"), Layer(5.0, "X"), Layer(0.0, "glass")], None, Provider(ROWS))
    assert missing.validate() == ["Layer 1: Material 'X' not found in material provider."]
    with pytest.raises(ValueError, match="not found in material provider"):
        missing.solver_inputs()


def test_warnings_are_re_emitted_and_can_refuse():
    s = stack(groups={"X": Group("X")})
    text = "Group 'X' governs no layer material (lookup is by material name; silent _DEFAULT_GROUP applies)."
    assert s.validate() == ["warning: " + text]
    with pytest.warns(UserWarning) as rec:
        s.solver_inputs()
    assert [str(w.message) for w in rec] == ["Quorvel_Structure: warning: " + text]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            s.solver_inputs()


def noisy():
    g = Group("H")
    g.error_mask = [1, 1, 1, 0, 0, 0]
    return stack(groups={"H": g})


def test_seeded_draws_repeat_and_unseeded_differ():
    s = noisy()
    a, b = s.error_inputs(rng=5), s.error_inputs(rng=5)
    np.testing.assert_array_equal(a.thicknesses, b.thicknesses)
    np.testing.assert_array_equal(a.indices, b.indices)
    assert not np.array_equal(a.thicknesses, s.error_inputs(rng=6).thicknesses)
    assert not np.array_equal(s.error_inputs().thicknesses, s.error_inputs().thicknesses)
    with pytest.raises(OverflowError):
        s.error_inputs(rng=-1)
    with pytest.raises(TypeError, match="rng"):
        s.error_inputs(rng=1.5)


def test_without_error_channels_error_inputs_equal_solver_inputs():
    s = stack(groups={"H": Group("H")})
    np.testing.assert_array_equal(s.error_inputs(rng=1).thicknesses, s.solver_inputs().thicknesses)


def test_unseeded_thickness_draws_have_the_law_mean_and_spread():
    # Gaussian law with an absolute sd of 2 nm and no relative term: the drawn
    # thickness is N(60, 2) (the floor at 0 is 30 sd away).
    g = Group("H")
    g.error_mask = [1, 0, 0, 0, 0, 0]
    g.set_error_params("thickness", {"abs_mean_delta_g": 0.0, "abs_std_dev": 2.0, "rel_mean_delta_g": 0.0,
                                     "rel_std_dev": 0.0, "abs_mean_delta_h": 0.0, "abs_variance": 0.0,
                                     "rel_mean_delta_h": 0.0, "rel_variance": 0.0})
    s = stack(groups={"H": g})
    x = np.array([s.error_inputs().thicknesses[1] for _ in range(4000)])
    # 5-sigma bounds on the sample mean and the sample sd of 4000 normal draws
    assert abs(x.mean() - 60.0) < 5 * 2.0 / math.sqrt(4000)
    assert abs(x.std(ddof=1) - 2.0) < 5 * 2.0 / math.sqrt(2 * 3999)


def test_provider_without_grid():
    rows = {k: np.ascontiguousarray(np.resize(np.asarray(v, complex), 5)) for k, v in ROWS.items()}

    class NoGrid:
        grid = None
        _dict = rows

    s = stack(NoGrid())
    sa = s.solver_inputs()
    assert sa.indices.shape == (5, 5)


def test_solve_arrays_fn_checks():
    sa = stack().solver_inputs()
    with pytest.raises(ValueError, match=r"^solve_arrays: provider grid mismatch: solver arrays vs 5 layers x 4 wavelengths\.$"):
        S.solve_arrays_fn(sa, np.array([450.0, 550.0, 700.0, 800.0]), np.array([0.0]), RT)
    with pytest.raises(ValueError, match="empty request mask"):
        S.solve_arrays_fn(sa, WL, np.array([0.0]), 0)
    with pytest.raises(OverflowError):
        S.solve_arrays_fn(sa, WL, np.array([0.0]), -1)
    with pytest.raises(TypeError, match="not contiguous"):
        S.solve_arrays_fn(sa, np.array([450.0, 0, 550.0, 0, 700.0])[::2], np.array([0.0]), RT)


def test_half_space_warning():
    s = Structure([Layer(5.0, "air"), Layer(60.0, "H"), Layer(0.0, "glass")], None, Provider(ROWS))
    _, notes = S.solve_arrays_fn(s.solver_inputs(), WL, np.array([0.0]), RT)
    assert notes == ["solve_arrays: first/last thickness is not 0 (ambient/substrate convention); the engine "
                     "treats row 0/last as half-spaces."]


def test_bake_materials_argument_checks():
    with pytest.raises(ValueError, match=r"^bake_materials: wavelengths must be non-empty\.$"):
        Structure().bake_materials(np.array([]))
    with pytest.raises(ValueError, match=r"^bake_materials: no material provider set\.$"):
        Structure().bake_materials(WL)

"""Expansion of structures into solver rows, and the whole-structure
operations (validation, gate, row counts, baking), checked against tmm, closed
forms and the rules' own arithmetic."""
import math

import numpy as np
import pytest
import tmm

from quorvel import _testhooks as th
from quorvel._quorvel import _smatrix as sm

# S-matrix solver vs tmm's transfer matrices on stacks of a few layers: their
# rounding differs by a few tens of ulps at most.
RTOL_TMM = 1e-12
# The same stack cut into equal rows: a few extra roundings per cut.
RTOL_CUT = 1e-12

NEW_LAYER = {
    "schema_version": 2, "material_name": "", "thickness": 1.0, "coherent": True, "inhomogen": False,
    "rough_type": 0, "inh_delta": 0.1, "roughness": 0.0, "interface": False, "interface_thickness": 0.0,
    "optimize": True, "needle": True, "layer_type": 1,
}


def L(material, thickness=0.0, **kw):
    state = dict(NEW_LAYER, material_name=material, thickness=thickness)
    state.update(kw)
    return state


GRID = [450.0, 550.0, 700.0]
MATS = {
    "air": [[1.0, 0.0]] * 3,
    "H": [[2.45, 0.002], [2.38, 0.001], [2.33, 0.0]],
    "L": [[1.47, 0.0], [1.46, 0.0], [1.455, 0.0]],
    "M": [[1.72, 0.01], [1.70, 0.004], [1.69, 0.002]],
    "glass": [[1.53, 0.0], [1.52, 0.0], [1.515, 0.0]],
}


def nk(name, j):
    re, im = MATS[name][j]
    return complex(re, im)


def expand(layers, **kw):
    kw.setdefault("materials", MATS)
    kw.setdefault("grid", GRID)
    return th.structure_expand(layers, **kw)


def solve(rows, grid=GRID, angles=(0.0, 40.0)):
    n = len(rows["thicknesses"])
    idx = np.array([v for row in rows["indices"] for v in row], complex)
    s = sm.Solver(np.array(grid), np.array(angles), idx, n, np.array(rows["thicknesses"]),
                  np.array(rows["incoherent_flags"], np.int32), np.array(rows["rough_types"], np.int32),
                  np.array(rows["rough_vals"]))
    return s.solve(0x3F)


def test_structure_with_groups_matches_tmm():
    layers = [L("air", layer_type=0), L("H", 60.0), L("L", 95.0), L("M", 40.0), L("H", 12.0),
              L("glass", layer_type=2)]
    groups = {"H": {"thick_factor": 1.05, "thick_summand": 2.0}, "L": {"n_factor": 1.02, "k_factor": 0.5}}
    rows = expand(layers, groups=groups)
    got = solve(rows)
    d = [np.inf, 60.0 * 1.05 + 2.0, 95.0, 40.0, 12.0 * 1.05 + 2.0, np.inf]
    assert rows["thicknesses"][1:-1] == pytest.approx(d[1:-1], rel=1e-15)
    names = ["air", "H", "L", "M", "H", "glass"]
    for j, lam in enumerate(GRID):
        n = [nk(m, j) for m in names]
        n[2] = complex(n[2].real * 1.02, n[2].imag * 0.5)
        for a, ang in enumerate((0.0, 40.0)):
            for pol in ("s", "p"):
                ref = tmm.coh_tmm(pol, n, d, math.radians(ang), lam)
                np.testing.assert_allclose([got["R" + pol][a, j], got["T" + pol][a, j]], [ref["R"], ref["T"]],
                                           rtol=RTOL_TMM, atol=1e-14, err_msg=f"{pol} {lam} {ang}")


def test_identical_sub_rows_equal_one_row():
    base = [L("air"), L("M", 100.0), L("glass")]
    cut = [L("air"), L("M", 100.0, inhomogen=True, inh_delta=0.0), L("glass")]
    one, many = expand(base), expand(cut)
    assert len(many["thicknesses"]) == 2 + 8  # ceil(100^0.4) = 7, plus 1
    assert many["thicknesses"][1:-1] == [12.5] * 8
    assert all(row == many["indices"][1] for row in many["indices"][1:-1])
    r1, r8 = solve(one), solve(many)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_allclose(r8[key], r1[key], rtol=RTOL_CUT)


def test_interface_row_between_identical_materials_changes_nothing():
    plain = [L("air"), L("H", 50.0), L("H", 80.0), L("glass")]
    sliced = [L("air"), L("H", 50.0), L("H", 80.0, interface=True, interface_thickness=10.0), L("glass")]
    a, b = expand(plain), expand(sliced)
    assert b["thicknesses"] == [0.0, 50.0, 10.0, 70.0, 0.0]
    assert b["spans"][2] == "Span { start: 2, end: 4, logical: 2, slice: true, bulk_start: 3 }"
    ra, rb = solve(a), solve(b)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_allclose(rb[key], ra[key], rtol=RTOL_CUT)


def looyenga(a, b, f=0.5):
    return ((f * (a * a) ** (1 / 3) + (1 - f) * (b * b) ** (1 / 3)) ** 3) ** 0.5


def test_interface_row_is_the_looyenga_half_mixture_and_first_layer_gets_none():
    rows = expand([L("air", interface=True, interface_thickness=5.0), L("H", 50.0),
                   L("L", 80.0, interface=True, interface_thickness=6.0, roughness=1.5, rough_type=4), L("glass")])
    assert rows["thicknesses"] == [0.0, 50.0, 6.0, 74.0, 0.0]
    for j in range(3):
        assert rows["indices"][2][j] == pytest.approx(looyenga(nk("L", j), nk("H", j)), rel=1e-14)
    # the interface row carries no roughness; the body's first row does
    assert rows["rough_types"] == [0, 0, 0, 4, 0] and rows["rough_vals"] == [0.0, 0.0, 0.0, 1.5, 0.0]


def test_interface_at_least_the_film_takes_it_all():
    rows = expand([L("air"), L("H", 50.0), L("L", 8.0, interface=True, interface_thickness=20.0), L("glass")])
    assert rows["thicknesses"] == [0.0, 50.0, 8.0, 0.0, 0.0]


@pytest.mark.parametrize("h", [20.0, 8.0, 3.0])
def test_interface_in_an_inverted_run_takes_at_most_the_earlier_film(h):
    # H and L form one inverted run: H's interface faces L, and H's body gives
    # up the slice's share, down to nothing but never below.
    rows = expand([L("air"), L("H", 8.0, interface=True, interface_thickness=h), L("L", 90.0), L("glass")],
                  inverted=[False, True, True, False])
    share = min(h, 8.0)
    assert rows["thicknesses"] == [0.0, 8.0 - share, share, 90.0, 0.0]
    assert rows["spans"][2] == "Span { start: 2, end: 4, logical: 2, slice: true, bulk_start: 3 }"
    for j in range(3):
        assert rows["indices"][2][j] == pytest.approx(looyenga(nk("H", j), nk("L", j)), rel=1e-14)


GRAD = {"material_a": "L", "material_b": "H", "ema": "Looyenga", "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}}


@pytest.mark.parametrize("inverted", [False, True])
def test_graded_fractions_monotone_and_end_at_the_endpoints(inverted):
    grad = dict(GRAD, sublayers=9)
    rows = expand([L("air"), L("M", 90.0, gradient=grad, roughness=0.7, rough_type=2), L("glass")],
                  inverted=[False, inverted, False])
    body = rows["indices"][1:-1]
    assert len(body) == 9 and rows["thicknesses"][1:-1] == pytest.approx([10.0] * 9, rel=1e-15)
    order = body[::-1] if inverted else body
    for j in range(3):
        assert order[0][j] == pytest.approx(nk("L", j), rel=1e-13)
        assert order[-1][j] == pytest.approx(nk("H", j), rel=1e-13)
        n = [row[j].real for row in order]
        assert all(x < y for x, y in zip(n, n[1:]))
        f = 3 / 8  # the fourth sub-layer
        assert order[3][j] == pytest.approx(looyenga(nk("H", j), nk("L", j), f), rel=1e-13)
    # the first pushed row carries the roughness; the first layer of an
    # inverted run has none
    first = (0, 0.0) if inverted else (2, 0.7)
    assert rows["rough_types"][1:-1] == [first[0]] + [0] * 8 and rows["rough_vals"][1:-1] == [first[1]] + [0.0] * 8


def test_repeated_graded_layers_each_mix_as_if_alone():
    # Graded layers repeating one rule, endpoints and fractions share their
    # mixed rows within an expansion; each body must still be exactly the rows
    # of that layer expanded on its own, in its own order, and layers that
    # differ in any of those must not borrow another's rows.
    films = [
        (L("M", 90.0, gradient=dict(GRAD, sublayers=9)), False),
        (L("M", 90.0, gradient=dict(GRAD, sublayers=9)), True),
        (L("M", 45.0, gradient=dict(GRAD, sublayers=9)), False),
        (L("M", 90.0, gradient=dict(GRAD, sublayers=9, ema={"Bruggeman": {"max_iter": 100, "tol": 1e-12}})), True),
        (L("M", 90.0, gradient=dict(GRAD, sublayers=9, material_a="M")), False),
        (L("M", 90.0, gradient=dict(GRAD, sublayers=9, mode={"FixedSpan": {"f_start": 0.25, "f_end": 1.0}})), False),
        (L("M", 90.0, gradient=dict(GRAD, sublayers=9)), True),
        (L("M", 90.0, gradient=dict(GRAD, sublayers=8)), False),
    ]
    together = expand([L("air"), *(f for f, _ in films), L("glass")],
                      inverted=[False, *(inv for _, inv in films), False])
    start = 1
    for film, inv in films:
        alone = expand([L("air"), film, L("glass")], inverted=[False, inv, False])
        n = len(alone["thicknesses"]) - 2
        assert together["indices"][start:start + n] == alone["indices"][1:-1]
        start += n
    assert start == len(together["thicknesses"]) - 1


@pytest.mark.parametrize("sublayers, thickness, expected", [
    (1, 50.0, 2), (300, 50.0, 256), (None, 10.0, 3), (None, 100.0, 5), (None, 5000.0, 64),
])
def test_graded_sublayer_counts(sublayers, thickness, expected):
    mats = {"air": [[1, 0]] * 2, "A": [[1.5, 0]] * 2, "B": [[2.0, 0]] * 2}
    grad = dict(GRAD, material_a="A", material_b="B")
    if sublayers is not None:
        grad["sublayers"] = sublayers
    rows = th.structure_expand([L("air"), L("A", thickness, gradient=grad), L("air")], mats, [400.0, 800.0])
    assert len(rows["thicknesses"]) == expected + 2
    assert sum(rows["thicknesses"]) == pytest.approx(thickness, rel=1e-15)


def test_rate_capped_gradient_clamps_into_the_window():
    grad = dict(GRAD, sublayers=5, mode={"RateCapped": {"f_start": 0.1, "rate": 0.5, "ref_thickness": 10.0,
                                                         "f_min": 0.2, "f_max": 0.6}})
    rows = expand([L("air"), L("M", 40.0, gradient=grad), L("glass")])
    fractions = [0.2, 0.6, 0.6, 0.6, 0.6]  # 0.1, 0.6, 1.1, ... clamped
    for i, f in enumerate(fractions):
        assert rows["indices"][1 + i][0] == pytest.approx(looyenga(nk("H", 0), nk("L", 0), f), rel=1e-13)


def test_graded_layer_refusals():
    same = dict(GRAD, material_b="L")
    with pytest.raises(ValueError, match=r"^layer 'M': gradient materials are identical \('L'\)"):
        expand([L("air"), L("M", 40.0, gradient=same), L("glass")])
    missing = dict(GRAD, material_b="Nope")
    with pytest.raises(ValueError, match=r"^layer 'M': gradient L -> Nope: DictProvider: unknown material 'Nope'\.$"):
        expand([L("air"), L("M", 40.0, gradient=missing), L("glass")])


def test_graded_film_of_zero_thickness_is_one_row():
    rows = expand([L("air"), L("M", 0.0, gradient=GRAD), L("glass")])
    assert len(rows["thicknesses"]) == 3


@pytest.mark.parametrize("inverted", [False, True])
def test_inhomogeneous_profile(inverted):
    rows = expand([L("air"), L("M", 100.0, inhomogen=True, inh_delta=0.2), L("glass")],
                  inverted=[False, inverted, False])
    body = rows["indices"][1:-1]
    assert len(body) == 15  # 7 x (0.2 / 0.1 x 0.5 + 1) = 14, plus 1
    factors = [1 - 0.1 + i * 0.2 / 14 for i in range(15)]
    if inverted:
        factors = factors[::-1]
    for i, v in enumerate(factors):
        assert body[i][0] == pytest.approx(nk("M", 0) * v, rel=1e-14)
    assert rows["thicknesses"][1:-1] == pytest.approx([100.0 / 15] * 15, rel=1e-15)


def test_inverted_run_takes_interface_and_roughness_from_its_predecessor():
    layers = [L("air"), L("H", 60.0, interface=True, interface_thickness=10.0, roughness=2.0, rough_type=3),
              L("L", 90.0), L("glass")]
    rows = expand(layers, inverted=[False, True, True, False])
    # the first layer of the run gets neither interface nor roughness
    assert rows["spans"][1] == "Span { start: 1, end: 2, logical: 1, slice: false, bulk_start: 1 }"
    assert rows["rough_types"][1] == 0 and rows["rough_vals"][1] == 0.0
    # the interface of H sits between H and L, and H gives up the share
    assert rows["thicknesses"] == [0.0, 50.0, 10.0, 90.0, 0.0]
    assert rows["rough_types"][3] == 3 and rows["rough_vals"][3] == 2.0


def test_expansion_errors():
    with pytest.raises(ValueError, match=r"^_LayerExpander\.expand: No layers to expand\. Empty layer sequence provided\.$"):
        expand([])
    with pytest.raises(ValueError, match=r"^DictProvider: unknown material 'X'\.$"):
        expand([L("air"), L("X", 5.0)])


def test_provider_rows_of_the_wrong_length_never_reach_the_solver():
    mats = dict(MATS, short=[[1.5, 0.0]] * 2)
    short = r"'short' has 2 points, requested 3 points|material 'short': the provider gave 2 index values"
    with pytest.raises(ValueError, match=short):
        expand([L("air"), L("short", 5.0), L("glass")], materials=mats, provider_grid=False)
    grad = dict(GRAD, material_b="short")
    with pytest.raises(ValueError, match=short):
        expand([L("air"), L("M", 40.0, gradient=grad), L("glass")], materials=mats, provider_grid=False)


def test_row_counts_are_capped():
    grid = list(np.linspace(400, 800, 1000))
    mats = {"M": [[1.7, 0.0]] * 1000}
    with pytest.raises(ValueError, match=r"^layer 'M': \d+ rows of 1000 wavelengths would exceed the limit of 134217728 index values\.$"):
        th.structure_expand([L("M", 1e12, inhomogen=True, inh_delta=1.9)], mats, grid)
    with pytest.raises(ValueError, match=r"^layer 'M': expanding into \d+ more rows would exceed the limit of 4194303 solver rows\.$|limit of 4194304 solver rows"):
        th.structure_expand([L("M", 1e15, inhomogen=True, inh_delta=1.9)], {"M": [[1.7, 0.0]]}, [500.0])


def test_group_less_material_keeps_thickness_and_draws_nothing():
    rows = expand([L("air"), L("H", 33.0), L("glass")], seed=5, apply_errors=False)
    assert rows["thicknesses"] == [0.0, 33.0, 0.0]


# ---------------------------------------------------------------- validation and gate

def test_validate_without_layers():
    assert th.structure_validate([]) == [("Structure contains no layers.", False)]


def test_validate_missing_material_stops_before_expansion():
    issues = th.structure_validate([L("air"), L("X", -1.0), L("glass")], MATS, GRID)
    assert issues == [("Layer 1 (X): Negative thickness -1 nm.", False),
                      ("Layer 1: Material 'X' not found in material provider.", False)]


def test_validate_unused_group_warns_and_gate_returns_it():
    issues = th.structure_validate([L("air"), L("H", 10.0), L("glass")], MATS, GRID, {"X": {}})
    assert issues == [("Group 'X' governs no layer material (lookup is by material name; silent _DEFAULT_GROUP "
                       "applies).", True)]
    assert th.structure_gate(issues) == [issues[0][0]]


def test_validate_group_issues_once_per_group():
    issues = th.structure_validate([L("air"), L("H", 10.0), L("H", 20.0), L("glass")], MATS, GRID,
                                   {"H": {"k_factor": -1.0}})
    assert [m for m, _ in issues] == ["Group 'H': k_factor -1 < 0 (no gain media).",
                                      "Nominal expansion produced k < 0 (check provider data / group k_factor)."]


def test_validate_interior_zero_thickness():
    floored = th.structure_validate([L("air"), L("H", 10.0), L("glass")], MATS, GRID, {"H": {"thick_factor": 0.0}})
    assert floored == [("Nominal expansion produced interior zero-thickness rows (group factors floored a film "
                        "away; ambient/substrate may be 0).", False)]
    consumed = th.structure_validate(
        [L("air"), L("H", 10.0), L("L", 5.0, interface=True, interface_thickness=5.0), L("glass")], MATS, GRID)
    assert consumed == [("Layer 2 (L): Interface thickness (5) >= layer thickness (5); clamped at expansion.", True)]


def test_validate_reports_expansion_failure():
    grad = dict(GRAD, material_b="air", material_a="air")
    issues = th.structure_validate([L("air"), L("M", 40.0, gradient=grad), L("glass")], MATS, GRID)
    assert issues[-1][0].startswith("Nominal expansion failed: layer 'M': gradient materials are identical")


def test_gate_joins_blocking_messages_by_newline():
    with pytest.raises(ValueError) as e:
        th.structure_gate([("a", False), ("w", True), ("b", False)])
    assert str(e.value) == "Quorvel_Structure invalid:\na\nb"


# ---------------------------------------------------------------- counts, entries, baking

def test_total_sub_layers_estimate_and_expansion():
    layers = [L("air"), L("M", 100.0, inhomogen=True, inh_delta=0.1), L("glass")]
    assert th.structure_total_sub_layers(layers) == 13  # 7 x 1.5 = 10.5 -> 10, 11 + 1 + 1
    assert th.structure_total_sub_layers(layers, MATS, GRID) == 13
    assert th.structure_total_sub_layers([L("air"), L("X", 5.0, interface=True)], MATS, GRID) == 3
    assert th.structure_total_sub_layers([]) == 0


def test_optimization_entries():
    layers = [L("air", optimize=False), L("H", 5.0), L("L", 5.0), L("glass", optimize=False)]
    assert th.structure_optimization_entries(layers, {"L": {"optimization_mask": [0, 1, 1, 1, 1, 1, 1]}}) == [1]


def test_bake_films():
    layers = [L("air"), L("H", 100.0, roughness=2.0, inh_delta=0.1), L("H", 50.0), L("glass")]
    groups = {"H": {"thick_factor": -1.0, "roughness_summand": -5.0, "inh_delta_summand": -0.5,
                    "interface_summand": 3.0}}
    n, state = th.structure_bake_films(layers, groups)
    assert n == 2
    h1 = state["layers"][1]
    assert (h1["thickness"], h1["roughness"], h1["inh_delta"], h1["interface_thickness"]) == (0.0, 0.0, -0.4, 3.0)
    assert math.copysign(1.0, h1["thickness"]) == 1.0
    g = state["groups"]["H"]
    assert (g["thick_factor"], g["roughness_summand"], g["inh_delta_summand"], g["interface_summand"]) == (1.0, 0.0, 0.0, 0.0)


def test_bake_films_refuses_nk_scaling():
    with pytest.raises(ValueError, match=r"^bake_films: group 'H' has n/k scaling \(1\.5, 1\); run bake_materials\(\) first\.$"):
        th.structure_bake_films([L("air"), L("H", 10.0)], {"H": {"n_factor": 1.5}})


@pytest.mark.parametrize("name, derived", [
    ("SiO2", "SiO2_table"), ("SiO2_table", "SiO2_table2"), ("SiO2_table2", "SiO2_table3"),
    ("Foo_TABLE7", "Foo_table8"), ("Table", "table2"), ("123", "123_table"), ("x_table", "x_table2"),
    ("t_table99999999999999999999", "t_table2"),
])
def test_derive_table_name(name, derived):
    assert th.derive_table_name(name) == derived


def test_bake_materials():
    layers = [L("air"), L("b", 10.0), L("a", 10.0), L("c", 5.0), L("glass")]
    mats = {"air": [[1, 0]] * 3, "a": [[1.5, 0.1]] * 3, "b": [[2.0, 0.2]] * 3, "c": [[1.7, 0]] * 3,
            "glass": [[1.5, 0]] * 3, "a_table": [[9, 9]] * 3}
    groups = {"a": {"n_factor": 2.0}, "b": {"k_factor": 0.5}, "c": {}}
    renamed, state, shelf, has_grid = th.structure_bake_materials(layers, mats, GRID, groups)
    assert renamed == {"a": "a_table2", "b": "b_table"}
    assert shelf["a_table2"] == [complex(3.0, 0.1)] * 3 and shelf["b_table"] == [complex(2.0, 0.1)] * 3
    assert [l["material_name"] for l in state["layers"]] == ["air", "b_table", "a_table2", "c", "glass"]
    assert state["groups"]["a_table2"]["group_name"] == "a_table2" and state["groups"]["a_table2"]["n_factor"] == 1.0
    assert "a" not in state["groups"] and has_grid


def test_bake_materials_without_layers_sets_the_grid():
    renamed, _, shelf, has_grid = th.structure_bake_materials([], MATS, GRID)
    assert renamed == {} and shelf == {} and has_grid


@pytest.mark.parametrize("field", ["thick_factor", "thick_summand", "roughness_summand", "inh_delta_summand",
                                   "interface_summand"])
def test_bake_films_refuses_non_finite_factors_and_summands(field):
    # folding NaN would floor the film to 0 nm without a word (the hook reads NaN for it)
    with pytest.raises(ValueError) as e:
        th.structure_bake_films([L("air"), L("H", 10.0)], {"H": {field: math.nan}})
    assert str(e.value) == f"bake_films: group 'H' has a non-finite {field} (NaN); nothing was folded."


def test_rate_capped_inhomogeneity_uses_the_capped_strength():
    mode = {"RateCapped": {"rate": 1.0, "ref_thickness": 100.0, "cap": 0.3}}
    rows = expand([L("air"), L("M", 200.0, inhomogen=True, inh_mode=mode), L("glass")],
                  groups={"M": {"inh_delta_summand": 0.1}})
    body = rows["indices"][1:-1]
    # strength min(1 x 200 / 100, 0.3) = 0.3: ceil(200^0.4) = 9, 9 x 2.5 = 22.5 -> 22, plus 1
    assert len(body) == 23
    b = (0.3 + 0.1) * 0.5  # with the group summand, inside [-cap, cap]
    assert body[0][0] == pytest.approx(nk("M", 0) * (1 - b), rel=1e-14)
    assert body[-1][0] == pytest.approx(nk("M", 0) * (1 + b), rel=1e-14)


@pytest.mark.parametrize("ema", ["Looyenga", {"Bruggeman": {"max_iter": 100, "tol": 1e-12}}])
def test_graded_rows_on_the_pool_equal_the_serial_rows_bit_for_bit(ema):
    # 64 sub-layers on 4100 wavelengths are mixed on the worker pool; on 3 of
    # those wavelengths, serially. Every value depends on its wavelength alone.
    wide = list(np.linspace(400.0, 800.0, 4100))
    picks = [0, 2049, 4099]
    narrow = [wide[j] for j in picks]

    def mats(grid):
        w = np.array(grid)
        return {"A": [[1.46 + 0.004 * (550 / x) ** 2, 0.0] for x in w],
                "B": [[2.35 + 0.03 * (550 / x) ** 2, 0.0005] for x in w]}

    grad = {"material_a": "A", "material_b": "B", "ema": ema,
            "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 64}
    layers = [L("A"), L("A", 60.0, gradient=grad), L("B")]
    big = th.structure_expand(layers, mats(wide), wide, inverted=[False, True, False])
    small = th.structure_expand(layers, mats(narrow), narrow, inverted=[False, True, False])
    assert big["thicknesses"] == small["thicknesses"]
    for row_big, row_small in zip(big["indices"], small["indices"]):
        assert [row_big[j] for j in picks] == row_small

"""The table-backed material providers: exact-grid rules, array-entry lengths,
the SpecProvider's per-name cache, and their error texts."""
import json

import numpy as np
import pytest

from quorvel import _materials as mat
from quorvel import _testhooks as hooks

GRID = [400.0, 500.0, 600.0, 700.0, 800.0]
CAUCHY = {"model": "Cauchy", "params": {"A": 1.45, "B": 0.0036, "C": 0.0}}


def nk_rows(values):
    return [[v.real, v.imag] for v in values]


def entries(**named):
    out = {}
    for name, e in named.items():
        out[name] = {"spec": e} if isinstance(e, dict) else {"nk": nk_rows(e)}
    return json.dumps(out)


def cauchy_on(wl):
    return mat.cauchy_nk(np.array(wl), 1.45, 0.0036, 0.0)


# ---- DictProvider ------------------------------------------------------------

def test_dict_provider_evaluates_specs_and_copies_rows_on_its_grid():
    row = [1.5 + 0.1j] * 5
    res = hooks.dict_provider_ops(entries(SiO2=CAUCHY, TiO2=row), GRID,
                                  [("nk", "SiO2", GRID), ("nk", "TiO2", GRID), ("contains", "SiO2"),
                                   ("contains", "sio2"), ("grid",), ("names",)])
    np.testing.assert_array_equal(res[0], cauchy_on(GRID))
    np.testing.assert_array_equal(res[1], row)
    assert res[2:] == [True, False, GRID, ["SiO2", "TiO2"]]


@pytest.mark.parametrize("grid, request_wl, message", [
    (GRID, GRID[:4], "DictProvider: 'A' lives on a 5-point grid, requested 4 points; resample first "
                     "(exact-grid providers never interpolate silently)."),
    # Exact-grid test: -0.0 is not 0.0, and the counts may be equal.
    ([0.0, 500.0], [-0.0, 500.0], "DictProvider: 'A' lives on a 2-point grid, requested 2 points; resample first "
                                  "(exact-grid providers never interpolate silently)."),
    (GRID, GRID, "DictProvider: unknown material 'B'."),
])
def test_dict_provider_grid_refusals(grid, request_wl, message):
    name = "B" if "unknown" in message else "A"
    [res] = hooks.dict_provider_ops(entries(A=CAUCHY), grid, [("nk", name, request_wl)])
    assert res == message


def test_dict_provider_row_of_the_wrong_length_on_its_grid():
    [res] = hooks.dict_provider_ops(entries(A=[1.5 + 0j] * 3), GRID, [("nk", "A", GRID)])
    assert res == "DictProvider: 'A' has 3 points, provider grid has 5."


def test_dict_provider_without_grid_answers_any_grid_but_refuses_misfit_rows():
    res = hooks.dict_provider_ops(entries(S=CAUCHY, R=[2.0 + 0j] * 3), None,
                                  [("nk", "S", [450.0, 900.0]), ("nk", "R", [1.0, 2.0, 3.0]), ("nk", "R", GRID),
                                   ("grid",)])
    np.testing.assert_array_equal(res[0], cauchy_on([450.0, 900.0]))
    np.testing.assert_array_equal(res[1], [2.0] * 3)
    assert res[2] == ("DictProvider: 'R' has 3 points, requested 5 points; store one value per requested "
                      "wavelength or give the provider a grid.")
    assert res[3] is None


def test_dict_provider_insert_checks_rows_against_its_grid_and_set_grid_does_not():
    row3 = json.dumps({"nk": nk_rows([1.7 + 0j] * 3)})
    res = hooks.dict_provider_ops(entries(), GRID, [
        ("insert", "X", row3), ("contains", "X"),
        ("set_grid", None), ("insert", "X", row3), ("nk", "X", [1.0, 2.0, 3.0]),
        ("set_grid", GRID), ("nk", "X", GRID)])
    assert res[0] == "DictProvider: 'X' has 3 points, grid has 5."
    assert res[1] is False
    assert res[3] is None
    np.testing.assert_array_equal(res[4], [1.7] * 3)
    assert res[6] == "DictProvider: 'X' has 3 points, provider grid has 5."


def test_dict_provider_spec_errors_pass_through_unchanged():
    [res] = hooks.dict_provider_ops(entries(A={"model": "Cauchy", "params": {}}), None, [("nk", "A", GRID)])
    assert res == "Cauchy missing params: [A, B, C]"


# ---- SpecProvider ------------------------------------------------------------

def test_spec_provider_refuses_a_row_of_another_length_at_construction():
    with pytest.raises(ValueError, match=r"^SpecProvider: 'A' has 4 points, grid has 5\.$"):
        hooks.spec_provider_ops(entries(A=[1.5 + 0j] * 4), GRID, [])


def test_spec_provider_caches_each_name_once_per_grid():
    other = {"model": "Konstant", "params": {"n": 2.1}}
    res = hooks.spec_provider_ops(entries(S=CAUCHY, R=[1.5 + 0j] * 5), GRID, [
        ("cached",), ("nk", "S", GRID), ("nk", "S", GRID), ("cached",), ("nk", "R", GRID), ("cached",),
        ("insert", "S", json.dumps({"spec": other})), ("cached",), ("nk", "S", GRID),
        ("set_grid", list(GRID)), ("cached",),                  # bit-identical grid: cache stays
        ("invalidate", "R"), ("cached",), ("invalidate", None), ("cached",),
        ("nk", "S", GRID), ("set_grid", GRID[:3]), ("cached",), ("nk", "S", GRID[:3]), ("grid",)])
    assert res[0] == 0
    np.testing.assert_array_equal(res[1], cauchy_on(GRID))
    np.testing.assert_array_equal(res[2], res[1])
    assert res[3] == 1 and res[5] == 2
    assert res[7] == 1                                          # insert dropped the S row
    np.testing.assert_array_equal(res[8], [2.1] * 5)            # the new entry is evaluated
    assert res[10] == 2 and res[12] == 1 and res[14] == 0
    assert res[17] == 0                                         # another grid empties the cache
    np.testing.assert_array_equal(res[18], [2.1] * 3)
    assert res[19] == GRID[:3]


@pytest.mark.parametrize("request_wl", [GRID[:4], [400.0, 500.0, 600.0, 700.0, -0.0]])
def test_spec_provider_answers_on_its_grid_only(request_wl):
    grid = GRID[:4] + [0.0]
    [res] = hooks.spec_provider_ops(entries(S=CAUCHY), grid, [("nk", "S", request_wl)])
    assert res == (f"SpecProvider: solve grid ({len(request_wl)} points) != provider grid (5 points); "
                   "point the provider at the solve grid.")


def test_spec_provider_errors_are_never_cached():
    bad = {"model": "Cauchy", "params": {"A": 1}}
    res = hooks.spec_provider_ops(entries(S=bad), GRID, [("nk", "S", GRID), ("nk", "S", GRID), ("cached",),
                                                         ("nk", "T", GRID)])
    assert res[:2] == ["Cauchy missing params: [B, C]"] * 2
    assert res[2] == 0
    assert res[3] == "SpecProvider: unknown material 'T'."


def test_spec_provider_row_entry_inserted_later_is_checked_on_request():
    row3 = json.dumps({"nk": nk_rows([1.7 + 0j] * 3)})
    res = hooks.spec_provider_ops(entries(), GRID, [("insert", "X", row3), ("nk", "X", GRID)])
    assert res[1] == "SpecProvider: 'X' has 3 points, grid has 5."

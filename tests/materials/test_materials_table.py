"""Tabulated and constant materials: table_nk against np.interp (linear,
clamped ends), its preconditions, and konstant_nk."""

import numpy as np
import pytest

from quorvel._quorvel import _materials as m

# np.interp and the table lookup use different (equally exact) formulas for
# the straight line: a few ulps apart.
RTOL = 1e-14

GRID = np.array([300.0, 420.0, 555.5, 700.0, 1200.0])
N_VALS = np.array([1.62, 1.55, 1.51, 1.49, 1.47])
K_VALS = np.array([0.02, 0.004, 0.001, 0.0, 0.0005])
WL = np.concatenate([np.linspace(200.0, 1400.0, 241), GRID])


@pytest.mark.parametrize("n_factor, k_factor", [(1.0, 1.0), (2.0, 0.5), (-1.0, 3.0)])
def test_table_matches_np_interp(n_factor, k_factor):
    out = m.table_nk(WL, GRID, N_VALS, K_VALS, n_factor, k_factor)
    np.testing.assert_allclose(out.real, np.interp(WL, GRID, N_VALS) * n_factor, rtol=RTOL)
    np.testing.assert_allclose(out.imag, np.interp(WL, GRID, K_VALS) * k_factor, rtol=RTOL, atol=1e-300)


def test_grid_points_return_their_own_values_exactly():
    out = m.table_nk(GRID, GRID, N_VALS, K_VALS)
    np.testing.assert_array_equal(out.real, N_VALS)
    np.testing.assert_array_equal(out.imag, K_VALS)


def test_two_point_table_and_clamped_ends():
    out = m.table_nk(np.array([600.0, 300.0, 900.0, 400.0, 800.0]), np.array([400.0, 800.0]), np.array([1.5, 2.5]))
    np.testing.assert_array_equal(out, [2.0, 1.5, 2.5, 1.5, 2.5])
    assert not np.signbit(out.imag).any()


@pytest.mark.parametrize("k_factor", [1.0, 5.0, -2.0])
def test_without_k_values_the_extinction_is_zero(k_factor):
    out = m.table_nk(WL, GRID, N_VALS, k_factor=k_factor)
    assert (out.imag == 0).all() and not np.signbit(out.imag).any()
    np.testing.assert_array_equal(out, m.table_nk(WL, GRID, N_VALS, None, 1.0, k_factor))


@pytest.mark.parametrize("grid, n_vals, k_vals, text", [
    (np.array([500.0]), np.array([1.5]), None, "table_nk needs at least 2 grid points, got 1"),
    (np.empty(0), np.empty(0), None, "table_nk needs at least 2 grid points, got 0"),
    (GRID[:4], N_VALS[:3], None, "grid/n length mismatch (4 vs 3)"),
    (GRID, N_VALS, K_VALS[:2], "grid/k length mismatch (5 vs 2)"),
])
@pytest.mark.parametrize("wl", [WL, np.empty(0)], ids=["grid", "empty"])
def test_table_preconditions_are_internal_errors(grid, n_vals, k_vals, text, wl, raises_internal):
    with raises_internal(match=f"^{text}$".replace("(", r"\(").replace(")", r"\)")):
        m.table_nk(wl, grid, n_vals, k_vals)


# A descending, repeating or NaN grid would make every lookup return an end
# value; it is refused with a ValueError naming the first offending point.
@pytest.mark.parametrize("grid, where", [
    (np.array([800.0, 400.0]), "grid_wl[1] = 400 does not exceed grid_wl[0] = 800"),
    (np.array([400.0, 500.0, 500.0, 600.0]), "grid_wl[2] = 500 does not exceed grid_wl[1] = 500"),
    (np.array([400.0, np.nan, 600.0]), "grid_wl[1] = NaN does not exceed grid_wl[0] = 400"),
    (np.array([np.nan, 500.0]), "grid_wl[1] = 500 does not exceed grid_wl[0] = NaN"),
])
def test_grid_must_strictly_increase(grid, where):
    with pytest.raises(ValueError) as info:
        m.table_nk(np.array([450.0]), grid, np.ones(len(grid)))
    assert str(info.value) == f"table_nk: grid_wl must be strictly increasing and free of NaN, but {where}"


def test_nan_wavelength_is_an_internal_error(raises_internal):
    with raises_internal(match="index out of bounds"):
        m.table_nk(np.array([500.0, np.nan]), GRID, N_VALS)


def test_konstant():
    wl = np.array([400.0, np.nan, -1.0, 0.0, np.inf])
    out = m.konstant_nk(wl, 2.25, -0.5)
    np.testing.assert_array_equal(out, np.full(5, 2.25 - 0.5j))

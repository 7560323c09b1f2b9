"""Guided-mode methods of Solver: wavelength choice, landscape, refine_mode,
field_profile and find_eigenmodes, checked against the stateless functions
on the chosen index column and against the block kernel."""

import numpy as np
import pytest

from quorvel import _quorvel

sm = _quorvel._smatrix

WL = np.array([500.0, 600.0, 700.0])
# Layer-major indices: ambient, one film whose index differs per wavelength, substrate.
N_LAYER_MAJOR = np.array([1.0, 1.0, 1.0, 2.0, 2.1, 2.2, 1.45, 1.46, 1.47], complex)
THICK = np.array([0.0, 250.0, 0.0])
ROUGH_T = np.array([0, 4, 1], np.int32)
ROUGH_V = np.array([0.0, 2.0, 1.0])


@pytest.fixture(scope="module")
def solver():
    return sm.Solver(WL, np.array([0.0, 10.0]), N_LAYER_MAJOR, 3, THICK, None, ROUGH_T, ROUGH_V)


def column(w):
    return N_LAYER_MAJOR.reshape(3, 3)[:, w].copy()


def chosen_film_index(solver, **kw):
    return solver.field_profile(1.2, 0, points_per_layer=1, **kw)[4][0]


@pytest.mark.parametrize(
    "kw,w",
    [
        (dict(wav_index=2), 2),
        (dict(wav_index=0, wavelength=700.0), 0),  # wav_index decides
        (dict(wavelength=640.0), 1),
        (dict(wavelength=650.0), 1),  # halfway: the lower index
        (dict(wavelength=-1e9), 0),
        (dict(wavelength=float("nan")), 0),
        (dict(wavelength=None, wav_index=1), 1),
    ],
)
def test_wavelength_choice(solver, kw, w):
    assert chosen_film_index(solver, **kw) == column(w)[1]


@pytest.mark.parametrize(
    "method,args",
    [
        ("landscape", ((1.0, 2.0), (0.0, 0.1), 3, 2, 0)),
        ("refine_mode", (1.8, 0)),
        ("field_profile", (1.8, 0)),
        ("find_eigenmodes", ((1.0, 2.0), (0.0, 0.1))),
    ],
)
@pytest.mark.parametrize(
    "kw,text",
    [
        (dict(wav_index=3), "wav_index 3 out of range."),
        (dict(), "specify wavelength or wav_index (grid has 3 wavelengths)."),
    ],
)
def test_wavelength_choice_errors(solver, method, args, kw, text):
    with pytest.raises(ValueError) as info:
        getattr(solver, method)(*args, **kw)
    assert str(info.value) == text


def test_one_wavelength_grid_needs_no_choice():
    s = sm.Solver(np.array([633.0]), np.array([0.0]), np.array([1.0, 2.0, 1.45], complex), 3, THICK)
    assert s.field_profile(1.5, 0, points_per_layer=2)[4] == [2.0 + 0j]


@pytest.mark.parametrize("w", [0, 2])
@pytest.mark.parametrize("pol", [0, 1])
def test_landscape_is_the_scan_of_the_column(solver, w, pol):
    re, im, values = solver.landscape((1.0, 2.3), (-0.05, 0.05), 9, 4, pol, wav_index=w)
    sre, sim, sland = sm.scan_landscape(column(w), THICK, ROUGH_T, ROUGH_V, WL[w], pol, 1.0, 2.3, -0.05, 0.05, 9, 4)
    assert (re, im) == (sre, sim)
    assert isinstance(values, list) and values == sland.ravel().tolist()


def test_landscape_value_is_one_over_block_reflectance(solver):
    # 1/|Rf|^2 from the block kernel over the whole stack with n_eff as nsin_fi.
    _, _, values = solver.landscape((1.3, 1.9), (0.01, 0.02), 3, 2, 1, wav_index=1)
    n = column(1)
    for k, (x, y) in enumerate([(1.3, 0.01), (1.6, 0.01), (1.9, 0.01), (1.3, 0.02), (1.6, 0.02), (1.9, 0.02)]):
        rf = sm.solve_coherent_block_fields(0, 2, n, THICK, ROUGH_V, ROUGH_T, WL[1], complex(x, y), 1)[0]
        assert values[k] == (1 / abs(rf)) * (1 / abs(rf))


def test_landscape_empty_axes(solver):
    re, im, values = solver.landscape((1.0, 2.0), (0.0, 0.1), 0, 3, 0, wav_index=0)
    assert re == [] and len(im) == 3 and values == []


@pytest.mark.parametrize("points", [(1, 1), (1, 3), (4, 1)])
def test_one_point_axis_holds_the_range_minimum(solver, points):
    # A one-point axis sits on its range's first bound (the spacing formula
    # would give 0/0 there), and that point is solved like any other.
    re, im, values = solver.landscape((1.3, 1.9), (0.01, 0.02), *points, 0, wav_index=1)
    if points[0] == 1:
        assert re == [1.3]
    if points[1] == 1:
        assert im == [0.01]
    n = column(1)
    rf = sm.solve_coherent_block_fields(0, 2, n, THICK, ROUGH_V, ROUGH_T, WL[1], complex(re[0], im[0]), 0)[0]
    assert values[0] == (1 / abs(rf)) * (1 / abs(rf)) < 1e30


def test_refine_mode_is_nelder_mead_on_the_column(solver):
    n_eff, value = solver.refine_mode(1.95 + 0.001j, 0, wav_index=2)
    x, y, v = sm.nelder_mead(column(2), THICK, ROUGH_T, ROUGH_V, WL[2], 0, (1.95, 0.001), 1e-3, 1e-9, 200)
    assert isinstance(n_eff, complex) and n_eff == complex(x, y) and value == v
    got = solver.refine_mode(guess=1.9, pol=1, wavelength=600.0, step=0.01, tol=1e-6, max_iter=0)
    assert got == (complex(*sm.nelder_mead(column(1), THICK, ROUGH_T, ROUGH_V, 600.0, 1, (1.9, 0.0), 0.01, 1e-6, 1)[:2]),
                   sm.nelder_mead(column(1), THICK, ROUGH_T, ROUGH_V, 600.0, 1, (1.9, 0.0), 0.01, 1e-6, 1)[2])


def test_field_profile_is_the_column_profile(solver):
    got = solver.field_profile(1.7 + 0.01j, 1, wav_index=1)
    assert len(got[0]) == 51  # default 50 intervals
    assert got == sm.field_profile(column(1), THICK, ROUGH_T, ROUGH_V, WL[1], 1.7 + 0.01j, 1, 50)


def test_field_profile_refuses_zero_points(solver):
    with pytest.raises(ValueError, match="points_per_layer must be at least 1"):
        solver.field_profile(1.7, 0, wav_index=0, points_per_layer=0)


@pytest.mark.parametrize("pol", [0, 1])
def test_find_eigenmodes_chains_scan_minima_and_refinement(solver, pol):
    box = dict(real_range=(1.0, 2.3), imag_range=(-0.02, 0.02), points=(131, 9), pol=pol, wav_index=1)
    re, im, land = sm.scan_landscape(column(1), THICK, ROUGH_T, ROUGH_V, WL[1], pol, 1.0, 2.3, -0.02, 0.02, 131, 9)
    minima = sm.find_local_minima(land, re, im, 0.1)
    assert minima
    assert solver.find_eigenmodes(refine=False, **box) == [complex(x, y) for x, y in minima]
    refined = [complex(*sm.nelder_mead(column(1), THICK, ROUGH_T, ROUGH_V, WL[1], pol, m, 1e-3, 1e-9, 200)[:2])
               for m in minima]
    assert solver.find_eigenmodes(**box) == refined
    assert solver.find_eigenmodes(refine=np.True_, **box) == refined


@pytest.mark.parametrize(
    "kw",
    [dict(median_factor=0.0), dict(median_factor=-1.0), dict(points=(2, 50)), dict(points=(0, 0))],
)
def test_find_eigenmodes_empty_cases(solver, kw):
    assert solver.find_eigenmodes((1.0, 2.3), (-0.02, 0.02), wav_index=0, **kw) == []


def test_find_eigenmodes_flat_landscape_is_empty():
    # No reflection anywhere: every value is 1e30 and none is below 0.1 x the median.
    s = sm.Solver(np.array([633.0]), np.array([0.0]), np.array([1.5, 1.5], complex), 2)
    assert s.landscape((1.0, 2.0), (0.0, 0.1), 4, 3, 0)[2] == [1e30] * 12
    assert s.find_eigenmodes((1.0, 2.0), (0.0, 0.1), points=(20, 5)) == []


@pytest.mark.parametrize(
    "method,args,kw,exc,text",
    [
        ("landscape", ([1.0, 2.0], (0.0, 0.1), 3, 2, 0), {}, TypeError, "argument 'real_range'"),
        ("landscape", ((1.0, 2.0, 3.0), (0.0, 0.1), 3, 2, 0), {}, TypeError, "argument 'real_range'"),
        ("landscape", ((1.0, 2.0), (0.0, 0.1), -1, 2, 0), {}, OverflowError, None),
        ("landscape", ((1.0, 2.0), (0.0, 0.1), 3, 2, 2**31), {}, OverflowError, None),
        ("find_eigenmodes", ((1.0, 2.0), (0.0, 0.1)), dict(points=[3, 3]), TypeError, "argument 'points'"),
        ("find_eigenmodes", ((1.0, 2.0), (0.0, 0.1)), dict(refine=1), TypeError, "argument 'refine'"),
        ("find_eigenmodes", ((1.0, 2.0), (0.0, 0.1)), dict(wav_index=-1), OverflowError, None),
        ("refine_mode", (1.8, 0), dict(step=None), TypeError, "argument 'step'"),
        ("refine_mode", ("1.8", 0), {}, TypeError, "argument 'guess'"),
        ("field_profile", (1.8, None), {}, TypeError, "argument 'pol'"),
    ],
)
def test_argument_refusals(solver, method, args, kw, exc, text):
    with pytest.raises(exc) as info:
        getattr(solver, method)(*args, **kw)
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("landscape",
         "($self, real_range, imag_range, points_real, points_imag, pol, wavelength=None, wav_index=None)",
         "Scan `|1/r(n_eff)|^2` over an effective-index box.\nReturns `(real_vals, imag_vals, flat imag-major values)`."),
        ("refine_mode", "($self, guess, pol, wavelength=None, wav_index=None, step=1e-3, tol=1e-9, max_iter=200)",
         "Nelder-Mead refine of one eigenmode guess \u2192 `(n_eff, value)`."),
        ("field_profile", "($self, n_eff, pol, wavelength=None, wav_index=None, points_per_layer=50)",
         "`|E(z)|` profile dict parts for one eigenmode."),
        ("find_eigenmodes",
         "($self, real_range, imag_range, points=..., median_factor=0.1, refine=True, pol=0, wavelength=None, "
         "wav_index=None)",
         "Scan, locate minima, optionally refine each \u2192 eigenmode list."),
    ],
)
def test_method_docstrings(name, signature, doc):
    method = getattr(sm.Solver, name)
    assert method.__text_signature__ == signature and method.__doc__ == doc

"""Stateless mode-search functions: scan_landscape, find_local_minima,
nelder_mead and field_profile on raw arrays of one wavelength."""

import inspect
import math

import numpy as np
import pytest

from quorvel import _quorvel, _testhooks

sm = _quorvel._smatrix

LAM = 633.0
# Worked stack: ambient 1.0, one film 2.0 + 0.01i of 300 nm, substrate 1.45.
FILM = (
    np.array([1.0, 2.0 + 0.01j, 1.45]),
    np.array([0.0, 300.0, 0.0]),
    np.zeros(3, np.int32),
    np.zeros(3),
)
# The Airy formula and the S-matrix cascade round differently; away from a
# pole 1/|r|^2 agrees to a few ulps of its parts.
RTOL_AIRY = 1e-12


def landscape_at(arrays, x, y, pol):
    """The landscape value at one point, as a one-point scan."""
    return sm.scan_landscape(*arrays, LAM, pol, x, x, y, y, 1, 1)[2][0, 0]


def quoted(text):
    """A value quoted as text, within half a unit of its last digit."""
    mantissa, _, exponent = text.partition("e")
    decimals = len(mantissa.partition(".")[2])
    return pytest.approx(float(text), abs=0.5 * 10.0 ** (int(exponent or 0) - decimals))


@pytest.mark.parametrize(
    "n_eff,pol,expected",
    [(1.6, 0, "1.370"), (1.6, 1, "1.482"), (1.86, 0, "2.76e-2")],
)
def test_worked_landscape_values(n_eff, pol, expected):
    assert landscape_at(FILM, n_eff, 0.0, pol) == quoted(expected)


def airy_landscape(n, d, neff, pol):
    """1/|r|^2 of one film from the closed-form Airy sum, with the solver's
    branch (Im cos >= 0) and admittances n cos (s) and n / cos (p)."""
    cos = np.sqrt(1 - (neff / n) ** 2 + 0j)
    cos = np.where(cos.imag < 0, -cos, cos)
    eta = n * cos if pol == 0 else n / cos
    r01 = (eta[0] - eta[1]) / (eta[0] + eta[1])
    r12 = (eta[1] - eta[2]) / (eta[1] + eta[2])
    phase = np.exp(2j * (2 * np.pi / LAM) * n[1] * cos[1] * d[1])
    r = (r01 + r12 * phase) / (1 + r01 * r12 * phase)
    return 1 / abs(r) ** 2


@pytest.mark.parametrize("pol", [0, 1])
def test_landscape_matches_airy_formula(pol):
    n, d, rt, rv = FILM
    re, im, land = sm.scan_landscape(n, d, rt, rv, LAM, pol, 0.25, 2.45, -0.3, 0.3, 12, 5)
    expected = np.array([[airy_landscape(n, d, complex(x, y), pol) for x in re] for y in im])
    np.testing.assert_allclose(land, expected, rtol=RTOL_AIRY)


def test_scan_layout_and_axes():
    re, im, land = sm.scan_landscape(*FILM, LAM, 0, 1.0, 2.0, -0.1, 0.1, 5, 3)
    assert re == [1.0, 1.25, 1.5, 1.75, 2.0] and im == [-0.1, 0.0, 0.1]
    assert land.shape == (3, 5) and land.dtype == np.float64 and land.flags.c_contiguous
    # Row 0 belongs to imag_min, column 4 to real_max.
    assert land[0, 4] == landscape_at(FILM, 2.0, -0.1, 0)


def test_scan_with_descending_and_one_point_axes():
    re, im, land = sm.scan_landscape(*FILM, LAM, 0, 2.0, 1.0, 0.5, 0.7, 3, 1)
    assert re == [2.0, 1.5, 1.0]
    # A one-point axis holds the range's first bound (not 0/0).
    assert im == [0.5] and land.shape == (1, 3) and np.all(land < 1e30)


@pytest.mark.parametrize("points,shape", [((0, 4), (4, 0)), ((4, 0), (0, 4)), ((0, 0), (0, 0))])
def test_scan_empty_axis(points, shape):
    re, im, land = sm.scan_landscape(*FILM, LAM, 0, 1.0, 2.0, 0.0, 0.1, *points)
    assert (len(re), len(im)) == points and land.shape == shape


def test_scan_evaluates_outside_the_box():
    # |x| > 3 max|n| is still solved by the scan (the box bounds refinement only).
    value = landscape_at(FILM, 6.1, 0.0, 0)
    assert 0 < value < 1e30


def test_one_layer_stack_has_no_reflection():
    n, d, rt, rv = (a[:1] for a in FILM)
    _, _, land = sm.scan_landscape(n, d, rt, rv, LAM, 0, 0.5, 1.5, 0.0, 0.1, 4, 2)
    assert np.all(land == 1e30)


def test_scan_parallel_matches_serial_bitwise():
    rng = np.random.default_rng(7)
    n = np.concatenate([[1.0], rng.uniform(1.3, 2.4, 20) + 1j * rng.uniform(0, 0.02, 20), [1.52]])
    d = np.concatenate([[0.0], rng.uniform(20, 200, 20), [0.0]])
    rt = np.zeros(22, np.int32)
    rt[1::3] = 4
    rv = np.full(22, 1.5)
    args = (n, d, rt, rv, 550.0, 1, 0.5, 2.5, -0.2, 0.2, 37, 23)
    re_p, im_p, land_p = sm.scan_landscape(*args)
    re_s, im_s, land_s = _testhooks.scan_landscape_serial(*args)
    assert re_p == re_s and im_p == im_s
    np.testing.assert_array_equal(land_p.view(np.uint64), land_s.view(np.uint64))


# ----------------------------------------------------------------- minima


def test_minima_on_a_scan_find_the_worked_modes():
    re, im, land = sm.scan_landscape(*FILM, LAM, 0, 1.0, 2.1, 0.0, 0.02, 111, 11)
    minima = sm.find_local_minima(land, re, im, 0.1)
    assert all(isinstance(m, tuple) and len(m) == 2 for m in minima)
    # The two TE modes of the lossy film, near 1.476 and 1.864 (worked run).
    assert sorted(round(x, 2) for x, _ in minima) == [1.48, 1.86]


GRID = np.array(
    [
        [5.0, 5.0, 5.0, 5.0, 5.0, 5.0],
        [5.0, 1.0, 5.0, 0.5, 5.0, 5.0],
        [5.0, 5.0, 5.0, 5.0, 5.0, 0.1],
    ]
)


@pytest.mark.parametrize(
    "landscape,factor,expected",
    [
        # Median 5; interior columns only: the last column (0.1) is never a candidate.
        (GRID, 1.0, [(1.0, 1.0), (3.0, 1.0)]),
        # Median 5: a factor of 0.15 leaves only 0.5 below the threshold.
        (GRID, 0.15, [(3.0, 1.0)]),
        (GRID, 0.0, []),
        # A minimum in the first or last row counts (its block is clipped).
        (np.array([[5.0, 0.5, 5.0], [5.0, 5.0, 5.0]]), 1.0, [(1.0, 0.0)]),
        # One row: left and right neighbours only.
        (np.array([[3.0, 1.0, 2.0, 0.5, 4.0]]), 1.0, [(1.0, 0.0), (3.0, 0.0)]),
        # An equal neighbour disqualifies: a flat bottom yields nothing.
        (np.array([[5.0, 1.0, 1.0, 5.0]]), 10.0, []),
        # Even count 1, 2, 3, 10: median 2.5, so 2 is below 0.81 x median, not below 0.8 x.
        (np.array([[3.0, 2.0, 10.0, 1.0]]), 0.8, []),
        (np.array([[3.0, 2.0, 10.0, 1.0]]), 0.81, [(1.0, 0.0)]),
        (np.zeros((4, 2)), 1.0, []),
        (np.zeros((0, 5)), 1.0, []),
    ],
)
def test_minimum_rule(landscape, factor, expected):
    rows, cols = landscape.shape
    real, imag = [float(k) for k in range(cols)], [float(i) for i in range(rows)]
    assert sm.find_local_minima(landscape, real, imag, factor) == expected


def test_minima_read_any_layout():
    rng = np.random.default_rng(3)
    land = rng.uniform(0, 1, (6, 9))
    real, imag = list(np.linspace(1, 2, 9)), tuple(np.linspace(0, 1, 6))
    expected = sm.find_local_minima(land, real, imag, 1.0)
    assert expected
    assert sm.find_local_minima(np.asfortranarray(land), real, imag, 1.0) == expected
    wide = np.zeros((6, 18))
    wide[:, ::2] = land
    assert sm.find_local_minima(wide[:, ::2], real, imag, 1.0) == expected


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        (dict(real_vals=[0.0, 1.0]), ValueError, "`real_vals` has 2 entries but the landscape has 3 columns"),
        (dict(imag_vals=[0.0]), ValueError, "`imag_vals` has 1 entries but the landscape has 2 rows"),
        (dict(landscape=np.array([[1.0, np.nan, 1.0], [1.0, 1.0, 1.0]])), ValueError,
         "landscape holds NaN at row 0, column 1"),
        (dict(real_vals="abc"), TypeError, "argument 'real_vals': Can't extract `str` to `Vec`"),
        (dict(real_vals=np.zeros(3)), TypeError, "argument 'real_vals': 'ndarray' object cannot be converted"),
        (dict(imag_vals=[0.0, "x"]), TypeError, "argument 'imag_vals': must be real number, not str"),
        (dict(landscape=np.zeros(6)), TypeError, "argument 'landscape'"),
        (dict(landscape=np.zeros((2, 3), np.float32)), TypeError, "argument 'landscape'"),
    ],
)
def test_minima_refusals(kwargs, exc, text):
    args = dict(landscape=np.ones((2, 3)), real_vals=[0.0, 1.0, 2.0], imag_vals=(0.0, 1.0), median_factor=1.0)
    args.update(kwargs)
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        sm.find_local_minima(**args)


# ------------------------------------------------------------ nelder_mead


@pytest.mark.parametrize(
    "guess,re,im,value",
    [((1.9, 0.0), "1.864", "9.32e-3", "7.53e-5"), ((1.7, 0.0), "1.476", "6.27e-3", None)],
)
def test_worked_refinement(guess, re, im, value):
    x, y, v = sm.nelder_mead(*FILM, LAM, 0, guess, 1e-3, 1e-9, 200)
    assert x == quoted(re) and y == quoted(im)
    if value is None:
        assert v < 1e-17
    else:
        assert v == quoted(value)


def reference_nelder_mead(arrays, pol, x0, y0, step, tol, max_iter):
    """The search written out: clamped trial points, stable vertex order,
    reflection 1, expansion 2, contraction and shrink 1/2, perimeter stop."""
    n = arrays[0]
    R = 3 * max(abs(v) for v in n)

    def f(x, y):
        if not (math.isfinite(x) and math.isfinite(y)) or abs(x) > R or abs(y) > R:
            return 1e30
        return landscape_at(arrays, x, y, pol)

    def clamp(c):
        return min(R, max(-R, c)) if math.isfinite(c) else 0.0

    P = [[clamp(x0), clamp(y0)], [clamp(x0 + step), clamp(y0)], [clamp(x0), clamp(y0 + 0.1 * step)]]
    F = [f(*p) for p in P]
    it = 0
    while True:
        b, m, w = sorted(range(3), key=lambda k: F[k])
        c = [0.5 * (P[b][0] + P[m][0]), 0.5 * (P[b][1] + P[m][1])]
        pr = [clamp((c[i] - P[w][i]) + c[i]) for i in range(2)]
        fr = f(*pr)
        if fr < F[b]:
            pe = [clamp(2.0 * (pr[i] - c[i]) + c[i]) for i in range(2)]
            fe = f(*pe)
            P[w], F[w] = (pe, fe) if fe < fr else (pr, fr)
        elif fr < F[m]:
            P[w], F[w] = pr, fr
        else:
            pc = [clamp((P[w][i] - c[i]) * 0.5 + c[i]) for i in range(2)]
            fc = f(*pc)
            if fc < F[w]:
                P[w], F[w] = pc, fc
            else:
                for j in range(3):
                    if j != b:
                        P[j] = [(P[j][i] - P[b][i]) * 0.5 + P[b][i] for i in range(2)]
                        F[j] = f(*P[j])
        size = sum(math.hypot(P[i][0] - P[(i + 1) % 3][0], P[i][1] - P[(i + 1) % 3][1]) for i in range(3))
        if tol > size:
            break
        it += 1
        if it >= max_iter:
            break
    best = min(range(3), key=lambda k: F[k])
    return P[best][0], P[best][1], F[best]


@pytest.mark.parametrize(
    "x0,pol,max_iter,tol",
    [
        ((1.9, 0.0), 0, 0, 1e-9),  # max_iter 0 still runs one iteration
        ((1.9, 0.0), 0, 1, 1e-9),
        ((1.9, 0.0), 0, 7, 1e-30),
        ((1.7, 0.02), 1, 40, 1e-9),
        ((1.9, 0.0), 0, 200, 1e30),  # stops after the first iteration
        ((50.0, -40.0), 0, 5, 1e-9),  # starts from the clamped box corner
    ],
)
def test_nelder_mead_follows_the_written_search(x0, pol, max_iter, tol):
    got = sm.nelder_mead(*FILM, LAM, pol, x0, 1e-3, tol, max_iter)
    assert got == reference_nelder_mead(FILM, pol, *x0, 1e-3, tol, max_iter)


def test_nelder_mead_iteration_floor():
    one = sm.nelder_mead(*FILM, LAM, 0, (1.9, 0.0), 1e-3, 1e-9, 1)
    assert sm.nelder_mead(*FILM, LAM, 0, (1.9, 0.0), 1e-3, 1e-9, 0) == one
    assert sm.nelder_mead(*FILM, LAM, 0, (1.9, 0.0), 1e-3, 1e30, 200) == one


def test_nelder_mead_stays_in_the_box():
    R = 3 * abs(2.0 + 0.01j)
    x, y, _ = sm.nelder_mead(*FILM, LAM, 0, (50.0, -40.0), 1e-3, 1e-9, 5)
    assert abs(x) <= R and abs(y) <= R


# ---------------------------------------------------------- field_profile

TWO_FILMS = (
    np.array([1.0, 2.0 + 0.01j, 1.46, 1.52]),
    np.array([0.0, 100.0, 200.0, 0.0]),
    np.zeros(4, np.int32),
    np.zeros(4),
)


def test_worked_profile_sampling():
    z, field, tops, bottoms, index = sm.field_profile(*TWO_FILMS, LAM, 1.5, 0, 4)
    assert z == [0.0, 25.0, 50.0, 75.0, 100.0, 100.0, 150.0, 200.0, 250.0, 300.0]
    assert tops == [0.0, 100.0] and bottoms == [100.0, 300.0]
    assert index == [2.0 + 0.01j, 1.46 + 0j] and all(isinstance(v, complex) for v in index)
    assert max(field) == 1.0 and len(field) == len(z)


@pytest.mark.parametrize("pol", [0, 1])
@pytest.mark.parametrize("n_eff", [0.3, 1.2 + 0.01j, 1.7, 2.5])
def test_profile_continuous_where_films_touch(pol, n_eff):
    _, field, *_ = sm.field_profile(*TWO_FILMS, LAM, n_eff, pol, 7)
    assert field[7] == pytest.approx(field[8], rel=1e-12)


def test_profile_same_sampling_for_both_polarisations():
    s = sm.field_profile(*TWO_FILMS, LAM, 1.3, 0, 5)
    p = sm.field_profile(*TWO_FILMS, LAM, 1.3, 1, 5)
    assert s[0] == p[0] and s[2:] == p[2:] and s[1] != p[1]


def test_profile_one_interval_samples_both_faces():
    z, field, *_ = sm.field_profile(*TWO_FILMS, LAM, 1.5, 0, 1)
    assert z == [0.0, 100.0, 100.0, 300.0] and len(field) == 4


def test_profile_skips_thin_films():
    n = np.array([1.0, 1.8, 2.2, 1.46, 1.52], complex)
    d = np.array([0.0, 1e-12, 100.0, 0.0, 0.0])
    z, field, tops, bottoms, index = sm.field_profile(n, d, np.zeros(5, np.int32), np.zeros(5), LAM, 1.2, 0, 2)
    assert z == [0.0, 50.0, 100.0] and tops == [0.0] and bottoms == [100.0] and index == [2.2 + 0j]


@pytest.mark.parametrize("layers", [2, 3])
def test_profile_without_films_is_empty(layers):
    n = np.array([1.0, 1.5, 1.52], complex)[:layers]
    d = np.zeros(layers)
    d[1:-1] = 0.0
    out = sm.field_profile(n, d, np.zeros(layers, np.int32), np.zeros(layers), LAM, 1.2, 0, 3)
    assert out == ([], [], [], [], [])


@pytest.mark.parametrize(
    "n_layers,ppl,text",
    [(1, 5, "field profile needs at least 2 layers"), (0, 5, "field profile needs at least 2 layers"),
     (3, 0, "points_per_layer must be at least 1")],
)
def test_profile_refusals(n_layers, ppl, text):
    n, d, rt, rv = (a[:n_layers] for a in FILM)
    with pytest.raises(ValueError, match=text):
        sm.field_profile(n, d, rt, rv, LAM, 1.5, 0, ppl)


# ------------------------------------------------------ shared argument rules

STACK_FUNCTIONS = {
    "scan_landscape": lambda n, d, rt, rv: sm.scan_landscape(n, d, rt, rv, LAM, 0, 1.0, 2.0, 0.0, 0.1, 3, 2),
    "nelder_mead": lambda n, d, rt, rv: sm.nelder_mead(n, d, rt, rv, LAM, 0, (1.9, 0.0), 1e-3, 1e-9, 5),
    "field_profile": lambda n, d, rt, rv: sm.field_profile(n, d, rt, rv, LAM, 1.5, 0, 4),
}


@pytest.mark.parametrize("fn", STACK_FUNCTIONS)
@pytest.mark.parametrize("which,name", [(1, "thicknesses"), (2, "rough_types"), (3, "rough_vals")])
def test_short_per_layer_arrays_refused(fn, which, name):
    arrays = list(FILM)
    arrays[which] = arrays[which][:2]
    with pytest.raises(ValueError, match=f"{fn}: `{name}` has 2 entries but `n_stack` has 3 layers"):
        STACK_FUNCTIONS[fn](*arrays)


@pytest.mark.parametrize("fn", STACK_FUNCTIONS)
def test_longer_per_layer_arrays_read_as_far_as_n_stack(fn):
    longer = [FILM[0]] + [np.concatenate([a, a]) for a in FILM[1:]]
    first, second = STACK_FUNCTIONS[fn](*FILM), STACK_FUNCTIONS[fn](*longer)
    if fn == "scan_landscape":
        np.testing.assert_array_equal(first[2], second[2])
    else:
        assert first == second


@pytest.mark.parametrize("fn", ["scan_landscape", "nelder_mead"])
def test_empty_stack_refused(fn):
    with pytest.raises(ValueError, match=f"{fn}: `n_stack` must hold at least one layer"):
        STACK_FUNCTIONS[fn](*(a[:0] for a in FILM))


@pytest.mark.parametrize("fn", STACK_FUNCTIONS)
@pytest.mark.parametrize("which", [0, 1, 2, 3])
def test_strided_arrays_refused(fn, which):
    arrays = list(FILM)
    arrays[which] = np.repeat(arrays[which], 2)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        STACK_FUNCTIONS[fn](*arrays)


@pytest.mark.parametrize("fn", STACK_FUNCTIONS)
@pytest.mark.parametrize(
    "which,bad,name",
    [(0, np.array([1.0, 2.0, 1.45]), "n_stack"), (2, np.zeros(3), "rough_types"), (1, [0.0, 300.0, 0.0], "thicknesses")],
)
def test_wrong_array_types_refused(fn, which, bad, name):
    arrays = list(FILM)
    arrays[which] = bad
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        STACK_FUNCTIONS[fn](*arrays)


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: sm.nelder_mead(*FILM, LAM, 0, [1.9, 0.0], 1e-3, 1e-9, 5), TypeError, "argument 'x0'"),
        (lambda: sm.nelder_mead(*FILM, LAM, 0, (1.9, 0.0, 0.0), 1e-3, 1e-9, 5), TypeError, "argument 'x0'"),
        (lambda: sm.nelder_mead(*FILM, LAM, 0, (1.9, 0.0), 1e-3, 1e-9, -1), OverflowError, None),
        (lambda: sm.scan_landscape(*FILM, LAM, 2**31, 1.0, 2.0, 0.0, 0.1, 3, 2), OverflowError, None),
        (lambda: sm.scan_landscape(*FILM, LAM, 0, 1.0, 2.0, 0.0, 0.1, -3, 2), OverflowError, None),
        # 2**80 and 2**62 values of 8 bytes: more than a size_t counts.
        (lambda: sm.scan_landscape(*FILM, LAM, 0, 1.0, 2.0, 0.0, 0.1, 2**40, 2**40), MemoryError,
         "scan_landscape: needs more than 16 EiB for 1099511627776 x 1099511627776 points; this machine has"),
        (lambda: sm.scan_landscape(*FILM, LAM, 0, 1.0, 2.0, 0.0, 0.1, 2**31, 2**31), MemoryError,
         "scan_landscape: needs more than 16 EiB for 2147483648 x 2147483648 points; this machine has"),
        (lambda: sm.field_profile(*FILM, LAM, "1.5", 0, 4), TypeError, "argument 'n_eff'"),
        (lambda: sm.field_profile(*FILM, LAM, 1.5, 0, 2**64 - 1), MemoryError,
         "field_profile: needs more than 16 EiB for 1 films at points_per_layer 18446744073709551615;"),
    ],
)
def test_argument_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


def test_keywords_and_docstrings():
    assert sm.field_profile(
        n_stack=FILM[0], thicknesses=FILM[1], rough_types=FILM[2], rough_vals=FILM[3],
        lam=LAM, n_eff=1.5, pol=0, points_per_layer=4,
    ) == sm.field_profile(*FILM, LAM, 1.5, 0, 4)
    for name in ["scan_landscape", "find_local_minima", "nelder_mead", "field_profile"]:
        fn = getattr(sm, name)
        assert fn.__doc__ is None or fn.__doc__ == ""
        assert fn.__text_signature__.startswith("(")
    assert list(inspect.signature(sm.nelder_mead).parameters) == [
        "n_stack", "thicknesses", "rough_types", "rough_vals", "lam", "pol", "x0", "step", "tol", "max_iter"]


def test_registration_order():
    names = list(sm.__all__)
    i = names.index("scan_landscape")
    assert names[i - 1 : i + 4] == [
        "core_engine", "scan_landscape", "find_local_minima", "nelder_mead", "field_profile"]

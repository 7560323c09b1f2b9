"""An absorbing ambient on the analysis road (Solver, a Structure's rows
through solve_arrays_fn, and the raw entry points core_engine and
needle_engine, which take the sines and the flat index rows). Off normal
incidence kx = n_0 sin(theta) would be complex: the call is solved against
the ambient's real part, as the design road's stacks are, with the
sanitiser's warning raised once as a RuntimeWarning at the caller's line. A
call wholly at normal incidence keeps the absorbing ambient (its Fresnel
coefficients agree with tmm's there); the mode search, which does not use the
angles, sees the stack as given."""

import functools
import math
import sys
import warnings

import numpy as np
import pytest
import tmm

from quorvel import _testhooks as th
from quorvel._quorvel import _smatrix as sm
from quorvel._quorvel import _structure as S

# Independent transfer-matrix code on stacks of a few layers: tens of ulps.
RTOL_TMM = 1e-12
ATOL_TMM = 1e-14
# R and T of this stack move by less than 0.01 per half degree up to 60
# degrees; the branch flip the sanitising removes jumped R from 0.05 to 20.
MAX_STEP = 0.02
RT = sm.solver_rt_request("s") | sm.solver_rt_request("p")
ALL = (1 << 49) - 1

WL = np.array([450.0, 550.0, 650.0])
SWEEP = np.arange(0.0, 60.25, 0.5)


def lossless_stack(ambient):
    """(n_layers, n_wavs) indices and thicknesses: ambient | H | L | glass."""
    n = np.array([np.broadcast_to(ambient, WL.shape), np.full(3, 2.1), np.full(3, 1.46), np.full(3, 1.52)],
                 complex)
    return n, np.array([0.0, 80.0, 120.0, 0.0])


def solver_per_layer(n, d, angles, mask):
    assert (n == n[:, :1]).all()
    return sm.Solver(WL, angles, np.ascontiguousarray(n[:, 0]), len(n), thicknesses=d).solve(mask)


def solver_rows(n, d, angles, mask):
    return sm.Solver(WL, angles, n.ravel(), len(n), thicknesses=d).solve(mask)


class Provider:
    """A duck-typed provider: an exact grid and index rows on it."""

    def __init__(self, rows):
        self.grid = WL
        self._dict = {k: np.ascontiguousarray(v, complex) for k, v in rows.items()}


def structure_rows(n, d):
    names = [f"m{i}" for i in range(len(n))]
    layers = ([S.Layer(0.0, names[0], layer_type=0)] + [S.Layer(t, m) for t, m in zip(d[1:-1], names[1:-1])]
              + [S.Layer(0.0, names[-1], layer_type=2)])
    return S.Structure(layers, None, Provider(dict(zip(names, n)))).solver_inputs()


def structure_road(n, d, angles, mask):
    res, notes = S.solve_arrays_fn(structure_rows(n, d), WL, angles, mask)
    assert notes == []
    return res


def flat_rows(n):
    """The solver's flat index rows of (n_layers, n_wavs) indices: wavelength-major, real then imaginary part."""
    return np.ascontiguousarray(np.stack([n.T.real, n.T.imag], axis=-1).ravel())


def sines(angles):
    return np.sin(np.radians(np.asarray(angles, float)))


def core_engine_road(n, d, angles, mask):
    k = len(n)
    zeros = np.zeros(k, np.int32)
    return sm.core_engine(WL, sines(angles), k, flat_rows(n), d, zeros, zeros, np.zeros(k), 0, mask)


# (entry point, ambient row): a constant ambient in the one-index-per-layer
# layout, a dispersive one absorbing at two of three wavelengths in rows.
PARTLY = np.array([1.33 + 0.01j, 1.33 + 0.0j, 1.335 + 0.02j])
CASES = [
    pytest.param(solver_per_layer, np.full(3, 1.33 + 0.01j), id="Solver-per-layer"),
    pytest.param(solver_rows, PARTLY, id="Solver-rows"),
    pytest.param(structure_road, PARTLY, id="solve_arrays_fn"),
    pytest.param(core_engine_road, PARTLY, id="core_engine"),
]

# The needle function over the films of the lossless stack (200 nm deep),
# every single-block and multiblock intensity channel and the phase.
NEEDLE_N = np.array([1.7 + 0.0j, 1.7 + 0.0j, 1.7 + 0.0j])
Z = np.linspace(0.0, 200.0, 9)
NEEDLE = (sm.NREQ_P | sm.NREQ_P_T | sm.NREQ_P_A | sm.NREQ_P_PHI | sm.NREQ_P_MB | sm.NREQ_P_TB | sm.NREQ_P_RB
          | sm.NREQ_DGD)
DEMANDS = dict(targets_r=np.array([0.1]), targets_t=np.array([0.9]), targets_phi=np.array([0.5]))


def needle_engine_road(n, d, angles):
    k = len(n)
    return sm.needle_engine(WL, sines(angles), k, flat_rows(n), d, np.zeros(k, np.int32), np.zeros(k), NEEDLE_N, Z,
                            NEEDLE, incoherent_flags=np.zeros(k, np.int32), **DEMANDS)


def runtime_warnings(call):
    """(result, texts of the RuntimeWarnings the call raised)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = call()
    return out, [str(w.message) for w in seen if w.category is RuntimeWarning]


@pytest.mark.parametrize("entry, ambient", CASES)
def test_oblique_call_is_solved_against_the_ambient_real_part(entry, ambient):
    n, d = lossless_stack(ambient)
    got, texts = runtime_warnings(lambda: entry(n, d, SWEEP, ALL))
    # The design road's text, once for the whole call (121 angles x 3 wavelengths).
    assert texts == [th.sanitize_incident_index(n[0])[1]]
    # Every output of every angle, 0 degrees included, is the real ambient's.
    real, none = runtime_warnings(lambda: entry(n.real.astype(complex), d, SWEEP, ALL))
    assert none == [] and list(got) == list(real)
    for key in real:
        np.testing.assert_array_equal(got[key], real[key], err_msg=key)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        assert ((got[key] >= 0.0) & (got[key] <= 1.0)).all(), key
        assert np.abs(np.diff(got[key], axis=0)).max() < MAX_STEP, key
    np.testing.assert_allclose(got["Rs"] + got["Ts"], 1.0, rtol=1e-13)


# Angle lists with one oblique angle that is easy to overlook: it is not the
# last one, or it is a fraction of a degree (a sine of 8.7e-4).
HIDDEN_OBLIQUE = [
    pytest.param([30.0, 0.0], id="oblique-then-normal"),
    pytest.param([0.05], id="0.05-degrees"),
    pytest.param([0.0, -0.05, 0.0], id="-0.05-between-normals"),
]


@pytest.mark.parametrize("angles", HIDDEN_OBLIQUE)
@pytest.mark.parametrize("entry, ambient", CASES)
def test_any_oblique_angle_makes_the_whole_call_transparent(entry, ambient, angles):
    n, d = lossless_stack(ambient)
    got, texts = runtime_warnings(lambda: entry(n, d, np.array(angles), ALL))
    assert texts == [th.sanitize_incident_index(n[0])[1]]
    real, none = runtime_warnings(lambda: entry(n.real.astype(complex), d, np.array(angles), ALL))
    assert none == []
    for key in real:
        np.testing.assert_array_equal(got[key], real[key], err_msg=key)
    # tmm's R and T of the transparent ambient at every angle, normal ones included.
    for a, theta in enumerate(np.radians(angles)):
        for j, lam in enumerate(WL):
            for pol in "sp":
                ref = tmm.coh_tmm(pol, n[:, j].real, np.r_[np.inf, d[1:-1], np.inf], theta, lam)
                np.testing.assert_allclose([got["R" + pol][a, j], got["T" + pol][a, j]], [ref["R"], ref["T"]],
                                           rtol=RTOL_TMM, atol=ATOL_TMM, err_msg=f"{pol} {angles[a]} {lam}")


@pytest.mark.parametrize("angles", HIDDEN_OBLIQUE + [pytest.param(SWEEP[::8], id="sweep")])
def test_needle_engine_is_the_gradient_of_the_transparent_ambient_off_normal(angles):
    n, d = lossless_stack(PARTLY)
    got, texts = runtime_warnings(lambda: needle_engine_road(n, d, angles))
    assert texts == [th.sanitize_incident_index(n[0])[1]]
    real, none = runtime_warnings(lambda: needle_engine_road(n.real.astype(complex), d, angles))
    assert none == [] and list(got) == list(real)
    for key in real:
        np.testing.assert_array_equal(got[key], real[key], err_msg=key)


@pytest.mark.parametrize("angles", [[0.0], [0.0, -0.0, 0.0]])
def test_needle_engine_keeps_the_absorbing_ambient_at_normal_incidence(angles):
    n, d = lossless_stack(PARTLY)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = needle_engine_road(n, d, angles)
        # A Solver keeps the given ambient at normal incidence; its needle
        # gradient reads the same flat rows.
        solver = sm.Solver(WL, np.array(angles), n.ravel(), len(n), thicknesses=d)
        want = solver.needle_gradient(NEEDLE_N, Z, NEEDLE, **DEMANDS)
        clear = needle_engine_road(n.real.astype(complex), d, angles)
    assert list(got) == list(want)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert not np.array_equal(got["P_s"], clear["P_s"])


# Each entry point at 30 degrees over the dispersive absorbing ambient, bound
# to its arguments without a Python frame of its own: the warning's location
# is the line that calls it.
OBLIQUE = np.array([30.0])
ENTRY_CALLS = {
    "Solver": lambda n, d: functools.partial(sm.Solver, WL, OBLIQUE, n.ravel(), len(n), thicknesses=d),
    "solve_arrays_fn": lambda n, d: functools.partial(S.solve_arrays_fn, structure_rows(n, d), WL, OBLIQUE, RT),
    "core_engine": lambda n, d: functools.partial(
        sm.core_engine, WL, sines(OBLIQUE), len(n), flat_rows(n), d, np.zeros(len(n), np.int32),
        np.zeros(len(n), np.int32), np.zeros(len(n)), 0, RT),
    "needle_engine": lambda n, d: functools.partial(
        sm.needle_engine, WL, sines(OBLIQUE), len(n), flat_rows(n), d, np.zeros(len(n), np.int32), np.zeros(len(n)),
        NEEDLE_N, Z, sm.NREQ_P),
}


@pytest.mark.parametrize("name", list(ENTRY_CALLS))
def test_the_ambient_warning_names_the_calling_line(name):
    call = ENTRY_CALLS[name](*lossless_stack(PARTLY))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("default")  # Python's default: once per location
        line = sys._getframe().f_lineno
        call()
        call()
    assert [(w.category, w.filename, w.lineno) for w in seen] == [
        (RuntimeWarning, __file__, line + 1), (RuntimeWarning, __file__, line + 2)]


def test_issue_reproducer_matches_tmm_with_the_real_ambient():
    angles = np.arange(22, 26.5, 0.5)
    with pytest.warns(RuntimeWarning, match=r"^the incident medium \(layer 0\) is absorbing at 1 of 1 "):
        solver = sm.Solver(np.array([500.0]), angles, np.array([1.33 + 0.01j, 2.0 + 0j]), 2)
    rs = solver.solve(1)["Rs"][:, 0]
    # tmm's Fresnel reflectance of the transparent ambient 1.33 on 2.0.
    want = [tmm.coh_tmm("s", [1.33, 2.0], [np.inf, np.inf], math.radians(a), 500.0)["R"] for a in angles]
    np.testing.assert_allclose(rs, want, rtol=RTOL_TMM, atol=ATOL_TMM)


@pytest.mark.parametrize("angles", [[0.0], [0.0, -0.0, 0.0]])
@pytest.mark.parametrize("entry, ambient", CASES)
def test_normal_incidence_keeps_the_absorbing_ambient(entry, ambient, angles):
    n, d = lossless_stack(ambient)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = entry(n, d, np.array(angles), RT)
    # tmm takes an absorbing incidence medium at normal incidence (kx = 0).
    for j, lam in enumerate(WL):
        for pol in "sp":
            ref = tmm.coh_tmm(pol, n[:, j], np.r_[np.inf, d[1:-1], np.inf], 0.0, lam)
            for a in range(len(angles)):
                np.testing.assert_allclose([got["R" + pol][a, j], got["T" + pol][a, j]], [ref["R"], ref["T"]],
                                           rtol=RTOL_TMM, atol=ATOL_TMM, err_msg=f"{pol} {lam}")


def test_angle_free_calls_see_the_given_ambient_and_the_needle_follows_the_solve():
    # A slab waveguide under an absorbing cover: the mode landscape does not
    # use the angles, so a solver built at 30 degrees scans the stack as
    # given, like one built at normal incidence.
    n = np.array([1.0 + 0.05j, 2.0, 1.45], complex)
    d = np.array([0.0, 400.0, 0.0])
    wl = np.array([633.0])

    def build(angles, ambient=n[0]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return sm.Solver(wl, np.array(angles), np.r_[ambient, n[1:]], 3, thicknesses=d)

    scan = ((1.5, 1.95), (0.0, 0.02), 40, 5, 0)
    normal, oblique = build([0.0]).landscape(*scan), build([0.0, 30.0]).landscape(*scan)
    for a, b in zip(normal, oblique):
        np.testing.assert_array_equal(a, b)
    # The needle gradient is the derivative of the solve's merit: at oblique
    # incidence it is the transparent ambient's too.
    z = np.linspace(0.0, 400.0, 9)
    needle = [build([0.0, 30.0], amb).needle_gradient(np.full(1, 1.7 + 0j), z, sm.NREQ_P,
                                                        targets_r=np.array([0.1]))
              for amb in (n[0], n[0].real)]
    for key in needle[1]:
        np.testing.assert_array_equal(needle[0][key], needle[1][key], err_msg=key)

"""Simulation of a design stack on an evaluation context: the curves against
the public Solver on the same rows and against tmm, the thickness deposits
against central differences of the curves, the layout of the simulated
record (angles in degrees, grid order, unpolarised means, complex rows only
for phase targets), the merit, and the context's refusals."""

import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
import tmm

from design_rows import context, row, spectral_doc, stack
from quorvel import _testhooks as th
from quorvel._quorvel import _smatrix as sm

# Independent transfer-matrix code on stacks of a few layers: tens of ulps.
RTOL_TMM = 1e-12
ATOL_TMM = 1e-14
# Central differences of the curves with h = 1e-4 nm: truncation ~h^2 R''',
# rounding ~eps/h; both far below this on curves of order 1.
ATOL_FD = 1e-9

WL = np.array([420.0, 480.0, 550.0, 630.0, 700.0])
ANGLES = np.array([0.0, 35.0, 60.0])
RS_ONLY = spectral_doc([(WL, [0.1] * WL.size, [0.01] * WL.size, 0, "s", "R")])


def dispersive(base, k=0.0):
    return (base * (1 + 0.03 * (550 / WL) ** 2) + 1j * k).astype(np.complex128)


def films3():
    return [row("H", dispersive(2.2, 0.01), 85.0), row("L", dispersive(1.45), 130.0),
            row("M", dispersive(1.75, 0.02), 40.0)]


def sample_stack(films=None):
    s = stack(films if films is not None else films3(), n_w=WL.size)
    s["substrate"] = row("glass", dispersive(1.52, 0.002), n_w=WL.size, optimize=False, needle=False)
    return s


def solver_reference(s, angles, **kw):
    n = np.array([s["ambient"][1]] + [f[1] for f in s["films"]] + [s["substrate"][1]])
    d = np.array([0.0] + [f[2] for f in s["films"]] + [0.0])
    solver = sm.Solver(WL, angles, n.ravel(), n.shape[0], thicknesses=d, coherence_mode=2, **kw)
    return solver.solve((1 << 49) - 1), n, d


def test_curves_equal_public_solver_and_tmm():
    s = sample_stack()
    out = th.design_simulate(s, context(WL, ANGLES, RS_ONLY))
    ref, n, d = solver_reference(s, ANGLES)
    # The same rows through the public Solver: the same numbers, bit for bit.
    for curve, key in [("Rs", "Rs"), ("Rp", "Rp"), ("Ts", "Ts"), ("Tp", "Tp"), ("Ru", "R_avg"), ("Tu", "T_avg")]:
        np.testing.assert_array_equal(out[curve], np.ravel(ref[key]), err_msg=curve)
    np.testing.assert_array_equal(out["angles"], ANGLES)
    np.testing.assert_array_equal(out["wavelengths"], WL)
    # And against tmm, point by point in angle-major order.
    for p in range(ANGLES.size * WL.size):
        ia, iw = divmod(p, WL.size)
        for pol in "sp":
            r = tmm.coh_tmm(pol, n[:, iw], np.r_[np.inf, d[1:-1], np.inf], np.radians(ANGLES[ia]), WL[iw])
            np.testing.assert_allclose(out["R" + pol][p], r["R"], rtol=RTOL_TMM, atol=ATOL_TMM)
            np.testing.assert_allclose(out["T" + pol][p], r["T"], rtol=RTOL_TMM, atol=ATOL_TMM)
    np.testing.assert_allclose(out["Ru"], (out["Rs"] + out["Rp"]) / 2, rtol=1e-15)


def test_stack_without_films_is_bare_interface():
    out = th.design_simulate(stack([], n_w=WL.size), context(WL, [0.0], RS_ONLY))
    np.testing.assert_allclose(out["Rs"], ((1 - 1.52) / 2.52) ** 2, rtol=1e-14)


@pytest.mark.parametrize("rows", [[0, 1, 2], [2, 0], [1]])
def test_deposits_are_thickness_derivatives(rows):
    s = sample_stack()
    ctx = context(WL, ANGLES, RS_ONLY)
    out = th.design_simulate(s, ctx, rows)
    h = 1e-4
    for j, film in enumerate(rows):
        plus, minus = sample_stack(), sample_stack()
        f = plus["films"][film]
        plus["films"][film] = f[:2] + (f[2] + h,) + f[3:]
        minus["films"][film] = f[:2] + (f[2] - h,) + f[3:]
        a, b = th.design_simulate(plus, ctx), th.design_simulate(minus, ctx)
        for curve in ["Rs", "Rp", "Ts", "Tp"]:
            fd = (a[curve] - b[curve]) / (2 * h)
            np.testing.assert_allclose(out["d" + curve][:, j], fd, atol=ATOL_FD, err_msg=f"{curve} film {film}")


def test_complex_rows_only_for_phase_targets():
    plain = th.design_simulate(sample_stack(), context(WL, ANGLES, RS_ONLY))
    assert "Ts_c" not in plain and "Tp_c" not in plain
    phase = spectral_doc([(WL, [0.0] * WL.size, [0.1] * WL.size, 35, "s", "T", {"phase": True})])
    out = th.design_simulate(sample_stack(), context(WL, ANGLES, phase))
    ref, _, _ = solver_reference(sample_stack(), ANGLES)
    np.testing.assert_array_equal(out["Ts_c"], np.ravel(ref["ts_c"]))
    np.testing.assert_array_equal(out["Tp_c"], np.ravel(ref["tp_c"]))
    assert "Rs_c" not in out
    assert (out["total_d"], out["n_front"], out["n_back"]) == (0.0, 1.0, 1.0)


def public_merit(doc, ref, angles):
    """The merit of the Solver's rows through the public MeritSpec and SimCurves."""
    sim = sm.SimCurves(np.asarray(angles, float), WL)
    for curve, key in [("Rs", "Rs"), ("Rp", "Rp"), ("Ru", "R_avg"), ("Ts", "Ts"), ("Tp", "Tp"), ("Tu", "T_avg")]:
        sim.set_curve(curve, np.ravel(ref[key]))
    return sm.compile_merit_spec(doc).merit(sim, 1e6)


def test_two_angle_keys_read_their_own_rows():
    # Mended: the simulated angles are degrees in grid order, so the 60 degree
    # key reads the 60 degree row (with sines the key matched nothing).
    s = sample_stack()
    doc = spectral_doc([(WL, [0.2] * WL.size, [0.05] * WL.size, 60, "p", "R"),
                        (WL, [0.05] * WL.size, [0.02] * WL.size, 0, "s", "R")])
    merit = th.design_merit(s, context(WL, [0.0, 60.0], doc))
    ref, _, _ = solver_reference(s, np.array([0.0, 60.0]))
    assert merit == public_merit(doc, ref, [0.0, 60.0])
    swapped, _, _ = solver_reference(s, np.array([60.0, 0.0]))
    assert merit != public_merit(doc, swapped, [0.0, 60.0])


def design_radians(angles_deg):
    """(a pi) / 180, the product with pi first: a design run's angles."""
    return np.array([(a * math.pi) / 180 for a in angles_deg])


def bits(a):
    return np.ascontiguousarray(a, float).view(np.uint64)


def test_context_simulates_at_the_needle_scans_sines():
    # One conversion per design run: the context's simulations and the needle
    # scans meet the same kx = n_0 sin((a pi) / 180), bit for bit. At 30 of
    # these angles a * (pi / 180) rounds to a sine one ulp away.
    angles = np.sort(np.r_[np.arange(0.0, 90.0, 0.5), 60.04])
    radians = design_radians(angles)
    scan_sines = th.spectral_inputs(RS_ONLY, list(angles), list(WL))[0]
    np.testing.assert_array_equal(bits(scan_sines), bits([math.sin(r) for r in radians]))
    s = sample_stack()
    out = th.design_simulate(s, context(WL, angles, RS_ONLY))
    ref, _, _ = solver_reference(s, radians, angles_in_radians=True)
    for curve, key in [("Rs", "Rs"), ("Rp", "Rp"), ("Ts", "Ts"), ("Tp", "Tp")]:
        np.testing.assert_array_equal(bits(out[curve]), bits(np.ravel(ref[key])), err_msg=curve)


def test_merit_at_an_angle_where_the_two_conversions_part():
    # At 60.04 degrees (a pi) / 180 and a * (pi / 180) give sines an ulp
    # apart; the context's merit is the one of the needle scans' sine.
    s = sample_stack()
    doc = spectral_doc([(WL, [0.9] * WL.size, [1e-9] * WL.size, 60.04, "s", "R")])
    ref, _, _ = solver_reference(s, design_radians([60.04]), angles_in_radians=True)
    assert th.design_merit(s, context(WL, [60.04], doc)) == public_merit(doc, ref, [60.04])


@pytest.mark.parametrize("curve, pol", [("R", "u"), ("T", "u"), ("A", "u"), ("A", "s")])
def test_unpolarised_and_absorptance_targets_are_scored(curve, pol):
    # Mended: Ru and Tu are simulated as the means of s and p (Au through
    # them), so these targets score their misfit instead of a fixed penalty.
    s = sample_stack()
    doc = spectral_doc([(WL, [0.3] * WL.size, [0.1] * WL.size, 35, pol, curve)])
    merit = th.design_merit(s, context(WL, [35.0], doc))
    ref, _, _ = solver_reference(s, np.array([35.0]))
    assert merit == public_merit(doc, ref, [35.0])
    assert merit < 1e6


@pytest.mark.parametrize("curve", ["R", "T", "A"])
def test_back_incidence_targets_are_refused_with_the_curve(curve):
    # Mended: refused where the context is made, naming the curve, instead
    # of being charged a fixed penalty for ever.
    doc = f'{{"spectral": [[[500], [0.1], [0.01], 0, "s", "{curve}B"]]}}'
    with pytest.raises(ValueError, match=f"curve {curve}Bs \\(incidence from the substrate side\\) cannot be "
                                         "simulated on the design road"):
        th.design_merit(sample_stack(), context(WL, [0.0], doc))


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(wavelengths=WL[:3]), "stack grid 5 != 3 wavelengths"),
        (dict(angles=[30.0, 10.0]), "angles_deg must be finite and strictly increasing"),
        (dict(angles=[90.0]), r"angle 90 degrees lies outside \[0, 90\)"),
        (dict(clamp_min=5.0, clamp_max=5.0), "need 0 <= clamp_min < clamp_max"),
    ],
)
def test_context_and_grid_refusals(kw, message):
    args = dict(wavelengths=WL, angles=[0.0])
    args.update({k: v for k, v in kw.items() if k in args})
    extra = {k: v for k, v in kw.items() if k not in args}
    with pytest.raises(ValueError, match=message):
        th.design_merit(sample_stack(), context(args["wavelengths"], args["angles"], RS_ONLY, **extra))


def test_same_bits_on_one_thread():
    # Curves, deposits and both Jacobians of a refinement (whose columns each
    # simulate on the pool: nested use) on one CPU equal those on all.
    s = sample_stack()
    doc = spectral_doc([(WL, [0.1] * WL.size, [0.01] * WL.size, 35, "u", "R")])
    ctx = context(WL, ANGLES, doc)
    here = (th.design_simulate(s, ctx, [0, 1, 2]), th.design_jacobian(s, ctx))
    code = (
        "import os, pickle, sys\n"
        "os.sched_setaffinity(0, {0})\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "from quorvel import _testhooks as th\n"
        "s, ctx = pickle.loads(sys.stdin.buffer.read())\n"
        "sys.stdout.buffer.write(pickle.dumps((th.design_simulate(s, ctx, [0, 1, 2]), th.design_jacobian(s, ctx))))\n"
    )
    res = subprocess.run([sys.executable, "-c", code], input=pickle.dumps((s, ctx)), capture_output=True,
                         check=True, env=os.environ)
    there = pickle.loads(res.stdout)
    for key, value in here[0].items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, there[0][key], err_msg=key)
    for a, b in zip(here[1], there[1]):
        np.testing.assert_array_equal(a, b)

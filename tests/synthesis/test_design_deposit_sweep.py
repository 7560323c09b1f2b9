"""Deposits (thickness derivatives of Rs, Rp, Ts, Tp) on the stacks where the
sweep's general interface sections and guards matter: rough interfaces (whose
sections are not Fresnel-symmetric), total internal reflection in the
substrate (no transmitted flux), an absorbing ambient (complex tangential
index) and a strongly absorbing film, each against central differences of
the simulated curves; and the same stacks through a refinement's analytic
Jacobian, which keeps the thickness-independent media between fills. The
sweep's own curves against the solver's; the same bits from the scalar sweep
and the vector-lane ones, on one thread and on several."""

import numpy as np
import pytest

from design_rows import context, row, spectral_doc, stack, thicknesses
from quorvel import _testhooks as th

# Central differences with h = 1e-4 nm: truncation ~h^2 R''' and rounding
# ~eps/h, both far below this on curves of order 1.
ATOL_FD = 1e-9
# The analytic Jacobian against its own central differences (see
# test_design_jacobian.py): truncation near 1e-9 of the largest entry.
RTOL_ANALYTIC = 1e-6

# The sweep's R = |r|^2 and T = f |t|^2 against the solver's star products:
# the same amplitudes by another order of operations, a few dozen ulps.
RTOL_SWEPT = 5e-14
ATOL_SWEPT = 1e-16

WL = np.array([430.0, 520.0, 610.0, 690.0])
H = 1e-4


def nk(value, n_w=WL.size):
    return np.full(n_w, complex(value), dtype=np.complex128)


def rough_stack(n_w=WL.size):
    films = [row("H", nk(2.3 + 0.01j, n_w), 70.0, rough_type=1, rough_val=2.0),
             row("L", nk(1.46, n_w), 110.0, rough_type=2, rough_val=1.5),
             row("M", nk(1.8, n_w), 35.0, rough_type=5, rough_val=3.0)]
    s = stack(films, n_w=n_w)
    s["substrate"] = row("glass", nk(1.52, n_w), n_w=n_w, rough_type=3, rough_val=1.0, optimize=False, needle=False)
    return s


def tir_stack(n_w=WL.size):
    # From glass into air: beyond the critical angle (41.1 degrees) the
    # substrate carries no flux.
    films = [row("H", nk(2.1, n_w), 60.0), row("L", nk(1.38, n_w), 95.0)]
    return stack(films, n_w=n_w, ambient=1.52, substrate=1.0)


def absorbing_stack(n_w=WL.size):
    films = [row("metal", nk(0.2 + 3.0j, n_w), 25.0), row("L", nk(1.46, n_w), 90.0),
             row("H", nk(2.2 + 0.5j, n_w), 60.0)]
    return stack(films, n_w=n_w, ambient=1.33 + 0.01j)


def extreme_stack(n_w=WL.size):
    # A film 3e7 nm thick (its phase beyond the range the lanes reduce), 2e4 nm
    # of metal (its decay beyond the lanes' exponential), a film of 1e-13 nm
    # (no phase at all) and a dispersive one: lanes that need the C library
    # send their group to the scalar sweep.
    wl = np.linspace(430.0, 690.0, n_w)
    films = [row("H", nk(2.1, n_w), 80.0), row("thick", nk(1.46, n_w), 3e7), row("thin", nk(1.7, n_w), 1e-13),
             row("metal", nk(0.2 + 3.0j, n_w), 2e4), row("D", (1.6 + 0.02 * (550.0 / wl) ** 2).astype(complex), 120.0)]
    return stack(films, n_w=n_w)


STACKS = {"rough": rough_stack, "tir": tir_stack, "absorbing": absorbing_stack}
ANGLES = [0.0, 30.0, 50.0, 65.0]


def rs_doc(angle=50.0):
    return spectral_doc([(WL, [0.2] * WL.size, [0.05] * WL.size, angle, "u", "R"),
                         (WL, [0.3] * WL.size, [0.05] * WL.size, angle, "u", "T")])


def moved(make, film, dd):
    s = make()
    f = s["films"][film]
    s["films"][film] = f[:2] + (f[2] + dd,) + f[3:]
    return s


@pytest.mark.parametrize("name", sorted(STACKS))
def test_deposits_are_thickness_derivatives(name):
    make = STACKS[name]
    ctx = context(WL, ANGLES, rs_doc())
    n_films = len(make()["films"])
    out = th.design_simulate(make(), ctx, list(range(n_films)))
    for film in range(n_films):
        a = th.design_simulate(moved(make, film, H), ctx)
        b = th.design_simulate(moved(make, film, -H), ctx)
        for curve in ["Rs", "Rp", "Ts", "Tp"]:
            fd = (a[curve] - b[curve]) / (2 * H)
            np.testing.assert_allclose(out["d" + curve][:, film], fd, atol=ATOL_FD, err_msg=f"{name} {curve} {film}")
    if name == "tir":
        # Beyond the critical angle nothing is transmitted, so nothing changes.
        beyond = slice(2 * WL.size, 4 * WL.size)
        assert np.all(out["Ts"][beyond] == 0) and np.all(out["dTs"][beyond] == 0)


# Targets at 30 degrees: inside the critical angle of "tir", where its
# curves still depend on the thicknesses.
@pytest.mark.parametrize("angle", [0.0, 30.0])
@pytest.mark.parametrize("name", sorted(STACKS))
def test_refinement_jacobian_on_the_same_stacks(name, angle):
    x, r, fd, an = th.design_jacobian(STACKS[name](), context(WL, ANGLES, rs_doc(angle)))
    assert an is not None and an.shape == fd.shape == (r.size, x.size)
    scale = np.max(np.abs(fd))
    assert scale > 0
    np.testing.assert_allclose(an, fd, rtol=0, atol=RTOL_ANALYTIC * scale, err_msg=name)


@pytest.mark.parametrize("name", sorted(STACKS))
def test_deposit_simulation_curves_are_the_solvers(name):
    # With deposits the curves come from the sweep's own amplitudes; with a
    # phase target, from the solver itself (the sweep forms no phase).
    make = STACKS[name]
    solved = th.design_simulate(make(), context(WL, ANGLES, rs_doc()))
    swept = th.design_simulate(make(), context(WL, ANGLES, rs_doc()), [0, 1])
    for curve in ["Rs", "Rp", "Ru", "Ts", "Tp", "Tu"]:
        np.testing.assert_allclose(swept[curve], solved[curve], rtol=RTOL_SWEPT, atol=ATOL_SWEPT, err_msg=curve)
    phase = spectral_doc([(WL, [0.0] * WL.size, [0.1] * WL.size, 30.0, "s", "T", {"phase": True})])
    solved = th.design_simulate(make(), context(WL, ANGLES, phase))
    swept = th.design_simulate(make(), context(WL, ANGLES, phase), [0, 1])
    for curve in ["Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "Ts_c", "Tp_c"]:
        np.testing.assert_array_equal(swept[curve], solved[curve], err_msg=curve)


# 13 wavelengths at three angles, normal incidence among them: per angle a
# block of eight points and one of five (a group of four and a single point).
WL13 = np.linspace(430.0, 690.0, 13)
BIT_ANGLES = [0.0, 30.0, 65.0]
BIT_STACKS = dict(STACKS, extreme=extreme_stack)
# The deposit curves the Jacobian's targets read decide the sweep: both
# polarisations or one, with the transmission or without, and at normal
# incidence s swept for p's rows.
BIT_DOCS = {
    "R u": [(WL13, [0.2] * 13, [0.05] * 13, 30.0, "u", "R")],
    "T p": [(WL13, [0.3] * 13, [0.05] * 13, 30.0, "p", "T")],
    "R s + T p normal": [(WL13, [0.2] * 13, [0.05] * 13, 0.0, "s", "R"),
                         (WL13, [0.3] * 13, [0.05] * 13, 0.0, "p", "T")],
    "A u": [(WL13, [0.1] * 13, [0.05] * 13, 65.0, "u", "A")],
}


@pytest.fixture
def caps():
    """The hooks, with the lane and thread caps lifted before and after; the
    lane widths to compare (the scalar sweep and every lane kernel this CPU
    has) read while no cap holds."""
    th.smatrix_lane_width_limit(8)
    th.pool_thread_limit(0)
    yield th, [0] + list(th.smatrix_lane_widths())
    th.smatrix_lane_width_limit(8)
    th.pool_thread_limit(0)


def same_bits(got, want, what):
    for key, value in want.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(np.asarray(got[key]).view(np.uint8), value.view(np.uint8),
                                          err_msg=f"{key}: {what}")


@pytest.mark.parametrize("name", sorted(BIT_STACKS))
def test_same_bits_on_every_lane_width_and_thread_count(name, caps):
    caps, widths = caps
    make = BIT_STACKS[name]
    n_films = len(make(13)["films"])
    ctx = context(WL13, BIT_ANGLES, spectral_doc(BIT_DOCS["R u"]))
    jac_ctx = {k: context(WL13, BIT_ANGLES, spectral_doc(v)) for k, v in BIT_DOCS.items()}
    caps.pool_thread_limit(1)
    caps.smatrix_lane_width_limit(0)
    want = th.design_simulate(make(13), ctx, list(range(n_films))[::-1])
    want_jac = {k: th.design_jacobian(make(13), c)[3] for k, c in jac_ctx.items()}
    assert np.all(np.isfinite(want["dRs"])) and np.any(want["dRs"] != 0)
    for threads in (1, 3, 0):
        caps.pool_thread_limit(threads, spread=True)
        for width in widths:
            caps.smatrix_lane_width_limit(width)
            what = f"{name}, {threads} threads, {width} lanes"
            same_bits(th.design_simulate(make(13), ctx, list(range(n_films))[::-1]), want, what)
            for k, c in jac_ctx.items():
                got = th.design_jacobian(make(13), c)[3]
                np.testing.assert_array_equal(got.view(np.uint64), want_jac[k].view(np.uint64),
                                              err_msg=f"{k}: {what}")


def test_refinement_same_bits_on_every_lane_width(caps):
    caps, widths = caps
    # Several iterations, each with a Jacobian from the sweep (the deposit
    # buffers and media kept between fills), end on the same bits whatever
    # the lanes.
    films = [row(f"f{j}", nk(2.1 if j % 2 == 0 else 1.46, 13), 60.0 + 7.0 * j) for j in range(9)]
    doc = spectral_doc([(WL13, 0.05 + 0.3 * (WL13 > 560.0), [0.01] * 13, 30.0, "u", "R"),
                        (WL13, [0.6] * 13, [0.05] * 13, 0.0, "s", "T")])
    ctx = context(WL13, BIT_ANGLES, doc, config=dict(max_iterations=4))
    runs = []
    for width in widths:
        caps.smatrix_lane_width_limit(width)
        runs.append(th.design_refine(stack(films, n_w=13), ctx))
    out, merit, report, _ = runs[0]
    assert report["analytic_jacobians"] >= 2
    assert len(runs) == len(widths)
    for width, (o, m, r, _) in zip(widths, runs):
        assert m == merit and thicknesses(o) == thicknesses(out), width
        np.testing.assert_array_equal(r["x"].view(np.uint64), report["x"].view(np.uint64), err_msg=str(width))

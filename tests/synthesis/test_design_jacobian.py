"""Jacobians of thickness refinement: the analytic (deposit) Jacobian against
central differences of the refinement's own residual function over a table of
curves, transforms, kinds, interpolation, integral targets and span
parameters; the central differences against scipy's approx_derivative; the
cases where the analytic source declines."""

import itertools
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import minimize_scalar
from scipy.optimize._numdiff import approx_derivative

from design_rows import context, row, spectral_doc, stack
from quorvel import _testhooks as th

# Central differences with h = cbrt(eps) max(|x|, 1) on thicknesses of ~100 nm
# carry a truncation error near 1e-9 of the largest entry; the analytic
# Jacobian is exact up to rounding.
RTOL_ANALYTIC = 1e-6
# scipy rounds its step to a representable (x + h) - x, ours does not: the
# two difference quotients differ by a few ulps of x over h.
RTOL_SCIPY = 1e-8

WL = np.linspace(420.0, 700.0, 8)
OFF_GRID = [431.0, 470.5, 555.0, 612.25, 699.0]


def dispersive(base, k=0.0, wl=WL):
    return (base * (1 + 0.03 * (550 / wl) ** 2) + 1j * k).astype(np.complex128)


def plain_stack(wl=WL):
    films = [row("H", dispersive(2.2, 0.01, wl), 85.0), row("L", dispersive(1.45, 0.0, wl), 130.0),
             row("M", dispersive(1.75, 0.02, wl), 40.0)]
    return stack(films, n_w=wl.size)


def span_stack(wl=WL):
    """A slice row (fixed) over one bulk row, then a scalable three-row span
    with unequal fractions, then a partly flagged span refined row by row."""
    def r(name, n, k, d, **kw):
        return row(name, dispersive(n, k, wl), d, **kw)
    films = [r("A", 1.6, 0.01, 3.0, optimize=False, needle=False), r("A", 1.6, 0.01, 90.0),
             r("G", 1.9, 0.02, 20.0), r("G", 2.0, 0.01, 30.0), r("G", 2.1, 0.0, 50.0),
             r("P", 1.5, 0.0, 60.0), r("P", 1.55, 0.0, 25.0, optimize=False), r("P", 1.6, 0.03, 35.0)]
    spans = [(0, 2, 0, True, 1), (2, 5, 1, False, 2), (5, 8, 2, False, 5)]
    return stack(films, n_w=wl.size, spans=spans)


def target(curve, pol, angle=30.0, wl=WL, **opt):
    rng = np.random.default_rng(len(curve) + len(opt))
    values = rng.uniform(0.05, 0.6, len(wl))
    return (wl, values, np.full(len(wl), 0.05), angle, pol, curve, opt)


CASES = {
    "Rs": [target("R", "s")],
    "Rp": [target("R", "p")],
    "Ru": [target("R", "u")],
    "Ts": [target("T", "s")],
    "Tp": [target("T", "p", angle=0.0)],
    "Tu": [target("T", "u")],
    "As": [target("A", "s")],
    "Ap": [target("A", "p")],
    "Au": [target("A", "u")],
    "log": [target("R", "s", normalization_mode="log")],
    "off-grid": [target("R", "u", wl=OFF_GRID)],
    "integral": [target("T", "p", integral=True)],
    "integral-off-grid": [target("R", "s", wl=OFF_GRID, integral=True)],
    "kind-a": [target("R", "s", kind="a")],
    "kind-b": [target("T", "u", kind="b")],
    "kind-r-band": [target("R", "p", kind="r", band=0.1)],
    "kind-c-band": [target("R", "s", kind="c", band=0.05)],
    "weight-count": [target("T", "s", weight=3.0, normalize_count=True)],
    "two-angles": [target("R", "s", angle=0.0), target("R", "p", angle=50.0), target("T", "u", angle=50.0)],
}


@pytest.mark.parametrize("layout", ["plain", "spans"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_analytic_jacobian_matches_central_differences(case, layout):
    s = plain_stack() if layout == "plain" else span_stack()
    ctx = context(WL, [0.0, 30.0, 50.0], spectral_doc(CASES[case]))
    x, r, fd, an = th.design_jacobian(s, ctx)
    assert an is not None and an.shape == fd.shape == (r.size, x.size)
    scale = np.max(np.abs(fd))
    assert scale > 0
    np.testing.assert_allclose(an, fd, rtol=0, atol=RTOL_ANALYTIC * scale, err_msg=case)


# Every pair and triple of the nine R/T/A x s/p/u demands, each on every
# angle of the set. At normal incidence the deposit sweep runs s alone and p
# takes s's rows, so a curve of p that no s demand asks for (Rs with Tp) must
# still be made there.
NINE = [(curve, pol) for curve in "RTA" for pol in "spu"]
MIXES = [mix for k in (2, 3) for mix in itertools.combinations(NINE, k)]
ANGLE_SETS = {"0": [0.0], "0,30": [0.0, 30.0], "30": [30.0]}


@pytest.mark.parametrize("angles", sorted(ANGLE_SETS))
@pytest.mark.parametrize("mix", MIXES, ids=["+".join(c + p for c, p in mix) for mix in MIXES])
def test_analytic_jacobian_for_every_mix_of_curves(mix, angles):
    grid = ANGLE_SETS[angles]
    targets = [target(curve, pol, angle=a) for curve, pol in mix for a in grid]
    x, r, fd, an = th.design_jacobian(plain_stack(), context(WL, grid, spectral_doc(targets)))
    assert an is not None and an.shape == fd.shape == (r.size, x.size)
    np.testing.assert_allclose(an, fd, rtol=0, atol=RTOL_ANALYTIC * np.max(np.abs(fd)), err_msg=f"{mix} {grid}")


def test_normal_incidence_refinement_with_rs_and_tp_runs_to_the_end():
    """A merit on Rs and Tp at normal incidence, refined with the analytic
    Jacobian (the default), ends as the central-difference refinement does
    instead of killing the process."""
    code = (
        "import numpy as np\n"
        "from quorvel._quorvel import _smatrix as sm\n"
        "wl = np.array([500.0, 600.0])\n"
        "spec = sm.MeritSpec()\n"
        "for curve, value in ((\"Rs\", 0.0), (\"Tp\", 1.0)):\n"
        "    k = spec.add_key(0.0, curve)\n"
        "    spec.add_target(k, wl, np.full(2, value), np.full(2, 0.01), \"e\", \"linear\", 1.0)\n"
        "def refined(**kw):\n"
        "    n = lambda v: np.full(2, complex(v))\n"
        "    s = sm.DesignStack(sm.LayerSpec(\"air\", n(1.0), 0.0), sm.LayerSpec(\"glass\", n(1.52), 0.0),\n"
        "                       [sm.LayerSpec(\"H\", n(2.1), 80.0)])\n"
        "    return sm.SmatrixContext(spec, np.array([0.0]), wl, **kw).optimize_thicknesses(s)\n"
        "print(refined(), refined(lm=sm.LmConfig(jacobian=\"fd\")))\n"
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, timeout=600)
    assert res.returncode == 0, res.stderr
    analytic, fd = map(float, res.stdout.split())
    assert analytic == pytest.approx(fd, rel=1e-9)

    # The single layer's Airy reflectance; lossless, so Tp = 1 - Rs at normal
    # incidence and both demands count R. The refinement from 80 nm ends in
    # the minimum between 100 and 160 nm.
    def merit(d):
        r01, r12 = (1 - 2.1) / (1 + 2.1), (2.1 - 1.52) / (2.1 + 1.52)
        e = np.exp(4j * np.pi * 2.1 * d / np.array([500.0, 600.0]))
        r = np.abs((r01 + r12 * e) / (1 + r01 * r12 * e)) ** 2
        return 2.0 * np.sum((r / 0.01) ** 2)

    best = minimize_scalar(merit, bounds=(100.0, 160.0), method="bounded", options=dict(xatol=1e-9))
    assert analytic == pytest.approx(best.fun, rel=1e-6)


def test_span_parameters_and_their_start_values():
    x, r, fd, an = th.design_jacobian(span_stack(), context(WL, [30.0], spectral_doc(CASES["Ru"])))
    # Bulk row of the slice span, the scalable span's total, the two flagged
    # rows of the partly flagged span; the slice row and the unflagged row
    # are no parameters.
    np.testing.assert_array_equal(x, [90.0, 100.0, 60.0, 35.0])


def test_span_column_is_fraction_weighted_sum_of_row_columns():
    spans = span_stack()
    rows = stack(spans["films"], n_w=WL.size)  # every row its own span
    ctx = context(WL, [30.0], spectral_doc(CASES["Rs"]))
    _, _, _, span_j = th.design_jacobian(spans, ctx)
    _, _, _, row_j = th.design_jacobian(rows, ctx)
    # Row parameters of the single-row layout: films 1, 2, 3, 4, 5, 7 (film 0
    # and 6 are unflagged); films 2..4 hold 0.2, 0.3, 0.5 of the span.
    np.testing.assert_allclose(span_j[:, 1], 0.2 * row_j[:, 1] + 0.3 * row_j[:, 2] + 0.5 * row_j[:, 3],
                               rtol=1e-13, atol=1e-13 * np.max(np.abs(row_j)))


def test_zero_derivative_rows_for_one_sided_kinds():
    # All simulated values lie below 2: a kind "b" target of 2 is met, its rows are zero.
    doc = spectral_doc([(WL, [2.0] * WL.size, [0.05] * WL.size, 0.0, "s", "R", {"kind": "b"})])
    _, r, fd, an = th.design_jacobian(plain_stack(), context(WL, [0.0], doc))
    assert np.all(r == 0) and np.all(an == 0)


@pytest.mark.parametrize(
    "doc",
    [
        spectral_doc([(WL, [0.0] * WL.size, [0.1] * WL.size, 0.0, "s", "T", {"phase": True})]),
        json.dumps({"color": [dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg", quantity="Lab",
                                   reference=[50, 0, 0], distance="DeltaE2000")]}),
    ],
    ids=["phase", "colour"],
)
def test_analytic_source_declines_phase_and_colour(doc):
    wl = np.linspace(380.0, 780.0, 41)
    s = stack([row("H", 2.2, 85.0, n_w=wl.size), row("L", 1.45, 130.0, n_w=wl.size)], n_w=wl.size)
    x, r, fd, an = th.design_jacobian(s, context(wl, [0.0], doc))
    assert an is None and fd.shape == (r.size, x.size)


@pytest.mark.parametrize("layout", ["plain", "spans"])
def test_central_differences_match_scipy_3_point(layout):
    s = plain_stack() if layout == "plain" else span_stack()
    ctx = context(WL, [0.0, 50.0], spectral_doc(CASES["two-angles"]))
    x, r, fd, _ = th.design_jacobian(s, ctx)

    def fun(v):
        return th.design_jacobian(s, ctx, v)[1]

    ref = approx_derivative(fun, x, method="3-point")
    np.testing.assert_allclose(fd, ref, rtol=0, atol=RTOL_SCIPY * np.max(np.abs(ref)))


# The refinement evaluates its trials on the start's solver with new
# thicknesses, not on a simulated stack: residuals and merit must be the
# simulation's bit for bit, with the solve on one thread and on the pool
# (600 wavelengths x 3 angles is many solve chunks).
WIDE = np.linspace(420.0, 700.0, 600)
TRIAL_DOCS = {
    "R/T/A": [target("R", "u", angle=0.0, wl=WIDE), target("T", "s", angle=30.0, wl=WIDE[::7]),
              target("A", "p", angle=50.0, wl=OFF_GRID, integral=True)],
    "phase": [target("T", "s", angle=30.0, wl=WIDE[::5], phase=True), target("R", "p", angle=0.0, wl=WIDE)],
    "differential": [target("PDts", "s", angle=30.0, wl=WIDE[::9], phase=True), target("R", "s", angle=50.0, wl=WIDE)],
}


@pytest.mark.parametrize("limit", [1, 0], ids=["1 thread", "all threads"])
@pytest.mark.parametrize("layout", ["plain", "spans"])
@pytest.mark.parametrize("doc", sorted(TRIAL_DOCS))
def test_trials_give_the_simulations_residuals_and_merit_bits(doc, layout, limit):
    s = plain_stack(WIDE) if layout == "plain" else span_stack(WIDE)
    ctx = context(WIDE, [0.0, 30.0, 50.0], spectral_doc(TRIAL_DOCS[doc]))
    x0 = th.design_trials(s, ctx)[0]
    try:
        th.pool_thread_limit(limit, spread=True)
        for x in (x0, x0 * np.linspace(0.8, 1.3, x0.size)):
            _, r_sim, r_trials, merit_sim, merit_trials = th.design_trials(s, ctx, x)
            assert r_sim.size == r_trials.size > 0
            np.testing.assert_array_equal(r_trials.view(np.uint64), r_sim.view(np.uint64))
            assert np.float64(merit_trials).view(np.uint64) == np.float64(merit_sim).view(np.uint64)
    finally:
        th.pool_thread_limit(0)


@pytest.mark.parametrize("doc", sorted(TRIAL_DOCS))
def test_kept_trial_curves_survive_the_next_trial(doc):
    # A trial writes its curves into the buffers of the last one where
    # nobody holds them: curves a caller keeps must stay those of their own
    # thicknesses while the next trial runs.
    s = plain_stack(WIDE)
    ctx = context(WIDE, [0.0, 30.0, 50.0], spectral_doc(TRIAL_DOCS[doc]))
    x0 = th.design_trials(s, ctx)[0]
    for x, other in ((x0, x0 * 1.1), (x0 * 1.1, x0)):
        _, r_sim, r_kept, _, _ = th.design_trials(s, ctx, x, meanwhile=other)
        np.testing.assert_array_equal(r_kept.view(np.uint64), r_sim.view(np.uint64))


@pytest.mark.parametrize("integral", [True, False], ids=["curves-first", "slab-rows"])
def test_analytic_jacobian_bits_do_not_depend_on_threads(integral, slab_caps):
    # 2000 wavelengths x 3 angles x 7 parameter rows: the rows are contracted
    # on the pool; each row sums its terms in the walk's order on any thread
    # and in any slabs. Without an integral target the rows are taken slab by
    # slab.
    wl = np.linspace(420.0, 700.0, 2000)
    targets = [target("R", "u", angle=0.0, wl=wl), target("T", "p", angle=30.0, wl=wl[::3], integral=integral),
               target("A", "s", angle=50.0, wl=wl)]
    s, ctx = span_stack(wl), context(wl, [0.0, 30.0, 50.0], spectral_doc(targets))
    x, r, fd, want = th.design_jacobian(s, ctx)
    assert want is not None and r.size > 2048
    np.testing.assert_allclose(want, fd, rtol=0, atol=RTOL_ANALYTIC * np.max(np.abs(fd)))
    for blocks, threads in [(0, 1), (40, 0), (40, 1), (300, 0)]:
        th.design_deposit_slab_limit(blocks)
        th.pool_thread_limit(threads, spread=True)
        got = th.design_jacobian(s, ctx)[3]
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64),
                                      err_msg=f"{blocks} blocks, {threads} threads")


@pytest.mark.parametrize("jacobian", ["analytic", "fd"])
def test_refinement_bits_do_not_depend_on_threads(jacobian):
    # Central differences call the residual function from several pool
    # threads at once, each call on its own working set of the trials.
    targets = TRIAL_DOCS["R/T/A"]
    ctx = context(WIDE, [0.0, 30.0, 50.0], spectral_doc(targets), config=dict(jacobian=jacobian, max_iterations=2))
    try:
        th.pool_thread_limit(1)
        one = th.design_refine(span_stack(WIDE), ctx)
    finally:
        th.pool_thread_limit(0, spread=True)
    out, merit, report, _ = th.design_refine(span_stack(WIDE), ctx)
    assert report["iterations"] == 2 and (report["analytic_jacobians"] > 0) == (jacobian == "analytic")
    np.testing.assert_array_equal(report["x"].view(np.uint64), one[2]["x"].view(np.uint64))
    assert np.float64(merit).view(np.uint64) == np.float64(one[1]).view(np.uint64)
    assert [f[2] for f in out["films"]] == [f[2] for f in one[0]["films"]]


# The analytic Jacobian reads the deposits slab by slab: a cap on the blocks
# of eight points a slab holds cuts a 61-wavelength x 3-angle grid (24
# blocks: per angle seven of 8 wavelengths and one of 5) into the fewest
# even slabs under it (a cap of 5: four of 5 blocks and one of 4; 9: three
# of 8, an angle each; 12: two, each across two angles). Point rows are
# taken from each slab as its curves complete them (a slab then also holds
# the block before its own); with integral targets, and where few points are
# read, the curves of the whole grid come first. Off-grid targets between
# the blocks' wavelengths read both sides of a slab's edge, an absorptance's
# R terms before its T terms (the row steps back into the block before);
# integral targets add up terms from every slab; targets on a few points
# leave most blocks unread (not swept); log transforms and one-sided kinds
# make the terms read the curves. Every cap gives the bits of one slab over
# the whole grid, on one thread and on all, at every lane width.
SLAB_WL = np.linspace(420.0, 700.0, 61)
EDGES = [0.5 * (SLAB_WL[j] + SLAB_WL[j + 1]) for j in range(7, 60, 8)]
SLAB_DOCS = {
    "R u + T p": [target("R", "u", angle=0.0, wl=SLAB_WL, normalization_mode="log"),
                  target("T", "p", angle=50.0, wl=SLAB_WL, kind="b")],
    "A u off-grid": [target("A", "u", angle=30.0, wl=EDGES), target("A", "s", angle=0.0, wl=EDGES, kind="a")],
    "integral": [target("T", "p", angle=30.0, wl=SLAB_WL, integral=True),
                 target("A", "p", angle=50.0, wl=EDGES, integral=True), target("R", "s", angle=0.0, wl=SLAB_WL)],
    "sparse": [target("R", "s", angle=50.0, wl=SLAB_WL[20:22], normalization_mode="log")],
}


@pytest.fixture
def slab_caps():
    yield th
    th.design_deposit_slab_limit(0)
    th.pool_thread_limit(0)
    th.smatrix_lane_width_limit(8)


@pytest.mark.parametrize("layout", ["plain", "spans"])
@pytest.mark.parametrize("doc", sorted(SLAB_DOCS))
def test_analytic_jacobian_same_bits_slab_by_slab(doc, layout, slab_caps):
    s = plain_stack(SLAB_WL) if layout == "plain" else span_stack(SLAB_WL)
    ctx = context(SLAB_WL, [0.0, 30.0, 50.0], spectral_doc(SLAB_DOCS[doc]))
    _, _, fd, want = th.design_jacobian(s, ctx)
    assert want is not None and np.any(want != 0)
    np.testing.assert_allclose(want, fd, rtol=0, atol=RTOL_ANALYTIC * np.max(np.abs(fd)))
    widths = [0] + list(th.smatrix_lane_widths())
    for blocks, threads, width in itertools.product([1, 2, 5, 9, 12], [1, 0], widths):
        th.design_deposit_slab_limit(blocks)
        th.pool_thread_limit(threads, spread=True)
        th.smatrix_lane_width_limit(width)
        got = th.design_jacobian(s, ctx)[3]
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64),
                                      err_msg=f"{blocks} blocks, {threads} threads, {width} lanes")


@pytest.mark.parametrize("doc", ["integral", "R u + T p"])
def test_refinement_same_bits_slab_by_slab(doc, slab_caps):
    # Several fills, each slab's deposit buffers those the last fill handed
    # back.
    ctx = context(SLAB_WL, [0.0, 30.0, 50.0], spectral_doc(SLAB_DOCS[doc]), config=dict(max_iterations=3))
    out, merit, report, _ = th.design_refine(span_stack(SLAB_WL), ctx)
    assert report["analytic_jacobians"] >= 2
    for blocks in (2, 12):
        th.design_deposit_slab_limit(blocks)
        o, m, r, _ = th.design_refine(span_stack(SLAB_WL), ctx)
        np.testing.assert_array_equal(r["x"].view(np.uint64), report["x"].view(np.uint64))
        assert np.float64(m).view(np.uint64) == np.float64(merit).view(np.uint64)

"""Thickness refinement against closed forms at normal incidence on glass
(n = 1.52, 550 nm): the bare substrate, the ideal single-layer quarter-wave
antireflection coating, the two-layer V-coat; then the parameter map, the
bounds and the clamp pass that follows a refinement."""

import math

import numpy as np
import pytest

from design_rows import context, row, spectral_doc, stack, thicknesses
from quorvel import _testhooks as th

N_SUB = 1.52
LAM = 550.0
# A tolerance this small keeps the default stopping rules from ending the run
# early: near a zero-residual minimum the gradient falls like the cube of the
# distance.
TOL = 1e-7
ZERO_R = spectral_doc([([LAM], [0.0], [TOL], 0.0, "s", "R")])
BACKENDS = ["builtin", "trf"]
JACOBIANS = ["analytic", "fd"]


def refine(s, doc=ZERO_R, wl=(LAM,), **kw):
    return th.design_refine(s, context(np.array(wl), [0.0], doc, **kw))


def reflectance(s, wl=(LAM,)):
    return th.design_simulate(s, context(np.array(wl), [0.0], ZERO_R))["Rs"]


def test_bare_glass():
    r_bare = ((1 - N_SUB) / (1 + N_SUB)) ** 2
    assert round(r_bare, 7) == 0.0425800
    s = stack([])
    out, merit, report, clamp = refine(s)
    assert report is None and out == th.design_stack(s)
    np.testing.assert_allclose(reflectance(s), r_bare, rtol=1e-14)
    np.testing.assert_allclose(merit, (r_bare / TOL) ** 2, rtol=1e-12)


@pytest.mark.parametrize("jacobian", JACOBIANS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_quarter_wave_layer(backend, jacobian):
    n1 = math.sqrt(N_SUB)  # 1.2328828...
    d_qw = LAM / (4 * n1)  # 111.527 nm
    assert round(n1, 7) == 1.2328828 and round(d_qw, 3) == 111.527
    out, merit, report, _ = refine(stack([row("L", n1, 90.0)]), config=dict(optimizer=backend, jacobian=jacobian))
    assert abs(thicknesses(out)[0] - d_qw) < 1e-3
    assert reflectance(out)[0] < 1e-10
    assert report["backend"] == backend
    assert (report["analytic_jacobians"] > 0) == (jacobian == "analytic")


def test_v_coat_trf_reaches_the_nearer_zero():
    # R = 0 for n_L = 1.38 over n_H = 2.35 on 1.52 at (129.29, 11.67) nm and
    # (69.98, 105.35) nm; from (120, 20) trf reaches the first.
    # One residual, two unknowns, in the box [0, clamp_max]: the reflective
    # scaling of the bounded trust region takes some 450 short steps here
    # (scipy's bounded trf too runs past its default budget), so the budget
    # is raised.
    films = [row("L", 1.38, 120.0), row("H", 2.35, 20.0)]
    out, merit, report, _ = refine(stack(films), config=dict(optimizer="trf", max_iterations=2000))
    np.testing.assert_allclose(thicknesses(out), [129.29, 11.67], atol=0.01)
    assert reflectance(out)[0] < 1e-10


def v_coat_zero(d_l, d_h):
    """Closed-form characteristic-matrix reflectance of the V-coat."""
    def layer(n, d):
        phi = 2 * math.pi * n * d / LAM
        return np.array([[math.cos(phi), 1j * math.sin(phi) / n], [1j * n * math.sin(phi), math.cos(phi)]])
    m = layer(1.38, d_l) @ layer(2.35, d_h)
    b, c = m @ np.array([1.0, N_SUB])
    return abs((b - c) / (b + c)) ** 2


@pytest.mark.parametrize("zero", [(129.29, 11.67), (69.98, 105.35)])
def test_v_coat_zeros_are_closed_form_zeros(zero):
    assert v_coat_zero(*zero) < 1e-7
    np.testing.assert_allclose(reflectance(stack([row("L", 1.38, zero[0]), row("H", 2.35, zero[1])])),
                               v_coat_zero(*zero), atol=1e-15)


def test_v_coat_builtin_lowers_the_merit():
    s = stack([row("L", 1.38, 120.0), row("H", 2.35, 20.0)])
    before = th.design_merit(s, context([LAM], [0.0], ZERO_R))
    _, merit, report, _ = refine(s, config=dict(optimizer="builtin"))
    assert merit < before


def test_unflagged_stack_is_scored_not_refined():
    s = stack([row("L", 1.38, 120.0, optimize=False)])
    out, merit, report, clamp = refine(s)
    assert report is None and out == th.design_stack(s)
    assert merit == th.design_merit(s, context([LAM], [0.0], ZERO_R))
    assert clamp == dict(spans_removed=[], spans_capped=0, rows_removed=0)


def test_scalable_span_keeps_its_ratios_and_slice_keeps_its_thickness():
    wl = np.linspace(450.0, 650.0, 9)
    doc = spectral_doc([(wl, [0.0] * wl.size, [0.01] * wl.size, 0.0, "s", "R")])
    films = [row("A", 1.6, 2.0, n_w=9, optimize=False, needle=False), row("A", 1.6, 60.0, n_w=9),
             row("G", 1.9, 10.0, n_w=9), row("G", 2.0, 20.0, n_w=9), row("G", 2.1, 30.0, n_w=9)]
    s = stack(films, n_w=9, spans=[(0, 2, 0, True, 1), (2, 5, 1, False, 2)])
    out, merit, report, _ = refine(s, doc=doc, wl=wl)
    d = thicknesses(out)
    assert d[0] == 2.0
    assert report["x"].size == 2
    np.testing.assert_allclose(np.array(d[2:]) / sum(d[2:]), [1 / 6, 2 / 6, 3 / 6], rtol=1e-13)
    assert merit < th.design_merit(s, context(wl, [0.0], doc))


def test_zero_total_span_shares_its_thickness():
    # Mended: rows totalling 0 nm share the span's total equally instead of
    # becoming 0/0 = NaN.
    wl = np.linspace(450.0, 650.0, 9)
    doc = spectral_doc([(wl, [0.0] * wl.size, [0.01] * wl.size, 0.0, "s", "R")])
    films = [row("G", 1.3, 0.0, n_w=9), row("G", 1.3, 0.0, n_w=9)]
    s = stack(films, n_w=9, spans=[(0, 2, 0, False, 0)])
    out, merit, report, _ = refine(s, doc=doc, wl=wl, clamp_min=1.0, policy="clamp_up_always")
    d = thicknesses(out)
    assert all(math.isfinite(v) for v in d) and d[0] == d[1] > 0.5


def test_bounds_and_the_clamp_pass():
    # Glass's own reflectance as the target: the best high-index film is 0 nm
    # (or a half wave). Under "remove" the film is driven to the floor's
    # side and removed by the clamp pass, listed in the context's report.
    r_bare = ((1 - N_SUB) / (1 + N_SUB)) ** 2
    doc = spectral_doc([([LAM], [r_bare], [1e-4], 0.0, "s", "R")])
    out, merit, report, clamp = refine(stack([row("H", 2.35, 5.0)]), doc=doc, clamp_min=2.0)
    assert out["films"] == [] and clamp["rows_removed"] == 1 and clamp["spans_removed"][0].startswith("H (")
    # Under clamp_up_always the floor is the lower bound: the film stays at it.
    out, merit, report, clamp = refine(stack([row("H", 2.35, 5.0)]), doc=doc, clamp_min=2.0, policy="clamp_up_always")
    assert thicknesses(out) == [2.0] and report["x"][0] == 2.0


def test_start_above_the_ceiling_is_clamped():
    n1 = math.sqrt(N_SUB)
    out, merit, report, _ = refine(stack([row("L", n1, 500.0)]), clamp_max=150.0,
                                   config=dict(optimizer="trf", max_iterations=1))
    assert thicknesses(out)[0] <= 150.0


def test_missing_curve_fails_the_refinement():
    # A colour demand on a curve that cannot be evaluated on a one-point grid
    # makes the residual function fail; the merit charges its penalty.
    doc = '{"color": [{"curve": "Rs", "angle": 0, "illuminant": "D65", "observer": "1931_2deg", "quantity": "Lab", ' \
          '"reference": [50, 0, 0], "distance": "DeltaE2000"}]}'
    s = stack([row("L", 1.38, 100.0)])
    with pytest.raises(ValueError, match="missing curve"):
        refine(s, doc=doc)
    assert th.design_merit(s, context([LAM], [0.0], doc)) == 1e6


def test_phase_target_refines_by_central_differences():
    # The deposits carry no phase: every analytic fill declines.
    wl = np.linspace(500.0, 600.0, 5)
    doc = spectral_doc([(wl, [0.3] * wl.size, [0.1] * wl.size, 0.0, "s", "T", {"phase": True})])
    s = stack([row("L", 1.38, 100.0, n_w=wl.size)], n_w=wl.size)
    out, merit, report, _ = refine(s, doc=doc, wl=wl)
    assert report["analytic_jacobians"] == 0 and report["evals"] > 2
    assert merit <= th.design_merit(s, context(wl, [0.0], doc))


@pytest.mark.parametrize("backend", BACKENDS)
def test_same_bits_on_one_thread_and_all(backend):
    # 72 films over 2000 wavelengths: the simulation, the Jacobian's columns
    # and the QR's column updates all run on the pool. A few iterations on one
    # thread and on all end on the same bits.
    wl = np.linspace(400.0, 900.0, 2000)
    films = [row(f"f{j}", 2.1 if j % 2 == 0 else 1.46, 60.0 + 3.0 * j, n_w=wl.size) for j in range(72)]
    doc = spectral_doc([(wl, 0.05 + 0.2 * (wl > 650.0), [0.01] * wl.size, 0.0, "u", "R")])
    ctx = context(wl, [0.0], doc, config=dict(optimizer=backend, max_iterations=2))
    try:
        th.pool_thread_limit(1)
        one = th.design_refine(stack(films, n_w=wl.size), ctx)
    finally:
        th.pool_thread_limit(0, spread=True)
    out, merit, report, _ = th.design_refine(stack(films, n_w=wl.size), ctx)
    assert report["iterations"] >= 1 and report.keys() == one[2].keys()
    for key, value in report.items():
        np.testing.assert_array_equal(np.asarray(value), np.asarray(one[2][key]), err_msg=key)
    np.testing.assert_array_equal(report["x"].view(np.uint64), one[2]["x"].view(np.uint64))
    assert merit == one[1] and thicknesses(out) == thicknesses(one[0])

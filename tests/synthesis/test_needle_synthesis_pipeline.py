"""The needle design run: settings validation, the pipeline's refusals, the
macro loop's budgets, hook and finish, and a broadband antireflection design
from a single low-index layer on glass that must end well below the best
single-layer design (found here by a thickness sweep with the public Solver),
with every cycle record consistent and the final merit re-computed from the
final films by the Solver."""

import json
import re

import numpy as np
import pytest

from design_rows import context, row, stack
from quorvel import _testhooks as hooks
from quorvel._quorvel import _smatrix as sm

WL = np.arange(400.0, 701.0, 10.0)
ANGLES = np.array([0.0])
H, L, GLASS = 2.1, 1.46, 1.52
TOL = 0.01
SPEC = json.dumps({"spectral": [dict(wavelengths=list(WL), values=[0.0] * WL.size, tolerances=[TOL] * WL.size,
                                     angle=0.0, polarization="u", spectral="R")]})
CONTRAST = {"L": ("H", H), "H": ("L", L)}
START = [("L", L, 300.0, True, True)]
# Near the quarter wave: the refinement goes to the single layer's optimum.
NEAR_QW = [("L", L, 100.0, True, True)]
# The merit re-computed by the Solver from the final thicknesses: the run's
# own refinement converges to ftol 1e-12, the solvers agree to rounding.
RTOL_MERIT = 1e-9


def solver_merit(films, wl=WL, tol=TOL):
    n = np.array([1.0] + [complex(f[2]) for f in films] + [GLASS], complex)
    d = np.array([0.0] + [f[1] for f in films] + [0.0])
    r = sm.Solver(wl, ANGLES, n, len(n), thicknesses=d).solve(0x3F)
    ru = 0.5 * (r["Rs"] + r["Rp"])
    return float(np.sum((ru / tol) ** 2))


def best_single_layer():
    thick = np.arange(1.0, 400.0, 0.25)
    m = [solver_merit([("L", t, L)]) for t in thick]
    k = int(np.argmin(m))
    return m[k], thick[k]


def run(films=START, config=None, needle=None, hook=None):
    return hooks.design_run(1.0, GLASS, films, SPEC, ANGLES, WL, CONTRAST, config, needle, hook)


@pytest.fixture(scope="module")
def ar_run():
    seen = []

    def hook(k, phase):
        seen.append((k, phase))
        return True

    out = run(config=dict(max_macro_cycles=8, needles_per_cycle=2, max_film_layers=20,
                          thin_layer_policy="clamp_up_final"), hook=hook)
    return out, seen


def test_broadband_ar_beats_the_best_single_layer(ar_run):
    (termination, final_mf, n_spans, total, detail, phases, films), _ = ar_run
    single, _ = best_single_layer()
    assert final_mf < 0.25 * single, (final_mf, single, films)
    assert final_mf == pytest.approx(solver_merit(films), rel=RTOL_MERIT)
    assert n_spans == len(films) >= 3
    assert total == pytest.approx(sum(f[1] for f in films), rel=1e-14)
    assert {f[0] for f in films} <= {"L", "H"}
    assert termination in {"MAX_ITERATIONS_REACHED", "STAGNATION_PLATEAU", "STAGNATION_OSCILLATION",
                           "STAGNATION_DIVERGENCE"}
    assert (detail is not None) == termination.startswith("STAGNATION")


def test_cycle_records_are_consistent(ar_run):
    (_, final_mf, _, _, _, phases, _), seen = ar_run
    assert [p["macro_cycle"] for p in phases] == list(range(1, len(phases) + 1))
    inserted = 0
    for p in phases:
        for c in p["needle_results"]:
            assert c["refold_error"] is None
            if c["insertion"] is None:
                assert c["merit_after"] == c["merit_before"]
            else:
                inserted += 1
                # Refinement after an insertion never raises the merit.
                assert c["merit_after"] <= c["merit_before"] * (1 + 1e-12)
                assert c["best_p"] < 0 and c["predicted_improvement"] >= 1e-4
                assert c["insertion"][2] in ("L", "H")
        expected_end = next(v for v in (p["mf_after_inflate"], p["mf_after_cleanup"], p["mf_after_needle"])
                            if v is not None)
        assert p["mf_end"] == expected_end
        assert p["inflate"] is None and p["cleanup"] is not None
    assert inserted >= 1
    # The hook saw every recorded cycle, in order, with the recorded values.
    assert [k for k, _ in seen] == [p["macro_cycle"] for p in phases]
    assert [ph["mf_end"] for _, ph in seen] == [p["mf_end"] for p in phases]


def test_no_macro_cycle_only_refines():
    single, thickness = best_single_layer()
    calls = []
    term, final_mf, n, _, detail, phases, films = run(films=NEAR_QW, config=dict(max_macro_cycles=0),
                                                      hook=lambda k, p: calls.append(k) or True)
    assert (term, phases, calls, detail) == ("MAX_ITERATIONS_REACHED", [], [], None)
    # The refinement finds the single layer's optimum (the sweep's 0.25 nm
    # grid leaves it slightly above).
    assert final_mf <= single * (1 + 1e-9)
    assert films[0][1] == pytest.approx(thickness, abs=0.25)


def test_start_at_the_layer_budget_records_nothing():
    calls = []
    term, _, n, _, _, phases, _ = run(config=dict(max_film_layers=1), hook=lambda k, p: calls.append(k) or True)
    assert (term, n, phases, calls) == ("LAYER_BUDGET_REACHED", 1, [], [])


@pytest.mark.parametrize("config", [dict(enable_cleanup=False, max_macro_cycles=3), {}])
def test_needles_never_exceed_the_layer_budget(config):
    # From one span, a needle makes three; a second would make five. The
    # needle refused for the budget ends the run there: one short phase, the
    # hook called once.
    calls = []
    term, _, n, _, detail, phases, films = run(config=dict(max_film_layers=4, needles_per_cycle=3, **config),
                                               hook=lambda k, p: calls.append(k) or True)
    records = [c for p in phases for c in p["needle_results"]]
    assert len(films) <= 4 and n <= 4
    assert any(c["layer_budget_reached"] for c in records)
    assert all(p["layer_count"] <= 4 for p in phases)
    assert (term, detail, n, len(films)) == ("LAYER_BUDGET_REACHED", None, 3, 3)
    assert len(phases) == 1 and calls == [1]
    assert phases[0]["cleanup"] is None and phases[0]["mf_end"] == phases[0]["mf_after_needle"]
    assert records[-1]["layer_budget_reached"] and records[-1]["insertion"] is None


@pytest.mark.parametrize("fail_on", [1, 2])
def test_failing_hook_aborts_and_the_finish_runs(fail_on):
    def hook(k, phase):
        if k == fail_on:
            raise RuntimeError("stop")
        return True

    term, final_mf, _, _, detail, phases, films = run(config=dict(max_macro_cycles=5, stagnation_window=10),
                                                      hook=hook)
    assert term == "USER_ABORT" and detail is None and len(phases) == fail_on
    assert final_mf == pytest.approx(solver_merit(films), rel=RTOL_MERIT)


def test_merit_target_ends_the_run():
    term, final_mf, _, _, _, phases, _ = run(config=dict(merit_target=1e9))
    assert term == "MERIT_TARGET_REACHED" and phases == []


@pytest.mark.parametrize(
    "config, message",
    [
        (dict(thin_layer_policy="clamp_up_always"),
         r"^NeedlePipeline: thin_layer_policy 'clamp_up_always' conflicts with needles_per_cycle = 3 - .* "
         r"or set needles_per_cycle = 0\.$"),
        (dict(clamp_min_nm=-0.5, clamp_max_nm=-1.0), r"^clamp_min_nm must be non-negative\.$"),
        (dict(clamp_min_nm=5.0, clamp_max_nm=5.0), r"^clamp_max_nm must be greater than clamp_min_nm\.$"),
        (dict(stagnation_window=1), r"^stagnation_window must be >= 2\.$"),
        (dict(thin_layer_policy="Remove"),
         r"""^thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got "Remove"$"""),
    ],
)
def test_refused_settings(config, message):
    with pytest.raises(ValueError, match=message):
        run(config=config)


def test_clamp_up_always_without_needles_runs():
    term, *_ = run(config=dict(thin_layer_policy="clamp_up_always", needles_per_cycle=0, max_macro_cycles=1))
    assert term in {"MAX_ITERATIONS_REACHED"}


@pytest.mark.parametrize(
    "config, cleanup_min",
    [(dict(clamp_min_nm=3.5), 3.5), (dict(clamp_min_nm=3.5, cleanup_min_nm=0.1), 0.1), ({}, 2.0),
     (dict(max_macro_cycles=0, stagnation_window=2), 2.0),
     # A NaN bound fails neither comparison.
     (dict(clamp_min_nm=float("nan")), "nan")],
)
def test_validated_settings(config, cleanup_min):
    got = hooks.pipeline_config_validated(config)
    if cleanup_min == "nan":
        assert np.isnan(got)
    else:
        assert got == cleanup_min


# ------------------------------------------------------------ needle cycles

def cycles(films=START, needle=None, contrast=CONTRAST, spec=SPEC, max_spans=None):
    return hooks.needle_cycles(1.0, GLASS, films, spec, ANGLES, WL, contrast, needle, max_spans)


def test_zero_needles_refine_only():
    records, films = cycles(films=NEAR_QW, needle=dict(max_needles=0))
    single, thickness = best_single_layer()
    assert records == []
    assert films[0][1] == pytest.approx(thickness, abs=0.25)


@pytest.mark.parametrize(
    "films, contrast",
    [
        ([("L", L, 3.0, False, True)], CONTRAST),  # thinner than twice the step: no site
        (START, {"X": ("H", H)}),                 # no film of a contrast material
        ([("L", L, 100.0, True, False)], CONTRAST),  # needle flag off
    ],
)
def test_nothing_to_scan_gives_no_record(films, contrast):
    records, _ = cycles(films=films, contrast=contrast)
    assert records == []


def test_two_insertions_grow_the_stack_by_two_films_each():
    records, films = cycles(needle=dict(max_needles=2, convergence_threshold=-1e300))
    assert [r["cycle"] for r in records] == [1, 2]
    assert [r["layer_count"] for r in records] == [3, 5] and len(films) == 5
    for r in records:
        host, depth, seed = r["insertion"]
        assert seed == "H" and r["merit_after"] <= r["merit_before"] * (1 + 1e-12)
    # The seed inserted is the host's own contrast entry, with its index.
    assert [f[0] for f in films].count("H") == 2
    assert all(f[2] == (H if f[0] == "H" else L) for f in films)


def test_threshold_above_the_estimate_records_without_inserting():
    records, films = cycles(needle=dict(max_needles=3, convergence_threshold=1e300))
    assert len(records) == 1 and records[0]["insertion"] is None
    r = records[0]
    # The needle value is half the merit's slope: the merit drop of a 5 nm seed
    # is 2 x 5 x |best_p| (no gain shift without differential phase demands).
    assert r["best_p"] < 0 and r["predicted_improvement"] == pytest.approx(-2.0 * r["best_p"] * 5.0)
    assert r["merit_after"] == r["merit_before"] and len(films) == 1


# R towards 0 at normal incidence and the differential phase of Ts (whose
# reference grows with the seed's own thickness, the gain shift) at 40 degrees.
WL_GAIN = np.arange(420.0, 681.0, 40.0)
SPEC_GAIN = json.dumps({"spectral": [
    dict(wavelengths=list(WL_GAIN), values=[0.0] * WL_GAIN.size, tolerances=[TOL] * WL_GAIN.size, angle=0.0,
         polarization="u", spectral="R"),
    dict(wavelengths=list(WL_GAIN), values=[0.4] * WL_GAIN.size, tolerances=[0.5] * WL_GAIN.size, angle=40.0,
         polarization="s", spectral="PDts", phase=True)]})
# One-sided three-point difference of the merit in the seed thickness; its
# truncation and rounding errors stay below 1e-7 of the slope.
H_SEED = 2e-5
RTOL_ESTIMATE = 1e-5


def test_predicted_improvement_is_the_merit_drop_of_the_seed():
    """The estimate is -slope x seed thickness for the steepest site, the slope
    of the merit itself measured by inserting the seed thinly at every scan
    site of the refined design."""
    step = 10.0
    films_in = [("L", L, 140.0, True, True), ("H", H, 90.0, True, True)]
    records, films = hooks.needle_cycles(1.0, GLASS, films_in, SPEC_GAIN, np.array([0.0, 40.0]), WL_GAIN, CONTRAST,
                                         dict(max_needles=1, convergence_threshold=1e300, scan_step_nm=step))
    assert len(records) == 1 and records[0]["insertion"] is None
    n_w = WL_GAIN.size
    ctx = context(WL_GAIN, [0.0, 40.0], SPEC_GAIN)
    seeds = {host: n for host, (_, n) in CONTRAST.items()}

    def merit(rows):
        return hooks.design_merit(stack([row(name, n.real, d, n_w=n_w) for name, d, n in rows], n_w=n_w,
                                        substrate=GLASS), ctx)

    slopes = []
    for i, (name, d, n) in enumerate(films):
        for k in range(1, int(d // step)):
            depth = k * step
            m = [merit(films[:i] + [(name, depth, n), ("seed", j * H_SEED, complex(seeds[name])),
                                    (name, d - depth, n)] + films[i + 1:]) for j in range(3)]
            slopes.append((-3.0 * m[0] + 4.0 * m[1] - m[2]) / (2.0 * H_SEED))
    r = records[0]
    assert r["predicted_improvement"] == pytest.approx(-min(slopes) * 5.0, rel=RTOL_ESTIMATE)


def test_a_design_that_meets_a_one_sided_demand_has_no_negative_value():
    # R below 0.5 everywhere is met: every point is dropped, all values are 0.
    met = json.dumps({"spectral": [dict(wavelengths=list(WL), values=[0.5] * WL.size, tolerances=[TOL] * WL.size,
                                        angle=0.0, polarization="u", spectral="R", kind="b")]})
    records, _ = cycles(spec=met)
    assert len(records) == 1 and records[0]["best_p"] is None and records[0]["insertion"] is None


def test_refold_off_scans_the_initial_demands():
    on, _ = cycles(needle=dict(max_needles=1))
    off, _ = cycles(needle=dict(max_needles=1, refold_per_cycle=False))
    # An exact demand folds alike with and without curves.
    assert on[0]["best_p"] == pytest.approx(off[0]["best_p"], rel=1e-12)


def test_layer_budget_blocks_the_insertion():
    records, films = cycles(needle=dict(max_needles=3), max_spans=2)
    assert len(records) == 1 and records[0]["layer_budget_reached"] and records[0]["insertion"] is None
    assert len(films) == 1


@pytest.mark.parametrize(
    "films, spans, message",
    [
        # A two-row graded span of 900 nm, not all rows optimised: pinned.
        ([("G", 1.7, 450.0, False, False), ("G", 1.8, 450.0, True, False)], [(0, 2, 0, False, 0)],
         r"^NeedlePipeline: span 'G' is 900\.0 nm thick, above the clamp_max_nm ceiling of 800\.0 nm - refusing "
         r"rather than rescaling a pinned profile$"),
        # The same span with both rows optimised is scalable and passes.
        ([("G", 1.7, 450.0, True, False), ("G", 1.8, 450.0, True, False)], [(0, 2, 0, False, 0)], None),
        # A single-row film above the ceiling passes (the clamp caps it).
        ([("L", L, 1200.0, True, True)], None, None),
    ],
)
def test_pinned_spans_above_the_ceiling_are_refused(films, spans, message):
    def go(config):
        return hooks.design_run(1.0, GLASS, films, SPEC, ANGLES, WL, CONTRAST, config, None, None, spans)

    config = dict(clamp_max_nm=800.0, max_macro_cycles=0)
    if message is None:
        go(config)
    else:
        with pytest.raises(ValueError, match=message):
            go(config)
        # A refused setting is reported first.
        with pytest.raises(ValueError, match=r"^stagnation_window must be >= 2\.$"):
            go(dict(config, stagnation_window=1))


def test_a_flat_merit_ends_on_a_plateau_when_the_window_fills():
    # Without needles every cycle ends on (nearly) the same merit: a slope far
    # inside the tolerance once three merits are in.
    term, _, _, _, detail, phases, _ = run(config=dict(needles_per_cycle=0, stagnation_window=3, max_macro_cycles=20))
    assert term == "STAGNATION_PLATEAU" and len(phases) == 3
    m = re.fullmatch(r"StagnationDetector\(samples=3, gradient=([+-]\d\.\d\de-?\d+), oscillation=\d+%, "
                     r"consecutive_up=\d\)", detail)
    assert m and abs(float(m.group(1))) < 1e-4, detail


@pytest.mark.parametrize("cleanup, inflate", [(False, False), (True, True), (False, True)])
def test_cycle_merits_follow_the_steps_that_ran(cleanup, inflate):
    term, final_mf, _, _, _, phases, films = run(
        config=dict(enable_cleanup=cleanup, enable_inflate=inflate, max_macro_cycles=2, needles_per_cycle=1,
                    thin_layer_policy="clamp_up_final"))
    assert len(phases) == 2
    for p in phases:
        assert (p["cleanup"] is not None) == cleanup and (p["inflate"] is not None) == inflate
        assert (p["mf_after_cleanup"] is not None) == cleanup and (p["mf_after_inflate"] is not None) == inflate
        if inflate:
            # The merit the design has after the step: the inflation's own
            # when it is kept, the one before it when it is withdrawn.
            assert p["mf_end"] == p["mf_after_inflate"] == min(p["inflate"])
        elif cleanup:
            assert p["mf_end"] == p["mf_after_cleanup"]
        else:
            assert p["mf_end"] == p["mf_after_needle"]
    assert final_mf == pytest.approx(solver_merit(films), rel=RTOL_MERIT)


# ------------------------------------------------------------ the best design kept

# Broadband antireflection from one thick low-index layer, on a tolerance
# where needles often land next to a film that the refinement drives below
# the clamp floor.
AR_WL = np.arange(400.0, 701.0, 5.0)
AR_H, AR_L = 2.35, 1.38
AR_CONTRAST = {"L": ("H", AR_H), "H": ("L", AR_L)}


def ar_spec(tol):
    return json.dumps({"spectral": [dict(wavelengths=list(AR_WL), values=[0.0] * AR_WL.size,
                                         tolerances=[tol] * AR_WL.size, angle=0.0, polarization="u", spectral="R")]})


AR_SPEC = ar_spec(TOL)


@pytest.fixture(scope="module")
def withdrawing_run():
    return hooks.design_run(1.0, GLASS, [("L", AR_L, 650.0, True, True)], AR_SPEC, ANGLES, AR_WL, AR_CONTRAST)


def test_an_insertion_never_raises_the_merit(withdrawing_run):
    phases, films = withdrawing_run[5], withdrawing_run[6]
    records = [c for p in phases for c in p["needle_results"]]
    withdrawn = [c for c in records if c["insertion_withdrawn"]]
    assert withdrawn, "the case no longer meets an insertion that raises the merit"
    for c in records:
        if c["insertion"] is not None:
            assert c["merit_after"] <= c["merit_before"]
    for c in withdrawn:
        assert c["insertion"] is None and c["merit_after"] == c["merit_before"]
        assert c["best_p"] < 0 and c["predicted_improvement"] >= 1e-4
    # What the withdrawn refinement's clamp pass removed went with it.
    for p in phases:
        if all(c["insertion_withdrawn"] for c in p["needle_results"]):
            assert p["clamp_report"] is None

    # On the final design the first needle is withdrawn again: the loop stops
    # there and the design is the one the refinement alone gives.
    start = [(name, complex(n), d, True, True) for name, d, n in films]
    refined = hooks.needle_cycles(1.0, GLASS, start, AR_SPEC, ANGLES, AR_WL, AR_CONTRAST, dict(max_needles=0))[1]
    records, after = hooks.needle_cycles(1.0, GLASS, start, AR_SPEC, ANGLES, AR_WL, AR_CONTRAST, dict(max_needles=3))
    assert len(records) == 1 and records[0]["insertion_withdrawn"] and records[0]["insertion"] is None
    assert records[0]["layer_count"] == len(films)
    assert after == refined


def test_the_best_design_met_is_returned_and_scored_afresh():
    # A cleanup floor of 20 nm takes out the thin films that the needles of
    # every cycle bring in: each cycle ends far above the design its needles
    # reached, and that design, finished, is what comes back.
    term, final_mf, n, total, _, phases, films = hooks.design_run(
        1.0, GLASS, [("L", AR_L, 250.0, True, True)], ar_spec(1.0), ANGLES, AR_WL, AR_CONTRAST,
        dict(cleanup_min_nm=20.0, max_macro_cycles=3))
    ends = [p["mf_end"] for p in phases]
    met = [m for p in phases for m in (p["mf_after_needle"], p["mf_after_cleanup"])]
    assert len(phases) == 3 and all(p["mf_after_cleanup"] > 100 * p["mf_after_needle"] for p in phases)
    assert final_mf < 1e-2 * min(ends)
    assert final_mf <= min(met) * (1 + 1e-9)
    assert final_mf == pytest.approx(solver_merit(films, AR_WL, 1.0), rel=RTOL_MERIT)
    assert n == len(films) and total == pytest.approx(sum(f[1] for f in films), rel=1e-14)


@pytest.mark.parametrize("start_nm, cleanup_min_nm", [
    # The needles of each cycle reach a nine-layer design and cleanup (a
    # floor of 5 nm) takes it back to three layers: the cycle ends on a
    # design worse than one it met.
    (1000.0, 5.0),
    (250.0, 20.0),
])
def test_the_run_ends_no_worse_than_any_design_it_recorded(start_nm, cleanup_min_nm):
    term, final_mf, _, _, _, phases, films = hooks.design_run(
        1.0, GLASS, [("L", AR_L, start_nm, True, True)], ar_spec(1.0), ANGLES, AR_WL, AR_CONTRAST,
        dict(cleanup_min_nm=cleanup_min_nm))
    recorded = [m for p in phases for m in (p["mf_after_needle"], p["mf_after_cleanup"], p["mf_after_inflate"])
                if m is not None]
    assert min(p["mf_end"] for p in phases) > min(recorded), "the case no longer ends a cycle above a design it met"
    assert final_mf <= min(recorded) * (1 + 1e-9), (final_mf, recorded)
    assert final_mf == pytest.approx(solver_merit(films, AR_WL, 1.0), rel=RTOL_MERIT)


# ------------------------------------------------------------ inflation kept or withdrawn

INFLATION_KEYS = ("mf_after_inflate", "inflate")


def without_inflation(phase):
    return {k: v for k, v in phase.items() if k not in INFLATION_KEYS}


def inflation_runs(start_nm, tol, cleanup):
    """The design run from one low-index layer of `start_nm` on `tol`, without and with inflation."""
    def go(inflate):
        return hooks.design_run(1.0, GLASS, [("L", AR_L, start_nm, True, True)], ar_spec(tol), ANGLES, AR_WL,
                                AR_CONTRAST, dict(enable_cleanup=cleanup, enable_inflate=inflate))

    return go(False), go(True)


@pytest.mark.parametrize("start_nm, tol, clamped", [
    (250.0, 1.0, False),
    # Needles next to films that the refinements drive below the clamp floor:
    # some cycles' clamp reports are not empty, and the withdrawn inflation's
    # own clamping must not reach them.
    (650.0, TOL, True),
])
@pytest.mark.parametrize("cleanup", [True, False])
def test_a_withdrawn_inflation_leaves_the_run_as_without_it(cleanup, start_nm, tol, clamped):
    # Broadband antireflection from one low-index layer: every inflation,
    # refined and clamped, ends above the design it started from, so each is
    # withdrawn and the run is the one without inflation, bit for bit: every
    # cycle's design, clamp report and merit, the verdict and the final
    # design.
    off, on = inflation_runs(start_nm, tol, cleanup)
    assert on[:5] == off[:5] and on[6] == off[6]
    assert [without_inflation(p) for p in on[5]] == [without_inflation(p) for p in off[5]]
    for p in on[5]:
        before, after = p["inflate"]
        assert after > before
        assert p["mf_after_inflate"] == p["mf_end"] == before
        assert before == (p["mf_after_cleanup"] if cleanup else p["mf_after_needle"])
    assert any(p["clamp_report"] is not None for p in on[5]) == clamped


@pytest.mark.parametrize("cleanup", [True, False])
def test_the_verdict_reads_the_merits_of_the_design_not_of_a_withdrawn_inflation(cleanup):
    # The verdict comes at the first cycle, from the window's fifth on, whose
    # last three design merits did not fall (the detector's defaults).
    _, on = inflation_runs(250.0, 1.0, cleanup)
    ends = [p["mf_end"] for p in on[5]]
    first = next(k for k in range(5, len(ends) + 1) if all(ends[i] >= ends[i - 1] for i in range(k - 3, k)))
    assert on[0] == "STAGNATION_DIVERGENCE" and len(ends) == first


def airy_r(n, d, wl):
    # Normal-incidence reflectance of one film on the glass, from air.
    r01, r12 = (1 - n) / (1 + n), (n - GLASS) / (n + GLASS)
    e = np.exp(4j * np.pi * n * d / wl)
    return np.abs((r01 + r12 * e) / (1 + r01 * r12 * e)) ** 2


def test_an_inflation_that_lowers_the_merit_is_kept():
    # The target is the reflectance of a three-quarter-wave film at 550 nm;
    # from one quarter wave the refinement alone stops in the local minimum
    # near it, and two quarter waves more put the design in the target's own
    # basin: the refinement after the inflation meets it.
    wl, n = WL, 2.35
    qw = 550.0 / (4 * n)
    spec = json.dumps({"spectral": [dict(wavelengths=list(wl), values=list(airy_r(n, 3 * qw, wl)),
                                         tolerances=[TOL] * wl.size, angle=0.0, polarization="u", spectral="R")]})

    def go(inflate):
        return hooks.design_run(1.0, GLASS, [("H", n, qw, True, True)], spec, ANGLES, wl, {"H": ("L", L)},
                                dict(enable_cleanup=False, enable_inflate=inflate, needles_per_cycle=0,
                                     max_macro_cycles=1))

    off, on = go(False), go(True)
    (phase,) = on[5]
    before, after = phase["inflate"]
    assert before == phase["mf_after_needle"] == off[5][0]["mf_end"] > 1e3
    assert phase["mf_after_inflate"] == phase["mf_end"] == after < 1e-12
    assert phase["total_thickness_nm"] == pytest.approx(3 * qw, rel=1e-9)
    assert abs(off[6][0][1] - qw) < abs(off[6][0][1] - 3 * qw)
    assert on[6][0][1] == pytest.approx(3 * qw, rel=1e-9) and on[1] < 1e-12

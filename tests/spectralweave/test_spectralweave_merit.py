"""calculate_merit against a NumPy evaluation written here from the merit's
definition (np.interp for simulated curves off the target grid), plus the
closed-form cases of each residual kind and mode, penalties and refusals."""

import math
import zlib

import numpy as np
import pytest

from quorvel._quorvel import _spectralweave as sw

# The core sums terms in store order, NumPy pairwise: a few ulps apart.
RTOL_SUM = 1e-12
KEY = (45.0, "s", "R")
TWO_PI = 6.283185307179586


def round_half_away(x):
    return np.where(x >= 0, np.floor(x + 0.5), np.ceil(x - 0.5))


def reference_merit(sim, entries, missing_penalty=1e6):
    """Merit from the exported entries and {key: (grid, values)} of the simulated curves."""
    total = 0.0
    keys = {(e["angle"], e["polarization"], e["spectral"]) for e in entries}
    total += missing_penalty * sum(1 for k in keys if k not in sim)
    for e in entries:
        key = (e["angle"], e["polarization"], e["spectral"])
        if key not in sim:
            continue
        y, z = sim[key]
        g = e["wavelengths"]
        if g[0] > y[-1] or y[0] > g[-1]:
            continue
        sim_at = np.interp(g, y, z)  # linear, held constant beyond the ends
        f, t, s, h = e["norm_factor"], e["targets"], e["tolerances"], e["band"]
        if e["mode"] in ("linear", "complex"):
            r = sim_at * f - t
        elif e["mode"] == "log":
            r = np.log10(np.maximum(sim_at, 1e-12)) * f - t
        else:
            d = sim_at - t
            r = d - TWO_PI * round_half_away(d / TWO_PI)
        if e["integral"]:
            r, s, h = np.array([r.mean()]), np.array([max(s.mean(), 1e-300)]), np.array([h.mean()])
        terms = kind_terms(e["kind"], r, s, h)
        contrib = terms.sum() * e["weight"]
        if e["count_norm"] is not None:
            contrib /= e["count_norm"]
        total += contrib
    return total


def kind_terms(kind, r, s, h):
    q2 = (r / s) ** 2
    if kind == "e":
        return q2
    if kind == "a":
        return np.where(r < 0, q2, 0.0)
    if kind == "b":
        return np.where(r > 0, q2, 0.0)
    if kind == "r":
        w = np.where(h > 0, h, s)
        return np.where(np.abs(r) <= w, 0.0, ((np.abs(r) - w) / s) ** 2)
    inside = np.abs(r) <= h
    beyond = ((np.abs(r) - h) / s) ** 2 + 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(h <= 0, q2, np.where(inside, (r / np.where(h > 0, h, 1.0)) ** 2, beyond))


def simulated(curves):
    w = sw.OpticalWeaver()
    for key, (grid, values) in curves.items():
        w.set_data(key, np.asarray(values, dtype=float), np.asarray(grid, dtype=float))
    return w


def one_target(values, grid, tolerances, kind="e", mode="linear", band=None, **kw):
    t = sw.TargetWeaver()
    t.add_spectral_target(np.asarray(grid, dtype=float), np.asarray(values, dtype=float),
                          np.asarray(tolerances, dtype=float), KEY[0], KEY[1], KEY[2], kind, mode,
                          None if band is None else np.asarray(band, dtype=float), **kw)
    return t


def test_empty_target_store_scores_zero_and_missing_keys_cost_the_penalty():
    assert sw.calculate_merit(sw.OpticalWeaver(), sw.TargetWeaver()) == 0.0
    t = sw.TargetWeaver()
    for angle in (0.0, 10.0):
        t.add_spectral_target(np.array([1.0, 2.0]), np.ones(2), np.ones(2), angle, "s", "R", "e", "auto")
    assert sw.calculate_merit(sw.OpticalWeaver(), t) == 2e6
    assert sw.calculate_merit(sw.OpticalWeaver(), t, 2.5) == 5.0
    assert sw.calculate_merit(sw.OpticalWeaver(), t, missing_penalty=0.0) == 0.0


@pytest.mark.parametrize(
    "sim_grid, sim_values",
    [
        ([500.0, 550.0, 600.0], [0.6, 0.5, 0.4]),  # interpolated to [0.6, 0.4]
        ([500.0, 600.0], [0.6, 0.4]),  # the frame's own grid
        ([400.0, 500.0, 600.0, 700.0], [0.9, 0.6, 0.4, 0.1]),  # the frame as a run from index 1
    ],
)
@pytest.mark.parametrize("normalize_count, expected", [(False, 800.0), (True, 400.0)])
def test_linear_target_half_and_half(sim_grid, sim_values, normalize_count, expected):
    # Stored with factor 1/0.5 = 2 and targets [1, 1]; residuals +-0.2 against tolerance 0.01.
    t = one_target([0.5, 0.5], [500.0, 600.0], [0.01, 0.01], normalize_count=normalize_count)
    merit = sw.calculate_merit(simulated({KEY: (sim_grid, sim_values)}), t)
    assert merit == pytest.approx(expected, rel=1e-12)
    assert merit == pytest.approx(reference_merit({KEY: (np.array(sim_grid), np.array(sim_values))},
                                                  t.export_entries()), rel=RTOL_SUM)


def test_simulated_range_outside_the_frame_costs_nothing_and_ends_are_held():
    t = one_target([0.5, 0.5], [500.0, 600.0], [0.01, 0.01])
    assert sw.calculate_merit(simulated({KEY: ([700.0, 800.0], [0.5, 0.5])}), t) == 0.0
    # The value at 550 is held for the point at 500: residuals (0.6*2-1) and (0.4*2-1).
    merit = sw.calculate_merit(simulated({KEY: ([550.0, 800.0], [0.6, 0.4])}), t)
    expected = ((0.6 * 2 - 1) / 0.01) ** 2 + (((0.6 + (0.4 - 0.6) * (600 - 550) / 250) * 2 - 1) / 0.01) ** 2
    assert merit == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "kind, residual, tolerance, band, expected",
    [
        ("r", 0.2, 0.01, None, ((0.2 - 0.01) / 0.01) ** 2),  # the tolerance serves as half-width
        ("r", 0.005, 0.01, None, 0.0),
        ("r", 0.3, 0.01, 0.1, ((0.3 - 0.1) / 0.01) ** 2),
        ("c", 0.05, 0.01, 0.1, 0.25),
        ("c", 0.3, 0.01, 0.1, 401.0),
        ("c", 0.3, 0.01, None, 900.0),
        ("a", -0.2, 0.1, None, 4.0),
        ("a", 0.2, 0.1, None, 0.0),
        ("b", 0.2, 0.1, None, 4.0),
        ("b", -0.2, 0.1, None, 0.0),
        ("e", -0.2, 0.1, None, 4.0),
    ],
)
def test_residual_kinds(kind, residual, tolerance, band, expected):
    # Phase mode keeps targets and residuals unscaled: r = simulated - target.
    t = one_target([1.0], [500.0], [tolerance], kind, "phase", None if band is None else [band])
    merit = sw.calculate_merit(simulated({KEY: ([500.0], [1.0 + residual])}), t)
    assert merit == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "difference, wrapped",
    [(3 * math.pi / 2, -math.pi / 2), (math.pi, -math.pi), (-math.pi, math.pi), (0.5, 0.5), (7.0, 7.0 - TWO_PI)],
)
def test_phase_residual_wraps_by_whole_turns_halfway_away_from_zero(difference, wrapped):
    t = one_target([0.0], [500.0], [1.0], "e", "phase")
    merit = sw.calculate_merit(simulated({KEY: ([500.0], [difference])}), t)
    assert merit == pytest.approx(wrapped ** 2, rel=1e-12)


def test_log_mode_floors_non_positive_simulated_values():
    t = one_target([1.0, 1000.0], [500.0, 600.0], [0.1, 0.1], "e", "log")
    sim = {KEY: (np.array([500.0, 600.0]), np.array([-5.0, 0.0]))}
    # Both points at log10(1e-12) = -12, scaled by 1/1.5, against targets 0 and 2.
    expected = ((-12 / 1.5 - 0.0) / 0.1) ** 2 + ((-12 / 1.5 - 2.0) / 0.1) ** 2
    assert sw.calculate_merit(simulated(sim), t) == pytest.approx(expected, rel=1e-12)


def test_integral_entry_scores_the_mean_residual_once():
    t = one_target([0.5, 0.5, 0.5], [500.0, 550.0, 600.0], [0.01, 0.02, 0.03], "e", "linear", weight=3.0,
                   integral=True)
    sim = {KEY: (np.array([500.0, 550.0, 600.0]), np.array([0.6, 0.5, 0.45]))}
    residuals = np.array([0.6, 0.5, 0.45]) * 2 - 1
    expected = (residuals.mean() / 0.02) ** 2 * 3.0
    assert sw.calculate_merit(simulated(sim), t) == pytest.approx(expected, rel=1e-12)


def test_angular_target_entries_are_scored_one_by_one():
    t = sw.TargetWeaver()
    t.add_angular_target(550.0, np.array([0.0, 30.0, 60.0]), np.array([0.1, 0.2, 0.3]), np.full(3, 0.01), "s", "R",
                         "e", "linear", normalize_count=True)
    assert sw.calculate_merit(sw.OpticalWeaver(), t) == 3e6
    sim = {(a, "s", "R"): (np.array([500.0, 600.0]), np.array([v, v])) for a, v in [(0.0, 0.1), (30.0, 0.25),
                                                                                    (60.0, 0.3)]}
    merit = sw.calculate_merit(simulated(sim), t)
    f = 1 / ((0.1 + 0.2 + 0.3) / 3)
    expected = ((0.25 * f - 0.2 * f) / 0.01) ** 2 / 3 + ((0.1 * f - 0.1 * f) / 0.01) ** 2 / 3
    assert merit == pytest.approx(expected, rel=1e-12)
    assert merit == pytest.approx(reference_merit(sim, t.export_entries()), rel=RTOL_SUM)


def test_two_targets_on_one_key_both_count():
    t = one_target([0.5, 0.5], [500.0, 600.0], [0.01, 0.01])
    t.add_spectral_target(np.array([500.0, 600.0]), np.array([0.5, 0.5]), np.full(2, 0.01), *KEY, "e", "linear")
    sim = simulated({KEY: ([500.0, 600.0], [0.6, 0.4])})
    assert sw.calculate_merit(sim, t) == pytest.approx(1600.0, rel=1e-12)


KINDS = ["e", "a", "b", "r", "c"]
MODES = ["linear", "log", "phase", "complex", "auto"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("variant", ["plain", "band", "integral", "count"])
def test_merit_matches_numpy_on_random_stores(kind, mode, variant):
    rng = np.random.default_rng(zlib.crc32(f"{kind}/{mode}/{variant}".encode()))
    t = sw.TargetWeaver()
    sim = {}
    for j in range(4):
        key = (float(j * 15), "s" if j % 2 else "p", "R")
        n = int(rng.integers(3, 30))
        grid = np.sort(rng.uniform(400.0, 800.0, size=n))
        values = rng.uniform(0.01, 1.0, size=n) * (1000.0 if mode == "auto" and j % 2 else 1.0)
        tol = rng.uniform(0.005, 0.05, size=n)
        band = rng.uniform(0.0, 0.1, size=n) if variant == "band" else None
        t.add_spectral_target(grid, values, tol, *key, kind, mode, band, weight=float(rng.uniform(0.5, 2.0)),
                              normalize_count=variant == "count", integral=variant == "integral")
        if j == 3:
            continue  # one key without a simulated curve
        sim_grid = np.sort(rng.uniform(350.0, 850.0, size=int(rng.integers(2, 60))))
        if j == 1:
            sim_grid = np.union1d(sim_grid, grid)  # the target grid as a run of the simulated grid
        sim[key] = (sim_grid, rng.uniform(0.0, 1.2, size=sim_grid.size) * values.max())
    merit = sw.calculate_merit(simulated(sim), t, missing_penalty=123.0)
    assert merit == pytest.approx(reference_merit(sim, t.export_entries(), 123.0), rel=RTOL_SUM)


def test_overlapping_simulated_fragments_are_refused():
    t = one_target([0.5, 0.5], [500.0, 600.0], [0.01, 0.01])
    sim = sw.OpticalWeaver()
    sim.set_data(KEY, np.array([0.5, 0.5]), np.array([500.0, 600.0]))
    sim.set_data(KEY, np.array([0.1, 0.1]), np.array([550.0, 650.0]))
    with pytest.raises(ValueError) as e:
        sw.calculate_merit(sim, t)
    assert str(e.value).startswith(
        "calculate_merit: the simulated curve for key (45, s, R) is not strictly increasing in wavelength "
        "(point 2 is 550 nm after 600 nm)")
    # Two fragments on one wavelength also overlap.
    sim2 = sw.OpticalWeaver()
    sim2.set_data(KEY, np.array([0.5, 0.5]), np.array([500.0, 600.0]))
    sim2.set_data(KEY, np.array([0.5]), np.array([600.0]))
    with pytest.raises(ValueError, match="not strictly increasing"):
        sw.calculate_merit(sim2, t)


def test_nan_simulated_wavelength_is_refused():
    t = one_target([0.5], [500.0], [0.01])
    with pytest.raises(ValueError, match="not strictly increasing"):
        sw.calculate_merit(simulated({KEY: ([float("nan")], [0.5])}), t)


def test_merit_reads_both_stores_and_changes_neither():
    t = one_target([0.5, 0.5], [500.0, 600.0], [0.01, 0.01])
    sim = simulated({KEY: ([500.0, 550.0, 600.0], [0.6, 0.5, 0.4])})
    before = (t.export_entries(), sim.generation, sim.frame_count)
    assert sw.calculate_merit(sim, t) == sw.calculate_merit(sim, t)
    after = (t.export_entries(), sim.generation, sim.frame_count)
    assert before[1:] == after[1:] and len(before[0]) == len(after[0])


@pytest.mark.parametrize(
    "args, name",
    [
        ((sw.TargetWeaver(), sw.TargetWeaver()), "sim_weaver"),
        ((sw.OpticalWeaver(), sw.OpticalWeaver()), "target_weaver"),
        ((sw.OpticalCollection(), sw.TargetWeaver()), "sim_weaver"),
        ((sw.OpticalWeaver(), sw.TargetWeaver(), "x"), "missing_penalty"),
    ],
)
def test_argument_types(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        sw.calculate_merit(*args)


def test_nan_penalty_and_zero_tolerance_propagate():
    t = one_target([0.5], [500.0], [0.0], "e", "linear")
    assert math.isnan(sw.calculate_merit(sw.OpticalWeaver(), t, float("nan")))
    sim = simulated({KEY: ([500.0], [0.6])})
    t0 = sw.TargetWeaver(tolerance_floor=0.0)
    t0.add_spectral_target(np.array([500.0]), np.array([0.5]), np.array([0.0]), *KEY, "e", "linear")
    assert sw.calculate_merit(sim, t0) == math.inf

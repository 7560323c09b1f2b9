"""MeritSpec.residuals and MeritSpec.merit against a NumPy evaluation written
here from the residual rules (np.interp for target wavelengths off the
simulated grid), closed-form cases of each kind and transform, and the
failure paths: missing rows, unmatched angles, targets off the grid."""

import math

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm
from residual_law import rho

# Residuals are formed point by point as NumPy forms them here; only the
# interpolation's operation order differs (a few ulps).
RTOL_POINT = 1e-12
# The merit sums squares group by group, NumPy over the whole vector.
RTOL_SUM = 1e-12
TWO_PI = 2 * math.pi

ANGLES = np.array([0.0, 30.0, 60.0])
WL = np.linspace(400.0, 800.0, 41)
CURVES = ["Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "RBs", "RBp", "RBu", "TBs", "TBp", "TBu"]
PHASED = ["Rs", "Rp", "Ts", "Tp", "RBs", "RBp", "TBs", "TBp"]


def make_rows(seed=0):
    rng = np.random.default_rng(seed)
    rows = {c: rng.uniform(0.05, 0.45, ANGLES.size * WL.size) for c in CURVES}
    cplx = {c: rng.normal(size=ANGLES.size * WL.size) + 1j * rng.normal(size=ANGLES.size * WL.size) for c in PHASED}
    return rows, cplx


def make_sim(rows, cplx, total_d=0.0, n_front=1.0, n_back=1.0, angles=ANGLES):
    sim = sm.SimCurves(angles, WL, total_d, n_front, n_back)
    for c, r in rows.items():
        sim.set_curve(c, r)
    for c, z in cplx.items():
        sim.set_complex(c, z)
    return sim


def curve_slice(rows, curve, a):
    """Simulated intensity of `curve` at angle index a (absorptance from its parts)."""
    if curve[-2] == "A" or curve[0] == "A":
        side = curve[:-1].replace("A", "")  # "" (front) or "B" (back)
        pol = curve[-1]
        r = rows["R" + side + pol]
        t = rows["T" + side + pol]
        return 1.0 - r.reshape(ANGLES.size, -1)[a] - t.reshape(ANGLES.size, -1)[a]
    return rows[curve].reshape(ANGLES.size, -1)[a]


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else math.ceil(x - 0.5)


def reference_residuals(targets, keys, rows, cplx, sim_meta=(0.0, 1.0, 1.0)):
    """Residual vector ordered by key, then target order, from the rules."""
    total_d, n_front, n_back = sim_meta
    out = []
    for k, (angle, curve) in enumerate(keys):
        a = int(np.argmin(np.abs(ANGLES - angle)))
        for t in targets:
            if t["key"] != k:
                continue
            wl = t["wl"]
            if t.get("phase"):
                z = cplx[curve].reshape(ANGLES.size, -1)[a]
                zi = np.interp(wl, WL, z.real) + 1j * np.interp(wl, WL, z.imag)
                v = np.arctan2(zi.imag, zi.real)
                if t.get("passes") is not None:
                    n_side = n_front if not curve.startswith(("RB", "TB", "AB")) else n_back
                    v = v - TWO_PI * t["passes"] * n_side * total_d * math.cos(math.radians(angle)) / wl
            else:
                v = np.interp(wl, WL, curve_slice(rows, curve, a))
            f = t.get("norm", 1.0)
            tr = t.get("transform", "linear")
            g = []
            for vi, yi in zip(v, t["y"]):
                if tr == "log":
                    g.append(math.log10(max(vi, 1e-12)) * f - yi)
                elif tr == "phase":
                    d = vi - yi
                    g.append(d - TWO_PI * round_half_away(d / TWO_PI))
                else:
                    g.append(vi * f - yi)
            band = t.get("band", np.zeros(len(wl)))
            s = math.sqrt(t.get("weight", 1.0) / (t.get("count_norm") or 1.0))
            if t.get("integral"):
                out.append(s * rho(t["kind"], np.mean(g), max(np.mean(t["tol"]), 1e-300), np.mean(band)))
            else:
                out.extend(s * rho(t["kind"], gi, ti, bi) for gi, ti, bi in zip(g, t["tol"], band))
    return np.array(out)


def build(keys, targets):
    spec = sm.MeritSpec()
    for angle, curve in keys:
        spec.add_key(angle, curve)
    for t in targets:
        spec.add_target(
            t["key"], t["wl"], t["y"], t["tol"], t["kind"], t.get("transform", "linear"), t.get("norm", 1.0),
            band=t.get("band"), phase=t.get("phase", False), differential_passes=t.get("passes"),
            weight=t.get("weight", 1.0), count_norm=t.get("count_norm"), integral=t.get("integral", False))
    return spec


def mixed_case(seed, n_off=17):
    """Keys on every kind of curve; targets on- and off-grid, all kinds and transforms."""
    rng = np.random.default_rng(seed)
    keys = [(30.0, "Rs"), (0.0, "Tp"), (60.0, "Au"), (30.0, "ABs"), (0.0, "TBs"), (60.0, "Rp")]
    off = np.sort(rng.uniform(395.0, 805.0, n_off))  # beyond both ends too
    on = WL[5:20].copy()
    targets = [
        dict(key=0, wl=off, y=rng.uniform(0, 0.5, off.size), tol=rng.uniform(0.01, 0.1, off.size), kind="e"),
        dict(key=0, wl=on, y=rng.uniform(0, 0.5, on.size), tol=np.full(on.size, 0.05), kind="a", norm=1.7),
        dict(key=1, wl=off, y=rng.uniform(-1.5, 0.0, off.size), tol=np.full(off.size, 0.2), kind="b",
             transform="log", norm=0.9),
        dict(key=2, wl=on, y=rng.uniform(0, 0.6, on.size), tol=np.full(on.size, 0.03), kind="r",
             band=rng.uniform(0, 0.1, on.size), weight=4.0, count_norm=float(on.size)),
        dict(key=3, wl=off, y=rng.uniform(0, 0.6, off.size), tol=np.full(off.size, 0.03), kind="c",
             band=rng.uniform(0, 0.1, off.size)),
        dict(key=4, wl=off, y=rng.uniform(-3, 3, off.size), tol=np.full(off.size, 0.3), kind="e",
             transform="phase", phase=True),
        dict(key=5, wl=on, y=rng.uniform(-3, 3, on.size), tol=np.full(on.size, 0.3), kind="e",
             transform="phase", phase=True, passes=1.0),
        dict(key=5, wl=off, y=rng.uniform(0, 0.5, off.size), tol=np.full(off.size, 0.05), kind="c",
             band=np.full(off.size, 0.02), integral=True, weight=2.5),
    ]
    return keys, targets


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_residuals_and_merit_match_numpy(seed):
    keys, targets = mixed_case(seed)
    rows, cplx = make_rows(seed)
    meta = (480.0, 1.0, 1.52)
    sim = make_sim(rows, cplx, *meta)
    spec = build(keys, targets)
    expected = reference_residuals(targets, keys, rows, cplx, meta)
    got = spec.residuals(sim)
    assert spec.n_residuals() == expected.size == got.size
    np.testing.assert_allclose(got, expected, rtol=RTOL_POINT, atol=1e-13)
    assert spec.merit(sim, 1e6) == pytest.approx(float(np.sum(expected**2)), rel=RTOL_SUM)


def test_many_residuals_are_the_groups_walked_one_by_one():
    # Thousands of residuals over several keys (walked side by side): the
    # NumPy rules, and each group's bits as a merit of that key alone gives them.
    keys, targets = mixed_case(4, n_off=600)
    rows, cplx = make_rows(4)
    meta = (480.0, 1.0, 1.52)
    sim = make_sim(rows, cplx, *meta)
    spec = build(keys, targets)
    got = spec.residuals(sim)
    assert got.size > 2048
    np.testing.assert_allclose(got, reference_residuals(targets, keys, rows, cplx, meta), rtol=RTOL_POINT, atol=1e-13)
    alone = []
    for k, key in enumerate(keys):
        alone.append(build([key], [dict(t, key=0) for t in targets if t["key"] == k]).residuals(sim))
    np.testing.assert_array_equal(got.view(np.uint64), np.concatenate(alone).view(np.uint64))


def test_many_residuals_report_the_first_failing_group():
    # Groups 1 (no simulated angle) and 2 (off the grid) both fail: the
    # message is group 1's, as in a walk in key order.
    wl = np.linspace(400.0, 800.0, 1000)
    spec = build([(0.0, "Rs"), (10.0, "Rp"), (0.0, "Tp")],
                 [dict(key=0, wl=wl, y=np.zeros(wl.size), tol=np.ones(wl.size), kind="e"),
                  dict(key=1, wl=wl, y=np.zeros(wl.size), tol=np.ones(wl.size), kind="e"),
                  dict(key=2, wl=wl + 500.0, y=np.zeros(wl.size), tol=np.ones(wl.size), kind="e")])
    with pytest.raises(ValueError, match=r"^missing curve for demand Rp: no simulated angle matches the key angle"):
        spec.residuals(make_sim(*make_rows(12)))


def test_on_grid_targets_read_the_simulated_values_exactly():
    rows, cplx = make_rows(7)
    sim = make_sim(rows, cplx)
    spec = build([(30.0, "Rs")], [dict(key=0, wl=WL[3:9].copy(), y=np.zeros(6), tol=np.ones(6), kind="e")])
    np.testing.assert_array_equal(spec.residuals(sim), curve_slice(rows, "Rs", 1)[3:9])


@pytest.mark.parametrize(
    "kind, g, tol, band, expected",
    [
        ("a", 0.3, 1.0, 0.0, 0.0),
        ("a", -0.3, 1.0, 0.0, -0.3),
        ("b", -0.3, 1.0, 0.0, 0.0),
        ("b", 0.3, 1.0, 0.0, 0.3),
        ("r", 0.25, 0.05, 0.1, 3.0),
        ("r", 0.04, 0.05, 0.0, 0.0),
        ("c", 0.05, 0.5, 0.1, 0.5),
        ("c", 0.1, 0.5, 0.1, 1.0),  # continuous at the band edge
        ("c", 0.6, 0.5, 0.1, math.sqrt(2.0)),
        ("c", 0.6, 0.5, 0.0, 1.2),
    ],
)
def test_residual_kinds_closed_form(kind, g, tol, band, expected):
    # A constant simulated curve of 0.5 against a target of 0.5 - g.
    rows = {"Ts": np.full(ANGLES.size * WL.size, 0.5)}
    sim = make_sim(rows, {})
    spec = build([(0.0, "Ts")], [dict(key=0, wl=np.array([500.0]), y=np.array([0.5 - g]), tol=np.array([tol]),
                                      kind=kind, band=np.array([band]))])
    assert spec.residuals(sim)[0] == pytest.approx(expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("deviation, wrapped", [(1.5 * math.pi, -0.5 * math.pi), (math.pi, -math.pi),
                                                (-math.pi, math.pi), (0.25, 0.25)])
def test_phase_transform_wraps_half_away_from_zero(deviation, wrapped):
    z = np.full(ANGLES.size * WL.size, 1.0 + 0.0j)  # phase 0 everywhere
    sim = make_sim({}, {"Rp": z})
    spec = build([(0.0, "Rp")], [dict(key=0, wl=np.array([600.0]), y=np.array([-deviation]), tol=np.array([1.0]),
                                      kind="e", transform="phase", phase=True)])
    assert spec.residuals(sim)[0] == pytest.approx(wrapped, abs=1e-15)


def test_differential_reference_is_two_pi_at_one_wavelength_of_path():
    # total_d 500 nm, n_front 1, normal incidence, lambda 500 nm: the
    # equivalent medium adds exactly one turn, which the wrap removes.
    z = np.exp(1j * 0.3) * np.ones(ANGLES.size * WL.size)
    sim = make_sim({}, {"Ts": z}, total_d=500.0, n_front=1.0)
    spec = build([(0.0, "Ts")], [dict(key=0, wl=np.array([500.0]), y=np.array([0.0]), tol=np.array([1.0]),
                                      kind="e", transform="phase", phase=True, passes=1.0)])
    assert spec.residuals(sim)[0] == pytest.approx(0.3, abs=1e-12)


def test_log_transform_floors_non_positive_values():
    sim = make_sim({"Rs": np.zeros(ANGLES.size * WL.size)}, {})
    spec = build([(0.0, "Rs")], [dict(key=0, wl=np.array([500.0]), y=np.array([0.0]), tol=np.array([1.0]),
                                      kind="e", transform="log")])
    assert spec.residuals(sim)[0] == -12.0


def test_weight_and_count_norm_scale_every_residual():
    rows, cplx = make_rows(3)
    sim = make_sim(rows, cplx)
    base = dict(key=0, wl=WL[:5].copy(), y=np.zeros(5), tol=np.ones(5), kind="e")
    plain = build([(0.0, "Rs")], [base]).residuals(sim)
    scaled = build([(0.0, "Rs")], [dict(base, weight=4.0, count_norm=16.0)]).residuals(sim)
    np.testing.assert_allclose(scaled, 0.5 * plain, rtol=1e-15)


def test_nearest_angle_within_tolerance_is_used():
    rows, cplx = make_rows(4)
    sim = make_sim(rows, cplx)
    spec = build([(30.0 + 1e-9, "Rs")], [dict(key=0, wl=WL[:3].copy(), y=np.zeros(3), tol=np.ones(3), kind="e")])
    np.testing.assert_array_equal(spec.residuals(sim), curve_slice(rows, "Rs", 1)[:3])


def test_empty_spec_gives_nothing():
    spec = sm.MeritSpec()
    sim = make_sim(*make_rows(0))
    assert spec.n_residuals() == 0
    assert spec.residuals(sim).shape == (0,)
    assert spec.merit(sim, 123.0) == 0.0


# ---------------------------------------------------------------- failures


def three_keys_one_missing():
    keys = [(0.0, "Rs"), (0.0, "Tp"), (60.0, "Rp")]
    targets = [dict(key=k, wl=WL[:4].copy(), y=np.zeros(4), tol=np.ones(4), kind="e") for k in range(3)]
    rows, _ = make_rows(5)
    del rows["Tp"]
    return keys, targets, rows


def test_missing_row_costs_the_penalty_once_and_residuals_name_it():
    keys, targets, rows = three_keys_one_missing()
    sim = make_sim(rows, {})
    spec = build(keys, targets)
    present = [targets[0], targets[2]]
    expected = reference_residuals(present, keys, rows, {})
    assert spec.merit(sim, 1e6) == pytest.approx(1e6 + float(np.sum(expected**2)), rel=RTOL_SUM)
    with pytest.raises(ValueError, match=r"^missing curve for demand Tp$"):
        spec.residuals(sim)


def test_absorptance_with_one_companion_missing_reports_the_absorptance():
    rows, _ = make_rows(6)
    del rows["Ts"]
    sim = make_sim(rows, {})
    spec = build([(0.0, "As")], [dict(key=0, wl=WL[:2].copy(), y=np.zeros(2), tol=np.ones(2), kind="e")])
    with pytest.raises(ValueError, match=r"^missing curve for demand As$"):
        spec.residuals(sim)
    assert spec.merit(sim, 7.0) == 7.0


def test_phase_target_without_complex_row_is_missing():
    rows, _ = make_rows(6)
    sim = make_sim(rows, {})
    spec = build([(0.0, "Rs")], [dict(key=0, wl=WL[:2].copy(), y=np.zeros(2), tol=np.ones(2), kind="e",
                                      transform="phase", phase=True)])
    with pytest.raises(ValueError, match=r"^missing curve for demand Rs$"):
        spec.residuals(sim)


@pytest.mark.parametrize("key_angle", [10.0, 45.0, -30.0, 30.001])
def test_key_angle_matching_no_simulated_angle_is_a_missing_curve(key_angle):
    # Before: scored on the nearest simulated row however far it was.
    sim = make_sim(*make_rows(8))
    spec = build([(key_angle, "Rs")], [dict(key=0, wl=WL[:2].copy(), y=np.zeros(2), tol=np.ones(2), kind="e")])
    with pytest.raises(ValueError, match=r"^missing curve for demand Rs: no simulated angle matches the key angle"):
        spec.residuals(sim)
    assert spec.merit(sim, 5.0) == 5.0


@pytest.mark.parametrize("target_wl", [np.array([300.0, 350.0]), np.array([900.0, 950.0])])
def test_target_outside_the_simulated_range_is_reported_not_dropped(target_wl):
    # Before: skipped silently, leaving fewer residuals than n_residuals().
    sim = make_sim(*make_rows(9))
    spec = build([(0.0, "Rs")], [dict(key=0, wl=WL[:3].copy(), y=np.zeros(3), tol=np.ones(3), kind="e"),
                                 dict(key=0, wl=target_wl, y=np.zeros(2), tol=np.ones(2), kind="e")])
    assert spec.n_residuals() == 5
    with pytest.raises(ValueError, match=r"^missing curve for demand Rs: target 1 \(.* nm\) lies outside"):
        spec.residuals(sim)
    assert spec.merit(sim, 11.0) == 11.0


def test_sim_without_angles_reports_every_nonempty_group():
    sim = sm.SimCurves(np.array([]), WL)
    spec = build([(0.0, "Rs")], [dict(key=0, wl=WL[:2].copy(), y=np.zeros(2), tol=np.ones(2), kind="e")])
    assert spec.merit(sim, 3.0) == 3.0
    with pytest.raises(ValueError, match="missing curve for demand Rs"):
        spec.residuals(sim)


def test_spec_and_sim_keep_their_own_copies_of_the_inputs():
    keys, targets = mixed_case(2)
    rows, cplx = make_rows(2)
    sim = make_sim(rows, cplx, 480.0, 1.0, 1.52)
    spec = build(keys, targets)
    first = spec.residuals(sim)
    for t in targets:
        t["y"][:] = 99.0
        t["tol"][:] = 1e-3
    for r in rows.values():
        r[:] = -1.0
    np.testing.assert_array_equal(spec.residuals(sim), first)

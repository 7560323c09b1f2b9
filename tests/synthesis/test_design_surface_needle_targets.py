"""build_needle_targets from Python: the layout of the folded demands (per
polarisation, channels in their fixed order, angle-major points), weighted
averages worked out by hand, and the argument checks."""

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm

ANGLES = np.array([0.0, 30.0])
WL = np.array([500.0, 550.0, 600.0])
CHANNEL_KEYS = ["r", "t", "a", "rb", "tb", "ab", "grads_r", "grads_t", "phi0", "phi1", "phi2", "phi3"]


def spec_with(demands, curve="Rs", angle=30.0):
    """One key at `angle`; each demand (wavelength, target, tolerance, weight)."""
    spec = sm.MeritSpec()
    k = spec.add_key(angle, curve)
    for wl, y, tol, weight in demands:
        spec.add_target(key_idx=k, wavelengths=np.array([wl]), normalized=np.array([y]), tolerances=np.array([tol]),
                        kind="e", transform="linear", norm_factor=1.0, weight=weight)
    return spec


def test_layout_and_zeros_of_an_empty_spec():
    out = sm.build_needle_targets(sm.MeritSpec(), ANGLES, WL)
    assert list(out) == ["s", "p"]
    for pol in out.values():
        assert list(pol) == CHANNEL_KEYS
        for key in CHANNEL_KEYS:
            value = pol[key]
            if key.startswith("grads"):
                np.testing.assert_array_equal(value, np.zeros(6))
                continue
            assert list(value) == (["targets", "weights", "gain_shift"] if key.startswith("phi")
                                   else ["targets", "weights"])
            np.testing.assert_array_equal(value["targets"], np.zeros(6))
            np.testing.assert_array_equal(value["weights"], np.zeros(6))
            if key.startswith("phi"):
                assert value["gain_shift"] == 0.0


def test_demands_at_one_point_average_by_weight():
    # Weights (norm_factor / tol)^2 x weight: 100 and 300; the target is their
    # weighted mean (0.1 x 100 + 0.3 x 300) / 400 = 0.25, at the second angle
    # and the second wavelength: point 1 x 3 + 1 = 4.
    out = sm.build_needle_targets(spec_with([(550.0, 0.1, 0.1, 1.0), (550.0, 0.3, 0.1, 3.0)]), ANGLES, WL)
    r = out["s"]["r"]
    assert r["weights"][4] == pytest.approx(400.0, rel=1e-14)
    assert r["targets"][4] == pytest.approx(0.25, rel=1e-14)
    assert np.count_nonzero(r["weights"]) == 1
    np.testing.assert_array_equal(out["p"]["r"]["weights"], np.zeros(6))


@pytest.mark.parametrize("angles, wl, exc, text", [
    ([0.0], WL, TypeError, "argument 'angles': "),
    (ANGLES, [500.0], TypeError, "argument 'wavelengths': "),
    (ANGLES.astype(np.float32), WL, TypeError, "argument 'angles': "),
    (np.arange(4.0)[::2], WL, TypeError, "The given array is not contiguous or is misaligned."),
    (ANGLES, np.linspace(400, 700, 6)[::2], TypeError, "The given array is not contiguous or is misaligned."),
])
def test_argument_checks(angles, wl, exc, text):
    with pytest.raises(exc) as info:
        sm.build_needle_targets(sm.MeritSpec(), angles, wl)
    assert str(info.value).startswith(text)


def test_any_shape_is_read_in_memory_order_and_sim_is_checked():
    spec = spec_with([(550.0, 0.1, 0.1, 1.0)])
    flat = sm.build_needle_targets(spec, ANGLES, WL)
    shaped = sm.build_needle_targets(spec, ANGLES.reshape(2, 1), WL.reshape(1, 3))
    np.testing.assert_array_equal(flat["s"]["r"]["weights"], shaped["s"]["r"]["weights"])
    with pytest.raises(TypeError, match="^argument 'sim': "):
        sm.build_needle_targets(spec, ANGLES, WL, sim=spec)
    with pytest.raises(TypeError, match="^argument 'spec': "):
        sm.build_needle_targets(None, ANGLES, WL)


def test_fold_refusal_is_a_value_error():
    # Demands with nowhere to go: the fold's own refusal, raised unchanged.
    with pytest.raises(ValueError):
        sm.build_needle_targets(spec_with([(550.0, 0.1, 0.1, 1.0)]), ANGLES, np.zeros(0))


# ---------------------------------------------------------------- gain shifts

PHASE_WL = np.array([500.0, 550.0, 600.0])
# The merit is quadratic in the reference phase, which is linear in total_d:
# a central difference in total_d is exact up to rounding.
H_TOTAL_D = 1e-3
RTOL_GAIN = 1e-7


def differential_spec(curves):
    """A differential (one pass) phase demand on each curve, at 30 degrees."""
    spec = sm.MeritSpec()
    for curve, target, weight in curves:
        k = spec.add_key(30.0, curve)
        spec.add_target(k, PHASE_WL, np.full(3, target), np.full(3, 0.4), "e", "linear", 1.0, phase=True,
                        differential_passes=1.0, weight=weight)
    return spec


def phase_sim(total_d):
    sim = sm.SimCurves(ANGLES, PHASE_WL, total_d, 1.0, 1.52)
    angle = np.linspace(0.3, 1.4, 6)
    sim.set_complex("Ts", 0.9 * np.exp(1j * angle))
    sim.set_complex("Tp", 0.8 * np.exp(-1j * angle))
    return sim


def half_slope(curves):
    """Half the slope of the merit in total_d: what the gain shift of those demands adds to a needle value."""
    if not curves:
        return 0.0
    spec = differential_spec(curves)
    up, down = spec.merit(phase_sim(150.0 + H_TOTAL_D), 1e6), spec.merit(phase_sim(150.0 - H_TOTAL_D), 1e6)
    return 0.5 * (up - down) / (2.0 * H_TOTAL_D)


@pytest.mark.parametrize("curves", [
    [("Ts", 0.5, 1.0)],
    [("Tp", -0.2, 2.0)],
    [("Ts", 0.5, 1.0), ("Tp", -0.2, 2.0)],
], ids=["s", "p", "s+p"])
def test_each_polarisation_carries_its_own_gain_shift(curves):
    out = sm.build_needle_targets(differential_spec(curves), ANGLES, PHASE_WL, sim=phase_sim(150.0))
    for pol in ("s", "p"):
        mine = [c for c in curves if c[0].endswith(pol)]
        expected = half_slope(mine)
        got = out[pol]["phi2"]["gain_shift"]
        if not mine:
            assert got == 0.0
        else:
            assert abs(expected) > 1e-3
            assert got == pytest.approx(expected, rel=RTOL_GAIN), pol
        # Only the transmission channel reads these demands.
        assert [out[pol][f"phi{e}"]["gain_shift"] for e in (0, 1, 3)] == [0.0, 0.0, 0.0]


# ------------------------------------------------------- nearest grid points

def test_demand_points_land_on_the_first_nearest_grid_point():
    # A repeated grid wavelength (510 twice), demand points halfway between
    # two grid points and outside the grid: 495 and 505 go to 500 (index 0),
    # 510 and 520 (halfway between 510 and 530) to the first 510 (index 1),
    # 545 to 530 (index 3), 600 to 560 (index 4). Weights 1 / 0.1^2 each.
    grid = np.array([500.0, 510.0, 510.0, 530.0, 560.0])
    spec = sm.MeritSpec()
    k = spec.add_key(0.0, "Rs")
    spec.add_target(k, np.array([495.0, 505.0, 510.0, 520.0, 545.0, 600.0]), np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6]),
                    np.full(6, 0.1), "e", "linear", 1.0)
    r = sm.build_needle_targets(spec, np.array([0.0]), grid)["s"]["r"]
    np.testing.assert_allclose(r["weights"], [200.0, 200.0, 0.0, 100.0, 100.0], rtol=1e-14)
    np.testing.assert_allclose(r["targets"][[0, 1, 3, 4]], [0.15, 0.35, 0.5, 0.6], rtol=1e-14)


# ------------------------------------------------ curves read off the grid

# np.interp rounds differently from the fold's own interpolation.
RTOL_INTERP = 1e-12


@pytest.mark.parametrize("curve", ["Ru", "Tu"])
def test_unpolarised_demands_linearise_about_curves_interpolated_at_their_points(curve):
    # Each demand point lands on its own nearest grid point, where the s and
    # p targets are the s or p value less the unpolarised residual there:
    # every value interpolated at the point (np.interp). The points lie on
    # and between grid points, below and above the grid, in runs that skip
    # one and many grid points, so the fold's reading of the curves in
    # ascending order must find the right interval each time.
    rng = np.random.default_rng(7)
    grid = np.sort(rng.uniform(400.0, 800.0, 60))
    angles = np.array([0.0, 20.0])
    sim = sm.SimCurves(angles, grid, 300.0, 1.0, 1.52)
    rows = {c: rng.uniform(0.05, 0.9, 2 * grid.size) for c in ("Rs", "Rp", "Ts", "Tp")}
    rows["Ru"] = 0.5 * (rows["Rs"] + rows["Rp"])
    rows["Tu"] = 0.5 * (rows["Ts"] + rows["Tp"])
    for name, row in rows.items():
        sim.set_curve(name, row)
    at = [1, 2, 3, 5, 14, 15, 40, 41, 58]  # the grid points the demands fall nearest to
    points = np.array([grid[0] - 20.0] + [grid[i] if i % 2 else 0.8 * grid[i] + 0.2 * grid[i + 1] for i in at]
                      + [grid[-1] + 30.0])
    nearest = [0] + at + [grid.size - 1]
    targets = rng.uniform(0.0, 1.0, points.size)
    spec = sm.MeritSpec()
    spec.add_target(spec.add_key(20.0, curve), points, targets, np.full(points.size, 0.1), "e", "linear", 1.0)
    out = sm.build_needle_targets(spec, angles, grid, sim=sim)

    def curve_at(name):
        return np.interp(points, grid, rows[name][grid.size:])  # the 20-degree row, held at the ends

    residual = curve_at(curve) - targets
    channel = curve[0].lower()
    for pol in ("s", "p"):
        got = out[pol][channel]
        expected = np.zeros(2 * grid.size)
        expected[grid.size + np.array(nearest)] = curve_at(curve[0] + pol) - residual
        np.testing.assert_allclose(got["targets"], expected, rtol=RTOL_INTERP, atol=1e-15, err_msg=pol)
        assert np.count_nonzero(got["weights"]) == points.size

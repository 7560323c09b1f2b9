"""Needle targets folded from a MeritSpec, and the needle pass scan
over them: the summed needle value must be half the slope of the merit
itself, which is checked here against finite differences of the merit with a
thin layer of the seed inserted and the stack re-solved by the public Solver
(MeritSpec.merit on the SimCurves built from the solution)."""

import json
import math

import numpy as np
import pytest

from quorvel import _testhooks as hooks
from quorvel._quorvel import _smatrix as sm

WL = np.array([450.0, 550.0, 650.0])
ANGLES = np.array([0.0, 50.0])
# air | H | L | H | glass, nondispersive
STACK_N = np.array([1.0, 2.2 + 0.01j, 1.46, 2.05, 1.52])
STACK_D = np.array([0.0, 62.0, 91.0, 47.0, 0.0])
SEED = 1.38 + 0.0j
STEP = 9.0
# One-sided three-point difference with h = 2e-5 nm: truncation ~h^2 M''',
# rounding ~1e-16 M / h; relative to the largest needle value.
H_NM = 2e-5
RTOL_FD = 2e-5
MISSING = 1e6


def solve(n, d):
    solver = sm.Solver(WL, ANGLES, n.astype(complex), len(n), thicknesses=d)
    return solver.solve(0x3F | (0xF << 25))


def sim_dict(n, d):
    """The curves of a stack as the needle fold and the merit read them."""
    r = solve(n, d)
    rows = {"Rs": r["Rs"], "Rp": r["Rp"], "Ru": 0.5 * (r["Rs"] + r["Rp"]),
            "Ts": r["Ts"], "Tp": r["Tp"], "Tu": 0.5 * (r["Ts"] + r["Tp"])}
    cplx = {"Rs": np.exp(1j * r["phi_rs"]), "Rp": np.exp(1j * r["phi_rp"]),
            "Ts": np.exp(1j * r["phi_ts"]), "Tp": np.exp(1j * r["phi_tp"])}
    return dict(angles=ANGLES, wavelengths=WL, total_d=float(np.sum(d[1:-1])), n_front=n[0].real,
                n_back=n[-1].real, rows={k: np.ascontiguousarray(v).ravel() for k, v in rows.items()},
                complex={k: np.ascontiguousarray(v).ravel() for k, v in cplx.items()})


def merit_of(keys, targets, n, d):
    if isinstance(keys, str):
        return merit_of_spec(sm.compile_merit_spec(keys), n, d)
    spec = sm.MeritSpec()
    for angle, curve in keys:
        spec.add_key(angle, curve)
    for t in targets:
        (key, wl, y, tol, kind, transform, nf, band, phase, passes, weight, count_norm, integral) = t
        spec.add_target(key, np.asarray(wl, float), np.asarray(y, float), np.asarray(tol, float), kind, transform,
                        nf, band=None if band is None else np.asarray(band, float), phase=phase,
                        differential_passes=passes, weight=weight, count_norm=count_norm, integral=integral)
    return merit_of_spec(spec, n, d)


def merit_of_spec(spec, n, d):
    s = sim_dict(n, d)
    curves = sm.SimCurves(s["angles"], s["wavelengths"], s["total_d"], s["n_front"], s["n_back"])
    for c, row in s["rows"].items():
        curves.set_curve(c, row)
    for c, z in s["complex"].items():
        curves.set_complex(c, z)
    return spec.merit(curves, MISSING)


def insert(n, d, film, depth, delta):
    row = film + 1
    return (np.concatenate([n[:row + 1], [SEED, n[row]], n[row + 1:]]),
            np.concatenate([d[:row], [depth, delta, d[row] - depth], d[row + 1:]]))


def target(key, y=0.1, tol=0.05, kind="e", transform="linear", nf=1.0, band=None, phase=False, passes=None,
           weight=1.3, count_norm=None, integral=False, wl=WL):
    k = len(wl)
    return (key, list(wl), [y] * k if np.isscalar(y) else list(y), [tol] * k, kind, transform, nf,
            None if band is None else [band] * k, phase, passes, weight, count_norm, integral)


def scan(keys, targets, live=True, **kw):
    n_grid = np.tile(STACK_N, (WL.size, 1))
    sim = sim_dict(STACK_N, STACK_D) if live else None
    spec = keys if isinstance(keys, str) else (keys, targets)
    (film, depth, z), p, gain = hooks.needle_scan(n_grid, STACK_D, WL, ANGLES, spec,
                                                  np.full(WL.size, SEED), sim=sim, step=STEP, **kw)
    return film.astype(int), depth, p, gain


def fd_half_slope(keys, targets, film, depth):
    m = [merit_of(keys, targets, *insert(STACK_N, STACK_D, film, depth, k * H_NM)) for k in range(3)]
    return 0.5 * (-3.0 * m[0] + 4.0 * m[1] - m[2]) / (2.0 * H_NM)


# (keys, targets): one demand family per case; angles 0 and 50 degrees so that
# s and p differ on the oblique key.
CASES = {
    "Rs oblique": ([(50.0, "Rs")], [target(0)]),
    "Rp oblique": ([(50.0, "Rp")], [target(0)]),
    "Ru normal": ([(0.0, "Ru")], [target(0)]),
    "Ru oblique": ([(50.0, "Ru")], [target(0, y=0.05)]),
    "Tu oblique": ([(50.0, "Tu")], [target(0, y=0.97, weight=0.7)]),
    "Ts normal": ([(0.0, "Ts")], [target(0, y=0.95)]),
    "Au oblique": ([(50.0, "Au")], [target(0, y=0.0, tol=0.01)]),
    "Rs+Rp+Tu": ([(50.0, "Rs"), (50.0, "Rp"), (0.0, "Tu")],
                 [target(0, y=0.2), target(1, y=0.02), target(2, y=0.9, nf=2.0)]),
    "integral Ru oblique": ([(50.0, "Ru")], [target(0, y=[0.02, 0.05, 0.08], integral=True)]),
    "kind b Rp oblique": ([(50.0, "Rp")], [target(0, y=0.01, kind="b")]),
    "phase Rs oblique": ([(50.0, "Rs")], [target(0, y=1.0, tol=0.3, transform="phase", phase=True)]),
    "phase Tp oblique": ([(50.0, "Tp")], [target(0, y=-0.5, tol=0.2, transform="phase", phase=True)]),
    "count_norm Rs": ([(0.0, "Rs")], [target(0, count_norm=3.0)]),
    # Differential phase: the reference grows with the needle's own thickness.
    "differential phase Rs oblique": ([(50.0, "Rs")],
                                      [target(0, y=0.5, tol=0.3, transform="phase", phase=True, passes=1.0)]),
    "differential phase Tp normal": ([(0.0, "Tp")],
                                     [target(0, y=-0.4, tol=0.2, transform="phase", phase=True, passes=2.0)]),
    "integral differential phase Ts": ([(50.0, "Ts")], [target(0, y=[0.1, 0.2, 0.3], tol=0.2, transform="phase",
                                                               phase=True, passes=1.0, integral=True)]),
}


def colour_doc(curve, angle):
    return json.dumps({"color": [dict(curve=curve, angle=angle, illuminant="D65", observer="1931_2deg",
                                      quantity="Lab", reference=[40, 5, -5], distance="DeltaE76", weight=0.8)]})


# Colour demands fold into per-point derivatives; an unpolarised curve gives
# half of each to s and to p.
for curve in ("Rs", "Ru", "Tu"):
    CASES[f"colour {curve} oblique"] = (colour_doc(curve, 50.0), None)


@pytest.mark.parametrize("case", sorted(CASES))
def test_needle_value_is_half_the_merit_slope(case):
    keys, targets = CASES[case]
    film, depth, p, gain = scan(keys, targets)
    assert p.size > 6
    pick = np.linspace(0, p.size - 1, 6).astype(int)
    fd = np.array([fd_half_slope(keys, targets, film[i], depth[i]) for i in pick])
    assert np.max(np.abs(fd)) > 1e-3, "the case must move the merit"
    np.testing.assert_allclose(p[pick] + gain, fd, rtol=0, atol=RTOL_FD * np.max(np.abs(fd)),
                               err_msg=f"{case}: sites {list(zip(film[pick], depth[pick]))}")


def test_seed_equal_to_host_gives_the_host_thickness_slope():
    """A seed with the host's own index thickens the host wherever it goes: the
    needle value is the same at every site of that host and is half the
    merit's slope with respect to the host's thickness."""
    keys, targets = CASES["Rs+Rp+Tu"]
    n_grid = np.tile(STACK_N, (WL.size, 1))
    host = 1  # the 1.46 film
    (film, depth, z), p, gain = hooks.needle_scan(n_grid, STACK_D, WL, ANGLES, (keys, targets),
                                                  np.full(WL.size, STACK_N[host + 1]),
                                                  sim=sim_dict(STACK_N, STACK_D), step=STEP)
    inside = p[film.astype(int) == host]
    assert inside.size >= 5
    # Same value at every depth, up to the rounding of the field products.
    np.testing.assert_allclose(inside, inside[0], rtol=1e-10)
    m = []
    for k in range(3):
        d = STACK_D.copy()
        d[host + 1] += k * H_NM
        m.append(merit_of(keys, targets, STACK_N, d))
    slope = (-3.0 * m[0] + 4.0 * m[1] - m[2]) / (2.0 * H_NM)
    assert inside[0] == pytest.approx(0.5 * slope, rel=RTOL_FD)


# ------------------------------------------------------------ the fold itself

GRID_A = [0.0, 30.0]
GRID_W = [500.0, 550.0, 600.0]


def fold(keys, targets, sim=None, angles=GRID_A, wl=GRID_W):
    return hooks.needle_fold((keys, targets), angles, wl, sim)


def flat_sim(values, angles=GRID_A, wl=GRID_W, phase=None):
    """Every stored curve equal to `values` (one per point) or a constant."""
    n = len(angles) * len(wl)
    row = np.broadcast_to(np.asarray(values, float), (n,)).copy()
    rows = {c: row for c in ("Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "RBs", "RBp", "RBu", "TBs", "TBp", "TBu")}
    z = np.exp(1j * (phase if phase is not None else 0.0)) * np.ones(n)
    cplx = {c: z for c in ("Rs", "Rp", "Ts", "Tp", "RBs", "RBp", "TBs", "TBp")}
    return dict(angles=list(angles), wavelengths=list(wl), total_d=0.0, n_front=1.0, n_back=1.5, rows=rows,
                complex=cplx)


def tgt(key, wl, y, tol=0.1, weight=1.0, **kw):
    return target(key, y=y, tol=tol, weight=weight, wl=np.asarray(wl, float), **kw)


def test_empty_spec_folds_to_zeros():
    f = fold([], [])
    for pol in ("s", "p"):
        for name, value in f[pol].items():
            arrays = value if isinstance(value, tuple) else (value,)
            for a in arrays:
                np.testing.assert_array_equal(a, np.zeros(6), err_msg=f"{pol} {name}")
    np.testing.assert_array_equal(f["gain_shift"], np.zeros((2, 4)))


def test_demands_at_one_point_average_by_weight():
    # Weights nf^2 / tol^2 x weight: 100 and 300; target (0.1 x 100 + 0.3 x 300) / 400.
    f = fold([(30.0, "Rs")], [tgt(0, [550.0], 0.1, weight=1.0), tgt(0, [550.0], 0.3, weight=3.0)])
    t, w = f["s"]["r"]
    j = 1 * 3 + 1
    assert w[j] == pytest.approx(400.0)
    assert t[j] == pytest.approx(0.25)
    assert np.count_nonzero(w) == 1
    np.testing.assert_array_equal(f["p"]["r"][1], np.zeros(6))


def test_finer_demand_grid_and_ties_go_to_the_first_candidate():
    # Key angle 15 is halfway between 0 and 30: angle 0. Demand wavelengths 525
    # (halfway: 500) and 590 (600), plus 510 (500): two points land on 500.
    f = fold([(15.0, "Rp")], [tgt(0, [510.0, 525.0, 590.0], [0.2, 0.4, 0.6])])
    t, w = f["p"]["r"]
    np.testing.assert_allclose(w, [200.0, 0.0, 100.0, 0.0, 0.0, 0.0])
    np.testing.assert_allclose(t[[0, 2]], [0.3, 0.6])


def test_unpolarised_demand_splits_between_s_and_p():
    f = fold([(0.0, "Tu")], [tgt(0, GRID_W, 0.9, weight=2.0)])
    for pol in ("s", "p"):
        t, w = f[pol]["t"]
        np.testing.assert_allclose(w[:3], 100.0)  # half of 2 x 1 / 0.1^2
        np.testing.assert_allclose(t[:3], 0.9)


@pytest.mark.parametrize(
    "kind, band, sim_value, expected_target, expected_weight",
    [
        # a: only a value below the target counts; above it the point drops.
        ("a", None, 0.5, None, None),
        ("a", None, 0.1, 0.3, 100.0),
        ("b", None, 0.1, None, None),
        # r with a band of 0.02: residual 0.05 aims at the near band edge.
        ("r", 0.02, 0.35, 0.32, 100.0),
        ("r", 0.02, 0.31, None, None),
        # r without a band: the tolerance (0.1) takes its place.
        ("r", None, 0.35, None, None),
        ("r", None, 0.45, 0.4, 100.0),
        # c inside the band: weighted by the band, centre target.
        ("c", 0.05, 0.33, 0.3, 400.0),
        ("c", 0.05, 0.45, 0.35, 100.0),
    ],
)
def test_kinds_with_simulated_curves(kind, band, sim_value, expected_target, expected_weight):
    keys, targets = [(0.0, "Rs")], [tgt(0, [550.0], 0.3, kind=kind, band=band)]
    t, w = fold(keys, targets, flat_sim(sim_value))["s"]["r"]
    if expected_target is None:
        np.testing.assert_array_equal(w, np.zeros(6))
    else:
        assert w[1] == pytest.approx(expected_weight)
        assert t[1] == pytest.approx(expected_target)
    # Without simulated curves every kind folds as an exact demand.
    t0, w0 = fold(keys, targets)["s"]["r"]
    assert (w0[1], t0[1]) == pytest.approx((100.0, 0.3))


@pytest.mark.parametrize("transform, kept", [("phase", True), ("linear", False)])
def test_phase_residual_wraps_only_with_the_phase_transform(transform, kept):
    # Simulated phase 3 against a target of -1: the residual 4 wraps to
    # 4 - 2 pi < 0 under the phase transform, so kind a keeps the point.
    f = fold([(0.0, "Rs")], [tgt(0, [550.0], -1.0, kind="a", phase=True, transform=transform)],
             flat_sim(0.2, phase=3.0))
    w = f["s"]["phi0"][1]
    assert (w[1] > 0) == kept


def test_integral_demand_met_on_average_has_no_gradient():
    values = np.array([0.1, 0.2, 0.3, 0.15, 0.25, 0.35])
    # Mean of the simulated 0.1, 0.2, 0.3 is 0.2 = mean target.
    f = fold([(0.0, "Rs")], [tgt(0, GRID_W, [0.25, 0.2, 0.15], integral=True)], flat_sim(values))
    t, w = f["s"]["r"]
    np.testing.assert_allclose(t[:3], values[:3], rtol=1e-12)
    np.testing.assert_allclose(w[:3], 100.0 / 9.0)


@pytest.mark.parametrize(
    "curve, phase, transform, message",
    [
        ("Rs", False, "log", "needle pass requires linear-normalized targets; got Log"),
        ("Rs", True, "log", "phase demands need linear/phase normalization; got Log"),
        ("Tp", True, "complex", "phase demands need linear/phase normalization; got Complex"),
    ],
)
def test_routing_errors(curve, phase, transform, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        fold([(0.0, curve)], [tgt(0, [550.0], 0.5, phase=phase, transform=transform)])


def test_empty_grid_with_demands_is_refused():
    with pytest.raises(ValueError, match="^needle targets need a non-empty angle and wavelength grid$"):
        fold([(0.0, "Rs")], [tgt(0, [550.0], 0.5)], wl=[])
    f = fold([], [], wl=[])
    assert f["s"]["r"][0].size == 0


def test_colour_deposits_per_polarisation():
    wl = list(np.arange(380.0, 781.0, 20.0))
    sim = flat_sim(np.tile(np.linspace(0.1, 0.4, len(wl)), 2), wl=wl)
    g = {}
    for curve in ("Rs", "Ru"):
        f = hooks.needle_fold(colour_doc(curve, 0.0), GRID_A, wl, sim)
        g[curve] = (f["s"]["grads_r"], f["p"]["grads_r"])
    # Same rows for Rs and Ru: the same derivatives, whole on s for Rs, half
    # on each polarisation for Ru.
    assert np.max(np.abs(g["Rs"][0])) > 0
    np.testing.assert_array_equal(g["Rs"][1], 0.0)
    np.testing.assert_allclose(g["Ru"][0], 0.5 * g["Rs"][0], rtol=1e-15)
    np.testing.assert_allclose(g["Ru"][1], 0.5 * g["Rs"][0], rtol=1e-15)
    # Without simulated curves colour demands are left out.
    f = hooks.needle_fold(colour_doc("Rs", 0.0), GRID_A, wl, None)
    np.testing.assert_array_equal(f["s"]["grads_r"], 0.0)


def test_spectral_inputs_fold_without_curves_and_copy_the_grid():
    # sin((30 x pi) / 180) in 64-bit arithmetic, the product with pi first.
    keys, targets = [(30.0, "Ru")], [tgt(0, GRID_W, 0.2, kind="a")]
    sin_angles, wl, angles, folded, n_targets = hooks.spectral_inputs((keys, targets), GRID_A, GRID_W)
    assert list(sin_angles) == [0.0, 0.49999999999999994]
    assert list(wl) == GRID_W and list(angles) == GRID_A and n_targets == 1
    # Kind a folds as an exact demand without curves, half to each polarisation.
    for pol in ("s", "p"):
        t, w = folded[pol]["r"]
        np.testing.assert_allclose(w[3:], 50.0)
        np.testing.assert_allclose(t[3:], 0.2)
    with pytest.raises(ValueError, match="^needle pass requires linear-normalized targets; got Log$"):
        hooks.spectral_inputs(([(0.0, "Rs")], [tgt(0, GRID_W, 0.2, transform="log")]), GRID_A, GRID_W)


# ------------------------------------------------------- nearest grid points

def brute_nearest(xs, v):
    """The first index of the smallest |x - v|; a NaN distance never wins; 0 when none is a number."""
    best, best_d = 0, None
    for i, x in enumerate(xs):
        d = abs(x - v)
        if d == d and (best_d is None or d < best_d):
            best, best_d = i, d
    return best


_RNG = np.random.default_rng(7)
_SORTED = np.sort(np.concatenate([_RNG.uniform(380.0, 780.0, 300), np.repeat(_RNG.uniform(380.0, 780.0, 20), 3)]))
NEAREST_CASES = {
    # Repeated entries; queries on the entries and halfway between them.
    "integers with repeats": (np.sort(_RNG.integers(0, 20, 40)).astype(float), np.arange(-2.0, 23.0, 0.5)),
    "random with repeats": (_SORTED, np.concatenate([_RNG.uniform(370.0, 790.0, 400), _SORTED,
                                                     0.5 * (_SORTED[1:] + _SORTED[:-1])])),
    # Distances that round to the same value: 500 - 1e-20 == 500 - 2e-20.
    "rounding ties": (np.array([1e-20, 2e-20, 3e-20, 1000.0]), np.array([500.0, 499.99999999999994, 1000.0, -1.0])),
    "large magnitudes": (np.array([0.0, 1.0, 2.0, 1e17, 1e17 + 16.0, 1e300]),
                         np.array([5e16, 1e17 + 8.0, 1e300, -1e300, 1.5, 1.7e308])),
    # Lists the bisection cannot take: the scan's answer still.
    "unsorted": (np.array([5.0, 1.0, 3.0, 3.0, 0.0]), np.arange(-1.0, 7.0, 0.5)),
    "nan entry": (np.array([1.0, np.nan, 3.0, 4.0]), np.array([0.0, 2.0, 2.5, np.nan])),
    "nan first": (np.array([np.nan, 1.0, 2.0]), np.array([0.0, 1.5, 5.0])),
    "infinite entries": (np.array([-np.inf, 0.0, 1.0, np.inf]), np.array([np.inf, -np.inf, 0.5, 1e308, np.nan])),
    "queries not finite": (np.array([1.0, 2.0, 3.0]), np.array([np.nan, np.inf, -np.inf])),
    "one entry": (np.array([3.0]), np.array([-1.0, 3.0, 9.0, np.nan])),
    "no entry": (np.array([]), np.array([1.0])),
}


@pytest.mark.parametrize("case", sorted(NEAREST_CASES))
def test_nearest_grid_point_is_the_brute_force_one(case):
    xs, vs = NEAREST_CASES[case]
    got = hooks.nearest_indices(xs, vs)
    # Python floats: inf - inf is a NaN without a warning.
    np.testing.assert_array_equal(got, [brute_nearest(list(map(float, xs)), float(v)) for v in vs], err_msg=case)

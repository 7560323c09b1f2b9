"""Needle synthesis. One needle pass over a 30-film stack (a site every 2 nm,
200 wavelengths, 2 angles, demands on Rs, Rp, Ts and Tp) against the
finite-difference needle written with this library's own solver in the same
run: the stack re-solved with a thin seed layer inserted at each site and the
merit differenced. Rates are sites per second, all threads. Then the whole
broadband antireflection design run (400-700 nm, H and L films, from one
300 nm L layer on glass), timed, its final merit printed beside the time and
the best single-layer merit, against a single-layer thickness sweep. Between
them, the fold of one 200,000-point demand onto as many wavelengths against
the same nearest-point sums in NumPy."""

import json
import time

import numpy as np

from quorvel import _testhooks as hooks
from quorvel._quorvel import _smatrix as sm
from run import best_rate, hl_stack, with_needle

N_FILMS = 30
N_WAVS = 200
ANGLES = np.array([0.0, 45.0])
STEP_NM = 2.0
SEED = 1.65 + 0.0j
DELTA_NM = 1e-4  # thickness of the inserted layer in the finite-difference reference
CURVES = ("Rs", "Rp", "Ts", "Tp")
TARGETS = {"Rs": 0.02, "Rp": 0.02, "Ts": 0.97, "Tp": 0.97}
TOL = 0.01


def _stack():
    return hl_stack(N_FILMS, 5)


def _spec(wl):
    keys = [(float(a), c) for a in ANGLES for c in CURVES]
    targets = [(k, list(wl), [TARGETS[c]] * wl.size, [TOL] * wl.size, "e", "linear", 1.0, None, False, None, 1.0,
                None, False) for k, (_, c) in enumerate(keys)]
    return keys, targets


def _merit(wl, n, d):
    """Sum over angles, curves and wavelengths of ((Q - target) / tol)^2."""
    r = sm.Solver(wl, ANGLES, n, len(n), thicknesses=d).solve(0xF)
    return sum(float(np.sum(((r[c] - TARGETS[c]) / TOL) ** 2)) for c in CURVES)


def _fd_pass(wl, n, d, sites):
    """Half the merit's slope at each site, one re-solve per site."""
    base = _merit(wl, n, d)
    out = np.empty(len(sites))
    for k, (film, depth) in enumerate(sites):
        row = film + 1
        n2, d2 = with_needle(n, d, row, depth, SEED, DELTA_NM)
        out[k] = 0.5 * (_merit(wl, n2, d2) - base) / DELTA_NM
    return out


def run():
    n, d = _stack()
    wl = np.linspace(400.0, 800.0, N_WAVS)
    spec = _spec(wl)
    n_grid = np.tile(n, (N_WAVS, 1))
    seed = np.full(N_WAVS, SEED)

    def analytic():
        return hooks.needle_scan(n_grid, d, wl, ANGLES, spec, seed, step=STEP_NM)

    (film, depth, _), p, _ = analytic()
    n_sites = p.size
    pick = np.arange(0, n_sites, 50)
    ref_sites = [(int(film[i]), float(depth[i])) for i in pick]
    # Sanity: the pass agrees with the finite difference (first order in DELTA_NM).
    fd = _fd_pass(wl, n, d, ref_sites)
    assert np.abs(p[pick] - fd).max() < 1e-3 * np.abs(fd).max()

    rows = [(
        f"needle pass ({N_FILMS} films, {n_sites} sites, {N_WAVS} wl x {ANGLES.size} angles, s+p)",
        best_rate(analytic, n_sites, repeat=3, min_time=0.0),
        "re-solve with a thin layer at each site",
        best_rate(lambda: _fd_pass(wl, n, d, ref_sites), len(ref_sites), repeat=2, min_time=0.0),
        "sites/s",
    )]
    return rows + run_fold() + run_design()


FOLD_POINTS = 200_000


def run_fold():
    """One demand of FOLD_POINTS wavelengths folded onto a grid of as many:
    against the same nearest-point sums in NumPy (searchsorted, bincount)."""
    wl = np.linspace(400.0, 800.0, FOLD_POINTS)
    spec = sm.MeritSpec()
    k = spec.add_key(0.0, "Rs")
    spec.add_target(k, wl, np.full(wl.size, 0.02), np.full(wl.size, TOL), "e", "linear", 1.0)
    angle = np.array([0.0])

    def numpy_fold():
        hi = np.clip(np.searchsorted(wl, wl), 1, wl.size - 1)
        j = np.where(np.abs(wl - wl[hi - 1]) <= np.abs(wl[hi] - wl), hi - 1, hi)
        return np.bincount(j, weights=np.full(wl.size, 1.0 / TOL**2), minlength=wl.size)

    folded = sm.build_needle_targets(spec, angle, wl)["s"]["r"]["weights"]
    assert np.array_equal(folded, numpy_fold())
    return [(
        f"needle fold ({FOLD_POINTS} demand points on {FOLD_POINTS} wavelengths)",
        best_rate(lambda: sm.build_needle_targets(spec, angle, wl), 1, repeat=3, min_time=0.0),
        "nearest-point sums in NumPy",
        best_rate(numpy_fold, 1, repeat=3, min_time=0.0),
        "folds/s",
    )]


AR_WL = np.arange(400.0, 701.0, 10.0)
AR_TOL = 0.01


def _ar_spec():
    return json.dumps({"spectral": [dict(wavelengths=list(AR_WL), values=[0.0] * AR_WL.size,
                                         tolerances=[AR_TOL] * AR_WL.size, angle=0.0, polarization="u",
                                         spectral="R")]})


def _ar_run():
    return hooks.design_run(1.0, 1.52, [("L", 1.46, 300.0, True, True)], _ar_spec(), np.array([0.0]), AR_WL,
                            {"L": ("H", 2.1), "H": ("L", 1.46)},
                            dict(max_macro_cycles=8, needles_per_cycle=2, max_film_layers=20,
                                 thin_layer_policy="clamp_up_final"), None, None)


def _single_layer_sweep():
    best = np.inf
    for t in np.arange(1.0, 400.0, 0.25):
        n = np.array([1.0, 1.46, 1.52], complex)
        r = sm.Solver(AR_WL, np.array([0.0]), n, 3, thicknesses=np.array([0.0, t, 0.0])).solve(0x3F)
        best = min(best, float(np.sum((0.5 * (r["Rs"] + r["Rp"]) / AR_TOL) ** 2)))
    return best


def run_design():
    t0 = time.perf_counter()
    out = _ar_run()
    seconds = time.perf_counter() - t0
    single = _single_layer_sweep()
    return [(
        f"AR design run 400-700 nm: {seconds:.3f} s, final merit {out[1]:.4g} ({out[2]} layers) vs single layer {single:.4g}",
        best_rate(_ar_run, 1, repeat=2, min_time=0.0),
        "single-layer thickness sweep (1596 solves)",
        best_rate(_single_layer_sweep, 1, repeat=2, min_time=0.0),
        "runs/s",
    )]

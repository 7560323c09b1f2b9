"""Synthesis merit: MeritSpec.merit and MeritSpec.residuals of a 20-target
MeritSpec on 1000 wavelengths x 3 angles (targets off the simulated grid,
interpolated, and on it, read directly), against the same residuals written
with NumPy (np.interp per target, vectorised residual rules) in the same run."""

import numpy as np
from run import best_rate  # bench/run.py, the runner that loads this module

from quorvel._quorvel import _smatrix as sm

ANGLES = np.array([0.0, 30.0, 60.0])
WL = np.linspace(400.0, 900.0, 1000)
N_TARGETS = 20
CURVES = ["Rs", "Rp", "Ts", "Tp", "Ru"]


def fixture():
    rng = np.random.default_rng(17)
    sim = sm.SimCurves(ANGLES, WL)
    rows = {}
    for c in CURVES:
        rows[c] = rng.uniform(0.05, 0.9, ANGLES.size * WL.size)
        sim.set_curve(c, rows[c])
    spec = sm.MeritSpec()
    targets = []
    for j in range(N_TARGETS):
        angle = float(ANGLES[j % 3])
        curve = CURVES[j % len(CURVES)]
        k = spec.add_key(angle, curve)
        if j % 4 == 0:  # a stretch of the simulated grid: read without interpolation
            wl = WL[100:900].copy()
        else:
            wl = np.sort(rng.uniform(410.0, 890.0, 500))
        y = rng.uniform(0.1, 0.8, wl.size)
        tol = np.full(wl.size, 0.02)
        kind = "r" if j % 2 else "e"
        band = np.full(wl.size, 0.01) if kind == "r" else None
        spec.add_target(k, wl, y, tol, kind, "linear", 1.3, band=band, weight=1.0 + j % 3)
        targets.append((int(np.argmin(np.abs(ANGLES - angle))), curve, wl, y, tol, kind, band, 1.0 + j % 3))
    return spec, sim, rows, targets


def numpy_residuals(rows, targets):
    out = []
    for a, curve, wl, y, tol, kind, band, weight in targets:
        v = np.interp(wl, WL, rows[curve][a * WL.size:(a + 1) * WL.size])
        g = v * 1.3 - y
        if kind == "e":
            r = g / tol
        else:
            excess = np.abs(g) - band
            r = np.where(excess <= 0, 0.0, excess / tol)
        out.append(np.sqrt(weight) * r)
    return np.concatenate(out)


def run():
    spec, sim, rows, targets = fixture()
    ours = spec.residuals(sim)
    ref = numpy_residuals(rows, targets)
    assert ours.shape == ref.shape
    assert np.allclose(ours, ref, rtol=1e-12, atol=1e-12)
    assert abs(spec.merit(sim, 1e6) - float(np.sum(ref**2))) <= 1e-9 * float(np.sum(ref**2))
    n = spec.n_residuals()
    return [
        ("MeritSpec.merit, 20 targets on 1000 wl x 3 angles", best_rate(lambda: spec.merit(sim, 1e6), n),
         "NumPy interp + residual rules", best_rate(lambda: float(np.sum(numpy_residuals(rows, targets) ** 2)), n),
         "residuals/s"),
        ("MeritSpec.residuals, same spec", best_rate(lambda: spec.residuals(sim), n),
         "NumPy interp + residual rules", best_rate(lambda: numpy_residuals(rows, targets), n), "residuals/s"),
    ]

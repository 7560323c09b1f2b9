"""Needle targets folded from a merit specification, and the needle pass scan
over them: the summed needle value must be half the slope of the merit
itself, which is checked here against finite differences of the merit with a
thin layer of the seed inserted and the stack re-solved by the public Solver
(MeritSpec.merit on the SimCurves built from the solution)."""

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
    spec = sm.MeritSpec()
    for angle, curve in keys:
        spec.add_key(angle, curve)
    for t in targets:
        (key, wl, y, tol, kind, transform, nf, band, phase, passes, weight, count_norm, integral) = t
        spec.add_target(key, np.asarray(wl, float), np.asarray(y, float), np.asarray(tol, float), kind, transform,
                        nf, band=None if band is None else np.asarray(band, float), phase=phase,
                        differential_passes=passes, weight=weight, count_norm=count_norm, integral=integral)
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
    (film, depth, z), p, gain = hooks.needle_scan(n_grid, STACK_D, WL, ANGLES, (keys, targets),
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
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_needle_value_is_half_the_merit_slope(case):
    keys, targets = CASES[case]
    film, depth, p, gain = scan(keys, targets)
    assert p.size > 6
    pick = np.linspace(0, p.size - 1, 6).astype(int)
    fd = np.array([fd_half_slope(keys, targets, film[i], depth[i]) for i in pick])
    np.testing.assert_allclose(p[pick] + gain, fd, rtol=0, atol=RTOL_FD * np.max(np.abs(fd)),
                               err_msg=f"{case}: sites {list(zip(film[pick], depth[pick]))}")

"""Needle function of a 40-layer stack on 200 wavelengths at 1000 depths
(reflectance and transmittance channels, s and p), against the
finite-difference needle computed with this library's own solver in the same
run: one re-solve of the stack with a thin needle layer inserted per depth.
On one thread at normal and at oblique incidence.
Rates are (point, depth) evaluations per second, all threads and on one
thread (a child process pinned to one CPU before the worker pool exists, as
in bench_smatrix.py)."""

import json
import os
import subprocess
import sys

import numpy as np

from quorvel._quorvel import _smatrix as sm
from run import best_rate, hl_stack, with_needle

N_FILMS = 40
N_WAVS = 200
N_DEPTHS = 1000
NEEDLE = 1.65 + 0.0j
DELTA_NM = 1e-4  # thickness of the inserted layer in the finite-difference reference
RS_RP_TS_TP = 0xF
ONE_THREAD_ANGLES = (0.0, 30.0)  # degrees


def _stack():
    return hl_stack(N_FILMS, 3)


def _fd_needle(wl, angle, n, d, z_grid, targets):
    """Weighted-residual derivative by re-solving with a needle at each depth."""
    base = sm.Solver(wl, angle, n, len(n), thicknesses=d).solve(RS_RP_TS_TP)
    tops = np.concatenate([[0.0], np.cumsum(d[1:-1])])
    out = np.empty((4, len(wl), len(z_grid)))
    for k, z in enumerate(z_grid):
        h = min(int(np.searchsorted(tops, z, side="right")), N_FILMS)
        depth = z - tops[h - 1]
        n2, d2 = with_needle(n, d, h, depth, NEEDLE, DELTA_NM)
        res = sm.Solver(wl, angle, n2, len(n2), thicknesses=d2).solve(RS_RP_TS_TP)
        for i, key in enumerate(("Rs", "Rp", "Ts", "Tp")):
            q0 = base[key][0]
            out[i, :, k] = (q0 - targets[i]) * (res[key][0] - q0) / DELTA_NM
    return out


def measure(angle_deg):
    """(analytic, finite-difference) rates on this process's CPUs at one
    angle of incidence (degrees)."""
    n, d = _stack()
    wl = np.linspace(400.0, 800.0, N_WAVS)
    z = np.linspace(0.0, d.sum(), N_DEPTHS)
    angle = np.array([float(angle_deg)])
    solver = sm.Solver(wl, angle, n, len(n), thicknesses=d)
    needle = np.full(N_WAVS, NEEDLE)
    targets = np.array([0.05, 0.05, 0.95, 0.95])

    def analytic():
        return solver.needle_gradient(needle, z, sm.NREQ_P | sm.NREQ_P_T, targets_r=targets[:1],
                                      targets_t=targets[2:3])

    # The reference costs one full solve per depth; time it on a subset.
    z_ref = z[::20]
    work = N_WAVS * N_DEPTHS
    ref_work = N_WAVS * len(z_ref)

    # Sanity: the analytic needle agrees with the finite difference.
    got = analytic()
    fd = _fd_needle(wl, angle, n, d, z_ref, targets)
    scale = np.abs(fd).max()
    assert np.abs(got["P_s"][:, ::20] - fd[0]).max() < 1e-3 * scale
    assert np.abs(got["P_T_p"][:, ::20] - fd[3]).max() < 1e-3 * scale

    return (best_rate(analytic, work, repeat=3, min_time=0.0),
            best_rate(lambda: _fd_needle(wl, angle, n, d, z_ref, targets), ref_work, repeat=2, min_time=0.0))


def run():
    cpu = sorted(os.sched_getaffinity(0))[-1]
    proc = subprocess.run([sys.executable, __file__, "--one-thread", str(cpu)], capture_output=True, text=True,
                          check=True, env=dict(os.environ))
    single = json.loads(proc.stdout.strip().splitlines()[-1])
    multi = measure(0.0)
    label = f"needle_gradient R,T s+p ({N_FILMS} layers x {N_WAVS} wl x {N_DEPTHS} z)"
    ref = "finite-difference needle (one solve per depth)"
    rows = [(label, multi[0], ref, multi[1], "point-depths/s")]
    # At normal incidence s and p coincide (both are computed once); the
    # oblique row measures the general case.
    for angle in ONE_THREAD_ANGLES:
        a, r = single[str(angle)]
        at = "" if angle == 0 else f", {angle:g} deg"
        rows.append((label + at + ", 1 thread", a, ref + ", 1 thread", r, "point-depths/s"))
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one-thread":
        os.sched_setaffinity(0, {int(sys.argv[2])})
        print(json.dumps({str(angle): measure(angle) for angle in ONE_THREAD_ANGLES}))

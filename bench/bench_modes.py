"""Guided-mode search: a 200 x 200 landscape of a 20-layer stack (points per
second) on all threads and on one thread, against a NumPy S-matrix cascade
vectorised over the same grid in the same run; and find_eigenmodes end to end
(scan, minima, refinement of every minimum) against the scan alone."""

import numpy as np
from run import best_rate

from quorvel import _testhooks
from quorvel._quorvel import _smatrix as sm

LAM = 633.0
POINTS = (200, 200)
BOX = (1.0, 2.3, -0.02, 0.03)


def _stack():
    # A 20-film high/low stack on glass, ambient air.
    n = np.array([1.0] + [2.3 + 1e-4j, 1.46] * 10 + [1.52], complex)
    d = np.array([0.0] + [68.0, 108.0] * 10 + [0.0])
    return n, d, np.zeros(22, np.int32), np.zeros(22)


def _numpy_landscape(n, d, neff, pol):
    """1/|r|^2 at every n_eff by a star-product cascade over the layers."""
    k0 = 2 * np.pi / LAM
    cos = np.sqrt(1 - (neff[None, :] / n[:, None]) ** 2)
    cos = np.where(cos.imag < 0, -cos, cos)
    eta = n[:, None] * cos if pol == 0 else n[:, None] / cos
    rf, tb, tf, rb = (np.zeros_like(neff), np.ones_like(neff), np.ones_like(neff), np.zeros_like(neff))
    for j in range(1, len(n)):
        g = 1 / (eta[j - 1] + eta[j])
        r, t, r2, t2 = (eta[j - 1] - eta[j]) * g, 2 * eta[j - 1] * g, (eta[j] - eta[j - 1]) * g, 2 * eta[j] * g
        D = 1 / (1 - rb * r)
        rf, tf, tb, rb = rf + tb * r * tf * D, t * tf * D, tb * t2 * D, r2 + t * rb * t2 * D
        if j < len(n) - 1:
            x = k0 * n[j] * cos[j] * d[j]
            ph = np.exp(1j * x.real - np.abs(x.imag))
            tf, tb, rb = tf * ph, tb * ph, rb * ph * ph
    return 1 / np.abs(rf) ** 2


def run():
    n, d, rt, rv = _stack()
    args = (n, d, rt, rv, LAM, 0, *BOX, *POINTS)
    work = POINTS[0] * POINTS[1]
    re, im, _ = sm.scan_landscape(*args)
    grid = (np.asarray(re)[None, :] + 1j * np.asarray(im)[:, None]).ravel()
    numpy_rate = best_rate(lambda: _numpy_landscape(n, d, grid, 0), work)
    solver = sm.Solver(np.array([LAM]), np.array([0.0]), n, 22, d)
    box = ((BOX[0], BOX[1]), (BOX[2], BOX[3]))
    return [
        ("scan_landscape 200x200, 20 films (all threads)", best_rate(lambda: sm.scan_landscape(*args), work),
         "NumPy cascade", numpy_rate, "points/s"),
        ("scan_landscape 200x200, 20 films (1 thread)",
         best_rate(lambda: _testhooks.scan_landscape_serial(*args), work), "NumPy cascade", numpy_rate, "points/s"),
        ("Solver.find_eigenmodes 200x200, refined", best_rate(lambda: solver.find_eigenmodes(*box), 1),
         "Solver.landscape alone", best_rate(lambda: solver.landscape(*box, *POINTS, 0), 1), "calls/s"),
    ]

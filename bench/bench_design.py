"""Thickness refinement of a 20-film two-material stack (n = 2.35 / 1.46 on
glass 1.52) against a broadband reflectance target: the unpolarised
reflectance of a reference design of the same materials at 200 wavelengths
from 420 to 780 nm, at 0 and 45 degrees (tolerance 0.01).

Ours: one refinement with "trf" and the analytic deposit Jacobian, and the
same with central differences. Reference: scipy.optimize.least_squares
(method="trf", its own 2-point finite differences) driving a vectorised NumPy
transfer-matrix model of the same stack. Both start from the same point
(the reference design with every thickness moved by up to 5 %), use the
same bounds and tolerances and must reach the same final merit (the same
local minimum). Everything runs
in a child process pinned to one CPU, so both sides use one thread. Figures
are refinements per second."""

import os
import pickle
import subprocess
import sys
import time

import numpy as np

N_FILMS = 20
N_H, N_L, N_SUB = 2.35, 1.46, 1.52
WL = np.linspace(420.0, 780.0, 200)
ANGLES = np.array([0.0, 45.0])
TOL = 0.01
TOLS = dict(ftol=1e-10, xtol=1e-10, gtol=1e-10)
REPEAT = 3


def _reference():
    rng = np.random.default_rng(20)
    q = np.array([550 / (4 * (N_H if i % 2 == 0 else N_L)) for i in range(N_FILMS)])
    return q * rng.uniform(0.6, 1.8, N_FILMS)


def _target():
    return _tmm_reflectance(_reference()).reshape(ANGLES.size, WL.size)


def _spec():
    import json
    y = _target()
    return json.dumps({"spectral": [dict(wavelengths=list(WL), values=list(y[i]), tolerances=[TOL] * WL.size,
                                         angle=float(a), polarization="u", spectral="R", normalization_mode="linear")
                                    for i, a in enumerate(ANGLES)]})


def _numpy_residuals(x, y):
    # The target store puts each target on its own scale: values and
    # simulation times 1 / mean(values); tolerances as given.
    f = 1.0 / y.mean(axis=1, keepdims=True)
    return ((_tmm_reflectance(x).reshape(y.shape) - y) * f / TOL).ravel()


def _stack(d):
    films = [("H" if i % 2 == 0 else "L", np.full(WL.size, N_H if i % 2 == 0 else N_L, np.complex128), float(t), True,
              0, 0.0, True, True) for i, t in enumerate(d)]
    amb = ("air", np.ones(WL.size, np.complex128), 0.0, True, 0, 0.0, False, False)
    sub = ("glass", np.full(WL.size, N_SUB, np.complex128), 0.0, True, 0, 0.0, False, False)
    return dict(ambient=amb, substrate=sub, films=films)


def _context(jacobian):
    return dict(wavelengths=WL, angles=ANGLES, spec=_spec(), clamp_min=0.0, clamp_max=1e4,
                config=dict(optimizer="trf", jacobian=jacobian, max_iterations=2000, max_evals=10**7, **TOLS))


def _tmm_reflectance(d):
    """Unpolarised reflectance at every (angle, wavelength), angle-major, by
    characteristic matrices vectorised over the grid."""
    n = np.array([1.0] + [N_H if i % 2 == 0 else N_L for i in range(N_FILMS)] + [N_SUB], complex)
    sin0 = np.sin(np.radians(ANGLES))[:, None]
    lam = WL[None, :]
    out = []
    for pol in "sp":
        cos = np.sqrt(1 - (sin0 / n[:, None, None]) ** 2)  # (layers, angles, 1)
        eta = n[:, None, None] * cos if pol == "s" else n[:, None, None] / cos
        m11 = np.ones((ANGLES.size, WL.size), complex)
        m12 = np.zeros_like(m11)
        m21 = np.zeros_like(m11)
        m22 = np.ones_like(m11)
        for j in range(1, N_FILMS + 1):
            delta = 2 * np.pi * n[j] * d[j - 1] * cos[j] / lam
            c, s = np.cos(delta), np.sin(delta)
            a11, a12, a21, a22 = c, 1j * s / eta[j], 1j * eta[j] * s, c
            m11, m12, m21, m22 = (m11 * a11 + m12 * a21, m11 * a12 + m12 * a22, m21 * a11 + m22 * a21,
                                  m21 * a12 + m22 * a22)
        b = m11 + m12 * eta[-1]
        cc = m21 + m22 * eta[-1]
        r = (eta[0] * b - cc) / (eta[0] * b + cc)
        out.append(np.abs(r) ** 2)
    return (0.5 * (out[0] + out[1])).ravel()


def _scipy(x0):
    from scipy.optimize import least_squares

    y = _target()
    fun = lambda x: _numpy_residuals(x, y)  # noqa: E731
    best, res = np.inf, None
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        res = least_squares(fun, x0, method="trf", bounds=(0.0, 1e4), x_scale=1.0, **TOLS)
        best = min(best, time.perf_counter() - t0)
    return best, res


def _ours(x0, jacobian):
    from quorvel import _testhooks as th

    best, out = np.inf, None
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        out = th.design_refine(_stack(x0), _context(jacobian))
        best = min(best, time.perf_counter() - t0)
    return best, out


def _worker():
    from quorvel import _testhooks as th

    rng = np.random.default_rng(5)
    x0 = _reference() * rng.uniform(0.95, 1.05, N_FILMS)
    # The two models agree on the merit at the start.
    ours0 = th.design_merit(_stack(x0), _context("analytic"))
    ref0 = float(np.sum(_numpy_residuals(x0, _target()) ** 2))
    assert abs(ours0 - ref0) <= 1e-9 * ref0, (ours0, ref0)
    t_an, (_, m_an, rep_an, _) = _ours(x0, "analytic")
    t_fd, (_, m_fd, rep_fd, _) = _ours(x0, "fd")
    t_sp, res = _scipy(x0)
    m_sp = 2.0 * res.cost
    return dict(m0=ours0, t_an=t_an, t_fd=t_fd, t_sp=t_sp, m_an=m_an, m_fd=m_fd, m_sp=m_sp, it_an=rep_an["iterations"],
                ev_an=rep_an["evals"], it_fd=rep_fd["iterations"], ev_fd=rep_fd["evals"], nfev=res.nfev)


def _idlest_cpu():
    """The allowed CPU with the most idle time over a short look (the machine
    may be shared; a busy CPU would time the other load too)."""
    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    parts = line.split()
                    out[int(parts[0][3:])] = int(parts[4])
        return out
    allowed = os.sched_getaffinity(0)
    a = idle()
    time.sleep(0.5)
    b = idle()
    return max(allowed, key=lambda c: b.get(c, 0) - a.get(c, 0))


def run():
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = (f"import os, pickle, sys\nos.sched_setaffinity(0, {{{_idlest_cpu()}}})\n"
            f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
            "import bench_design\nsys.stdout.buffer.write(pickle.dumps(bench_design._worker()))\n")
    r = pickle.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, check=True, env=env).stdout)
    # The same minimum, within the stopping tolerances.
    for m in (r["m_an"], r["m_fd"]):
        assert abs(m - r["m_sp"]) <= 1e-6 * r["m_sp"], (m, r["m_sp"])
    grid = f"{N_FILMS} films, {ANGLES.size}x{WL.size} points"
    return [
        (f'trf, analytic Jacobian ({grid}, {r["it_an"]} it, {r["ev_an"]} evals)', 1.0 / r["t_an"],
         f'scipy trf + NumPy TMM ({r["nfev"]} evals)', 1.0 / r["t_sp"], "refines/s"),
        (f'trf, central differences ({r["it_fd"]} it, {r["ev_fd"]} evals)', 1.0 / r["t_fd"],
         f'scipy trf + NumPy TMM ({r["nfev"]} evals)', 1.0 / r["t_sp"], "refines/s"),
        ("trf, analytic Jacobian", 1.0 / r["t_an"], "ours with central differences", 1.0 / r["t_fd"], "refines/s"),
    ]


if __name__ == "__main__":
    for row in run():
        print(row)

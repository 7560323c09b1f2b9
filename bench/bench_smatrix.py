"""S-matrix solve of a 50-layer stack at 1000 wavelengths x 10 angles, in
layer-points per second (films x wavelengths x angles per second), against
(a) tmm.coh_tmm in a Python loop (a subset of points, rate-normalised) and
(b) a transfer-matrix method vectorised over wavelengths and angles in NumPy
    (characteristic matrices of both polarisations at once, every per-layer
    quantity an array operation over all points, one complex exponential per
    film, in-place accumulation).

One-thread figures come from a child process pinned to one CPU before the
worker pool exists (the pool sizes itself from the CPU affinity), so the
solver's point loop runs on exactly one thread; NumPy runs there too.
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

N_FILMS, N_WAVS, N_ANGLES = 50, 1000, 10
LAYER_POINTS = N_FILMS * N_WAVS * N_ANGLES
RT_MASK = 0x3F  # Rs, Rp, Ts, Tp, R_avg, T_avg
ALL_MASK = (1 << 49) - 1


def coating():
    """A 50-layer TiO2/SiO2-like edge filter on glass with weak absorption in
    the high index, mild normal dispersion."""
    rng = np.random.default_rng(1)
    wl = np.linspace(400.0, 900.0, N_WAVS)
    high = 2.30 + 0.02 * (500.0 / wl) ** 2 + 2e-4j
    low = 1.45 + 0.004 * (500.0 / wl) ** 2 + 0j
    n = np.empty((N_FILMS + 2, N_WAVS), complex)
    n[0] = 1.0
    n[-1] = 1.52
    for j in range(N_FILMS):
        n[j + 1] = high if j % 2 == 0 else low
    d = np.zeros(N_FILMS + 2)
    d[1:-1] = rng.uniform(60.0, 140.0, N_FILMS)
    angles = np.linspace(0.0, 60.0, N_ANGLES)
    return wl, angles, n, d


def numpy_rt(wl, angles, n, d):
    """Abeles characteristic-matrix method, vectorised over (pol, angle,
    wavelength): one complex exponential per film gives cos and sin of its
    phase, products accumulate in place. Returns R and T of shape
    (2, n_angles, n_wavs), s then p."""
    kx2 = (np.sin(np.radians(angles))[:, None] * n[0][None, :]) ** 2    # (A, W)
    k0 = 2.0 * np.pi / wl

    def cos_eta(nj):
        c = np.sqrt(1.0 - kx2 / (nj * nj))
        np.negative(c, out=c, where=c.imag < 0)                          # forward wave: Im cos >= 0
        return c, np.stack([nj * c, nj / c])                              # (A, W), (2, A, W)

    _, eta0 = cos_eta(n[0])
    shape = (2,) + kx2.shape
    m11 = np.ones(shape, complex)
    m12 = np.zeros(shape, complex)
    m21 = np.zeros(shape, complex)
    m22 = np.ones(shape, complex)
    for j in range(1, n.shape[0] - 1):
        c, eta = cos_eta(n[j])
        e = np.exp(1j * (k0 * d[j]) * n[j] * c)
        ei = 1.0 / e
        cd = 0.5 * (e + ei)              # cos(delta)
        isd = 0.5 * (ei - e)             # -i sin(delta): N = n + ik convention
        b12 = isd / eta
        b21 = isd * eta
        t11 = m11 * cd
        t11 += m12 * b21
        t12 = m11 * b12
        t12 += m12 * cd
        t21 = m21 * cd
        t21 += m22 * b21
        t22 = m21 * b12
        t22 += m22 * cd
        m11, m12, m21, m22 = t11, t12, t21, t22
    _, etas = cos_eta(n[-1])
    b = m11 + m12 * etas
    c = m21 + m22 * etas
    denom = eta0 * b + c
    r = (eta0 * b - c) / denom
    t = 2.0 * eta0 / denom
    R = np.abs(r) ** 2
    T = np.abs(t) ** 2 * etas.real / eta0.real
    return R, T


def best_time(fn, repeat=5):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def measure():
    from quorvel._quorvel import _smatrix

    wl, angles, n, d = coating()
    solver = _smatrix.Solver(wl, angles, n.ravel(), n.shape[0], thicknesses=d)
    out = {}
    for name, mask in (("rt", RT_MASK), ("all", ALL_MASK)):
        out[name] = LAYER_POINTS / best_time(lambda: solver.solve(mask))
    out["numpy"] = LAYER_POINTS / best_time(lambda: numpy_rt(wl, angles, n, d), repeat=3)
    # The NumPy reference answers the same question.
    R, T = numpy_rt(wl, angles, n, d)
    res = solver.solve(RT_MASK)
    assert np.allclose(R[0], res["Rs"], atol=1e-9) and np.allclose(T[1], res["Tp"], atol=1e-9)
    return out


def tmm_rate():
    import tmm

    wl, angles, n, d = coating()
    dl = np.r_[np.inf, d[1:-1], np.inf]
    pts = [(a, j) for a in (0, 5, 9) for j in range(0, N_WAVS, 100)]
    t0 = time.perf_counter()
    for a, j in pts:
        th = math.radians(angles[a])
        tmm.coh_tmm("s", n[:, j], dl, th, wl[j])
        tmm.coh_tmm("p", n[:, j], dl, th, wl[j])
    return N_FILMS * len(pts) / (time.perf_counter() - t0)


def one_thread():
    cpu = sorted(os.sched_getaffinity(0))[-1]
    proc = subprocess.run([sys.executable, __file__, "--one-thread", str(cpu)], capture_output=True, text=True,
                          check=True, env=dict(os.environ))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run():
    single = one_thread()
    multi = measure()
    threads = len(os.sched_getaffinity(0))
    from quorvel._quorvel import _smatrix  # noqa: F401 (pool size below)

    unit = "layer-pts/s"
    return [
        ("solve R/T mask, 1 thread", single["rt"], "NumPy vectorised TMM, 1 thread", single["numpy"], unit),
        ("solve all 49 outputs, 1 thread", single["all"], "NumPy vectorised TMM (R/T), 1 thread", single["numpy"],
         unit),
        ("solve R/T mask, 1 thread", single["rt"], "tmm.coh_tmm loop (s+p)", tmm_rate(), unit),
        (f"solve R/T mask, {threads} threads", multi["rt"], f"{threads} x one thread (ideal)",
         threads * single["rt"], unit),
        (f"solve all outputs, {threads} threads", multi["all"], f"{threads} x one thread (ideal)",
         threads * single["all"], unit),
    ]


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one-thread":
        os.sched_setaffinity(0, {int(sys.argv[2])})
        print(json.dumps(measure()))
    else:
        for row in run():
            print(row)

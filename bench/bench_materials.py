"""Dispersion models on 10^6 wavelengths against the same formula vectorised
in NumPy, measured in the same run.

"all threads": one call on 10^6 wavelengths (the worker pool from 4096 points).
"one thread": the serial path, timed as 245 calls of 4095 wavelengths each
(the pool's size is fixed per process, so one thread is measured by staying
below the pool threshold; the per-call overhead is included).
NumPy runs single-threaded on the whole 10^6-point array in both rows.
Each Tauc-Lorentz call also pays the fixed Kramers-Kronig work (eps2 on the
8192-point energy grid and two 32768-point FFTs), so its one-thread row,
made of 245 calls, mostly measures that.
"""


import numpy as np

from quorvel._quorvel import _materials as m
from run import best_rate

HC = 1239.8419843320028
N = 1_000_000
SERIAL_CHUNK = 4095

SILICA = (0.6961663, 0.0684043**2, 0.4079426, 0.1162414**2, 0.8974794, 9.896161**2)
LORENTZ = np.array([[3.2, 0.5, 2.0], [6.0, 1.2, 0.8], [12.0, 3.0, 0.1]])
TL_EG, TL_OSC, TL_EPS_INF = 1.2, np.array([[100.0, 3.6, 2.4]]), 1.0


def numpy_sellmeier(w):
    l2 = (w * 0.001) ** 2
    b1, c1, b2, c2, b3, c3 = SILICA
    n = np.sqrt(1 + b1 * l2 / (l2 - c1) + b2 * l2 / (l2 - c2) + b3 * l2 / (l2 - c3))
    return n.astype(np.complex128)


def numpy_lorentz(w):
    e = HC / w
    eps = np.full(w.shape, 1.8, dtype=np.complex128)
    for e0, gamma, f in LORENTZ:
        eps += f * e0**2 / (e0**2 - e**2 - 1j * gamma * e)
    return np.sqrt(eps)


def numpy_tl_eps2(e):
    a, e0, c = TL_OSC[0]
    with np.errstate(invalid="ignore", divide="ignore"):
        v = a * e0 * c * (e - TL_EG) ** 2 / ((e**2 - e0**2) ** 2 + c**2 * e**2) / e
    return np.where(e > TL_EG, v, 0.0)


GRID = np.arange(8192) * ((80.0 - 0.01) / 8191) + 0.01
GRID[-1] = 80.0


def numpy_tauc_lorentz(w):
    eps2 = numpy_tl_eps2(GRID)
    x = np.zeros(32768)
    x[8193:16385] = eps2
    x[1:8193] = -eps2[::-1]
    spec = np.fft.rfft(x) * -1j
    spec[0] = 0
    spec[-1] = spec[-1].real
    eps1 = TL_EPS_INF - np.fft.irfft(spec, 32768)[8193:16385]
    e = HC / w
    return np.sqrt(np.interp(e, GRID, eps1) + 1j * numpy_tl_eps2(e))


MODELS = [
    ("sellmeier_nk (fused silica)", lambda w: m.sellmeier_nk(w, *SILICA), numpy_sellmeier),
    ("lorentz_nk (3 oscillators)", lambda w: m.lorentz_nk(w, LORENTZ, 1.8), numpy_lorentz),
    ("tauc_lorentz_nk (1 oscillator)", lambda w: m.tauc_lorentz_nk(w, TL_EG, TL_OSC, TL_EPS_INF),
     numpy_tauc_lorentz),
]




def run():
    w = np.linspace(300.0, 2000.0, N)
    chunks = [w[i:i + SERIAL_CHUNK].copy() for i in range(0, N - SERIAL_CHUNK + 1, SERIAL_CHUNK)]
    serial_points = len(chunks) * SERIAL_CHUNK
    rows = []
    for label, ours, ref in MODELS:
        # both give the same indices (to rounding) before they are timed
        np.testing.assert_allclose(ours(w), ref(w), rtol=1e-12, atol=1e-13)
        ref_rate = best_rate(lambda: ref(w), N)
        rows.append((f"{label}, 1e6 points, all threads", best_rate(lambda: ours(w), N), "NumPy formula",
                     ref_rate, "points/s"))

        def serial():
            for c in chunks:
                ours(c)

        rows.append((f"{label}, one thread (4095-point calls)", best_rate(serial, serial_points), "NumPy formula",
                     ref_rate, "points/s"))
    return rows

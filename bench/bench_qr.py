"""The least-squares loops' factorisation of a Jacobian: our tall-skinny QR
(R and the head of Q^T b of an m x n matrix, the matrix left as it is; each
factorisation timed alone, its work sized once as a loop sizes it) against
LAPACK's blocked Householder QR (dgeqrf through numpy.linalg.qr(mode='r') and
scipy.linalg.qr(mode='r'), the faster of the two in each round; its figure
includes the copy dgeqrf overwrites and the call from Python), at the
loops' shapes: thousands to tens of thousands of residuals by 40-100 films.
One thread each (our pool capped, OpenBLAS's threads set to 1), then all of
them (our pool; against LAPACK on all the machine's threads or on one,
whichever is faster: OpenBLAS's threaded dgeqrf at these shapes can run far
slower than its serial one on a machine other work shares). Best of
interleaved rounds; figures are factorisations per second."""

import ctypes
import glob
import math
import os

import sys

import numpy as np
import scipy.linalg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import best_rate  # noqa: E402

SHAPES = [(6000, 40), (6000, 100), (24000, 100)]
REPEAT = 5
MIN_TIME = 0.2
OUR_REPEAT = 20  # factorisations a round, timed in C++ one by one


def _openblas_setters():
    """The thread setters of the OpenBLAS builds NumPy and SciPy carry (none found: an empty list)."""
    setters = []
    for pkg, symbols in (("numpy", ("scipy_openblas_set_num_threads64_", "openblas_set_num_threads64_")),
                         ("scipy", ("scipy_openblas_set_num_threads", "openblas_set_num_threads"))):
        mod = __import__(pkg)
        libdir = os.path.join(os.path.dirname(os.path.dirname(mod.__file__)), f"{pkg}.libs")
        for path in glob.glob(os.path.join(libdir, "*openblas*.so*")):
            lib = ctypes.CDLL(path)
            for sym in symbols:
                if hasattr(lib, sym):
                    setters.append(getattr(lib, sym))
                    break
    return setters


def _set_blas_threads(setters, n):
    for fn in setters:
        fn(ctypes.c_int(n))


def _best(fn):
    """Seconds per call over one round of at least MIN_TIME."""
    return 1.0 / best_rate(fn, 1, repeat=1, min_time=MIN_TIME)


def measure():
    """{(m, n): [ours_1, lapack_1, ours_all, lapack_all]} best seconds, and the reference's name per entry."""
    from quorvel import _testhooks as th

    threads = len(os.sched_getaffinity(0))
    setters = _openblas_setters()
    rng = np.random.default_rng(30)
    cases = {}
    for m, n in SHAPES:
        a = rng.standard_normal((m, n))
        cases[(m, n)] = (a, np.asfortranarray(a), rng.standard_normal(m))
    best = {k: [math.inf] * 4 for k in cases}
    which = {k: [""] * 4 for k in cases}
    try:
        for _ in range(REPEAT):
            for key, (a, af, b) in cases.items():
                for i, limit in enumerate((1, threads)):
                    th.pool_thread_limit(1 if limit == 1 else 0)
                    _set_blas_threads(setters, limit)
                    th.lsq_tsqr(a, b)  # the pool settles to the new cap
                    best[key][2 * i] = min(best[key][2 * i], th.lsq_tsqr_seconds(a, b, OUR_REPEAT))
                    for name, fn in (("numpy.linalg.qr", lambda: np.linalg.qr(a, mode="r")),
                                     ("scipy.linalg.qr", lambda: scipy.linalg.qr(af, mode="r", check_finite=False))):
                        t = _best(fn)
                        if t < best[key][2 * i + 1]:
                            best[key][2 * i + 1] = t
                            which[key][2 * i + 1] = name
    finally:
        th.pool_thread_limit(0)
        _set_blas_threads(setters, threads)
    return best, which, threads, bool(setters)


def run():
    best, which, threads, blas_set = measure()
    note = "" if blas_set else ", OpenBLAS threads as found"
    rows = []
    for (m, n), (o1, l1, on, ln) in best.items():
        ref_threads, ref_name, ref = (threads, which[(m, n)][3], ln) if ln < l1 else (1, which[(m, n)][1], l1)
        rows += [(f"tall-skinny QR {m}x{n}, 1 thread", 1.0 / o1,
                  f"{which[(m, n)][1]} (LAPACK dgeqrf), 1 thread{note}", 1.0 / l1, "per s"),
                 (f"tall-skinny QR {m}x{n}, {threads} threads", 1.0 / on,
                  f"{ref_name} (LAPACK dgeqrf), its best: {ref_threads} thread(s){note}", 1.0 / ref, "per s")]
    return rows


if __name__ == "__main__":
    best, which, threads, _ = measure()
    for (m, n), (o1, l1, on, ln) in best.items():
        print(f"{m}x{n}: ours {o1 * 1e3:.2f} / {on * 1e3:.2f} ms (1 / {threads} threads), "
              f"LAPACK {l1 * 1e3:.2f} / {ln * 1e3:.2f} ms ({which[(m, n)][1]} / {which[(m, n)][3]})")

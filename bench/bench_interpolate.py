"""Interpolation benchmark: construction plus evaluation of PCHIP and Makima
against scipy's PchipInterpolator and Akima1DInterpolator(method="makima"),
measured in the same run, at 10^6 sorted and 10^6 unsorted targets of one
signal and at 100 signals x 10^4 targets.

Each case is measured twice: in this process on the whole worker pool, and in
a child process pinned to one CPU (the pool then has one thread; scipy runs on
one thread in both).
"""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
from scipy.interpolate import Akima1DInterpolator, PchipInterpolator

HERE = pathlib.Path(__file__).resolve().parent
N_KNOTS = 400  # a measured spectrum: 400-800 nm at about 1 nm


def _data():
    rng = np.random.default_rng(2024)
    x = np.sort(rng.uniform(400.0, 800.0, N_KNOTS))
    x[0], x[-1] = 400.0, 800.0
    phase = rng.uniform(0.0, 2.0 * np.pi, (100, 1))
    signals = 0.5 + 0.4 * np.sin(x / (15.0 + 10.0 * phase / np.pi) + phase)  # fringed reflectance curves
    t_unsorted = rng.uniform(400.0, 800.0, 1_000_000)
    t_sorted = np.sort(t_unsorted)
    t_small = np.sort(rng.uniform(400.0, 800.0, 10_000))
    return x, signals, t_sorted, t_unsorted, t_small


def _cases():
    from quorvel import _interpolate

    U = _interpolate.UniInterpolator
    x, signals, t_sorted, t_unsorted, t_small = _data()
    y = signals[0].copy()
    refs = {
        "pchip": ("scipy PchipInterpolator", lambda xx, yy, axis=0: PchipInterpolator(xx, yy, axis=axis)),
        "makima": (
            "scipy Akima1DInterpolator(makima)",
            lambda xx, yy, axis=0: Akima1DInterpolator(xx, yy, axis=axis, method="makima"),
        ),
    }
    cases = []
    for method, (ref_label, ref) in refs.items():
        for name, t in [("1e6 sorted", t_sorted), ("1e6 unsorted", t_unsorted)]:
            cases.append((
                f"{method} build+eval {name}",
                lambda t=t, method=method: U(x, y, method).eval(t),
                ref_label,
                lambda t=t, ref=ref: ref(x, y)(t),
                len(t),
            ))
        cases.append((
            f"{method} build+eval 100 signals x 1e4",
            lambda method=method: U(x, signals, method).eval(t_small),
            ref_label,
            lambda ref=ref: ref(x, signals, axis=1)(t_small),
            signals.shape[0] * len(t_small),
        ))
    return cases


def _measure(best_rate):
    rows = []
    for label, ours, ref_label, ref, work in _cases():
        rows.append((label, best_rate(ours, work), ref_label, best_rate(ref, work), "values/s"))
    return rows


def _one_thread_rows():
    """The same cases in a child process pinned to one CPU."""
    code = (
        "import os, sys, json; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))});"
        f"sys.path.insert(0, {str(HERE)!r});"
        "import bench_interpolate as b, run; print(json.dumps(b._measure(run.best_rate)))"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=os.environ)
    return [tuple(r) for r in json.loads(out.stdout.strip().splitlines()[-1])]


def _runner_best_rate():
    sys.path.insert(0, str(HERE))
    from run import best_rate

    return best_rate


def run():
    rows = [(f"{label} (all threads)", *rest) for label, *rest in _measure(_runner_best_rate())]
    rows += [(f"{label} (1 thread)", *rest) for label, *rest in _one_thread_rows()]
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)

"""Benchmark runner: runs every bench/bench_*.py and prints each figure as a
ratio against a reference measured in the same run.

    python bench/run.py [NAME ...]      (NAME filters by module, e.g. materials)

Each bench module defines `run()` returning rows of
    (label, figure, reference_label, reference_figure, unit)
where both figures are rates in `unit` (higher is better), measured in the
same process. Refuses to run against a build that is not "release".
"""

import importlib.util
import os
import pathlib
import sys
import time

# NumPy's own BLAS threads would count in the CPU time the benchmarks report.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorvel  # noqa: E402
from quorvel import _quorvel  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


def best_rate(fn, work, repeat=5, min_time=0.2):
    """Best rate (work units per second) of fn over `repeat` timed rounds."""
    best = 0.0
    for _ in range(repeat):
        n = 0
        t0 = time.perf_counter()
        while True:
            fn()
            n += 1
            dt = time.perf_counter() - t0
            if dt >= min_time:
                break
        best = max(best, work * n / dt)
    return best


def hl_stack(n_films, seed):
    """Air | alternating H (2.35+0.001j) and L (1.46) films of random
    thickness in [40, 160) nm drawn from `seed` | glass 1.52; (indices, thicknesses)."""
    n = np.empty(n_films + 2, complex)
    n[0], n[-1] = 1.0, 1.52
    n[1:-1] = np.where(np.arange(n_films) % 2 == 0, 2.35 + 0.001j, 1.46)
    d = np.zeros(n_films + 2)
    d[1:-1] = np.random.default_rng(seed).uniform(40.0, 160.0, n_films)
    return n, d


def with_needle(n, d, row, depth, index, thickness):
    """The stack with a layer (index, thickness) inserted `depth` nm into the
    medium at `row` (a film row, 1-based past the ambient)."""
    n2 = np.concatenate([n[:row + 1], [index, n[row]], n[row + 1:]])
    d2 = np.concatenate([d[:row], [depth, thickness, d[row] - depth], d[row + 1:]])
    return n2, d2


def main(argv):
    profile = _quorvel.build_profile()
    if profile != "release":
        print(f"bench: refusing to run against a {profile} build of quorvel", file=sys.stderr)
        return 2
    wanted = argv[1:]
    modules = sorted(HERE.glob("bench_*.py"))
    print(f"quorvel {quorvel.__version__}, {profile} build")
    for path in modules:
        short = path.stem[len("bench_"):]
        if wanted and short not in wanted:
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        print(f"\n== {short}")
        for label, figure, ref_label, ref_figure, unit in mod.run():
            ratio = figure / ref_figure if ref_figure else float("inf")
            print(f"  {label:<62} {figure:14.4g} {unit:<14} {ratio:8.2f}x  {ref_label} ({ref_figure:.4g})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

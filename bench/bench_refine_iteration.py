"""One refinement iteration against one R/T solve of the same stack, on one
thread and on all: a quarter-wave-ish stack of alternating films (as
bench_smatrix's thin stacks) over 350-1100 nm, every film refined against a
flat reflectance target at every angle, the loop stopped after its first
iteration (the builtin one; the wide case also with "trf", whose subproblem
re-solves the damped system several times an iteration). The iteration's figure is a whole refinement of one
iteration (the start's simulation, the deposit Jacobian, the QR and the trial
steps); the solve's is the solver's R/T solve. Both are best times over
interleaved rounds, the pool's thread count capped for the one-thread
figures. Figures are iterations and solves per second; the ratio is the
number of solves an iteration costs (lower is better)."""

import json
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_smatrix import RT_MASK, solver_of, thin_stack  # noqa: E402

# (wavelengths, angles, films, optimizer)
ROWS = [(2000, 1, 10, "builtin"), (2000, 3, 40, "builtin"), (2000, 3, 100, "builtin"), (8000, 3, 40, "builtin"),
        (61, 1, 160, "builtin"), (61, 1, 160, "trf")]
REPEAT = 5


def _design(optimizer, wl, angles, n, d):
    """The stack and refinement context of the solver's arguments."""
    films = [(f"f{j}", n[j + 1].astype(np.complex128), float(d[j + 1]), True, 0, 0.0, True, True)
             for j in range(n.shape[0] - 2)]
    amb = ("air", n[0].astype(np.complex128), 0.0, True, 0, 0.0, False, False)
    sub = ("glass", n[-1].astype(np.complex128), 0.0, True, 0, 0.0, False, False)
    spec = json.dumps({"spectral": [dict(wavelengths=list(wl), values=[0.1] * wl.size, tolerances=[0.01] * wl.size,
                                         angle=float(a), polarization="u", spectral="R", normalization_mode="linear")
                                    for a in angles]})
    ctx = dict(wavelengths=wl, angles=angles, spec=spec, clamp_min=0.0, clamp_max=1e4,
               config=dict(optimizer=optimizer, max_iterations=1, max_evals=10**6))
    return dict(ambient=amb, substrate=sub, films=films), ctx


def _times(limit, iterate, solve):
    from quorvel import _testhooks as th

    th.pool_thread_limit(limit)
    iterate()  # the pool settles to the new cap
    t0 = time.perf_counter()
    iterate()
    t1 = time.perf_counter()
    solve()
    return t1 - t0, time.perf_counter() - t1


def measure():
    """{row: (iteration_1, solve_1, iteration_n, solve_n)} best seconds."""
    from quorvel import _testhooks as th

    runs = {}
    for n_wl, n_ang, n_films, optimizer in ROWS:
        args = thin_stack(n_wl, n_films=n_films, n_angles=n_ang)
        solver = solver_of(*args)
        stack, ctx = _design(optimizer, *args)
        runs[(n_wl, n_ang, n_films, optimizer)] = (lambda s=stack, c=ctx: th.design_refine(s, c),
                                        lambda s=solver: s.solve(RT_MASK))
    best = {k: [math.inf] * 4 for k in runs}
    try:
        for _ in range(REPEAT):
            for k, (iterate, solve) in runs.items():
                for i, limit in enumerate((1, 0)):
                    t_it, t_solve = _times(limit, iterate, solve)
                    best[k][2 * i] = min(best[k][2 * i], t_it)
                    best[k][2 * i + 1] = min(best[k][2 * i + 1], t_solve)
    finally:
        th.pool_thread_limit(0)
    return best


def run():
    threads = len(os.sched_getaffinity(0))
    rows = []
    for (n_wl, n_ang, n_films, optimizer), (it_1, so_1, it_n, so_n) in measure().items():
        name = f"{n_wl} wl x {n_ang} angles, {n_films} films, {optimizer}"
        rows += [(f"refinement iteration, {name}, 1 thread", 1.0 / it_1, "its R/T solve, 1 thread", 1.0 / so_1,
                  "per s"),
                 (f"refinement iteration, {name}, {threads} threads", 1.0 / it_n, f"its R/T solve, {threads} threads",
                  1.0 / so_n, "per s")]
    return rows


if __name__ == "__main__":
    for key, (it_1, so_1, it_n, so_n) in measure().items():
        print(key, f"iteration {it_1 * 1e3:.2f} / {it_n * 1e3:.2f} ms (1 / all threads), "
                   f"solve {so_1 * 1e3:.2f} / {so_n * 1e3:.2f} ms, "
                   f"iteration in solves {it_1 / so_1:.1f} / {it_n / so_n:.1f}")

"""One refinement iteration against one R/T solve of the same stack, on one
thread and on all: a quarter-wave-ish stack of alternating films (as
bench_smatrix's thin stacks) over 350-1100 nm, every film refined against a
flat reflectance target at every angle (the builtin loop; the wide case also
with "trf", whose subproblem re-solves the damped system several times an
iteration). Two figures of an iteration: a whole refinement stopped after its
first iteration (the start's solver and simulation, the deposit Jacobian with
its media, the QR and the trial steps), and the steady cost of one more: a
refinement stopped after STEADY iterations less the one of one iteration,
over the extra iterations it ran (the report's count). The solve's figure is
the solver's R/T solve. All are best times over interleaved rounds, the
pool's thread count capped for the one-thread figures. Figures are
iterations and solves per second; the ratio is the number of solves an
iteration costs (lower is better)."""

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
# Iterations of the longer refinement of the steady figure: enough that the
# noise of the two best times (a few milliseconds of the first iteration's
# on this shared machine) spreads over many iterations of 0.4-10 ms; with
# four, the 2000 x 3 x 100 row read 2.5-5.6 solves from one bench run to the
# next.
STEADY = 16


def _design(optimizer, iterations, wl, angles, n, d):
    """The stack and refinement context of the solver's arguments."""
    films = [(f"f{j}", n[j + 1].astype(np.complex128), float(d[j + 1]), True, 0, 0.0, True, True)
             for j in range(n.shape[0] - 2)]
    amb = ("air", n[0].astype(np.complex128), 0.0, True, 0, 0.0, False, False)
    sub = ("glass", n[-1].astype(np.complex128), 0.0, True, 0, 0.0, False, False)
    spec = json.dumps({"spectral": [dict(wavelengths=list(wl), values=[0.1] * wl.size, tolerances=[0.01] * wl.size,
                                         angle=float(a), polarization="u", spectral="R", normalization_mode="linear")
                                    for a in angles]})
    ctx = dict(wavelengths=wl, angles=angles, spec=spec, clamp_min=0.0, clamp_max=1e4,
               config=dict(optimizer=optimizer, max_iterations=iterations, max_evals=10**6))
    return dict(ambient=amb, substrate=sub, films=films), ctx


def _times(limit, first, steady, solve):
    """(one-iteration refinement, the longer one, its extra iterations, solve) seconds."""
    from quorvel import _testhooks as th

    th.pool_thread_limit(limit)
    first()  # the pool settles to the new cap
    t0 = time.perf_counter()
    first()
    t1 = time.perf_counter()
    iterations = steady()[2]["iterations"]
    t2 = time.perf_counter()
    solve()
    return t1 - t0, t2 - t1, iterations - 1, time.perf_counter() - t2


def measure():
    """{row: (iteration_1, steady_1, solve_1, iteration_n, steady_n, solve_n)} best seconds; the steady
    figures are per extra iteration of the longer refinement."""
    from quorvel import _testhooks as th

    runs = {}
    for n_wl, n_ang, n_films, optimizer in ROWS:
        args = thin_stack(n_wl, n_films=n_films, n_angles=n_ang)
        solver = solver_of(*args)
        first, ctx_1 = _design(optimizer, 1, *args)
        _, ctx_k = _design(optimizer, STEADY, *args)
        runs[(n_wl, n_ang, n_films, optimizer)] = (lambda s=first, c=ctx_1: th.design_refine(s, c),
                                                   lambda s=first, c=ctx_k: th.design_refine(s, c),
                                                   lambda s=solver: s.solve(RT_MASK))
    # Per row and thread cap: best one-iteration time, best longer time and
    # its extra iterations, best solve.
    best = {k: [[math.inf, math.inf, 0, math.inf] for _ in range(2)] for k in runs}
    try:
        for _ in range(REPEAT):
            for k, (first, steady, solve) in runs.items():
                for i, limit in enumerate((1, 0)):
                    t_1, t_k, extra, t_solve = _times(limit, first, steady, solve)
                    b = best[k][i]
                    if extra < 1:
                        raise RuntimeError(f"{k}: the refinement stopped after one iteration")
                    b[0] = min(b[0], t_1)
                    if t_k < b[1]:
                        b[1], b[2] = t_k, extra
                    b[3] = min(b[3], t_solve)
    finally:
        th.pool_thread_limit(0)
    out = {}
    for k, per_cap in best.items():
        figures = []
        for t_1, t_k, extra, t_solve in per_cap:
            figures += [t_1, (t_k - t_1) / extra, t_solve]
        out[k] = tuple(figures)
    return out


def run():
    threads = len(os.sched_getaffinity(0))
    rows = []
    for (n_wl, n_ang, n_films, optimizer), (it_1, st_1, so_1, it_n, st_n, so_n) in measure().items():
        name = f"{n_wl} wl x {n_ang} angles, {n_films} films, {optimizer}"
        for it, st, so, cap in ((it_1, st_1, so_1, "1 thread"), (it_n, st_n, so_n, f"{threads} threads")):
            rows += [(f"refinement iteration, {name}, {cap}", 1.0 / it, f"its R/T solve, {cap}", 1.0 / so, "per s"),
                     (f"steady refinement iteration, {name}, {cap}", 1.0 / st, f"its R/T solve, {cap}", 1.0 / so,
                      "per s")]
    return rows


if __name__ == "__main__":
    for key, (it_1, st_1, so_1, it_n, st_n, so_n) in measure().items():
        print(key, f"iteration {it_1 * 1e3:.2f} / {it_n * 1e3:.2f} ms (1 / all threads), "
                   f"steady {st_1 * 1e3:.2f} / {st_n * 1e3:.2f} ms, "
                   f"solve {so_1 * 1e3:.2f} / {so_n * 1e3:.2f} ms, "
                   f"in solves: iteration {it_1 / so_1:.1f} / {it_n / so_n:.1f}, "
                   f"steady {st_1 / so_1:.1f} / {st_n / so_n:.1f}")

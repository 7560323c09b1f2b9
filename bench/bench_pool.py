"""The pool's hand-off: what a loop gains on the machine's threads against
what it costs, and the rates the library sizes its loops by.

Hand-off. Runs of loops of W microseconds of one thread's work (bench_smatrix's
register-bound loop, no memory traffic), each loop followed by 50 us of
serial work on the calling thread, as a design iteration's solves and sweeps
follow each other; W from 25 us to 4 ms. Each run on one thread and with the
pool as it sizes the loop from its work (a loop below the work that pays for
a thread stays on the caller; a small loop takes only threads that are
awake; a large one wakes them), and, for comparison, with every loop spread
over every thread, sleeping ones woken (the pool's test mode). Per W the
speed-up and the CPU time against one thread's (getrusage of the process,
trailing spins included: the run ends with a pause the threads spend going to
sleep).

Rates. One thread's time of a design iteration's two large loops, an R/T
solve and a deposit sweep with every film's deposits (16 films over 2000
wavelengths x 3 angles), against the work the library estimates for them
from its rates (smatrix/solver.hpp, synthesis/deposit_sweep.hpp): the pool
needs them within a factor of about two (a loop's threads go by the factor
of kJoinWorkPerThread in its work, its waking by kLargeJobNs).

Best of interleaved rounds; OPENBLAS_NUM_THREADS=1 keeps NumPy's own threads
out of the CPU time."""

import json
import math
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_smatrix import RT_MASK, solver_of, thin_stack  # noqa: E402

WORK_US = [25, 100, 400, 1000, 4000]
GAP_US = 50.0
REPEAT = 5
SETTLE_S = 0.01


def _cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _run(limit, spread, fn):
    """(wall, CPU) seconds of fn with the pool capped at `limit` threads (0:
    all), the CPU time taken after a pause in which the threads go to sleep."""
    from quorvel import _testhooks as th

    th.pool_thread_limit(limit, spread=spread)
    fn()
    time.sleep(SETTLE_S)
    c0, t0 = _cpu(), time.perf_counter()
    fn()
    wall = time.perf_counter() - t0
    time.sleep(SETTLE_S)
    return wall, _cpu() - c0


def _rounds_per_us():
    from quorvel import _testhooks as th

    th.pool_thread_limit(1)
    th.pool_spin(1, 200_000)
    t0 = time.perf_counter()
    th.pool_spin(1, 2_000_000)
    return 2_000_000 / (time.perf_counter() - t0) / 1e6


def hand_off(repeat=REPEAT):
    """{W: {mode: (speed-up, CPU ratio)}} for mode "pool" (sized by work) and
    "spread" (every thread, woken)."""
    from quorvel import _testhooks as th

    threads = th.pool_concurrency()
    rate = _rounds_per_us()
    items = 8 * threads
    cases = {}
    for w in WORK_US:
        rounds = max(1, round(w * rate / items))
        loops = max(5, round(100_000 / (w + GAP_US)))
        gap_rounds = round(GAP_US * rate)
        work_ns = w * 1000.0
        cases[w] = lambda r=rounds, n=loops, g=gap_rounds, ns=work_ns: th.pool_spin(items, r, -1, n, g, ns)
    best = {w: {"one": (math.inf, 0.0), "pool": (math.inf, 0.0), "spread": (math.inf, 0.0)} for w in cases}
    try:
        for _ in range(repeat):
            for w, fn in cases.items():
                for mode, limit, spread in (("one", 1, False), ("pool", 0, False), ("spread", 0, True)):
                    got = _run(limit, spread, fn)
                    if got[0] < best[w][mode][0]:
                        best[w][mode] = got
    finally:
        th.pool_thread_limit(0)
    out = {}
    for w, b in best.items():
        one_wall, one_cpu = b["one"]
        out[w] = {mode: (one_wall / b[mode][0], b[mode][1] / one_cpu) for mode in ("pool", "spread")}
    return out


def _best_one_thread(fn, repeat=REPEAT):
    from quorvel import _testhooks as th

    th.pool_thread_limit(1)
    try:
        fn()
        best = math.inf
        for _ in range(repeat):
            t0 = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t0)
    finally:
        th.pool_thread_limit(0)
    return best


def solve_ratio():
    """One thread's time of an R/T solve of a 16-film stack over 2000
    wavelengths x 3 angles (a design iteration's trial) against the work the
    library estimates for it."""
    from quorvel import _testhooks as th

    n_films, n_wl, n_angles = 16, 2000, 3
    solver = solver_of(*thin_stack(n_wl, n_films=n_films, n_angles=n_angles))
    t = _best_one_thread(lambda: solver.solve(RT_MASK))
    r = th.pool_rates()
    points, layers = n_wl * n_angles, n_films + 2
    return t * 1e9 / (points * (layers * r["solve_layer_point"] + r["solve_point"]))


def _design_args(n_wl, n_films, angles):
    wl = np.linspace(400.0, 800.0, n_wl)
    films = [(f"f{j}", np.full(n_wl, 2.1 + 0j if j % 2 == 0 else 1.46 + 0j), 60.0 + 3.0 * j, True, 0, 0.0, True,
              True) for j in range(n_films)]
    amb = ("air", np.full(n_wl, 1.0 + 0j), 0.0, True, 0, 0.0, False, False)
    sub = ("glass", np.full(n_wl, 1.52 + 0j), 0.0, True, 0, 0.0, False, False)
    spec = json.dumps({"spectral": [dict(wavelengths=list(wl), values=[0.1] * n_wl, tolerances=[0.01] * n_wl,
                                         angle=float(a), polarization="u", spectral="R") for a in angles]})
    ctx = dict(wavelengths=wl, angles=np.array(angles, float), spec=spec, clamp_min=0.0, clamp_max=1e4,
               config=dict(max_iterations=1))
    return dict(ambient=amb, substrate=sub, films=films), ctx


def sweep_ratio():
    """One thread's time of the deposit sweep of R and T for s and p with
    every film's deposits (a design iteration's Jacobian) of the same stack
    and grid, against the work the library estimates for it: a simulation
    with the deposits (set-up, sweep, and the hook's copy of the deposits
    into arrays) less one without (set-up and solve), plus the solve."""
    from quorvel import _testhooks as th

    n_films, n_wl, angles = 16, 2000, [0.0, 15.0, 30.0]
    stack, ctx = _design_args(n_wl, n_films, angles)
    rows = list(range(n_films))
    with_deposits = _best_one_thread(lambda: th.design_simulate(stack, ctx, rows))
    plain = _best_one_thread(lambda: th.design_simulate(stack, ctx, []))
    solver = solver_of(*thin_stack(n_wl, n_films=n_films, n_angles=len(angles)))
    solve = _best_one_thread(lambda: solver.solve(RT_MASK))
    t = with_deposits - plain + solve
    r = th.pool_rates()
    points, layers, curves = n_wl * len(angles), n_films + 2, 4
    return t * 1e9 / (points * curves * (layers * r["sweep_layer_curve"] + n_films * r["sweep_deposit"]))


def run():
    from quorvel import _testhooks as th

    threads = th.pool_concurrency()
    rows = []
    for w, modes in sorted(hand_off().items()):
        label = f"loops of {w} us, {GAP_US:g} us serial between, {threads} threads"
        for mode, what in (("pool", "sized by work"), ("spread", "every loop spread")):
            speed, cpu = modes[mode]
            rows += [(f"{label}, {what}: speed-up", speed, "one thread", 1.0, "x"),
                     (f"{label}, {what}: CPU time", cpu, "one thread", 1.0, "x")]
    rows += [("R/T solve, 16 films x 2000 wl x 3 angles, one thread", solve_ratio(), "the work the pool estimates",
              1.0, "x"),
             ("deposit sweep, the same stack and grid, one thread", sweep_ratio(), "the work the pool estimates",
              1.0, "x")]
    return rows


if __name__ == "__main__":
    for label, figure, ref_label, ref, unit in run():
        print(f"{label:<84} {figure:8.3g} {unit:<3} ({ref_label} {ref:.3g})")

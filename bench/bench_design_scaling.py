"""A whole `run_design` on one thread and on all.

An edge filter (R = 1 over 400-480 nm, R = 0 over 540-720 nm, unpolarised,
at 0, 15 and 30 degrees, tolerance 0.01) of H = 2.1 and L = 1.46 films on
glass 1.52, grown from quarter-wave films at 450 nm to the 40-layer budget.

The growth rows start from 34 films and take two macro cycles of three
needles each with the thickness refinement capped at 20 iterations: each
round holds every step of a run at 34-40 layers (needle scans over every
host, insertions, refinements, cleanup, the finish) at a fraction of an
uncapped run's time, with the needle road's share larger than in an
uncapped run. One at 2000 wavelengths x 3 angles, one at 200. The
refinement row is the share of an uncapped run: from 38 films, one needle
and refinements to convergence (up to 200 iterations: the start's, the
needle's and the finish's), at 2000 wavelengths x 3 angles.

A broadband antireflection coating grown whole from one 600 nm L layer
(R = 0 over 420-680 nm, unpolarised, tolerance 0.01, the 40-layer budget,
the run's own defaults otherwise), at 50 and 200 wavelengths at normal
incidence and at 0, 15 and 30 degrees, and at 2000 wavelengths x 3 angles:
the small runs are the ones where waking threads costs more than it gains.

Each round times every run on one thread and on all (the pool capped at
one thread between them), beside the machine's ceiling: bench_smatrix's
register-bound loop on the same pool in the same rounds, sized to about the
run's one-thread time (at most 2 s). A run shorter than ROUND_S takes that
turn several times a round (as many as fill about ROUND_S on one thread, at
most MAX_TURNS), so that the best of a 40 ms run rests on as much timed work
as that of a 1 s one: on this shared machine a 40 ms run's best of three
moves 10 % from one bench run to the next. Best times over the rounds, and the
process's CPU time of those runs (getrusage, after a pause in which the
threads go to sleep: their last spins count). A run's row is runs per second
on all threads against one thread (the ratio is the speed-up); then its CPU
time on all threads against one thread's; its efficiency (speed-up /
threads) reads against the loop's. OPENBLAS_NUM_THREADS=1 keeps NumPy's own
threads out of the CPU time."""

import json
import math
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_smatrix import ceiling_loop  # noqa: E402

H, L, GLASS = 2.1, 1.46, 1.52
ANGLES = np.array([0.0, 15.0, 30.0])
REPEAT = 3
# A round's timed work a run (one thread's time) and the most turns it takes
# for it.
ROUND_S, MAX_TURNS = 1.5, 10
# (label, wavelengths, start films, refinement iteration cap, macro cycles, needles per cycle)
ROWS = [("2000 wl x 3 angles, 34 films to the 40-layer budget, 20 iterations", 2000, 34, 20, 2, 3),
        ("200 wl x 3 angles, 34 films to the 40-layer budget, 20 iterations", 200, 34, 20, 2, 3),
        ("2000 wl x 3 angles, 38 films and one needle, uncapped", 2000, 38, None, 1, 1)]
# (label, wavelengths, angles) of the antireflection coating grown whole.
AR_ROWS = [("antireflection from one layer, 50 wl x 1 angle", 50, [0.0]),
           ("antireflection from one layer, 50 wl x 3 angles", 50, [0.0, 15.0, 30.0]),
           ("antireflection from one layer, 200 wl x 1 angle", 200, [0.0]),
           ("antireflection from one layer, 200 wl x 3 angles", 200, [0.0, 15.0, 30.0]),
           ("antireflection from one layer, 2000 wl x 3 angles", 2000, [0.0, 15.0, 30.0])]
SETTLE_S = 0.02


def _nk(n, n_wl):
    return np.full(n_wl, complex(n))


def _film(name, n, d_nm, n_wl):
    return dict(name=name, nk=_nk(n, n_wl), d_nm=d_nm, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
                inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True, needle=True)


def design(n_wl, n_films, iterations, cycles, needles):
    """The run's call."""
    from quorvel._quorvel import _smatrix as sm

    wl = np.linspace(400.0, 720.0, n_wl)
    targets = []
    for a in ANGLES:
        for mask, value in ((wl <= 480.0, 1.0), (wl >= 540.0, 0.0)):
            k = int(mask.sum())
            targets.append(dict(wavelengths=list(wl[mask]), values=[value] * k, tolerances=[0.01] * k,
                                angle=float(a), polarization="u", spectral="R"))
    spec = sm.compile_merit_spec(json.dumps({"spectral": targets}))
    # Film names key the index table: the start's films are named apart and
    # each takes the other material's needles, as the needles' own films do.
    seeds = [("H", "L", _nk(L, n_wl)), ("L", "H", _nk(H, n_wl))]
    films = []
    for j in range(n_films):
        high = j % 2 == 0
        name = f"{'H' if high else 'L'}{j}"
        films.append(_film(name, H if high else L, 450.0 / (4 * (H if high else L)), n_wl))
        seeds.append((name, "L" if high else "H", _nk(L if high else H, n_wl)))
    config = sm.PipelineConfig(max_macro_cycles=cycles, needles_per_cycle=needles, max_film_layers=40,
                               clamp_max_nm=5000.0)
    lm = sm.LmConfig(max_iterations=iterations) if iterations else None
    return lambda: sm.run_design(_nk(1.0, n_wl), "air", _nk(GLASS, n_wl), "glass", films, {}, seeds, wl, ANGLES,
                                 spec, pipeline_config=config, lm=lm)


def antireflection(n_wl, angles):
    """The antireflection run's call: R = 0 over 420-680 nm from one 600 nm L layer."""
    from quorvel._quorvel import _smatrix as sm

    wl = np.linspace(420.0, 680.0, n_wl)
    targets = [dict(wavelengths=list(wl), values=[0.0] * n_wl, tolerances=[0.01] * n_wl, angle=float(a),
                    polarization="u", spectral="R") for a in angles]
    spec = sm.compile_merit_spec(json.dumps({"spectral": targets}))
    seeds = [("L", "H", _nk(H, n_wl)), ("H", "L", _nk(L, n_wl))]
    config = sm.PipelineConfig(max_film_layers=40, clamp_max_nm=5000.0)
    return lambda: sm.run_design(_nk(1.0, n_wl), "air", _nk(GLASS, n_wl), "glass", [_film("L", L, 600.0, n_wl)], {},
                                 seeds, wl, np.array(angles, float), spec, pipeline_config=config)


def _cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _timed(limit, fn, settle):
    """(wall seconds, CPU seconds, result) of fn with the pool capped at
    `limit` threads (0: all)."""
    from quorvel import _testhooks as th

    th.pool_thread_limit(limit)
    settle()  # the pool settles to the new cap
    time.sleep(SETTLE_S)
    c0, t0 = _cpu(), time.perf_counter()
    out = fn()
    wall = time.perf_counter() - t0
    time.sleep(SETTLE_S)
    return wall, _cpu() - c0, out


def _turn(label, fn, best, loops, settle):
    """One turn of a row: the run and its ceiling loop, each on one thread
    and on all, their best times (and the CPU seconds of the best runs) kept
    in best[label]; the loop sized at the row's first turn."""
    results = []
    for i, limit in enumerate((1, 0, 1, 0)):
        if i == 2 and label not in loops:
            loops[label] = ceiling_loop(min(best[label][0], 2.0))
        t, cpu, out = _timed(limit, fn if i < 2 else loops[label], settle)
        if t < best[label][i]:
            best[label][i] = t
            if i < 2:
                best[label][5 + i] = cpu
        if i < 2:
            results.append((out["final_mf"], out["final_layer_count"]))
    # The thread count moves no bit of a run.
    assert results[0] == results[1], (label, results)
    best[label][4] = results[0][1]


def measure(repeat=REPEAT, rows=None):
    """{label: (run_1, run_n, loop_1, loop_n, layers, cpu_1, cpu_n)}: best
    seconds, and the CPU seconds of the best runs; the loop sized in the
    first round to about the run's one-thread time, at most 2 s."""
    from quorvel import _testhooks as th

    runs = {label: design(*shape) for label, *shape in ROWS}
    runs |= {label: antireflection(*shape) for label, *shape in AR_ROWS}
    if rows is not None:
        runs = {label: fn for label, fn in runs.items() if any(r in label for r in rows)}
    loops = {}
    best = {label: [math.inf] * 4 + [None, 0.0, 0.0] for label in runs}
    try:
        settle = ceiling_loop(0.01)
        for _ in range(repeat):
            for label, fn in runs.items():
                # One turn in the first round (it sizes the loop), then as
                # many as fill the round's timed work.
                turns = 1 if label not in loops else max(1, min(MAX_TURNS, round(ROUND_S / best[label][0])))
                for _ in range(turns):
                    _turn(label, fn, best, loops, settle)
    finally:
        th.pool_thread_limit(0)
    return {label: tuple(b) for label, b in best.items()}


def run():
    threads = len(os.sched_getaffinity(0))
    rows = []
    for label, (run_1, run_n, loop_1, loop_n, layers, cpu_1, cpu_n) in measure().items():
        rows += [(f"run_design {label} ({layers} layers), {threads} threads", 1.0 / run_n, "the same, 1 thread",
                  1.0 / run_1, "runs/s"),
                 (f"  its CPU time, {threads} threads", cpu_n, "the same, 1 thread", cpu_1, "s"),
                 (f"  its efficiency, {threads} threads", run_1 / (threads * run_n),
                  "the loop's in the same rounds (machine ceiling)", loop_1 / (threads * loop_n), "of ideal")]
    return rows


if __name__ == "__main__":
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else REPEAT
    wanted = sys.argv[2].split(",") if len(sys.argv) > 2 else None
    for label, (run_1, run_n, loop_1, loop_n, layers, cpu_1, cpu_n) in measure(repeat, wanted).items():
        print(f"{label} ({layers} layers): 1 thread {run_1:.3f} s, all {run_n:.3f} s, speed-up {run_1 / run_n:.2f} "
              f"(ceiling {loop_1 / loop_n:.2f}); CPU 1 thread {cpu_1:.3f} s, all {cpu_n:.3f} s "
              f"({cpu_n / cpu_1:.2f}x)")

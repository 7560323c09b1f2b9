"""Ctrl-C and exit under stress.

Ctrl-C: each long call of tests/core/test_interrupt_long_calls.py (design
runs, a refinement, a Bruggeman rule that never converges, graded-layer
validation, large program loads, validation over a library of model
materials, an expansion at the row cap, a needle-target fold) runs in a child
process that is sent SIGINT once the call is under way; the figure is the
time from the signal to the KeyboardInterrupt caught in the child (both read
CLOCK_MONOTONIC), worst of ROUNDS, against the half-second the calls must
answer within.

Exit: the daemon-thread exit cases of tests/core/test_exit_busy_threads.py
whose progress callback sleeps (run_design, NeedlePipeline.run), EXIT_RUNS
processes each; the figure is the number of clean exits against the runs.
"""

import importlib.util
import pathlib
import signal
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "core"
ROUNDS = 5
EXIT_RUNS = 100
BOUND_S = 0.5


def load_test_module(name):
    spec = importlib.util.spec_from_file_location(name, TESTS / f"{name}.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


LATENCY_CHILD = """
import time
{setup}
try:
    print("calling", flush=True)
    {call}
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def sigint_latency(setup, call, signal_after_s):
    """Seconds from SIGINT to KeyboardInterrupt in a child running `call`."""
    child = subprocess.Popen([sys.executable, "-c", LATENCY_CHILD.format(setup=setup, call=call)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if child.stdout.readline() != "calling\n":
        raise RuntimeError(child.stderr.read())
    time.sleep(signal_after_s)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    if child.returncode != 0 or not out:
        raise RuntimeError(f"{call}: exit {child.returncode}, {out!r}, {err[-1000:]}")
    return float(out) - sent


def clean_exits(family, runs):
    mod = load_test_module("test_exit_busy_threads")
    sources = [mod.CHILD.format(setup=mod.SETUP[family], threads=mod.THREADS, delay=0.009 * (k % 12))
               for k in range(runs)]
    with ThreadPoolExecutor(max_workers=3) as ex:
        results = list(ex.map(mod.run_child, sources))
    return sum(r.returncode == 0 and r.stdout == "main done\n" for r in results)


def run():
    rows = []
    cases = load_test_module("test_interrupt_long_calls").CASES
    for name, (setup, call, _, signal_after_s) in cases.items():
        times = [sigint_latency(setup, call, signal_after_s) for _ in range(ROUNDS)]
        worst = max(times)
        label = f"Ctrl-C {name}: median {statistics.median(times) * 1e3:.0f} ms, worst {worst * 1e3:.0f} ms"
        rows.append((label, 1.0 / worst, "half-second bound", 1.0 / BOUND_S, "1/s"))
    for family in ("run_design(callback)", "NeedlePipeline.run(callback)"):
        clean = clean_exits(family, EXIT_RUNS)
        rows.append((f"exit, daemon threads in {family}: clean exits", clean, "runs", EXIT_RUNS, "exits"))
    return rows

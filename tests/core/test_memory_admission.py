"""A request too large for the machine raises MemoryError at once, before any work.

The core allocator reserves address space without committing it, so under the
kernel's default overcommit a request of terabytes would "succeed" and the call
would then fill memory until the kernel killed a process. Each case runs in a
child process under a watchdog that kills it once its resident memory passes
RSS_LIMIT or it outlives TIME_LIMIT_S, so a regression fails the test instead
of taking the machine down. The sizes are far beyond any machine this runs on
(terabytes), or, where a call's result is made of several pieces, sized
from this machine's memory so that each piece fits and only their sum does
not.
"""

import math
import subprocess
import sys
import time

import pytest

GIB = 1 << 30
# Python, NumPy and the extension take about 100 MiB; a call that starts its
# work on a terabyte request passes this within a fraction of a second.
RSS_LIMIT = 1 * GIB
# A watchdog, not a timing assertion: an admitted request would run for hours.
TIME_LIMIT_S = 120.0

STACK = """
stack = (np.array([1.0, 2.0, 1.5, 2.0, 1.45], complex), np.array([0.0, 300.0, 200.0, 300.0, 0.0]),
         np.zeros(5, np.int32), np.zeros(5))
"""

SOLVER = """
def solver(n_wavs, n_angles):
    wl = np.linspace(400.0, 800.0, n_wavs)
    n = np.empty((4, n_wavs), complex)
    n[:] = np.array([1.0, 2.0, 1.5, 1.52])[:, None]
    return sm.Solver(wl, np.linspace(0.0, 60.0, n_angles), n.ravel(), 4,
                     thicknesses=np.array([0.0, 100.0, 120.0, 0.0]))
"""

# name: (set-up, the oversize call); 2**40 float64 values are 8 TiB.
CASES = {
    "UniInterpolator over a zero-stride x": (
        "x = np.broadcast_to(0.0, (2**40,))",
        "ip.UniInterpolator(x, x)"),
    "UniInterpolator.eval": (
        "u = ip.UniInterpolator(np.arange(4.0), np.zeros((2**20, 4))); t = np.zeros(10**6)",
        "u.eval(t)"),
    "Solver.solve": (
        SOLVER + "s = solver(10**5, 10**4)",
        "s.solve(0x3F)"),
    "Solver.needle_gradient": (
        SOLVER + "s = solver(10**4, 10**2); z = np.linspace(1.0, 219.0, 10**6)",
        "s.needle_gradient(np.full(10**4, 1.7 + 0j), z, 0x1)"),
    "field_profile": (
        STACK,
        "sm.field_profile(*stack, 633.0, 1.5, 0, 2**38)"),
    "Solver.field_profile": (
        SOLVER + "s = solver(3, 1)",
        "s.field_profile(1.5, 0, wav_index=0, points_per_layer=2**38)"),
    "find_local_minima": (
        "land = np.broadcast_to(0.0, (2**20, 2**20)); axis = [0.0] * 2**20",
        "sm.find_local_minima(land, axis, axis, 0.1)"),
    "scan_landscape": (
        STACK,
        "sm.scan_landscape(*stack, 633.0, 0, 1.0, 2.1, -0.1, 0.1, 10**6, 10**6)"),
    "Solver.landscape": (
        SOLVER + "s = solver(3, 1)",
        "s.landscape((1.0, 2.1), (-0.1, 0.1), 10**6, 10**6, 0, wav_index=0)"),
    "Solver.find_eigenmodes": (
        SOLVER + "s = solver(3, 1)",
        "s.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(10**6, 10**6), wav_index=0)"),
}

# Cases whose every single allocation fits in the machine's memory (so only a
# check of the whole request catches them), sized from that memory `c` in
# bytes: name -> c -> (set-up, call).
SUM_CASES = {
    # Six float64 outputs of 0.3 c each (a solve holds no per-point state
    # beyond its outputs).
    "Solver.solve": lambda c: (SOLVER + f"s = solver(10**4, {math.ceil(0.3 * c / 8 / 10**4)})",
                               "s.solve(0x3F)"),
    # Three outputs (P_s, Pmb_s, dphi_s) of 0.5 c each over 10**6 points.
    "Solver.needle_gradient": lambda c: (
        SOLVER + f"s = solver(10**3, 10**3); z = np.linspace(1.0, 219.0, {math.ceil(0.5 * c / 8 / 10**6)})",
        "s.needle_gradient(np.full(10**3, 1.7 + 0j), z, 0x1 | 0x2 | 0x4, calc_p=False)"),
    # A value buffer of 0.5 c and its list of floats, five times that.
    "Solver.landscape": lambda c: (
        SOLVER + "s = solver(3, 1)",
        f"s.landscape((1.0, 2.1), (-0.1, 0.1), 10**5, {math.ceil(0.5 * c / 8 / 10**5)}, 0, wav_index=0)"),
    # Scan values of 0.6 c and the sorted copy that finds their median.
    "Solver.find_eigenmodes": lambda c: (
        SOLVER + "s = solver(3, 1)",
        f"s.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(10**5, {math.ceil(0.6 * c / 8 / 10**5)}), "
        "wav_index=0)"),
    # Depths and magnitudes of 0.5 c (three films), their lists five times that.
    "field_profile": lambda c: (STACK, f"sm.field_profile(*stack, 633.0, 1.5, 0, {math.ceil(0.5 * c / 16 / 3)})"),
}


def machine_memory_bytes():
    """Physical memory plus swap, as the kernel reports it."""
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            fields[key] = int(value.split()[0]) * 1024
    return fields["MemTotal"] + fields["SwapTotal"]


CHILD = """
import sys
import numpy as np
from quorvel import _quorvel
sm, ip = _quorvel._smatrix, _quorvel._interpolate
{setup}
print("ready", flush=True)
try:
    {call}
except BaseException as e:
    print(type(e).__name__, e, flush=True)
else:
    print("returned", flush=True)
"""


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:
        pass
    return 0


def run_watched(setup, call):
    """Runs the call in a child; returns (outcome line, peak RSS, why it was killed)."""
    source = CHILD.format(setup=setup, call=call)
    child = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    start, peak, killed = time.monotonic(), 0, None
    while child.poll() is None:
        peak = max(peak, rss_bytes(child.pid))
        if peak > RSS_LIMIT:
            killed = f"resident memory passed {RSS_LIMIT} bytes"
        elif time.monotonic() - start > TIME_LIMIT_S:
            killed = f"still running after {TIME_LIMIT_S} s"
        if killed:
            child.kill()
            break
        time.sleep(0.01)
    out, err = child.communicate()
    lines = out.splitlines()
    return (lines[-1] if len(lines) > 1 else ""), peak, killed, err


def check_memory_error(setup, call):
    outcome, peak, killed, err = run_watched(setup, call)
    assert killed is None, f"{call}: watchdog: {killed}"
    assert outcome.startswith("MemoryError"), f"{call}: {outcome!r}, stderr {err[-2000:]!r}"


@pytest.mark.parametrize("name", list(CASES))
def test_oversize_request_raises_memory_error_at_once(name):
    setup, call = CASES[name]
    check_memory_error(setup, call)


@pytest.mark.parametrize("name", list(SUM_CASES))
def test_request_whose_pieces_fit_but_whose_sum_does_not(name):
    setup, call = SUM_CASES[name](machine_memory_bytes())
    check_memory_error(setup, call)

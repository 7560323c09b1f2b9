"""Ctrl-C ends the mode-search calls that keep the interpreter lock.

Each case starts, in a child process, a call whose running time the caller
chose (an unbounded Nelder-Mead, a large grid over a 202-layer stack: minutes
of work), sends the child SIGINT once the call is under way, and expects
KeyboardInterrupt out of the call, then a normal call to work as before. A
watchdog ends a child that ignores the signal.
"""

import signal
import subprocess
import sys
import time

import pytest

# A watchdog, not a timing assertion: an uninterruptible call runs for hours.
TIME_LIMIT_S = 60.0
# Time between the child's "calling" and the signal: well inside every call
# below (each runs for seconds at least, longer under the sanitizers).
SIGNAL_AFTER_S = 0.3

SETUP = """
import numpy as np
from quorvel import _quorvel
sm = _quorvel._smatrix
stack = (np.array([1.0, 2.0, 1.45], complex), np.array([0.0, 300.0, 0.0]), np.zeros(3, np.int32), np.zeros(3))
wl = np.array([633.0])
solver = sm.Solver(wl, np.array([0.0]), np.array([1.0, 2.0, 1.45], complex), 3,
                   thicknesses=np.array([0.0, 300.0, 0.0]))
n = np.array([1.0] + [2.0, 1.45] * 100 + [1.45], complex)
deep = sm.Solver(wl, np.array([0.0]), n, n.size, thicknesses=np.r_[0.0, np.full(200, 100.0), 0.0])
"""

# name: (the long call, a short call of the same function afterwards)
CASES = {
    "nelder_mead": (
        "sm.nelder_mead(*stack, 633.0, 0, (1.9, 0.0), 1e-3, 0.0, 2**63)",
        "sm.nelder_mead(*stack, 633.0, 0, (1.9, 0.0), 1e-3, 1e-9, 200)"),
    "Solver.refine_mode": (
        "solver.refine_mode(1.9 + 0j, 0, wav_index=0, tol=0.0, max_iter=2**63)",
        "solver.refine_mode(1.9 + 0j, 0, wav_index=0)"),
    "Solver.landscape": (
        "deep.landscape((1.0, 2.1), (-0.1, 0.1), 3000, 3000, 0, wav_index=0)",
        "deep.landscape((1.0, 2.1), (-0.1, 0.1), 20, 20, 0, wav_index=0)"),
    "Solver.find_eigenmodes": (
        "deep.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(3000, 3000), wav_index=0)",
        "deep.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(20, 20), wav_index=0)"),
}

CHILD = """
{setup}
try:
    print("calling", flush=True)
    {call}
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
else:
    print("returned", flush=True)
{after}
print("after: ok", flush=True)
"""


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_ends_the_call_with_keyboard_interrupt(name):
    call, after = CASES[name]
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(setup=SETUP, call=call, after=after)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n", child.stderr.read()
        time.sleep(SIGNAL_AFTER_S)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIME_LIMIT_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{call}: still running {TIME_LIMIT_S} s after SIGINT")
    assert out.splitlines() == ["KeyboardInterrupt", "after: ok"], (out, err[-2000:])
    assert child.returncode == 0, err[-2000:]

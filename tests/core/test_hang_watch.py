"""A test stuck in native code, where its timeout's signal is never handled,
fails the run: the suite's watchdog (tests/conftest.py) prints every
thread's stack and ends the run past the timeout and a grace."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

from quorvel import _testhooks

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUCK = os.environ.get("QUORVEL_STUCK_TEST") == "1"
# The stuck test's timeout and grace, and what starting a pytest run may add.
TIMEOUT_S, GRACE_S, START_S = 2, 3, 25


@pytest.mark.skipif(not STUCK, reason="run by test_a_test_stuck_in_native_code_fails_the_run")
def test_stuck_in_native_code():
    # About ten minutes of the register-bound loop with the interpreter lock
    # released and no poll: the timeout's signal handler never runs.
    _testhooks.pool_spin(1, 3 * 10**11, 0)


def test_a_test_stuck_in_native_code_fails_the_run():
    t0 = time.monotonic()
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"{__file__}::test_stuck_in_native_code",
         "--timeout", str(TIMEOUT_S), "-o", f"hang_grace={GRACE_S}"],
        cwd=ROOT, env={**os.environ, "QUORVEL_STUCK_TEST": "1"}, capture_output=True, text=True,
        timeout=TIMEOUT_S + GRACE_S + START_S + 60)
    elapsed = time.monotonic() - t0
    assert run.returncode == 1, run.stdout + run.stderr
    assert TIMEOUT_S + GRACE_S <= elapsed < TIMEOUT_S + GRACE_S + START_S
    # Every thread's stack, the stuck test's among them.
    assert "Timeout (0:00:05)!" in run.stderr
    assert "in test_stuck_in_native_code" in run.stderr, run.stderr

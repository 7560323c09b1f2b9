"""Every test starts with the worker pool as a user has it: no thread cap and
loops sized by their work (a test that caps or spreads the pool need not put
it back when it fails).

A test stuck where its timeout cannot reach it ends the run. pytest-timeout
(the signal method, pyproject.toml) fails a test that overruns and goes on
with the next; its signal is handled when the extension's loops poll for it.
Native code that never polls (a deadlock in a futex wait) would hold the run
for ever: `hang_grace` seconds past the test's timeout, a watchdog thread
outside the interpreter prints every thread's stack and ends the run with
exit code 1.
"""

import faulthandler
import os

import pytest

# The original standard error, kept before output capture begins: the
# watchdog writes there from outside the interpreter.
_stderr_fd = None


def pytest_addoption(parser):
    parser.addini("hang_grace", "Seconds past a test's timeout after which a test stuck in native code ends the "
                                "run, printing every thread's stack (0: never).", default="30")


def pytest_configure(config):
    global _stderr_fd
    _stderr_fd = os.dup(2)


def _timeout_s(item):
    """The test's timeout as pytest-timeout reads it: its marker, else the
    command line, the environment, the ini file; 0 for none."""
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        value = marker.args[0] if marker.args else marker.kwargs.get("timeout")
        if value is not None:
            return float(value)
    for value in (item.config.getoption("timeout", None), os.environ.get("PYTEST_TIMEOUT"),
                  item.config.getini("timeout")):
        if value not in (None, ""):
            return float(value)
    return 0.0


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    timeout, grace = _timeout_s(item), float(item.config.getini("hang_grace"))
    armed = timeout > 0 and grace > 0 and _stderr_fd is not None
    if armed:
        faulthandler.dump_traceback_later(timeout + grace, exit=True, file=_stderr_fd)
    try:
        yield
    finally:
        if armed:
            faulthandler.cancel_dump_traceback_later()


@pytest.fixture(autouse=True)
def _pool_as_shipped():
    yield
    from quorvel import _testhooks

    _testhooks.pool_thread_limit(0)

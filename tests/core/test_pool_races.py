"""The worker pool under ThreadSanitizer: its stress run (pool_stress.cpp),
built alone from the pool's own sources, checks every loop and reports no
data race."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "engine/src/core" / name for name in ("workers.cpp", "cpu_quota.cpp", "pool.cpp")]
DRIVER = pathlib.Path(__file__).with_name("pool_stress.cpp")
# Seconds of stress and calling threads: long enough that every kind of loop
# meets every other many times (the race this run was written for showed in
# every 3-second run).
SECONDS, CALLERS = 3, 3


def _tsan_runtime():
    gxx = shutil.which("g++")
    if gxx is None:
        return None
    lib = subprocess.run([gxx, "-print-file-name=libtsan.so"], capture_output=True, text=True).stdout.strip()
    return gxx if os.path.isabs(lib) and os.path.exists(lib) else None


@pytest.mark.skipif(os.environ.get("QUORVEL_SANITIZED") == "1",
                    reason="the same sources are checked in the release pass; ThreadSanitizer and the preloaded "
                           "AddressSanitizer do not mix")
def test_the_pools_stress_run_has_no_data_race(tmp_path):
    gxx = _tsan_runtime()
    if gxx is None:
        pytest.skip("no g++ with ThreadSanitizer's runtime")
    binary = tmp_path / "pool_stress"
    build = subprocess.run([gxx, "-std=c++20", "-O1", "-g", "-fsanitize=thread", f"-I{ROOT / 'engine/src'}",
                            *map(str, SOURCES), str(DRIVER), "-o", str(binary), "-pthread"],
                           capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    env = {**os.environ, "TSAN_OPTIONS": "halt_on_error=1 exitcode=66"}
    env.pop("LD_PRELOAD", None)
    run = subprocess.run([str(binary), str(SECONDS), str(CALLERS)], capture_output=True, text=True, env=env,
                         timeout=120)
    if "FATAL: ThreadSanitizer" in run.stderr and "WARNING: ThreadSanitizer" not in run.stderr:
        pytest.skip(f"ThreadSanitizer cannot run here: {run.stderr.strip().splitlines()[0]}")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "failures 0" in run.stdout

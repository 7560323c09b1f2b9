"""A program exits normally while daemon threads are inside calls that release
the interpreter lock.

At shutdown CPython ends a thread that takes the lock back with a forced
unwind; through a noexcept frame of the extension that is std::terminate
(SIGABRT, exit code 134). Each case starts daemon threads that call one
lock-releasing function in a loop, lets them run for a moment, and leaves the
main thread's end to shut the interpreter down. The exit moments are spread
over the run so that shutdown meets the threads in every phase of a call
(computing, taking the lock back, in Python between calls).
"""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

# Runs per call family; before the fix every family aborted in at least 4 of 10.
RUNS = 12
THREADS = 4

# A small design run of a few cycles; each thread loops over runs.
DESIGN = """
import json
sm = _quorvel._smatrix
wl = np.linspace(400.0, 700.0, 61)
spec = sm.compile_merit_spec(json.dumps({"spectral": [dict(wavelengths=list(wl), values=[0.0] * wl.size,
    tolerances=[0.01] * wl.size, angle=0.0, polarization="u", spectral="R")]}))
nk = lambda n: np.full(wl.size, complex(n))
films = [dict(name="L", nk=nk(1.46), d_nm=300.0, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
              inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True, needle=True)]
seeds = [("L", "H", [2.1] * wl.size), ("H", "L", [1.46] * wl.size)]
config = sm.PipelineConfig(max_macro_cycles=5, needles_per_cycle=2)
angles = np.array([0.0])
def run_design(callback):
    return sm.run_design(nk(1.0), "air", nk(1.52), "glass", films, {}, seeds, wl, angles, spec,
                         pipeline_config=config, callback=callback)
def pipeline():
    stack, contrast = sm.assemble_design(nk(1.0), "air", nk(1.52), "glass", films, {}, seeds, wl)
    return sm.NeedlePipeline(stack, spec, angles, wl, contrast, pipeline_config=config)
"""

SETUP = {
    "cauchy_nk": """
wl = np.linspace(400.0, 800.0, 20000)
call = lambda: _quorvel._materials.cauchy_nk(wl, 1.5, 0.01, 0.0)
""",
    "UniInterpolator.eval": """
u = _quorvel._interpolate.UniInterpolator(np.linspace(0, 1, 50), np.sin(np.arange(50.0)))
t = np.linspace(-0.1, 1.1, 200000)
call = lambda: u.eval(t)
""",
    "Solver.solve": """
sm = _quorvel._smatrix
wl = np.linspace(400, 800, 300)
n = np.tile(np.array([1.0, 2.0, 1.5, 1.52])[:, None], (1, wl.size)).astype(complex)
s = sm.Solver(wl, np.linspace(0, 60, 30), n.ravel(), 4, thicknesses=np.array([0, 100.0, 120.0, 0]))
call = lambda: s.solve(0xFFFF)
""",
    "Solver.needle_gradient": """
sm = _quorvel._smatrix
wl = np.linspace(400, 800, 100)
n = np.tile(np.array([1.0, 2.0, 1.5, 1.52])[:, None], (1, wl.size)).astype(complex)
s = sm.Solver(wl, np.array([0.0, 30.0]), n.ravel(), 4, thicknesses=np.array([0, 100.0, 120.0, 0]))
z = np.linspace(1.0, 219.0, 200)
call = lambda: s.needle_gradient(np.full(wl.size, 1.7 + 0j), z, 0x1)
""",
    "scan_landscape": """
stack = (np.array([1.0, 2.0, 1.45], complex), np.array([0.0, 300.0, 0.0]), np.zeros(3, np.int32), np.zeros(3))
call = lambda: _quorvel._smatrix.scan_landscape(*stack, 633.0, 0, 1.0, 2.1, -0.1, 0.1, 221, 41)
""",
    "OpticalWeaver.unweave": """
w = _quorvel._spectralweave.OpticalWeaver()
for i in range(20):
    g = np.linspace(400 + 20 * i, 419 + 20 * i, 500)
    w.set_data((0.0, "R", "s"), g * 0.001, g)
grid, values = w.get_weaved((0.0, "R", "s"))
call = lambda: w.unweave((0.0, "R", "s"), grid, values)
""",
    "OpticalWeaver.set_data": """
w = _quorvel._spectralweave.OpticalWeaver()
g = np.linspace(400.0, 800.0, 100000)
call = lambda: w.set_data((0.0, "R", "s"), g * 0.001, g)
""",
    # The progress callback sleeps: the thread takes the lock back in the
    # hook, and CPython's own sleep releases and retakes it inside.
    "run_design(callback)": DESIGN + """
call = lambda: run_design(lambda k, p: time.sleep(0.001))
""",
    "NeedlePipeline.run(callback)": DESIGN + """
call = lambda: pipeline().run(lambda k, p: time.sleep(0.001))
""",
}

CHILD = """
import sys, threading, time
import numpy as np
from quorvel import _quorvel
{setup}
started = threading.Barrier({threads} + 1)
def loop():
    started.wait()
    while True:
        call()
for _ in range({threads}):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep({delay})
print("main done", flush=True)
"""


def run_child(source):
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("family", list(SETUP))
def test_exit_with_daemon_threads_inside_a_call(family):
    # Delays from 0 to about 0.1 s: some exits land before the first call
    # returns, others between calls.
    sources = [CHILD.format(setup=SETUP[family], threads=THREADS, delay=0.009 * k) for k in range(RUNS)]
    with ThreadPoolExecutor(max_workers=3) as ex:
        results = list(ex.map(run_child, sources))
    for k, r in enumerate(results):
        assert r.returncode == 0 and r.stdout == "main done\n", (
            f"run {k}: exit code {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr[-2000:]!r}")

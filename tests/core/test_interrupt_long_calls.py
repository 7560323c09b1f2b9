"""Ctrl-C ends every long call within half a second, with the interpreter lock
released or held.

Each case starts, in a child process, a call whose running time the caller
chose (an unbounded design run, refinement or mode search, a Bruggeman rule
that never converges, a library of a hundred thousand materials, thousands of
model materials evaluated on a fine grid, an expansion at the row cap, a fold
of millions of demand points), sends the child SIGINT once the call is under
way, and expects KeyboardInterrupt out of the call within LATENCY_S of the
signal (both ends read the same monotonic clock), then a short call on the
same objects to work as before (holds given back, the worker pool not left
stopped). A watchdog ends a child that ignores the signal.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

# A watchdog, not a timing assertion: an uninterruptible call runs for hours
# (the sanitizer build is 5-10x slower, still far below this).
TIME_LIMIT_S = 60.0

# Ctrl-C must answer within half a second. The calls poll every few tens of
# milliseconds at most (the released-lock ones every 50 ms), and unwinding
# frees what the call built; the sanitizer build does the same work 5-10x
# slower. The calls that once ran unpolled ran a second or more past the
# signal at these sizes (see each case).
LATENCY_S = 0.5 * (10 if os.environ.get("QUORVEL_SANITIZED") else 1)

DESIGN = """
import json
import numpy as np
from quorvel._quorvel import _smatrix as sm
def spec(wl, angles):
    return sm.compile_merit_spec(json.dumps({"spectral": [
        dict(wavelengths=list(wl), values=[0.0] * wl.size, tolerances=[0.01] * wl.size, angle=float(a),
             polarization="u", spectral="R") for a in angles]}))
WL = np.linspace(400.0, 700.0, 301)
ANGLES = np.array([0.0, 30.0])
SPEC = spec(WL, ANGLES)
SEEDS = [("L", "H", [2.1] * WL.size), ("H", "L", [1.46] * WL.size)]
def nk(n):
    return np.full(WL.size, complex(n))
def film(name, n, d):
    return dict(name=name, nk=nk(n), d_nm=d, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
                inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True, needle=True)
FILMS = [film("H", 2.1, 80.0), film("L", 1.46, 90.0)]
# No stagnation ends the run, and its budgets lie far beyond what it can reach
# in minutes: it goes on for as many cycles as asked. (The layer budget stays
# within what the run may hold in memory: the run admits its largest design.)
ENDLESS = sm.PipelineConfig(max_macro_cycles=10**9, max_film_layers=2000, max_total_thickness_nm=1e12,
                            stagnation_window=10**9)
def run_design(config=ENDLESS, callback=None):
    return sm.run_design(nk(1.0), "air", nk(1.52), "glass", FILMS, {}, SEEDS, WL, ANGLES, SPEC,
                         pipeline_config=config, callback=callback)
ONE_CYCLE = sm.PipelineConfig(max_macro_cycles=1)
stack, contrast = sm.assemble_design(nk(1.0), "air", nk(1.52), "glass", FILMS, {}, SEEDS, WL)
pipe = sm.NeedlePipeline(stack, SPEC, ANGLES, WL, contrast, pipeline_config=ENDLESS)
# Tolerances no step meets, on a grid where each step takes a while: the
# refinement runs for minutes.
lm = sm.LmConfig(max_iterations=2**40, max_evals=2**40, ftol=1e-300, xtol=1e-300, gtol=1e-300)
BIG_WL, BIG_ANGLES = np.linspace(400.0, 700.0, 1501), np.linspace(0.0, 50.0, 6)
films = [dict(film(f"F{i}", 0, 80.0 + 7 * i), nk=np.full(BIG_WL.size, (2.1, 1.46)[i % 2] + 0j)) for i in range(30)]
deep, _ = sm.assemble_design(np.ones(BIG_WL.size, complex), "air", np.full(BIG_WL.size, 1.52 + 0j), "glass", films,
                             {}, [], BIG_WL)
ctx = sm.SmatrixContext(spec(BIG_WL, BIG_ANGLES), BIG_ANGLES, BIG_WL, lm=lm)
"""

GRADED = """
import numpy as np
from quorvel._quorvel._structure import DictProvider, Layer, Structure
GRID = np.linspace(400.0, 800.0, 50)
NK = {"air": np.full(GRID.size, 1.0 + 0j), "H": np.full(GRID.size, 2.3 + 0.01j), "L": np.full(GRID.size, 1.46 + 0j),
      "glass": np.full(GRID.size, 1.52 + 0j)}
def structure(max_iter, tol):
    grad = {"material_a": "L", "material_b": "H", "ema": {"Bruggeman": {"max_iter": max_iter, "tol": tol}},
            "mode": {"FixedSpan": {"f_start": 0.2, "f_end": 0.8}}, "sublayers": 8}
    return Structure([Layer(0.0, "air", layer_type=0), Layer(100.0, "L", gradient=grad),
                      Layer(0.0, "glass", layer_type=2)], materials=DictProvider(NK, wavelength=GRID))
endless = structure(2**64 - 1, 0.0)
"""

LIBRARY = """
import json
import numpy as np
from quorvel._quorvel import _smatrix as sm
from quorvel._quorvel import _structure as st
WL = np.array([450.0, 550.0, 650.0])
def cauchy(i):
    return {"name": f"M{i}", "model": "Cauchy", "params": {"A": 1.45 + 1e-7 * i, "B": 0.0036, "C": 0}}
# A load that runs to its end meets the faulty last material and raises
# ValueError: only an interruption inside the call gives KeyboardInterrupt.
NOPE = {"name": "nope"}  # no model
def program(n, last=()):
    return json.dumps({"kind": "program", "schema_version": 1, "name": "lib",
                       "sections": {"materials": [cauchy(i) for i in range(n)] + list(last)}})
def request(n, last=()):
    konst = lambda name, n: dict(name=name, model="Konstant", params=dict(n=n, k=0.0))
    rows = [dict(material_code="air", thickness_nm=0.0, layer_type=0),
            dict(material_code="M1", thickness_nm=100.0, layer_type=1),
            dict(material_code="glass", thickness_nm=0.0, layer_type=2)]
    return json.dumps(dict(structure=dict(label="s", layers=rows, groups=[]),
                           library=[konst("air", 1.0), konst("glass", 1.52)] + [cauchy(i) for i in range(n)] + list(last)))
# About half a second of loading each in a release build.
PROGRAM = program(100_000, [NOPE])
REQUEST = request(100_000, [NOPE])
"""

BRUGGEMAN = """
import numpy as np
from quorvel._quorvel import _materials as m
n_i = np.full(2000, 2.3 + 0.01j)
n_h = np.full(2000, 1.46 + 0j)
"""

MODES = """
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

# Three thousand Tauc-Lorentz materials on a 1000-point grid, all used by one
# structure: its first validation evaluates each (Kramers-Kronig transform
# included), about 2.5 s in a release build.
MODEL_LIBRARY = """
import json
import numpy as np
from quorvel._quorvel import _structure as st
WL = np.linspace(300.0, 1000.0, 1000)
def tauc_lorentz(i):
    return {"name": f"M{i}", "model": "TaucLorentz",
            "params": {"Eg": 3.0 + 1e-6 * i, "osc": [[120.0, 4.5, 1.5]], "epsilon_inf": 1.5}}
def layers(n):
    return [{"material_code": f"M{i}", "thickness_nm": 10.0} for i in range(n)]
loaded = st.load_program(json.dumps({"kind": "program", "schema_version": 1, "name": "lib", "sections": {
    "materials": [tauc_lorentz(i) for i in range(3000)],
    "structures": [{"label": "all", "layers": layers(3000)}, {"label": "few", "layers": layers(3)}]}}), WL)
every, few = loaded["structures"]["all"], loaded["structures"]["few"]
"""

# An inhomogeneous layer whose sub-layers fill the row cap (2^22 rows of 32
# wavelengths: 2^27 index values, 2 GiB): its expansion and validation take
# 2-4 s in a release build.
ROW_CAP = """
import numpy as np
from quorvel._quorvel._structure import DictProvider, Layer, Structure
GRID = np.linspace(400.0, 800.0, 32)
NK = {"air": np.full(GRID.size, 1.0 + 0j), "H": np.full(GRID.size, 2.3 + 0.01j),
      "glass": np.full(GRID.size, 1.52 + 0j)}
def structure(sublayers_at_most):
    # At inh_delta 0.1 a film of thickness T has trunc(ceil(T^0.4) * 1.5) + 1 sub-layers.
    t = (sublayers_at_most // 1.5 - 1) ** 2.5
    return Structure([Layer(0.0, "air", layer_type=0), Layer(t, "H", inhomogen=True, inh_delta=0.1),
                      Layer(0.0, "glass", layer_type=2)], materials=DictProvider(NK, wavelength=GRID))
capped = structure((1 << 22) - 2)
"""

# Needle targets folded from 300 demands of 20,000 points each (6 million
# points) on a 30 x 20,000 grid: about 1.3 s in a release build.
FOLD = """
import json
import numpy as np
from quorvel._quorvel import _smatrix as sm
ANGLES = np.linspace(0.0, 60.0, 30)
WL = np.linspace(400.0, 700.0, 20000)
def spec(demand_angles, wl):
    points = json.dumps(dict(wavelengths=list(wl), values=[0.0] * wl.size, tolerances=[0.01] * wl.size))[1:-1]
    return sm.compile_merit_spec('{"spectral": [' + ",".join(
        f'{{{points}, "angle": {a}, "polarization": "u", "spectral": "R"}}' for a in demand_angles) + "]}")
SPEC = spec(np.repeat(ANGLES, 10), WL)
SHORT = spec(ANGLES[:2], WL[:50])
"""

# One point demand of 1.5 million points folded onto a 30 x 2000 grid whose
# wavelengths run from red to blue. A grid that does not ascend is searched
# entry by entry for each point's nearest wavelength (about a microsecond a
# point): the fold of the demand's points alone runs about 1.8 s in a release
# build, while the grid's rows are zeroed and normalised in milliseconds. (The
# case above spends its time zeroing rows over a large grid.)
LONG_DEMAND = """
import numpy as np
from quorvel._quorvel import _smatrix as sm
ANGLES = np.linspace(0.0, 60.0, 30)
WL = np.linspace(700.0, 400.0, 2000)
def spec(n_points):
    spec = sm.MeritSpec()
    wl = np.linspace(400.0, 700.0, n_points)
    spec.add_target(spec.add_key(30.0, "Ru"), wl, np.zeros(n_points), np.full(n_points, 0.01), "e", "linear", 1.0)
    return spec
SPEC, SHORT = spec(1_500_000), spec(50)
"""

# name: (set-up, the long call, a short call afterwards, seconds between the
# child's "calling" and the signal: well inside the call)
CASES = {
    # The mode searches keep the interpreter lock: an unbounded Nelder-Mead,
    # large grids over a 202-layer stack.
    "nelder_mead": (MODES, "sm.nelder_mead(*stack, 633.0, 0, (1.9, 0.0), 1e-3, 0.0, 2**63)",
                    "sm.nelder_mead(*stack, 633.0, 0, (1.9, 0.0), 1e-3, 1e-9, 200)", 0.3),
    "Solver.refine_mode": (MODES, "solver.refine_mode(1.9 + 0j, 0, wav_index=0, tol=0.0, max_iter=2**63)",
                           "solver.refine_mode(1.9 + 0j, 0, wav_index=0)", 0.3),
    "Solver.landscape": (MODES, "deep.landscape((1.0, 2.1), (-0.1, 0.1), 3000, 3000, 0, wav_index=0)",
                         "deep.landscape((1.0, 2.1), (-0.1, 0.1), 20, 20, 0, wav_index=0)", 0.3),
    "Solver.find_eigenmodes": (MODES, "deep.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(3000, 3000), wav_index=0)",
                               "deep.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(20, 20), wav_index=0)", 0.3),
    "run_design": (DESIGN, "run_design()", "run_design(ONE_CYCLE)", 0.3),
    "run_design with a callback": (DESIGN, "run_design(callback=lambda k, p: None)",
                                   "run_design(ONE_CYCLE, callback=lambda k, p: None)", 0.3),
    "NeedlePipeline.run": (DESIGN, "pipe.run()", "repr(pipe)", 0.3),
    "SmatrixContext.optimize_thicknesses": (DESIGN, "ctx.optimize_thicknesses(deep)", "ctx.evaluate_merit(deep)", 0.3),
    "ema_bruggeman": (BRUGGEMAN, "m.ema_bruggeman(n_i, n_h, 0.3, 2**63, 0.0)", "m.ema_bruggeman(n_i, n_h, 0.3)", 0.3),
    "Structure.validate": (GRADED, "endless.validate()", "structure(100, 1e-9).validate()", 0.3),
    "Structure.solver_inputs": (GRADED, "endless.solver_inputs()", "structure(100, 1e-9).solver_inputs()", 0.3),
    "load_program": (LIBRARY, "st.load_program(PROGRAM, WL)", "st.load_program(program(3), WL)", 0.05),
    "design_from_config": (LIBRARY, "sm.DesignStack.design_from_config(REQUEST, WL)",
                           "sm.DesignStack.design_from_config(request(3), WL)", 0.05),
    # The lock held: a provider's models evaluated in turn, then an
    # expansion and its checks over every index value.
    "Structure.validate, model library": (MODEL_LIBRARY, "every.validate()", "few.validate()", 0.3),
    "Structure.solver_inputs at the row cap": (ROW_CAP, "capped.solver_inputs()",
                                               "capped.append_layer(Layer(1.0, 'H')); structure(1000).solver_inputs()",
                                               0.3),
    # The fold with the lock released, its arrays built with it held.
    "build_needle_targets": (FOLD, "sm.build_needle_targets(SPEC, ANGLES, WL)",
                             "SPEC.n_residuals(); sm.build_needle_targets(SHORT, ANGLES, WL)", 0.3),
    # The signal lands inside the fold of one demand's points.
    "build_needle_targets, one long demand": (LONG_DEMAND, "sm.build_needle_targets(SPEC, ANGLES, WL)",
                                              "SPEC.n_residuals(); sm.build_needle_targets(SHORT, ANGLES, WL)", 0.3),
}

CHILD = """
import time
{setup}
try:
    print("calling", flush=True)
    {call}
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
except ValueError:
    print("ran to its end", flush=True)
else:
    print("returned", flush=True)
{after}
print("after: ok", flush=True)
"""


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_ends_the_call_with_keyboard_interrupt(name):
    setup, call, after, signal_after_s = CASES[name]
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(setup=setup, call=call, after=after)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n", child.stderr.read()
        time.sleep(signal_after_s)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIME_LIMIT_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{call}: still running {TIME_LIMIT_S} s after SIGINT")
    lines = out.splitlines()
    word, _, caught = lines[0].partition(" ") if lines else ("", "", "")
    assert [word] + lines[1:] == ["KeyboardInterrupt", "after: ok"], (out, err[-2000:])
    assert child.returncode == 0, err[-2000:]
    latency = float(caught) - sent
    assert latency < LATENCY_S, f"{call}: KeyboardInterrupt {latency:.3f} s after SIGINT"

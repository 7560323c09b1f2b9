"""A request too large for the machine raises MemoryError at once, before any work,
saying what the call asked for and what the machine has.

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
import re
import resource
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
# The watchdog, which names the call that ran on, ends a case before the
# suite's timeout would end the whole run.
pytestmark = pytest.mark.timeout(TIME_LIMIT_S + 60.0)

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

# The design half: a merit spec of one reflectance demand, and stacks, seeds
# and film inputs on a grid of n_w wavelengths.
DESIGN = """
import json
def grid(n_a, n_w):
    return np.linspace(0.0, 60.0, n_a), np.linspace(400.0, 800.0, n_w)
spec = sm.compile_merit_spec(json.dumps({"spectral": [dict(wavelengths=[400.0, 600.0, 800.0], values=[0.0] * 3,
                                                         tolerances=[0.01] * 3, angle=0.0, polarization="u",
                                                         spectral="R")]}))
def layer(name, n, n_w, d=0.0):
    return sm.LayerSpec(name, np.full(n_w, complex(n)), d)
def stack(n_w, n_films=2):
    films = [layer("H" if i % 2 == 0 else "L", 2.1 if i % 2 == 0 else 1.46, n_w, 100.0) for i in range(n_films)]
    return sm.DesignStack(layer("air", 1.0, n_w), layer("glass", 1.52, n_w), films)
def contrast(n_w):
    return {"H": layer("L", 1.46, n_w), "L": layer("H", 2.1, n_w)}
def film(n_w):
    return dict(name="H", nk=np.full(n_w, 2.1 + 0j), d_nm=100.0, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True,
                needle=True)
def design(n_a, n_w):
    a, w = grid(n_a, n_w)
    return (np.full(n_w, 1.0 + 0j), "air", np.full(n_w, 1.52 + 0j), "glass", [film(n_w)], {},
            [("H", "L", np.full(n_w, 1.46 + 0j))], w, a, spec)
"""

# A design whose grid (10**10 points) needs terabytes.
HUGE_DESIGN = DESIGN + "a, w = grid(10**5, 10**5); s = stack(10**5); ctx = sm.SmatrixContext(spec, a, w)"

# A merit spec of 2 x 10**5 residuals: one reflectance demand at as many wavelengths.
WIDE_SPEC = """
n = 2 * 10**5
wide = sm.compile_merit_spec(json.dumps({"spectral": [dict(wavelengths=list(np.linspace(400.0, 800.0, n)),
    values=[0.0] * n, tolerances=[0.01] * n, angle=0.0, polarization="u", spectral="R")]}))
"""

# A design request of one film over a library of n entries, all evaluated.
REQUEST = """
import json
def request(n):
    library = [dict(name=f"M{i}", model="Konstant", params=dict(n=1.5, k=0.0)) for i in range(n)]
    layers = [dict(material_code="M0", thickness_nm=100.0)]
    return json.dumps(dict(structure=dict(label="one film", layers=layers, groups=[]), library=library))
"""

# name: (set-up, the oversize call, the call its message names: "" for a
# single block that the allocator refuses); 2**40 float64 values are 8 TiB.
CASES = {
    "UniInterpolator over a zero-stride x": (
        "x = np.broadcast_to(0.0, (2**40,))",
        "ip.UniInterpolator(x, x)", ""),
    "UniInterpolator.eval": (
        "u = ip.UniInterpolator(np.arange(4.0), np.zeros((2**20, 4))); t = np.zeros(10**6)",
        "u.eval(t)", ""),
    "Solver.solve": (
        SOLVER + "s = solver(10**5, 10**4)",
        "s.solve(0x3F)", "solve"),
    "Solver.needle_gradient": (
        SOLVER + "s = solver(10**4, 10**2); z = np.linspace(1.0, 219.0, 10**6)",
        "s.needle_gradient(np.full(10**4, 1.7 + 0j), z, 0x1)", "needle_gradient"),
    "field_profile": (
        STACK,
        "sm.field_profile(*stack, 633.0, 1.5, 0, 2**38)", "field_profile"),
    "Solver.field_profile": (
        SOLVER + "s = solver(3, 1)",
        "s.field_profile(1.5, 0, wav_index=0, points_per_layer=2**38)", "field_profile"),
    "find_local_minima": (
        "land = np.broadcast_to(0.0, (2**20, 2**20)); axis = [0.0] * 2**20",
        "sm.find_local_minima(land, axis, axis, 0.1)", "find_local_minima"),
    "scan_landscape": (
        STACK,
        "sm.scan_landscape(*stack, 633.0, 0, 1.0, 2.1, -0.1, 0.1, 10**6, 10**6)", "scan_landscape"),
    "Solver.landscape": (
        SOLVER + "s = solver(3, 1)",
        "s.landscape((1.0, 2.1), (-0.1, 0.1), 10**6, 10**6, 0, wav_index=0)", "landscape"),
    # 2**80 points: a size no size_t counts.
    "Solver.landscape over an uncountable grid": (
        SOLVER + "s = solver(3, 1)",
        "s.landscape((1.0, 2.1), (-0.1, 0.1), 2**40, 2**40, 0, wav_index=0)", "landscape"),
    "Solver.find_eigenmodes": (
        SOLVER + "s = solver(3, 1)",
        "s.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(10**6, 10**6), wav_index=0)", "find_eigenmodes"),
    "build_needle_targets": (HUGE_DESIGN, "sm.build_needle_targets(spec, a, w)", "build_needle_targets"),
    "SmatrixContext.simulate": (HUGE_DESIGN, "ctx.simulate(s)", "simulate"),
    "SmatrixContext.evaluate_merit": (HUGE_DESIGN, "ctx.evaluate_merit(s)", "simulate"),
    "SmatrixContext.optimize_thicknesses": (HUGE_DESIGN, "ctx.optimize_thicknesses(s)", "optimize_thicknesses"),
    "SmatrixContext.optimize_thicknesses_report": (HUGE_DESIGN, "ctx.optimize_thicknesses_report(s)",
                                                   "optimize_thicknesses"),
    "NeedlePipeline": (HUGE_DESIGN, "sm.NeedlePipeline(s, spec, a, w, contrast(10**5))", "NeedlePipeline"),
    "run_design": (DESIGN, "sm.run_design(*design(10**5, 10**5))", "run_design"),
    # A small grid (10**4 points) and a run allowed to grow to a million
    # layers: the refinements at that size need terabytes.
    "NeedlePipeline.run growing to its layer budget": (
        DESIGN + "a, w = grid(100, 100); p = sm.NeedlePipeline(stack(100), spec, a, w, contrast(100), "
        "pipeline_config=sm.PipelineConfig(max_film_layers=10**6, needles_per_cycle=10**3, max_macro_cycles=10**3))",
        "p.run()", "NeedlePipeline.run"),
    # 40 points and one film at the start: only the Jacobians of 2 x 10**5
    # residuals by the 8000 thickness parameters the layer budget allows
    # (38 GB of them alone) do not fit.
    "run_design growing to its layer budget": (
        DESIGN + WIDE_SPEC + "d = list(design(1, 40)); d[-1] = wide",
        "sm.run_design(*d, pipeline_config=sm.PipelineConfig(max_film_layers=8000, needles_per_cycle=4000, "
        "max_macro_cycles=1))", "run_design"),
    # 20,000 films on 10**5 points: every refinement's deposit tables need terabytes.
    "SmatrixContext.optimize_thicknesses over many films": (
        DESIGN + "a, w = grid(100, 1000); s = stack(1000, 20000); ctx = sm.SmatrixContext(spec, a, w)",
        "ctx.optimize_thicknesses(s)", "optimize_thicknesses"),
    # 20,000 library entries, one of them used, on 10**5 wavelengths: 32 GB
    # of index rows in each copy the build holds.
    "DesignStack.design_from_config over a large library": (
        REQUEST, "sm.DesignStack.design_from_config(request(20000), np.linspace(400.0, 800.0, 10**5))",
        "design_from_config"),
}

# Cases whose every single allocation fits in the machine's memory (so only a
# check of the whole request catches them), sized from that memory `c` in
# bytes: name -> c -> (set-up, call, the call its message names).
SUM_CASES = {
    # Six float64 outputs of 0.3 c each (a solve holds no per-point state
    # beyond its outputs).
    "Solver.solve": lambda c: (SOLVER + f"s = solver(10**4, {math.ceil(0.3 * c / 8 / 10**4)})",
                               "s.solve(0x3F)", "solve"),
    # Three outputs (P_s, Pmb_s, dphi_s) of 0.5 c each over 10**6 points.
    "Solver.needle_gradient": lambda c: (
        SOLVER + f"s = solver(10**3, 10**3); z = np.linspace(1.0, 219.0, {math.ceil(0.5 * c / 8 / 10**6)})",
        "s.needle_gradient(np.full(10**3, 1.7 + 0j), z, 0x1 | 0x2 | 0x4, calc_p=False)", "needle_gradient"),
    # A value buffer of 0.5 c and its list of floats, five times that.
    "Solver.landscape": lambda c: (
        SOLVER + "s = solver(3, 1)",
        f"s.landscape((1.0, 2.1), (-0.1, 0.1), 10**5, {math.ceil(0.5 * c / 8 / 10**5)}, 0, wav_index=0)",
        "landscape"),
    # Scan values of 0.6 c and the sorted copy that finds their median.
    "Solver.find_eigenmodes": lambda c: (
        SOLVER + "s = solver(3, 1)",
        f"s.find_eigenmodes((1.0, 2.1), (-0.1, 0.1), points=(10**5, {math.ceil(0.6 * c / 8 / 10**5)}), "
        "wav_index=0)", "find_eigenmodes"),
    # Depths and magnitudes of 0.5 c (three films), their lists five times that.
    "field_profile": lambda c: (STACK, f"sm.field_profile(*stack, 633.0, 1.5, 0, {math.ceil(0.5 * c / 16 / 3)})",
                                "field_profile"),
    # 44 demand rows (two polarisations of six channel pairs, four phase
    # pairs, two colour buckets) of 0.03 c each: the 10**4 angles.
    "build_needle_targets": lambda c: (
        DESIGN + f"a, w = grid(10**4, {math.ceil(1.2 * c / 8 / 44 / 10**4)})", "sm.build_needle_targets(spec, a, w)",
        "build_needle_targets"),
    "NeedlePipeline": lambda c: (
        DESIGN + f"n_w = {math.ceil(1.2 * c / 8 / 44 / 10**4)}; a, w = grid(10**4, n_w)",
        "sm.NeedlePipeline(stack(n_w), spec, a, w, contrast(n_w))", "NeedlePipeline"),
    # The solver's six outputs come to 0.7 c and pass its own check; their
    # copies into the simulated curves do not fit beside them.
    "SmatrixContext.simulate": lambda c: (
        DESIGN + f"n_w = {math.ceil(0.7 * c / 48 / 10**3)}; a, w = grid(10**3, n_w); "
        "ctx = sm.SmatrixContext(spec, a, w); s = stack(n_w)",
        "ctx.simulate(s)", "simulate"),
    # A simulation of 0.55 c fits; a refinement, which admits its central
    # differences' columns side by side (two simulations or more), does not.
    "SmatrixContext.optimize_thicknesses": lambda c: (
        DESIGN + f"n_w = {math.ceil(0.55 * c / 96 / 10**3)}; a, w = grid(10**3, n_w); "
        "ctx = sm.SmatrixContext(spec, a, w); s = stack(n_w)",
        "ctx.optimize_thicknesses(s)", "optimize_thicknesses"),
    # The library's index rows come to 0.3 c; the build holds them three
    # times over (the table, the structure road's copy and its provider's).
    "DesignStack.design_from_config": lambda c: (
        REQUEST, f"sm.DesignStack.design_from_config(request({math.ceil(0.3 * c / 16 / 10**5)}), "
        "np.linspace(400.0, 800.0, 10**5))", "design_from_config"),
}

# Design calls on grids that fit: they run to the end.
FITTING = {
    "build_needle_targets": (DESIGN + "a, w = grid(30, 200)", "sm.build_needle_targets(spec, a, w)"),
    "SmatrixContext.simulate": (DESIGN + "a, w = grid(30, 200); ctx = sm.SmatrixContext(spec, a, w)",
                                "ctx.simulate(stack(200))"),
    "SmatrixContext.optimize_thicknesses": (DESIGN + "a, w = grid(30, 200); ctx = sm.SmatrixContext(spec, a, w)",
                                            "ctx.optimize_thicknesses(stack(200))"),
    "NeedlePipeline.run": (
        DESIGN + "a, w = grid(3, 100); p = sm.NeedlePipeline(stack(100), spec, a, w, contrast(100), "
        "pipeline_config=sm.PipelineConfig(max_macro_cycles=2, thin_layer_policy='clamp_up_final'))",
        "p.run()"),
    "run_design": (DESIGN, "sm.run_design(*design(3, 100), pipeline_config=sm.PipelineConfig(max_macro_cycles=2))"),
    "DesignStack.design_from_config": (
        REQUEST, "sm.DesignStack.design_from_config(request(2000), np.linspace(400.0, 800.0, 1000))"),
}


def machine_memory_bytes():
    """Physical memory plus swap, as the kernel reports it."""
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            fields[key] = int(value.split()[0]) * 1024
    return fields["MemTotal"] + fields["SwapTotal"]


def memory_ceiling_bytes():
    """What a process here can hold: the machine's memory within the address-space, data-segment and
    cgroup limits (a child inherits this process's limits)."""
    limits = [machine_memory_bytes()]
    for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        soft = resource.getrlimit(which)[0]
        if soft != resource.RLIM_INFINITY:
            limits.append(soft)
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            text = f.read().strip()
        if text != "max":
            limits.append(int(text))
    except FileNotFoundError:
        pass
    return min(limits)


MIB = 1 << 20
# "{call}: needs about {size} {what the size follows from}; this machine has {size}"; a size
# beyond any size_t "needs more than 16 EiB".
REFUSAL = re.compile(r"MemoryError (?:(?P<call>[\w.]+): )?needs (?:about (?P<needed>\d+\.\d) (?P<unit>MiB|GiB)|more than 16 EiB)"
                     r"(?P<sizing> .+)?; this machine has (?P<has>\d+\.\d) (?P<has_unit>MiB|GiB)$")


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


def check_memory_error(setup, call, named):
    """The call raises MemoryError at once, naming `named`, a need above what the machine has, and that."""
    outcome, peak, killed, err = run_watched(setup, call)
    assert killed is None, f"{call}: watchdog: {killed}"
    assert outcome.startswith("MemoryError"), f"{call}: {outcome!r}, stderr {err[-2000:]!r}"
    m = REFUSAL.match(outcome)
    assert m, f"{call}: {outcome!r}"
    assert (m["call"] or "") == named, outcome
    ceiling = memory_ceiling_bytes()
    unit = GIB if ceiling >= GIB else MIB
    assert (m["has"], m["has_unit"]) == (f"{ceiling / unit:.1f}", "GiB" if unit == GIB else "MiB"), outcome
    if m["needed"] is not None:
        # Above the ceiling, to the one decimal shown.
        assert float(m["needed"]) * (GIB if m["unit"] == "GiB" else MIB) >= ceiling - 0.05 * unit, outcome


@pytest.mark.parametrize("name", list(CASES))
def test_oversize_request_raises_memory_error_at_once(name):
    check_memory_error(*CASES[name])


@pytest.mark.parametrize("name", list(SUM_CASES))
def test_request_whose_pieces_fit_but_whose_sum_does_not(name):
    check_memory_error(*SUM_CASES[name](machine_memory_bytes()))


@pytest.mark.parametrize("name", list(FITTING))
def test_design_call_that_fits_runs(name):
    setup, call = FITTING[name]
    outcome, peak, killed, err = run_watched(setup, call)
    assert killed is None, f"{call}: watchdog: {killed}"
    assert outcome == "returned", f"{call}: {outcome!r}, stderr {err[-2000:]!r}"

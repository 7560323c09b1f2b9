"""Peak memory of the design calls against the working set each one admits.

    PYTHONPATH=build/dev-NAME/pkg python bench/design_memory.py

Each call runs in a child process: the set-up first, then the call alone;
the call's peak is the process's peak resident memory (getrusage ru_maxrss)
less its resident memory just before the call. A refinement whose targets
cover the grid is reported against its Jacobian and outputs, whole and less
a simulation of the same stack. The least-squares loops are measured alone
too, against their Jacobians. The estimate is the bound the
call admits (the engine's working-set figures through a test hook). Every
grid here stays below about 1 GB of real use.
"""

import subprocess
import sys

SETUP = """
import json, resource
import numpy as np
from quorvel import _testhooks as th
from quorvel._quorvel import _smatrix as sm
n_a, n_w, n_films = {n_a}, {n_w}, {n_films}
ang = np.linspace(0.0, 60.0, n_a)
wl = np.linspace(400.0, 800.0, n_w)
twl = list(np.linspace(400.0, 800.0, 16))
spec = sm.compile_merit_spec(json.dumps({{"spectral": [dict(wavelengths=twl, values=[0.0] * 16, tolerances=[0.01] * 16,
    angle=0.0, polarization="u", spectral="R")]}}))
phase_spec = sm.compile_merit_spec(json.dumps({{"spectral": [dict(wavelengths=twl, values=[0.0] * 16,
    tolerances=[0.1] * 16, angle=0.0, polarization="s", spectral="T", phase=True)]}}))
def layer(name, n, d=0.0):
    return sm.LayerSpec(name, np.full(n_w, complex(n)), d)
films = [layer("H" if i % 2 == 0 else "L", 2.1 if i % 2 == 0 else 1.46, 80.0 + 5 * i) for i in range(n_films)]
stack = sm.DesignStack(layer("air", 1.0), layer("glass", 1.52), films)
contrast = {{"H": layer("L", 1.46), "L": layer("H", 2.1)}}
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
"""

CALL = """
{prep}
before = rss()
{call}
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(max(0, peak - before), {estimate})
"""

# name: (preparation, the call, the estimate as the hook gives it)
CASES = {
    "build_needle_targets": (
        "", "out = sm.build_needle_targets(spec, ang, wl)",
        "2 * th.synthesis_working_set('needle_targets', n_a * n_w, n_w, 0, 0, 0, False)"),
    "SmatrixContext.simulate": (
        "ctx = sm.SmatrixContext(spec, ang, wl)", "sim = ctx.simulate(stack)",
        "th.synthesis_working_set('simulation', n_a * n_w, n_w, n_films + 2, 0, 16, False)"),
    "SmatrixContext.simulate, phase rows": (
        "ctx = sm.SmatrixContext(phase_spec, ang, wl)", "sim = ctx.simulate(stack)",
        "th.synthesis_working_set('simulation', n_a * n_w, n_w, n_films + 2, 0, 16, True)"),
    "SmatrixContext.optimize_thicknesses, fd": (
        "ctx = sm.SmatrixContext(spec, ang, wl, lm=sm.LmConfig(max_iterations=3, jacobian='fd'))",
        "ctx.optimize_thicknesses(stack)",
        "th.synthesis_working_set('refinement', n_a * n_w, n_w, n_films + 2, n_films, 16, False)"),
    "SmatrixContext.optimize_thicknesses": (
        "ctx = sm.SmatrixContext(spec, ang, wl, lm=sm.LmConfig(max_iterations=3))",
        "ctx.optimize_thicknesses(stack)",
        "th.synthesis_working_set('refinement', n_a * n_w, n_w, n_films + 2, n_films, 16, False)"),
    "NeedlePipeline()": (
        "", "p = sm.NeedlePipeline(stack, spec, ang, wl, contrast)",
        "th.synthesis_working_set('needle_targets', n_a * n_w, n_w, 0, 0, 0, False)"),
    "NeedlePipeline.run": (
        "p = sm.NeedlePipeline(stack, spec, ang, wl, contrast, pipeline_config=sm.PipelineConfig("
        "max_macro_cycles=1, needles_per_cycle=1, max_film_layers=n_films + 2, thin_layer_policy='clamp_up_final'),"
        " lm=sm.LmConfig(max_iterations=3))",
        "p.run()",
        # less the pipeline's folded demands, held before the call
        "th.synthesis_working_set('run', n_a * n_w, n_w, n_films + 4, n_films + 2, 16, False)"
        " - th.synthesis_working_set('needle_targets', n_a * n_w, n_w, 0, 0, 0, False)"),
}

SIZES = [(100, 1000), (200, 1000), (400, 1000)]
N_FILMS = 4


# A whole analytic refinement over (angles, wavelengths, films), reported
# against the Jacobian its deposits would form over the grid (points x films
# doubles): the deposits, the solver's tables, the curves and the loop.
REFINE_SHAPES = [(400, 1000, 4), (3, 2000, 40), (3, 8000, 40), (3, 2000, 100)]


# A refinement whose targets read every point of the grid (R unpolarised at
# each wavelength and angle): its Jacobian J has a row per point (points x
# films doubles) and its outputs are six curves over the grid. Its peak is
# reported against J plus outputs whole, and less the peak of a simulation
# of the same stack through the same context: the solver's index tables and
# the stack's rows, which any simulation of the stack holds too.
GRID_SETUP = """
import json, resource
import numpy as np
from quorvel._quorvel import _smatrix as sm
n_a, n_w, n_films = {n_a}, {n_w}, {n_films}
ang = np.linspace(0.0, 45.0, n_a)
wl = np.linspace(400.0, 800.0, n_w)
spec = sm.compile_merit_spec(json.dumps({{"spectral": [dict(wavelengths=list(wl), values=[0.1] * n_w,
    tolerances=[0.01] * n_w, angle=float(a), polarization="u", spectral="R") for a in ang]}}))
def layer(name, n, d=0.0):
    return sm.LayerSpec(name, np.full(n_w, complex(n)), d)
films = [layer("H" if i % 2 == 0 else "L", 2.1 if i % 2 == 0 else 1.46, 80.0 + 5 * (i % 7)) for i in range(n_films)]
stack = sm.DesignStack(layer("air", 1.0), layer("glass", 1.52), films)
ctx = sm.SmatrixContext(spec, ang, wl, lm=sm.LmConfig(max_iterations=3), clamp_min=0.0)
with open("/proc/self/status") as f:
    before = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
{call}
print(max(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before))
"""
GRID_SHAPES = [(3, 2000, 40), (3, 8000, 40), (3, 2000, 100), (10, 40000, 10), (4, 100000, 4)]


def measure_grid(call, n_a, n_w, n_films):
    source = GRID_SETUP.format(n_a=n_a, n_w=n_w, n_films=n_films, call=call)
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, check=True)
    return int(out.stdout)


def measure(name, n_a, n_w, n_films=N_FILMS):
    prep, call, estimate = CASES[name]
    source = SETUP.format(n_a=n_a, n_w=n_w, n_films=n_films) + CALL.format(prep=prep, call=call, estimate=estimate)
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, check=True)
    peak, est = (int(v) for v in out.stdout.split())
    return peak, est


# The least-squares loops alone, on a model whose residuals cost little
# memory (r = A tanh(x) - y, evaluated in C++ on its own copy of A): the
# call's peak less that copy is the loop's working memory, reported against
# its Jacobian J (m x n doubles) and the bound the loop admits.
LSQ_SETUP = """
import resource
import numpy as np
from quorvel import _testhooks as th
m, n, opt = {m}, {n}, "{opt}"
rng = np.random.default_rng(1)
a = rng.standard_normal((m, n))
y = a @ np.tanh(rng.uniform(-1.0, 1.0, n)) + 0.05 * rng.standard_normal(m)
lb, ub, x0 = np.full(n, -3.0), np.full(n, 3.0), np.zeros(n)
th.lsq_solve_tanh(a[:2 * n].copy(), y[:2 * n].copy(), x0, lb, ub, dict(optimizer=opt, max_iterations=1))
with open("/proc/self/status") as f:
    before = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
th.lsq_solve_tanh(a, y, x0, lb, ub, dict(optimizer=opt, max_iterations=3))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(max(0, peak - before) - a.nbytes, th.synthesis_working_set("least_squares", 0, 0, 0, n, m, False))
"""
LSQ_SHAPES = [(6000, 40), (6000, 100), (24000, 100)]


def measure_lsq(opt, m, n):
    source = LSQ_SETUP.format(m=m, n=n, opt=opt)
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, check=True)
    return tuple(int(v) for v in out.stdout.split())


def main():
    print(f"{'call':<38} {'points':>9} {'peak MB':>9} {'bound MB':>9} {'bound/peak':>10}")
    for name in CASES:
        for n_a, n_w in SIZES:
            peak, est = measure(name, n_a, n_w)
            ratio = est / peak if peak else float("inf")
            print(f"{name:<38} {n_a * n_w:>9} {peak / 2**20:>9.1f} {est / 2**20:>9.1f} {ratio:>10.2f}")
    print(f"\n{'whole refinement':<38} {'a x w x films':>15} {'peak MB':>9} {'grid J MB':>9} {'peak / J':>9} "
          f"{'bound MB':>9}")
    for n_a, n_w, n_films in REFINE_SHAPES:
        peak, est = measure("SmatrixContext.optimize_thicknesses", n_a, n_w, n_films)
        grid_j = n_a * n_w * n_films * 8
        print(f"{'':<38} {f'{n_a}x{n_w}x{n_films}':>15} {peak / 2**20:>9.1f} {grid_j / 2**20:>9.1f} "
              f"{peak / grid_j:>9.2f} {est / 2**20:>9.1f}")
    print(f"\n{'refinement, targets on the grid':<38} {'a x w x films':>15} {'peak MB':>9} {'J+out MB':>9} "
          f"{'peak/(J+out)':>13} {'sim MB':>7} {'less sim':>9}")
    for n_a, n_w, n_films in GRID_SHAPES:
        peak = measure_grid("ctx.optimize_thicknesses(stack)", n_a, n_w, n_films)
        sim = measure_grid("ctx.simulate(stack)", n_a, n_w, n_films)
        j_out = n_a * n_w * (n_films + 6) * 8
        print(f"{'':<38} {f'{n_a}x{n_w}x{n_films}':>15} {peak / 2**20:>9.1f} {j_out / 2**20:>9.1f} "
              f"{peak / j_out:>13.2f} {sim / 2**20:>7.1f} {(peak - sim) / j_out:>9.2f}")
    print(f"\n{'least-squares loop':<38} {'m x n':>11} {'peak MB':>9} {'peak / J':>9} {'bound MB':>9} {'bound/peak':>10}")
    for opt in ("builtin", "trf"):
        for m, n in LSQ_SHAPES:
            peak, est = measure_lsq(opt, m, n)
            ratio = est / peak if peak else float("inf")
            print(f"{opt:<38} {f'{m}x{n}':>11} {peak / 2**20:>9.1f} {peak / (m * n * 8):>9.2f} "
                  f"{est / 2**20:>9.1f} {ratio:>10.2f}")


if __name__ == "__main__":
    main()

"""DesignStack and SmatrixContext from Python: constructor checks, the
editing methods, dictionaries in their key order, the context's numerics
against closed forms at normal incidence, and the holds taken while a
refinement runs with the interpreter lock released."""

import math
import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
import tmm

from design_rows import spectral_doc
from quorvel._quorvel import _smatrix as sm

N_SUB = 1.52
LAM = 550.0
# Tight enough that the default stopping rules do not end a refinement early
# near a zero-residual minimum.
TOL = 1e-7
ZERO_R = spectral_doc([([LAM], [0.0], [TOL], 0.0, "s", "R")])
# Fresnel at normal incidence agrees with the S-matrix solve to rounding.
RTOL_FRESNEL = 1e-13


def nk(value, n_w=1):
    return np.full(n_w, complex(value), dtype=np.complex128)


def layer(name, n, d=0.0, n_w=1, **flags):
    return sm.LayerSpec(name, nk(n, n_w), d, **flags)


AIR = layer("air", 1.0, optimize=False, needle=False)
GLASS = layer("glass", N_SUB, optimize=False, needle=False)


def stack(*films, n_w=1):
    air = AIR if n_w == 1 else layer("air", 1.0, n_w=n_w)
    glass = GLASS if n_w == 1 else layer("glass", N_SUB, n_w=n_w)
    return sm.DesignStack(air, glass, list(films))


def context(doc=ZERO_R, wl=(LAM,), **kw):
    return sm.SmatrixContext(sm.compile_merit_spec(doc), np.array([0.0]), np.array(wl, float), **kw)


LAYER_KEYS = ["material", "thickness", "nk", "coherent", "rough_type", "rough_val", "optimize", "needle"]


# ---------------------------------------------------------------- DesignStack

def test_empty_stack():
    s = stack()
    assert (s.film_count(), s.total_thickness(), s.films(), repr(s)) == (0, 0.0, [], "DesignStack(films=0, total=0.00nm)")


def test_dicts_in_key_order_and_round_trip():
    s = stack(layer("H", 2.3, 100.0, n_w=3), layer("L", 1.45, 50.5, n_w=3, optimize=False, rough_type=2), n_w=3)
    assert repr(s) == "DesignStack(films=2, total=150.50nm)"
    d = s.to_dict()
    assert list(d) == ["ambient", "substrate", "films", "num_wavs"]
    assert d["num_wavs"] == 3
    for row in [d["ambient"], d["substrate"], *d["films"]]:
        assert list(row) == LAYER_KEYS and row["nk"].shape == (3,)
    films = s.films()
    rebuilt = sm.DesignStack(sm.LayerSpec(**d["ambient"]), sm.LayerSpec(**d["substrate"]),
                             [sm.LayerSpec(**f) for f in films])
    assert rebuilt.to_dict().keys() == d.keys()
    assert [f["thickness"] for f in rebuilt.films()] == [100.0, 50.5]
    assert films[1]["rough_type"] == 2 and films[1]["optimize"] is False
    films[0]["nk"][:] = 0  # a copy
    assert s.films()[0]["nk"][0] == 2.3


def test_absorbing_ambient_warns_and_is_made_real():
    amb = sm.LayerSpec("fog", np.array([1.0 + 0.1j, 1.0 + 0j]), 0.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = sm.DesignStack(amb, layer("glass", N_SUB, n_w=2), [])
    assert len(caught) == 1 and str(caught[0].message).startswith("DesignStack: warning: ")
    np.testing.assert_array_equal(s.to_dict()["ambient"]["nk"], [1.0, 1.0])
    assert amb.nk[0] == 1.0 + 0.1j
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            sm.DesignStack(amb, layer("glass", N_SUB, n_w=2), [])


@pytest.mark.parametrize("films, exc", [
    ("HL", TypeError),
    (5, TypeError),
    ([AIR, "H"], TypeError),
    ([layer("H", 2.0, 10.0, n_w=2)], ValueError),  # index on another grid
])
def test_constructor_refusals(films, exc):
    with pytest.raises(exc) as info:
        sm.DesignStack(AIR, GLASS, films)
    if exc is TypeError:
        assert str(info.value).startswith("argument 'films': ")


def test_films_from_any_sequence():
    assert sm.DesignStack(AIR, GLASS, (layer("H", 2.0, 1.0),)).film_count() == 1
    assert sm.DesignStack(AIR, GLASS, range(0)).film_count() == 0
    with pytest.raises(TypeError, match="^argument 'ambient': "):
        sm.DesignStack(1.0, GLASS, [])


@pytest.mark.parametrize("lo, hi", [(0, 0), (-1, 5), (5, 1), (math.nan, 5), (0, math.nan)])
def test_clamp_all_bounds(lo, hi):
    s = stack(layer("H", 2.0, 1.0))
    with pytest.raises(ValueError, match=r"^need 0 <= min_nm < max_nm$"):
        s.clamp_all(lo, hi)
    assert s.film_count() == 1


def test_clamp_all_removes_and_caps():
    s = stack(layer("H", 2.0, 1.0), layer("L", 1.4, 1500.0), layer("H", 2.0, 50.0))
    assert s.clamp_all(2, 1000) == (1, 1)
    assert [f["thickness"] for f in s.films()] == [1000.0, 50.0]


def test_edits():
    s = stack(layer("H", 2.0, 10.0), layer("L", 1.4, 20.0), layer("L", 1.4, 5.0, optimize=False))
    s.set_thickness(0, 3.0)
    with pytest.raises(ValueError, match=r"^film_idx 3 out of range$"):
        s.set_thickness(3, 1.0)
    with pytest.raises(OverflowError):
        s.set_thickness(-1, 1.0)
    removed = s.remove_film(2)
    assert type(removed) is sm.LayerSpec
    assert (removed.material, removed.thickness, removed.optimize) == ("L", 5.0, False)
    assert s.film_count() == 2
    with pytest.raises(ValueError):
        s.remove_film(2)
    s.insert_needle_seed(1, 5.0, layer("H", 2.0, 1.0))
    assert [(f["material"], f["thickness"]) for f in s.films()] == [("H", 3.0), ("L", 5.0), ("H", 1.0), ("L", 15.0)]
    assert s.total_thickness() == 24.0
    s2 = stack(layer("L", 1.4, 10.0), layer("L", 1.4, 20.0))
    assert s2.merge_adjacent() == 1 and s2.films()[0]["thickness"] == 30.0


# ---------------------------------------------------------------- SmatrixContext

@pytest.mark.parametrize("angles, wl, exc, text", [
    (np.zeros(0), np.array([LAM]), ValueError, "angles/wavelengths must be non-empty"),
    (np.array([0.0]), np.zeros(0), ValueError, "angles/wavelengths must be non-empty"),
    (np.zeros(0), (np.arange(6.0) + 500)[::2], TypeError, "The given array is not contiguous or is misaligned."),
    (np.zeros(4)[::2], np.zeros(0), TypeError, "The given array is not contiguous or is misaligned."),
])
def test_context_grid_checks(angles, wl, exc, text):
    with pytest.raises(exc) as info:
        sm.SmatrixContext(sm.compile_merit_spec(ZERO_R), angles, wl)
    assert str(info.value) == text


@pytest.mark.parametrize("kw, exc, text", [
    (dict(clamp_min=1.0, clamp_max=1.0), ValueError, "need 0 <= clamp_min < clamp_max"),
    (dict(clamp_min=-1.0), ValueError, "need 0 <= clamp_min < clamp_max"),
    (dict(clamp_max=math.nan), ValueError, "need 0 <= clamp_min < clamp_max"),
    (dict(thin_layer_policy="Remove"), ValueError, None),
    (dict(lm=object()), TypeError, "argument 'lm': "),
    (dict(lm="builtin"), TypeError, "argument 'lm': "),
])
def test_context_refusals(kw, exc, text):
    with pytest.raises(exc) as info:
        context(**kw)
    if text is not None:
        assert str(info.value).startswith(text)


def test_context_accepts_its_options():
    context(clamp_min=0.0, clamp_max=1000.0, thin_layer_policy="clamp_up_final", lm=sm.LmConfig(optimizer="trf"))
    with pytest.raises(TypeError, match="^argument 'spec': "):
        sm.SmatrixContext(None, np.array([0.0]), np.array([LAM]))


def test_simulate_and_merit_of_bare_glass():
    r_bare = ((1 - N_SUB) / (1 + N_SUB)) ** 2
    ctx = context()
    merit = ctx.evaluate_merit(stack())
    np.testing.assert_allclose(merit, (r_bare / TOL) ** 2, rtol=1e-12)
    assert isinstance(ctx.simulate(stack()), sm.SimCurves)
    with pytest.raises(TypeError, match="^argument 'stack': "):
        ctx.simulate(AIR)


@pytest.mark.parametrize("backend", ["builtin", "trf"])
def test_refinement_reaches_the_quarter_wave(backend):
    n1 = math.sqrt(N_SUB)  # the ideal single-layer AR index
    d_qw = LAM / (4 * n1)
    s = stack(layer("L", n1, 90.0))
    ctx = context(lm=sm.LmConfig(optimizer=backend))
    merit, report = ctx.optimize_thicknesses_report(s)
    assert list(report) == ["iterations", "evals", "cost", "termination", "gain_ratio", "analytic_jacobians",
                            "backend"]
    assert report["backend"] == backend and report["termination"] in {"Gradient", "Step", "Cost", "MaxIterations",
                                                                       "Stalled"}
    assert abs(s.films()[0]["thickness"] - d_qw) < 1e-3
    assert merit < 1e-4 and merit == ctx.evaluate_merit(s)


@pytest.mark.parametrize("policy, kept", [
    ("remove", []),
    # The floor is no bound of the refinement here: the film reaches 0 and the
    # clamp pass between cycles removes it rather than holding it at the floor.
    ("clamp_up_final", []),
    # Here the floor is the refinement's lower bound: the film stops on it.
    ("clamp_up_always", [("H", 5.0)]),
])
def test_film_driven_to_zero_under_each_policy(policy, kept):
    # The targets are R of air / L 100 nm / glass (tmm), so the best H film
    # above L is no film at all.
    wl = np.linspace(400.0, 700.0, 7)
    r = [tmm.coh_tmm("s", [1.0, 1.38, N_SUB], [np.inf, 100.0, np.inf], 0.0, lam)["R"] for lam in wl]
    doc = spectral_doc([(wl, r, np.full(wl.size, 1e-4), 0.0, "s", "R")])
    s = stack(layer("H", 2.1, 20.0, n_w=wl.size), layer("L", 1.38, 100.0, n_w=wl.size, optimize=False), n_w=wl.size)
    ctx = context(doc, wl, clamp_min=5.0, clamp_max=1000.0, thin_layer_policy=policy)
    merit = ctx.optimize_thicknesses(s)
    assert [(f["material"], f["thickness"]) for f in s.films()] == kept + [("L", 100.0)]
    if not kept:
        assert merit < 1e-12  # the L stack alone meets its own targets


def test_refinement_without_parameters_reports_none():
    s = stack(layer("L", 1.38, 90.0, optimize=False))
    ctx = context()
    merit, report = ctx.optimize_thicknesses_report(s)
    assert report is None and merit == ctx.evaluate_merit(s)
    assert ctx.optimize_thicknesses(s) == merit


def test_lm_none_is_the_default_config():
    a, b = stack(layer("L", 1.3, 90.0)), stack(layer("L", 1.3, 90.0))
    assert context().optimize_thicknesses(a) == context(lm=sm.LmConfig()).optimize_thicknesses(b)
    assert a.films() [0]["thickness"] == b.films()[0]["thickness"]


def test_context_keeps_its_own_grid():
    wl = np.array([LAM])
    ctx = sm.SmatrixContext(sm.compile_merit_spec(ZERO_R), np.array([0.0]), wl)
    before = ctx.evaluate_merit(stack())
    wl[0] = 400.0
    assert ctx.evaluate_merit(stack()) == before


def test_holds_while_a_refinement_runs():
    # A refinement long enough to be caught running: many wavelengths, many
    # films, central differences. The other thread polls until it is over.
    n_w = 3000
    wl = np.linspace(400.0, 900.0, n_w)
    doc = spectral_doc([(wl, np.zeros(n_w), np.full(n_w, 0.01), 0.0, "s", "R")])
    films = [layer("H" if i % 2 else "L", 2.3 if i % 2 else 1.45, 40.0 + 7 * i, n_w=n_w) for i in range(16)]
    s = sm.DesignStack(layer("air", 1.0, n_w=n_w), layer("glass", N_SUB, n_w=n_w), films)
    ctx = sm.SmatrixContext(sm.compile_merit_spec(doc), np.array([0.0]), wl,
                            lm=sm.LmConfig(jacobian="fd", max_iterations=30))
    other = sm.SmatrixContext(sm.compile_merit_spec(doc), np.array([0.0]), wl)
    seen = {}
    started = threading.Event()

    def run():
        started.set()
        seen["merit"] = ctx.optimize_thicknesses(s)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    probes = {
        "film_count": lambda: s.film_count(),
        "set_thickness": lambda: s.set_thickness(0, 1.0),
        "simulate": lambda: ctx.simulate(s),
        "other_context": lambda: other.evaluate_merit(s),
    }
    while t.is_alive():
        for name, probe in probes.items():
            try:
                probe()
            except RuntimeError as e:
                seen.setdefault(name, str(e))
    t.join()
    assert seen.get("film_count") == "Already mutably borrowed"
    assert seen.get("set_thickness") == "Already borrowed"
    assert seen.get("simulate") == "Already mutably borrowed"
    assert seen.get("other_context") == "Already mutably borrowed"
    # Given back: everything works again.
    assert s.film_count() > 0 and math.isfinite(seen["merit"])
    s.set_thickness(0, 40.0)


@pytest.mark.parametrize("method", ["simulate", "evaluate_merit", "optimize_thicknesses", "optimize_thicknesses_report"])
def test_stack_on_another_grid_is_refused(method):
    # A stack evaluated on one wavelength against a three-wavelength context.
    ctx = context(wl=(500.0, 550.0, 600.0))
    s = stack(layer("H", 2.0, 10.0))
    with pytest.raises(ValueError, match=r"^stack grid 1 != 3 wavelengths$"):
        getattr(ctx, method)(s)
    assert s.films()[0]["thickness"] == 10.0


# A refinement whose clamp pass removes a thin film, 2000 times on one
# context: each removal is reported with the film's 2000-character name, so
# a context that kept its reports would grow by at least 4 MB.
REUSED_CONTEXT = """
import json
import numpy as np
from quorvel._quorvel import _smatrix as sm
wl = np.array([500.0, 600.0, 700.0])
spec = sm.compile_merit_spec(json.dumps({"spectral": [dict(wavelengths=list(wl), values=[0.0] * 3,
    tolerances=[0.01] * 3, angle=0.0, polarization="u", spectral="R")]}))
ctx = sm.SmatrixContext(spec, np.array([0.0]), wl, lm=sm.LmConfig(max_iterations=2))
def layer(name, n, d=0.0, **kw):
    return sm.LayerSpec(name, np.full(wl.size, complex(n)), d, **kw)
air, glass = layer("air", 1.0), layer("glass", 1.52)
def rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
def refine(n):
    for _ in range(n):
        s = sm.DesignStack(air, glass, [layer("T" * 2000, 2.1, 0.5, optimize=False), layer("L", 1.46, 100.0)])
        ctx.{method}(s)
        assert s.film_count() == 1
refine(500)
before = rss()
refine(2000)
print(rss() - before)
"""


@pytest.mark.parametrize("method", ["optimize_thicknesses", "optimize_thicknesses_report"])
def test_reused_context_does_not_keep_its_clamp_reports(method):
    # Under the sanitizer build freed blocks wait in a quarantine that grows
    # the resident memory by itself; the child runs without it.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                                 "thread_local_quarantine_size_kb=0"]))
    out = subprocess.run([sys.executable, "-c", REUSED_CONTEXT.replace("{method}", method)], capture_output=True,
                         text=True, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout) < 2 * 2**20, f"resident memory grew by {int(out.stdout)} bytes over 2000 refinements"

"""NeedlePipeline, run_design and assemble_design from Python: the run's
dictionaries in their key order, the progress callback (a raising callback
ends the run as a user abort and the run still returns), the holds met from
inside the callback, the film, group and seed readers with their texts, and
the one-call run agreeing with the step-by-step one."""

import json
import threading
import warnings

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm
from quorvel._quorvel import _structure as st

WL = np.arange(400.0, 701.0, 20.0)
ANGLES = np.array([0.0])
H, L, GLASS = 2.1, 1.46, 1.52
TOL = 0.01
SPEC_DOC = json.dumps({"spectral": [dict(wavelengths=list(WL), values=[0.0] * WL.size, tolerances=[TOL] * WL.size,
                                         angle=0.0, polarization="u", spectral="R")]})
SEEDS = [("L", "H", [H] * WL.size), ("H", "L", [L] * WL.size)]
RESULT_KEYS = ["termination", "final_mf", "final_layer_count", "final_total_thickness_nm", "stagnation_detail",
               "phases", "stack"]
PHASE_KEYS = ["macro_cycle", "mf_after_needle", "mf_after_cleanup", "mf_after_inflate", "mf_end", "layer_count",
              "total_thickness_nm", "needle_results", "cleanup", "inflate"]
NEEDLE_KEYS = ["cycle", "merit_before", "merit_after", "best_p", "predicted_improvement", "layer_count", "insertion"]
CLAMP_KEYS = ["spans_removed", "spans_capped", "rows_removed"]


def nk(n, n_w=WL.size):
    return np.full(n_w, complex(n), dtype=np.complex128)


def film(name="L", n=L, d=300.0, **kw):
    f = dict(name=name, nk=nk(n), d_nm=d, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
             inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    f.update(kw)
    return f


def config(**kw):
    base = dict(max_macro_cycles=3, needles_per_cycle=2, max_film_layers=20, thin_layer_policy="clamp_up_final")
    base.update(kw)
    return sm.PipelineConfig(**base)


def run(films=None, seeds=SEEDS, callback=None, pipeline_config=None, groups=None, **kw):
    return sm.run_design(nk(1.0), "air", nk(GLASS), "glass", films or [film()], groups or {}, seeds, WL, ANGLES,
                         sm.compile_merit_spec(SPEC_DOC), pipeline_config=pipeline_config or config(),
                         callback=callback, **kw)


def pipeline(stack=None, contrast=None, **kw):
    if stack is None or contrast is None:
        stack, contrast = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)
    return sm.NeedlePipeline(stack, sm.compile_merit_spec(SPEC_DOC), ANGLES, WL, contrast,
                             pipeline_config=kw.pop("pipeline_config", config()), **kw)


def thicknesses(stack):
    return [(f["material"], f["thickness"]) for f in stack.films()]


@pytest.fixture(scope="module")
def ar_run():
    seen = []
    out = run(callback=lambda k, phase: seen.append((k, phase)))
    return out, seen


def test_result_and_phase_dictionaries_in_key_order(ar_run):
    out, seen = ar_run
    assert [k for k in out if k != "clamp_report"] == RESULT_KEYS
    if "clamp_report" in out:
        assert list(out)[6] == "clamp_report" and list(out["clamp_report"]) == CLAMP_KEYS
    assert isinstance(out["stack"], sm.DesignStack)
    assert out["final_layer_count"] == out["stack"].film_count()
    assert out["final_total_thickness_nm"] == pytest.approx(out["stack"].total_thickness(), rel=1e-14)
    assert len(out["phases"]) >= 1
    for p in out["phases"]:
        assert [k for k in p if k != "clamp_report"] == PHASE_KEYS
        for r in p["needle_results"]:
            assert list(r) == NEEDLE_KEYS
            if r["insertion"] is not None:
                assert list(r["insertion"]) == ["film_idx", "depth_into_layer_nm", "material"]
    # The callback saw every recorded cycle, on the caller's thread, with the
    # same dictionary the result lists.
    assert [k for k, _ in seen] == list(range(1, len(out["phases"]) + 1))
    assert [p for _, p in seen] == out["phases"]
    assert out["termination"] in {"MAX_ITERATIONS_REACHED", "STAGNATION_PLATEAU", "STAGNATION_OSCILLATION",
                                  "STAGNATION_DIVERGENCE"}


def test_needles_lower_the_merit_below_the_start(ar_run):
    out, _ = ar_run
    start = sm.SmatrixContext(sm.compile_merit_spec(SPEC_DOC), ANGLES, WL).evaluate_merit(
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)[0])
    assert out["final_mf"] < start
    assert {f["material"] for f in out["stack"].films()} <= {"L", "H"}


@pytest.mark.parametrize("callback", [
    lambda k, p: 1 / 0,
    5,
    lambda k: None,  # the wrong arity raises inside the hook
])
def test_a_failing_callback_ends_the_run_as_a_user_abort(callback):
    out = run(callback=callback)
    assert out["termination"] == "USER_ABORT"
    assert out["stagnation_detail"] is None
    assert len(out["phases"]) == 1
    assert out["stack"].film_count() >= 1


def raising(exc):
    def callback(k, phase):
        raise exc
    return callback


@pytest.mark.parametrize("start", [lambda cb: run(callback=cb), lambda cb: pipeline().run(cb)],
                         ids=["run_design", "NeedlePipeline.run"])
@pytest.mark.parametrize("exc, reaches_caller", [
    (KeyboardInterrupt, True),   # Ctrl-C while the callback runs
    (SystemExit(3), True),       # sys.exit() inside the callback
    (ValueError("enough"), False),
    (MemoryError, False),
])
def test_callback_exceptions_that_end_the_run(start, exc, reaches_caller):
    if reaches_caller:
        with pytest.raises(type(exc) if isinstance(exc, BaseException) else exc) as info:
            start(raising(exc))
        if isinstance(exc, SystemExit):
            assert info.value.code == 3
    else:
        out = start(raising(exc))
        assert out["termination"] == "USER_ABORT" and len(out["phases"]) == 1


def test_pipeline_runs_again_after_a_callback_interrupt():
    pipe = pipeline()
    with pytest.raises(KeyboardInterrupt):
        pipe.run(raising(KeyboardInterrupt))
    # The hold was given back; the design is where the interrupted run left it.
    assert repr(pipe).startswith("NeedlePipeline(DesignStack(films=")
    assert pipe.run()["termination"] != "USER_ABORT"


def test_callback_return_value_is_ignored():
    assert run(callback=lambda k, p: False)["termination"] != "USER_ABORT"


def test_holds_met_from_inside_the_callback():
    pipe = pipeline()
    met = []

    def callback(k, phase):
        for probe in (lambda: pipe.run(), lambda: repr(pipe)):
            try:
                probe()
            except RuntimeError as e:
                met.append(str(e))
        if k == 1:
            return None
        raise ValueError("enough")  # a user abort (KeyboardInterrupt would reach the caller)

    out = pipe.run(callback)
    assert met[:2] == ["Already borrowed", "Already mutably borrowed"]
    assert out["termination"] == "USER_ABORT" and len(out["phases"]) == 2
    # Given back: the pipeline runs again, from the design it reached.
    assert repr(pipe).startswith("NeedlePipeline(DesignStack(films=")
    again = pipe.run()
    assert [p["macro_cycle"] for p in again["phases"]][:1] == [1]


def test_run_design_equals_assemble_then_pipeline():
    one_call = run()
    stack, contrast = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)
    assert sorted(contrast) == ["H", "L"]
    assert (contrast["L"].material, contrast["L"].thickness) == ("H", 0.0)
    stepwise = pipeline(stack, contrast).run()
    assert thicknesses(one_call["stack"]) == thicknesses(stepwise["stack"])
    assert one_call["final_mf"] == stepwise["final_mf"]
    assert thicknesses(stack) == [("L", 300.0)]  # the pipeline worked on a copy


def test_none_configs_are_the_defaults():
    a = run(pipeline_config=config(), needle_config=None, lm=None)
    b = run(pipeline_config=config(), needle_config=sm.NeedleCycleConfig(), lm=sm.LmConfig())
    assert thicknesses(a["stack"]) == thicknesses(b["stack"])


# ---------------------------------------------------------------- constructor and run refusals

@pytest.mark.parametrize("kw, exc, text", [
    (dict(angles_deg=np.zeros(0)), ValueError, "angles/wavelengths must be non-empty"),
    # The angles' layout is checked before the wavelengths' count (as SmatrixContext does).
    (dict(wavelengths=np.zeros(0), angles_deg=np.zeros(4)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(wavelengths=np.zeros(0)), ValueError, "angles/wavelengths must be non-empty"),
    (dict(wavelengths=np.append(WL, 720.0)), ValueError, f"stack grid {WL.size} != {WL.size + 1} wavelengths"),
    (dict(contrast={"TiO2": sm.LayerSpec("T", nk(2.3, WL.size - 1), 0.0)}), ValueError,
     f"contrast 'TiO2': nk length {WL.size - 1} != {WL.size} wavelengths"),
    (dict(pipeline_config=sm.PipelineConfig(clamp_min_nm=5, clamp_max_nm=1)), ValueError, None),
    (dict(contrast=[]), TypeError, "argument 'contrast': "),
    (dict(contrast={"L": 1.0}), TypeError, "argument 'contrast': "),
    (dict(pipeline_config=sm.LmConfig()), TypeError, "argument 'pipeline_config': "),
    (dict(stack=None), TypeError, "argument 'stack': "),
])
def test_pipeline_constructor_refusals(kw, exc, text):
    stack, contrast = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)
    args = dict(stack=stack, spec=sm.compile_merit_spec(SPEC_DOC), angles_deg=ANGLES, wavelengths=WL,
                contrast=contrast)
    args.update(kw)
    with pytest.raises(exc) as info:
        sm.NeedlePipeline(**args)
    if text is not None:
        assert str(info.value).startswith(text)


BACK_SIDE_DOC = json.dumps({"spectral": [dict(wavelengths=list(WL), values=[0.0] * WL.size,
                                              tolerances=[TOL] * WL.size, angle=0.0, polarization="s",
                                              spectral="RB")]})


# What a run's evaluation context would refuse, the constructor refuses with
# the same text, before any run.
@pytest.mark.parametrize("wl, angles, doc, text", [
    (WL[::-1].copy(), ANGLES, SPEC_DOC, "wavelengths must be finite and strictly increasing"),
    (np.where(WL == 500.0, np.nan, WL), ANGLES, SPEC_DOC, "wavelengths must be finite and strictly increasing"),
    (WL, np.array([30.0, 10.0]), SPEC_DOC, "angles_deg must be finite and strictly increasing"),
    (WL, np.array([0.0, 0.0]), SPEC_DOC, "angles_deg must be finite and strictly increasing"),
    (WL, np.array([95.0]), SPEC_DOC, "angle 95 degrees lies outside [0, 90)"),
    (WL, np.array([0.0, 90.0]), SPEC_DOC, "angle 90 degrees lies outside [0, 90)"),
    (WL, ANGLES, BACK_SIDE_DOC, "curve RBs (incidence from the substrate side) cannot be simulated on the design "
                                "road; use a curve of incidence from the ambient"),
])
def test_pipeline_refuses_what_its_runs_would(wl, angles, doc, text):
    stack, contrast = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, wl)
    spec = sm.compile_merit_spec(doc)
    with pytest.raises(ValueError) as context:
        sm.SmatrixContext(spec, angles, wl)
    with pytest.raises(ValueError) as built:
        sm.NeedlePipeline(stack, spec, angles, wl, contrast, pipeline_config=config())
    assert str(built.value) == str(context.value) == text


def test_pipeline_refuses_a_nan_floor_as_its_runs_would():
    # The settings check lets a NaN floor through (it fails no comparison);
    # the context's bounds check does not.
    stack, contrast = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)
    spec = sm.compile_merit_spec(SPEC_DOC)
    with pytest.raises(ValueError) as context:
        sm.SmatrixContext(spec, ANGLES, WL, clamp_min=float("nan"))
    with pytest.raises(ValueError) as built:
        sm.NeedlePipeline(stack, spec, ANGLES, WL, contrast, pipeline_config=config(clamp_min_nm=float("nan")))
    assert str(built.value) == str(context.value) == "need 0 <= clamp_min < clamp_max"


def test_pipeline_repr_and_empty_contrast():
    films = [sm.LayerSpec("L", nk(L), d) for d in (100.0, 200.0, 112.5)]
    stack = sm.DesignStack(sm.LayerSpec("air", nk(1.0), 0.0), sm.LayerSpec("glass", nk(GLASS), 0.0), films)
    pipe = pipeline(stack, {})
    assert repr(pipe) == "NeedlePipeline(DesignStack(films=3, total=412.50nm))"


# ---------------------------------------------------------------- film, group and seed inputs

@pytest.mark.parametrize("films, exc, text", [
    ("L", TypeError, "argument 'films': "),
    ([film(d_nm="5")], TypeError, "argument 'films': failed to extract field PyFilmInput.d_nm"),
    ([film(coherent=1)], TypeError, "argument 'films': failed to extract field PyFilmInput.coherent"),
    ([film(rough_type=1.0)], TypeError, "argument 'films': failed to extract field PyFilmInput.rough_type"),
    ([film(gradient=dict(material_a="L", material_b="H", nk_b=[(H, 0.0)] * WL.size, mode={}, ema="Bruggeman"))],
     TypeError, "argument 'films': failed to extract field PyFilmInput.gradient"),
    ([film(gradient=dict(material_a="L", material_b="H", nk_b=[(H, 0.0)] * WL.size, sublayers=-1,
                         mode={"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, ema="Bruggeman"))],
     TypeError, "argument 'films': failed to extract field PyFilmInput.gradient"),
])
def test_film_reader_refusals(films, exc, text):
    with pytest.raises(exc) as info:
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", films, {}, SEEDS, WL)
    assert str(info.value).startswith(text)
    if "failed to extract" in text:
        assert info.value.__cause__ is not None


def test_gradient_failure_chain():
    bad = film(gradient=dict(material_a="L", material_b="H", nk_b=[(H, 0.0)] * WL.size, mode={}, ema="Bruggeman"))
    with pytest.raises(TypeError) as info:
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [bad], {}, SEEDS, WL)
    inner = info.value.__cause__
    assert str(inner).startswith("failed to extract field PyGradientInput.mode")
    assert isinstance(inner.__cause__, ValueError)


def test_missing_film_key_is_the_mapping_error():
    f = film()
    del f["d_nm"]
    with pytest.raises(KeyError, match="d_nm"):
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [f], {}, SEEDS, WL)


def test_optional_gradient_and_bool_scalars():
    a = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film(coherent=np.True_)], {}, SEEDS, WL)[0]
    b = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film(gradient=None)], {}, SEEDS, WL)[0]
    assert thicknesses(a) == thicknesses(b) == [("L", 300.0)]


@pytest.mark.parametrize("seeds, exc, text", [
    ([("L", "H", [H])], ValueError, f"contrast 'L': nk length 1 != {WL.size} wavelengths"),
    ([("L", "H")], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([["L", "H", [H] * WL.size]], TypeError, "argument 'seeds': "),
    ("LH", TypeError, "argument 'seeds': "),
])
def test_seed_refusals(seeds, exc, text):
    with pytest.raises(exc) as info:
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, seeds, WL)
    assert str(info.value).startswith(text)


def test_last_seed_of_a_host_wins_and_groups_are_checked():
    _, contrast = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {},
                                     [("L", "H", [H] * WL.size), ("L", "M", [1.7] * WL.size)], WL)
    assert contrast["L"].material == "M" and contrast["L"].nk[0] == 1.7
    with pytest.raises(TypeError, match="^argument 'groups': "):
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], [], SEEDS, WL)
    with pytest.raises(TypeError, match="^argument 'groups': "):
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {"L": 1}, SEEDS, WL)


def test_a_group_subclass_reads_as_its_group():
    class NamedGroup(st.Group):
        pass

    groups = [st.Group("L", 1.1, 2.0, n_factor=1.01), NamedGroup("L", 1.1, 2.0, n_factor=1.01)]
    groups[1].note = "a caller's own attribute"
    for g in groups:
        stack, _ = sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {"L": g}, SEEDS, WL)
        (f,) = stack.films()
        # thickness x factor + summand, index x n_factor: the group rules' closed forms
        assert f["thickness"] == pytest.approx(300.0 * 1.1 + 2.0, rel=1e-15)
        np.testing.assert_allclose(f["nk"], nk(L * 1.01), rtol=1e-15)
    # The run reads the groups the same way: the same design to the bit.
    plain, sub = (run(groups={"L": g}, pipeline_config=config(max_macro_cycles=1)) for g in groups)
    assert plain["final_mf"] == sub["final_mf"]
    assert thicknesses(plain["stack"]) == thicknesses(sub["stack"])


def test_seed_error_before_film_error_in_assemble_but_after_in_run():
    films = [film(nk=nk(L, WL.size - 1))]
    seeds = [("L", "H", [H])]
    with pytest.raises(ValueError, match="^contrast 'L'"):
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", films, {}, seeds, WL)
    with pytest.raises(ValueError) as info:
        run(films=films, seeds=seeds)
    assert not str(info.value).startswith("contrast")


def test_non_contiguous_grid():
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS,
                           np.arange(400.0, 720.0, 10.0)[::2])


def group_of_another_thread():
    made = []
    t = threading.Thread(target=lambda: made.append(st.Group("L")))
    t.start()
    t.join()
    return made[0]


@pytest.mark.parametrize("call, strided", [("assemble_design", "wavelengths"), ("run_design", "wavelengths"),
                                           ("run_design", "angles_deg")])
def test_grid_layout_is_checked_before_the_groups_are_copied(call, strided):
    # A group of another thread is refused only when it is copied, after the
    # grid's layout has been checked.
    groups = {"L": group_of_another_thread()}
    spec = sm.compile_merit_spec(SPEC_DOC)

    def go(wl, angles):
        if call == "assemble_design":
            return sm.assemble_design(nk(1.0), "air", nk(GLASS), "glass", [film()], groups, SEEDS, wl)
        return sm.run_design(nk(1.0), "air", nk(GLASS), "glass", [film()], groups, SEEDS, wl, angles, spec,
                             pipeline_config=config(max_macro_cycles=0))

    grid = dict(wl=WL, angles=ANGLES)
    bad = dict(grid, **({"wl": np.repeat(WL, 2)[::2]} if strided == "wavelengths" else
                        {"angles": np.repeat([0.0, 10.0], 2)[::2]}))
    with pytest.raises(TypeError) as info:
        go(**bad)
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    # With a sound grid the group's thread is what stops the call.
    with pytest.raises(BaseException) as info:
        go(**grid)
    assert type(info.value) not in (TypeError, ValueError)
    assert "Group object used from a thread other than the one that created it" in str(info.value)


def test_absorbing_ambient_warns_through_the_entry():
    amb = nk(1.0) + 0.01j
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sm.assemble_design(amb, "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)
    assert caught and all(str(w.message).startswith("assemble_design: warning: ") for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            sm.assemble_design(amb, "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)


@pytest.mark.parametrize("ambient, text", [
    (["x"] * WL.size, "argument 'ambient_nk': "),
    ("1.0", "argument 'ambient_nk': "),
    (5, "argument 'ambient_nk': "),
])
def test_index_list_refusals(ambient, text):
    with pytest.raises(TypeError) as info:
        sm.assemble_design(ambient, "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL)
    assert str(info.value).startswith(text)


def test_index_lists_take_reals_and_complex_numbers():
    stack, _ = sm.assemble_design([1] * WL.size, "air", tuple(nk(GLASS)), "glass", [film()], {}, SEEDS, WL)
    assert stack.to_dict()["ambient"]["nk"][0] == 1.0


def test_no_pipeline_config_is_the_default_one():
    spec = sm.compile_merit_spec(SPEC_DOC)
    args = (nk(1.0), "air", nk(GLASS), "glass", [film()], {}, SEEDS, WL, ANGLES, spec)
    a = sm.run_design(*args)
    b = sm.run_design(*args, pipeline_config=sm.PipelineConfig())
    assert thicknesses(a["stack"]) == thicknesses(b["stack"])
    assert (a["termination"], len(a["phases"])) == (b["termination"], len(b["phases"]))


# ---------------------------------------------------------------- inflation never leaves the design worse

def test_inflation_on_ends_no_worse_than_off():
    # Broadband antireflection from one 250 nm low-index layer, default
    # settings: every inflation, refined and clamped, scores above the
    # design it started from and is withdrawn, so the run with inflation
    # ends where the one without it does; its phases carry the design's own
    # merits and the withdrawn inflation's record.
    wl = np.arange(400.0, 701.0, 5.0)
    h, l = 2.35, 1.38
    doc = json.dumps({"spectral": [dict(wavelengths=list(wl), values=[0.0] * wl.size, tolerances=[1.0] * wl.size,
                                        angle=0.0, polarization="u", spectral="R")]})
    spec = sm.compile_merit_spec(doc)
    start = dict(film(n=l, d=250.0), nk=np.full(wl.size, complex(l)))
    seeds = [("L", "H", [h] * wl.size), ("H", "L", [l] * wl.size)]

    def go(inflate):
        return sm.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, complex(GLASS)), "glass", [start],
                             {}, seeds, wl, ANGLES, spec, pipeline_config=sm.PipelineConfig(enable_inflate=inflate))

    off, on = go(False), go(True)
    assert on["final_mf"] <= off["final_mf"]
    assert (on["final_mf"], on["final_layer_count"], on["termination"]) == \
        (off["final_mf"], off["final_layer_count"], off["termination"])
    assert thicknesses(on["stack"]) == thicknesses(off["stack"])
    assert [p["mf_end"] for p in on["phases"]] == [p["mf_end"] for p in off["phases"]]
    for p in on["phases"]:
        inf = p["inflate"]
        assert inf["merit_after"] > inf["merit_before"] == p["mf_after_inflate"] == p["mf_after_cleanup"]
        assert inf["total_thickness_after"] > p["total_thickness_nm"]
    fresh = sm.SmatrixContext(spec, ANGLES, wl)
    for out in (off, on):
        assert out["final_mf"] == fresh.evaluate_merit(out["stack"])
        assert out["final_layer_count"] == out["stack"].film_count()
        assert out["final_total_thickness_nm"] == out["stack"].total_thickness()


def phase_merits(out):
    keys = ("mf_after_needle", "mf_after_cleanup", "mf_after_inflate", "mf_end")
    return [[p[k] for k in keys] + [(r["merit_before"], r["merit_after"], r["best_p"], r["insertion"])
                                    for r in p["needle_results"]] for p in out["phases"]]


# The run twice, the first on one thread: about 40 s on the sanitized debug
# build, more where fewer cores share the second.
@pytest.mark.timeout(600)
@pytest.mark.parametrize("hosts", [1, 2], ids=["two seed materials", "three seed materials"])
def test_a_run_on_one_thread_and_on_all_gives_the_same_bits(hosts):
    # A long grid and a stack of many rows: the needle sums, the stack's
    # rows, the solves and the refinement all take the pool's paths. With a
    # third host material a cycle scans more seeds than it runs side by side.
    from quorvel import _testhooks as th

    wl = np.linspace(400.0, 800.0, 3000)
    angles = np.array([0.0, 30.0])
    doc = json.dumps({"spectral": [dict(wavelengths=list(wl), values=list(np.where(wl < 560.0, 1.0, 0.0)),
                                        tolerances=[TOL] * wl.size, angle=float(a), polarization="u", spectral="R")
                                   for a in angles]})
    films = [dict(film("H", H, 1500.0), nk=nk(H, wl.size))]
    seeds = [("L", "H", nk(H, wl.size)), ("H", "L", nk(L, wl.size))]
    if hosts == 2:
        films.append(dict(film("M", 1.8, 700.0), nk=nk(1.8, wl.size)))
        seeds.append(("M", "L2", nk(L, wl.size)))

    def design():
        return sm.run_design(nk(1.0, wl.size), "air", nk(GLASS, wl.size), "glass", films, {}, seeds, wl, angles,
                             sm.compile_merit_spec(doc), pipeline_config=config(max_macro_cycles=3, needles_per_cycle=3,
                                                                          clamp_max_nm=5000.0),
                             lm=sm.LmConfig(max_iterations=4))

    try:
        th.pool_thread_limit(1)
        one = design()
    finally:
        th.pool_thread_limit(0, spread=True)
    every = design()
    assert every["final_layer_count"] > 12
    assert np.float64(every["final_mf"]).view(np.uint64) == np.float64(one["final_mf"]).view(np.uint64)
    np.testing.assert_array_equal(np.array([t for _, t in thicknesses(every["stack"])]).view(np.uint64),
                                  np.array([t for _, t in thicknesses(one["stack"])]).view(np.uint64))
    assert phase_merits(every) == phase_merits(one)

"""The Python classes MeritSpec and SimCurves: argument conversion, the
texts of every refusal, and the checks that keep refused calls from
changing an object."""

import math
import threading

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm

ALL_CURVES = ["Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "As", "Ap", "Au",
              "RBs", "RBp", "RBu", "TBs", "TBp", "TBu", "ABs", "ABp", "ABu"]
NO_PHASE = ["Ru", "Tu", "As", "Ap", "Au", "RBu", "TBu", "ABs", "ABp", "ABu"]
WL3 = np.array([400.0, 500.0, 600.0])


def spec_with(curve="Rs", angle=0.0):
    spec = sm.MeritSpec()
    spec.add_key(angle, curve)
    return spec


def add(spec, **kw):
    args = dict(key_idx=0, wavelengths=WL3, normalized=np.zeros(3), tolerances=np.ones(3), kind="e",
                transform="linear", norm_factor=1.0)
    args.update(kw)
    return spec.add_target(**args)


def test_module_registers_the_merit_names_at_their_positions():
    # SimCurves and MeritSpec are the 12th and 13th names; the three
    # functions follow, with only build_needle_targets (the pipeline's) before
    # reference_rotation; all of them come before Solver.
    names = sm.__all__
    assert names[11:13] == ["SimCurves", "MeritSpec"]
    rest = [n for n in names[13:] if n != "build_needle_targets"]
    assert rest[:3] == ["reference_rotation", "compile_merit_spec", "rotate_rows"]
    assert names.index("Solver") > names.index("rotate_rows")


def test_methods_refuse_a_self_of_another_class():
    sim = sm.SimCurves(np.array([0.0]), WL3)
    with pytest.raises(TypeError):
        sm.MeritSpec.n_residuals(sim)
    with pytest.raises(TypeError):
        sm.SimCurves.set_curve(sm.MeritSpec(), "Rs", np.zeros(3))


@pytest.mark.parametrize("name", ALL_CURVES)
def test_every_curve_name_is_a_key(name):
    spec = sm.MeritSpec()
    assert spec.add_key(10.0, name) == 0


@pytest.mark.parametrize("text", ["rs", "RS", " Rs", "R", "PDts", "", "Rs "])
def test_other_texts_are_invalid_curve_ids(text):
    with pytest.raises(ValueError) as e:
        sm.MeritSpec().add_key(0.0, text)
    assert str(e.value) == (f"Invalid curve id '{text}' (use Rs/Rp/Ru/Ts/Tp/Tu, As/Ap/Au, "
                            "RBs/RBp/RBu/TBs/TBp/TBu, ABs/ABp/ABu)")


def test_keys_are_not_merged():
    spec = sm.MeritSpec()
    assert [spec.add_key(0.0, "Rs"), spec.add_key(0.0, "Rs")] == [0, 1]


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(normalized=np.zeros(2)), "MeritTarget length mismatch: wl=3 targets=2 tols=3"),
        (dict(normalized=np.zeros(2), key_idx=5), "MeritTarget length mismatch: wl=3 targets=2 tols=3"),
        (dict(band=np.zeros(2)), "MeritTarget band mismatch: wl=3 band=2"),
        (dict(key_idx=1), "key_idx 1 out of range (1 keys registered)"),
        (dict(transform="phase", norm_factor=1 + 1e-11),
         "phase transform needs norm_factor == 1 (got 1.00000000001); pass raw values"),
        (dict(differential_passes=1.0), "differential_passes without phase: PD demands are phase-only"),
        (dict(differential_passes=-0.5, phase=True), "differential passes must be finite and >= 0 (got -0.5)"),
        (dict(differential_passes=math.inf, phase=True), "differential passes must be finite and >= 0 (got inf)"),
        # Positional notation, never an exponent.
        (dict(weight=-1e-300), "weight must be finite and >= 0 (got -0." + "0" * 299 + "1)"),
        (dict(count_norm=0.0), "count_norm must be finite and > 0 (got 0)"),
        (dict(count_norm=2.0, integral=True), "integral targets reject count_norm (the mean already is one)"),
        (dict(kind="ea"), "Invalid kind 'ea' (use 'e', 'a', 'b', 'r' or 'c')"),
        (dict(kind="x", transform="Linear"), "Invalid kind 'x' (use 'e', 'a', 'b', 'r' or 'c')"),
        (dict(transform="Linear"), "Invalid transform 'Linear' (use 'linear', 'log', 'phase' or 'complex')"),
        # Refused grids: the residual walk needs finite, ascending wavelengths.
        (dict(wavelengths=np.array([400.0, 400.0, 600.0])), "MeritTarget wavelengths must be finite and strictly increasing"),
        (dict(wavelengths=np.array([600.0, 500.0, 400.0])), "MeritTarget wavelengths must be finite and strictly increasing"),
        (dict(wavelengths=np.array([400.0, np.nan, 600.0])), "MeritTarget wavelengths must be finite and strictly increasing"),
        # A target without points: integral it would still count one residual,
        # and no simulated grid could ever cover it.
        (dict(wavelengths=np.zeros(0), normalized=np.zeros(0), tolerances=np.zeros(0)),
         "MeritTarget wavelengths must be non-empty"),
        (dict(wavelengths=np.zeros(0), normalized=np.zeros(0), tolerances=np.zeros(0), integral=True),
         "MeritTarget wavelengths must be non-empty"),
        (dict(wavelengths=np.zeros(0), normalized=np.zeros(0), tolerances=np.zeros(0), band=np.zeros(0)),
         "MeritTarget wavelengths must be non-empty"),
    ],
)
def test_add_target_refusals(kw, message):
    spec = spec_with()
    with pytest.raises(ValueError) as e:
        add(spec, **kw)
    assert str(e.value) == message
    assert spec.n_residuals() == 0


@pytest.mark.parametrize("curve", NO_PHASE)
def test_phase_target_on_a_curve_without_phase_is_refused(curve):
    with pytest.raises(ValueError, match=rf"^phase demand on {curve}: absorption/unpolarized curves have no phase$"):
        add(spec_with(curve), phase=True, transform="phase")


@pytest.mark.parametrize(
    "kw",
    [dict(transform="phase", norm_factor=1 + 1e-13), dict(phase=True, differential_passes=0.0),
     dict(weight=-0.0), dict(band=np.array([])), dict(band=np.zeros(3)), dict(count_norm=3.0)],
)
def test_add_target_accepts(kw):
    spec = spec_with()
    add(spec, **kw)
    assert spec.n_residuals() == 3


def test_n_residuals_counts_an_integral_target_once():
    spec = spec_with()
    add(spec)
    add(spec, integral=True)
    assert spec.n_residuals() == 4


@pytest.mark.parametrize("bad", [-1, -(2**40), 2**32, 2**64, 2**70])
def test_key_idx_out_of_the_integer_width(bad):
    # One text for both sides of the unsigned range, however far out.
    with pytest.raises(OverflowError) as e:
        add(spec_with(), key_idx=bad)
    assert str(e.value) == "out of range integral type conversion attempted"


def test_phase_flag_refuses_an_int():
    with pytest.raises(TypeError, match="phase"):
        add(spec_with(), phase=1)


def test_non_contiguous_values_are_refused_with_the_array_text():
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        add(spec_with(), normalized=np.zeros(6)[::2])


# ---------------------------------------------------------------- SimCurves


def test_sim_row_lengths():
    sim = sm.SimCurves(np.array([0.0, 10.0]), WL3)
    sim.set_curve("Rs", np.zeros(6))
    with pytest.raises(ValueError) as e:
        sim.set_curve("Rs", np.zeros(3))
    assert str(e.value) == "curve 'Rs': 3 entries != 6 grid points."
    with pytest.raises(ValueError) as e:
        sim.set_complex("Tp", np.zeros(5, complex))
    assert str(e.value) == "complex curve 'Tp': 5 entries != 6 grid points."


@pytest.mark.parametrize("curve", ["As", "Ap", "Au", "ABs", "ABp", "ABu"])
def test_absorptance_rows_are_refused_before_their_length(curve):
    sim = sm.SimCurves(np.array([0.0]), WL3)
    with pytest.raises(ValueError) as e:
        sim.set_curve(curve, np.zeros(1))
    assert str(e.value) == f"absorption id '{curve}': absorptance derives from companions, nothing to store"


@pytest.mark.parametrize(
    "curve, message",
    [("Ru", "complex row for 'Ru': phase needs s/p R/T keys"), ("Au", "complex row for 'Au': phase needs s/p R/T keys"),
     ("RBu", "complex row for 'RBu': back-phase needs s/p keys"), ("ABp", "complex row for 'ABp': back-phase needs s/p keys")],
)
def test_complex_rows_need_phase_capable_curves(curve, message):
    sim = sm.SimCurves(np.array([0.0]), WL3)
    with pytest.raises(ValueError) as e:
        sim.set_complex(curve, np.zeros(3, complex))
    assert str(e.value) == message


@pytest.mark.parametrize(
    "angles, wavelengths, message",
    [
        (np.array([0.0]), np.array([500.0, 400.0]), "SimCurves: wavelengths must be finite and strictly increasing"),
        (np.array([0.0]), np.array([400.0, np.inf]), "SimCurves: wavelengths must be finite and strictly increasing"),
        (np.array([0.0]), np.array([400.0, 400.0]), "SimCurves: wavelengths must be finite and strictly increasing"),
        (np.array([10.0, 0.0]), WL3, "SimCurves: angles must be finite and strictly increasing"),
        (np.array([np.nan]), WL3, "SimCurves: angles must be finite and strictly increasing"),
    ],
)
def test_sim_grids_must_be_finite_and_increasing(angles, wavelengths, message):
    with pytest.raises(ValueError) as e:
        sm.SimCurves(angles, wavelengths)
    assert str(e.value) == message


def test_refused_row_keeps_the_previous_one():
    sim = sm.SimCurves(np.array([0.0]), WL3)
    sim.set_curve("Rs", np.array([0.1, 0.2, 0.3]))
    with pytest.raises(TypeError, match="not contiguous"):
        sim.set_curve("Rs", np.zeros(6)[::2])
    spec = spec_with()
    add(spec)
    np.testing.assert_array_equal(spec.residuals(sim), [0.1, 0.2, 0.3])


def test_merit_requires_a_sim_curves_object():
    with pytest.raises(TypeError, match="sim"):
        sm.MeritSpec().merit(object(), 1.0)


def test_writers_are_refused_while_merit_reads():
    # A large spec keeps merit busy with the interpreter lock released; a
    # mutating call from this thread meanwhile fails at once.
    n = 200_000
    wl = np.linspace(400.0, 800.0, n)
    sim = sm.SimCurves(np.array([0.0]), wl)
    sim.set_curve("Rs", np.full(n, 0.3))
    spec = sm.MeritSpec()
    for _ in range(40):
        k = spec.add_key(0.0, "Rs")
        spec.add_target(k, wl + 0.5 * (wl[1] - wl[0]), np.zeros(n), np.ones(n), "e", "linear", 1.0)
    errors = []
    running = threading.Event()

    def score():
        running.set()
        for _ in range(3):
            spec.merit(sim, 1.0)

    t = threading.Thread(target=score)
    t.start()
    running.wait()
    while t.is_alive():
        try:
            sim.set_curve("Rs", np.full(n, 0.3))
        except RuntimeError as e:
            errors.append(str(e))
        try:
            spec.add_key(0.0, "Rs")
        except RuntimeError as e:
            errors.append(str(e))
    t.join()
    assert errors and set(errors) == {"Already borrowed"}

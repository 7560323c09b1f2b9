"""Coded enumerations, the issue gate, layer checks, layer state maps and the
gradient / inhomogeneity-mode records of the coating model."""
import json
import math

import pytest

from quorvel import _testhooks as th

NEW_LAYER = {
    "schema_version": 2, "material_name": "", "thickness": 1.0, "coherent": True, "inhomogen": False,
    "rough_type": 0, "inh_delta": 0.1, "roughness": 0.0, "interface": False, "interface_thickness": 0.0,
    "optimize": True, "needle": True, "layer_type": 1,
}


@pytest.fixture
def same():
    """Equal values of equal JSON types, keys in the same order (1 and 1.0 differ)."""
    return lambda a, b: json.dumps(a) == json.dumps(b)


def layer(**kw):
    state = dict(NEW_LAYER)
    state.update(kw)
    return state


# ---------------------------------------------------------------- enumerations

@pytest.mark.parametrize("type_, valid", [
    ("LayerType", "0, 1, 2"), ("ErrorType", "0, 1, 2"), ("RoughnessType", "0, 1, 2, 3, 4, 5"), ("BlockKind", "0, 1"),
])
def test_codes_convert_inside_and_refuse_outside(type_, valid):
    n = len(valid.split(", "))
    for code in range(n):
        assert th.structure_code(type_, code) == code
    for bad in (n, -1, -2**31, 2**31, 2**40):
        with pytest.raises(ValueError) as e:
            th.structure_code(type_, bad)
        assert str(e.value) == f"{type_}: invalid discriminant {bad} (valid: {valid})."


def test_smallest_code_prints_in_full():
    with pytest.raises(ValueError, match=r"discriminant -2147483648 \(valid"):
        th.structure_code("LayerType", -2147483648)


# ---------------------------------------------------------------- issue gate

@pytest.mark.parametrize("issues", [[], [("w1", True), ("w2", True)]])
def test_gate_passes_without_blocking_issues(issues):
    assert th.issue_gate("ctx", issues) is None


def test_gate_joins_blocking_issues_in_order_and_drops_warnings():
    with pytest.raises(ValueError) as e:
        th.issue_gate("assemble_stack", [("A", False), ("W", True), ("B", False)])
    assert str(e.value) == "assemble_stack: 2 blocking issue(s): A; B"


# ---------------------------------------------------------------- layer checks

def test_new_layer_has_no_issue():
    assert th.layer_issues(layer(), "Layer") == []


BLOCK, WARN = False, True


@pytest.mark.parametrize("fields, expected", [
    ({"thickness": -5.0}, [("Negative thickness -5 nm.", BLOCK)]),
    ({"thickness": -0.0}, []),
    ({"roughness": -1.5}, [("Negative roughness -1.5 nm.", BLOCK)]),
    ({"interface_thickness": -2.0}, [("Negative interface thickness -2 nm.", BLOCK)]),
    ({"thickness": 10.0, "interface": True, "interface_thickness": 10.0},
     [("Interface thickness (10) >= layer thickness (10); clamped at expansion.", WARN)]),
    ({"thickness": 10.0, "interface": False, "interface_thickness": 10.0}, []),
    ({"inh_delta": 2.0}, [("inh_delta 2 is outside [0, 2). The profile scales the complex index by 1 - d/2 ..= "
                           "1 + d/2, so d >= 2 drives Re(n) through zero and flips the sign of k -- which is "
                           "optical gain, not a graded film.", BLOCK)]),
    ({"inh_delta": 1.999}, []),
    ({"inhomogen": True, "inh_delta": 0.0, "thickness": 100.0},
     [("Graded layer with inh_delta 0 expands to 8 identical sub-layers; set inhomogen = false instead.", WARN)]),
    ({"inhomogen": True, "inh_delta": 0.3, "thickness": 100.0,
      "inh_mode": {"RateCapped": {"rate": 0.0, "ref_thickness": 1.0, "cap": 0.5}}},
     [("Graded layer with inh_delta 0 expands to 8 identical sub-layers; set inhomogen = false instead.", WARN)]),
    ({"inh_mode": {"RateCapped": {"rate": 1.0, "ref_thickness": -1.0, "cap": 0.5}}},
     [("inh ref_thickness -1 must be > 0.", BLOCK),
      ("inh_mode RateCapped has no effect while inhomogen is false; set inhomogen = true (or drop the mode).", WARN)]),
    ({"inhomogen": True, "inh_mode": {"RateCapped": {"rate": 1.0, "ref_thickness": 1.0, "cap": 1.5}}},
     [("inh cap 1.5 is outside [0, 1].", BLOCK)]),
])
def test_layer_checks(fields, expected):
    got = th.layer_issues(layer(**fields), "Layer 3 (SiO2)")
    assert got == [("Layer 3 (SiO2): " + m, w) for m, w in expected]


def test_negative_inh_delta_blocks_even_without_inhomogen():
    (msg, warn), = th.layer_issues(layer(inh_delta=-0.5), "Layer")
    assert msg.startswith("Layer: Negative inh_delta -0.5. Grading strength is a magnitude")
    assert warn is False


GRAD_SAME = {"material_a": "X", "material_b": "X", "ema": "Looyenga",
             "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 1}


def test_gradient_issues_come_first_then_the_both_set_issue():
    got = th.layer_issues(layer(gradient=GRAD_SAME, inhomogen=True), "film 2")
    assert [w for _, w in got] == [BLOCK, WARN, BLOCK]
    assert got[0][0].startswith("film 2: gradient materials are identical ('X')")
    assert got[1][0] == "film 2: gradient sublayers 1 outside [2, 256]; clamped at expansion."
    assert got[2][0].startswith("film 2: gradient and inhomogen are both set")


@pytest.mark.parametrize("t, d, expected", [
    (100.0, 0.0, 8),      # ceil(100^0.4) = 7, plus 1
    (100.0, 0.2, 15),     # 7 x 2 = 14, plus 1
    (200.0, 0.1, 14),     # ceil(200^0.4) = 9, 9 x 1.5 = 13.5 -> 13, plus 1
    (20.0, 0.0, 5),
    (1000.0, 0.0, 17),
    (0.0, 0.1, 1),
    (1e300, 0.1, 1),      # saturates the 32-bit counter: no profile
])
def test_sub_layer_count(t, d, expected):
    assert th.layer_sub_layer_count(layer(inhomogen=True, thickness=t, inh_delta=d)) == expected


def test_sub_layer_count_is_one_without_inhomogen():
    assert th.layer_sub_layer_count(layer(thickness=200.0)) == 1


# ---------------------------------------------------------------- layer state maps

def test_layer_state_round_trip_with_gradient_and_mode(same):
    grad = {"ema": {"Bruggeman": {"max_iter": 50, "tol": 1e-06}}, "material_a": "A", "material_b": "B",
            "mode": {"RateCapped": {"f_max": 0.9, "f_min": 0.1, "f_start": 0.2, "rate": -0.5, "ref_thickness": 40.0}},
            "shape": "Linear", "sublayers": 12}
    state = layer(material_name="TiO2", thickness=55.5, gradient=grad,
                  inh_mode={"RateCapped": {"cap": 0.3, "rate": 0.1, "ref_thickness": 100.0}})
    back = th.layer_state(state)
    assert len(back) == 15
    assert same(back, {k: state[k] for k in sorted(state)})


def test_layer_state_of_fixed_mode_has_13_keys():
    back = th.layer_state(layer())
    assert sorted(back) == list(back) and "gradient" not in back and "inh_mode" not in back and len(back) == 13


@pytest.mark.parametrize("fields, message", [
    ({"schema_version": 3}, "Layer: schema_version 3 unsupported (this code reads up to 2); refusing a state "
                            "written by a newer build - upgrade quorvel to read it."),
    ({"schema_version": 2**32 + 2}, "Layer: schema_version 4294967298 unsupported (this code reads up to 2); "
                                    "refusing a state written by a newer build - upgrade quorvel to read it."),
    ({"schema_version": 0}, "Layer: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."),
    ({"schema_version": 2.0}, "Layer: missing schema_version tag (malformed state)."),
    ({"thickness": "x"}, "Layer: 'thickness' missing/non-numeric"),
    ({"thickness": None}, "Layer: 'thickness' missing/non-numeric"),
    ({"coherent": 1}, "Layer: 'coherent' missing/non-bool"),
    ({"rough_type": 2.0}, "Layer: 'rough_type' missing/non-integer"),
    ({"rough_type": 9}, "RoughnessType: invalid discriminant 9 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"layer_type": 2**32 + 1}, "LayerType: invalid discriminant 4294967297 (valid: 0, 1, 2)."),
    ({"material_name": None, "thickness": None}, "Layer: 'material_name' missing/non-string"),
    ({"gradient": {"material_a": "A"}}, "Layer: bad 'gradient': missing field `material_b`"),
    ({"inh_mode": {"Fixed": None, "RateCapped": {}}}, "invalid value: map, expected map with a single key"),
])
def test_layer_state_refusals(fields, message):
    with pytest.raises(ValueError) as e:
        th.layer_state(layer(**fields))
    assert str(e.value) == message


def test_layer_state_ignores_unknown_keys_and_reads_version_1(same):
    back = th.layer_state(layer(schema_version=1, extra=[1, 2]))
    assert back["schema_version"] == 2 and "extra" not in back


# ---------------------------------------------------------------- gradient records

SPEC = {"material_a": "A", "material_b": "B", "ema": "Looyenga", "mode": {"FixedSpan": {"f_start": 0, "f_end": 1}}}
WRITTEN = {"ema": "Looyenga", "material_a": "A", "material_b": "B",
           "mode": {"FixedSpan": {"f_end": 1.0, "f_start": 0.0}}, "shape": "Linear", "sublayers": None}


@pytest.mark.parametrize("from_text", [True, False])
@pytest.mark.parametrize("doc", [SPEC, ["A", "B", "Looyenga", {"FixedSpan": {"f_start": 0, "f_end": 1}}],
                                 dict(SPEC, shape={"Linear": None}, sublayers=None)])
def test_gradient_forms_read_to_the_same_spec(same, doc, from_text):
    assert same(th.gradient_read(json.dumps(doc), from_text), WRITTEN)


@pytest.mark.parametrize("from_text", [True, False])
def test_gradient_written_form_reads_back(same, from_text):
    doc = {"ema": {"PowerLaw": {"alpha": 0.25}}, "material_a": "A", "material_b": "B",
           "mode": {"RateCapped": {"f_max": 1.0, "f_min": 0.0, "f_start": 0.5, "rate": 0.01, "ref_thickness": 3.5}},
           "shape": "Linear", "sublayers": 4294967295}
    assert same(th.gradient_read(json.dumps(doc), from_text), doc)


@pytest.mark.parametrize("doc, from_text, message", [
    (["A", "B", "Looyenga"], False, "invalid length 3, expected struct GradientSpec with 6 elements"),
    (dict(SPEC, extra=1, mode=None), False, "unknown field `extra`, expected one of `material_a`, `material_b`, "
                                            "`ema`, `mode`, `shape`, `sublayers`"),
    ({"material_a": "A", "material_b": "B", "ema": "Looyenga"}, False, "missing field `mode`"),
    (dict(SPEC, mode={"FixedSpan": [0.1, 0.9]}), False, "invalid type: sequence, expected struct variant"),
    (dict(SPEC, mode="FixedSpan"), False, "invalid type: unit variant, expected struct variant"),
    (dict(SPEC, mode={"FixedSpan": {}, "RateCapped": {}}), False, "invalid value: map, expected map with a single key"),
    (dict(SPEC, sublayers=4294967296), False, "invalid value: integer `4294967296`, expected u32"),
    (dict(SPEC, sublayers=8.0), False, "invalid type: floating point `8.0`, expected u32"),
    (dict(SPEC, material_a=3), False, "invalid type: integer `3`, expected a string"),
    (dict(SPEC, mode={"FixedSpan": {"f_start": None, "f_end": 1}}), False, "invalid type: null, expected f64"),
])
def test_gradient_read_refusals(doc, from_text, message):
    with pytest.raises(ValueError) as e:
        th.gradient_read(json.dumps(doc), from_text)
    assert str(e.value) == message


def test_gradient_mode_body_skips_unknown_keys_and_accepts_array_from_text(same):
    skip = dict(SPEC, mode={"FixedSpan": {"f_start": 0.1, "f_end": 0.9, "note": "x"}})
    arr = dict(SPEC, mode={"FixedSpan": [0.1, 0.9]})
    assert same(th.gradient_read(json.dumps(skip), False)["mode"], {"FixedSpan": {"f_end": 0.9, "f_start": 0.1}})
    assert same(th.gradient_read(json.dumps(arr), True)["mode"], {"FixedSpan": {"f_end": 0.9, "f_start": 0.1}})


def test_gradient_text_reader_positions_and_duplicates():
    with pytest.raises(ValueError, match=r"^duplicate field `material_a` at line 1 column \d+$"):
        th.gradient_read('{"material_a": "A", "material_a": "B"}', True)


def test_null_gradient_is_absent():
    assert th.gradient_read("null", True) is None


def fixed(a, b):
    return {"FixedSpan": {"f_start": a, "f_end": b}}


def rate(**kw):
    body = {"f_start": 0.0, "rate": 0.1, "ref_thickness": 10.0, "f_min": 0.0, "f_max": 1.0}
    body.update(kw)
    return {"RateCapped": body}


@pytest.mark.parametrize("mat_b, mode, message", [
    ("A", fixed(1.5, 1.5), "gradient materials are identical ('A'): a gradient of a material with itself is a spec "
                           "bug; single-material drift is inhomogen."),
    ("a", fixed(0.0, 1.0), None),   # names differ in letter case only: two materials
    ("B", fixed(0.3, 0.3), "gradient f_start == f_end (0.3): a constant profile - the span is degenerate and merges "
                           "away; use a plain layer."),
    ("B", fixed(1.5, 1.5), "gradient f_start 1.5 is outside [0, 1]."),
    ("B", fixed(0.0, -0.1), "gradient f_end -0.1 is outside [0, 1]."),
    ("B", rate(rate=0.0, f_min=0.8, f_max=0.2), "gradient f_min 0.8 > f_max 0.2: the cap window is empty."),
    ("B", rate(f_min=0.4, f_max=0.4), None),  # a one-point cap window is not empty
    ("B", rate(rate=0.0), "gradient rate 0: a constant profile - the span is degenerate and merges away; use a plain "
                          "layer."),
    ("B", rate(rate=-0.3), None),
    ("B", rate(ref_thickness=0.0, f_start=7.0), "gradient ref_thickness 0 must be > 0."),
    ("B", rate(f_max=2.0), "gradient f_max 2 is outside [0, 1]."),
])
def test_gradient_expansion_error(mat_b, mode, message):
    spec = {"material_a": "A", "material_b": mat_b, "ema": "Looyenga", "mode": mode}
    err, issues = th.gradient_check(json.dumps(spec))
    assert err == message
    assert issues == ([] if message is None else [(message, False)])


def test_gradient_with_inhomogen_refused_first_but_not_by_issues():
    spec = {"material_a": "A", "material_b": "A", "ema": "Looyenga", "mode": fixed(0, 1)}
    err, issues = th.gradient_check(json.dumps(spec), True)
    assert err.startswith("gradient and inhomogen are both set")
    assert issues[0][0].startswith("gradient materials are identical")


@pytest.mark.parametrize("n, warned", [(1, True), (2, False), (256, False), (257, True)])
def test_gradient_sublayer_warning(n, warned):
    spec = dict(SPEC, sublayers=n)
    err, issues = th.gradient_check(json.dumps(spec))
    assert err is None
    assert issues == ([(f"gradient sublayers {n} outside [2, 256]; clamped at expansion.", True)] if warned else [])


@pytest.mark.parametrize("from_text", [True, False])
@pytest.mark.parametrize("doc, written", [
    ('"Fixed"', "Fixed"), ('{"Fixed": null}', "Fixed"),
    ('{"RateCapped": {"rate": 1, "ref_thickness": 2, "cap": 0.5, "x": 0}}',
     {"RateCapped": {"cap": 0.5, "rate": 1.0, "ref_thickness": 2.0}}),
])
def test_inh_mode_read(same, doc, written, from_text):
    assert same(th.inh_mode_read(doc, from_text), written)


@pytest.mark.parametrize("doc, message", [
    ('{"Fixed": 1}', "invalid type: integer `1`, expected unit"),
    ('"Ramp"', "unknown variant `Ramp`, expected `Fixed` or `RateCapped`"),
    ('{"RateCapped": {"rate": 1, "cap": 0.5}}', "missing field `ref_thickness`"),
    ('3', "invalid type: integer `3`, expected string or map"),
])
def test_inh_mode_refusals(doc, message):
    with pytest.raises(ValueError) as e:
        th.inh_mode_read(doc, False)
    assert str(e.value) == message


# ---------------------------------------------------------------- mix_row

A_ROW = [1.46 + 0j, 1.45 + 0.001j, 1.44 + 0j]
B_ROW = [2.35 + 0.01j, 2.30 + 0j, 2.25 + 0.002j]
RTOL_ENDS = 1e-12  # the rules' end points are exact up to a few roundings of n^2 and sqrt


@pytest.mark.parametrize("rule", ['"Looyenga"', '"MaxwellGarnett"', '"Lichtenecker"',
                                  '{"MoriTanaka": {"l": 0.3}}', '{"Bruggeman": {"max_iter": 100, "tol": 1e-12}}'])
@pytest.mark.parametrize("f, expected", [(0.0, A_ROW), (1.0, B_ROW)])
def test_mix_row_ends_are_the_pure_materials(rule, f, expected):
    got = th.gradient_mix(rule, B_ROW, A_ROW, f)
    for g, e in zip(got, expected):
        assert abs(g - e) <= RTOL_ENDS * abs(e), (rule, f, got)


def test_mix_row_looyenga_closed_form():
    f = 0.3
    got = th.gradient_mix('"Looyenga"', B_ROW, A_ROW, f)
    for g, b, a in zip(got, B_ROW, A_ROW):
        eps = (f * (b * b) ** (1 / 3) + (1 - f) * (a * a) ** (1 / 3)) ** 3
        assert abs(g - eps ** 0.5) <= 1e-13 * abs(g)


# ---------------------------------------------------------------- index rows from arrays

def test_complex_array_forms():
    import numpy as np
    assert th.complex_array(np.array([1.5 + 0.1j, 2.0]), "M") == [1.5 + 0.1j, 2.0 + 0j]
    assert th.complex_array(np.array([1.5, 2.0]), "M") == [1.5 + 0j, 2.0 + 0j]
    assert th.complex_array(np.array([], float), "M") == []
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        th.complex_array(np.array([1.0, 9.0, 2.0])[::2], "M")
    for bad in ([1.5 + 0j], np.array([1, 2]), np.array([1.5], np.complex64), np.ones((2, 2))):
        with pytest.raises(ValueError, match=r"^material 'M': expected a complex nk array$"):
            th.complex_array(bad, "M")

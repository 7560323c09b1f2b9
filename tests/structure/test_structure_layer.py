"""The Python class Layer: construction, gated setters, warnings, state maps,
set_properties, and the gradient / inh_mode / ema argument readers."""
import inspect
import warnings

import pytest

from quorvel._quorvel import _structure as S

Layer = S.Layer


def test_new_layer_values():
    l = Layer()
    assert (l.thickness, l.material, l.coherent, l.roughness, l.rough_type) == (1.0, "", True, 0.0, 0)
    assert (l.inhomogen, l.inh_delta, l.interface, l.interface_thickness) == (False, 0.1, False, 0.0)
    assert (l.optimize, l.needle, l.layer_type, l.inh_mode, l.gradient) == (True, True, 1, None, None)
    assert l.mask == [1, 1, 0, 0] and l.sub_layer_count == 1


def test_positional_and_keyword_arguments():
    l = Layer(12.5, "SiO2", False, 0.25, 2, optimize=False, layer_type=2)
    assert l.as_pair() == ("SiO2", 12.5) and l() == ("SiO2", 12.5)
    assert l.mask == [1, 0, 0, 1] and l.layer_type == 2
    assert repr(l) == "Layer(mat='SiO2', d=12.50nm, rough=0.25nm, opt=False)"
    with pytest.raises(TypeError):
        l(1)


def test_repr_rounds_the_exact_binary_value():
    assert repr(Layer(2.675, "X")) == "Layer(mat='X', d=2.67nm, rough=0.00nm, opt=True)"


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"thickness": -5.0}, ValueError, "Layer: Negative thickness -5 nm."),
    ({"thickness": -5.0, "roughness": -1.0}, ValueError, "Layer: Negative thickness -5 nm. Layer: Negative roughness -1 nm."),
    ({"rough_type": 99}, ValueError, "RoughnessType: invalid discriminant 99 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"layer_type": 3}, ValueError, "LayerType: invalid discriminant 3 (valid: 0, 1, 2)."),
    ({"inh_mode": "Fixed"}, ValueError, "unknown inh_mode 'Fixed' (one of 'fixed', {'RateCapped': {...}})"),
    ({"inh_mode": {}}, ValueError, "empty inh_mode map"),
    ({"inh_mode": {"RateCapped": {"rate": 1}, "x": 1}}, ValueError,
     "inh_mode map must have exactly one key (the mode name)"),
    ({"inh_mode": {"RateCapped": {"rate": None}}}, ValueError, "inh_mode 'RateCapped' requires 'rate'."),
    ({"inh_mode": 5}, ValueError, "inh_mode must be 'fixed' or a one-key {'RateCapped': params} map"),
    ({"gradient": [1]}, ValueError, "gradient must be a dict {material_a, material_b, ema, mode, sublayers?}"),
    ({"gradient": {"material_a": "A"}}, ValueError, "gradient requires 'material_b'."),
    ({"gradient": {"material_a": "A", "material_b": "B", "mode": {}}}, ValueError, "gradient requires 'ema'."),
])
def test_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        Layer(**kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("kwargs", [{"thickness": "x"}, {"coherent": 1}, {"material_name": 3}, {"rough_type": 1.0}])
def test_constructor_type_errors_name_the_parameter(kwargs):
    (name,) = kwargs
    with pytest.raises(TypeError, match=name):
        Layer(**kwargs)


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**63, -(2**64)])
@pytest.mark.parametrize("name", ["rough_type", "layer_type"])
def test_code_out_of_32_bit_range_overflows(name, value):
    # The one range text, even past the 64-bit width.
    with pytest.raises(OverflowError) as e:
        Layer(**{name: value})
    assert str(e.value) == "out of range integral type conversion attempted"


def test_text_signature():
    # The signature alone: the class has no doc text of its own.
    assert Layer.__text_signature__ == (
        '(thickness=1.0, material_name="", coherent=True, roughness=0.0, rough_type=0, inhomogen=False, '
        'inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True, layer_type=1, '
        'inh_mode=None, gradient=None)')
    params = inspect.signature(Layer).parameters
    assert list(params) == ["thickness", "material_name", "coherent", "roughness", "rough_type", "inhomogen",
                            "inh_delta", "interface", "interface_thickness", "optimize", "needle", "layer_type",
                            "inh_mode", "gradient"]
    # The defaults the signature shows are the ones a new layer takes.
    fresh = Layer()
    for name, p in params.items():
        assert p.kind is p.POSITIONAL_OR_KEYWORD
        assert p.default == getattr(fresh, "material" if name == "material_name" else name), name
    assert not Layer.__doc__


def test_inh_mode_reader_defaults():
    l = Layer(inhomogen=True, inh_mode={"RateCapped": {"rate": 0.1}})
    assert l.inh_mode == {"RateCapped": {"rate": 0.1, "ref_thickness": 100.0, "cap": 0.3}}
    assert list(l.inh_mode["RateCapped"]) == ["rate", "ref_thickness", "cap"]
    assert Layer(inh_mode="fixed").inh_mode is None


def test_rejected_setter_leaves_layer_unchanged():
    l = Layer(10.0)
    with pytest.raises(ValueError, match=r"^Layer: Negative thickness -5 nm\.$"):
        l.thickness = -5.0
    assert l.thickness == 10.0
    with pytest.raises(ValueError, match="RoughnessType"):
        l.rough_type = 99
    assert l.rough_type == 0
    with pytest.raises(TypeError, match="'v'"):
        l.thickness = "x"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del l.thickness
    with pytest.raises(AttributeError):
        l.sub_layer_count = 3


INTERFACE_WARNING = "Layer: Interface thickness (5) >= layer thickness (3); clamped at expansion."


def test_layer_rule_warning_is_emitted_and_can_refuse():
    with pytest.warns(UserWarning) as rec:
        Layer(3.0, interface=True, interface_thickness=5.0)
    assert [str(w.message) for w in rec] == [INTERFACE_WARNING]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"Interface thickness \(5\)"):
            Layer(3.0, interface=True, interface_thickness=5.0)
        l = Layer(3.0, interface=True)
        with pytest.raises(UserWarning):
            l.interface_thickness = 5.0
        assert l.interface_thickness == 0.0


def test_copies_do_not_share():
    l = Layer(10.0, "A", gradient={"material_a": "A", "material_b": "B", "ema": "Looyenga",
                                  "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}})
    c = l.clone_layer()
    c.material = "Z"
    c.gradient = None
    assert l.material == "A" and l.gradient is not None and c.gradient is None


def test_gradient_getter_reads_back_into_another_layer():
    g = {"material_a": "A", "material_b": "B", "ema": {"Bruggeman": {"tol": 1e-6}},
         "mode": {"RateCapped": {"rate": 0.01}}, "sublayers": 9}
    l = Layer(gradient=g)
    got = l.gradient
    assert list(got) == ["ema", "material_a", "material_b", "mode", "shape", "sublayers"]
    assert got["ema"] == {"Bruggeman": {"max_iter": 100, "tol": 1e-6}}
    assert got["mode"] == {"RateCapped": {"f_max": 1.0, "f_min": 0.0, "f_start": 0.0, "rate": 0.01,
                                          "ref_thickness": 100.0}}
    other = Layer()
    other.gradient = got
    assert other.gradient == got


def test_sub_layer_count():
    assert Layer(200.0, inhomogen=True).sub_layer_count == 14
    assert Layer(200.0).sub_layer_count == 1


def test_state_round_trip_and_key_counts():
    plain = Layer(55.0, "TiO2")
    assert len(plain.get_state()) == 13 and plain.get_properties() == plain.get_state()
    with pytest.warns(UserWarning, match="inh_mode RateCapped has no effect while inhomogen is false"):
        full = Layer(55.0, "TiO2", inh_mode={"RateCapped": {"rate": 0.1}},
                     gradient={"material_a": "A", "material_b": "B", "ema": "Lichtenecker",
                               "mode": {"FixedSpan": {"f_start": 0.2, "f_end": 0.8}}})
    state = full.get_state()
    assert len(state) == 15 and list(state) == sorted(state)
    with pytest.warns(UserWarning):
        assert Layer.from_state(state).get_state() == state
    with pytest.raises(TypeError, match="state"):
        Layer.from_state([])
    with pytest.raises(ValueError, match="refusing a state written by a newer build"):
        Layer.from_state(dict(state, schema_version=3))


def notes(rec):
    return [str(w.message) for w in rec]


def test_set_properties_notes_in_key_order_and_changes_nothing_on_bad_forms():
    l = Layer(10.0, "A")
    with pytest.warns(UserWarning) as rec:
        l.set_properties({"thickness": "x", "needle": 1})
    assert notes(rec) == ["Layer: warning: Layer.set_properties: ignoring non-bool 'needle'.",
                          "Layer: warning: Layer.set_properties: ignoring non-numeric 'thickness'."]
    assert l.thickness == 10.0 and l.needle is True


@pytest.mark.parametrize("props, note", [
    ({"rough_type": 99}, "unknown rough_type 99; ignoring."),
    ({"rough_type": 2**32 + 1}, "unknown rough_type 4294967297; ignoring."),  # never narrowed to 1
    ({"rough_type": 1.0}, "ignoring non-integer 'rough_type'."),
    ({"thickness": float("nan")}, "ignoring non-numeric 'thickness'."),
    ({"colour": "red"}, "ignoring unknown attribute 'colour'."),
])
def test_set_properties_single_notes(props, note):
    l = Layer(10.0)
    with pytest.warns(UserWarning) as rec:
        l.set_properties(props)
    assert notes(rec) == ["Layer: warning: Layer.set_properties: " + note]
    assert l.rough_type == 0 and l.thickness == 10.0


def test_set_properties_blocked_changes_nothing():
    l = Layer(10.0, "A")
    with pytest.raises(ValueError, match="Negative thickness"):
        l.set_properties({"thickness": -1.0, "material": "B"})
    assert (l.thickness, l.material) == (10.0, "A")


def test_set_properties_of_own_state_changes_nothing():
    l = Layer(10.0, "A", roughness=1.0)
    before = l.get_state()
    with pytest.warns(UserWarning) as rec:
        l.set_properties(l.get_properties())
    assert l.get_state() == before
    assert any("'material_name'" in m for m in notes(rec)) and any("'schema_version'" in m for m in notes(rec))


def test_reentrant_write_during_warning_is_refused():
    l = Layer(3.0, interface=True)
    seen = []

    def hook(message, category, filename, lineno, file=None, line=None):
        try:
            l.thickness = 7.0
        except RuntimeError as e:
            seen.append(str(e))
        try:
            l.material
        except RuntimeError as e:
            seen.append(str(e))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        l.interface_thickness = 5.0
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    assert l.interface_thickness == 5.0 and l.thickness == 3.0


# ---------------------------------------------------------------- gradient mode and ema readers

def grad(ema="Looyenga", mode=None):
    return {"material_a": "A", "material_b": "B", "ema": ema,
            "mode": mode if mode is not None else {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}}


@pytest.mark.parametrize("mode, written", [
    ({"FixedSpan": {"f_start": 0.2, "f_end": 0.8, "shape": 1}}, {"FixedSpan": {"f_end": 0.8, "f_start": 0.2}}),
    ({"RateCapped": {"rate": 0.01}}, {"RateCapped": {"f_max": 1.0, "f_min": 0.0, "f_start": 0.0, "rate": 0.01,
                                                     "ref_thickness": 100.0}}),
])
def test_grad_mode_reader(mode, written):
    assert Layer(gradient=grad(mode=mode)).gradient["mode"] == written


@pytest.mark.parametrize("mode, text", [
    ({"FixedSpan": {"f_start": 0.2}}, "gradient mode 'FixedSpan' requires 'f_end'."),
    ({"FixedSpan": None}, "gradient mode 'FixedSpan' requires 'f_start'."),
    ({"RateCapped": {"rate": None}}, "gradient mode 'RateCapped' requires 'rate'."),
    ("FixedSpan", "gradient mode must be a one-key {mode: params} map ('FixedSpan' or 'RateCapped')"),
    ({}, "empty gradient mode map"),
    ({"FixedSpan": {}, "RateCapped": {}}, "gradient mode map must have exactly one key (the mode name)"),
    ({"Linear": {}}, "unknown gradient mode 'Linear' (one of FixedSpan, RateCapped)"),
])
def test_grad_mode_refusals(mode, text):
    with pytest.raises(ValueError) as e:
        Layer(gradient=grad(mode=mode))
    assert str(e.value) == text


@pytest.mark.parametrize("ema, written", [
    ("MaxwellGarnett", "MaxwellGarnett"), ({"MaxwellGarnett": None}, "MaxwellGarnett"),
    ({"MaxwellGarnett": {}}, "MaxwellGarnett"),
    ({"Bruggeman": {"tol": 1e-6}}, {"Bruggeman": {"max_iter": 100, "tol": 1e-6}}),
    ({"Bruggeman": {"max_iter": 50.0}}, {"Bruggeman": {"max_iter": 50, "tol": 1e-9}}),
    ("MoriTanaka", {"MoriTanaka": {"l": 1 / 3}}),
    ("PowerLaw", {"PowerLaw": {"alpha": 0.5}}),
])
def test_ema_reader(ema, written):
    assert Layer(gradient=grad(ema=ema)).gradient["ema"] == written


@pytest.mark.parametrize("ema, text", [
    ({"PowerLaw": {"alpha": 0.3, "l": 1}}, "unknown ema parameters {\"l\": 1.0} for 'PowerLaw'"),
    ({"Bruggeman": {"x": 1e-9, "max_iter": 3}}, "unknown ema parameters {\"x\": 1e-9} for 'Bruggeman'"),
    ("bruggeman", "unknown mixing rule 'bruggeman' (one of Bruggeman, MaxwellGarnett, Looyenga, Lichtenecker, "
                  "MoriTanaka, PowerLaw)"),
    (3, "ema must be a mixing-rule name (e.g. 'Bruggeman') or a one-key {name: params} map"),
    ({}, "empty ema map"),
    ({"Looyenga": None, "PowerLaw": None}, "ema map must have exactly one key (the rule name)"),
    # a negative or NaN iteration count is refused, not read as 0 iterations
    ({"Bruggeman": {"max_iter": -3}}, "ema 'Bruggeman': max_iter -3 must be a non-negative count."),
    ({"Bruggeman": {"max_iter": float("nan")}}, "ema 'Bruggeman': max_iter NaN must be a non-negative count."),
])
def test_ema_refusals(ema, text):
    with pytest.raises(ValueError) as e:
        Layer(gradient=grad(ema=ema))
    assert str(e.value) == text


class Index:
    """An integer by __index__ alone."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def bruggeman_layer(count, how):
    g = grad(ema={"Bruggeman": {"max_iter": count, "tol": 0.0}})
    if how == "constructor":
        return Layer(thickness=80.0, material_name="A", gradient=g)
    layer = Layer(thickness=80.0, material_name="A")
    layer.gradient = g
    return layer


# The count is read as an integer: exact over the whole unsigned 64-bit range
# (2^53 + 1 has no float), a float only when it holds a whole number.
@pytest.mark.parametrize("how", ["constructor", "setter"])
@pytest.mark.parametrize("count, expected", [
    (0, 0), (2 ** 53 + 1, 2 ** 53 + 1), (2 ** 63, 2 ** 63), (2 ** 64 - 1, 2 ** 64 - 1), (Index(2 ** 64 - 1), 2 ** 64 - 1),
    (True, 1), (100.0, 100), (2.0 ** 63, 2 ** 63),
])
def test_bruggeman_count_is_read_exactly(count, expected, how):
    got = bruggeman_layer(count, how).gradient["ema"]["Bruggeman"]["max_iter"]
    assert type(got) is int and got == expected


@pytest.mark.parametrize("how", ["constructor", "setter"])
@pytest.mark.parametrize("count, error, text", [
    (2 ** 64, OverflowError, "out of range integral type conversion attempted"),
    (Index(2 ** 70), OverflowError, "out of range integral type conversion attempted"),
    (float("inf"), OverflowError, "out of range integral type conversion attempted"),
    (2.0 ** 64, OverflowError, "out of range integral type conversion attempted"),
    (-1, ValueError, "ema 'Bruggeman': max_iter -1 must be a non-negative count."),
    (-(2 ** 80), ValueError, f"ema 'Bruggeman': max_iter {-(2 ** 80)} must be a non-negative count."),
    (float("-inf"), ValueError, "ema 'Bruggeman': max_iter -inf must be a non-negative count."),
    (1.5, ValueError, "ema 'Bruggeman': max_iter 1.5 must be a whole count."),
    (50.9, ValueError, "ema 'Bruggeman': max_iter 50.9 must be a whole count."),
    ("7", TypeError, "argument 'gradient': must be real number, not str"),
])
def test_bruggeman_count_refusals(count, error, text, how):
    with pytest.raises(error) as e:
        bruggeman_layer(count, how)
    if how == "constructor":
        assert str(e.value) == text
    else:
        assert str(e.value) == text.replace("argument 'gradient'", "argument 'v'")


# Every count a layer accepts comes back from its state, and from the states
# of a structure and an architect holding it.
@pytest.mark.parametrize("count", [2 ** 53 + 1, 2 ** 63, 2 ** 64 - 1])
def test_bruggeman_count_round_trips_through_states(count):
    layer = bruggeman_layer(count, "constructor")
    state = layer.get_state()
    assert state["gradient"]["ema"]["Bruggeman"]["max_iter"] == count
    assert Layer.from_state(state).get_state() == state
    s = S.Structure([layer], None, None)
    s_state = s.get_state()
    assert S.Structure.from_state(s_state).get_state() == s_state
    assert S.Structure.from_state(s_state)[0].gradient["ema"]["Bruggeman"]["max_iter"] == count
    a = S.Architect(None)
    a.add_structure(s)
    a_state = a.get_state()
    back = S.Architect.from_state(a_state)
    assert back.get_state() == a_state

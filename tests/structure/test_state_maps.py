"""Group and structure state maps: writers, lenient readers, version checks and
the messages of malformed maps, through the Python classes and the core."""
import math

import pytest

from quorvel import _testhooks as th
from quorvel._quorvel._structure import Group, Layer, Structure

STALE = "{}: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."
NEWER = ("{}: schema_version {} unsupported (this code reads up to 2); refusing a state written by a newer "
         "build - upgrade quorvel to read it.")
MISSING = "{}: missing schema_version tag (malformed state)."

STANDARD = dict(abs_mean_delta_g=0.0, abs_std_dev=0.01, rel_mean_delta_g=0.0, rel_std_dev=1.0,
                abs_mean_delta_h=0.0, abs_variance=0.01, rel_mean_delta_h=0.0, rel_variance=1.0)
ROUGH = dict(STANDARD, abs_std_dev=0.001, abs_variance=0.001)
PARAM_KEYS = list(STANDARD)


def full_group():
    g = Group("G", thick_factor=1.05, thick_summand=-2.5, n_factor=0.98, k_factor=3.0, inh_delta_summand=0.01,
              roughness_summand=0.2, interface_summand=0.5)
    g.set_error_type("k", 2)
    g.set_error_type("interface", 1)
    g.set_error_params("n", dict(STANDARD, abs_std_dev=0.25, rel_variance=0.125))
    g.set_properties({"error_mask": [1, 0, 1, 0, 1, 0], "optimization_mask": [0, 1, 0, 1, 1, 1, 0]})
    return g


# ---------------------------------------------------------------- group maps

def test_group_round_trip_keeps_every_field_in_a_cell_of_its_own():
    g = full_group()
    state = g.get_state()
    assert len(state) == 23 and state["schema_version"] == 2 and list(state) == sorted(state)
    back = Group.from_state(state)
    assert back.get_state() == state
    back.thick_factor = 7.0
    assert g.thick_factor == 1.05
    assert g.get_properties() == state


def test_group_map_of_only_the_version_is_a_new_group_named_default():
    state = Group.from_state({"schema_version": 2}).get_state()
    assert state["group_name"] == "default"
    assert state["thick_factor"] == 1.0 and state["n_factor"] == 1.0 and state["k_factor"] == 1.0
    assert state["thick_summand"] == state["roughness_summand"] == 0.0
    assert state["error_mask"] == [0] * 6 and state["optimization_mask"] == [1] * 7
    assert state["roughness_error_params"] == ROUGH and state["n_error_params"] == STANDARD
    assert all(state[f"{c}_error_type"] == 0 for c in ("thickness", "n", "k", "inh_delta", "roughness", "interface"))


def test_group_version_one_reads_like_two_and_unknown_keys_pass():
    state = full_group().get_state()
    assert Group.from_state(dict(state, schema_version=1, extra=[1, 2])).get_state() == state


@pytest.mark.parametrize("reader,prefix", [(lambda s: Group.from_state(s), "Group"),
                                           (lambda s: Structure.from_state(s), "Quorvel_Structure")])
@pytest.mark.parametrize("version,text", [(0, STALE), (7, NEWER), (2.0, MISSING), (-1, MISSING), ("2", MISSING),
                                          (None, MISSING)])
def test_version_checks(reader, prefix, version, text):
    with pytest.raises(ValueError) as e:
        reader({"schema_version": version})
    assert str(e.value) == text.format(prefix, version)


def test_group_state_that_is_a_list_has_no_version():
    with pytest.raises(ValueError, match=r"^Group: missing schema_version tag \(malformed state\)\.$"):
        th.group_state([2])
    with pytest.raises(TypeError, match="state"):
        Group.from_state([2])


@pytest.mark.parametrize("key,value,inner", [
    ("n_error_type", 3, "ErrorType: invalid discriminant 3 (valid: 0, 1, 2)."),
    ("error_mask", [0, 0, 0, 0, 0], None),
    ("optimization_mask", [1] * 8, None),
    ("error_mask", [0, 0, 0, 0, 0, 2 ** 31], None),
    ("thickness_error_params", {k: 0.0 for k in PARAM_KEYS if k != "abs_variance"}, "missing field `abs_variance`"),
    ("thickness_error_params", [0.0] * 7, None),
    ("k_error_params", "x", None),
    ("thick_factor", None, None),
    ("group_name", 5, None),
])
def test_malformed_group_content(key, value, inner):
    with pytest.raises(ValueError) as e:
        Group.from_state({"schema_version": 2, key: value})
    msg = str(e.value)
    assert msg.startswith("Group: malformed state (") and msg.endswith(").")
    if inner is not None:
        assert msg == f"Group: malformed state ({inner})."


def test_group_with_a_nan_factor_writes_null_and_cannot_be_read_back():
    g = Group("G", k_factor=math.nan)
    state = g.get_state()
    assert state["k_factor"] is None
    with pytest.raises(ValueError, match=r"^Group: malformed state \("):
        Group.from_state(state)


def test_error_parameters_as_an_array_read_like_the_object():
    values = [0.5, 0.25, 0.125, 2.0, 1.0, 0.75, 3.0, 4.0]
    as_list = Group.from_state({"schema_version": 2, "n_error_params": values}).get_state()
    assert as_list["n_error_params"] == dict(zip(PARAM_KEYS, values))


# ------------------------------------------------------------ structure maps

def test_empty_structure_state():
    assert Structure().get_state() == {"groups": {}, "layers": [], "schema_version": 2}


def test_plain_layer_written_without_gradient_and_mode():
    state = Structure([Layer(10.0, "H")]).get_state()
    layer = state["layers"][0]
    assert "gradient" not in layer and "inh_mode" not in layer and len(layer) == 13
    back = Structure.from_state(state)
    assert back.get_state() == state and back[0].inh_mode == Layer(10.0, "H").inh_mode


def test_structure_round_trip_new_core_no_provider_unshared_groups():
    g = full_group()
    s = Structure([Layer(0.0, "air", layer_type=0), Layer(55.5, "G", roughness=1.5, rough_type=2, interface=True),
                   Layer(0.0, "glass", layer_type=2)], {"G": g}, materials=object())
    state = s.get_state()
    back = Structure.from_state(state)
    assert back.get_state() == state
    assert back.core_id() != s.core_id() and back.materials is None
    back.set_optimization_mask("G", [0] * 7)
    assert g.optimization_mask == [0, 1, 0, 1, 1, 1, 0]
    p = object()
    assert Structure.from_state(state, materials=p).materials is p


def test_structure_version_one_at_both_levels_is_written_as_two():
    state = Structure([Layer(3.0, "H")]).get_state()
    old = dict(state, schema_version=1, layers=[dict(state["layers"][0], schema_version=1)])
    assert th.structure_state(old) == state


@pytest.mark.parametrize("layers,inner", [
    (None, None),
    ({"a": 1}, None),
    ([[1]], None),
    ([{"material_name": "H"}], "Layer: missing schema_version tag (malformed state)."),
    ([dict(Layer(1.0, "H").get_state(), thickness="1")], "Layer: 'thickness' missing/non-numeric"),
    ([dict(Layer(1.0, "H").get_state(), coherent=1)], "Layer: 'coherent' missing/non-bool"),
    ([dict(Layer(1.0, "H").get_state(), rough_type=2.0)], "Layer: 'rough_type' missing/non-integer"),
    ([{k: v for k, v in Layer(1.0, "H").get_state().items() if k not in ("material_name", "thickness")}],
     "Layer: 'material_name' missing/non-string"),
])
def test_malformed_layers(layers, inner):
    with pytest.raises(ValueError) as e:
        Structure.from_state({"schema_version": 2, "layers": layers})
    msg = str(e.value)
    assert msg.startswith("Quorvel_Structure: malformed layers (") and msg.endswith(")")
    if inner is not None:
        assert msg == f"Quorvel_Structure: malformed layers ({inner})"


# A value of the wrong type is described as the JSON reader describes it
# everywhere else: floats with their shortest round-trip text, strings quoted.
@pytest.mark.parametrize("layers,inner", [
    (1.0, "invalid type: floating point `1.0`, expected a sequence"),
    ([1e300], "invalid type: floating point `1e300`, expected a map"),
    ('a"b', 'invalid type: string "a\\"b", expected a sequence'),
    ([True], "invalid type: boolean `true`, expected a map"),
    (-3, "invalid type: integer `-3`, expected a sequence"),
    (None, "invalid type: null, expected a sequence"),
    ({"a": 1}, "invalid type: map, expected a sequence"),
    ([[1]], "invalid type: sequence, expected a map"),
])
def test_malformed_layers_describe_the_value_found(layers, inner):
    with pytest.raises(ValueError) as e:
        Structure.from_state({"schema_version": 2, "layers": layers})
    assert str(e.value) == f"Quorvel_Structure: malformed layers ({inner})"


def test_rough_type_outside_the_codes_names_the_enumeration():
    bad = dict(Layer(1.0, "H").get_state(), rough_type=9)
    with pytest.raises(ValueError, match=r"^Quorvel_Structure: malformed layers \(RoughnessType: invalid discriminant 9"):
        Structure.from_state({"schema_version": 2, "layers": [bad]})


def test_structure_without_layers_key_and_odd_groups_read_empty():
    for groups in ([], None, {}):
        s = Structure.from_state({"schema_version": 2, "groups": groups, "other": 1})
        assert len(s) == 0 and s.group_dict == {}


def test_group_key_and_own_name_stay_apart_and_group_errors_pass_unprefixed():
    s = Structure.from_state({"schema_version": 2, "groups": {"A": {"schema_version": 2, "group_name": "B"}}})
    assert list(s.group_dict) == ["A"] and s.group_dict["A"].group_name == "B"
    with pytest.raises(ValueError, match=r"^Group: schema_version 3 unsupported"):
        Structure.from_state({"schema_version": 2, "groups": {"A": {"schema_version": 3}}})

"""The config row classes of `_structure` (MaterialDefinition, LayerConfig,
GroupConfig, BlockConfig, NamedStructureConfig) and check_schema_version."""
import math

import numpy as np
import pytest

from quorvel._quorvel import _structure as s

CLASSES = [s.MaterialDefinition, s.LayerConfig, s.GroupConfig, s.BlockConfig, s.NamedStructureConfig]
VALID = {
    s.MaterialDefinition: {"name": "SiO2", "model": "Sellmeier", "params": {"B1": 1.0, "C1": 0.1, "B2": 1, "C2": 1}},
    s.LayerConfig: {"material_code": "H", "thickness_nm": 100},
    s.GroupConfig: {"name": "H", "thick_factor": 1.1},
    s.BlockConfig: {"structure": "a"},
    s.NamedStructureConfig: {"label": "m", "layers": [{"material_code": "H", "thickness_nm": 10}],
                             "groups": [{"name": "H"}]},
}


@pytest.mark.parametrize("cls", CLASSES)
def test_round_trip_and_validate(cls):
    obj = cls(VALID[cls])
    d = obj.to_dict()
    assert list(d) == sorted(d)
    assert cls(d).to_dict() == d
    assert cls(d=d).validate() is None
    d["zzz"] = 1  # the returned dict is a copy
    assert "zzz" not in obj.to_dict()


@pytest.mark.parametrize("cls", CLASSES)
def test_class_texts_follow_the_class_name(cls):
    name = cls.__name__
    assert cls.__qualname__ == name
    assert cls.__module__ == "quorvel._quorvel._structure"
    assert cls.__text_signature__ == "(d)"
    assert cls.__doc__ == ""
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing 1 required positional argument: 'd'$"):
        cls()


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("bad", [[], "x", None, 5])
def test_non_dict_refused(cls, bad):
    with pytest.raises(TypeError, match="'d'"):
        cls(bad)


@pytest.mark.parametrize("cls, d, message", [
    (s.BlockConfig, {}, "invalid config: missing field `structure`"),
    (s.BlockConfig, {"structure": "a", "repeat_count": 0}, "repeat_count must be >= 1."),
    (s.BlockConfig, {"structure": "a", "kind": 2}, "kind: BlockKind: invalid discriminant 2 (valid: 0, 1)."),
    (s.LayerConfig, {"material_code": "a"}, "invalid config: missing field `thickness_nm`"),
    (s.LayerConfig, {"material_code": "a", "thickness_nm": 0}, "thickness_nm must be > 0."),
    (s.NamedStructureConfig, {"label": "m", "layers": [{"material_code": "a", "thickness_nm": math.nan}]},
     "invalid config: invalid type: null, expected f64"),
    (s.NamedStructureConfig, {"label": "m", "layers": [], "extra": 1},
     "invalid config: unknown field `extra`, expected one of `label`, `layers`, `groups`"),
    (s.NamedStructureConfig, {"label": "m", "layers": [["a", 1], ["b", -1]]}, "layers[1]: thickness_nm must be > 0."),
    (s.GroupConfig, {"name": "g", "optimization_mask": [1] * 6},
     'group "g": optimization_mask must be 7 binary entries.'),
    (s.MaterialDefinition, {"name": "x", "model": "Table"}, "Unknown model: Table"),
    (s.MaterialDefinition, {"name": "x", "model": "Konstant", "params": {"n": object()}}, "cannot convert"),
])
def test_construction_errors(cls, d, message):
    with pytest.raises(ValueError) as e:
        cls(d)
    assert str(e.value).startswith(message), str(e.value)


def test_material_definition_tables_from_numpy():
    lists = {"name": "t", "model": "TableMaterial", "n_data": {"wavelengths": [400.0, 500.0], "values": [1.5, 1.4]}}
    arrays = {**lists, "n_data": {"wavelengths": np.array([400.0, 500.0]), "values": np.array([1.5, 1.4])}}
    a, b = s.MaterialDefinition(lists).to_dict(), s.MaterialDefinition(arrays).to_dict()
    assert a == b
    assert a["code"] is None and a["k_data"] is None and list(a["n_data"]) == ["values", "wavelengths"]


def test_block_config_dict_order():
    d = s.BlockConfig({"kind": 0, "structure": "a", "label": "L", "repeat_count": 3, "inverted": True}).to_dict()
    assert list(d) == ["inverted", "kind", "label", "repeat_count", "structure"]
    assert d == {"inverted": True, "kind": 0, "label": "L", "repeat_count": 3, "structure": "a"}


def test_layer_config_defaults():
    d = s.LayerConfig({"material_code": "a", "thickness_nm": 100}).to_dict()
    assert d == {"coherent": True, "gradient": None, "inh_delta": 0.1, "inhomogen": False, "interface": False,
                 "interface_thickness_nm": 0.0, "layer_type": 1, "material_code": "a", "needle": True,
                 "optimize": True, "rough_type": 0, "roughness_nm": 0.0, "thickness_nm": 100.0}
    assert type(d["thickness_nm"]) is float and type(d["layer_type"]) is int


@pytest.mark.parametrize("layer_type, message", [
    (-1, "layer_type must be 0, 1 or 2 (got -1)."),
    (0, None),  # the ambient
    (1, None),
    (2, None),  # the substrate
    (3, "layer_type must be 0, 1 or 2 (got 3)."),
])
def test_layer_config_layer_types(layer_type, message):
    d = {"material_code": "a", "thickness_nm": 100, "layer_type": layer_type}
    if message is not None:
        with pytest.raises(ValueError) as e:
            s.LayerConfig(d)
        assert str(e.value) == message
        return
    row = s.LayerConfig(d)
    assert row.validate() is None and row.to_dict()["layer_type"] == layer_type


class SubDict(dict):
    pass


@pytest.mark.parametrize("value", [1, 2, True, np.int64(2), np.uint8(1)])
def test_check_schema_version_accepts(value):
    assert s.check_schema_version(SubDict(schema_version=value), "State") is None


@pytest.mark.parametrize("state, message", [
    ({}, "State: missing schema_version tag (malformed state)."),
    ({"schema_version": None}, "State: missing schema_version tag (malformed state)."),
    ({"schema_version": 2.0}, "State: schema_version must be an integer."),
    ({"schema_version": "2"}, "State: schema_version must be an integer."),
    ({"schema_version": -1}, "State: schema_version must be an integer."),
    ({"schema_version": 2 ** 32}, "State: schema_version must be an integer."),
    ({"schema_version": 0},
     "State: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."),
    ({"schema_version": 3}, "State: schema_version 3 unsupported (this code reads up to 2); refusing a state "
                            "written by a newer build - upgrade quorvel to read it."),
    ({"schema_version": 2 ** 32 - 1}, "State: schema_version 4294967295 unsupported (this code reads up to 2); "
                                      "refusing a state written by a newer build - upgrade quorvel to read it."),
])
def test_check_schema_version_refuses(state, message):
    with pytest.raises(ValueError) as e:
        s.check_schema_version(state, "State")
    assert str(e.value) == message


def test_check_schema_version_argument_types():
    with pytest.raises(TypeError, match="'state'"):
        s.check_schema_version([("schema_version", 1)], "x")
    with pytest.raises(TypeError, match="'what'"):
        s.check_schema_version({"schema_version": 1}, 5)


REGISTRATION_ORDER = [
    "apply_error", "solve_arrays_fn", "Layer", "Group", "DictProvider", "SpecProvider", "load_program",
    "load_program_file", "load_materials_section", "load_groups_section", "load_structure_section",
    "load_architect_section", "load_named_structures_section", "check_schema_version", "grids_equal",
    "assert_provider_grid", "WeaverProvider", "MaterialDefinition", "LayerConfig", "GroupConfig", "BlockConfig",
    "NamedStructureConfig", "validate_targets", "gate_document", "SolverArrays", "Structure", "Architect",
]


def test_registration_follows_the_fixed_order():
    public = [n for n in vars(s) if not n.startswith("_")]
    assert set(public) <= set(REGISTRATION_ORDER)
    assert public == [n for n in REGISTRATION_ORDER if n in public]
    for name in ("MaterialDefinition", "LayerConfig", "GroupConfig", "BlockConfig", "NamedStructureConfig",
                 "gate_document", "check_schema_version"):
        assert name in public
    assert s.gate_document.__text_signature__ == "(request_json)"
    assert s.LayerConfig.to_dict.__text_signature__ == "($self)"

"""Design-configuration records: the strict readers (from a parsed value and
from JSON text), their writers and validations, and the builders into core
groups, layers and material specs."""
import json
import math

import pytest

from quorvel import _testhooks as th

LAYER_KEYS = ["material_code", "thickness_nm", "coherent", "roughness_nm", "rough_type", "inhomogen", "inh_delta",
              "interface", "interface_thickness_nm", "optimize", "needle", "layer_type", "gradient"]
LAYER_DEFAULTS = {"material_code": "SiO2", "thickness_nm": 100.0, "coherent": True, "roughness_nm": 0.0,
                  "rough_type": 0, "inhomogen": False, "inh_delta": 0.1, "interface": False,
                  "interface_thickness_nm": 0.0, "optimize": True, "needle": True, "layer_type": 1, "gradient": None}
PARAM_DEFAULTS = [0.0, 0.01, 0.0, 1.0, 0.0, 0.01, 0.0, 0.0]
PARAM_KEYS = ["abs_mean_delta_g", "abs_std_dev", "rel_mean_delta_g", "rel_std_dev", "abs_mean_delta_h",
              "abs_variance", "rel_mean_delta_h", "rel_variance"]
GROUP_KEYS = ["name", "thick_factor", "thick_summand", "n_factor", "k_factor", "inh_delta_summand",
              "roughness_summand", "interface_summand", "error_mask", "optimization_mask", "thickness_error_type",
              "n_error_type", "k_error_type", "inh_delta_error_type", "roughness_error_type", "interface_error_type",
              "thickness_error_params", "inh_delta_error_params", "roughness_error_params", "interface_error_params",
              "n_error_params", "k_error_params"]


def one_of(keys):
    return "one of " + ", ".join(f"`{k}`" for k in keys)


def read(record, data, **kw):
    return th.config_read(record, data, **kw)


def read_error(record, data, **kw):
    with pytest.raises(ValueError) as e:
        th.config_read(record, data, **kw)
    return str(e.value)


# ------------------------------------------------------------------ LayerRow

def test_layer_row_defaults_object_and_array_agree():
    obj = read("LayerRow", {"material_code": "SiO2", "thickness_nm": 100})
    assert obj == LAYER_DEFAULTS
    assert isinstance(obj["thickness_nm"], float)
    assert read("LayerRow", ["SiO2", 100]) == obj
    assert read("LayerRow", '["SiO2", 100]', text=True) == obj
    assert list(obj) == sorted(LAYER_KEYS)


@pytest.mark.parametrize("data, message", [
    ({}, "missing field `material_code`"),
    ({"thickness_nm": 1}, "missing field `material_code`"),
    ({"material_code": "a"}, "missing field `thickness_nm`"),
    ([], "invalid length 0, expected struct LayerRow with 13 elements"),
    (["a"], "invalid length 1, expected struct LayerRow with 13 elements"),
    (["a", 1, True, 0.0, 0, False, 0.1, False, 0.0, True, True, 1, None, 7],
     "invalid length 14, expected fewer elements in array"),
    ({"material_code": "a", "thickness_nm": 1, "rough_type": 3.0},
     "invalid type: floating point `3.0`, expected i32"),
    ({"material_code": "a", "thickness_nm": 1, "rough_type": 2 ** 40},
     f"invalid value: integer `{2 ** 40}`, expected i32"),
    ({"material_code": "a", "thickness_nm": 1, "coherent": 1}, "invalid type: integer `1`, expected a boolean"),
    ({"material_code": "a", "thickness_nm": 1, "layer_type": True},
     "invalid type: boolean `true`, expected i32"),
    ({"material_code": "a", "thickness_nm": "100"}, 'invalid type: string "100", expected f64'),
    ({"material_code": "a", "thickness_nm": None}, "invalid type: null, expected f64"),
    ({"material_code": 5, "thickness_nm": 1}, "invalid type: integer `5`, expected a string"),
    ({"material_code": "a", "thickness": 1}, "unknown field `thickness`, expected " + one_of(LAYER_KEYS)),
    # From a value the keys come sorted: "coherent" is met before "zzz".
    ({"material_code": "a", "thickness_nm": 1, "zzz": 0, "coherent": 0},
     "invalid type: integer `0`, expected a boolean"),
    ("row", 'invalid type: string "row", expected struct LayerRow'),
    (None, "invalid type: null, expected struct LayerRow"),
])
def test_layer_row_value_errors(data, message):
    assert read_error("LayerRow", data) == message


@pytest.mark.parametrize("text, message", [
    ('{"zzz": 0, "coherent": 0, "material_code": "a", "thickness_nm": 1}',
     "unknown field `zzz`, expected " + one_of(LAYER_KEYS)),
    ('{"material_code": "a", "thickness_nm": 1, "needle": true, "needle": false}', "duplicate field `needle`"),
    ('["a", 1, true, 0.0, 0, false, 0.1, false, 0.0, true, true, 1, null, 7]', "trailing characters"),
    ('["a", 1,]', "trailing comma"),
    ('{"material_code": "a"}', "missing field `thickness_nm`"),
    ('{"material_code": "a", "thickness_nm": 1', "EOF while parsing an object"),
])
def test_layer_row_text_errors_carry_position(text, message):
    err = read_error("LayerRow", text, text=True)
    assert err.startswith(message + " at line 1 column "), err


def test_layer_row_text_position_counts_lines_and_bytes():
    err = read_error("LayerRow", '{\n  "material_code": "a",\n  "thickness_nm": true\n}', text=True)
    assert err.startswith("invalid type: boolean `true`, expected f64 at line ")
    line = int(err.split(" at line ")[1].split()[0])
    assert line >= 3


def test_layer_row_thirteen_elements_with_null_gradient():
    row = read("LayerRow", ["a", 5, False, 1.5, 2, True, 0.2, True, 3.0, False, False, 0, None])
    assert row == {"material_code": "a", "thickness_nm": 5.0, "coherent": False, "roughness_nm": 1.5,
                   "rough_type": 2, "inhomogen": True, "inh_delta": 0.2, "interface": True,
                   "interface_thickness_nm": 3.0, "optimize": False, "needle": False, "layer_type": 0,
                   "gradient": None}
    # written form reads back to the same row
    assert read("LayerRow", row) == row


@pytest.mark.parametrize("change, message", [
    ({}, None),
    ({"inh_delta": 0.0}, None),
    ({"inh_delta": 1.0}, None),
    ({"thickness_nm": 0}, "thickness_nm must be > 0."),
    ({"thickness_nm": -3}, "thickness_nm must be > 0."),
    ({"roughness_nm": -0.5}, "roughness_nm must be >= 0."),
    ({"rough_type": 6}, "rough_type: RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"rough_type": -1}, "rough_type: RoughnessType: invalid discriminant -1 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"inh_delta": 1.5}, "inh_delta must be in [0, 1]."),
    ({"interface_thickness_nm": -1}, "interface_thickness_nm must be >= 0."),
    ({"layer_type": 3}, "layer_type must be 0, 1 or 2 (got 3)."),
    ({"layer_type": -1}, "layer_type must be 0, 1 or 2 (got -1)."),
    # the first failure in check order wins
    ({"thickness_nm": 0, "layer_type": 9}, "thickness_nm must be > 0."),
])
def test_layer_row_validate(change, message):
    row = {"material_code": "a", "thickness_nm": 10, **change}
    if message is None:
        read("LayerRow", row, validate=True)
    else:
        assert read_error("LayerRow", row, validate=True) == message


# ------------------------------------------------------------------ ErrorParamsCfg

@pytest.mark.parametrize("data, expected", [
    ({}, PARAM_DEFAULTS),
    ([], PARAM_DEFAULTS),
    ({"rel_variance": 0.02}, PARAM_DEFAULTS[:7] + [0.02]),
    ([0.5], [0.5] + PARAM_DEFAULTS[1:]),
    ({"abs_std_dev": 1}, [0.0, 1.0] + PARAM_DEFAULTS[2:]),
])
def test_error_params_defaults(data, expected):
    out = read("ErrorParamsCfg", data)
    assert [out[k] for k in PARAM_KEYS] == expected
    assert all(isinstance(v, float) for v in out.values())


@pytest.mark.parametrize("data, message", [
    ([0.0] * 9, "invalid length 9, expected fewer elements in array"),
    ({"abs_std_dev": "1"}, 'invalid type: string "1", expected f64'),
    ({"abs_std_dev": True}, "invalid type: boolean `true`, expected f64"),
    ({"abs_std_dev": None}, "invalid type: null, expected f64"),
    (None, "invalid type: null, expected struct ErrorParamsCfg"),
    (3, "invalid type: integer `3`, expected struct ErrorParamsCfg"),
    ({"sigma": 1}, "unknown field `sigma`, expected " + one_of(PARAM_KEYS)),
])
def test_error_params_errors(data, message):
    assert read_error("ErrorParamsCfg", data) == message


# ------------------------------------------------------------------ GroupRow

def test_group_row_defaults():
    g = read("GroupRow", {"name": "H"})
    assert list(g) == sorted(GROUP_KEYS)
    assert g["error_mask"] == [0] * 6 and g["optimization_mask"] == [1] * 7
    assert [g[k] for k in GROUP_KEYS[1:8]] == [1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0]
    assert all(g[k] == 0 for k in GROUP_KEYS[10:16])
    assert all([g[k][p] for p in PARAM_KEYS] == PARAM_DEFAULTS for k in GROUP_KEYS[16:])
    assert read("GroupRow", ["H"]) == g
    assert read("GroupRow", g) == g


@pytest.mark.parametrize("data, message", [
    ({}, "missing field `name`"),
    ({"thick_factor": 2}, "missing field `name`"),
    ({"group_name": "H"}, "unknown field `group_name`, expected " + one_of(GROUP_KEYS)),
    ({"name": "H", "n_error_type": 1.0}, "invalid type: floating point `1.0`, expected i32"),
    ({"name": "H", "error_mask": [0, 1.5]}, "invalid type: floating point `1.5`, expected i32"),
    ({"name": "H", "error_mask": 0}, "invalid type: integer `0`, expected a sequence"),
    ([], "invalid length 0, expected struct GroupRow with 22 elements"),
    (["H", 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, [0] * 6, [1] * 7, 0, 0, 0, 0, 0, 0, {}, {}, {}, {}, {}, {}, 0],
     "invalid length 23, expected fewer elements in array"),
    ("H", 'invalid type: string "H", expected struct GroupRow'),
    ({"name": "H", "thick_factor": "x", "zzz": 1}, 'invalid type: string "x", expected f64'),
])
def test_group_row_value_errors(data, message):
    assert read_error("GroupRow", data) == message


def test_group_row_text_errors():
    assert read_error("GroupRow", '{"name": "a", "name": "b"}', text=True).startswith("duplicate field `name` at line")
    assert read_error("GroupRow", '{"zzz": 1, "thick_factor": "x", "name": "H"}', text=True).startswith(
        "unknown field `zzz`")
    assert read("GroupRow", '{"name": "H", "thick_factor": 2}', text=True)["thick_factor"] == 2.0


@pytest.mark.parametrize("change, message", [
    ({}, None),
    ({"error_mask": [7, -3, 0, 0, 0, 0]}, None),
    ({"error_mask": [1, 1]}, 'group "H": error_mask needs 6 entries.'),
    ({"optimization_mask": [1, 1, 1, 2, 1, 1, 1]}, 'group "H": optimization_mask must be 7 binary entries.'),
    ({"optimization_mask": [1, 1, 1, -1, 1, 1, 1]}, 'group "H": optimization_mask must be 7 binary entries.'),
    ({"optimization_mask": [1] * 6}, 'group "H": optimization_mask must be 7 binary entries.'),
    ({"n_error_type": 3, "k_error_type": 5}, 'group "H": n error type must be 0, 1 or 2.'),
    ({"interface_error_type": -1}, 'group "H": interface error type must be 0, 1 or 2.'),
    ({"n_error_type": 3, "error_mask": []}, 'group "H": error_mask needs 6 entries.'),
])
def test_group_row_validate(change, message):
    row = {"name": "H", **change}
    if message is None:
        read("GroupRow", row, validate=True)
    else:
        assert read_error("GroupRow", row, validate=True) == message


def test_group_row_written_nan_reads_back_refused():
    g = read("GroupRow", {"name": "H"})
    g["thick_factor"] = float("nan")
    # the Python float NaN becomes JSON null, which a float field refuses
    assert read_error("GroupRow", g) == "invalid type: null, expected f64"


# ------------------------------------------------------------------ MaterialDef

def test_material_def_reads_and_writes():
    d = read("MaterialDef", {"name": "SiO2", "model": "Cauchy", "params": {"A": 1.5, "B": 0.01, "C": 0}})
    assert list(d) == ["code", "k_data", "model", "n_data", "name", "params"]
    assert d["code"] is None and d["n_data"] is None and d["k_data"] is None
    assert d["params"]["C"] == 0 and isinstance(d["params"]["C"], int)
    assert read("MaterialDef", d) == d
    assert read("MaterialDef", ["x", None, "Cauchy"]) == {"code": None, "k_data": None, "model": "Cauchy",
                                                          "n_data": None, "name": "x", "params": {}}
    nested = {"osc": [[1, 2, {"a": None}]], "z": {"q": [True]}}
    assert read("MaterialDef", {"name": "x", "model": "Lorentz", "params": nested})["params"] == nested


@pytest.mark.parametrize("data, message", [
    ({}, "missing field `name`"),
    ({"name": "x"}, "missing field `model`"),
    (["x", "Cauchy"], "invalid length 2, expected struct MaterialDef with 6 elements"),
    ({"name": "x", "model": "C", "params": [1]}, "invalid type: sequence, expected a map"),
    ({"name": "x", "model": "C", "n_data": {"lambda": []}}, "unknown field `lambda`, expected `wavelengths` or `values`"),
    ({"name": "x", "model": "C", "n_data": 5}, "invalid type: integer `5`, expected struct TabData"),
    ({"name": "x", "model": "C", "n_data": {"values": ["1"]}}, 'invalid type: string "1", expected f64'),
    ({"name": "x", "model": "C", "unit": "nm"},
     "unknown field `unit`, expected " + one_of(["name", "code", "model", "params", "n_data", "k_data"])),
    (["x", None, "C", {}, None, None, None], "invalid length 7, expected fewer elements in array"),
])
def test_material_def_errors(data, message):
    assert read_error("MaterialDef", data) == message


def test_material_def_tables_and_text():
    d = read("MaterialDef", {"name": "x", "model": "TableMaterial", "n_data": {"wavelengths": [1, 2], "values": [3]}})
    assert d["n_data"] == {"values": [3.0], "wavelengths": [1.0, 2.0]}
    assert read("MaterialDef", {"name": "x", "model": "T", "n_data": [[1.0]]})["n_data"] == {
        "values": [], "wavelengths": [1.0]}
    assert read("MaterialDef", {"name": "x", "model": "T", "n_data": {}})["n_data"] == {"values": [], "wavelengths": []}
    # a key repeated inside "params" is no record key: the last value stays
    t = read("MaterialDef", '{"name": "x", "model": "C", "params": {"a": 1, "a": 2}}', text=True)
    assert t["params"] == {"a": 2}
    assert read_error("MaterialDef", '{"name": "x", "name": "y", "model": "C"}', text=True).startswith(
        "duplicate field `name` at line 1 column")
    lst = read("MaterialDefs", '[{"name": "a", "model": "C"}, ["b", "B", "D"]]', text=True)
    assert [m["name"] for m in lst] == ["a", "b"] and lst[1]["code"] == "B"
    assert read_error("MaterialDefs", '{"name": "a"}', text=True).startswith("invalid type: map, expected a sequence")


@pytest.mark.parametrize("model, params, extra, message", [
    ("Cauchy", {"A": 1.5, "B": 0.01, "C": 0}, {}, None),
    ("Cauchy", {"A": "1.5", "B": 0.01, "C": 0}, {}, "Cauchy: 'A' must be a number."),
    ("Konstant", {"n": 0}, {}, "Konstant: 'n' must be > 0."),
    ("Konstant", {"n": 2, "k": -0.1}, {}, "Konstant: 'k' must be >= 0."),
    ("Konstant", {"n": 2, "k": None}, {}, None),
    ("Konstant", {"n": 2, "k": "x"}, {}, None),
    ("Sellmeier", {"B1": 1, "C1": 0.1, "B2": 1, "C2": 1}, {}, None),
    ("Sellmeier", {"B1": 1, "C1": 0, "B2": 1, "C2": 1}, {}, "Sellmeier: 'C1' must be > 0."),
    ("Sellmeier", {"B1": 1, "B2": 1, "C2": 1}, {}, "Sellmeier: 'C1' must be a number."),
    # The third term pair may be 0 (or absent), never negative.
    ("Sellmeier", {"B1": 1, "C1": 0.1, "B2": 1, "C2": 1, "B3": 0, "C3": 0}, {}, None),
    ("Sellmeier", {"B1": 1, "C1": 0.1, "B2": 1, "C2": 1, "B3": -0.5, "C3": 100}, {}, "Sellmeier: 'B3' must be >= 0."),
    ("Sellmeier", {"B1": 1, "C1": 0.1, "B2": 1, "C2": 1, "B3": 0.5, "C3": -100}, {}, "Sellmeier: 'C3' must be >= 0."),
    ("SellmeierUrbach", {"B1": 1, "C1": 0.1, "B2": 1, "C2": 1, "B3": -1e-9, "alpha0": 1, "Eu": 0.1, "lambda_g": 300},
     {}, "SellmeierUrbach: 'B3' must be >= 0."),
    ("SellmeierUrbach", {"B1": 1, "C1": 0.1, "B2": 1, "C2": 1, "alpha0": 1, "Eu": 0.1},
     {}, "SellmeierUrbach: 'lambda_g' must be a number."),
    ("CauchyUrbach", {"A": 1, "B": 0, "C": 0, "alpha0": 1, "Eu": -1, "lambda_g": 300},
     {}, "CauchyUrbach: 'Eu' must be > 0."),
    ("TableMaterial", {}, {}, "TableMaterial requires n_data"),
    ("TableMaterial", {}, {"n_data": None}, "TableMaterial requires n_data"),
    ("TableMaterial", {}, {"n_data": {}}, None),
    ("TableMaterial", {"n_factor": -1}, {"n_data": {}}, "TableMaterial: 'n_factor' must be >= 0."),
    ("Table", {}, {}, "Unknown model: Table"),
    ("Lorentz", {}, {}, "Unknown model: Lorentz"),
    ("cauchy", {}, {}, "Unknown model: cauchy"),
])
def test_material_def_validate(model, params, extra, message):
    d = {"name": "m", "model": model, "params": params, **extra}
    if message is None:
        read("MaterialDef", d, validate=True)
    else:
        assert read_error("MaterialDef", d, validate=True) == message


# ------------------------------------------------------------------ StructureCfg and BlockCfg

def test_structure_cfg_reading():
    s = read("StructureCfg", {"label": "m", "layers": [["a", 1]]})
    assert s["groups"] == [] and s["layers"][0]["thickness_nm"] == 1.0
    assert read("StructureCfg", ["", [], []]) == {"label": "", "layers": [], "groups": []}
    assert read_error("StructureCfg", {"layers": []}) == "missing field `label`"
    assert read_error("StructureCfg", {}) == "missing field `label`"
    assert read_error("StructureCfg", {"label": "m", "layers": {}}) == "invalid type: map, expected a sequence"
    assert read_error("StructureCfg", ["m", [], [], 1]) == "invalid length 4, expected fewer elements in array"
    assert read_error("StructureCfg", {"label": "m", "layers": [], "groups": [{"name": "a"}, {}]}) == \
        "missing field `name`"
    # sorted keys from a value: the failing "groups" list is met before "label"
    assert read_error("StructureCfg", {"label": 1, "layers": [], "groups": 2}) == \
        "invalid type: integer `2`, expected a sequence"
    err = read_error("StructureCfg", '{"label": "m", "layers": [\n["a", "x"]]}', text=True)
    assert err.startswith('invalid type: string "x", expected f64 at line 2 column')


@pytest.mark.parametrize("data, message", [
    ({"label": "", "layers": []}, None),
    ({"label": "m", "layers": [["a", 1], ["b", 0]], "groups": [{"name": "g", "error_mask": []}]},
     "layers[1]: thickness_nm must be > 0."),
    ({"label": "m", "layers": [["a", 1]], "groups": [{"name": "g", "error_mask": []}]},
     'group "g": error_mask needs 6 entries.'),
])
def test_structure_cfg_validate(data, message):
    if message is None:
        read("StructureCfg", data, validate=True)
    else:
        assert read_error("StructureCfg", data, validate=True) == message


def test_block_cfg():
    b = read("BlockCfg", {"structure": "s"})
    assert b == {"inverted": False, "kind": 1, "label": "", "repeat_count": 1, "structure": "s"}
    assert read("BlockCfg", ["s"]) == b
    assert read_error("BlockCfg", []) == "invalid length 0, expected struct BlockCfg with 5 elements"
    assert read_error("BlockCfg", ["s", False, 1, "", 1, 0]) == "invalid length 6, expected fewer elements in array"
    assert read_error("BlockCfg", {"structure_ref": "s"}).startswith("unknown field `structure_ref`, expected one of")
    assert read_error("BlockCfg", {"structure": "s", "repeat_count": 2.0}) == \
        "invalid type: floating point `2.0`, expected i64"
    assert read_error("BlockCfg", '{"structure": "s", "repeat_count": 9223372036854775808}', text=True).startswith(
        "invalid value: integer `9223372036854775808`, expected i64 at line 1")
    for rc in (0, -1):
        assert read_error("BlockCfg", {"structure": "s", "repeat_count": rc}, validate=True) == \
            "repeat_count must be >= 1."
    assert read_error("BlockCfg", {"structure": "s", "kind": 2}, validate=True) == \
        "kind: BlockKind: invalid discriminant 2 (valid: 0, 1)."


# ------------------------------------------------------------------ builders

def test_build_group_copies_every_field_in_its_channel_order():
    params = [{"abs_mean_delta_g": float(i)} for i in range(6)]
    row = {"name": "H", "thick_factor": 1.1, "n_factor": 0.9, "error_mask": [1, 0, 1, 0, 1, 0],
           "optimization_mask": [1, 0, 1, 1, 1, 1, 1], "thickness_error_type": 1, "n_error_type": 2,
           "interface_error_type": 1, **dict(zip(GROUP_KEYS[16:], params))}
    g = th.config_build_group(row)
    assert g["name"] == "H" and g["thick_factor"] == 1.1 and g["n_factor"] == 0.9
    assert g["error_mask"] == [1, 0, 1, 0, 1, 0] and g["optimization_mask"] == [1, 0, 1, 1, 1, 1, 1]
    assert g["error_types"] == [1, 2, 0, 0, 0, 1]
    # parameters in the order thickness, inh_delta, roughness, interface, n, k; the row's own defaults
    assert [p["abs_mean_delta_g"] for p in g["error_params"]] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert all(p["rel_variance"] == 0.0 for p in g["error_params"])


@pytest.mark.parametrize("change, message", [
    ({"error_mask": [0] * 5, "optimization_mask": []}, 'group "H": error_mask needs 6 entries'),
    ({"optimization_mask": [1] * 6}, 'group "H": optimization_mask needs 7 binary entries'),
    ({"optimization_mask": [1, 1, 2, 1, 1, 1, 1]}, 'group "H": optimization_mask must be binary'),
    ({"optimization_mask": [1, 1, -1, 1, 1, 1, 1]}, 'group "H": optimization_mask must be binary'),
    ({"n_error_type": 3, "k_error_type": 5},
     'group "H": ErrorType: invalid discriminant 3 (valid: 0, 1, 2).'),
    ({"name": 'a"b\\c'}, None),
])
def test_build_group_errors(change, message):
    row = {"name": "H", **change}
    if message is None:
        assert th.config_build_group(row)["name"] == 'a"b\\c'
        bad = {**row, "error_mask": []}
        with pytest.raises(ValueError, match=r'^group "a\\"b\\\\c": error_mask needs 6 entries$'):
            th.config_build_group(bad)
    else:
        with pytest.raises(ValueError) as e:
            th.config_build_group(row)
        assert str(e.value) == message


def test_spec_from_def_tables():
    d = {"name": "x", "model": "TableMaterial", "params": {"n_data": "old", "n_factor": 2},
         "n_data": {"wavelengths": [400, 500], "values": [1.5, 1.6]}, "k_data": {"wavelengths": [400], "values": [0]}}
    spec = th.config_spec(d)
    assert spec["model"] == "Table"
    assert spec["params"] == {"n_data": [[400.0, 500.0], [1.5, 1.6]], "k_data": [[400.0], [0.0]], "n_factor": 2}
    assert th.config_spec({**d, "model": "Table"}) == spec
    with pytest.raises(ValueError, match="^TableMaterial requires n_data$"):
        th.config_spec({"name": "x", "model": "Table"})
    cauchy = {"name": "x", "model": "Cauchy", "params": {"A": 1.5}, "n_data": {"values": [1]}}
    assert th.config_spec(cauchy) == {"model": "Cauchy", "params": {"A": 1.5}}


def test_apply_row_sets_flags_not_material_thickness_or_type():
    layer = {"schema_version": 2, "material_name": "keep", "thickness": 7.0, "coherent": True, "inhomogen": False,
             "rough_type": 0, "inh_delta": 0.1, "roughness": 0.0, "interface": False, "interface_thickness": 0.0,
             "optimize": True, "needle": True, "layer_type": 2}
    row = {"material_code": "other", "thickness_nm": 99, "coherent": False, "roughness_nm": 2.5, "rough_type": 3,
           "inhomogen": True, "inh_delta": 0.3, "interface": True, "interface_thickness_nm": 1.5,
           "optimize": False, "needle": False, "layer_type": 0}
    out = th.config_apply_row(row, layer)
    assert (out["material_name"], out["thickness"], out["layer_type"]) == ("keep", 7.0, 2)
    assert (out["coherent"], out["roughness"], out["rough_type"], out["inhomogen"], out["inh_delta"],
            out["interface"], out["interface_thickness"], out["optimize"], out["needle"]) == \
        (False, 2.5, 3, True, 0.3, True, 1.5, False, False)
    with pytest.raises(ValueError, match=r"^rough_type: RoughnessType: invalid discriminant 6 \(valid: "):
        th.config_apply_row({**row, "rough_type": 6}, layer)


# ------------------------------------------------------------------ design-request builders

NEW_LAYER = {"schema_version": 2, "material_name": "m", "thickness": 10.0, "coherent": True, "inhomogen": False,
             "rough_type": 0, "inh_delta": 0.1, "roughness": 0.0, "interface": False, "interface_thickness": 0.0,
             "optimize": True, "needle": True, "layer_type": 1}


@pytest.mark.parametrize("flags, changed", [
    ({}, {}),
    ({"needle": False, "coherent": False, "optimize": False, "inhomogen": True, "interface": True},
     {"needle": False, "coherent": False, "optimize": False, "inhomogen": True, "interface": True}),
    ({"roughness": 2, "inh_delta": 0.5, "interface_thickness": -1.0, "rough_type": 4},
     {"roughness": 2.0, "inh_delta": 0.5, "interface_thickness": -1.0, "rough_type": 4}),
    # "rough_val" is applied before "roughness" (key order), so "roughness" stays
    ({"rough_val": 3.0, "roughness": 1.0}, {"roughness": 1.0}),
])
def test_apply_flag_map(flags, changed):
    assert th.design_apply_flags(flags, NEW_LAYER) == {**NEW_LAYER, **changed}


@pytest.mark.parametrize("flags, message", [
    ({"needle": 1}, 'flag "needle" must be a boolean'),
    ({"roughness": "1"}, 'flag "roughness" must be a number'),
    ({"rough_type": 2.0}, 'flag "rough_type" must be an integer'),
    ({"rough_type": 2 ** 31}, 'flag "rough_type" must be an integer'),
    ({"rough_type": 9}, 'flag "rough_type": RoughnessType: invalid discriminant 9 (valid: 0, 1, 2, 3, 4, 5).'),
    ({"coherent": 5, "zzz": 1}, 'flag "coherent" must be a boolean'),
    ({"thickness": 5}, 'unknown film flag "thickness"'),
    ({"interface_thickness_nm": 5}, 'unknown film flag "interface_thickness_nm"'),
])
def test_apply_flag_map_errors(flags, message):
    with pytest.raises(ValueError) as e:
        th.design_apply_flags(flags, NEW_LAYER)
    assert str(e.value) == message


def test_half_space_spec_and_library_lookup():
    lib = {"H": [2.3 + 0.01j, 2.2 + 0j], "Glass": [1.5, 1.5]}
    amb = th.design_half_space(lib, 4, [], "air", 1.0)
    assert amb == {"material": "air", "nk": [1 + 0j] * 4, "thickness": 0.0, "rough_type": 0, "rough_val": 0.0,
                   "coherent": True, "optimize": False, "needle": False}
    sub = th.design_half_space(lib, 2, [{"material_code": "H", "thickness_nm": 1}], "sub", 1.52)
    assert sub["material"] == "sub" and sub["nk"] == [2.3 + 0.01j, 2.2 + 0j]
    with pytest.raises(ValueError, match='^material code "SiO2" not found in library$'):
        th.design_half_space(lib, 2, [{"material_code": "SiO2", "thickness_nm": 1}], "sub", 1.52)
    assert th.design_half_space({}, 0, [], "air", 1.0)["nk"] == []


def test_background_set():
    graded = {**NEW_LAYER, "inhomogen": True, "optimize": False, "needle": False}
    layers = [
        {**NEW_LAYER, "inhomogen": True, "material_name": "free"},          # optimised: not background
        {**graded, "material_name": "A"},
        {**graded, "material_name": "A"},                                   # one name once
        {**NEW_LAYER, "optimize": False, "needle": False, "material_name": "flat"},  # not graded
        {**graded, "material_name": "B", "needle": True},                   # still a needle host
    ]
    assert th.design_background(layers) == ["A"]


@pytest.mark.parametrize("model", ["Sellmeier", "SellmeierUrbach"])
@pytest.mark.parametrize("third", [{}, {"B3": None, "C3": "x"}, {"B3": 0.5, "C3": 0.02}])
def test_spec_from_def_sellmeier_third_term_matches_validation(model, third):
    """A definition that validation accepts with its third term pair absent (or
    not a number, read as the default 0) gets that 0 written into the material spec, so
    evaluation sees the same terms validation judged."""
    params = {"B1": 1.04, "C1": 0.006, "B2": 0.23, "C2": 0.02, **third}
    if model == "SellmeierUrbach":
        params.update({"alpha0": 1.0, "Eu": 0.05, "lambda_g": 200.0})
    d = {"name": "g", "model": model, "params": params}
    read("MaterialDef", d, validate=True)
    spec = th.config_spec(d)
    expected = {k: third[k] if isinstance(third.get(k), float) else 0.0 for k in ("B3", "C3")}
    assert {k: spec["params"][k] for k in ("B3", "C3")} == expected

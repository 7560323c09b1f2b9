"""Program documents: the top-level gate, the loader and its section loaders
(materials, groups, structures), prefixes, files, and a fuzz of the strict
readers with malformed documents."""
import copy
import importlib.util
import json
import pathlib
import random

import pytest

from quorvel import _testhooks as th
from quorvel._quorvel import _structure as s

GRID = [450.0, 550.0, 650.0]
_data = importlib.util.spec_from_file_location("program_doc", pathlib.Path(__file__).with_name("program_doc.py"))
program_doc = importlib.util.module_from_spec(_data)
_data.loader.exec_module(program_doc)
MATERIALS, GROUPS, STRUCTURES, PROGRAM = (program_doc.MATERIALS, program_doc.GROUPS, program_doc.STRUCTURES,
                                          program_doc.PROGRAM)


def load(doc, prefix=None, grid=GRID):
    text = doc if isinstance(doc, str) else json.dumps(doc)
    return th.config_load(text, grid, prefix)


def load_error(doc, prefix=None):
    with pytest.raises(ValueError) as e:
        load(doc, prefix)
    return str(e.value)


# ------------------------------------------------------------------ gate

@pytest.mark.parametrize("doc, message", [
    ([], "document top level must be a mapping."),
    ("x", "document top level must be a mapping."),
    (None, "document top level must be a mapping."),
    ({}, "legacy document needs 'materials' or 'layers' at top level."),
    ({"kind": None}, "program kind must be a string."),
    ({"kind": 3}, "program kind must be a string."),
    ({"kind": "Materials", "schema_version": 7},
     'program kind "Materials" unknown (expected one of materials, groups, structure, architect, program).'),
    ({"kind": 'a"\\\t\n\x00\x01'},
     'program kind "a\\"\\\\\\t\\n\\0\\u{1}" unknown (expected one of materials, groups, structure, architect, '
     'program).'),
    ({"kind": "groups"}, "program schema_version None unsupported (code reads 1)."),
    ({"kind": "groups", "schema_version": 1.0}, "program schema_version None unsupported (code reads 1)."),
    ({"kind": "groups", "schema_version": -1}, "program schema_version None unsupported (code reads 1)."),
    ({"kind": "groups", "schema_version": "1"}, "program schema_version None unsupported (code reads 1)."),
    ({"kind": "groups", "schema_version": 2, "zeta": 1}, "program schema_version Some(2) unsupported (code reads 1)."),
    ({"kind": "groups", "schema_version": 0}, "program schema_version Some(0) unsupported (code reads 1)."),
    ({"kind": "groups", "schema_version": 1, "zeta": 1, "materials": [], "alpha": 2},
     'unknown top-level keys: ["alpha", "materials", "zeta"].'),
    ({"kind": "materials", "schema_version": 1, "sections": {}}, 'unknown top-level keys: ["sections"].'),
    ({"kind": "program", "schema_version": 1, "sections": []}, "program document needs a 'sections' mapping."),
    ({"kind": "program", "schema_version": 1}, "program document needs a 'sections' mapping."),
])
def test_gate_refusals(doc, message):
    with pytest.raises(ValueError) as e:
        s.gate_document(json.dumps(doc))
    assert str(e.value) == message


@pytest.mark.parametrize("doc, expected", [
    ({"kind": "program", "schema_version": 1, "sections": {}}, ("program", None, {})),
    ({"kind": "materials", "schema_version": 1}, ("materials", None, [])),
    ({"kind": "groups", "schema_version": 1, "name": "g"}, ("groups", "g", [])),
    ({"kind": "structure", "schema_version": 1, "name": 5}, ("structure", None, {})),
    ({"kind": "structure", "schema_version": 1, "name": "n", "label": "x", "layers": []},
     ("structure", "n", {"label": "x", "layers": []})),
    ({"kind": "architect", "schema_version": 1, "blocks": [], "structures": []},
     ("architect", None, {"blocks": [], "structures": []})),
    ({"materials": 5, "layers": [], "schema_version": 99}, ("materials", None, 5)),
    ({"layers": [1], "label": "mine", "name": "n", "extra": 1},
     ("structure", None, {"groups": [], "label": "stack", "layers": [1]})),
    ({"layers": [], "groups": [{"name": "g"}]},
     ("structure", None, {"groups": [{"name": "g"}], "label": "stack", "layers": []})),
    # "groups" is a key of its own kind and of a structure document.
    ({"kind": "groups", "schema_version": 1, "groups": [{"name": "g"}]}, ("groups", None, [{"name": "g"}])),
    ({"kind": "structure", "schema_version": 1, "label": "x", "layers": [], "groups": [{"name": "g"}]},
     ("structure", None, {"groups": [{"name": "g"}], "label": "x", "layers": []})),
])
def test_gate_passes(doc, expected):
    kind, name, payload = s.gate_document(json.dumps(doc))
    assert (kind, name, json.loads(payload)) == expected
    # compact text, keys sorted
    assert payload == json.dumps(json.loads(payload), separators=(",", ":"), sort_keys=True)


def test_gate_document_parse_errors_and_nesting():
    for text in ['{} {}', '{"kind": ', '[' * 128 + ']' * 128]:
        with pytest.raises(ValueError, match="^program: invalid JSON: .* at line 1 column "):
            s.gate_document(text)
    with pytest.raises(ValueError, match="^document top level must be a mapping.$"):
        s.gate_document('[' * 127 + ']' * 127)
    with pytest.raises(TypeError, match="request_json"):
        s.gate_document(b"{}")
    assert s.gate_document('{"kind":"groups","schema_version":1}  \n\t\r ')[0] == "groups"
    with pytest.raises(ValueError, match=r"^program: invalid JSON: duplicate field `kind` at line 1 column 28$"):
        s.gate_document('{"kind": "materials", "kind": "groups", "schema_version": 1}')


# ------------------------------------------------------------------ loader

def test_program_loads_every_section():
    r = load(PROGRAM)
    assert r["name"] == "demo"
    assert r["materials"] == ["Glass", "H", "L", "Tab"]  # code where given, else name
    assert sorted(r["groups"]) == ["H", "L"] and r["groups"]["H"]["thick_factor"] == 1.02
    main = r["structures"]["main"]
    assert [l["material_name"] for l in main["layers"]] == ["H", "L", "Tab", "L", "Glass"]
    assert [l["thickness"] for l in main["layers"]] == [60.0, 95.0, 30.0, 40.0, 1000.0]
    # the structure's own row replaces the library's L; the library's H is copied
    assert main["groups"]["L"]["thick_factor"] == 0.97 and main["groups"]["L"]["thick_summand"] == 0.0
    assert main["groups"]["H"] == r["groups"]["H"]
    assert isinstance(main["rows"], list), main["rows"]  # the Sellmeier without B3/C3 evaluates


def test_text_file_and_sections_give_identical_rows(tmp_path):
    by_text = load(PROGRAM)
    path = tmp_path / "program.json"
    path.write_text(json.dumps(PROGRAM, indent=2), encoding="utf-8")
    by_file = th.config_load(str(path), GRID, None, True)
    by_sections = th.config_load_sections(PROGRAM["sections"], GRID)
    by_sections["name"] = "demo"
    assert by_file == by_text
    assert by_sections == by_text


def test_prefixed_and_unprefixed_loads_agree():
    plain = load(PROGRAM)
    pre = load(PROGRAM, "lib_")
    assert pre["materials"] == ["lib_" + m for m in plain["materials"]]
    assert sorted(pre["groups"]) == ["lib_H", "lib_L"] and pre["groups"]["lib_H"]["name"] == "lib_H"
    assert sorted(pre["structures"]) == ["lib_cap", "lib_main"]
    for label in ("main", "cap"):
        a, b = plain["structures"][label], pre["structures"]["lib_" + label]
        # the same solver rows: the gradient's materials took the prefix as well
        assert a["rows"] == b["rows"]
        assert [l["material_name"] for l in b["layers"]] == ["lib_" + l["material_name"] for l in a["layers"]]
    grad = pre["structures"]["lib_main"]["layers"][3]["gradient"]
    assert (grad["material_a"], grad["material_b"]) == ("lib_H", "lib_L")
    assert load(PROGRAM, "") == plain


def test_prefixed_lookup_falls_back_to_the_code_as_written():
    sections = {"materials": MATERIALS, "structure": {"label": "x", "layers": [["H", 5.0]]}}
    r = th.config_load_sections(sections, GRID, "p")
    assert r["structures"]["px"]["layers"][0]["material_name"] == "pH"
    with pytest.raises(ValueError, match='^material code "pQ" not found in provider$'):
        th.config_load_sections({"materials": MATERIALS, "structure": {"label": "x", "layers": [["Q", 5.0]]}},
                                GRID, "p")
    # materials loaded without a prefix, structure with one: found as written
    no_prefix = th.config_load_sections({"materials": MATERIALS}, GRID)
    assert no_prefix["structures"] == {}


@pytest.mark.parametrize("doc, message", [
    ('{"kind": "groups", "schema_version": 1} x', "program: invalid JSON: trailing characters at line 1 column 41"),
    ('{"kind": "materials", "kind": "groups", "schema_version": 1}',
     "program: invalid JSON: duplicate field `kind` at line 1 column 28"),
    ('{"kind": "program", "schema_version": 1, "sections": {"groups": [{"name": "a", "name": "b"}]}}',
     "program: invalid JSON: duplicate field `name` at line 1 column 85"),  # column: just past the repeated key
    ({"kind": "materials", "schema_version": 1, "materials": {}}, "materials section must be a list."),
    ({"kind": "materials", "schema_version": 1, "materials": ["x"]},
     'material: invalid section: invalid type: string "x", expected struct MaterialDef'),
    ({"kind": "materials", "schema_version": 1, "materials": [{"name": "t", "model": "TableMaterial"}]},
     "TableMaterial requires n_data"),
    ({"kind": "groups", "schema_version": 1, "groups": {}}, "groups section must be a list."),
    ({"kind": "groups", "schema_version": 1, "groups": [{}]}, "group: invalid section: missing field `name`"),
    ({"kind": "program", "schema_version": 1, "sections": {"structures": {}}}, "structures section must be a list."),
    ({"kind": "program", "schema_version": 1, "sections": {"structures": [{"layers": []}]}},
     "structure: invalid section: missing field `label`"),
    ({"kind": "program", "schema_version": 1, "sections": {"structures": [{"label": "a", "layers": []}]}},
     "structure section needs materials: no provider given."),
    ({"kind": "structure", "schema_version": 1, "label": "a", "layers": [["H", 1.0]]},
     "structure section needs materials: no provider given."),
    ({"layers": [["H", 1.0]]}, "structure section needs materials: no provider given."),
    ({"kind": "program", "schema_version": 1, "sections": {"materials": MATERIALS, "structures": [
        {"label": "a", "layers": [["H", 1.0]]}, {"label": "a", "layers": [["nope", 1.0]]}]}},
     "duplicate structure label 'a'."),
    ({"kind": "program", "schema_version": 1, "sections": {"materials": MATERIALS, "structures": [
        {"label": "a", "layers": [["H", 1.0], ["L", 2.0, True, 0.0, 9]]}]}},
     "rough_type: RoughnessType: invalid discriminant 9 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"kind": "program", "schema_version": 1, "sections": {"materials": MATERIALS, "structures": [
        {"label": "a", "layers": [{"material_code": "H", "thickness_nm": 1.0, "layer_type": 3}]}]}},
     "layer_type must be 0, 1 or 2 (got 3)"),
    ({"kind": "architect", "schema_version": 1, "blocks": []},
     "standalone architect document needs 'structures' + 'blocks'."),
])
def test_loader_refusals(doc, message):
    assert load_error(doc) == message


def test_layer_types_reach_the_structure():
    doc = {"materials": MATERIALS, "layers": [{"material_code": "H", "thickness_nm": 1.0, "layer_type": 0},
                                              ["L", 5.0], {"material_code": "Glass", "thickness_nm": 1.0,
                                                           "layer_type": 2}]}
    r = th.config_load_sections({"materials": MATERIALS, "structure": {"label": "stack", "layers": doc["layers"]}},
                                GRID)
    assert [l["layer_type"] for l in r["structures"]["stack"]["layers"]] == [0, 1, 2]


def test_loader_prefix_in_messages_and_last_definition_wins():
    doc = {"kind": "groups", "schema_version": 1, "groups": [{"name": "H", "error_mask": []}]}
    assert load_error(doc, "p_") == 'group "p_H": error_mask needs 6 entries'
    doc = {"kind": "program", "schema_version": 1, "sections": {
        "materials": [{"name": "a", "code": "X", "model": "Konstant", "params": {"n": 1.5}},
                      {"name": "b", "code": "X", "model": "Konstant", "params": {"n": 2.0}}],
        "groups": [{"name": "g", "thick_factor": 2}, {"name": "g", "thick_factor": 3}],
        "structures": [{"label": "s", "layers": [["X", 10.0]], "groups": [{"name": "g", "n_factor": 2},
                                                                         {"name": "g", "n_factor": 4}]}],
        "Materials": 5, "structure": {"bogus": True}}}
    r = load(doc)
    assert r["materials"] == ["X"] and r["groups"]["g"]["thick_factor"] == 3.0
    assert r["structures"]["s"]["groups"]["g"]["n_factor"] == 4.0
    assert r["structures"]["s"]["rows"][0][4] == 2.0  # n of the later "X"


def test_loader_empty_and_single_kind_documents():
    assert load({"kind": "program", "schema_version": 1, "name": "e", "sections": {}}) == {
        "name": "e", "materials": None, "groups": {}, "structures": {}}
    assert load({"kind": "materials", "schema_version": 1})["materials"] == []
    assert load({"materials": MATERIALS[:1]})["materials"] == ["H"]


def test_program_file_errors(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(ValueError) as e:
        th.config_load(str(missing), GRID, None, True)
    assert str(e.value) == f"program: cannot read {missing}: No such file or directory (os error 2)"
    bad = tmp_path / "bad.json"
    bad.write_bytes(b'{"materials": ["\xff"]}')
    with pytest.raises(ValueError) as e:
        th.config_load(str(bad), GRID, None, True)
    assert str(e.value) == f"program: cannot read {bad}: stream did not contain valid UTF-8"
    with pytest.raises(ValueError) as e:
        th.config_load(str(tmp_path), GRID, None, True)
    assert str(e.value) == f"program: cannot read {tmp_path}: Is a directory (os error 21)"
    with pytest.raises(ValueError) as e:
        th.config_load("a\x00b", GRID, None, True)
    assert str(e.value) == "program: cannot read a\x00b: file name contained an unexpected NUL byte"


# ------------------------------------------------------------------ fuzz

def mutations(doc, rng):
    """Malformed variants of a document: keys dropped, repeated and renamed,
    numbers of the wrong kind, deep nesting, trailing data, invalid UTF-8."""
    text = json.dumps(doc)
    out = []
    paths = []

    def walk(node, path):
        if isinstance(node, dict):
            for k, v in node.items():
                paths.append(path + [k])
                walk(v, path + [k])
        elif isinstance(node, list):
            for i, v in enumerate(node):
                paths.append(path + [i])
                walk(v, path + [i])
    walk(doc, [])

    def at(d, path):
        for p in path[:-1]:
            d = d[p]
        return d, path[-1]

    for path in rng.sample(paths, min(40, len(paths))):
        d = copy.deepcopy(doc)
        parent, key = at(d, path)
        if isinstance(parent, dict):
            value = parent.pop(key)
            out.append(json.dumps(d))                                  # dropped
            parent[key + "_x"] = value
            out.append(json.dumps(d))                                  # renamed
            del parent[key + "_x"]
            body = json.dumps(parent)[1:-1]
            dup = json.dumps({key: value})[1:-1]
            out.append(text.replace(json.dumps(at(doc, path)[0])[1:-1], (body + ", " if body else "") + dup + ", " + dup, 1))
        for wrong in (1.5, 1, -1, 2 ** 70, True, None, "1", [], {}, 1e308):
            parent[key] = wrong
            out.append(json.dumps(d))
    out += [text + " x", text + "{}", text[:-1], "[" * 200 + "]" * 200,
            text.replace("[", "[" * 130, 1)]
    return out


@pytest.mark.parametrize("seed", range(6))
def test_fuzz_program_documents_end_in_one_clear_error(seed):
    rng = random.Random(seed)
    for text in mutations(PROGRAM, rng):
        try:
            r = th.config_load(text, GRID, rng.choice([None, "p"]))
        except ValueError as e:
            msg = str(e)
            assert msg and "\n" not in msg, msg
        else:
            assert set(r) == {"name", "materials", "groups", "structures"}


@pytest.mark.parametrize("record", ["LayerRow", "GroupRow", "MaterialDef", "StructureCfg", "BlockCfg"])
def test_fuzz_record_text_readers(record):
    samples = {
        "LayerRow": STRUCTURES[0]["layers"][3],
        "GroupRow": {"name": "g", "error_mask": [0] * 6, "thickness_error_params": {"abs_std_dev": 1}},
        "MaterialDef": MATERIALS[3],
        "StructureCfg": STRUCTURES[0],
        "BlockCfg": {"structure": "s", "inverted": True, "repeat_count": 2, "label": "b", "kind": 0},
    }
    rng = random.Random(record)
    texts = mutations(samples[record], rng)
    texts.append(json.dumps(samples[record]).encode().replace(b'"', b'"\xc3\x28', 1).decode("utf-8", "surrogateescape"))
    for text in texts:
        try:
            th.config_read(record, text, text=True)
        except UnicodeEncodeError:
            pass  # a str that cannot be handed over as UTF-8 never reaches the reader
        except ValueError as e:
            assert " at line " in str(e), str(e)


def test_invalid_utf8_in_text_is_refused_by_the_loader(tmp_path):
    path = tmp_path / "p.json"
    path.write_bytes(json.dumps(PROGRAM).encode().replace(b'"demo"', b'"de\xc3\x28mo"'))
    with pytest.raises(ValueError, match="stream did not contain valid UTF-8$"):
        th.config_load(str(path), GRID, None, True)

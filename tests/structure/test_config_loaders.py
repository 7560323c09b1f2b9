"""The Python program loaders of `_structure`: whole documents from text and
files, section by section, prefixes, the architect section, and how the
returned objects share their cores."""
import importlib.util
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from quorvel._quorvel import _structure as s

_data = importlib.util.spec_from_file_location("program_doc", pathlib.Path(__file__).with_name("program_doc.py"))
program_doc = importlib.util.module_from_spec(_data)
_data.loader.exec_module(program_doc)
MATERIALS, GROUPS, STRUCTURES, PROGRAM = (program_doc.MATERIALS, program_doc.GROUPS, program_doc.STRUCTURES,
                                          program_doc.PROGRAM)

WL = np.array([450.0, 550.0, 650.0])
ARCHITECT = {"blocks": [{"structure": "main"}, {"structure": "cap", "repeat_count": 2, "label": "c", "kind": 1},
                        {"structure": "cap", "inverted": True}]}


def full_program():
    doc = json.loads(json.dumps(PROGRAM))
    doc["sections"]["architect"] = ARCHITECT
    return doc


def states(structures):
    return {label: st.get_state() for label, st in structures.items()}


def test_load_program_result():
    r = s.load_program(json.dumps(full_program()), WL)
    assert list(r) == ["name", "materials", "groups", "structures", "architect"]
    assert r["name"] == "demo"
    assert isinstance(r["materials"], s.SpecProvider)
    np.testing.assert_array_equal(r["materials"].grid, WL)
    assert sorted(r["groups"]) == ["H", "L"] and all(isinstance(g, s.Group) for g in r["groups"].values())
    assert sorted(r["structures"]) == ["cap", "main"]
    for st in r["structures"].values():
        assert st.materials is r["materials"]
    arch = r["architect"]
    # The architect carries the provider its structures carry.
    assert isinstance(arch, s.Architect) and arch.materials is r["materials"]
    # main (5 layers) + cap twice + cap inverted
    assert arch.global_layer_count() == 5 + 2 + 1
    # the architect's blocks share the cells of the returned structures
    r["structures"]["cap"].append_layer(s.Layer(3.0, "H"))
    assert arch.global_layer_count() == 5 + 4 + 2


def test_text_file_and_sections_agree(tmp_path):
    text = json.dumps(full_program())
    by_text = s.load_program(text, WL)
    path = tmp_path / "p.json"
    path.write_text(text, encoding="utf-8")
    by_file = s.load_program_file(str(path), WL)
    assert states(by_file["structures"]) == states(by_text["structures"])

    kind, name, payload = s.gate_document(text)
    sections = json.loads(payload)
    materials = s.load_materials_section(sections["materials"], WL)
    groups = s.load_groups_section(sections["groups"])
    named = s.load_named_structures_section(sections["structures"], materials, groups)
    arch = s.load_architect_section(sections["architect"], named)
    assert (kind, name) == ("program", "demo")
    assert states(named) == states(by_text["structures"])
    assert arch.global_layer_count() == by_text["architect"].global_layer_count()
    assert all(st.materials is None for st in named.values())
    one = s.load_structure_section(sections["structures"][0], materials, groups)
    assert one.get_state() == by_text["structures"]["main"].get_state() and one.materials is None


def test_prefixes():
    r1 = s.load_program(json.dumps(full_program()), WL, "p1_")
    r2 = s.load_program(json.dumps(full_program()), WL, prefix="p2_")
    assert sorted(r1["structures"]) == ["p1_cap", "p1_main"] and sorted(r2["groups"]) == ["p2_H", "p2_L"]
    assert r1["architect"].global_layer_count() == r2["architect"].global_layer_count() == 8
    # sections with a prefix: the architect looks up prefixed labels
    materials = s.load_materials_section(MATERIALS, WL, "q")
    named = s.load_named_structures_section(STRUCTURES, materials, {}, "q")
    assert sorted(named) == ["qcap", "qmain"]
    assert s.load_architect_section(ARCHITECT, named, "q").global_layer_count() == 8
    with pytest.raises(ValueError, match=r"^architect block 0: unknown structure label 'main'\.$"):
        s.load_architect_section(ARCHITECT, {"qmain": named["qmain"]})


def test_loaded_architect_solves_with_the_loaded_materials():
    konst = lambda name, n, k=0.0: {"name": name, "model": "Konstant", "params": {"n": n, "k": k}}
    layers = [{"material_code": "air", "thickness_nm": 1.0, "layer_type": 0}, ["H", 60.0],
              {"material_code": "glass", "thickness_nm": 1.0, "layer_type": 2}]
    doc = {"kind": "program", "schema_version": 1, "sections": {
        "materials": [konst("air", 1.0), konst("H", 2.35, 0.001), konst("glass", 1.52)],
        "structures": [{"label": "one", "layers": layers}],
        "architect": {"blocks": [{"structure": "one", "kind": 0}]}}}
    r = s.load_program(json.dumps(doc), WL)
    got = r["architect"].solver_inputs()
    np.testing.assert_array_equal(got.indices, np.tile([[1.0], [2.35 + 0.001j], [1.52]], (1, WL.size)))
    np.testing.assert_array_equal(got.thicknesses[1:-1], [60.0])
    # a one-block chain solves as its structure does
    alone = r["structures"]["one"].solver_inputs()
    for name in ("indices", "thicknesses", "incoherent_flags", "rough_types", "rough_vals"):
        np.testing.assert_array_equal(getattr(got, name), getattr(alone, name), err_msg=name)


def test_groups_are_copies():
    r = s.load_program(json.dumps(full_program()), WL)
    g = r["groups"]["H"]
    before = r["structures"]["main"].get_state()
    g.thick_factor = 5.0
    assert r["structures"]["main"].get_state() == before
    # the library passed to a section loader is read once
    materials = s.load_materials_section(MATERIALS, WL)
    lib = s.load_groups_section(GROUPS)
    one = s.load_structure_section(STRUCTURES[1], materials, lib)
    lib["H"].thick_factor = 9.0
    assert one.get_group_for_material("H").thick_factor == 1.02


@pytest.mark.parametrize("section, message", [
    ({"blocks": {}}, "architect section needs 'blocks'."),
    ([], "architect section needs 'blocks'."),
    ({"other": 1}, "architect section needs 'blocks'."),
    ({"blocks": [{"structure": "cap"}, {"structure": "cap", "repeat_count": 0}, {"structure": "x"}]},
     "architect block 1: repeat_count must be >= 1."),
    ({"blocks": [{"structure": "cap", "repeat_count": -1}]}, "architect block 0: repeat_count must be >= 1."),
    ({"blocks": [{"structure": "cap", "kind": 2}]},
     "architect block 0: BlockKind: invalid discriminant 2 (valid: 0, 1)."),
    ({"blocks": [{"structure": "nope"}]}, "architect block 0: unknown structure label 'nope'."),
    ({"blocks": [{"structure_ref": "cap"}]},
     "block: invalid section: unknown field `structure_ref`, expected one of `structure`, `inverted`, "
     "`repeat_count`, `label`, `kind`"),
    ({"blocks": [[]]}, "block: invalid section: invalid length 0, expected struct BlockCfg with 5 elements"),
])
def test_architect_section_refusals(section, message):
    materials = s.load_materials_section(MATERIALS, WL)
    named = s.load_named_structures_section(STRUCTURES, materials, {})
    with pytest.raises(ValueError) as e:
        s.load_architect_section(section, named)
    assert str(e.value) == message


def test_architect_documents():
    empty = s.load_program(json.dumps({"kind": "architect", "schema_version": 1, "structures": [], "blocks": []}), WL)
    assert empty["architect"].global_layer_count() == 0 and empty["structures"] == {}
    assert empty["materials"] is None and empty["architect"].materials is None
    with pytest.raises(ValueError, match="^architect section needs 'blocks'.$"):
        s.load_program(json.dumps({"kind": "architect", "schema_version": 1, "structures": []}), WL)
    with pytest.raises(ValueError, match=r"^standalone architect document needs 'structures' \+ 'blocks'\.$"):
        s.load_program(json.dumps({"kind": "architect", "schema_version": 1, "blocks": []}), WL)
    ok = s.load_program(json.dumps({"kind": "materials", "schema_version": 1, "materials": MATERIALS}), WL)
    assert ok["architect"] is None and ok["structures"] == {} and ok["groups"] == {}


def test_argument_errors(tmp_path):
    materials = s.load_materials_section(MATERIALS, WL)
    with pytest.raises(TypeError, match="materials"):
        s.load_structure_section(STRUCTURES[1], s.DictProvider({}), {})
    with pytest.raises(TypeError, match="structures"):
        s.load_architect_section(ARCHITECT, [])
    with pytest.raises(TypeError, match="structures"):
        s.load_architect_section(ARCHITECT, {"cap": 5})
    with pytest.raises(TypeError, match="library_groups"):
        s.load_structure_section(STRUCTURES[1], materials, {"H": 1})
    with pytest.raises(TypeError):
        s.load_program(json.dumps(PROGRAM), WL[::2])
    with pytest.raises(TypeError, match="text"):
        s.load_program(b"{}", WL)
    with pytest.raises(TypeError, match="prefix"):
        s.load_program(json.dumps(PROGRAM), WL, 5)
    with pytest.raises(ValueError, match="^cannot convert"):
        s.load_groups_section([object()])
    missing = tmp_path / "nope.json"
    with pytest.raises(ValueError) as e:
        s.load_program_file(str(missing), WL)
    assert str(e.value) == f"program: cannot read {missing}: No such file or directory (os error 2)"
    bad = tmp_path / "bad.json"
    bad.write_bytes(b"\xff")
    with pytest.raises(ValueError, match="stream did not contain valid UTF-8$"):
        s.load_program_file(str(bad), WL)
    with pytest.raises(ValueError, match="^program: invalid JSON: "):
        s.load_program("{} {}", WL)


# Run in a child: before the fix a FIFO blocked the call (lock held, deaf to
# Ctrl-C) and /dev/zero was read until memory ran out.
SPECIAL_FILE_CHILD = """
import os, sys
import numpy as np
from quorvel._quorvel import _structure as s
path = sys.argv[1]
if sys.argv[2] == "fifo":
    os.mkfifo(path)
elif sys.argv[2] == "huge":
    with open(path, "wb") as f:
        f.truncate(2**30 + 1)  # sparse: no disk space, one byte past the bound
try:
    s.load_program_file(path, np.array([550.0]))
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("kind, reason", [
    ("fifo", "not a regular file"),
    ("/dev/zero", "not a regular file"),
    ("directory", "Is a directory (os error 21)"),
    ("huge", "the file holds 1073741825 bytes, more than a program may (1073741824)"),
])
def test_load_program_file_reads_regular_files_of_bounded_size(tmp_path, kind, reason):
    path = {"fifo": str(tmp_path / "pipe"), "/dev/zero": "/dev/zero", "directory": str(tmp_path),
            "huge": str(tmp_path / "huge.json")}[kind]
    r = subprocess.run([sys.executable, "-c", SPECIAL_FILE_CHILD, path, kind], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == f"program: cannot read {path}: {reason}\n"


def test_block_labels_kinds_and_shared_cells_with_prefix():
    materials = s.load_materials_section(MATERIALS, WL, "P")
    named = s.load_named_structures_section(STRUCTURES, materials, {}, "P")
    arch = s.load_architect_section(ARCHITECT, named, "P")
    info = arch.blocks_info()
    assert [(b[1], b[2], b[3], b[4]) for b in info] == [(False, 1, "", 1), (False, 2, "Pc", 1), (True, 1, "", 1)]
    # blocks naming one label share one cell: the core of the named structure
    assert info[1][0] == info[2][0] == named["Pcap"].core_id()
    assert info[0][0] == named["Pmain"].core_id()


def test_structures_from_one_library_hold_their_own_groups():
    materials = s.load_materials_section(MATERIALS, WL)
    lib = s.load_groups_section(GROUPS)
    named = s.load_named_structures_section(STRUCTURES, materials, lib)
    named["main"].group_dict["H"].thick_factor = 7.0  # group_dict shares the structure's cells
    assert named["main"].group_dict["H"].thick_factor == 7.0
    assert named["cap"].group_dict["H"].thick_factor == 1.02
    assert lib["H"].thick_factor == 1.02

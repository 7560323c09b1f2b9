"""Architect chains: the logical layer sequence, global addressing across
blocks and repeats, validation, row counts, optimisation entries, baking and
the architect state map; a chain's R/T against tmm and against its structure."""
import math
import re
import threading
import warnings

import numpy as np
import pytest

from quorvel import _testhooks as th
from quorvel._quorvel import _smatrix as sm
from quorvel._quorvel._structure import Architect, Group, Layer, Structure

# S-matrix solver vs tmm's transfer matrices on a stack of a few layers: their
# roundings differ by a few tens of ulps at most.
RTOL_TMM = 1e-12


def names(s):
    return [l.material for l in s]


def stack(*films, ambient="air", substrate="glass"):
    return Structure([Layer(0.0, ambient, layer_type=0), *films, Layer(0.0, substrate, layer_type=2)])


def abc():
    return Structure([Layer(10.0, "A"), Layer(20.0, "B"), Layer(30.0, "C")])


def logical(a):
    return [a.get_layer_at_global(g).material for g in range(a.global_layer_count())]


# ------------------------------------------------------- sequence and indexing

def test_inverted_repeated_block_row_order_and_flags():
    a = Architect()
    a.add_structure(abc(), inverted=True, repeat=2)
    layers, flags, groups = th.architect_entries(a.get_state())
    assert [l["material_name"] for l in layers] == ["C", "B", "A", "C", "B", "A"]
    assert flags == [True] * 6 and groups == {}
    assert logical(a) == ["C", "B", "A", "C", "B", "A"]


def test_global_addressing_over_repeats_and_an_inverted_block():
    s = abc()
    a = Architect()
    a.add_structure(s, repeat=2)
    a.add_structure(s, inverted=True)
    assert len(a) == 2 and a.global_layer_count() == 9
    assert logical(a) == ["A", "B", "C", "A", "B", "C", "C", "B", "A"]
    assert [a.map_global_index_to_layer(g) for g in (0, 4, 6, 8)] == [(0, 0), (0, 1), (1, 2), (1, 0)]
    a.remove_layer_at_global(0)
    assert a.global_layer_count() == 6 and names(s) == ["B", "C"]


def test_empty_chain_addressing():
    a = Architect()
    assert len(a) == 0 and a.global_layer_count() == 0
    text = "Global index 0 out of bounds (total logical layers: 0)"
    for call in (a.map_global_index_to_layer, a.get_layer_at_global, a.remove_layer_at_global,
                 a.duplicate_layer_at_global, a.split_layer_at_global):
        with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
            call(0)
    with pytest.raises(ValueError, match=re.escape(text)):
        a.insert_layer_at_global(0, Layer(1.0, "X"))


def test_insert_at_global_changes_every_copy_and_refuses_the_end():
    s = abc()
    a = Architect()
    a.add_structure(s, repeat=2)
    with pytest.raises(ValueError, match=r"^Global index 6 out of bounds \(total logical layers: 6\)$"):
        a.insert_layer_at_global(6, Layer(1.0, "X"))
    a.insert_layer_at_global(4, Layer(1.0, "X"))  # second copy of B
    assert logical(a) == ["A", "X", "B", "C"] * 2


def test_insert_in_an_inverted_block_lands_after_the_addressed_layer():
    a = Architect()
    a.add_structure(abc(), inverted=True)
    a.insert_layer_at_global(1, Layer(1.0, "X"))  # addresses B
    assert logical(a) == ["C", "B", "X", "A"]


@pytest.mark.parametrize("inverted,first,second", [(False, 20.0, 80.0), (True, 80.0, 20.0)])
def test_split_layer_order_follows_the_block(inverted, first, second):
    a = Architect()
    a.add_structure(Structure([Layer(100.0, "H")]), inverted=inverted)
    a.split_layer_at_global(0, split_ratio=0.2)
    assert [a.get_layer_at_global(g).thickness for g in (0, 1)] == [first, second]
    b = Architect()
    b.add_structure(Structure([Layer(100.0, "H", roughness=2.0)]))
    b.split_layer_at_global(0)
    assert [(l.thickness, l.roughness) for l in b.unique_structures()[0]] == [(50.0, 2.0)] * 2


def test_duplicate_and_get_layer_copies():
    s = abc()
    a = Architect()
    a.add_structure(s, inverted=True)
    a.duplicate_layer_at_global(0)  # C
    assert names(s) == ["A", "B", "C", "C"]
    got = a.get_layer_at_global(0)
    got.thickness = 99.0
    assert s[3].thickness == 30.0


# ----------------------------------------------------------------- blocks

def test_add_structure_checks_kind_before_repeat_and_adds_nothing_on_failure():
    a = Architect()
    s = abc()
    with pytest.raises(ValueError, match=r"^BlockKind: invalid discriminant 2 \(valid: 0, 1\)\.$"):
        a.add_structure(s, kind=2, repeat=0)
    with pytest.raises(ValueError, match=r"^repeat_count must be >= 1$"):
        a.add_structure(s, repeat=0)
    with pytest.raises(OverflowError):
        a.add_structure(s, repeat=-1)
    with pytest.raises(TypeError, match="structure"):
        a.add_structure([Layer(1.0, "A")])
    assert len(a) == 0


@pytest.mark.parametrize("repeat", [2 ** 22 + 1, 2 ** 63, 2 ** 64 - 1])
def test_repeat_count_is_capped(repeat):
    a = Architect()
    with pytest.raises(ValueError, match=r"^repeat_count \d+ exceeds the limit of 4194304\.$"):
        a.add_structure(abc(), repeat=repeat)
    assert len(a) == 0
    a.add_structure(abc(), repeat=2 ** 22)
    assert a.global_layer_count() == 3 * 2 ** 22


def test_huge_chain_never_builds_its_sequence():
    a = Architect()
    for _ in range(3):
        a.add_structure(abc(), repeat=2 ** 22)
    state = a.get_state()
    with pytest.raises(ValueError, match="logical layers"):
        th.architect_entries(state)
    # The estimate is counted block by block, without the sequence.
    assert th.architect_total_sub_layers(state) == 9 * 2 ** 22


def test_added_structure_takes_the_architect_provider():
    p, q = object(), object()
    s = Structure([Layer(1.0, "A")], materials=q)
    Architect().add_structure(s)
    assert s.materials is q
    Architect(materials=p).add_structure(s)
    assert s.materials is p


def test_materials_setter_warns_on_overwrite():
    p, q = object(), object()
    a = Architect(materials=p)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        a.materials = p
        a.materials = q
    assert [str(x.message) for x in w] == [
        "Quorvel_Architect: warning: overwriting the material provider; same names may now resolve differently."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            a.materials = p
    assert a.materials is q
    with pytest.raises(AttributeError):
        del a.materials


def test_clone_structure_gives_the_block_its_own_core_with_shared_groups():
    g = Group("A")
    s = Structure([Layer(10.0, "A")], {"A": g})
    a = Architect()
    a.add_structure(s)
    a.add_structure(s)
    a.clone_structure(0)
    assert a.block_core_id(0) != s.core_id() and a.block_core_id(1) == s.core_id()
    s.append_layer(Layer(5.0, "B"))
    assert a.global_layer_count() == 1 + 2
    g.thick_factor = 1.5
    clone = a.unique_structures()[0]
    assert clone.group_dict["A"].thick_factor == 1.5
    with pytest.raises(ValueError, match="^Block index out of range$"):
        a.clone_structure(2)
    with pytest.raises(ValueError, match="^Block index out of range$"):
        a.block_core_id(2)


def test_unique_structures_and_blocks_info():
    s, t = abc(), abc()
    a = Architect()
    a.add_structure(s, label="front")
    a.add_structure(t, inverted=True, repeat=3, kind=1)
    a.add_structure(s, label="back")
    uniq = a.unique_structures()
    assert [u.core_id() for u in uniq] == [s.core_id(), t.core_id()]
    assert all(u.materials is None for u in uniq)
    assert a.blocks_info() == [(s.core_id(), False, 1, "front", 0), (t.core_id(), True, 3, "", 1),
                               (s.core_id(), False, 1, "back", 0)]
    uniq[0].append_layer(Layer(1.0, "D"))
    assert a.global_layer_count() == 4 + 9 + 4


def test_prune_keeps_the_half_spaces():
    # The default threshold would remove 0 nm ambient and substrate rows and
    # leave a chain without its half-spaces: they are never pruned.
    s = stack(Layer(0.0005, "H"), Layer(50.0, "L"))
    a = Architect()
    a.add_structure(s)
    a.add_structure(s)
    assert a.prune_thin_layers() == 1
    assert names(s) == ["air", "L", "glass"]
    assert a.prune_thin_layers(min_thickness=math.nan) == 1
    assert names(s) == ["air", "glass"]


def test_prune_at_zero_removes_negative_films_only():
    state = stack(Layer(0.0, "Z"), Layer(10.0, "H")).get_state()
    state["layers"][1]["thickness"] = -1.0
    a = Architect()
    a.add_structure(Structure.from_state(state))
    assert a.prune_thin_layers(0.0) == 1
    assert names(a.unique_structures()[0]) == ["air", "H", "glass"]


def test_set_optimization_mask_and_entries():
    g = Group("H")
    s = Structure([Layer(0.0, "air", optimize=False), Layer(1.0, "H"), Layer(2.0, "L"),
                   Layer(0.0, "glass", optimize=False)], {"H": g})
    t = Structure([Layer(3.0, "L")])
    a = Architect()
    a.add_structure(t)
    a.add_structure(s)
    a.add_structure(t)
    assert a.optimization_entries() == [(0, 0), (1, 1), (1, 2)]
    with pytest.raises(ValueError, match=r"^optimization_mask must have 7 entries\.$"):
        a.set_optimization_mask("nope", [1] * 6)
    for bad in ([1] * 6 + [2], [1] * 6 + [-1]):
        with pytest.raises(ValueError, match=r"^set_optimization_mask: mask must be 7 binary entries \(see OptMask\)\.$"):
            a.set_optimization_mask("H", bad)
    with pytest.raises(ValueError, match=r"^set_optimization_mask: unknown group 'nope'\.$"):
        a.set_optimization_mask("nope", [1] * 7)
    a.set_optimization_mask("H", [0] + [1] * 6)
    assert g.optimization_mask == [0] + [1] * 6
    assert a.optimization_entries() == [(0, 0), (1, 2)]
    assert [l.material for l in a.get_optimization_parameters()] == ["L", "L"]
    # Groups that do not merge count as no groups: the H layer is listed again.
    t.insert_group("H", Group("H", thick_factor=2.0))
    assert a.optimization_entries() == [(0, 0), (1, 1), (1, 2)]


# -------------------------------------------------------------- validation

def issues(a, **kw):
    return th.architect_validate(a.get_state(), **kw)


def test_empty_chain_is_one_issue():
    assert issues(Architect()) == [("Quorvel_Architect chain is empty.", False)]


def test_chain_and_block_rules():
    films = Structure([Layer(1.0, "H"), Layer(0.0, "glass", layer_type=2)])
    a = Architect()
    a.add_structure(films, kind=1, label="f")
    assert [m for m, _ in issues(a)] == ["Chain must start with a STACK block.", "Chain must end with a STACK block.",
                                         "Block 0 ('f'): FILMS block must hold FILM rows only."]
    bad = Structure([Layer(1.0, "H"), Layer(0.0, "air", layer_type=0), Layer(1.0, "L"), Layer(2.0, "L")])
    b = Architect()
    b.add_structure(bad, label="s")
    b.add_structure(Structure([Layer(1.0, "H")]), label="only films")
    b.add_structure(Structure(), label="e")
    assert [m for m, _ in issues(b)] == [
        "Block 0 ('s'): STACK must open with an AMBIENT row.",
        "Block 0 ('s'): STACK must close with a SUBSTRATE row.",
        "Block 0 ('s'): half-space markers inside the film sequence.",
        "Block 2 ('e'): empty structure.",
        "Structure contains no layers.",
    ]


def test_structure_issues_are_listed_once_and_merge_conflicts_block():
    s = stack(Layer(10.0, "H"))
    s.insert_group("unused", Group("unused"))
    t = stack(Layer(20.0, "H"))
    t.insert_group("unused", Group("unused"))
    a = Architect()
    a.add_structure(s, repeat=2)
    a.add_structure(t)
    a.add_structure(s)
    warn = [(m, w) for m, w in issues(a) if w]
    assert len(warn) == 1 and warn[0][0].startswith("Group 'unused' governs no layer material")
    t.insert_group("unused", Group("unused", thick_factor=2.0))
    first = issues(a)[0]
    assert first == ("Group name 'unused' defined differently in two structures. Cannot merge automatically. "
                     "Use unique group names or ensure consistency.", False)


def test_equal_groups_merge_and_a_shared_structure_merges_with_itself():
    s = Structure([Layer(1.0, "H")], {"H": Group("H", thick_factor=1.1)})
    t = Structure([Layer(1.0, "H")], {"H": Group("H", thick_factor=1.1)})
    a = Architect()
    a.add_structure(s)
    a.add_structure(s)
    a.add_structure(t)
    groups = th.architect_entries(a.get_state())[2]
    assert list(groups) == ["H"] and groups["H"]["thick_factor"] == 1.1


# --------------------------------------------------------------- row counts

GRID = [450.0, 550.0, 700.0]
SPECS = {
    "air": {"model": "Konstant", "params": {"n": 1.0, "k": 0.0}},
    "H": {"model": "Cauchy", "params": {"A": 2.2, "B": 0.02, "C": 0.0}},
    "L": {"model": "Cauchy", "params": {"A": 1.45, "B": 0.004, "C": 0.0}},
    "glass": {"model": "Konstant", "params": {"n": 1.52, "k": 0.0}},
}


def test_total_sub_layers_estimate_and_expansion():
    a = Architect()
    a.add_structure(Structure([Layer(0.0, "air", layer_type=0), Layer(10.0, "H", interface=True)]))
    a.add_structure(Structure([Layer(20.0, "L"), Layer(0.0, "glass", layer_type=2)]), repeat=2)
    # Without a provider: one row per logical layer plus the interface row.
    assert th.architect_total_sub_layers(a.get_state()) == 6 + 1
    # The estimate leaves out the very first layer's interface flag.
    b = Architect()
    b.add_structure(Structure([Layer(10.0, "H", interface=True)]), repeat=3)
    assert th.architect_total_sub_layers(b.get_state()) == 3 + 2


GRADED = {"material_a": "H", "material_b": "L", "ema": "Looyenga",
          "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 4}


def test_total_sub_layers_with_a_provider_counts_the_expansion():
    # A graded film expands into its 4 sub-layers; the estimate counts it once.
    a = Architect()
    a.add_structure(stack(Layer(40.0, "H", gradient=GRADED)), repeat=2)
    assert th.architect_total_sub_layers(a.get_state(), SPECS, GRID) == 2 * 6
    assert th.architect_total_sub_layers(a.get_state()) == 2 * 3
    # A chain that does not validate (a material the provider lacks) is estimated.
    a.add_structure(Structure([Layer(1.0, "nowhere")]))
    assert th.architect_total_sub_layers(a.get_state(), SPECS, GRID) == 2 * 3 + 1


# ------------------------------------------------------------------ R and T

def nk(spec, lam):
    p = spec["params"]
    if spec["model"] == "Konstant":
        return complex(p["n"], p["k"])
    return p["A"] + p["B"] / (lam / 1000.0) ** 2


def solve(rows, angles=(0.0, 35.0)):
    n = len(rows["thicknesses"])
    idx = np.array([v for row in rows["indices"] for v in row], complex)
    s = sm.Solver(np.array(GRID), np.array(angles), idx, n, np.array(rows["thicknesses"]),
                  np.array(rows["incoherent_flags"], np.int32), np.array(rows["rough_types"], np.int32),
                  np.array(rows["rough_vals"]))
    return s.solve(0x3F)


def expand_chain(a):
    layers, flags, groups = th.architect_entries(a.get_state())
    return th.structure_expand(layers, {m: [[v.real, v.imag] for v in (complex(nk(SPECS[m], l)) for l in GRID)]
                                        for m in SPECS}, GRID, groups=groups, inverted=flags)


def test_one_block_architect_equals_its_structure():
    s = stack(Layer(60.0, "H"), Layer(95.0, "L"), Layer(12.0, "H"))
    s.insert_group("H", Group("H", thick_factor=1.05, thick_summand=2.0))
    a = Architect()
    a.add_structure(s)
    state = s.get_state()
    materials = {m: [[v.real, v.imag] for v in (complex(nk(SPECS[m], l)) for l in GRID)] for m in SPECS}
    direct = th.structure_expand(state["layers"], materials, GRID, groups={"H": state["groups"]["H"]})
    chained = expand_chain(a)
    assert chained == direct and chained["thicknesses"][1] == 60.0 * 1.05 + 2.0
    got, ref = solve(chained), solve(direct)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_array_equal(got[key], ref[key])


def test_repeated_inverted_chain_matches_tmm(assert_rt_matches_tmm):
    pair = Structure([Layer(60.0, "H"), Layer(95.0, "L")])
    a = Architect()
    a.add_structure(Structure([Layer(0.0, "air", layer_type=0)]))
    a.add_structure(pair, inverted=True, repeat=3, kind=1)
    a.add_structure(Structure([Layer(0.0, "glass", layer_type=2)]))
    order = ["air"] + ["L", "H"] * 3 + ["glass"]
    assert_rt_matches_tmm(solve(expand_chain(a)), lambda j, lam: [complex(nk(SPECS[m], lam)) for m in order],
                          [np.inf] + [95.0, 60.0] * 3 + [np.inf], GRID, (0.0, 35.0), RTOL_TMM)


# ---------------------------------------------------------------- state map

def test_state_round_trip_keeps_sharing_and_shares_nothing_with_the_source():
    s, t = abc(), stack(Layer(5.0, "H"))
    s.insert_group("A", Group("A", thick_factor=1.25))
    a = Architect(materials="P")
    a.add_structure(s, label="x", repeat=2)
    a.add_structure(t, inverted=True, kind=1, label="y")
    a.add_structure(s, label="z")
    state = a.get_state()
    assert list(state) == ["blocks", "schema_version", "structures"]
    assert [b["structure_ref"] for b in state["blocks"]] == [0, 1, 0]
    assert list(state["blocks"][0]) == ["inverted", "kind", "label", "repeat_count", "structure_ref"]
    assert state["structures"] == [s.get_state(), t.get_state()]
    b = Architect.from_state(state, materials=a.materials)
    assert b.materials == "P" and b.get_state() == state
    info = b.blocks_info()
    assert [i[1:] for i in info] == [i[1:] for i in a.blocks_info()]
    assert info[0][0] == info[2][0] != info[1][0]
    assert {i[0] for i in info}.isdisjoint({s.core_id(), t.core_id()})
    b.insert_layer_at_global(0, Layer(1.0, "X"))  # through block 0, seen in block 2
    assert names(b.unique_structures()[0]) == ["X", "A", "B", "C"] and names(s) == ["A", "B", "C"]
    assert b.global_layer_count() == 4 * 2 + 3 + 4


def test_equal_but_separate_structures_stay_separate():
    a = Architect()
    a.add_structure(abc())
    a.add_structure(abc())
    state = a.get_state()
    assert len(state["structures"]) == 2 and state["structures"][0] == state["structures"][1]
    b = Architect.from_state(state)
    assert b.block_core_id(0) != b.block_core_id(1) and b.materials is None


@pytest.mark.parametrize("version,text", [
    (0, "Quorvel_Architect: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."),
    (3, "Quorvel_Architect: schema_version 3 unsupported (this code reads up to 2); refusing a state written by a "
        "newer build - upgrade quorvel to read it."),
    (2.0, "Quorvel_Architect: missing schema_version tag (malformed state)."),
    (-1, "Quorvel_Architect: missing schema_version tag (malformed state)."),
])
def test_state_versions(version, text):
    with pytest.raises(ValueError) as e:
        Architect.from_state({"schema_version": version, "blocks": []})
    assert str(e.value) == text
    assert len(Architect.from_state({"schema_version": 1, "blocks": []})) == 0


@pytest.mark.parametrize("state,text", [
    ({"blocks": [{}]}, "from_state: block 0 has out-of-range structure_ref 0."),
    ({"structures": {}, "blocks": []}, "Quorvel_Architect: 'structures' must be an array."),
    ({"structures": []}, "Quorvel_Architect: 'blocks' must be an array."),
    ({"structures": [], "blocks": {}}, "Quorvel_Architect: 'blocks' must be an array."),
    ({"structures": [{"layers": []}], "blocks": []}, "Quorvel_Structure: missing schema_version tag (malformed state)."),
    ({"structures": [{"schema_version": 2}], "blocks": [{"structure_ref": 1}]},
     "from_state: block 0 has out-of-range structure_ref 1."),
    ({"structures": [{"schema_version": 2}], "blocks": [{"kind": 2}]}, "BlockKind: invalid discriminant 2 (valid: 0, 1)."),
    ({"structures": [{"schema_version": 2}], "blocks": [{"kind": 2 ** 40}]},
     "BlockKind: invalid discriminant 1099511627776 (valid: 0, 1)."),
    ({"structures": [{"schema_version": 2}], "blocks": [{"repeat_count": 0}]}, "repeat_count must be >= 1"),
    ({"structures": [{"schema_version": 2}], "blocks": [{"repeat_count": 2 ** 62}]},
     "repeat_count 4611686018427387904 exceeds the limit of 4194304."),
])
def test_state_refusals(state, text):
    with pytest.raises(ValueError) as e:
        Architect.from_state(dict(state, schema_version=2))
    assert str(e.value) == text


def test_block_fields_of_another_type_take_their_defaults():
    state = {"schema_version": 2, "structures": [abc().get_state()],
             "blocks": [{"structure_ref": 0}, "not a map",
                        {"kind": 1.0, "repeat_count": -1, "inverted": 1, "label": 7, "extra": True}]}
    b = Architect.from_state(state)
    assert [i[1:] for i in b.blocks_info()] == [(False, 1, "", 0)] * 3
    with pytest.raises(TypeError, match="state"):
        Architect.from_state([state])


def test_state_restores_an_invalid_chain_unchanged():
    state = {"schema_version": 2, "structures": [Structure([Layer(0.0, "glass", layer_type=2)]).get_state()],
             "blocks": [{"kind": 1, "label": "f"}]}
    b = Architect.from_state(state)
    assert b.get_state() == dict(state, blocks=[{"inverted": False, "kind": 1, "label": "f", "repeat_count": 1,
                                                 "structure_ref": 0}])


# -------------------------------------------------------------------- baking

def thicknesses(s):
    return [l.thickness for l in s]


def test_bake_films_is_all_or_nothing():
    # The second structure's group still scales n: the first must not be
    # baked either, and its group keeps its factor.
    s = Structure([Layer(10.0, "H")], {"H": Group("H", thick_factor=2.0)})
    t = Structure([Layer(10.0, "L")], {"L": Group("L", n_factor=1.1)})
    a = Architect()
    a.add_structure(s)
    a.add_structure(t)
    with pytest.raises(ValueError, match=r"^bake_films: group 'L' has n/k scaling \(1.1, 1\); run bake_materials"):
        a.bake_films()
    assert thicknesses(s) == [10.0] and s.group_dict["H"].thick_factor == 2.0


def test_bake_films_folds_a_shared_group_into_every_structure():
    # s and its clone share the group cell: both are baked against the
    # group's values, then the (still shared) cell is reset once.
    s = Structure([Layer(10.0, "H"), Layer(4.0, "L")], {"H": Group("H", thick_factor=2.0, thick_summand=1.0)})
    c = s.clone()
    a = Architect()
    a.add_structure(s, repeat=2)
    a.add_structure(c)
    assert a.bake_films() == 2
    assert thicknesses(s) == thicknesses(c) == [21.0, 4.0]
    assert s.group_dict["H"].thick_factor == 1.0 and s.group_dict["H"].thick_summand == 0.0
    s.set_optimization_mask("H", [0] * 7)
    assert c.group_dict["H"].optimization_mask == [0] * 7


def test_bake_films_leaves_structures_outside_the_chain_as_they_were():
    s = Structure([Layer(10.0, "H")], {"H": Group("H", thick_factor=2.0)})
    outside = s.clone()  # shares the group cell, not in the chain
    a = Architect()
    a.add_structure(s)
    assert a.bake_films() == 1
    assert thicknesses(s) == [20.0] and s.group_dict["H"].thick_factor == 1.0
    assert thicknesses(outside) == [10.0] and outside.group_dict["H"].thick_factor == 2.0


def bake(a, specs=SPECS, wl=GRID, shelf=None):
    return th.architect_bake_materials(a.get_state(), specs, wl, shelf)


def test_bake_materials_renames_and_tables():
    s = Structure([Layer(10.0, "H"), Layer(4.0, "L")], {"H": Group("H", n_factor=1.1, k_factor=2.0)})
    t = Structure([Layer(7.0, "L")], {"L": Group("L", n_factor=0.9)})
    a = Architect()
    a.add_structure(s)
    a.add_structure(t)
    renamed, after, shelf = bake(a, shelf={"H_table": SPECS["H"]})
    assert renamed == {"H": "H_table2", "L": "L_table"} and shelf == ["H_table", "H_table2", "L_table"]
    baked = Architect.from_state(after).unique_structures()
    assert names(baked[0]) == ["H_table2", "L"] and names(baked[1]) == ["L_table"]
    g = baked[0].group_dict["H_table2"]
    assert (g.group_name, g.n_factor, g.k_factor) == ("H_table2", 1.0, 1.0)


def test_bake_materials_is_all_or_nothing():
    s = Structure([Layer(10.0, "H")], {"H": Group("H", n_factor=1.1)})
    t = Structure([Layer(7.0, "nowhere")], {"nowhere": Group("nowhere", n_factor=0.9)})
    a = Architect()
    a.add_structure(s)
    a.add_structure(t)
    before = a.get_state()
    message, after, shelf = bake(a, shelf={"kept": SPECS["L"]})
    assert isinstance(message, str) and "nowhere" in message
    assert after == before and shelf == ["kept"]



# ------------------------------------------------------- analysis inputs

def test_material_names_of_the_chain_once_each_in_first_use_order():
    s = stack(Layer(1.0, "H"), Layer(1.0, "L"), Layer(1.0, "H"))
    t = Structure([Layer(1.0, "M"), Layer(1.0, "L")])
    a = Architect()
    a.add_structure(t, inverted=True, repeat=3)
    a.add_structure(s)
    a.add_structure(t)
    assert th.architect_material_names(a.get_state()) == ["M", "L", "air", "H", "glass"]


def test_analysis_gate_and_warnings():
    with pytest.raises(ValueError) as e:
        th.architect_solver_inputs(Architect().get_state(), SPECS, GRID)
    assert str(e.value) == "Quorvel_Architect invalid:\nQuorvel_Architect chain is empty."
    a = Architect()
    a.add_structure(Structure([Layer(1.0, "H")]), kind=1, label="f")
    a.add_structure(Structure([Layer(1.0, "nowhere")]), kind=1)
    with pytest.raises(ValueError) as e:
        th.architect_solver_inputs(a.get_state(), SPECS, GRID)
    assert str(e.value) == ("Quorvel_Architect invalid:\nChain must start with a STACK block.\n"
                            "Chain must end with a STACK block.\n"
                            "Layer 0: Material 'nowhere' not found in material provider.")
    s = stack(Layer(10.0, "H"))
    s.insert_group("unused", Group("unused"))
    b = Architect()
    b.add_structure(s)
    warns, thick, rows, spans = th.architect_solver_inputs(b.get_state(), SPECS, GRID)
    assert len(warns) == 1 and warns[0].startswith("Group 'unused' governs no layer material")
    assert thick[1] == 10.0 and len(rows) == 3


def test_solver_rows_map_back_to_block_and_stored_layer():
    a = Architect()
    a.add_structure(Structure([Layer(0.0, "air", layer_type=0)]))
    a.add_structure(Structure([Layer(40.0, "H", gradient=GRADED), Layer(20.0, "L")]), inverted=True, repeat=2, kind=1)
    a.add_structure(Structure([Layer(0.0, "glass", layer_type=2)]))
    state = a.get_state()
    rows = expand_chain(a)
    thick, spans = rows["thicknesses"], rows["spans"]
    mapped = [th.architect_map_row(state, SPECS, GRID, r) for r in range(len(thick))]
    # air | (L, graded H x4) twice | glass; the inverted block mirrors the local index.
    assert mapped == [(0, 0)] + ([(1, 1)] + [(1, 0)] * 4) * 2 + [(2, 0)]
    assert len(spans) == 6
    with pytest.raises(ValueError, match=rf"^Solver index {len(thick)} out of bounds\.$"):
        th.architect_map_row(state, SPECS, GRID, len(thick))


def test_structure_bake_films_resets_a_group_it_alone_holds():
    s = Structure([Layer(10.0, "H")], {"H": Group("H", thick_factor=2.0)})
    g = s.group_dict["H"]
    del g  # the structure is the group's only holder again
    assert s.bake_films() == 1 and s[0].thickness == 20.0 and s.group_dict["H"].thick_factor == 1.0
    t = s.clone()  # shares the reset cell
    s.group_dict["H"].thick_summand = 1.0
    assert t.group_dict["H"].thick_summand == 1.0


def test_warning_handler_cannot_take_the_architect_during_the_materials_setter():
    p, q = object(), object()
    a = Architect(materials=p)
    for use, text in ((lambda: a.add_structure(abc()), "Already borrowed"), (lambda: len(a), "Already mutably borrowed")):
        def handler(message, *args, **kwargs):
            use()

        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = handler
            with pytest.raises(RuntimeError, match=f"^{text}$"):
                a.materials = q
        assert a.materials is p and len(a) == 0


@pytest.mark.parametrize("call", [len, lambda a: a.get_state(), lambda a: a.global_layer_count(),
                                  lambda a: a.add_structure(abc())])
def test_architect_is_bound_to_its_thread(call):
    a = Architect()
    a.add_structure(abc())
    seen = []

    def use():
        try:
            call(a)
        except BaseException as e:
            seen.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(seen) == 1 and not isinstance(seen[0], Exception) and len(a) == 1

"""The Python class Structure (list-like layers, shared groups, the carried
provider, cloning), SolverArrays and the grid checks."""
import math
import threading
import warnings

import numpy as np
import pytest

from quorvel._quorvel import _structure as S

Layer, Group, Structure = S.Layer, S.Group, S.Structure


def three():
    return Structure([Layer(0.0, "air"), Layer(10.0, "H"), Layer(0.0, "glass")])


def names(s):
    return [l.material for l in s]


def test_indexing_reads_copies():
    s = three()
    assert len(s) == 3 and s[-1].material == "glass" and s[-3].material == "air"
    for bad in (3, -4):
        with pytest.raises(ValueError, match="^layer index out of range$"):
            s[bad]
    with pytest.raises(TypeError):
        s[0:1]
    s[0].thickness = 5.0
    assert s[0].thickness == 0.0


@pytest.mark.parametrize("index, expected", [(-1, ["air", "H", "X", "glass"]), (-100, ["X", "air", "H", "glass"]),
                                             (100, ["air", "H", "glass", "X"]), (1, ["air", "X", "H", "glass"])])
def test_insert_layer_follows_list_insert(index, expected):
    s = three()
    s.insert_layer(index, Layer(1.0, "X"))
    assert names(s) == expected


def test_remove_and_replace():
    s = three()
    assert s.remove_layer(-1).material == "glass" and names(s) == ["air", "H"]
    with pytest.raises(IndexError, match=r"^remove_layer: index 5 out of bounds \(2 layers\)$"):
        s.remove_layer(5)
    with pytest.raises(IndexError, match=r"^remove_layer: index -3 out of bounds \(2 layers\)$"):
        s.remove_layer(-3)
    with pytest.raises(IndexError, match=r"^replace_layer: index 0 out of bounds \(0 layers\)$"):
        Structure().replace_layer(0, Layer())
    with pytest.raises(TypeError, match="index"):
        s.replace_layer("x", "not a layer")


def test_layers_cross_by_value():
    l = Layer(10.0, "H")
    s = Structure()
    s.append_layer(l)
    l.thickness = 99.0
    assert s[-1].thickness == 10.0
    with pytest.raises(TypeError, match="layer_list"):
        Structure("abc")


def test_groups_cross_by_reference():
    g = Group("H")
    s = Structure([Layer(10.0, "H")], {"H": g})
    g.thick_factor = 1.1
    assert s.group_dict["H"].thick_factor == 1.1
    s.group_dict["H"].k_factor = 0.5
    assert g.k_factor == 0.5
    copy = s.get_group_for_material("H")
    copy.thick_factor = 3.0
    assert g.thick_factor == 1.1
    default = s.get_group_for_material("nope")
    assert default.group_name == "_default_" and "nope" not in s.group_dict


def test_clone_shares_group_cells_not_layers():
    g = Group("H")
    s = Structure([Layer(10.0, "H")], {"H": g})
    c = s.clone()
    c.append_layer(Layer(1.0, "L"))
    c.insert_group("L", Group("L"))
    assert len(s) == 1 and "L" not in s.group_dict
    c.group_dict["H"].thick_factor = 2.0
    assert g.thick_factor == 2.0
    assert c.core_id() != s.core_id() and s.core_id() == s.core_id()


def test_set_optimization_mask():
    s = Structure([Layer(10.0, "H")], {"H": Group("H")})
    with pytest.raises(ValueError, match=r"^optimization_mask must have 7 entries\.$"):
        s.set_optimization_mask("nope", [1] * 6)
    for last in (2, -1):
        with pytest.raises(ValueError, match=r"^set_optimization_mask: mask must be 7 binary entries \(see OptMask\)\.$"):
            s.set_optimization_mask("H", [1] * 6 + [last])
    with pytest.raises(ValueError, match=r"^set_optimization_mask: unknown group 'nope'\.$"):
        s.set_optimization_mask("nope", [1] * 7)
    s.set_optimization_mask("H", [0, 1, 1, 1, 1, 1, 1])
    assert s.group_dict["H"].optimization_mask[0] == 0
    assert s.optimization_entries() == []


def test_optimization_entries_and_replace_material():
    s = Structure([Layer(0.0, "air", optimize=False), Layer(1.0, "A"), Layer(1.0, "B"), Layer(0.0, "s", optimize=False)],
                  {"B": Group("B")})
    s.set_optimization_mask("B", [0, 1, 1, 1, 1, 1, 1])
    assert s.optimization_entries() == [1]
    assert s.replace_material("A", "C") == 1 and names(s)[1] == "C"


def test_materials_assignment_warns_on_overwrite():
    s = Structure()
    assert s.materials is None
    p1, p2 = object(), object()
    s.materials = p1
    s.materials = p1
    with pytest.warns(UserWarning) as rec:
        s.materials = p2
    assert [str(w.message) for w in rec] == [
        "Quorvel_Structure: warning: overwriting the material provider; same names may now resolve differently."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            s.materials = p1
    assert s.materials is p2
    s.set_materials_silent(None)
    assert s.materials is None
    with pytest.raises(AttributeError):
        del s.materials


def test_bake_films_through_the_shared_cell():
    g = Group("H", thick_factor=2.0, roughness_summand=1.0)
    s = Structure([Layer(10.0, "H")], {"H": g})
    c = s.clone()
    assert s.bake_films() == 1
    assert s[0].thickness == 20.0 and s[0].roughness == 1.0
    # The clone is not baked, so the cell it shares keeps its factors (its
    # layers still read 20 nm through the group); s holds a reset copy.
    assert s.group_dict["H"].thick_factor == 1.0 and s.group_dict["H"].roughness_summand == 0.0
    assert g.thick_factor == 2.0 and c[0].thickness == 10.0 and c.group_dict["H"].thick_factor == 2.0
    s.group_dict["H"].n_factor = 1.1
    with pytest.raises(ValueError, match=r"^bake_films: group 'H' has n/k scaling \(1\.1, 1\); run bake_materials\(\) first\.$"):
        s.bake_films()


def test_structure_is_bound_to_its_thread():
    s = three()
    seen = []

    def use():
        try:
            len(s)
        except BaseException as e:
            seen.append(type(e).__name__)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert seen and seen[0] not in ("TypeError", "ValueError")


# ---------------------------------------------------------------- SolverArrays and grid checks

def test_solver_arrays_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        S.SolverArrays()


@pytest.mark.parametrize("a, b, equal", [
    ([400.0, 500.0], [400.0, 500.0], True), ([0.0], [-0.0], False), ([math.nan], [math.nan], True),
    ([1.0], [1.0, 2.0], False), (np.array([1.0, 2.0]), (1, 2), True),
])
def test_grids_equal(a, b, equal):
    assert S.grids_equal(a, b) is equal


def test_grids_equal_refuses_str():
    with pytest.raises(TypeError, match="'a'"):
        S.grids_equal("ab", [1.0])


def test_assert_provider_grid():
    assert S.assert_provider_grid(None, [1.0, 2.0], "mat") is None
    assert S.assert_provider_grid([400.0, 500.0], np.array([400.0, 500.0]), "mat") is None
    with pytest.raises(ValueError) as e:
        S.assert_provider_grid([400.0, 500.0], [400.0, 500.5], "mat")
    assert str(e.value) == ("mat: provider grid does not match the solver grid (2 points vs 2); resample the "
                            "material data onto the solver wavelengths first.")
    with pytest.raises(TypeError):
        S.assert_provider_grid(None, [1.0], 3)


def test_solve_arrays_fn_refuses_other_objects():
    with pytest.raises(TypeError, match="'sa'"):
        S.solve_arrays_fn(object(), np.array([500.0]), np.array([0.0]), 1)


def test_bake_films_refuses_nan_and_changes_nothing():
    g = Group("H", thick_summand=math.nan)
    s = Structure([Layer(10.0, "H")], {"H": g})
    with pytest.raises(ValueError, match=r"^bake_films: group 'H' has a non-finite thick_summand \(NaN\); nothing was folded\.$"):
        s.bake_films()
    assert s[0].thickness == 10.0 and math.isnan(g.thick_summand)

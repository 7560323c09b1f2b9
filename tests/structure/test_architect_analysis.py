"""Architect validation and analysis inputs through a carried provider: the
snapshot, the gate, re-emitted warnings, solver rows (against tmm), seeded
error draws, row-to-layer mapping and baking."""
import warnings

import numpy as np
import pytest

from quorvel._quorvel._structure import Architect, DictProvider, Group, Layer, Structure, solve_arrays_fn

# S-matrix solver vs tmm's transfer matrices on a few layers: their roundings
# differ by a few tens of ulps at most.
RTOL_TMM = 1e-12
GRID = np.array([450.0, 550.0, 700.0])
NK = {"air": [1.0] * 3, "H": [2.40 + 0.002j, 2.35 + 0.001j, 2.31 + 0j], "L": [1.47, 1.46, 1.455],
      "glass": [1.53, 1.52, 1.515]}


def provider():
    return DictProvider({m: np.array(v, complex) for m, v in NK.items()}, wavelength=GRID)


def stack(*films):
    return Structure([Layer(0.0, "air", layer_type=0), *films, Layer(0.0, "glass", layer_type=2)])


def test_validate_and_solver_inputs_without_provider():
    a = Architect()
    assert a.validate() == ["Quorvel_Architect chain is empty."]
    with pytest.raises(ValueError, match=r"^No material provider set\.$"):
        a.solver_inputs()
    assert a.total_sub_layers() == 0
    a.materials = provider()
    with pytest.raises(ValueError) as e:
        a.solver_inputs()
    assert str(e.value) == "Quorvel_Architect invalid:\nQuorvel_Architect chain is empty."


def test_missing_material_blocks_and_warnings_are_reemitted():
    s = stack(Layer(10.0, "H"), Layer(5.0, "nowhere"))
    a = Architect(materials=provider())
    a.add_structure(s)
    assert a.validate() == ["Layer 2: Material 'nowhere' not found in material provider."]
    with pytest.raises(ValueError, match=r"^Quorvel_Architect invalid:\nLayer 2: Material 'nowhere' not found"):
        a.solver_inputs()
    s.remove_layer(2)
    s.insert_group("unused", Group("unused"))
    texts = a.validate()
    assert len(texts) == 1 and texts[0].startswith("warning: Group 'unused' governs no layer material")
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        sa = a.solver_inputs()
    assert [str(x.message) for x in w] == ["Quorvel_Architect: " + texts[0]]
    assert sa.n_rows == 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            a.solver_inputs()


def test_chain_rows_match_tmm(assert_rt_matches_tmm):
    s = stack(Layer(60.0, "H"), Layer(95.0, "L"))
    a = Architect(materials=provider())
    a.add_structure(s)
    got, _ = solve_arrays_fn(a.solver_inputs(), GRID, np.array([0.0, 35.0]), 0x3F)
    assert_rt_matches_tmm(got, lambda j, lam: [complex(NK[m][j]) for m in ("air", "H", "L", "glass")],
                          [np.inf, 60.0, 95.0, np.inf], GRID, (0.0, 35.0), RTOL_TMM)


def test_error_inputs_seeded_and_unseeded():
    g = Group("H")
    g.set_properties({"error_mask": [1, 0, 0, 0, 0, 0]})
    s = stack(Layer(50.0, "H"), Layer(80.0, "L"))
    s.insert_group("H", g)
    a = Architect(materials=provider())
    a.add_structure(s, repeat=2)
    nominal = a.solver_inputs().thicknesses
    first = a.error_inputs(rng=5).thicknesses
    np.testing.assert_array_equal(first, a.error_inputs(rng=5).thicknesses)
    assert not np.array_equal(a.error_inputs().thicknesses, a.error_inputs().thicknesses)
    # Only the H rows draw, each repeat its own value.
    h_rows = [1, 5]
    np.testing.assert_array_equal(np.delete(first, h_rows), np.delete(nominal, h_rows))
    assert first[1] != first[5] and first[1] != 50.0
    with pytest.raises(OverflowError):
        a.error_inputs(rng=-1)
    with pytest.raises(TypeError, match="rng"):
        a.error_inputs(rng=1.5)


def test_map_solver_index_to_layer():
    s = stack(Layer(40.0, "H", interface=True, interface_thickness=4.0), Layer(20.0, "L"))
    a = Architect(materials=provider())
    a.add_structure(s, repeat=2)
    n = a.solver_inputs().n_rows
    mapped = [a.map_solver_index_to_layer(r) for r in range(n)]
    # Each repeat: air | interface row + H body | L | glass; rows of the
    # second repeat map to the same stored layers as the first.
    assert mapped == [(0, 0), (0, 1), (0, 1), (0, 2), (0, 3)] * 2
    with pytest.raises(ValueError, match=rf"^Solver index {n} out of bounds\.$"):
        a.map_solver_index_to_layer(n)
    b = Architect(materials=provider())
    with pytest.raises(ValueError, match=r"^_LayerExpander\.expand: No layers to expand"):
        b.map_solver_index_to_layer(0)


def test_bake_materials_checks_and_result():
    a = Architect()
    with pytest.raises(ValueError, match=r"^bake_materials: wavelengths must be non-empty\.$"):
        a.bake_materials(np.array([], float))
    for bad in (np.ones((2, 2)), np.array([1, 2])):
        with pytest.raises(TypeError):
            a.bake_materials(bad)
    s = stack(Layer(10.0, "H"))
    s.insert_group("H", Group("H", n_factor=1.1))
    c = s.clone()  # shares the group cell; not in the chain
    a.materials = provider()
    a.add_structure(s)
    renamed, shelf = a.bake_materials(GRID)
    assert renamed == {"H": "H_table"} and isinstance(shelf, DictProvider)
    np.testing.assert_allclose(shelf.get_nk("H_table", GRID).real, np.real(NK["H"]) * 1.1, rtol=1e-15)
    assert [l.material for l in s] == ["air", "H_table", "glass"]
    # The clone is not baked and its group keeps scaling n.
    assert [l.material for l in c] == ["air", "H", "glass"] and c.group_dict["H"].n_factor == 1.1


def test_bake_materials_is_all_or_nothing():
    s = stack(Layer(10.0, "H"))
    s.insert_group("H", Group("H", n_factor=1.1))
    t = stack(Layer(10.0, "L"))
    t.insert_group("L", Group("L", k_factor=2.0))
    a = Architect(materials=DictProvider({m: np.array(v, complex) for m, v in NK.items() if m != "L"},
                                         wavelength=GRID))
    a.add_structure(s)
    a.add_structure(t)
    before = a.get_state()
    with pytest.raises(ValueError):
        a.bake_materials(GRID)
    assert a.get_state() == before


def test_total_sub_layers_counts_and_estimates():
    a = Architect()
    a.add_structure(stack(Layer(40.0, "H", interface=True, interface_thickness=4.0)), repeat=2)
    assert a.total_sub_layers() == 2 * 3 + 2
    a.materials = provider()
    assert a.total_sub_layers() == 2 * 4

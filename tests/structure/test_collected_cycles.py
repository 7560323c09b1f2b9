"""Structure and Architect carry a Python provider object, which may refer back
to them: the collector sees through both, so such cycles are freed."""
import gc
import weakref

import pytest

from quorvel._quorvel._structure import Architect, Layer, Structure

CYCLES = 200


class Provider:
    """A plain object that can hold the structure carrying it."""


def live(cls):
    gc.collect()
    return sum(type(o) is cls for o in gc.get_objects())


def structure_cycle_by_constructor():
    p = Provider()
    p.s = Structure([Layer(thickness=10.0, material_name="A")], None, p)
    return p


def structure_cycle_by_setter():
    p = Provider()
    p.s = Structure([Layer(thickness=10.0, material_name="A")], None, None)
    p.s.materials = p
    return p


def structure_cycle_by_silent_setter():
    p = Provider()
    p.s = Structure([Layer(thickness=10.0, material_name="A")], None, None)
    p.s.set_materials_silent(p)
    return p


def structure_cycle_through_a_clone():
    p = structure_cycle_by_constructor()
    p.clone = p.s.clone()
    return p


def architect_cycle():
    p = Provider()
    p.a = Architect(p)
    p.a.add_structure(Structure([Layer(thickness=10.0, material_name="A")], None, None))
    return p


@pytest.mark.parametrize("make, cls", [
    (structure_cycle_by_constructor, Structure), (structure_cycle_by_setter, Structure),
    (structure_cycle_by_silent_setter, Structure), (structure_cycle_through_a_clone, Structure),
    (architect_cycle, Architect),
])
def test_provider_cycles_are_collected(make, cls):
    before = live(cls)
    refs = []
    for _ in range(CYCLES):
        p = make()
        refs.append(weakref.ref(p))
        del p
    gc.collect()
    assert sum(r() is not None for r in refs) == 0
    assert live(cls) == before


def test_architect_carrying_itself_is_collected():
    before = live(Architect)
    for _ in range(CYCLES):
        a = Architect(None)
        a.materials = a
        assert gc.is_tracked(a)  # else the count below could not see it
    del a
    assert live(Architect) == before


def test_a_cycle_resurrected_by_a_finaliser_stays_whole():
    # The finaliser runs before the collector clears anything; the structure
    # it keeps still carries its provider and answers.
    kept = []

    class Keeper(Provider):
        def __del__(self):
            kept.append(self.s)

    p = Keeper()
    p.s = Structure([Layer(thickness=10.0, material_name="A")], None, p)
    del p
    gc.collect()
    s = kept.pop()
    assert isinstance(s.materials, Keeper) and s.materials.s is s
    assert len(s) == 1

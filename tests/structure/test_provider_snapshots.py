"""Snapshots of carried material providers (dicts of materials and duck-typed
objects): the order of calls, the grid rules, the wavelengths resolved, and
which exceptions of a duck-typed provider are skipped and which pass."""
import numpy as np
import pytest

from quorvel import _testhooks as th

GRID5 = np.linspace(400.0, 800.0, 5)
CAUCHY = {"model": "Cauchy", "params": {"A": 1.45, "B": 0.0036, "C": 0.0}}


class Duck:
    """A duck-typed provider recording the calls it receives."""

    def __init__(self, rows, grid=None, contains=None, fail=()):
        self.rows = rows
        self.grid = grid
        self.calls = []
        self._contains = contains
        self._fail = fail
        if contains is not None:
            self.contains = self._contains_impl

    def _contains_impl(self, name):
        self.calls.append(("contains", name))
        return self._contains(name)

    def get_nk(self, name):
        self.calls.append(("get_nk", name))
        if name in self._fail:
            raise self._fail[name]
        return self.rows[name]


def test_duck_provider_is_asked_per_name_in_layer_order():
    duck = Duck({"A": np.ones(5), "B": np.full(5, 2.0)}, grid=GRID5, contains=lambda n: True)
    grid, entries, wl = th.provider_snapshot(duck, ["A", "B", "A"])
    assert duck.calls == [("contains", "A"), ("get_nk", "A"), ("contains", "B"), ("get_nk", "B"),
                          ("contains", "A"), ("get_nk", "A")]
    assert grid == list(GRID5) and wl == list(GRID5)
    np.testing.assert_array_equal(entries["B"], np.full(5, 2.0 + 0j))


def test_duck_rows_must_fit_the_grid():
    duck = Duck({"A": np.ones(4)}, grid=GRID5)
    with pytest.raises(ValueError, match=r"^DictProvider: 'A' has 4 points, provider grid has 5\.$"):
        th.provider_snapshot(duck, ["A"])


@pytest.mark.parametrize("exc", [KeyError("A"), ValueError("no"), RuntimeError("x")])
def test_an_ordinary_get_nk_error_skips_the_name(exc):
    duck = Duck({"B": np.ones(5)}, grid=GRID5, fail={"A": exc})
    _, entries, _ = th.provider_snapshot(duck, ["A", "B"])
    assert list(entries) == ["B"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), MemoryError()])
def test_interrupts_exits_and_memory_errors_of_get_nk_pass_through(exc):
    duck = Duck({"B": np.ones(5)}, grid=GRID5, fail={"A": exc})
    with pytest.raises(type(exc)):
        th.provider_snapshot(duck, ["A", "B"])
    assert duck.calls == [("get_nk", "A")]   # nothing read after it


def test_contains_results_decide_what_is_read():
    answers = {"A": False, "B": 1, "C": np.bool_(False)}
    duck = Duck({"A": np.ones(5), "B": np.ones(5), "C": np.ones(5)}, grid=GRID5, contains=answers.get)
    _, entries, _ = th.provider_snapshot(duck, ["A", "B", "C"])
    assert list(entries) == ["B"]
    assert ("get_nk", "A") not in duck.calls and ("get_nk", "B") in duck.calls


def test_an_exception_of_contains_passes_through():
    def boom(name):
        raise LookupError("contains failed")

    with pytest.raises(LookupError, match="contains failed"):
        th.provider_snapshot(Duck({}, grid=GRID5, contains=boom), ["A"])


def test_object_without_dict_or_get_nk():
    class Nothing:
        pass

    with pytest.raises(ValueError, match=r"^cannot snapshot provider of type Nothing: need _dict or get_nk$"):
        th.provider_snapshot(Nothing(), ["A"])
    # No names, no question asked.
    assert th.provider_snapshot(Nothing(), [])[1] == {}


def test_grid_and_wavelength_attributes():
    class WithWavelength:
        grid = None
        wavelength = GRID5
        _dict = {"A": np.ones(5)}

    class NoneWavelength:
        wavelength = None
        _dict = {}

    class Neither:
        _dict = {"A": np.ones(3)}

    assert th.provider_snapshot(WithWavelength(), [])[0] == list(GRID5)
    with pytest.raises(TypeError):
        th.provider_snapshot(NoneWavelength(), [])
    grid, _, wl = th.provider_snapshot(Neither(), [])
    assert grid is None and wl == [0.0, 1.0, 2.0]


def test_dict_of_materials_and_resolved_wavelengths():
    _, entries, wl = th.provider_snapshot({"A": np.ones(5), "B": np.ones(5)}, ["A"])
    assert sorted(entries) == ["A", "B"] and wl == [0.0, 1.0, 2.0, 3.0, 4.0]
    # Rows of several lengths without a grid: no row may reach the solver misaligned.
    _, _, wl = th.provider_snapshot({"A": np.ones(3), "B": np.ones(5)}, ["A"])
    assert wl.startswith("ValueError: provider grid unknown and index rows differ in length (")
    assert wl.endswith("attach the grid (wavelength=) or store rows of one length.")
    _, entries, wl = th.provider_snapshot({"S": dict(CAUCHY, extra=1)}, [])
    assert entries["S"] == CAUCHY
    assert wl == ("ValueError: provider grid unknown and spec entries present: attach the grid (wavelength=) "
                  "to evaluate specs.")
    assert th.provider_snapshot({}, [])[2] == "ValueError: provider is empty; nothing to resolve."


def test_no_provider_set():
    with pytest.raises(ValueError, match=r"^No material provider set\.$"):
        th.carried_snapshot(["A"])
    assert th.carried_snapshot(["A"], {"A": np.ones(2)}) == [0.0, 1.0]


def test_strided_arrays_as_value_and_as_get_nk_result():
    strided = (np.arange(10.0) + 0j)[::2]
    with pytest.raises(ValueError, match=r"^provider value for 'A' must be an nk array, spec, or \.nk object$"):
        th.provider_snapshot({"A": strided}, [])
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        th.provider_snapshot(Duck({"A": strided}), ["A"])

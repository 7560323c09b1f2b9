"""The Python DictProvider and SpecProvider classes: entry forms, exact-grid
rules, caching, borrow rules and thread binding, against the _materials
functions and the closed forms of constant materials."""
import threading

import numpy as np
import pytest

from quorvel import _materials as mat
from quorvel._quorvel import _structure as st

GRID = np.array([400.0, 500.0, 600.0, 700.0])
CAUCHY = {"model": "Cauchy", "params": {"A": 1.45, "B": 0.0036, "C": 0.0}}


def cauchy_on(wl):
    return mat.cauchy_nk(np.asarray(wl), 1.45, 0.0036, 0.0)


class SpecObject:
    """A material-spec object of the package's Python side (attributes only)."""

    def __init__(self, model, params):
        self.model = model
        self.params = params


class NkObject:
    def __init__(self, nk):
        self.nk = nk


# ---- entry forms ---------------------------------------------------------------

@pytest.mark.parametrize("value, want", [
    (np.array([1.5 + 0.1j, 1.6 + 0.2j, 1.7, 1.8]), np.array([1.5 + 0.1j, 1.6 + 0.2j, 1.7, 1.8])),
    (np.array([1.5, 1.6, 1.7, 1.8]), np.array([1.5, 1.6, 1.7, 1.8]) + 0j),              # float64: k = 0
    (CAUCHY, cauchy_on(GRID)),
    (dict(CAUCHY, note="ignored"), cauchy_on(GRID)),
    (SpecObject("Konstant", {"n": 2.0, "k": 0.5}), np.full(4, 2.0 + 0.5j)),
    (NkObject(np.array([1.1, 1.2, 1.3, 1.4])), np.array([1.1, 1.2, 1.3, 1.4]) + 0j),
])
@pytest.mark.parametrize("cls", ["DictProvider", "SpecProvider"])
def test_entry_forms(cls, value, want):
    p = getattr(st, cls)({"M": value}, GRID)
    np.testing.assert_array_equal(p.get_nk("M", GRID.copy()), want)


@pytest.mark.parametrize("value", [
    {"model": "cauchy", "params": {}},                    # model names are case-sensitive
    {"model": "Cauchy"},
    np.array([1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.1, 2.2])[::2],  # strided array
    np.array([1, 2, 3, 4], dtype=np.int64),
    "SiO2",
])
def test_values_of_no_form_are_refused(value):
    with pytest.raises(ValueError, match=r"^provider value for 'M' must be an nk array, spec, or \.nk object$"):
        st.DictProvider({"M": value})


def test_spec_object_is_not_checked_against_the_model_names_until_served():
    p = st.DictProvider({"M": SpecObject("cauchy", {})})
    with pytest.raises(ValueError, match=r'^Unknown material model "cauchy"\. Available: \["Konstant"'):
        p.get_nk("M", GRID)


def test_nk_attribute_of_the_wrong_kind():
    with pytest.raises(ValueError, match=r"^material 'M': expected a complex nk array$"):
        st.DictProvider({"M": NkObject([1.5, 1.6])})


@pytest.mark.parametrize("args, exc", [
    (([("M", CAUCHY)],), TypeError),
    (({1: CAUCHY},), TypeError),
    (({"M": CAUCHY}, [400.0, 500.0]), TypeError),
    (({"M": CAUCHY}, GRID[::2].copy().reshape(1, 2)), TypeError),
])
def test_argument_types(args, exc):
    with pytest.raises(exc):
        st.DictProvider(*args)


def test_non_contiguous_grid():
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        st.SpecProvider({"M": CAUCHY}, np.linspace(400, 700, 8)[::2])


# ---- DictProvider ---------------------------------------------------------------

def test_dict_provider_without_grid_serves_specs_anywhere_until_a_grid_is_set():
    p = st.DictProvider({"M": CAUCHY, "R": np.array([1.5, 1.6, 1.7])})
    other = np.array([450.0, 900.0])
    np.testing.assert_array_equal(p.get_nk("M", other), cauchy_on(other))
    assert p.grid is None
    # Without a grid a stored row answers only requests of its own length.
    np.testing.assert_array_equal(p.get_nk("R", np.array([1.0, 2.0, 3.0])), [1.5, 1.6, 1.7])
    with pytest.raises(ValueError, match=r"^DictProvider: 'R' has 3 points, requested 4 points;"):
        p.get_nk("R", GRID)
    p.set_grid(GRID)
    np.testing.assert_array_equal(p.grid, GRID)
    moved = GRID.copy()
    moved[2] += 1.0
    with pytest.raises(ValueError) as e:
        p.get_nk("M", moved)
    assert str(e.value) == ("DictProvider: 'M' lives on a 4-point grid, requested 4 points; resample first "
                            "(exact-grid providers never interpolate silently).")
    with pytest.raises(ValueError, match=r"^DictProvider: 'R' has 3 points, provider grid has 4\.$"):
        p.get_nk("R", GRID)
    with pytest.raises(ValueError, match=r"^DictProvider: unknown material 'X'\.$"):
        p.get_nk("X", moved)   # the unknown name wins over the wrong grid


def test_dict_provider_insert_refresh_and_export():
    p = st.DictProvider({"M": CAUCHY}, GRID)
    with pytest.raises(ValueError, match=r"^DictProvider: 'M' has 3 points, grid has 4\.$"):
        p.insert("M", np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(p.get_nk("M", GRID), cauchy_on(GRID))   # old entry kept
    p.insert("N", np.array([1.0, 2.0, 3.0, 4.0]) + 0.5j)
    assert p.contains("N") and not p.contains("n")
    exported = p.export_entry("M")
    assert list(exported) == ["model", "params"] and exported == CAUCHY
    np.testing.assert_array_equal(p.export_entry("N"), np.array([1.0, 2.0, 3.0, 4.0]) + 0.5j)
    with pytest.raises(ValueError, match=r"^unknown material 'Q'$"):
        p.export_entry("Q")
    p.refresh({"Z": np.array([3.0])}, None)
    assert p.grid is None and not p.contains("M")
    np.testing.assert_array_equal(p.get_nk("Z", np.array([1.0])), [3.0 + 0j])


def test_dict_provider_returns_fresh_arrays():
    row = np.array([1.5, 1.6, 1.7, 1.8]) + 0j
    p = st.DictProvider({"M": row}, GRID)
    row[0] = 9.0                       # the entry holds a copy
    a = p.get_nk("M", GRID)
    a[1] = 9.0                         # and hands out copies
    np.testing.assert_array_equal(p.get_nk("M", GRID), [1.5, 1.6, 1.7, 1.8])


def test_dict_provider_insert_holds_the_provider_while_converting():
    p = st.DictProvider({"M": CAUCHY}, GRID)

    class Sneaky(list):
        """A parameter list whose conversion reads the provider being written."""

        def __iter__(self):
            p.get_nk("M", GRID)
            return super().__iter__()

        def __len__(self):
            p.get_nk("M", GRID)
            return super().__len__()

        def __getitem__(self, i):
            p.get_nk("M", GRID)
            return super().__getitem__(i)

    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        p.insert("S", SpecObject("Lorentz", {"osc": Sneaky([[1.0, 2.0, 3.0]])}))
    assert not p.contains("S")


# ---- SpecProvider ---------------------------------------------------------------

def test_spec_provider_grid_comes_first_and_rows_are_length_checked():
    p = st.SpecProvider({"M": CAUCHY}, GRID)
    with pytest.raises(ValueError) as e:
        p.get_nk("X", GRID[:3].copy())
    assert str(e.value) == ("SpecProvider: solve grid (3 points) != provider grid (4 points); point the provider "
                            "at the solve grid.")
    with pytest.raises(ValueError, match=r"^SpecProvider: 'R' has 4 points, grid has 5\.$"):
        st.SpecProvider({"R": np.ones(4)}, np.linspace(400, 800, 5))
    p.insert("S", np.ones(3))          # not checked until served
    with pytest.raises(ValueError, match=r"^SpecProvider: 'S' has 3 points, grid has 4\.$"):
        p.get_nk("S", GRID)


@pytest.mark.parametrize("cls", ["DictProvider", "SpecProvider"])
def test_minus_zero_is_another_grid(cls):
    grid = np.array([0.0, 500.0])
    p = getattr(st, cls)({"M": np.array([1.0, 2.0])}, grid)
    with pytest.raises(ValueError, match="grid"):
        p.get_nk("M", np.array([-0.0, 500.0]))


def test_spec_provider_memo_follows_insert_and_grid_changes():
    p = st.SpecProvider({"M": CAUCHY}, GRID)
    first = p.get_nk("M", GRID)
    p.insert("M", SpecObject("Konstant", {"n": 2.0}))
    np.testing.assert_array_equal(p.get_nk("M", GRID), np.full(4, 2.0 + 0j))
    p.set_wavelength(GRID[:2].copy())
    np.testing.assert_array_equal(p.grid, GRID[:2])
    np.testing.assert_array_equal(p.get_nk("M", GRID[:2].copy()), np.full(2, 2.0 + 0j))
    p.invalidate("nothing-cached")
    p.invalidate()
    assert sorted(p.names()) == ["M"] and p.has("M") and p.contains("M")
    np.testing.assert_array_equal(first, cauchy_on(GRID))


def test_spec_provider_is_bound_to_its_thread():
    p = st.SpecProvider({"M": CAUCHY}, GRID)
    errors = []

    def use():
        try:
            p.get_nk("M", GRID)
        except BaseException as e:  # the internal-error exception is not an Exception
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and "thread" in str(errors[0])
    assert not isinstance(errors[0], Exception)

"""Python objects to JSON values and back (json_to_py / py_to_json), through a
hook that converts a Python object into a JSON value and that value back into
Python."""

import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

from quorvel import _testhooks
from quorvel._quorvel import _structure as st

roundtrip = _testhooks.json_roundtrip
write = _testhooks.json_write




class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


class BadIndex:
    """Refuses the integer protocol with an error of its own; the float
    protocol still applies."""

    def __index__(self):
        raise ValueError("no")

    def __float__(self):
        return 0.5


@pytest.mark.parametrize("obj,expected", [
    (None, None), (True, True), (False, False), (np.bool_(False), False), (np.bool_(True), True),
    (1, 1), (-1, -1), (-1.0, -1.0), (1.0, 1.0), (2 ** 63 - 1, 2 ** 63 - 1), (-(2 ** 63), -(2 ** 63)),
    (2 ** 63, 2 ** 63), (2 ** 64 - 1, 2 ** 64 - 1),                 # unsigned 64-bit: exact, both ways
    (2 ** 64, 1.8446744073709552e19), (-(2 ** 63) - 1, -9.223372036854776e18),  # beyond 64 bits: floats
    (np.int64(-3), -3), (np.uint64(2 ** 64 - 1), 2 ** 64 - 1), (np.float32(0.5), 0.5),
    (Index(), 7), (Floaty(), 2.5), (BadIndex(), 0.5),
    (math.nan, None), (math.inf, None), (-math.inf, None), ([1.0, math.nan], [1.0, None]),
    ("é€😀", "é€😀"), ((1, 2.5, "s"), [1, 2.5, "s"]), (range(3), [0, 1, 2]), (b"AB", [65, 66]),
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    (np.array([[1.0, 2.0], [3.0, 4.0]]), [[1.0, 2.0], [3.0, 4.0]]),
    (np.arange(6.0)[::2], [0.0, 2.0, 4.0]),                 # a strided view, element by element
    (np.array([1, 2], dtype=np.int32), [1, 2]),
    (np.array(3.5), 3.5), (np.array([True, False]), [True, False]),
    ({"k": {"z": [], "y": {}}}, {"k": {"y": {}, "z": []}}),
])
def test_conversions(obj, expected, same):
    assert same(roundtrip(obj), expected)


def test_dict_keys_come_back_sorted_by_bytes():
    out = roundtrip({"é": 1, "b": 2, "B": 3, "a": {"d": 0, "c": 0}})
    assert list(out) == ["B", "a", "b", "é"]
    assert list(out["a"]) == ["c", "d"]


class StrSub(str):
    pass


class DictSub(dict):
    def __iter__(self):
        raise AssertionError("the dict's own entries are read")


def test_subclasses():
    assert roundtrip(StrSub("x")) == "x"
    assert roundtrip(DictSub(b=1, a=2)) == {"a": 2, "b": 1}


@pytest.mark.parametrize("obj", [{1, 2}, 1 + 2j, 10 ** 400, object()])
def test_unconvertible_objects(obj):
    with pytest.raises(ValueError) as e:
        roundtrip(obj)
    assert str(e.value) == f"cannot convert {obj!r} to a material param"


def test_nested_error_is_returned_unchanged():
    with pytest.raises(ValueError, match=r"^cannot convert \{1\} to a material param$"):
        roundtrip({"a": [1, {"b": {1}}]})


def test_dict_key_must_be_str():
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        roundtrip({1: 2})


def test_self_containing_list_is_refused_not_a_crash():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        roundtrip(loop)


class Mutating:
    """A value whose conversion adds a key to the dict being read."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target["zz"] = 0
        return 1


def test_dict_changed_during_conversion_is_an_internal_error():
    d = {}
    d["a"] = Mutating(d)
    d["b"] = 2
    with pytest.raises(BaseException) as e:
        roundtrip(d)
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "dictionary changed size during iteration"


def test_written_text_of_python_values():
    assert write({"x": [np.float64(100.0), np.int32(-2), None, math.nan]}) == '{"x":[100.0,-2,null,null]}'


SMALL_STACK_CHILD = """
import threading
from quorvel import _testhooks
threading.stack_size(256 * 1024)

def nested(kind, depth):
    root = cur = [] if kind == "list" else {}
    for _ in range(depth):
        nxt = [] if kind == "list" else {}
        if kind == "list":
            cur.append(nxt)
        else:
            cur["k"] = nxt
        cur = nxt
    return root

def run():
    for kind in ("list", "dict"):
        shallow = nested(kind, 100)
        print(kind, "shallow", _testhooks.json_roundtrip(shallow) == shallow, flush=True)
        try:
            _testhooks.json_roundtrip(nested(kind, 5000))
            print(kind, "deep returned", flush=True)
        except RecursionError:
            print(kind, "deep RecursionError", flush=True)

t = threading.Thread(target=run)
t.start()
t.join()
"""


def test_nesting_is_bounded_by_the_stack_of_a_small_stack_thread():
    # 256 KiB holds a few hundred levels, fewer than the interpreter's
    # recursion limit lets through: the stack check must stop the conversion
    # (before it, such a thread died of a stack overflow, in a child here).
    r = subprocess.run([sys.executable, "-c", SMALL_STACK_CHILD], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == [
        "list shallow True", "list deep RecursionError", "dict shallow True", "dict deep RecursionError"]


# ---- arrays that refuse iteration ------------------------------------------

class NoIter(np.ndarray):
    """An array whose own iteration fails: a one-dimensional float64 one is
    still read as floats, from its buffer."""

    def __iter__(self):
        raise TypeError("NoIter refuses iteration")


class InterruptedIter(np.ndarray):
    def __iter__(self):
        raise KeyboardInterrupt


def no_iter(values, dtype=float):
    return np.array(values, dtype=dtype).view(NoIter)


@pytest.mark.parametrize("values,expected", [
    ([0.0, 1.0, 2.0], [0.0, 1.0, 2.0]),
    ([], []),
    ([1.5, math.nan, math.inf, -math.inf, -0.0], [1.5, None, None, None, -0.0]),
])
def test_float_row_that_refuses_iteration(values, expected, same):
    assert same(roundtrip(no_iter(values)), expected)


def test_float_row_that_refuses_iteration_must_be_contiguous():
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        roundtrip(np.arange(6.0)[::2].view(NoIter))


@pytest.mark.parametrize("obj", [
    no_iter([[1.0, 2.0], [3.0, 4.0]]),             # two dimensions
    no_iter([1, 2, 3], np.int64),                   # integers
    no_iter([1.0, 2.0], np.float32),
    no_iter([1.0, 2.0], ">f8" if sys.byteorder == "little" else "<f8"),  # swapped bytes
])
def test_other_arrays_that_refuse_iteration_keep_the_error(obj):
    with pytest.raises(TypeError, match="^NoIter refuses iteration$"):
        roundtrip(obj)


def test_an_interrupt_from_iteration_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        roundtrip(np.arange(3.0).view(InterruptedIter))


P8 = [0.5, 0.25, 0.125, 2.0, 1.0, 0.75, 3.0, 4.0]  # the eight error parameters as a row
FE = [0.3, 0.2, 0.1]
GRID = np.linspace(400.0, 700.0, 4)


def fb_metal(fe):
    return {"model": "ForouhiBloomerMetal2021",
            "params": {"ib": [[3.5, 0.1, 9.0, 21.0]], "A_fe": 0.5, "B_fe": 0.1, "fe": fe}}


def layer_set_properties(v):
    layer = st.Layer(10.0, "X")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the key is not a Layer's: read, then ignored
        layer.set_properties({"thickness_error_params": v})
    return layer.get_state()


def group_set_properties(v):
    g = st.Group("G")
    g.set_properties({"n_error_params": v})
    return g.get_state()


# Entry points that read a Python value as JSON, each with a float row inside.
ENTRY_POINTS = {
    "json_roundtrip": (roundtrip, P8),
    "Layer.set_properties": (layer_set_properties, P8),
    "Group.set_properties": (group_set_properties, P8),
    "Group.from_state": (lambda v: st.Group.from_state({"schema_version": 2, "n_error_params": v}).get_state(), P8),
    "GroupConfig": (lambda v: st.GroupConfig({"name": "g", "thickness_error_params": v}).to_dict(), P8),
    "SpecProvider": (lambda v: st.SpecProvider({"M": fb_metal(v)}, GRID).get_nk("M", GRID), FE),
    "DictProvider": (lambda v: st.DictProvider({"M": fb_metal(v)}, wavelength=GRID).get_nk("M", GRID), FE),
    "load_materials_section": (
        lambda v: st.load_materials_section([dict(name="M", **fb_metal(v))], GRID).get_nk("M", GRID), FE),
}


@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_entry_points_read_a_float_row_that_refuses_iteration(name):
    call, values = ENTRY_POINTS[name]
    # The answer for the same values given as a list, iterated as usual.
    np.testing.assert_equal(call(no_iter(values)), call(list(values)), err_msg=name)

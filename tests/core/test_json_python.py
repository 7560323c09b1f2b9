"""Python objects to JSON values and back (json_to_py / py_to_json), through a
hook that converts a Python object into a JSON value and that value back into
Python."""

import math
import subprocess
import sys

import numpy as np
import pytest

from quorvel import _testhooks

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

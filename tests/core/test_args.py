"""The binding toolkit's argument binding and conversion rules, through a test hook."""

import inspect

import numpy as np
import pytest

from quorvel import _testhooks

convert = _testhooks.convert


def test_text_signature():
    params = inspect.signature(convert).parameters
    assert list(params) == ["x", "n", "flag", "name", "wl", "osc", "codes", "eps", "contiguous"]
    assert params["x"].default is inspect.Parameter.empty
    assert params["n"].default == 0
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())


class HasFloat:
    def __float__(self):
        return 2.5


class HasIndex:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value,expected", [(1.5, 1.5), (3, 3.0), (np.float32(0.5), 0.5), (HasFloat(), 2.5), (HasIndex(), 7.0)])
def test_float_protocol(value, expected):
    assert convert(value)["x"] == expected


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        ({"x": "a"}, TypeError, "argument 'x': must be real number, not str"),
        ({"x": None}, TypeError, "argument 'x': "),
        ({"x": 1, "n": -1}, OverflowError, None),
        ({"x": 1, "n": 2**64}, OverflowError, None),
        ({"x": 1, "n": 1.0}, TypeError, "argument 'n': "),
        ({"x": 1, "n": None}, TypeError, "argument 'n': "),
        ({"x": 1, "flag": 1}, TypeError, "argument 'flag': "),
        ({"x": 1, "flag": 0}, TypeError, "argument 'flag': "),
        ({"x": 1, "flag": np.int8(1)}, TypeError, "argument 'flag': "),
        ({"x": 1, "name": b"abc"}, TypeError, "argument 'name': "),
    ],
)
def test_conversion_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        convert(**kwargs)
    if text is not None:
        assert str(info.value).startswith(text)
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_unsigned_range():
    assert convert(1, n=2**64 - 1)["n"] == 2**64 - 1
    assert convert(1, n=np.int64(5))["n"] == 5


@pytest.mark.parametrize("value,expected", [(True, True), (False, False), (np.bool_(True), True), (np.False_, False)])
def test_bool_takes_python_and_numpy_bools(value, expected):
    assert convert(1, flag=value)["flag"] is expected


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda: convert(), "convert() missing 1 required positional argument: 'x'"),
        (lambda: convert(n=1), "convert() missing 1 required positional argument: 'x'"),
        (lambda: convert(1, 2, True, "", None, None, None, None, None, 9),
         "convert() takes from 1 to 9 positional arguments but 10 were given"),
        (lambda: convert(1, y=2), "convert() got an unexpected keyword argument 'y'"),
        (lambda: convert(1, x=2), "convert() got multiple values for argument 'x'"),
    ],
)
def test_binding_errors(call, text):
    # Python's own wording for a function of positional-or-keyword parameters.
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize(
    "kwargs,param",
    [
        ({"wl": [1.0, 2.0]}, "wl"),
        ({"wl": np.zeros(3, np.float32)}, "wl"),
        ({"wl": np.zeros((2, 2))}, "wl"),
        ({"osc": np.zeros(3)}, "osc"),
        ({"codes": np.zeros(3, np.int64)}, "codes"),
        ({"eps": np.zeros(3)}, "eps"),
    ],
)
def test_array_type_errors_name_the_parameter(kwargs, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        convert(1, **kwargs)


def test_arrays_are_copied_in_logical_order():
    osc = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(convert(1, osc=osc)["osc"], osc)
    np.testing.assert_array_equal(convert(1, osc=np.asfortranarray(osc))["osc"], osc)
    sub = np.array([1.0, 2.0, 3.0]).view(np.ndarray)
    np.testing.assert_array_equal(convert(1, wl=sub)["wl"], sub)


def test_array_subclass_accepted():
    class Sub(np.ndarray):
        pass

    wl = np.arange(4.0).view(Sub)
    np.testing.assert_array_equal(convert(1, wl=wl)["wl"], np.arange(4.0))


def test_non_contiguous_rules():
    w = np.arange(10.0)
    with pytest.raises(BaseException, match="^array must be contiguous") as info:
        convert(1, wl=w[::2])
    assert not isinstance(info.value, Exception)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        convert(1, contiguous=w[::2])
    np.testing.assert_array_equal(convert(1, wl=w[::2].copy())["wl"], w[::2])
    # Empty arrays pass whatever their strides.
    assert convert(1, wl=w[:0:2])["wl"].shape == (0,)


def test_results_are_fresh_owned_arrays():
    codes = np.array([1, 2, 3], np.int32)
    out = convert(1, codes=codes)["codes"]
    assert out.flags.c_contiguous and out.flags.owndata
    out[0] = 99
    assert codes[0] == 1

"""UniInterpolator construction, argument checks, accessors, shapes and pickling.

Expected texts are the class's documented messages; expected arrays are the
inputs themselves or closed forms computed here.
"""

import inspect
import pickle
import sys

import numpy as np
import pytest

import quorvel
from quorvel import _interpolate

UniInterpolator = _interpolate.UniInterpolator

X4 = np.array([0.0, 1.0, 2.0, 3.0])
X6 = np.arange(6.0)


def test_module_and_type():
    assert _interpolate.__all__ == ["UniInterpolator"]
    assert _interpolate.__doc__ == "Register the interpolation submodule (`quorvel._quorvel._interpolate`)."
    assert UniInterpolator.__name__ == "UniInterpolator"
    assert str(inspect.signature(UniInterpolator)) == "(x, y, method='pchip', robust=False, d=3, extrap='linear')"
    for name, params in [
        ("eval", "(self, /, target_x)"),
        ("derivative", "(self, /, target_x)"),
        ("get_x", "(self, /)"),
        ("get_y", "(self, /, signal=None)"),
        ("get_slopes", "(self, /, signal=None)"),
        ("__reduce__", "(self, /)"),
    ]:
        member = getattr(UniInterpolator, name)
        assert str(inspect.signature(member)) == params
        assert member.__doc__ is None  # the text signature is the whole documentation


# ---- validation, in order ----

@pytest.mark.parametrize(
    "x,y,kwargs,text",
    [
        # The extrapolation name is checked before any data.
        (np.array([0.0]), np.array([1.0]), {"extrap": "cubic"}, "extrap must be 'linear', 'clamp', or 'error'"),
        (np.array([0.0]), np.array([1.0]), {}, "x must have at least 2 points"),
        (np.array([0.0, 1.0, 1.0]), np.zeros(3), {}, "x must be strictly increasing"),
        (np.array([0.0, 2.0, 1.0]), np.zeros(3), {}, "x must be strictly increasing"),
        # Column count before the method name.
        (X4, np.zeros((2, 3)), {"method": "cubic"}, "y row length (3) must match x length (4)"),
        # The binding's length check of a 1-D y comes before every core check.
        (np.array([0.0]), np.array([1.0, 2.0]), {"extrap": "bad"}, "y length (2) must match x length (1)"),
        (np.arange(5.0), np.zeros(5), {"method": "sprague"}, "Sprague requires at least 6 points"),
        (X4, np.zeros(4), {"method": "Cubic"}, "Unknown method: cubic"),
        (X4, [0.0, 1.0, 2.0, 3.0], {}, "y must be a 1D or 2D numpy array"),
        (X4, np.zeros(4, dtype=np.float32), {}, "y must be a 1D or 2D numpy array"),
        (X4, np.zeros(4, dtype=">f8"), {}, "y must be a 1D or 2D numpy array"),
        (X4, np.zeros((1, 1, 4)), {}, "y must be a 1D or 2D numpy array"),
        (X4, 3.0, {}, "y must be a 1D or 2D numpy array"),
    ],
)
def test_construction_errors(x, y, kwargs, text):
    with pytest.raises(ValueError) as info:
        UniInterpolator(x, y, **kwargs)
    assert str(info.value) == text


def test_nan_knot_passes_the_order_check():
    # A comparison with NaN is false, so the order test cannot refuse it.
    UniInterpolator(np.array([0.0, np.nan, 2.0]), np.zeros(3), "linear")


@pytest.mark.parametrize(
    "kwargs,exc,param",
    [
        ({"x": [0.0, 1.0]}, TypeError, "x"),
        ({"x": np.array([0, 1])}, TypeError, "x"),
        ({"x": np.zeros((2, 2))}, TypeError, "x"),
        ({"method": 3}, TypeError, "method"),
        ({"robust": 1}, TypeError, "robust"),
        ({"d": 2.0}, TypeError, "d"),
        ({"d": -1}, OverflowError, None),
        ({"extrap": None}, TypeError, "extrap"),
    ],
)
def test_argument_conversion(kwargs, exc, param):
    args = {"x": X4, "y": np.zeros(4), **kwargs}
    with pytest.raises(exc) as info:
        UniInterpolator(**args)
    if param is not None:
        assert str(info.value).startswith(f"argument '{param}': ")


@pytest.mark.parametrize(
    "method,stored",
    [("PCHIP", "pchip"), ("Fh", "fh"), ("Floater_Hormann", "floater_hormann"), ("LINEAR", "linear"),
     ("SpRaGuE", "sprague"),
     # The Kelvin sign (U+212A) lower-cases to an ASCII k.
     ("MA\u212aIMA", "makima")],
)
def test_method_names_are_lower_cased(method, stored):
    u = UniInterpolator(X6, np.zeros(6), method, extrap="CLAMP")
    assert u.__reduce__()[1][2] == stored
    assert u.__reduce__()[1][5] == "clamp"


@pytest.mark.parametrize("name", ["\u0130NTERP", "\u03a3\u0391\u03a3", "Stra\u00dfe", " pchip"])
def test_unknown_method_reports_the_unicode_lower_case(name):
    # Python's str.lower() applies the same full Unicode mapping (a capital
    # dotted I becomes i + combining dot, a final capital sigma the final
    # form); nothing is trimmed.
    with pytest.raises(ValueError) as info:
        UniInterpolator(X4, np.zeros(4), name)
    assert str(info.value) == f"Unknown method: {name.lower()}"


@pytest.mark.parametrize("method", ["pchip", "makima", "linear", "sprague", "fh", "floater_hormann"])
def test_degree_is_clamped_for_every_method(method):
    u = UniInterpolator(X6, np.zeros(6), method, d=10)
    assert u.__reduce__()[1][4] == 5


# ---- accessors and shapes ----

@pytest.mark.parametrize(
    "y,shape",
    [(np.arange(4.0), (7,)), (np.arange(4.0)[None, :], (1, 7)), (np.arange(12.0).reshape(3, 4), (3, 7))],
)
@pytest.mark.parametrize("method", ["linear", "pchip", "makima", "fh"])
def test_result_shapes_follow_y(y, shape, method):
    u = UniInterpolator(X4, y, method)
    t = np.linspace(-1.0, 4.0, 7)
    assert u.eval(t).shape == shape
    assert u.derivative(t).shape == shape
    assert u(t, deriv=1, sorted_hint=True).shape == shape
    assert u.eval(np.array([])).shape == shape[:-1] + (0,)


def test_zero_signals():
    for method in ["linear", "pchip", "makima", "sprague", "fh"]:
        u = UniInterpolator(X6, np.zeros((0, 6)), method)
        assert u.eval(np.array([0.5, 2.0])).shape == (0, 2)
        assert u.get_y().shape == (0, 6)
    assert UniInterpolator(X6, np.zeros((0, 6)), "pchip").get_slopes().shape == (0, 6)


def test_inputs_are_copied_in_any_layout():
    base = np.arange(40.0).reshape(5, 8)
    x_strided = np.arange(0.0, 16.0)[::2]  # 8 knots, a strided view
    u = UniInterpolator(x_strided, np.asfortranarray(base), "linear")
    np.testing.assert_array_equal(u.get_x(), x_strided)
    np.testing.assert_array_equal(u.get_y(), base)
    y_view = base[::2, 1::2]  # 3 x 4, strided both ways
    np.testing.assert_array_equal(UniInterpolator(X4, y_view, "linear").get_y(), y_view)
    np.testing.assert_array_equal(UniInterpolator(X4, base.T[1::2, 0], "linear").get_y(), base.T[1::2, 0])
    # The object keeps its own copies.
    x_owned, y_owned = np.arange(4.0), np.arange(4.0)
    u = UniInterpolator(x_owned, y_owned)
    x_owned[:] = 9.0
    y_owned[:] = 9.0
    np.testing.assert_array_equal(u.eval(np.array([1.5])), [1.5])


def test_get_y_and_get_slopes():
    y2 = np.array([[0.0, 1.0, 4.0, 9.0], [1.0, 1.0, 1.0, 1.0]])
    u1 = UniInterpolator(X4, y2[0], "pchip")
    u2 = UniInterpolator(X4, y2, "pchip")
    np.testing.assert_array_equal(u1.get_y(), y2[0])
    np.testing.assert_array_equal(u1.get_y(0), y2[0])
    np.testing.assert_array_equal(u2.get_y(), y2)
    np.testing.assert_array_equal(u2.get_y(1), y2[1])
    assert u1.get_slopes().shape == (4,)
    assert u2.get_slopes().shape == (2, 4)
    assert UniInterpolator(X4, y2[:1], "pchip").get_slopes().shape == (1, 4)
    np.testing.assert_array_equal(u2.get_slopes(1), np.zeros(4))
    np.testing.assert_array_equal(u2.get_slopes(0), u1.get_slopes())
    for call in [lambda: u1.get_y(1), lambda: u2.get_slopes(2), lambda: u1.get_slopes(1)]:
        with pytest.raises(ValueError, match="^signal index out of range$"):
            call()
    with pytest.raises(OverflowError):
        u1.get_y(-1)


@pytest.mark.parametrize("method", ["linear", "sprague", "fh"])
def test_get_slopes_is_none_without_hermite_slopes(method):
    u = UniInterpolator(X6, np.zeros(6), method)
    assert u.get_slopes() is None
    assert u.get_slopes(99) is None  # converted but not range-checked
    with pytest.raises(TypeError, match="^argument 'signal': "):
        u.get_slopes("0")


def test_two_knots_give_the_secant_as_both_slopes():
    x = np.array([1.0, 3.0])
    y = np.array([[2.0, 6.0], [1.0, 0.0]])
    for method in ["pchip", "makima"]:
        np.testing.assert_array_equal(UniInterpolator(x, y, method).get_slopes(), [[2.0, 2.0], [-0.5, -0.5]])


# ---- pickling ----

@pytest.fixture
def picklable(monkeypatch):
    """Give the submodule an importable home, as the package does for pickling."""
    monkeypatch.setitem(sys.modules, UniInterpolator.__module__, _interpolate)


def test_reduce_gives_the_stored_arguments():
    u = UniInterpolator(X4, np.array([1.0, 2.0, 0.0, 5.0]), "FH", True, 10, "CLAMP")
    cls, args = u.__reduce__()
    assert cls is UniInterpolator
    assert args[2:] == ("fh", True, 3, "clamp")
    assert isinstance(args[3], bool) and isinstance(args[4], int)
    np.testing.assert_array_equal(args[0], X4)
    assert args[1].shape == (4,)
    t = np.linspace(-1.0, 4.0, 11)
    np.testing.assert_array_equal(cls(*args).eval(t), u.eval(t))


@pytest.mark.parametrize(
    "method,y,extrap",
    [("pchip", np.sin(X6), "linear"), ("makima", np.vstack([np.sin(X6), X6**2]), "clamp"),
     ("sprague", np.cos(X6)[None, :], "error"), ("floater_hormann", np.exp(-X6), "linear"),
     ("linear", np.zeros((0, 6)), "clamp")],
)
def test_pickle_round_trip(picklable, method, y, extrap):
    u = UniInterpolator(X6, y, method, robust=True, d=2, extrap=extrap)
    v = pickle.loads(pickle.dumps(u))
    assert type(v) is UniInterpolator
    t = np.linspace(0.0, 5.0, 23)
    for a, b in [(u.eval(t), v.eval(t)), (u.derivative(t), v.derivative(t)), (u.get_y(), v.get_y())]:
        assert a.shape == b.shape
        np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))
    assert u.__reduce__()[1][2:] == v.__reduce__()[1][2:]

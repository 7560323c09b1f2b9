"""Transparent-ambient sanitiser and the non-uniform derivative (test hooks)."""
import numpy as np
import pytest

from quorvel import _testhooks as hooks

EXPLANATION = (
    "Its absorption has been dropped -- the stack is solved with a transparent ambient of index Re(n[0]). "
    "Reflectance is not defined against an absorbing ambient: R = |r|^2 stops being an energy ratio (R + T "
    "climbs past 1), and at oblique incidence the transverse wavevector goes complex, so a real angle of "
    "incidence no longer identifies one incident wave. The results are therefore the transparent-ambient "
    "values; attenuation along the path through the ambient is not included. Put the absorbing medium on the "
    "substrate side (fully supported) if you need it carried."
)


def test_sanitiser_leaves_real_ambients_alone():
    assert hooks.sanitize_incident_index(np.array([1.0, 1.33, 1.5], complex)) is None
    assert hooks.sanitize_incident_index(np.array([], complex)) is None


def test_sanitiser_drops_absorption_with_warning():
    row, text = hooks.sanitize_incident_index(np.array([1.0 + 0j, 1.5 + 0.02j, 1.5 - 0.03j]))
    np.testing.assert_array_equal(row, [1.0, 1.5, 1.5])
    assert (row.imag == 0).all()
    assert text == ("the incident medium (layer 0) is absorbing at 2 of 3 wavelengths (first at index 1: "
                    "1.5+0.02i; largest |Im(n)| = 3e-2). " + EXPLANATION)


def test_sanitiser_nan_counts_but_not_largest():
    row, text = hooks.sanitize_incident_index(np.array([1.0 + 1j * np.nan, 1.2 + 0.5j]))
    assert "absorbing at 2 of 2 wavelengths (first at index 0:" in text
    assert "largest |Im(n)| = 5e-1)" in text


def test_grad_nonuniform():
    x = np.array([0.0, 1.0, 3.0, 4.0])
    y = x**2  # the three-point formula is exact for quadratics inside
    np.testing.assert_allclose(hooks.grad_nonuniform(y, x), [1.0, 2.0, 6.0, 7.0], rtol=1e-15)
    xu = np.linspace(0, 1, 6)
    yu = np.sin(xu)
    g = hooks.grad_nonuniform(yu, xu)
    np.testing.assert_allclose(g[1:-1], (yu[2:] - yu[:-2]) / (xu[2:] - xu[:-2]), rtol=1e-13)
    assert g[0] == (yu[1] - yu[0]) / (xu[1] - xu[0])
    assert list(hooks.grad_nonuniform(np.array([3.0]), np.array([1.0]))) == [0.0]
    assert len(hooks.grad_nonuniform(np.array([]), np.array([]))) == 0
    with pytest.raises(BaseException, match="index out of bounds"):
        hooks.grad_nonuniform(np.ones(3), np.ones(2))

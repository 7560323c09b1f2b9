"""Bradford chromatic adaptation against colour-science's Bradford CAT, and
the equal-white, clipping and degenerate-white rules."""

import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

from quorvel._quorvel import _color as C

# colour-science inverts the cone matrix at run time while the engine uses the
# stored inverse; the two differ in the last bits only.
RTOL = 1e-12

D65 = np.array([0.9504559270516716, 1.0, 1.0890577507598784])
D50 = np.array([0.9642956764295677, 1.0, 0.8251046025104605])
A = np.array([1.0985, 1.0, 0.35585])


@pytest.fixture(scope="module")
def xyz():
    rng = np.random.default_rng(2)
    return np.ascontiguousarray(rng.uniform(0.01, 1.0, (100, 3)))


@pytest.mark.parametrize("src, dst", [(D65, D50), (D50, D65), (A, D65), (D65, A * 80)])
def test_adaptation_against_colour(xyz, src, dst):
    expected = colour.adaptation.chromatic_adaptation_VonKries(xyz, src, dst, transform="Bradford")
    np.testing.assert_allclose(C.chromatic_adaptation_VonKries(xyz, src, dst, False), expected, rtol=RTOL, atol=1e-15)
    m = C.calc_transform_matrix(src, dst)
    assert m.shape == (3, 3) and m.flags.c_contiguous
    col = colour.adaptation.matrix_chromatic_adaptation_VonKries(src, dst, transform="Bradford")
    np.testing.assert_allclose(m, col.T, rtol=RTOL, atol=1e-15)
    np.testing.assert_allclose(xyz @ m, expected, rtol=RTOL, atol=1e-15)


def test_white_maps_to_white_and_matrix_first_row():
    np.testing.assert_allclose(C.chromatic_adaptation_VonKries(D65.reshape(1, 3), D65, D50)[0], D50, rtol=1e-12)
    m = C.calc_transform_matrix(C.REF_WHITE_D65, C.REF_WHITE_D50)
    np.testing.assert_allclose(m[0], [1.048, 0.030, -0.009], atol=1e-3)
    assert np.max(np.abs(C.calc_transform_matrix(D65, D65) - np.eye(3))) < 1e-15


def test_equal_whites_copy_rows_bit_for_bit(xyz):
    out = C.chromatic_adaptation_VonKries(xyz, D65, D65, clip_negative=False)
    np.testing.assert_array_equal(out.view(np.uint64), xyz.view(np.uint64))
    within = C.chromatic_adaptation_VonKries(xyz, D65, D65 * (1 + 5e-6), clip_negative=False)
    np.testing.assert_array_equal(within, xyz)
    apart = D65.copy()
    apart[2] *= 1 + 1e-4
    assert not np.array_equal(C.chromatic_adaptation_VonKries(xyz, D65, apart, clip_negative=False), xyz)


def test_clip_negative_threshold():
    rows = np.array([[-0.5, -5e-7, -1e-6]])
    np.testing.assert_array_equal(C.chromatic_adaptation_VonKries(rows, D65, D65), [[0.0, -5e-7, -1e-6]])
    np.testing.assert_array_equal(C.chromatic_adaptation_VonKries(rows, D65, D65, clip_negative=False), rows)
    adapted = C.chromatic_adaptation_VonKries(np.array([[-0.5, 0.2, 0.1]]), D65, D50)
    assert adapted[0, 0] == 0.0


def test_degenerate_whites():
    x = np.array([[0.2, 0.3, 0.4]])
    zero_src = C.chromatic_adaptation_VonKries(x, [0.0, 0.0, 0.0], D65, clip_negative=False)
    assert np.all(np.isfinite(zero_src))
    nan_src = C.chromatic_adaptation_VonKries(x, [np.nan] * 3, D65)
    np.testing.assert_array_equal(nan_src, x)
    partly = C.chromatic_adaptation_VonKries(x, [np.nan, 1.0, 1.0], [1.0, 1.0, 2.0])
    assert np.all(np.isnan(partly))
    assert C.chromatic_adaptation_VonKries(np.zeros((0, 3)), D65, D50).shape == (0, 3)


def test_argument_errors():
    x = np.array([[0.2, 0.3, 0.4]])
    with pytest.raises(ValueError) as e:
        C.chromatic_adaptation_VonKries(x, [1.0, 1.0], D65)
    assert str(e.value) == "expected a sequence of length 3 (got 2)"
    with pytest.raises(TypeError, match="^argument 'dst_white': "):
        C.chromatic_adaptation_VonKries(x, D65, None)
    with pytest.raises(TypeError, match="^argument 'clip_negative': "):
        C.chromatic_adaptation_VonKries(x, D65, D50, 1)
    with pytest.raises(TypeError, match="^argument 'src_white': "):
        C.calc_transform_matrix("abc", D50)

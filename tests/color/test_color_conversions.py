"""XYZ-family, sRGB and Oklab conversions against colour-science (the
independent answer where the definitions agree) and against NumPy with the
4-decimal sRGB matrices, plus the guard and branch cases of each formula."""

import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

from quorvel._quorvel import _color as C

# Same formulas evaluated in a different order: agreement to rounding.
RTOL = 1e-12
# Absolute floor for components that are zero in exact arithmetic (a*, b* of
# greys): rounding of quantities of order 100.
ATOL = 1e-12

D65 = np.array([0.9504559270516716, 1.0, 1.0890577507598784])
D50 = np.array([0.9642956764295677, 1.0, 0.8251046025104605])
WHITES = {"D65": D65, "D50": D50, "A": np.array([1.0985, 1.0, 0.35585])}

# Forward sRGB matrix (linear sRGB -> XYZ) and its 4-decimal inverse.
M_FWD = np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]])
M_INV = np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]])


@pytest.fixture(scope="module")
def xyz():
    """Positive XYZ rows spread over the gamut, plus the white and a dark row on the linear branch."""
    rng = np.random.default_rng(7)
    rows = rng.uniform(0.001, 1.0, (200, 3)) * np.array([0.95, 1.0, 1.09])
    return np.ascontiguousarray(np.vstack([rows, D65, [0.001, 0.002, 0.003]]))


def xy_of(white):
    return colour.XYZ_to_xy(white)


def close(actual, expected, atol=ATOL):
    np.testing.assert_allclose(actual, expected, rtol=RTOL, atol=atol)


@pytest.mark.parametrize("white", list(WHITES))
@pytest.mark.parametrize("space", ["Lab", "Luv"])
def test_lab_and_luv_against_colour(xyz, white, space):
    w = WHITES[white]
    to_space, from_space = getattr(C, f"XYZ_to_{space}"), getattr(C, f"{space}_to_XYZ")
    out = to_space(xyz, w)
    close(out, getattr(colour, f"XYZ_to_{space}")(xyz, xy_of(w)))
    close(from_space(out, w), getattr(colour, f"{space}_to_XYZ")(out, xy_of(w)), atol=1e-14)


@pytest.mark.parametrize("white", list(WHITES))
def test_uvw_against_colour_on_its_0_100_scale(xyz, white):
    w = WHITES[white]
    uvw = C.XYZ_to_UVW(xyz, w)
    close(uvw, colour.XYZ_to_UVW(xyz * 100, xy_of(w)))
    close(C.UVW_to_XYZ(uvw, w) * 100, colour.UVW_to_XYZ(uvw, xy_of(w)), atol=1e-12)


def close_lch(actual, expected):
    # Hue is ill-conditioned at small chroma: compare it as the arc C * dh.
    close(actual[:, :2], expected[:, :2])
    dh = (actual[:, 2] - expected[:, 2] + 180.0) % 360.0 - 180.0
    np.testing.assert_allclose(expected[:, 1] * np.radians(dh), 0.0, atol=100 * RTOL)


def test_lch_against_colour(xyz):
    lab = C.XYZ_to_Lab(xyz)
    lch = C.Lab_to_LCHab(lab)
    close_lch(lch, colour.Lab_to_LCHab(lab))
    close(C.LCHab_to_Lab(lch), colour.LCHab_to_Lab(lch))


def test_xyy_ucs_and_chromaticities_against_colour(xyz):
    close(C.XYZ_to_xyY(xyz), colour.XYZ_to_xyY(xyz))
    xyy = C.XYZ_to_xyY(xyz)
    close(C.xyY_to_XYZ(xyy), colour.xyY_to_XYZ(xyy))
    ucs = C.XYZ_to_UCS(xyz)
    close(ucs, colour.XYZ_to_UCS(xyz))
    close(C.UCS_to_XYZ(ucs), colour.UCS_to_XYZ(ucs))
    uv = C.XYZ_to_UCS_uv(xyz)
    close(uv, colour.UCS_to_uv(ucs))
    close(C.UCS_uv_to_xy(uv), colour.UCS_uv_to_xy(uv))
    uvp = colour.xy_to_Luv_uv(colour.XYZ_to_xy(xyz))
    close(C.Luv_uv_to_xy(np.ascontiguousarray(uvp)), colour.Luv_uv_to_xy(uvp))


def test_white_point_uv1960():
    u, v = C.white_point_uv1960(D65)
    assert isinstance(u, float) and isinstance(v, float)
    d = D65[0] + 15 * D65[1] + 3 * D65[2]
    close([u, v], [4 * D65[0] / d, 6 * D65[1] / d])
    close([u, v], colour.xy_to_UCS_uv(xy_of(D65)))
    assert C.white_point_uv1960([0.0, 0.0, 0.0]) == (0.0, 0.0)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 4\)$"):
        C.white_point_uv1960([1, 1, 1, 1])


def test_oklab_against_colour(xyz):
    ok = C.XYZ_to_Oklab(xyz)
    close(ok, colour.XYZ_to_Oklab(xyz))
    close(C.Oklab_to_XYZ(ok), colour.Oklab_to_XYZ(ok), atol=1e-14)


def decode(c):
    return np.where(c <= 0.04045, c / 12.92, ((np.maximum(c, 0.04045) + 0.055) / 1.055) ** 2.4)


def encode(v):
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * np.abs(v) ** 0.4166666666666667 - 0.055)


@pytest.fixture(scope="module")
def rgb():
    rng = np.random.default_rng(11)
    inside = rng.uniform(0, 1, (200, 3))
    outside = rng.uniform(-0.5, 1.5, (50, 3))
    return np.ascontiguousarray(np.vstack([inside, outside, [[0.04045, 0.0, 1.0]]]))


def test_srgb_against_numpy_with_the_4_decimal_matrices(rgb):
    # Expected: the sRGB transfer functions and matrices written out in NumPy.
    close(C.sRGB_to_XYZ(rgb), decode(np.clip(rgb, 0, 1)) @ M_FWD.T, atol=1e-15)
    close(C.sRGB_to_XYZ(rgb, clip=False), decode(rgb) @ M_FWD.T, atol=1e-15)
    xyz = C.sRGB_to_XYZ(rgb, clip=False) * 1.1
    close(C.XYZ_to_sRGB(xyz), encode(np.clip(xyz @ M_INV.T, 0, 1)), atol=1e-15)
    close(C.XYZ_to_sRGB(xyz, False), encode(xyz @ M_INV.T), atol=1e-15)


def test_srgb_pipelines_compose_the_numpy_sRGB_with_colour_spaces(rgb):
    xyz = decode(np.clip(rgb, 0, 1)) @ M_FWD.T
    xy65 = xy_of(D65)
    close(C.sRGB_to_Lab(rgb), colour.XYZ_to_Lab(xyz, xy65))
    close_lch(C.sRGB_to_LCHab(rgb), colour.Lab_to_LCHab(colour.XYZ_to_Lab(xyz, xy65)))
    close(C.sRGB_to_Luv(rgb), colour.XYZ_to_Luv(xyz, xy65))
    nonblack = xyz.sum(axis=1) > 1e-12
    close(C.sRGB_to_xyY(rgb)[nonblack], colour.XYZ_to_xyY(xyz[nonblack]))
    lab = colour.XYZ_to_Lab(xyz, xy65)
    expected = encode(np.clip(colour.Lab_to_XYZ(lab, xy65) @ M_INV.T, 0, 1))
    close(C.Lab_to_sRGB(lab), expected, atol=1e-12)
    close(C.LCHab_to_sRGB(colour.Lab_to_LCHab(lab)), expected, atol=1e-12)
    close(C.Luv_to_sRGB(C.sRGB_to_Luv(rgb)), encode(np.clip(xyz @ M_INV.T, 0, 1)), atol=1e-12)
    close(C.xyY_to_sRGB(C.sRGB_to_xyY(rgb)), encode(np.clip(xyz @ M_INV.T, 0, 1)), atol=1e-12)


def test_srgb_oklab_routes_against_colour(rgb):
    # colour's Oklab uses the same LMS matrices; the sRGB side is the NumPy one.
    lin = decode(np.clip(rgb, 0, 1))
    lms = lin @ np.array([[0.4122214708, 0.5363325363, 0.0514459929],
                          [0.2119034982, 0.6806995451, 0.1073969566],
                          [0.0883024619, 0.2817188376, 0.6299787005]]).T
    m2 = np.array([[0.2104542553, 0.793617785, -0.0040720468],
                   [1.9779984951, -2.428592205, 0.4505937099],
                   [0.0259040371, 0.7827717662, -0.808675766]])
    ok = np.cbrt(lms) @ m2.T
    close(C.sRGB_to_Oklab(rgb), ok, atol=1e-15)
    back = C.Oklab_to_sRGB(ok)
    close(back, np.clip(rgb, 0, 1), atol=1e-7)


def test_clip_absolute():
    out = C.clip_absolute(np.array([[-0.5, 0.5, 1.5], [np.nan, 0.0, 1.0]]))
    np.testing.assert_array_equal(out[0], [0.0, 0.5, 1.0])
    assert np.isnan(out[1, 0]) and out[1, 1] == 0.0 and out[1, 2] == 1.0


# Branch points and guards, each with its closed-form answer.
def test_lab_branch_points_and_black():
    np.testing.assert_array_equal(C.XYZ_to_Lab(np.zeros((1, 3))), [[0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(C.XYZ_to_Lab(D65.reshape(1, 3)), [[100.0, 0.0, 0.0]])
    np.testing.assert_array_equal(C.XYZ_to_Lab(D50.reshape(1, 3), D50), [[100.0, 0.0, 0.0]])
    np.testing.assert_array_equal(C.Lab_to_XYZ(np.array([[100.0, 0.0, 0.0]])), [D65])
    # (8 + 16) / 116 is exactly delta = 6/29: the linear branch, Y = 8 / kappa.
    assert C.Lab_to_XYZ(np.array([[8.0, 0.0, 0.0]]))[0, 1] == 8 / (24389 / 27)
    # Y/Yw exactly epsilon = 216/24389 takes the linear branch too: L* = kappa
    # epsilon = 8 exactly (the cube-root branch rounds to 8.000000000000004).
    assert C.XYZ_to_Lab(np.array([[0.0, 216 / 24389, 0.0]]))[0, 0] == 8.0
    assert np.all(np.isfinite(C.XYZ_to_Lab(np.array([[-0.1, -0.2, -0.3]]))))
    assert np.isinf(C.XYZ_to_Lab(np.array([[0.2, 0.3, 0.4]]), [0.0, 1.0, 1.0])[0, 1])


def test_lch_hue_range_and_signs():
    out = C.Lab_to_LCHab(np.array([[50.0, 0.0, 0.0], [50.0, -1.0, -0.0], [50.0, 1.0, -1e-300]]))
    np.testing.assert_array_equal(out[0], [50.0, 0.0, 0.0])
    assert out[1, 2] == 180.0
    assert out[2, 2] == 360.0
    back = C.LCHab_to_Lab(np.array([[50.0, -10.0, 400.0]]))
    close(back, [[50.0, -10.0 * np.cos(np.radians(400.0)), -10.0 * np.sin(np.radians(400.0))]])


def test_xyy_and_luv_guards():
    np.testing.assert_array_equal(C.XYZ_to_xyY(np.array([[0.0, 0.0, 0.0], [-0.5, -0.3, -0.2]])), np.zeros((2, 3)))
    np.testing.assert_array_equal(C.xyY_to_XYZ(np.array([[0.3, 0.0, 0.7]])), [[0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(np.abs(C.XYZ_to_Luv(np.zeros((1, 3)))), [[0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(C.Luv_to_XYZ(np.zeros((1, 3))), [[0.0, 0.0, 0.0]])
    out = C.Luv_to_XYZ(np.array([[-5.0, 0.0, 0.0]]))
    assert out[0, 0] == 0.0 and out[0, 2] == 0.0 and out[0, 1] == -5.0 / (24389 / 27)
    np.testing.assert_array_equal(C.UCS_uv_to_xy(np.array([[0.0, 0.5]])), [[0.0, 0.0]])
    np.testing.assert_array_equal(C.Luv_uv_to_xy(np.array([[0.0, 0.75]])), [[0.0, 0.0]])


def test_uvw_black_negative_and_round_trip():
    uw, vw = C.white_point_uv1960(D65)
    black = C.XYZ_to_UVW(np.zeros((1, 3)))
    close(black, [[13 * -17.0 * -uw, 13 * -17.0 * -vw, -17.0]])
    assert np.all(np.isnan(C.XYZ_to_UVW(np.array([[0.1, -0.1, 0.1]]))))
    np.testing.assert_array_equal(C.UVW_to_XYZ(black), np.zeros((1, 3)))
    x = np.array([[0.3, 0.2, 0.1], [0.9, 0.95, 1.0]])
    close(C.UVW_to_XYZ(C.XYZ_to_UVW(x)), x)


def test_srgb_edge_values():
    white = C.sRGB_to_XYZ(np.ones((1, 3)))
    close(white, [[0.9505, 1.0, 1.089]], atol=1e-15)
    np.testing.assert_array_equal(C.XYZ_to_sRGB(np.array([[0.9505, 1.0, 1.089]])), np.full((1, 3), 1.055 - 0.055))
    d65 = C.XYZ_to_sRGB(D65.reshape(1, 3))[0]
    assert d65[1] == d65[2] == 1.055 - 0.055 and 0.999 < d65[0] < d65[1]
    clipped = C.sRGB_to_XYZ(np.array([[2.0, -1.0, 0.5]]))
    np.testing.assert_array_equal(clipped, C.sRGB_to_XYZ(np.array([[1.0, 0.0, 0.5]])))
    # Thresholds take the linear branch.
    assert C.sRGB_to_XYZ(np.array([[0.04045, 0.0, 0.0]]))[0, 1] == 0.2126 * (0.04045 / 12.92)
    x = 0.0031308 / 3.2406
    assert 3.2406 * x == 0.0031308  # the red row then reads the encode threshold exactly
    assert C.XYZ_to_sRGB(np.array([[x, 0.0, 0.0]]), clip=False)[0, 0] == 12.92 * 0.0031308
    neg = C.XYZ_to_sRGB(np.array([[-0.1, 0.0, 0.0]]), clip=False)[0]
    assert neg[0] == 12.92 * (3.2406 * -0.1) and neg[2] == 12.92 * (0.0557 * -0.1)
    np.testing.assert_array_equal(C.Lab_to_sRGB(np.array([[100.0, 0.0, 0.0]])), C.XYZ_to_sRGB(D65.reshape(1, 3)))
    lab_white = C.sRGB_to_Lab(np.ones((1, 3)))[0]
    assert lab_white[0] == pytest.approx(100.0, abs=1e-12) and 0.001 < abs(lab_white[1]) < 0.02


def test_oklab_edge_values():
    np.testing.assert_array_equal(C.XYZ_to_Oklab(np.zeros((1, 3))), np.zeros((1, 3)))
    np.testing.assert_array_equal(C.sRGB_to_Oklab(np.zeros((1, 3))), np.zeros((1, 3)))
    assert np.all(np.isfinite(C.XYZ_to_Oklab(np.array([[-0.2, 0.1, 0.1]]))))
    w = C.XYZ_to_Oklab(D65.reshape(1, 3))[0]
    assert abs(w[0] - 1) < 2e-6 and abs(w[1]) < 2e-4 and abs(w[2]) < 2e-4
    one = C.sRGB_to_Oklab(np.ones((1, 3)))[0]
    assert abs(one[0] - 1) < 1e-8 and np.all(np.abs(one[1:]) < 1e-7)
    np.testing.assert_allclose(C.Oklab_to_XYZ(np.array([[1.0, 0.0, 0.0]]))[0], [0.950, 1.000, 1.088], atol=1e-3)
    out = C.Oklab_to_sRGB(np.array([[0.7, 0.4, 0.0]]))[0]
    assert out[0] == 1.055 - 0.055 and out[1] == 0.0 and 0.5 < out[2] < 0.65


def test_sRGB_luv_uses_the_d65_chromaticity():
    # The fixed (u', v') of the sRGB pipelines is that of the D65 constant.
    x = np.array([[0.3, 0.4, 0.2]])
    np.testing.assert_array_equal(C.sRGB_to_Luv(x), C.XYZ_to_Luv(C.sRGB_to_XYZ(x)))

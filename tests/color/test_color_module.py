"""The `_color` module frame: registration order, reference whites, the batch
checks and their texts, and the shared argument conversions."""

import inspect

import numpy as np
import pytest

from quorvel._quorvel import _color as C

FUNCTIONS = [
    "sRGB_to_XYZ", "XYZ_to_sRGB", "XYZ_to_Lab", "Lab_to_XYZ", "sRGB_to_Lab", "Lab_to_sRGB",
    "sRGB_to_LCHab", "LCHab_to_sRGB", "sRGB_to_Luv", "Luv_to_sRGB", "sRGB_to_xyY", "xyY_to_sRGB",
    "clip_absolute", "set_strict_ieee", "XYZ_to_xyY", "xyY_to_XYZ", "Lab_to_LCHab", "LCHab_to_Lab",
    "XYZ_to_Luv", "Luv_to_XYZ", "XYZ_to_Oklab", "Oklab_to_XYZ", "sRGB_to_Oklab", "Oklab_to_sRGB",
    "white_point_uv1960", "XYZ_to_UVW", "UVW_to_XYZ", "XYZ_to_UCS", "UCS_to_XYZ", "XYZ_to_UCS_uv",
    "Luv_uv_to_xy", "UCS_uv_to_xy", "chromatic_adaptation_VonKries", "calc_transform_matrix",
    "delta_E_CIE2000", "delta_E_CIE1976", "delta_E_CIE1994", "delta_E_CMC", "delta_E_DIN99",
    "spectral_to_sRGB", "parse_cie_tables", "cie_xyz_triplet",
]

# The stored reference whites (D65 and D50 chromaticities at Y = 1).
D65 = (0.9504559270516716, 1.0, 1.0890577507598784)
D50 = (0.9642956764295677, 1.0, 0.8251046025104605)

# Every one-batch function, its batch parameter and its column count.
BATCH3 = [
    ("sRGB_to_XYZ", "rgb"), ("XYZ_to_sRGB", "xyz"), ("XYZ_to_Lab", "xyz"), ("Lab_to_XYZ", "lab"),
    ("sRGB_to_Lab", "srgb"), ("Lab_to_sRGB", "lab"), ("sRGB_to_LCHab", "srgb"), ("LCHab_to_sRGB", "lch"),
    ("sRGB_to_Luv", "srgb"), ("Luv_to_sRGB", "luv"), ("sRGB_to_xyY", "srgb"), ("xyY_to_sRGB", "xyy"),
    ("clip_absolute", "rgb"), ("XYZ_to_xyY", "xyz"), ("xyY_to_XYZ", "xyy"), ("Lab_to_LCHab", "lab"),
    ("LCHab_to_Lab", "lch"), ("XYZ_to_Luv", "xyz"), ("Luv_to_XYZ", "luv"), ("XYZ_to_Oklab", "xyz"),
    ("Oklab_to_XYZ", "lab"), ("sRGB_to_Oklab", "rgb"), ("Oklab_to_sRGB", "lab"), ("XYZ_to_UVW", "xyz"),
    ("UVW_to_XYZ", "uvw"), ("XYZ_to_UCS", "xyz"), ("UCS_to_XYZ", "ucs"), ("XYZ_to_UCS_uv", "xyz"),
]
BATCH2 = [("Luv_uv_to_xy", "uvp"), ("UCS_uv_to_xy", "uv")]
WITH_ILLUMINANT = ["XYZ_to_Lab", "Lab_to_XYZ", "XYZ_to_Luv", "Luv_to_XYZ", "XYZ_to_UVW", "UVW_to_XYZ"]

NOT_C3 = "Input array must be C-contiguous. (Call np.ascontiguousarray() first)"
NOT_C2 = "Input array must be C-contiguous."


def test_all_lists_constants_functions_then_class():
    assert C.__all__ == ["REF_WHITE_D65", "REF_WHITE_D50"] + FUNCTIONS + ["PhotometryEngine"]
    assert len(FUNCTIONS) == 42


@pytest.mark.parametrize("name, value", [("REF_WHITE_D65", D65), ("REF_WHITE_D50", D50)])
def test_reference_whites_are_writable_float64_triples(name, value):
    w = getattr(C, name)
    assert w.dtype == np.float64 and w.shape == (3,) and w.flags.writeable
    assert tuple(w.tolist()) == value


def test_writing_the_constant_leaves_default_d65_unchanged():
    before = C.XYZ_to_Lab(np.array([[0.3, 0.4, 0.5]]))
    saved = C.REF_WHITE_D65.copy()
    try:
        C.REF_WHITE_D65[:] = [0.5, 0.5, 0.5]
        np.testing.assert_array_equal(C.XYZ_to_Lab(np.array([[0.3, 0.4, 0.5]])), before)
    finally:
        C.REF_WHITE_D65[:] = saved


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_carry_signature_and_doc(name):
    fn = getattr(C, name)
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert fn.__doc__


@pytest.mark.parametrize("name, param", BATCH3)
def test_batch3_shape_layout_and_type_checks(name, param):
    fn = getattr(C, name)
    wide = np.arange(12.0).reshape(3, 4) / 20
    with pytest.raises(ValueError, match=r"^Expected an \(N, 3\) float64 array$"):
        fn(wide)
    for bad in (wide[:, :3], wide[::-1, :3].copy()[::-1], np.asfortranarray(wide[:, :3])):
        with pytest.raises(ValueError) as e:
            fn(bad)
        assert str(e.value) == NOT_C3
    # One row cut from a wider array only needs adjacent entries.
    assert fn(wide[:1, :3]).shape[0] == 1
    for bad in (np.array([0.1, 0.2, 0.3]), [[0.1, 0.2, 0.3]], np.ones((2, 3), np.float32), np.ones((2, 3), int)):
        with pytest.raises(TypeError, match=f"^argument '{param}': "):
            fn(bad)
    # Byte-swapped float64 would be read as garbage: refused by dtype.
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        fn(np.ones((2, 3), ">f8"))


@pytest.mark.parametrize("name, param", BATCH2)
def test_batch2_shape_layout_and_type_checks(name, param):
    fn = getattr(C, name)
    with pytest.raises(ValueError, match=r"^Expected an \(N, 2\) float64 array$"):
        fn(np.zeros((2, 3)))
    wide = np.ones((3, 3)) * 0.2
    with pytest.raises(ValueError) as e:
        fn(wide[:, :2])
    assert str(e.value) == NOT_C2
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        fn(np.array([0.2, 0.3]))


@pytest.mark.parametrize("name, cols", [(n, 2 if n == "XYZ_to_UCS_uv" else 3) for n, _ in BATCH3] + [(n, 2) for n, _ in BATCH2])
def test_empty_batch_gives_empty_result(name, cols):
    fn = getattr(C, name)
    inp = np.zeros((0, 2 if name in dict(BATCH2) else 3))
    out = fn(inp)
    assert out.shape == (0, cols) and out.dtype == np.float64


def test_result_is_new_c_ordered_array():
    x = np.array([[0.2, 0.3, 0.4], [0.1, 0.1, 0.1]])
    for fn, cols in ((C.XYZ_to_xyY, 3), (C.XYZ_to_UCS_uv, 2), (C.chromatic_adaptation_VonKries, 3)):
        out = fn(x) if cols == 2 or fn is C.XYZ_to_xyY else fn(x, D65, D50)
        assert out.shape == (2, cols) and out.dtype == np.float64
        assert out.flags.c_contiguous and out.flags.writeable
        assert not np.shares_memory(out, x)
    # Even when the conversion is the identity (equal whites copy the rows).
    same = C.chromatic_adaptation_VonKries(x, D65, D65)
    assert not np.shares_memory(same, x)
    same[:] = -1.0
    assert x[0, 0] == 0.2


@pytest.mark.parametrize("name", WITH_ILLUMINANT)
def test_illuminant_forms(name):
    fn = getattr(C, name)
    x = np.array([[0.3, 0.4, 0.5], [0.05, 0.02, 0.9]])
    ref = fn(x, np.array(D50))
    for form in (list(D50), tuple(D50), C.REF_WHITE_D50):
        np.testing.assert_array_equal(fn(x, illuminant=form), ref)
    np.testing.assert_array_equal(fn(x, None), fn(x))
    np.testing.assert_array_equal(fn(x, D65), fn(x))
    with pytest.raises(ValueError) as e:
        fn(x, [1.0, 1.0])
    assert str(e.value) == "expected a sequence of length 3 (got 2)"
    for bad in (1.0, {"a": 1}, [1.0, "x", 1.0]):
        with pytest.raises(TypeError, match="^argument 'illuminant': "):
            fn(x, bad)
    # Optional arguments are converted before the batch's shape is checked.
    with pytest.raises(ValueError, match="got 2"):
        fn(np.zeros((2, 4)), [1.0, 1.0])


@pytest.mark.parametrize("name", ["sRGB_to_XYZ", "XYZ_to_sRGB"])
def test_clip_is_a_strict_bool(name):
    fn = getattr(C, name)
    x = np.array([[0.5, 0.5, 0.5]])
    fn(x, np.True_)
    for bad in (1, 0, None):
        with pytest.raises(TypeError, match="^argument 'clip': "):
            fn(x, clip=bad)


def test_set_strict_ieee_is_a_noop_taking_a_bool():
    assert C.set_strict_ieee() is None
    assert C.set_strict_ieee(False) is None
    assert C.set_strict_ieee(enabled=np.False_) is None
    with pytest.raises(TypeError, match="^argument 'enabled': "):
        C.set_strict_ieee(1)
    assert "IEEE-754" in C.set_strict_ieee.__doc__


Z = np.zeros((1, 3))


# The wording Python gives a def of the same signature (positional arguments
# counted as the templates of the binder say: "takes {} positional arguments").
@pytest.mark.parametrize("call, text", [
    (lambda: C.XYZ_to_Lab(), "XYZ_to_Lab() missing 1 required positional argument: 'xyz'"),
    (lambda: C.XYZ_to_Lab(illuminant=None), "XYZ_to_Lab() missing 1 required positional argument: 'xyz'"),
    (lambda: C.calc_transform_matrix(), "calc_transform_matrix() missing 2 required positional arguments: "
                                        "'src_white' and 'dst_white'"),
    (lambda: C.spectral_to_sRGB(np.ones(1), cmfs=Z),
     "spectral_to_sRGB() missing 2 required positional arguments: 'illum' and 'interval'"),
    (lambda: C.chromatic_adaptation_VonKries(),
     "chromatic_adaptation_VonKries() missing 3 required positional arguments: 'xyz', 'src_white', and 'dst_white'"),
    (lambda: C.XYZ_to_Lab(Z, None, None), "XYZ_to_Lab() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: C.calc_transform_matrix(1, 2, 3), "calc_transform_matrix() takes 2 positional arguments but 3 were given"),
    (lambda: C.set_strict_ieee(True, True), "set_strict_ieee() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: C.XYZ_to_Lab(Z, white=None), "XYZ_to_Lab() got an unexpected keyword argument 'white'"),
    (lambda: C.XYZ_to_Lab(Z, xyz=Z), "XYZ_to_Lab() got multiple values for argument 'xyz'"),
    (lambda: C.PhotometryEngine(np.ones(2)), "PhotometryEngine() missing 1 required positional argument: 'v_scotopic'"),
    (lambda: C.PhotometryEngine(np.ones(2), np.ones(2)).calculate_sp_ratio(np.ones(2)),
     "calculate_sp_ratio() missing 1 required positional argument: 'interval'"),
])
def test_argument_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_keywords_bind_like_positionals():
    np.testing.assert_array_equal(C.XYZ_to_Lab(xyz=Z, illuminant=None), [[0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(C.XYZ_to_Lab(illuminant=C.REF_WHITE_D50, xyz=Z), C.XYZ_to_Lab(Z, C.REF_WHITE_D50))


def test_docstrings_quoted_exactly():
    assert C.sRGB_to_XYZ.__doc__ == (
        "Batch sRGB (gamma-encoded, N\u00d73) to CIE XYZ. `clip` clamps inputs to [0, 1] first (default true).")
    assert C.XYZ_to_Lab.__doc__ == "Batch CIE XYZ to CIELAB. `illuminant` reference white, defaults to D65."
    assert C.calc_transform_matrix.__doc__.startswith(
        "3x3 Bradford adaptation matrix between two white points. Returns (3, 3).\n\n**Row-vector convention**")
    assert C.delta_E_CIE2000.__doc__ == (
        "CIEDE2000 colour difference with k_L/k_C/k_H weights (or `textiles` preset). Broadcasts 1-vs-N.")
    assert C.PhotometryEngine.__doc__.startswith(
        "Photometry engine holding V-lambda and V-prime curves plus efficacy constants.\n\n")

"""PhotometryEngine and spectral_to_sRGB: the sums written out in NumPy, the
CIE integration checked against colour-science's sd_to_XYZ, and the checks on
their arguments (arrays of different lengths are refused with ValueError)."""

import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

from quorvel._quorvel import _color as C

# Sums of a few hundred terms in the same order as the reference.
RTOL = 1e-12

D65 = np.array([0.9504559270516716, 1.0, 1.0890577507598784])
M_INV = np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]])


@pytest.fixture(scope="module")
def engine_curves():
    wl = np.arange(380.0, 781.0, 5.0)
    v = np.exp(-0.5 * ((wl - 555.0) / 45.0) ** 2)
    vs = np.exp(-0.5 * ((wl - 507.0) / 40.0) ** 2)
    return wl, v, vs


def test_flux_modes_against_numpy(engine_curves):
    wl, v, vs = engine_curves
    e = C.PhotometryEngine(v, vs)
    spd = 1.0 + wl / 1000.0
    assert e.calculate_flux(spd, interval=5.0) == pytest.approx(5.0 * 683.002 * np.sum(v * spd), rel=RTOL)
    assert e.calculate_flux(spd, "scotopic", interval=5.0) == pytest.approx(5.0 * 1700.05 * np.sum(vs * spd), rel=RTOL)
    assert e.calculate_flux(spd, "Photopic", m=0.3) == e.calculate_flux(spd)
    assert e.calculate_flux(spd, "mesopic", m=1.0) == e.calculate_flux(spd, "photopic")
    assert e.calculate_flux(spd, "MESOPIC", m=0.0) == e.calculate_flux(spd, "scotopic")
    half = 0.5 * (e.calculate_flux(spd) + e.calculate_flux(spd, "scotopic"))
    assert e.calculate_flux(spd, vision="mesopic", m=0.5) == pytest.approx(half, rel=RTOL)
    custom = C.PhotometryEngine(v, vs, km_p=1.0, km_s=2.0)
    assert custom.calculate_flux(spd) == pytest.approx(np.sum(v * spd), rel=RTOL)
    assert e.calculate_sp_ratio(spd, 5.0) == pytest.approx(1700.05 * np.sum(vs * spd) / (683.002 * np.sum(v * spd)), rel=RTOL)


def test_flux_lengths_and_special_values(engine_curves):
    _, v, vs = engine_curves
    e = C.PhotometryEngine(v, vs)
    long = np.ones(len(v) + 10)
    assert e.calculate_flux(long) == e.calculate_flux(np.ones(len(v)))
    assert e.calculate_flux(np.ones(3)) == pytest.approx(683.002 * np.sum(v[:3]), rel=RTOL)
    assert e.calculate_flux(np.zeros(0)) == 0.0
    assert e.calculate_sp_ratio(np.zeros(len(v)), 1.0) == 0.0
    assert e.calculate_sp_ratio(np.ones(len(v)), -1.0) == 0.0
    bad = vs.copy()
    bad[3] = np.nan
    assert np.isnan(C.PhotometryEngine(v, bad).calculate_flux(np.ones(len(v))))


def test_photometry_errors(engine_curves):
    _, v, vs = engine_curves
    e = C.PhotometryEngine(v, vs)
    with pytest.raises(ValueError) as err:
        e.calculate_flux(np.ones(3), "Foo")
    assert str(err.value) == "unknown vision 'foo'"
    # The vision is checked before the layout of the SPD.
    with pytest.raises(ValueError, match="unknown vision"):
        e.calculate_flux(np.ones(6)[::2], "foo")
    with pytest.raises(ValueError) as err:
        e.calculate_flux(np.ones(6)[::2])
    assert str(err.value) == "Input array must be C-contiguous."
    with pytest.raises(TypeError, match="^argument 'vision': "):
        e.calculate_flux(np.ones(3), 1)
    with pytest.raises(TypeError, match="^argument 'spd': "):
        e.calculate_sp_ratio([1.0, 2.0], 1.0)
    # Curves of different lengths are refused with a clear ValueError.
    with pytest.raises(ValueError, match="^Photopic and scotopic curve lengths must match.*3.*4"):
        C.PhotometryEngine(np.ones(3), np.ones(4))
    with pytest.raises(ValueError, match="^Input array must be C-contiguous.$"):
        C.PhotometryEngine(np.ones(4)[::2], np.ones(2))
    C.PhotometryEngine(np.ones(2)[::2], np.ones(1))
    with pytest.raises(TypeError, match="^argument 'km_p': "):
        C.PhotometryEngine(v, vs, km_p="x")


@pytest.fixture(scope="module")
def cie():
    """CIE 1931 2-degree observer and D65 from colour-science, 380-780 nm at 5 nm."""
    shape = colour.SpectralShape(380, 780, 5)
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(shape)
    d65 = colour.SDS_ILLUMINANTS["D65"].copy().align(shape)
    return shape, np.ascontiguousarray(cmfs.values), np.ascontiguousarray(d65.values)


def reference_rgb(spd, cmfs, illum, interval, white_adapt):
    """The integration of spectral_to_sRGB written out in NumPy."""
    k = 1.0 / np.sum(illum * cmfs[:, 1] * interval)
    xyz = np.sum((spd * illum * k * interval)[:, None] * cmfs, axis=0)
    if white_adapt is not None:
        xyz = colour.adaptation.chromatic_adaptation_VonKries(xyz, white_adapt, D65, transform="Bradford")
    lin = np.clip(M_INV @ xyz, 0, 1)
    return np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** 0.4166666666666667 - 0.055), xyz


def test_spectral_to_srgb_without_adaptation(cie):
    shape, cmfs, d65 = cie
    wl = shape.wavelengths
    spd = 0.3 + 0.5 * np.exp(-0.5 * ((wl - 610.0) / 40.0) ** 2)
    expected, xyz = reference_rgb(spd, cmfs, d65, 5.0, None)
    np.testing.assert_allclose(C.spectral_to_sRGB(spd, cmfs, d65, 5.0, False), expected, rtol=RTOL)
    # The same integration by colour-science (its sd_to_XYZ on a 0-100 scale).
    sd = colour.SpectralDistribution(dict(zip(wl, spd)))
    cs_xyz = colour.sd_to_XYZ(sd, colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(shape),
                              colour.SDS_ILLUMINANTS["D65"].copy().align(shape), method="Integration") / 100
    np.testing.assert_allclose(xyz, cs_xyz, rtol=RTOL)
    # A perfect reflector has Y = 1: under D65 it renders as the D65 white.
    white = C.spectral_to_sRGB(np.ones(len(wl)), cmfs, d65, 5.0, False)
    np.testing.assert_allclose(white, reference_rgb(np.ones(len(wl)), cmfs, d65, 5.0, None)[0], rtol=RTOL)


def test_spectral_to_srgb_with_adaptation_from_illuminant_a(cie):
    shape, cmfs, _ = cie
    a = np.ascontiguousarray(colour.SDS_ILLUMINANTS["A"].copy().align(shape).values)
    wl = shape.wavelengths
    spd = 0.2 + 0.6 * (wl > 550)
    w = np.sum(a[:, None] * 5.0 * cmfs, axis=0)
    w = w / w[1]
    expected, _ = reference_rgb(spd, cmfs, a, 5.0, w)
    np.testing.assert_allclose(C.spectral_to_sRGB(spd, cmfs, a, 5.0), expected, rtol=RTOL)
    assert not np.allclose(C.spectral_to_sRGB(spd, cmfs, a, 5.0, False), expected)


def test_spectral_to_srgb_edges_and_errors(cie):
    _, cmfs, d65 = cie
    n = len(d65)
    np.testing.assert_array_equal(C.spectral_to_sRGB(np.zeros(0), np.zeros((0, 3)), np.zeros(0), 1.0), [0.0, 0.0, 0.0])
    # An illuminant without luminance is not normalised (factor 1).
    dark = np.zeros(n)
    np.testing.assert_array_equal(C.spectral_to_sRGB(np.ones(n), cmfs, dark, 5.0, False), [0.0, 0.0, 0.0])
    # Different lengths are refused with a clear ValueError, SPD first.
    with pytest.raises(ValueError, match=rf"^SPD length mismatch.*{n - 1}.*{n}"):
        C.spectral_to_sRGB(np.ones(n - 1), cmfs, np.ones(n + 5), 5.0)
    with pytest.raises(ValueError, match=rf"^Illuminant length mismatch.*{n + 5}.*{n}"):
        C.spectral_to_sRGB(np.ones(n), cmfs, np.ones(n + 5), 5.0)
    with pytest.raises(ValueError, match=r"^Expected an \(N, 3\) float64 array$"):
        C.spectral_to_sRGB(np.ones(n), np.ones((n, 4)), d65, 5.0)
    with pytest.raises(ValueError) as e:
        C.spectral_to_sRGB(np.ones(n), np.asfortranarray(cmfs), d65, 5.0)
    assert str(e.value) == "Input array must be C-contiguous. (Call np.ascontiguousarray() first)"
    with pytest.raises(ValueError) as e:
        C.spectral_to_sRGB(np.ones(2 * n)[::2], cmfs, d65, 5.0)
    assert str(e.value) == "Input array must be C-contiguous."
    with pytest.raises(TypeError, match="^argument 'cmfs': "):
        C.spectral_to_sRGB(np.ones(n), np.ones(3 * n), d65, 5.0)
    with pytest.raises(TypeError, match="^argument 'apply_adaptation': "):
        C.spectral_to_sRGB(np.ones(n), cmfs, d65, 5.0, 1)

"""Colour targets of a compiled MeritSpec against colour-science: the colour
of the simulated curve is integrated here from colour-science's CIE 1931
observer and D65 tables (passed to the target set as inline tables), converted and
compared with colour-science's own functions; plus the demand checks."""

import json
import math
import warnings

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    colour = pytest.importorskip("colour")

# Both sides integrate the same samples; only conversion formulas and their
# operation order differ.
RTOL_COLOUR = 1e-9
# The Bradford inverse is a stored 17-digit constant here, np.linalg.inv there.
RTOL_ADAPTED = 1e-7

CMFS = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
# ASTM E313's yellowness coefficients for D65 and the 2-degree observer
# (1.2985, 1.1335): the defaults, since the built-in observer is that one.
YI_2DEG = colour.colorimetry.YELLOWNESS_COEFFICIENTS_ASTME313["CIE 1931 2 Degree Standard Observer"]["D65"]
D65 = colour.SDS_ILLUMINANTS["D65"]
WL = np.arange(380.0, 781.0, 5.0)
ANGLES = np.array([0.0, 8.0])


def spectrum(shift):
    """A smooth coloured reflectance."""
    return 0.15 + 0.5 * np.exp(-(((WL - 560.0 - shift) / 60.0) ** 2)) + 0.1 * (WL - 380.0) / 400.0


def tables():
    return dict(
        observer={"wavelengths": CMFS.wavelengths.tolist(), "xyz": CMFS.values.tolist()},
        illuminant={"wavelengths": D65.wavelengths.tolist(), "values": D65.values.tolist()},
    )


def xyz_of(s, lo=None, hi=None, grid=WL):
    """Rectangle sums over the simulation grid, the last width repeated, normalised to Y = 1 for ones."""
    keep = np.ones(grid.size, bool)
    if lo is not None:
        keep = (grid >= lo) & (grid <= hi)
    g = grid[keep]
    xbar = np.stack([np.interp(g, CMFS.wavelengths, CMFS.values[:, i]) for i in range(3)], axis=1)
    ill = np.interp(g, D65.wavelengths, D65.values)
    dl = np.append(np.diff(g), g[-1] - g[-2])
    k = 1.0 / np.sum(ill * xbar[:, 1] * dl)
    return np.sum((s[keep] * ill * k * dl)[:, None] * xbar, axis=0)


def white_point():
    # The perfect reflector over the illuminant's own 1 nm grid.
    g = D65.wavelengths
    xbar = np.stack([np.interp(g, CMFS.wavelengths, CMFS.values[:, i], left=np.nan, right=np.nan)
                     for i in range(3)], axis=1)
    ok = ~np.isnan(xbar[:, 0])
    g, xbar, ill = g[ok], xbar[ok], D65.values[ok]
    dl = np.append(np.diff(g), g[-1] - g[-2])
    k = 1.0 / np.sum(ill * xbar[:, 1] * dl)
    return np.sum((ill * k * dl)[:, None] * xbar, axis=0)


def residual(quantity, reference, distance, weight=1.0, shift=0.0, curve="Rs", angle=8.0, **extra):
    entry = dict(curve=curve, angle=angle, quantity=quantity, reference=reference, distance=distance,
                 weight=weight, **tables(), **extra)
    spec = sm.compile_merit_spec(json.dumps({"color": [entry]}))
    sim = sm.SimCurves(ANGLES, WL)
    row = np.concatenate([np.full(WL.size, 0.5), spectrum(shift)])
    sim.set_curve(curve, row)
    r = spec.residuals(sim)
    assert r.shape == (1,)
    return r[0]


def xy(xyz):
    return xyz[:2] / np.sum(xyz)


def test_white_point_has_unit_luminance():
    w = white_point()
    assert w[1] == pytest.approx(1.0, rel=1e-14)
    # Y of a spectrum of ones on the simulation grid is 1 as well.
    assert xyz_of(np.ones(WL.size))[1] == pytest.approx(1.0, rel=1e-14)


@pytest.mark.parametrize("distance", ["DeltaE2000", "DeltaE76"])
@pytest.mark.parametrize("shift", [-80.0, 0.0, 60.0])
def test_lab_delta_e_against_colour_science(distance, shift):
    ref = np.array([62.0, 8.0, -12.0])
    lab = colour.XYZ_to_Lab(xyz_of(spectrum(shift)), xy(white_point()))
    method = "CIE 2000" if distance == "DeltaE2000" else "CIE 1976"
    expected = colour.delta_E(lab, ref, method=method)
    got = residual("Lab", ref.tolist(), distance, weight=2.0, shift=shift)
    assert got == pytest.approx(math.sqrt(2.0) * expected, rel=RTOL_COLOUR)


def test_lch_delta_e2000_compares_in_lab():
    ref_lch = np.array([55.0, 20.0, 300.0])
    lab = colour.XYZ_to_Lab(xyz_of(spectrum(30.0)), xy(white_point()))
    expected = colour.delta_E(lab, colour.LCHab_to_Lab(ref_lch), method="CIE 2000")
    assert residual("LCh", ref_lch.tolist(), "DeltaE2000", shift=30.0) == pytest.approx(expected, rel=RTOL_COLOUR)


def test_lch_channels_wrap_the_hue():
    lab = colour.XYZ_to_Lab(xyz_of(spectrum(0.0)), xy(white_point()))
    lch = colour.Lab_to_LCHab(lab)
    # A reference hue a full turn away from the sample's differs by nothing.
    ref = [lch[0] + 1.0, lch[1] - 2.0, lch[2] + 359.0]
    expected = math.sqrt(1.0 + 4.0 + 1.0)
    assert residual("LCh", ref, "Channels") == pytest.approx(expected, rel=1e-9)


def test_oklab_channels_against_colour_science():
    xyz = xyz_of(spectrum(-40.0))
    d65 = colour.xy_to_XYZ(colour.CCS_ILLUMINANTS["CIE 1931 2 Degree Standard Observer"]["D65"])
    adapted = colour.adaptation.chromatic_adaptation_VonKries(xyz, white_point(), d65, transform="Bradford")
    ok = colour.XYZ_to_Oklab(adapted)
    ref = np.array([0.7, 0.01, 0.02])
    got = residual("Oklab", ref.tolist(), "Channels", shift=-40.0)
    assert got == pytest.approx(np.linalg.norm(ok - ref), rel=RTOL_ADAPTED)


@pytest.mark.parametrize(
    "quantity, convert",
    [
        ("XyY", lambda xyz, w: colour.XYZ_to_xyY(xyz)),
        ("Luv", lambda xyz, w: colour.XYZ_to_Luv(xyz, xy(w))),
        ("XYZ", lambda xyz, w: xyz),
        ("Din99", lambda xyz, w: colour.Lab_to_DIN99(colour.XYZ_to_Lab(xyz, xy(w)))),
    ],
)
def test_channel_quantities_against_colour_science(quantity, convert):
    xyz = xyz_of(spectrum(20.0))
    value = convert(xyz, white_point())
    ref = np.asarray(value) * 1.1 + 0.01
    got = residual(quantity, ref.tolist(), "Channels", shift=20.0)
    assert got == pytest.approx(np.linalg.norm(value - ref), rel=1e-8)


def test_srgb_channels_against_the_encoded_4_decimal_matrix():
    # IEC 61966-2-1 with the 4-decimal matrix, after adapting to D65.
    xyz = xyz_of(spectrum(0.0))
    d65 = colour.xy_to_XYZ(colour.CCS_ILLUMINANTS["CIE 1931 2 Degree Standard Observer"]["D65"])
    adapted = colour.adaptation.chromatic_adaptation_VonKries(xyz, white_point(), d65, transform="Bradford")
    m = np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]])
    lin = m @ adapted
    rgb = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * np.abs(lin) ** (1 / 2.4) - 0.055)
    assert residual("sRGB", [0.5, 0.5, 0.5], "Channels") == pytest.approx(np.linalg.norm(rgb - 0.5), rel=RTOL_ADAPTED)


def test_luminance_yellowness_and_whiteness_against_colour_science():
    xyz = xyz_of(spectrum(0.0))
    assert residual("Y", 0.3, "Channels") == pytest.approx(abs(xyz[1] - 0.3), rel=RTOL_COLOUR)
    yi = colour.colorimetry.yellowness_ASTME313(xyz * 100, YI_2DEG)
    assert residual("Yellow", 5.0, "Channels") == pytest.approx(abs(yi - 5.0), rel=RTOL_COLOUR)
    yi2 = colour.colorimetry.yellowness_ASTME313(xyz * 100, np.array([1.2, 1.0]))
    assert residual("Yellow", 5.0, "Channels", yi_cx=1.2, yi_cz=1.0) == pytest.approx(abs(yi2 - 5.0), rel=RTOL_COLOUR)
    w, t = colour.colorimetry.whiteness_CIE2004(xy(xyz), xyz[1] * 100, xy(white_point()),
                                                observer="CIE 1931 2 Degree Standard Observer")
    assert residual("White", [40.0, 2.0], "Channels") == pytest.approx(math.hypot(w - 40.0, t - 2.0), rel=1e-9)


def test_yellowness_defaults_to_the_coefficients_of_the_builtin_observer():
    # The built-in tables (CIE 1931 2-degree observer, D65) with no
    # coefficients given: colour-science's D65 / 2-degree pair.
    np.testing.assert_array_equal(YI_2DEG, [1.2985, 1.1335])
    spec = sm.compile_merit_spec(json.dumps({"color": [dict(curve="Tu", angle=0, illuminant="D65",
                                                           observer="1931_2deg", quantity="Yellow", reference=5.0,
                                                           distance="Channels")]}))
    sim = sm.SimCurves(ANGLES, WL)
    sim.set_curve("Tu", np.concatenate([spectrum(0.0), spectrum(10.0)]))
    yi = colour.colorimetry.yellowness_ASTME313(xyz_of(spectrum(0.0)) * 100, YI_2DEG)
    assert spec.residuals(sim)[0] == pytest.approx(abs(yi - 5.0), rel=1e-9)


def test_dominant_wavelength_against_colour_science():
    xyz = xyz_of(spectrum(-60.0))
    wl, _, _ = colour.dominant_wavelength(xy(xyz), xy(white_point()), CMFS)
    purity = colour.excitation_purity(xy(xyz), xy(white_point()), CMFS)
    # colour-science snaps the crossing to a 1 nm locus sample; here it is
    # interpolated along the segment.
    r_wl = residual("DomWl", [float(wl), 0.0], "Channels", shift=-60.0)
    r_both = residual("DomWl", [float(wl), float(purity)], "Channels", shift=-60.0)
    assert r_both < 1.0
    assert r_wl == pytest.approx(float(purity), abs=1.0)


def test_wavelength_range_limits_the_spectrum_not_the_white():
    xyz = xyz_of(spectrum(0.0), 450.0, 650.0)
    expected = np.linalg.norm(xyz - 0.1)
    got = residual("XYZ", [0.1, 0.1, 0.1], "Channels", wavelength_range=[450, 650])
    assert got == pytest.approx(expected, rel=RTOL_COLOUR)


def test_builtin_tables_agree_with_colour_science():
    # colour-science's D65 stops at 780 nm, the built-in one at 830 nm, so
    # the comparison stays on XYZ of the simulated curve (the white point
    # would differ by the missing tail).
    ref = [0.2, 0.3, 0.1]
    builtin = sm.compile_merit_spec(json.dumps({"color": [dict(curve="Tu", angle=0, illuminant="D65",
                                                              observer="1931_2deg", quantity="XYZ", reference=ref,
                                                              distance="Channels")]}))
    sim = sm.SimCurves(ANGLES, WL)
    sim.set_curve("Tu", np.concatenate([spectrum(0.0), spectrum(10.0)]))
    expected = np.linalg.norm(xyz_of(spectrum(0.0)) - ref)
    assert builtin.residuals(sim)[0] == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "entry, message",
    [
        (dict(quantity="Yellow", reference=5, distance="DeltaE76"),
         "color: quantity 'Yellow' with distance 'DeltaE76' refused (DIN99 is already euclidean; whiteness/yellowness "
         "are scalar-or-pair indices \u2014 use Channels)."),
        (dict(quantity="Lab", reference=[1, 2]), "color: [2] pair reference needs quantity 'DomWl'|'White'."),
        (dict(quantity="Lab", reference=1), "color: scalar reference needs quantity 'Y'."),
        (dict(quantity="XyY", distance="DeltaE2000"),
         "color: quantity 'XyY' with distance 'DeltaE2000' refused (DeltaE is Lab-space; use Channels)."),
        (dict(quantity="Oklab", distance="DeltaE76"),
         "color: quantity 'Oklab' with distance 'DeltaE76' refused (use equal-tol Channels)."),
        (dict(quantity="sRGB", distance="DeltaE76"),
         "color: quantity 'Srgb' with distance 'DeltaE76' refused (display/coordinate quantities take Channels)."),
        (dict(quantity="Y", reference=[1, 2, 3]), "color: quantity 'Y' needs a scalar reference."),
        (dict(quantity="Y", reference=1), "color: quantity 'Y' with distance 'DeltaE2000' refused (scalar demand takes Channels)."),
        (dict(quantity="DomWl", reference=1, distance="Channels"),
         "color: quantity 'DomWl' needs a [2] [wavelength_nm, purity] reference."),
        (dict(quantity="White", reference=[1, 2, 3], distance="Channels"),
         "color: quantity 'White' needs a [2] [whiteness, tint] reference."),
        (dict(weight=-1), "ColorTarget: weight must be finite and >= 0 (got -1)."),
        (dict(wavelength_range=[700, 400]), "color: wavelength_range must be [lo, hi] with lo < hi, got [700, 400]."),
        (dict(wavelength_range=[550, 550]), "color: wavelength_range must be [lo, hi] with lo < hi, got [550, 550]."),
        (dict(wavelength_range=[800, 900]),
         None),  # reads and builds; fails only when scored (see below)
        (dict(illuminant={"wavelengths": [], "values": []}), "color: illuminant wavelength grid is empty."),
        (dict(observer={"wavelengths": [500, 400], "xyz": [[1, 1, 1], [1, 1, 1]]}),
         "color: CMF wavelengths not strictly increasing."),
        (dict(observer={"wavelengths": [400, 500], "xyz": [[1, 1, 1]]}), "color: table values length != grid length."),
        (dict(quantity="DomWl", reference=[500, 0.5], distance="Channels",
              observer={"wavelengths": [400, 500], "xyz": [[0, 0, 0], [1, 1, 1]]}),
         "color: degenerate CMF locus (need >= 2 chromatic points)."),
        (dict(curve="RBs"), 'color: back-incidence color is not supported yet (got "RBs").'),
        (dict(curve="rs"), 'color: color needs a front R/T intensity curve, got "rs".'),
        (dict(kind="exact", integral=True), "color: only kind 'Exact' in v1, got \"exact\"."),
        (dict(integral=True, phase=True), "color: 'integral' is refused (a color demand already is integral)."),
        (dict(count_norm=0), "color: 'count_norm' is refused (no double counting)."),
        (dict(band=0.1), "color: 'band' is refused (no sub-range in a demand)."),
        (dict(quantity="srgb"), "color: unknown quantity \"srgb\" (one of 'Lab'|'XyY'|'LCh'|'Oklab'|'Y'|'DomWl'|"
                                "'sRGB'|'Luv'|'XYZ'|'Din99'|'White'|'Yellow')."),
        (dict(distance="Deltae76"), "color: unknown distance \"Deltae76\" (one of 'DeltaE2000'|'DeltaE76'|'Channels')."),
        (dict(reference=[1, 2, 3, 4]), "color: reference must be a [3] triple (scalar for 'Y'|'Yellow', [2] pair for "
                                       "'DomWl'|'White'), got [1,2,3,4]."),
        (dict(illuminant="d65"), "color: unknown illuminant \"d65\" (supported names: 'D65'; or pass an explicit table)."),
        (dict(observer="1931_2Deg"),
         "color: unknown observer \"1931_2Deg\" (supported names: '1931_2deg'; or pass an explicit table)."),
    ],
)
def test_colour_entry_checks(entry, message):
    e = dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg", quantity="Lab", reference=[50, 0, 0],
             distance="DeltaE2000")
    e.update(entry)
    doc = json.dumps({"color": [e]})
    if message is None:
        sm.compile_merit_spec(doc)
        return
    with pytest.raises(ValueError) as err:
        sm.compile_merit_spec(doc)
    assert str(err.value) == message
    from quorvel._quorvel import _structure

    with pytest.raises(ValueError) as err:
        _structure.validate_targets(doc)
    assert str(err.value) == message


def test_colour_demand_that_cannot_be_evaluated_is_a_missing_curve():
    doc = json.dumps({"color": [dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg", quantity="Y",
                                      reference=0.5, distance="Channels", wavelength_range=[800, 900])]})
    spec = sm.compile_merit_spec(doc)
    sim = sm.SimCurves(ANGLES, WL)
    sim.set_curve("Rs", np.full(2 * WL.size, 0.4))
    assert spec.merit(sim, 42.0) == 42.0
    with pytest.raises(ValueError) as err:
        spec.residuals(sim)
    assert str(err.value) == ("missing curve for demand Rs: colour demand 0 cannot be evaluated (color: no overlap "
                              "between wavelength_range [800, 900] and the sim grid/tables.)")

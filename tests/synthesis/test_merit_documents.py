"""Target-set documents through compile_merit_spec: the reader's exact texts
and positions, the compiler's refusals, and two fixture target sets compiled
and scored against a NumPy evaluation that normalises the targets here from
the target store's rules."""

import json
import math
import re

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm
from residual_law import rho

PREFIX = "compile_merit_spec: invalid request: "
RTOL_POINT = 1e-12
SET_KEYS = "one of `spectral`, `angular`, `color`, `cache_size`, `tolerance_floor`"


def spectral(**kw):
    t = dict(wavelengths=[400, 500, 600], values=[0.1, 0.2, 0.3], tolerances=[0.01, 0.02, 0.03], angle=45,
             polarization="s", spectral="R")
    t.update(kw)
    return t


def angular(**kw):
    t = dict(wavelength=550, angles=[20, 0, 10], values=[0.5, 0.6, 0.7], tolerances=[0.1, 0.1, 0.1],
             polarization="p", spectral="T")
    t.update(kw)
    return t


def color(**kw):
    t = dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg", quantity="Lab", reference=[50, 0, 0],
             distance="DeltaE2000")
    t.update(kw)
    return t


def compile_doc(doc):
    return sm.compile_merit_spec(doc if isinstance(doc, str) else json.dumps(doc))


def reader_error(text):
    with pytest.raises(ValueError) as e:
        compile_doc(text)
    msg = str(e.value)
    assert msg.startswith(PREFIX)
    return msg[len(PREFIX):]


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "EOF while parsing a value"),
        ("null", "invalid type: null, expected struct TargetSet"),
        ('"x"', 'invalid type: string "x", expected struct TargetSet'),
        ('{"targets": []}', "unknown field `targets`, expected " + SET_KEYS + ""),
        ('{"schema_version"', "unknown field `schema_version`, expected " + SET_KEYS + ""),
        ('{"spectral": [], "spectral": []}', "duplicate field `spectral`"),
        ('{"spectral": 1, "spectral": []}', "invalid type: integer `1`, expected a sequence"),
        ('{"spectral": [{"values": []}]}', "missing field `wavelengths`"),
        ('{"spectral": [[[1], [1], [1], 0, "s"]]}',
         "invalid length 5, expected struct SpectralTarget with 13 elements"),
        ('{"spectral": [[[1], [1], [1], 0, "s", "R", "e", "auto", null, false, 1, false, false, 1]]}',
         "trailing characters"),
        ('{"angular": [[550, 5]]}', "invalid type: integer `5`, expected a sequence"),
        ('{"spectral": [[[1], [1], [1], 0, "s", "R", null]]}',
         "invalid type: null, expected a string"),
        ('{"spectral": [[[1], [1], [1], 0, "s", "R", "e", "auto", "wide"]]}',
         "data did not match any variant of untagged enum Band"),
        ('{"spectral": [[[1], [1], [1], 0, "s", "R", "e", "auto", {"a": 1}]]}',
         "data did not match any variant of untagged enum Band"),
        ('{"spectral": [[[1], [1], [1], 0, "s", "R", "e", "auto", null, false, 1, 1]]}',
         "invalid type: integer `1`, expected a boolean"),
        ('{"cache_size": -1}', "invalid value: integer `-1`, expected usize"),
        ('{"cache_size": 64.0}', "invalid type: floating point `64.0`, expected usize"),
        ('{"spectral": [1]}', "invalid type: integer `1`, expected struct SpectralTarget"),
        ('{"spectral": [],}', "trailing comma"),
        ("{} x", "trailing characters"),
        # Three levels down to the reference, which is read whole: 128 in all.
        ('{"color": [{"reference": ' + "[" * 125 + "]" * 125 + "}]}", "recursion limit exceeded"),
        ('{"color": [{"reference": ' + "[" * 124 + "]" * 124 + "}]}", "missing field `curve`"),
        # colour entries
        ('{"color": {}}', "invalid type: map, expected a sequence"),
        ('{"color": [5]}', "invalid type: integer `5`, expected struct ColorTargetJson"),
        ('{"color": [["Ru", 8, "D65", "1931_2deg", "Lab", [50, 0, 0]]]}',
         "invalid length 6, expected struct ColorTargetJson with 17 elements"),
        ('{"color": [{"distance": "x"}]}', "missing field `curve`"),
        ('{"color": [{"Curve": "Rs"}]}',
         "unknown field `Curve`, expected one of `curve`, `angle`, `illuminant`, `observer`, `quantity`, "
         "`reference`, `distance`, `wavelength_range`, `weight`, `yi_cx`, `yi_cz`, `kind`, `transform`, "
         "`integral`, `count_norm`, `phase`, `band`"),
        ('{"color": [{"weight": 1, "weight": 1}]}', "duplicate field `weight`"),
        ('{"color": [{"curve": "Rs", "weight": null}]}', "invalid type: null, expected f64"),
        ('{"color": [{"observer": {"wavelengths": [1], "xyz": [[1, 2, 3, 4]]}}]}',
         "data did not match any variant of untagged enum CmfJson"),
        ('{"color": [{"observer": {"wavelengths": [1], "xyz": [[1, 2, 3]], "w": 1}}]}',
         "data did not match any variant of untagged enum CmfJson"),
        ('{"color": [{"illuminant": null}]}',
         "data did not match any variant of untagged enum IllumJson"),
        ('{"color": [{"wavelength_range": [400]}]}',
         "invalid length 1, expected an array of length 2"),
        ('{"color": [{"wavelength_range": [400, 500, 600]}]}', "trailing characters"),
    ],
)
def test_reader_texts(text, message):
    # The column arithmetic is the JSON reader's own; the message and the
    # form of the position are what callers rely on.
    got = reader_error(text)
    m = re.fullmatch(r"(.*) at line 1 column (\d+)", got, re.S)
    assert m, got
    assert m.group(1) == message
    assert int(m.group(2)) <= len(text)


def test_reader_position_counts_lines():
    text = '{\n  "spectral": [],\n  "bogus": 1\n}'
    assert re.fullmatch(r"unknown field `bogus`, expected .* at line 3 column \d+", reader_error(text))


@pytest.mark.parametrize("text", ["{}", "[]", " \n{ }\t", "[[], [], [], 64]", '{"color": []}', '{"cache_size": 0}'])
def test_empty_documents_compile_to_an_empty_spec(text):
    spec = compile_doc(text)
    assert spec.n_residuals() == 0
    assert spec.residuals(sm.SimCurves(np.array([0.0]), np.array([500.0]))).size == 0


def test_huge_cache_size_reserves_nothing_up_front():
    spec = compile_doc({"cache_size": 2**64 - 1, "spectral": [spectral()]})
    assert spec.n_residuals() == 3


def test_array_form_defaults_equal_the_object_form():
    rows = [[400, 500], [0.3, 0.4], [0.1, 0.1], 10, "s", "T"]
    obj = dict(wavelengths=[400, 500], values=[0.3, 0.4], tolerances=[0.1, 0.1], angle=10, polarization="s",
               spectral="T", kind="e", normalization_mode="auto", band=None, phase=False, weight=1.0,
               normalize_count=False, integral=False)
    sim, _ = make_sim()
    a = compile_doc({"spectral": [rows]}).residuals(sim)
    b = compile_doc({"spectral": [obj]}).residuals(sim)
    np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- compiler texts


@pytest.mark.parametrize(
    "doc, message",
    [
        ({"spectral": [spectral(weight=-1)]}, "SpectralTarget: weight must be finite and >= 0 (got -1)."),
        ({"spectral": [spectral(integral=True, normalize_count=True, values=[1])]},
         "SpectralTarget: integral targets reject normalize_count (the mean already is one)."),
        ({"spectral": [spectral(values=[1, 2])]}, "SpectralTarget shape mismatch"),
        ({"angular": [angular(tolerances=[1])]}, "AngularTarget shape mismatch"),
        ({"spectral": [spectral(band=-0.1)]}, "SpectralTarget: band must be >= 0."),
        ({"spectral": [spectral(band=[0.1])]}, "SpectralTarget band shape mismatch: 1 != 3."),
        ({"spectral": [spectral(band=[0.1, -1, 0])]}, "SpectralTarget: band must be >= 0."),
        ({"spectral": [spectral(kind="ee", band=[1])]}, "SpectralTarget band shape mismatch: 1 != 3."),
        ({"spectral": [spectral(kind="ee")]}, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"),
        ({"spectral": [spectral(wavelengths=[400, 400, 500])]},
         "SpectralDataFrame: wavelength array must be strictly monotonically increasing."),
        ({"spectral": [spectral(wavelengths=[], values=[], tolerances=[])]},
         "SpectralDataFrame: wavelength array must be non-empty."),
        ({"angular": [angular(angles=[0, 10, 0])]},
         'compile_merit_spec: no exported entries match an angular target (spectral="T", polarization="p", '
         "wavelength=550.0)."),
        ({"spectral": [spectral(spectral="PDts", polarization="p", phase=True)]},
         'Cannot convert spectral="PDts", polarization="p": "PDts" is s-polarized (label encodes polarization).'),
        ({"spectral": [spectral(spectral="PDtp", polarization="p")]},
         'spectral="PDtp" is differential-phase: pass phase=True.'),
        ({"spectral": [spectral(spectral="r")]}, 'Cannot convert spectral="r", polarization="s".'),
        ({"spectral": [spectral(polarization="su")]}, 'Cannot convert spectral="R", polarization="su".'),
        ({"spectral": [spectral(polarization="u", phase=True)]},
         "compile_merit_spec: phase demand on Ru: absorption/unpolarized curves have no phase"),
        ({"color": [color(curve="As")]}, 'color: color needs a front R/T intensity curve, got "As".'),
    ],
)
def test_compiler_texts(doc, message):
    with pytest.raises(ValueError) as e:
        compile_doc(doc)
    assert str(e.value) == message


def test_registration_errors_come_before_conversion_errors():
    doc = {"spectral": [spectral(spectral="bad"), spectral(weight=-2)]}
    with pytest.raises(ValueError, match=r"^SpectralTarget: weight must be finite and >= 0 \(got -2\)\.$"):
        compile_doc(doc)


# ---------------------------------------------------------------- fixtures


ANGLES = np.array([0.0, 10.0, 20.0, 45.0])
WL = np.linspace(380.0, 780.0, 81)


def make_sim(seed=0, total_d=350.0, n_front=1.0, n_back=1.5):
    rng = np.random.default_rng(seed)
    sim = sm.SimCurves(ANGLES, WL, total_d, n_front, n_back)
    rows = {}
    for c in ["Rs", "Rp", "Ru", "Ts", "Tp", "Tu", "RBs", "RBp", "RBu", "TBs", "TBp", "TBu"]:
        rows[c] = rng.uniform(0.02, 0.5, ANGLES.size * WL.size)
        sim.set_curve(c, rows[c])
    for c in ["Rs", "Rp", "Ts", "Tp", "RBs", "RBp", "TBs", "TBp"]:
        z = rng.normal(size=ANGLES.size * WL.size) + 1j * rng.normal(size=ANGLES.size * WL.size)
        rows["c" + c] = z
        sim.set_complex(c, z)
    return sim, rows


def linear_factor(v):
    mean, span = np.mean(v), np.max(v) - np.min(v)
    s = abs(mean) if abs(mean) > 1e-9 * span else span / 2
    return 1.0 / s if s > 0 else 1.0


def log_factor(v):
    mags = np.abs(np.log10(np.maximum(v, 1e-12)))
    m = np.mean(mags)
    if m <= 1e-9 * max(np.max(mags) - np.min(mags), 1e-300):
        return 1.0
    return 1.0 / max(m, 1e-300)


def norm_of(values, mode):
    """(transform, factor) the target store picks; 'auto' goes log over two decades of positive values."""
    v = np.asarray(values, float)
    if mode == "auto":
        mode = "log" if (v.min() > 0 and v.max() / v.min() >= 100) else "linear"
    if mode == "log":
        return "log", log_factor(v)
    if mode in ("phase", "complex"):
        return mode, 1.0
    return "linear", linear_factor(v)


def sim_value(rows, curve, angle, wl, phase=False, passes=None, total_d=350.0, n_front=1.0, n_back=1.5):
    a = int(np.argmin(np.abs(ANGLES - angle)))
    if phase:
        z = rows["c" + curve].reshape(ANGLES.size, -1)[a]
        v = np.arctan2(np.interp(wl, WL, z.imag), np.interp(wl, WL, z.real))
        if passes is not None:
            n = n_front if not curve.startswith(("RB", "TB")) else n_back
            v = v - 2 * math.pi * passes * n * total_d * math.cos(math.radians(angle)) / np.asarray(wl)
        return v
    if curve[0] == "A":
        return (1 - np.interp(wl, WL, rows["R" + curve[1:]].reshape(ANGLES.size, -1)[a])
                - np.interp(wl, WL, rows["T" + curve[1:]].reshape(ANGLES.size, -1)[a]))
    return np.interp(wl, WL, rows[curve].reshape(ANGLES.size, -1)[a])


def residuals_of(curve, angle, wl, values, tols, mode, kind="e", band=None, phase=False, passes=None,
                 weight=1.0, count=None, integral=False, floor=1e-12, rows=None):
    values = np.asarray(values, float)
    transform, f = ("phase", 1.0) if phase else norm_of(values, mode)
    wl = np.asarray(wl, float)
    v = sim_value(rows, curve, angle, wl, phase, passes)
    if transform == "log":
        y = np.log10(np.maximum(values, 1e-12)) * f
        g = np.log10(np.maximum(v, 1e-12)) * f - y
    elif transform == "phase":
        d = v - values
        g = d - 2 * math.pi * np.where(d / (2 * math.pi) >= 0, np.floor(d / (2 * math.pi) + 0.5),
                                       np.ceil(d / (2 * math.pi) - 0.5))
    else:
        g = v * f - values * f
    tols = np.maximum(np.asarray(tols, float), floor)
    h = np.zeros(values.size) if band is None else np.broadcast_to(np.asarray(band, float), values.shape)
    if transform == "log":
        hb = np.where(h == 0, 0.0, np.abs(np.log10(np.maximum(h + np.maximum(values, 1e-12), 1e-12))
                                          - np.log10(np.maximum(values, 1e-12))) * f)
    else:
        hb = h * f
    s = math.sqrt(weight / (count or 1.0))
    if integral:
        return [s * rho(kind, np.mean(g), max(np.mean(tols), 1e-300), np.mean(hb))]
    return [s * rho(kind, gi, ti, bi) for gi, ti, bi in zip(g, tols, hb)]


# Fixture 1: spectral targets over several keys, every kind, both automatic
# scales, an explicit band, integral and count-normalised targets, back and
# absorptance curves, a differential-phase target.
FIXTURE_SPECTRAL = {
    "spectral": [
        spectral(wavelengths=[400.5, 450.25, 530, 610.75], values=[0.12, 0.18, 0.22, 0.3],
                 tolerances=[0.02, 0.02, 0.03, 0.03], angle=10),
        spectral(wavelengths=[420, 520, 620, 720], values=[0.001, 0.01, 0.2, 0.4], tolerances=[0.1] * 4, angle=45,
                 spectral="T", polarization="p", kind="b"),
        spectral(wavelengths=list(WL[10:20]), values=[0.3] * 10, tolerances=[0.05] * 10, angle=0, spectral="A",
                 polarization="u", kind="r", band=0.04, weight=3.0, normalize_count=True),
        spectral(wavelengths=[500, 600], values=[0.4, 0.5], tolerances=[0.1, 0.1], angle=20, spectral="RB",
                 polarization="s", kind="c", band=[0.01, 0.02]),
        spectral(wavelengths=[450, 550, 650], values=[0.2, 0.25, 0.22], tolerances=[0.05] * 3, angle=10,
                 integral=True, kind="a", normalization_mode="linear"),
        spectral(wavelengths=[480, 560, 640], values=[0.5, -1.0, 2.0], tolerances=[0.2] * 3, angle=0,
                 spectral="PDts", polarization="s", phase=True),
        spectral(wavelengths=[480, 560], values=[0.02, 3.0], tolerances=[0.01, 0.01], angle=20, spectral="TB",
                 polarization="u", normalization_mode="log", kind="e"),
    ],
    "tolerance_floor": 0.015,
}

# Fixture 2: angular targets (one frame per target, a point per angle) next to
# a spectral target sharing a key, and a colour target on that key.
FIXTURE_ANGULAR = {
    "angular": [
        angular(),
        angular(wavelength=600, angles=[45, 0], values=[0.05, 0.5], tolerances=[0.01, 0.02], spectral="R",
                polarization="s", kind="a", normalize_count=True, weight=2.0),
        angular(wavelength=500, angles=[10, 20], values=[1.0, -1.5], tolerances=[0.1, 0.1], spectral="T",
                polarization="s", phase=True),
    ],
    "spectral": [spectral(angle=0, values=[0.4, 0.45, 0.5])],
    "color": [color(curve="Rs", angle=0, quantity="XYZ", reference=[0.2, 0.21, 0.25], distance="Channels",
                    weight=0.5)],
}


def curve_name(t):
    if t["spectral"] in ("PDts", "PDtp"):
        return t["spectral"][2].upper() + t["spectral"][3]
    return t["spectral"] + t["polarization"]


def test_fixture_spectral_targets_compile_and_score():
    sim, rows = make_sim(1)
    spec = compile_doc(FIXTURE_SPECTRAL)
    floor = FIXTURE_SPECTRAL["tolerance_floor"]
    # Keys in order of first use: (10, Rs), (45, Tp), (0, Au), (20, RBs), (0, Ts), (20, TBu).
    groups = {}
    for t in FIXTURE_SPECTRAL["spectral"]:
        key = (float(t["angle"]), curve_name(t))
        groups.setdefault(key, []).extend(residuals_of(
            curve_name(t), t["angle"], t["wavelengths"], t["values"], t["tolerances"],
            t.get("normalization_mode", "auto"), t.get("kind", "e"), t.get("band"), t.get("phase", False),
            1.0 if t["spectral"].startswith("PD") else None, t.get("weight", 1.0),
            len(t["values"]) if t.get("normalize_count") else None, t.get("integral", False), floor, rows))
    expected = np.concatenate([groups[k] for k in groups])
    got = spec.residuals(sim)
    assert spec.n_residuals() == expected.size
    np.testing.assert_allclose(got, expected, rtol=RTOL_POINT, atol=1e-12)
    assert spec.merit(sim, 1e6) == pytest.approx(np.sum(expected**2), rel=1e-12)


@pytest.mark.parametrize("mode", ["linear", "log"])
@pytest.mark.parametrize("kind", ["r", "c"])
@pytest.mark.parametrize("band", [0, 0.0, [0, 0, 0]])
def test_zero_band_compiles_and_scores_as_no_band(band, kind, mode):
    sim, rows = make_sim(3)
    zero = compile_doc({"spectral": [spectral(kind=kind, band=band, normalization_mode=mode)]}).residuals(sim)
    none = compile_doc({"spectral": [spectral(kind=kind, band=None, normalization_mode=mode)]}).residuals(sim)
    np.testing.assert_array_equal(zero, none)
    t = spectral()
    expected = residuals_of("Rs", t["angle"], t["wavelengths"], t["values"], t["tolerances"], mode, kind, None,
                            rows=rows)
    np.testing.assert_allclose(zero, expected, rtol=RTOL_POINT, atol=1e-12)
    # A band above 0 does take part (so the comparison above judges something).
    some = compile_doc({"spectral": [spectral(kind=kind, band=0.05, normalization_mode=mode)]}).residuals(sim)
    assert not np.array_equal(some, none)


def test_fixture_angular_targets_compile_and_score():
    sim, rows = make_sim(2)
    spec = compile_doc(FIXTURE_ANGULAR)
    groups = {}
    # Spectral targets register first, then each angular target's points in
    # ascending angle, each on its own (angle, curve) key.
    s = FIXTURE_ANGULAR["spectral"][0]
    groups[(0.0, "Rs")] = residuals_of("Rs", 0, s["wavelengths"], s["values"], s["tolerances"], "auto", rows=rows)
    for t in FIXTURE_ANGULAR["angular"]:
        curve = curve_name(t)
        transform_values = np.asarray(t["values"], float)
        order = np.argsort(t["angles"], kind="stable")
        for i in order:
            one = residuals_of(curve, t["angles"][i], [t["wavelength"]], [t["values"][i]], [t["tolerances"][i]],
                               "auto", t.get("kind", "e"), None, t.get("phase", False), None, t.get("weight", 1.0),
                               len(t["angles"]) if t.get("normalize_count") else None, rows=rows)
            if not t.get("phase"):
                # The factor is resolved over the whole target, not one point.
                _, f = norm_of(transform_values, "auto")
                _, f1 = norm_of([t["values"][i]], "auto")
                one = [r * f / f1 for r in one]
            groups.setdefault((float(t["angles"][i]), curve), []).extend(one)
    # The colour demand files under (0, Rs): XYZ channels, sqrt(weight) x distance.
    c = FIXTURE_ANGULAR["color"][0]
    xyz = xyz_reference(rows["Rs"].reshape(ANGLES.size, -1)[0])
    groups[(0.0, "Rs")].append(math.sqrt(c["weight"] * np.sum((xyz - np.array(c["reference"])) ** 2)))
    expected = np.concatenate([groups[k] for k in groups])
    got = spec.residuals(sim)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)


def xyz_reference(spectrum):
    """XYZ of a spectrum on WL under the built-in D65 and 1931 observer, from colour-science's tables."""
    colour = pytest.importorskip("colour")
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    d65 = colour.SDS_ILLUMINANTS["D65"]
    xbar = np.stack([np.interp(WL, cmfs.wavelengths, cmfs.values[:, i]) for i in range(3)], axis=1)
    ill = np.interp(WL, d65.wavelengths, d65.values)
    dl = np.append(np.diff(WL), WL[-1] - WL[-2])
    k = 1.0 / np.sum(ill * xbar[:, 1] * dl)
    return np.sum((spectrum * ill * k * dl)[:, None] * xbar, axis=0)


def test_keys_are_shared_by_angle_and_curve():
    doc = {"spectral": [spectral(angle=0), spectral(angle=0), spectral(angle=0, spectral="T"),
                        spectral(angle=-0.0)],
           "color": [color(angle=0)]}
    spec = compile_doc(doc)
    sim, rows = make_sim(3)
    # Keys: (0, Rs) with two targets and the colour demand, (0, Ts), (-0.0, Rs).
    assert spec.n_residuals() == 3 + 3 + 1 + 3 + 3
    r = spec.residuals(sim)
    np.testing.assert_array_equal(r[:3], r[3:6])
    np.testing.assert_array_equal(r[:3], r[10:13])


@pytest.mark.parametrize("mode", ["auto", "log", "linear"])
def test_phase_targets_keep_raw_radians_whatever_the_mode(mode):
    # Before: a phase target under the log scale compared log10 of its
    # phases (the store's scaled logarithms divided back by the factor).
    values = [0.01, 0.5, 2.5]  # two decades: "auto" would pick the log scale
    doc = {"spectral": [spectral(spectral="T", polarization="s", values=values, phase=True,
                                 normalization_mode=mode, angle=0)]}
    sim, rows = make_sim(4)
    expected = residuals_of("Ts", 0, [400, 500, 600], values, [0.01, 0.02, 0.03], mode, phase=True, rows=rows)
    np.testing.assert_allclose(compile_doc(doc).residuals(sim), expected, rtol=1e-12, atol=1e-12)


def test_angular_target_orders_points_by_angle_with_their_own_keys():
    doc = {"angular": [angular(values=[0.2, 0.2, 0.2])]}
    spec = compile_doc(doc)
    sim, rows = make_sim(5)
    got = spec.residuals(sim)
    expected = [residuals_of("Tp", a, [550], [0.2], [0.1], "linear", rows=rows)[0] for a in (0, 10, 20)]
    np.testing.assert_allclose(got, expected, rtol=1e-12)


# ---------------------------------------------------------------- reference phase


@pytest.mark.parametrize("angle, n_inc, total_d, passes", [(0.0, 1.0, 500.0, 1.0), (35.0, 1.52, 812.5, 2.0),
                                                            (60.0, 1.0, 0.0, 1.0)])
def test_reference_rotation_matches_numpy(angle, n_inc, total_d, passes):
    wl = np.linspace(350.0, 1100.0, 31)
    got = sm.reference_rotation(wl, angle, n_inc, total_d, passes)
    ref = 2 * np.pi * passes * n_inc * total_d * np.cos(np.radians(angle)) / wl
    np.testing.assert_allclose(got, np.exp(-1j * ref), rtol=1e-13, atol=1e-13)
    assert got.dtype == np.complex128


def test_reference_rotation_defaults_and_passes_square():
    wl = np.array([400.0, 500.0])
    np.testing.assert_array_equal(sm.reference_rotation(wl, 10.0), [1 + 0j, 1 + 0j])
    one = sm.reference_rotation(wl, 10.0, 1.3, 700.0)
    two = sm.reference_rotation(wl, 10.0, 1.3, 700.0, 2.0)
    np.testing.assert_allclose(two, one**2, rtol=1e-13)


def test_rotate_rows():
    rot = [1j, 2.0, 1 + 1j]
    rows = [1, 2, 3, 4, 5, 6]
    assert sm.rotate_rows(rows, rot) == [1j, 4, 3 + 3j, 4j, 10, 6 + 6j]
    assert sm.rotate_rows(np.array([1.0, 2.0, 3.0]), np.array([1j, 1j, 1j])) == [1j, 2j, 3j]


@pytest.mark.parametrize("rows, rot, message", [
    ([1, 2, 3, 4, 5], [1, 1, 1], "rotate_rows: 5 entries not a multiple of 3 wavelengths."),
    ([1], [], "rotate_rows: 1 entries not a multiple of 0 wavelengths."),
])
def test_rotate_rows_length_check(rows, rot, message):
    with pytest.raises(ValueError) as e:
        sm.rotate_rows(rows, rot)
    assert str(e.value) == message


def test_rotate_rows_refuses_a_str():
    with pytest.raises(TypeError, match="rows"):
        sm.rotate_rows("abc", [1])

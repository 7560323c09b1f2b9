"""CIE table documents (strict reading, column order, every error text, the
x/y/z triplet rule) and the built-in CIE 1931 observer and D65 tables against
colour-science."""

import json
import threading
import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

from quorvel import _testhooks as H
from quorvel._quorvel import _color as C


def doc(columns, **extra):
    return json.dumps({**extra, "data": {name: {"values": v} for name, v in columns.items()}})


def test_parse_returns_float64_columns_in_byte_order():
    out = C.parse_cie_tables(doc({"a": [1, 2], "B": [3.5, 4], "lambda": [380, 385], "Z(lambda)": [0, 1e-3]}))
    assert list(out) == ["B", "Z(lambda)", "a", "lambda"]
    assert all(v.dtype == np.float64 and v.ndim == 1 for v in out.values())
    np.testing.assert_array_equal(out["a"], [1.0, 2.0])
    extra = C.parse_cie_tables('{"meta": 1, "data": {"a": {"values": [1], "unit": "nm"}}}')
    assert list(extra) == ["a"] and extra["a"].tolist() == [1.0]
    assert C.parse_cie_tables(doc({"": [2 ** 60 + 1]}))[""][0] == float(2 ** 60)


@pytest.mark.parametrize("text, message", [
    ('{"data": {"b": {"values": [1]}, "a": {"values": [1, 2]}}}', "CIE table: column 'b' has 1 rows, expected 2."),
    ('{"data": {"a": {"values": [1, 2]}, "b": {"values": []}}}', "CIE table: column 'b' has no rows."),
    ('{"data": {"a": {"values": [1, "2"]}}}', "CIE table: column 'a' row 1 is not a number."),
    ('{"data": {"a": [1, 2]}}', "CIE table: column 'a' has no 'values' array."),
    ('{"data": {"a": {}}}', "CIE table: column 'a' has no 'values' array."),
    ('{"data": {"a": {"values": 3}}}', "CIE table: column 'a' has no 'values' array."),
    ('{"data": []}', "CIE table: missing 'data' mapping (not a CIE table document)."),
    ("[]", "CIE table: missing 'data' mapping (not a CIE table document)."),
    ('{"table": {}}', "CIE table: missing 'data' mapping (not a CIE table document)."),
    ('{"data": {}}', "CIE table: 'data' mapping is empty."),
    # A malformed column wins over a row-count mismatch wherever it stands.
    ('{"data": {"a": {"values": [1, 2]}, "b": {"values": [1]}, "c": {"values": [null]}}}',
     "CIE table: column 'c' row 0 is not a number."),
])
def test_document_errors(text, message):
    for fn in (C.parse_cie_tables, C.cie_xyz_triplet):
        with pytest.raises(ValueError) as e:
            fn(text)
        assert str(e.value) == message


@pytest.mark.parametrize("text", [
    '{"data": {"a": {"values": [1]}}',                       # unterminated
    '{"data": {"a": {"values": [1]}}} x',                    # trailing text
    '{"data": {"a": {"values": [1]}, "a": {"values": [2]}}}',  # repeated column
    '{"data": {"a": {"values": [1], "values": [2]}}}',       # repeated key inside a column
    "[" * 200 + "]" * 200,                                   # nesting beyond the reader's limit
])
def test_invalid_json_is_refused(text):
    with pytest.raises(ValueError, match=r"^CIE table: invalid JSON: .+ at line \d+ column \d+$"):
        C.parse_cie_tables(text)


def test_out_of_range_number_is_refused():
    with pytest.raises(ValueError, match="^CIE table: (invalid JSON: |column 'a' row 0 is not finite)"):
        C.parse_cie_tables('{"data": {"a": {"values": [1e400]}}}')


def test_text_must_be_str():
    with pytest.raises(TypeError, match="^argument 'text': "):
        C.parse_cie_tables(b"{}")
    with pytest.raises(TypeError, match="^argument 'text': "):
        C.cie_xyz_triplet(None)


LAM = [380.0, 385.0, 390.0]


def triplet_doc(*names):
    return doc({"lambda": LAM, **{n: [i + 0.1, i + 0.2, i + 0.3] for i, n in enumerate(names)}})


def test_triplet_bare_group_beside_an_incomplete_one():
    text = triplet_doc("x(lambda)", "y(lambda)", "z(lambda)", "x_10(lambda)", "y_10(lambda)")
    wl, x, y, z = C.cie_xyz_triplet(text)
    cols = C.parse_cie_tables(text)
    np.testing.assert_array_equal(wl, LAM)
    for got, name in ((x, "x(lambda)"), (y, "y(lambda)"), (z, "z(lambda)")):
        np.testing.assert_array_equal(got, cols[name])
    # Copies: changing them does not change a second call.
    x[:] = -1
    np.testing.assert_array_equal(C.cie_xyz_triplet(text)[1], cols["x(lambda)"])


@pytest.mark.parametrize("names, groups", [
    (("x(lambda)", "y(lambda)", "z(lambda)", "x_10(lambda)", "y_10(lambda)", "z_10(lambda)"), "(bare), 10"),
    (("x(lambda)", "y(lambda)", "z(lambda)", "x_10(lambda)", "y_10(lambda)", "z_10(lambda)", "x_2(lambda)"),
     "(bare), 10, 2"),
])
def test_triplet_ambiguous_groups(names, groups):
    with pytest.raises(ValueError) as e:
        C.cie_xyz_triplet(triplet_doc(*names))
    assert str(e.value) == f"CIE table: ambiguous XYZ triplets ({groups}) \u2014 qualify explicitly."


def test_triplet_cleaning_rule():
    # Case, spaces, commas, underscores and tabs fold into one group label.
    wl, x, y, z = C.cie_xyz_triplet(triplet_doc("X_Bar(lambda)", "y bar(lambda)", "z,\tbar(lambda)", "r(lambda)"))
    assert x[0] == 0.1 and y[0] == 1.1 and z[0] == 2.1
    # Of two columns cleaning to one axis, the later in byte order wins.
    wl, x, y, z = C.cie_xyz_triplet(triplet_doc("x_bar(lambda)", "xbar(lambda)", "ybar(lambda)", "zbar(lambda)"))
    assert x[0] == 1.1
    # Non-ASCII capitals lower-case too.
    wl, x, y, z = C.cie_xyz_triplet(triplet_doc("x\u00c9(lambda)", "y\u00e9(lambda)", "z\u00c9(lambda)"))
    assert (x[0], y[0], z[0]) == (0.1, 1.1, 2.1)


@pytest.mark.parametrize("text, message", [
    (doc({"lambda": LAM, "x(lambda)": LAM}), "CIE table: no XYZ triplet found (columns: lambda, x(lambda))."),
    (doc({"lambda": LAM, "X(LAMBDA)": LAM, "(lambda)": LAM, "y(lambda)": LAM, "z(lambda)": LAM}),
     "CIE table: no XYZ triplet found (columns: (lambda), X(LAMBDA), lambda, y(lambda), z(lambda))."),
    (doc({"Lambda": LAM, "x(lambda)": LAM, "y(lambda)": LAM, "z(lambda)": LAM}),
     "CIE table: no 'lambda' column for the XYZ triplet."),
])
def test_triplet_errors(text, message):
    with pytest.raises(ValueError) as e:
        C.cie_xyz_triplet(text)
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# Built-in tables.

@pytest.fixture(scope="module")
def builtin():
    return H.color_default_tables()


def test_builtin_observer_equals_colour_science(builtin):
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    np.testing.assert_array_equal(builtin["cmf_wavelengths"], np.arange(360.0, 831.0))
    np.testing.assert_array_equal(builtin["cmf_wavelengths"], cmfs.wavelengths)
    np.testing.assert_array_equal(builtin["cmf_xyz"], cmfs.values)
    row = builtin["cmf_xyz"][555 - 360]
    assert row[1] == 1.0 and builtin["cmf_xyz"][-1, 2] == 0.0


def test_builtin_d65_against_colour_science_and_the_cie_anchors(builtin):
    wl, values = builtin["d65_wavelengths"], builtin["d65_values"]
    np.testing.assert_array_equal(wl, np.arange(300.0, 831.0))
    v = dict(zip(wl, values))
    assert (v[300], v[560], v[830]) == (0.0341, 100.0, 60.3125)
    # colour-science's CIE 5 nm table, and its linear interpolation to 1 nm
    # (the interpolation the CIE recommends for the D illuminants).
    sd = colour.SDS_ILLUMINANTS["D65"]
    np.testing.assert_array_equal([v[w] for w in sd.wavelengths], sd.values)
    np.testing.assert_allclose([v[w] for w in range(300, 781)], [sd[w] for w in range(300, 781)], rtol=1e-12)
    # Beyond 780 nm: the D-series basis functions with the CIE's M1, M2 for
    # D65, exact at the 10 nm points; the table keeps six significant digits.
    basis = colour.colorimetry.SDS_BASIS_FUNCTIONS_CIE_ILLUMINANT_D_SERIES
    tail = np.arange(780.0, 831.0, 5.0)
    series = basis["S0"][tail] - 0.295 * basis["S1"][tail] - 0.689 * basis["S2"][tail]
    np.testing.assert_allclose([v[w] for w in tail], series, rtol=0, atol=1e-4)
    np.testing.assert_allclose([v[w] for w in tail[::2]], series[::2], rtol=1e-12)


def test_builtin_tables_built_once_also_across_threads(builtin):
    results = []
    threads = [threading.Thread(target=lambda: results.append(H.color_default_tables()["address"])) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) == {builtin["address"]}


def small_docs(cmf=None, d65=None):
    cmf_doc = {"wavelengths": [400, 401, 402], "x": [0.1, 0.2, 0.3], "y": [0.4, 0.5, 0.6], "z": [0.7, 0.8, 0.9]}
    d65_doc = {"values": [50.0, 60.0], "wavelengths": [400, 401]}
    cmf_doc.update(cmf or {})
    d65_doc.update(d65 or {})
    return json.dumps(cmf_doc), json.dumps(d65_doc)


def test_build_checks_accept_good_documents():
    t = H.color_build_default_tables(*small_docs())
    np.testing.assert_array_equal(t["cmf_xyz"], [[0.1, 0.4, 0.7], [0.2, 0.5, 0.8], [0.3, 0.6, 0.9]])
    np.testing.assert_array_equal(t["d65_values"], [50.0, 60.0])
    # Keys outside the record are ignored.
    H.color_build_default_tables(*small_docs(cmf={"note": "x"}))


@pytest.mark.parametrize("cmf, d65, message", [
    ({"y": [0.4, 0.5]}, None, "embedded CMF default: column length mismatch."),
    ({"y": [0.4, 0.5], "wavelengths": [400, 400, 402]}, None, "embedded CMF default: column length mismatch."),
    ({"wavelengths": [400, 400, 402]}, None, "embedded CMF default: wavelengths not strictly increasing."),
    (None, {"values": [1.0]}, "embedded D65 default: column length mismatch."),
    (None, {"wavelengths": [401, 400]}, "embedded D65 default: wavelengths not strictly increasing."),
    ({"wavelengths": [], "x": [], "y": [], "z": []}, None, "embedded CMF default: column length mismatch."),
])
def test_build_check_texts(cmf, d65, message):
    with pytest.raises(ValueError) as e:
        H.color_build_default_tables(*small_docs(cmf, d65))
    assert str(e.value) == message


def test_build_refuses_missing_and_repeated_keys():
    cmf, d65 = small_docs()
    with pytest.raises(ValueError, match="^embedded CMF default: invalid JSON: "):
        H.color_build_default_tables(json.dumps({"wavelengths": [1], "x": [1], "y": [1]}), d65)
    with pytest.raises(ValueError, match="^embedded D65 default: invalid JSON: "):
        H.color_build_default_tables(cmf, '{"values": [1], "values": [2], "wavelengths": [1]}')

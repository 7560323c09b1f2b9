"""Regenerates cie_defaults.inc, the built-in CIE tables compiled into the
library as two JSON documents:

- CMF_DEFAULT_JSON: the CIE 1931 2-degree standard colorimetric observer at
  1 nm, 360-830 nm, as tabulated by the CIE (ybar(555) = 1, zbar written as 0
  from 650 nm). Values: colour-science's
  MSDS_CMFS["CIE 1931 2 Degree Standard Observer"] (the CIE's 1 nm table via
  CVRL), each written as repr(float). With --cmf-csv the values are also
  checked against a copy of the same table (wavelength_nm,x_bar,y_bar,z_bar).

- D65_DEFAULT_JSON: CIE standard illuminant D65 at 1 nm, 300-830 nm,
  normalised to 100 at 560 nm. The CIE's 5 nm table (CIE 015;
  colour-science's SDS_ILLUMINANTS["D65"] for 300-780 nm) extended to 830 nm
  the way the CIE built it: D65 = S0 + M1 S1 + M2 S2 with the CIE's
  M1 = -0.295 and M2 = -0.689 at the 10 nm points (colour-science's
  SDS_BASIS_FUNCTIONS_CIE_ILLUMINANT_D_SERIES; exact to the table's six
  significant digits there), and the 5 nm points in between as the mean of
  their neighbours cut to six significant digits, as every odd 5 nm entry of
  the CIE table is. The 1 nm values are the linear interpolation of the 5 nm
  table that the CIE recommends for the D illuminants (CIE 015),
  computed exactly in decimal. Checked against the CIE 1 nm anchors 0.0341
  (300 nm), 100 (560 nm) and 60.3125 (830 nm), and against colour-science's
  own linear interpolation of the 5 nm table over 300-780 nm.

Run:  python engine/src/color/data/gen_tables.py [--cmf-csv PATH]
(needs numpy and colour-science, the test extras).
"""

import argparse
import csv
import pathlib
import warnings
from decimal import ROUND_DOWN, Decimal

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour
    from colour.colorimetry import SDS_BASIS_FUNCTIONS_CIE_ILLUMINANT_D_SERIES as D_SERIES

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "cie_defaults.inc"

M1, M2 = Decimal("-0.295"), Decimal("-0.689")


def dec(v):
    return Decimal(repr(float(v)))


def six_digits_cut(d):
    return d.quantize(Decimal(1).scaleb(d.adjusted() - 5), rounding=ROUND_DOWN)


def observer():
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    wl = [int(w) for w in cmfs.wavelengths]
    assert wl == list(range(360, 831)), "observer grid is not 360-830 nm at 1 nm"
    cols = [[repr(float(v)) for v in cmfs.values[:, k]] for k in range(3)]
    assert cols[1][wl.index(555)] == "1.0"
    assert all(float(v) == 0.0 for v in cols[2][wl.index(650):])
    return wl, cols


def check_observer_csv(path, wl, cols):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    assert [int(r["wavelength_nm"]) for r in rows] == wl
    for key, col in zip(("x_bar", "y_bar", "z_bar"), cols):
        assert [float(r[key]) for r in rows] == [float(v) for v in col], f"{key} differs from {path}"


def d65_5nm():
    sd = colour.SDS_ILLUMINANTS["D65"]
    table = {int(w): dec(v) for w, v in zip(sd.wavelengths, sd.values)}
    assert min(table) == 300 and max(table) == 780 and len(table) == 97
    basis = {k: {int(w): dec(v) for w, v in zip(D_SERIES[k].wavelengths, D_SERIES[k].values)} for k in ("S0", "S1", "S2")}
    for w in range(790, 831, 10):
        value = basis["S0"][w] + M1 * basis["S1"][w] + M2 * basis["S2"][w]
        assert six_digits_cut(value) == value, f"D65 at {w} nm needs rounding: {value}"
        table[w] = value
    for w in range(785, 830, 10):
        table[w] = six_digits_cut((table[w - 5] + table[w + 5]) / 2)
    # The recipe reproduces the CIE's last tabulated value as well.
    assert basis["S0"][780] + M1 * basis["S1"][780] + M2 * basis["S2"][780] == table[780]
    return table


def d65_1nm(table):
    wl = list(range(300, 831))
    values = []
    for w in wl:
        lo = w - (w - 300) % 5
        if lo == w:
            values.append(table[w])
        else:
            values.append(table[lo] + (table[lo + 5] - table[lo]) * (w - lo) / 5)
    return wl, values


def check_d65(wl, values):
    v = dict(zip(wl, values))
    assert (v[300], v[560], v[830]) == (Decimal("0.0341"), Decimal("100.0"), Decimal("60.3125"))
    sd = colour.SDS_ILLUMINANTS["D65"]
    ours = np.array([float(v[w]) for w in range(300, 781)])
    theirs = np.array([sd[w] for w in range(300, 781)])  # colour-science's linear interpolation
    np.testing.assert_allclose(ours, theirs, rtol=1e-12)


def fmt_decimal(d):
    return format(d.normalize(), "f")


def json_array(items, indent="  "):
    lines, line = [], ""
    for text in items:
        piece = text + ", "
        if len(line) + len(piece) > 100:
            lines.append(indent + line.rstrip())
            line = ""
        line += piece
    lines.append(indent + line.rstrip().rstrip(","))
    return "[\n" + "\n".join(lines) + "\n]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cmf-csv", type=pathlib.Path)
    args = parser.parse_args()

    cmf_wl, cmf_cols = observer()
    if args.cmf_csv:
        check_observer_csv(args.cmf_csv, cmf_wl, cmf_cols)
    d65_wl, d65_values = d65_1nm(d65_5nm())
    check_d65(d65_wl, d65_values)

    cmf_json = "{\n" + ",\n".join(
        f'"{key}": {json_array(col)}'
        for key, col in (("wavelengths", [str(w) for w in cmf_wl]), ("x", cmf_cols[0]), ("y", cmf_cols[1]), ("z", cmf_cols[2]))
    ) + "\n}"
    d65_json = "{\n" + ",\n".join(
        f'"{key}": {json_array(col)}'
        for key, col in (("values", [fmt_decimal(v) for v in d65_values]), ("wavelengths", [str(w) for w in d65_wl]))
    ) + "\n}"
    header = (
        "// Generated by gen_tables.py in this folder; do not edit by hand.\n"
        "// CIE 1931 2-degree standard observer, 1 nm, 360-830 nm (the CIE's 1 nm table, as carried by\n"
        "// colour-science's MSDS_CMFS), and CIE standard illuminant D65, 1 nm, 300-830 nm, normalised to\n"
        "// 100 at 560 nm (the CIE's 5 nm table, extended to 830 nm from the D-series basis functions with\n"
        "// M1 = -0.295, M2 = -0.689, and interpolated linearly to 1 nm; see gen_tables.py).\n"
    )
    OUT.write_text(
        header
        + f'inline constexpr std::string_view kCmfDefaultJson = R"json({cmf_json})json";\n\n'
        + f'inline constexpr std::string_view kD65DefaultJson = R"json({d65_json})json";\n'
    )
    print(f"wrote {OUT} ({len(cmf_wl)} observer rows, {len(d65_wl)} illuminant rows)")


if __name__ == "__main__":
    main()

"""A real coating end to end: dispersive materials, the S-matrix solve, and
the colour of the reflection.

A four-layer broadband antireflection coating, MgF2 / TiO2 / MgF2 / TiO2 from
the air side (thicknesses refined for the lowest mean reflectance from 420 to
680 nm at normal incidence), on N-BK7.
Indices come from published dispersion formulas: N-BK7 and fused silica by
Sellmeier (Schott catalogue; Malitson 1965), MgF2 (ordinary ray, Dodge 1984)
by Sellmeier, and a sputtered TiO2 film by a Cauchy fit. The reflectance is
solved from 380 to 780 nm at 1 nm, at 0 and 45 degrees, and its colour under
D65 for the CIE 1931 2-degree observer is given as CIELAB and sRGB.
"""

import warnings

import numpy as np

from quorvel._quorvel import _color, _materials, _smatrix

WL = np.arange(380.0, 781.0, 1.0)

def materials():
    """Index rows on WL of N-BK7, MgF2 and TiO2."""
    bk7 = _materials.sellmeier_nk(WL, 1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 1.01046945, 103.560653)
    mgf2 = _materials.sellmeier_nk(WL, 0.48755108, 0.04338408**2, 0.39875031, 0.09461442**2, 2.3120353, 23.793604**2)
    tio2 = _materials.cauchy_nk(WL, 2.20, 0.0244, 0.0032)
    return bk7, mgf2, tio2


def cie_tables():
    """CIE 1931 2-degree observer and D65 on WL (colour-science's CIE data)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import colour
    shape = colour.SpectralShape(WL[0], WL[-1], 1.0)
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(shape).values
    d65 = colour.SDS_ILLUMINANTS["D65"].copy().align(shape).values
    return np.ascontiguousarray(cmfs), np.ascontiguousarray(d65)


def main():
    bk7, mgf2, tio2 = materials()
    air = np.ones_like(WL, dtype=complex)
    design = [  # air side first
        ("MgF2", mgf2, 94.48),
        ("TiO2", tio2, 118.27),
        ("MgF2", mgf2, 33.68),
        ("TiO2", tio2, 13.24),
    ]
    rows = [air] + [row for _, row, _ in design] + [bk7]
    indices = np.ascontiguousarray(np.concatenate(rows))  # layer-major: layer l at l * n_wavs
    d = np.array([0.0] + [t for _, _, t in design] + [0.0])
    solver = _smatrix.Solver(WL, np.array([0.0, 45.0]), indices, len(rows), thicknesses=d)
    res = solver.solve(_smatrix.solver_rt_request("u"))
    bare = _smatrix.Solver(WL, np.array([0.0, 45.0]), np.concatenate([air, bk7]), 2).solve(
        _smatrix.solver_rt_request("u"))

    print("4-layer AR coating on N-BK7 (air | " + " | ".join(f"{n} {t:.1f} nm" for n, _, t in design) + " | N-BK7)")
    print("  indices at 550 nm: " + ", ".join(
        f"{n} {row[170].real:.4f}" for n, row in (("MgF2", mgf2), ("TiO2", tio2), ("N-BK7", bk7))))
    vis = (WL >= 420) & (WL <= 680)
    for a, angle in enumerate((0, 45)):
        r = res["R_avg"][a]
        print(f"  {angle:2d} deg: mean R 420-680 nm {100 * r[vis].mean():.3f} % (bare glass "
              f"{100 * bare['R_avg'][a][vis].mean():.3f} %), min R {100 * r.min():.3f} % at {WL[np.argmin(r)]:.0f} nm")

    try:
        cmfs, d65 = cie_tables()
    except ImportError:
        print("  (colour-science is not installed: no CIE tables for the reflection colour)")
        return
    k = 1.0 / np.sum(d65 * cmfs[:, 1])
    for a, angle in enumerate((0, 45)):
        r = np.ascontiguousarray(res["R_avg"][a])
        xyz = (k * r * d65) @ cmfs
        lab = _color.XYZ_to_Lab(xyz[None, :])[0]
        rgb = _color.spectral_to_sRGB(r, cmfs, d65, 1.0, False)
        print(f"  reflection colour at {angle:2d} deg (D65, CIE 1931 2 deg): Y = {100 * xyz[1]:.3f} %, "
              f"Lab = ({lab[0]:.2f}, {lab[1]:+.2f}, {lab[2]:+.2f}), sRGB = ({rgb[0]:.4f}, {rgb[1]:.4f}, {rgb[2]:.4f})")


if __name__ == "__main__":
    main()

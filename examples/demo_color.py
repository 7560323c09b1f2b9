"""Colour of a coating-like reflectance spectrum, and colour differences.

A green band-pass reflector (peak reflectance 0.85 at 530 nm on a 4 % floor)
is integrated against the CIE 1931 2-degree observer under D65 and shown as
XYZ, CIELAB, Oklab and sRGB; then the CIEDE2000 and CIE 1976 differences of a
few shifted versions of it, as a tolerance check would see them.
"""

import warnings

import numpy as np

from quorvel._quorvel import _color as C


def cie_tables(wavelengths):
    """CIE 1931 2-degree observer and D65 on the grid (from colour-science)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import colour
    shape = colour.SpectralShape(wavelengths[0], wavelengths[-1], wavelengths[1] - wavelengths[0])
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(shape).values
    d65 = colour.SDS_ILLUMINANTS["D65"].copy().align(shape).values
    return np.ascontiguousarray(cmfs), np.ascontiguousarray(d65)


def reflectance(wavelengths, centre_nm):
    return 0.04 + 0.81 * np.exp(-0.5 * ((wavelengths - centre_nm) / 25.0) ** 2)


def xyz_of(r, cmfs, d65, step):
    k = 1.0 / np.sum(d65 * cmfs[:, 1] * step)
    return (k * step * (r * d65)) @ cmfs


def main():
    wl = np.arange(380.0, 781.0, 5.0)
    try:
        cmfs, d65 = cie_tables(wl)
    except ImportError:
        print("  (colour-science is not installed: no CIE tables for the spectral part)")
        return
    centres = [530.0, 532.0, 535.0, 540.0]
    xyz = np.array([xyz_of(reflectance(wl, c), cmfs, d65, 5.0) for c in centres])
    lab = C.XYZ_to_Lab(xyz)
    ok = C.XYZ_to_Oklab(xyz)
    rgb = C.spectral_to_sRGB(reflectance(wl, 530.0), cmfs, d65, 5.0, False)
    print("  green reflector, peak 530 nm, D65 / CIE 1931 2 deg:")
    print(f"    XYZ   = ({xyz[0, 0]:.4f}, {xyz[0, 1]:.4f}, {xyz[0, 2]:.4f})")
    print(f"    Lab   = ({lab[0, 0]:.2f}, {lab[0, 1]:.2f}, {lab[0, 2]:.2f})")
    print(f"    Oklab = ({ok[0, 0]:.4f}, {ok[0, 1]:.4f}, {ok[0, 2]:.4f})")
    print(f"    sRGB  = ({rgb[0]:.4f}, {rgb[1]:.4f}, {rgb[2]:.4f})  #{''.join(f'{round(255 * v):02X}' for v in rgb)}")
    de00 = C.delta_E_CIE2000(lab[:1], lab[1:])
    de76 = C.delta_E_CIE1976(lab[:1], lab[1:])
    print("  peak shifted from 530 nm:   dE2000   dE1976")
    for c, a, b in zip(centres[1:], de00, de76):
        print(f"    to {c:.0f} nm             {a:7.3f}  {b:7.3f}")


if __name__ == "__main__":
    main()

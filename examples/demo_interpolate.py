"""Resampling a catalogue refractive-index table onto a fine wavelength grid.

A glass catalogue lists N-BK7's index at the standard spectral lines, to five
decimals. A thin-film calculation wants n on a 1 nm grid, and the group index
n_g = n - lambda dn/dlambda for pulse work. PCHIP resamples the table without
overshoot and gives dn/dlambda from the same curve; the catalogue's Sellmeier
formula (Schott: B = 1.03961212, 0.231792344, 1.01046945; C = 0.00600069867,
0.0200179144, 103.560653 um^2) shows how close each method gets.
"""

import numpy as np

from quorvel import _interpolate

# The spectral lines (nm): h, g, F', F, e, d, D, C', C, r, s, t.
LINES_NM = np.array([404.656, 435.835, 479.991, 486.133, 546.074, 587.562, 589.294,
                     643.847, 656.273, 706.519, 852.110, 1013.98])
B = (1.03961212, 0.231792344, 1.01046945)
C_UM2 = (0.00600069867, 0.0200179144, 103.560653)


def sellmeier_n(wavelength_nm):
    l2 = (np.asarray(wavelength_nm) * 1e-3) ** 2
    return np.sqrt(1.0 + sum(b * l2 / (l2 - c) for b, c in zip(B, C_UM2)))


def sellmeier_dn_dlambda_per_nm(wavelength_nm):
    l_um = np.asarray(wavelength_nm) * 1e-3
    l2 = l_um**2
    d_eps = sum(-2.0 * b * c * l_um / (l2 - c) ** 2 for b, c in zip(B, C_UM2))  # per um
    return d_eps / (2.0 * sellmeier_n(wavelength_nm)) * 1e-3


def main():
    table_n = np.round(sellmeier_n(LINES_NM), 5)  # the catalogue's five decimals
    grid_nm = np.arange(405.0, 1013.0, 1.0)
    exact = sellmeier_n(grid_nm)

    print(f"N-BK7 catalogue table: {len(LINES_NM)} lines, resampled onto {len(grid_nm)} points (1 nm)")
    for method in ["linear", "pchip", "makima", "sprague"]:
        n_fine = _interpolate.UniInterpolator(LINES_NM, table_n, method).eval(grid_nm)
        worst = np.argmax(np.abs(n_fine - exact))
        print(f"  {method:8s} max |n - Sellmeier| = {abs(n_fine[worst] - exact[worst]):.1e} at {grid_nm[worst]:.0f} nm")

    pchip = _interpolate.UniInterpolator(LINES_NM, table_n, "pchip")
    probe_nm = np.array([532.0, 800.0])
    n = pchip.eval(probe_nm)
    dn = pchip.derivative(probe_nm)
    n_group = n - probe_nm * dn
    n_group_exact = sellmeier_n(probe_nm) - probe_nm * sellmeier_dn_dlambda_per_nm(probe_nm)
    for lam, ni, di, ng, nge in zip(probe_nm, n, dn, n_group, n_group_exact):
        print(f"  PCHIP at {lam:.0f} nm: n = {ni:.5f}, dn/dlambda = {di * 1e3:.4f} per um, "
              f"group index {ng:.4f} (Sellmeier {nge:.4f})")


if __name__ == "__main__":
    main()

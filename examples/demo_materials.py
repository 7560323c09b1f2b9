"""Dispersion models and a mixing rule over the visible: n and k of fused
silica (Sellmeier), amorphous silicon (Tauc-Lorentz) and a porous silicon
layer (Bruggeman mixture of that silicon with 40 % voids)."""

import numpy as np

from quorvel._quorvel import _materials as m

# Malitson (1965), fused silica, lambda in um.
SILICA = (0.6961663, 0.0684043**2, 0.4079426, 0.1162414**2, 0.8974794, 9.896161**2)
# Amorphous silicon, Tauc-Lorentz (Jellison & Modine 1996): Eg = 1.20 eV,
# A = 122 eV, E0 = 3.45 eV, C = 2.54 eV, eps_inf = 1.15.
A_SI = (1.20, np.array([[122.0, 3.45, 2.54]]), 1.15)


def main():
    wl = np.arange(400.0, 701.0, 50.0)
    silica = m.sellmeier_nk(wl, *SILICA)
    a_si = m.tauc_lorentz_nk(wl, *A_SI)
    voids = np.ones_like(a_si)
    porous = m.eps_to_nk(m.ema_bruggeman(voids, a_si, 0.4))
    print("  wavelength   fused silica        a-Si (Tauc-Lorentz)   a-Si + 40% voids (Bruggeman)")
    print("        [nm]     n                  n        k            n        k")
    for w, s, a, p in zip(wl, silica, a_si, porous):
        print(f"  {w:10.0f}   {s.real:.5f}            {a.real:.4f}   {a.imag:.4f}       {p.real:.4f}   {p.imag:.4f}")


if __name__ == "__main__":
    main()

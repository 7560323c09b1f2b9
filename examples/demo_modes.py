"""Guided modes of a silicon-nitride slab waveguide: 300 nm of Si3N4 on
thermal oxide under air, at the HeNe line. The landscape 1/|r(n_eff)|^2 of the
stack is scanned, its minima refined, and the TE0 field sampled through the
core and 600 nm of oxide below it."""

import math

import numpy as np

from quorvel._quorvel import _smatrix as sm

LAM = 632.8
# Indices at 632.8 nm: LPCVD Si3N4 2.022 (Luke et al., Opt. Lett. 40, 4823
# (2015)), fused silica 1.4570 (Malitson, JOSA 55, 1205 (1965)).
N_SIN, N_SIO2 = 2.022, 1.4570
CORE_NM, OXIDE_NM = 300.0, 600.0


def main():
    # Air, Si3N4 core, an oxide film (sampled, so the tail shows), oxide substrate.
    n = np.array([1.0, N_SIN, N_SIO2, N_SIO2], complex)
    d = np.array([0.0, CORE_NM, OXIDE_NM, 0.0])
    solver = sm.Solver(np.array([532.0, LAM, 1064.0]), np.array([0.0]), n, 4, d)
    print(f"Si3N4 slab {CORE_NM:.0f} nm on SiO2 under air, {LAM} nm; guided modes lie in ({N_SIO2}, {N_SIN})")
    modes = {}
    for pol, name in ((0, "TE"), (1, "TM")):
        found = solver.find_eigenmodes((1.0, 2.2), (-0.01, 0.015), points=(220, 25), pol=pol, wavelength=LAM)
        guided = sorted({round(m.real, 9) for m in found if N_SIO2 < m.real < N_SIN}, reverse=True)
        modes[name] = guided
        print(f"  {name}: " + ", ".join(f"{name}{k} n_eff = {v:.6f}" for k, v in enumerate(guided)))

    te0 = modes["TE"][0]
    per_film = 60
    z, field, _, _, _ = solver.field_profile(te0, 0, wavelength=LAM, points_per_layer=per_film)
    z, field = np.array(z), np.array(field)
    peak = z[np.argmax(field)]
    gamma = 2 * math.pi / LAM * math.sqrt(te0**2 - N_SIO2**2)
    # The oxide film's samples follow the core's per_film + 1.
    tail = field[-1] / field[per_film + 1]
    print(f"  TE0 field: peak at {peak:.1f} nm into the core, |E| at the oxide's bottom {field[-1]:.2e}")
    print(f"  decay across the {OXIDE_NM:.0f} nm oxide: {tail:.3e} (evanescent tail exp(-gamma d) = "
          f"{math.exp(-gamma * OXIDE_NM):.3e})")


if __name__ == "__main__":
    main()

"""S-matrix solver demo: a quarter-wave dielectric mirror and a 4-layer
antireflection coating on glass, solved over wavelength and angle."""
import numpy as np

from quorvel._quorvel import _smatrix


def mirror():
    # (HL)^7 H on BK7-like glass, quarter waves at 550 nm; TiO2 / SiO2 indices.
    lam0, n_h, n_l, n_glass = 550.0, 2.35, 1.46, 1.52
    films = [n_h, n_l] * 7 + [n_h]
    n = np.array([1.0] + films + [n_glass], complex)
    d = np.array([0.0] + [lam0 / (4 * x) for x in films] + [0.0])
    wl = np.linspace(440.0, 660.0, 221)  # 1 nm steps: the group delay is a derivative over the grid
    solver = _smatrix.Solver(wl, np.array([0.0, 45.0]), n, len(n), thicknesses=d)
    mask = _smatrix.solver_rt_request("u") | (1 << 25) | (1 << 37)  # + phase and group delay of r_s
    res = solver.solve(mask)
    print("Quarter-wave mirror (HL)^7H, TiO2/SiO2 on glass, design 550 nm")
    print("  wavelength   R (0 deg)   T (0 deg)   phase r_s   GD r_s (fs)   R_avg (45 deg)")
    for lam in (450.0, 500.0, 550.0, 600.0, 650.0):
        j = int(np.argmin(np.abs(wl - lam)))
        print(f"  {lam:7.1f} nm   {res['Rs'][0, j]:9.6f}   {res['Ts'][0, j]:9.6f}   {res['phi_rs'][0, j]:+8.4f}"
              f"   {res['GD_R_s'][0, j]:10.3f}   {res['R_avg'][1, j]:9.6f}")
    y = (n_h / n_l) ** 14 * n_h**2 / n_glass
    print(f"  closed form at 550 nm: R = {((1 - y) / (1 + y)) ** 2:.6f}")


def antireflection():
    # Four-layer broadband AR on glass (MgF2 / ZrO2 / MgF2-like quarter/half waves).
    n = np.array([1.0, 1.38, 2.05, 1.63, 1.52], complex)
    lam0 = 550.0
    d = np.array([0.0, lam0 / (4 * 1.38), lam0 / (2 * 2.05), lam0 / (4 * 1.63), 0.0])
    wl = np.linspace(420.0, 680.0, 14)
    res = _smatrix.Solver(wl, np.array([0.0]), n, 5, thicknesses=d).solve(0x1 | 0x4)
    bare = _smatrix.Solver(wl, np.array([0.0]), np.array([1.0, 1.52], complex), 2).solve(0x1)
    print("4-layer antireflection coating on glass (normal incidence)")
    print(f"  mean R 420-680 nm: {res['Rs'].mean() * 100:.3f} %  (bare glass {bare['Rs'].mean() * 100:.3f} %)")
    print(f"  R at 550 nm: {np.interp(550.0, wl, res['Rs'][0]) * 100:.4f} %, T + R = "
          f"{(res['Rs'] + res['Ts']).max():.12f}")


def main():
    mirror()
    antireflection()


if __name__ == "__main__":
    main()

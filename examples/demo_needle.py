"""Needle function of a four-layer antireflection coating on glass: where a
thin layer of an alumina-like material (n = 1.65) lowers the visible
reflectance most."""

import numpy as np

from quorvel._quorvel import _smatrix as sm


def main():
    # Air | MgF2-like 1.38 | TiO2-like 2.35 | SiO2-like 1.46 | TiO2-like | glass 1.52.
    n = np.array([1.0, 1.38, 2.35 + 0.002j, 1.46, 2.35 + 0.002j, 1.52])
    d = np.array([0.0, 95.0, 115.0, 30.0, 14.0, 0.0])
    wl = np.linspace(420.0, 680.0, 27)
    solver = sm.Solver(wl, np.array([0.0, 20.0]), n, len(n), thicknesses=d)
    z = np.linspace(0.0, d.sum(), 509)
    out = solver.needle_gradient(np.full(len(wl), 1.65 + 0j), z, sm.NREQ_P, targets_r=np.array([0.0]))
    # Merit derivative summed over all points (s and p): negative where a
    # needle lowers the squared reflectance.
    merit_slope = out["P_s"].sum(axis=0) + out["P_p"].sum(axis=0)
    r = solver.solve(0x3)
    print(f"mean reflectance {0.5 * (r['Rs'] + r['Rp']).mean():.4%} over {len(wl)} wavelengths, 2 angles")
    tops = np.concatenate([[0.0], np.cumsum(d[1:-1])])
    # Candidate insertion depths: the negative local minima of the needle function.
    inner = np.arange(1, len(z) - 1)
    minima = inner[(merit_slope[inner] < merit_slope[inner - 1]) & (merit_slope[inner] <= merit_slope[inner + 1])]
    minima = [k for k in minima if merit_slope[k] < 0.0]
    print("best needle depths (nm from the top; layer; merit slope per nm of needle):")
    for k in sorted(minima, key=lambda k: merit_slope[k])[:3]:
        layer = min(int(np.searchsorted(tops, z[k], side="right")), len(d) - 2)
        print(f"  z = {z[k]:7.2f}  layer {layer} (n = {n[layer].real:.2f})  {merit_slope[k]: .4e}")
    print(f"worst depth z = {z[np.argmax(merit_slope)]:.2f} nm, slope {merit_slope.max(): .4e}")


if __name__ == "__main__":
    main()

"""The coating of the `coating` section built as a structure model: layers,
a shared group, a material provider and a graded interlayer, analysed in two
calls (`solver_inputs`, `solve_arrays_fn`).

A four-layer antireflection coating MgF2 / TiO2 / MgF2 / TiO2 on N-BK7, with
a 10 nm graded interlayer between the glass and the first TiO2 layer (the
TiO2 fraction runs from 0 at the glass to 1 at the film, Bruggeman mixing), and
a group that makes every TiO2 layer 2 % thicker (a manufacturing offset).
Its reflectance and reflection colour are printed at 0 and 45 degrees;
seeded error draws (1 nm thickness scatter on TiO2) show the spread of ten
manufactured runs.
"""

import numpy as np

from quorvel._quorvel import _color, _materials
from quorvel._quorvel import _structure as S

from demo_coating import WL, cie_tables  # the coating section's grid and CIE tables


class Provider:
    """Index rows on one exact grid (a duck-typed material provider)."""

    def __init__(self, rows):
        self.grid = WL
        self._dict = rows


def provider():
    return Provider({
        "air": np.ones(WL.size, complex),
        "N-BK7": _materials.sellmeier_nk(WL, 1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 1.01046945,
                                         103.560653),
        "MgF2": _materials.sellmeier_nk(WL, 0.48755108, 0.04338408**2, 0.39875031, 0.09461442**2, 2.3120353,
                                        23.793604**2),
        "TiO2": _materials.cauchy_nk(WL, 2.20, 0.0244, 0.0032),
    })


def coating():
    tio2 = S.Group("TiO2", thick_factor=1.02)
    layers = [
        S.Layer(0.0, "air", layer_type=0),
        S.Layer(94.48, "MgF2"),
        S.Layer(118.27, "TiO2"),
        S.Layer(33.68, "MgF2"),
        S.Layer(13.24, "TiO2"),
        S.Layer(10.0, "N-BK7", gradient={"material_a": "TiO2", "material_b": "N-BK7", "ema": "Bruggeman",
                                        "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 8}),
        S.Layer(0.0, "N-BK7", layer_type=2),
    ]
    return S.Structure(layers, {"TiO2": tio2}, provider())


def main():
    s = coating()
    rows = s.solver_inputs()
    res, notes = S.solve_arrays_fn(rows, WL, np.array([0.0, 45.0]), 0x3F)
    print(f"structure: {len(s)} layers -> {rows.n_rows} solver rows "
          f"(the graded interlayer as 8 sub-layers); warnings: {notes or 'none'}")
    vis = (WL >= 420) & (WL <= 680)
    for a, angle in enumerate((0, 45)):
        r = res["R_avg"][a]
        print(f"  {angle:2d} deg: mean R 420-680 nm {100 * r[vis].mean():.3f} %, "
              f"min R {100 * r.min():.3f} % at {WL[np.argmin(r)]:.0f} nm")
    try:
        cmfs, d65 = cie_tables()
    except ImportError:
        print("  (colour-science is not installed: no CIE tables for the reflection colour)")
    else:
        k = 1.0 / np.sum(d65 * cmfs[:, 1])
        for a, angle in enumerate((0, 45)):
            r = np.ascontiguousarray(res["R_avg"][a])
            xyz = (k * r * d65) @ cmfs
            lab = _color.XYZ_to_Lab(xyz[None, :])[0]
            print(f"  reflection colour at {angle:2d} deg (D65, 2 deg): Y = {100 * xyz[1]:.3f} %, "
                  f"Lab = ({lab[0]:.2f}, {lab[1]:+.2f}, {lab[2]:+.2f})")
    g = s.group_dict["TiO2"]
    g.error_mask = [1, 0, 0, 0, 0, 0]
    g.set_error_params("thickness", {"abs_mean_delta_g": 0.0, "abs_std_dev": 1.0, "rel_mean_delta_g": 0.0,
                                     "rel_std_dev": 0.0, "abs_mean_delta_h": 0.0, "abs_variance": 0.0,
                                     "rel_mean_delta_h": 0.0, "rel_variance": 0.0})
    means = []
    for seed in range(10):
        r, _ = S.solve_arrays_fn(s.error_inputs(rng=seed), WL, np.array([0.0]), 0x3F)
        means.append(100 * r["R_avg"][0][vis].mean())
    print(f"  10 seeded runs with 1 nm TiO2 thickness scatter: mean R 420-680 nm "
          f"{np.mean(means):.3f} % +- {np.std(means):.3f} % (min {min(means):.3f}, max {max(means):.3f})")


if __name__ == "__main__":
    main()

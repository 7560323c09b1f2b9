"""Colour throughput on 10^6 rows against colour-science in the same run:
XYZ -> CIELAB, CIELAB -> sRGB and CIEDE2000 (rows per second)."""

import warnings

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

from quorvel._quorvel import _color as C
from run import best_rate

N = 1_000_000
D65 = np.array([0.9504559270516716, 1.0, 1.0890577507598784])
M_INV = np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]])




def _colour_lab_to_srgb(lab, xy):
    # colour-science's Lab -> XYZ, then the same 4-decimal matrix, clip and encoding.
    lin = np.clip(colour.Lab_to_XYZ(lab, xy) @ M_INV.T, 0.0, 1.0)
    return colour.models.eotf_inverse_sRGB(lin)


def run():
    rng = np.random.default_rng(1)
    xyz = np.ascontiguousarray(rng.uniform(0.0, 1.0, (N, 3)) * D65)
    lab = C.XYZ_to_Lab(xyz)
    lab2 = np.ascontiguousarray(lab + rng.normal(0.0, 3.0, (N, 3)))
    xy = colour.XYZ_to_xy(D65)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows = [
            ("XYZ_to_Lab", lambda: C.XYZ_to_Lab(xyz), "colour.XYZ_to_Lab", lambda: colour.XYZ_to_Lab(xyz, xy)),
            ("Lab_to_sRGB", lambda: C.Lab_to_sRGB(lab), "colour Lab_to_XYZ + sRGB encode",
             lambda: _colour_lab_to_srgb(lab, xy)),
            ("delta_E_CIE2000", lambda: C.delta_E_CIE2000(lab, lab2), "colour.difference.delta_E_CIE2000",
             lambda: colour.difference.delta_E_CIE2000(lab, lab2)),
        ]
        out = []
        for label, fn, ref_label, ref in rows:
            ours = best_rate(fn, N, repeat=3, min_time=0.0)
            theirs = best_rate(ref, N, repeat=3, min_time=0.0)
            out.append((f"{label} (10^6 rows)", ours, ref_label, theirs, "rows/s"))
    return out

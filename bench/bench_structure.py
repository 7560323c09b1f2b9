"""The model layer's overhead on the analysis road: `solver_inputs` (snapshot,
validation, gate, expansion) plus `solve_arrays_fn`, against building the same
`Solver` from the expanded rows as raw arrays and solving it, for a 200-layer
structure with 30 graded layers of 64 sub-layers on 2001 wavelengths.
The figure is solves per second; the ratio is the share of the raw solve's
rate that the model road keeps (0.83x or more means under 20% overhead)."""

import numpy as np

from quorvel._quorvel import _smatrix as sm
from quorvel._quorvel import _structure as S
from run import best_rate

WL = np.linspace(400.0, 800.0, 2001)
ANGLES = np.array([0.0])
RT = 0x3F  # Rs, Rp, Ts, Tp, R_avg, T_avg


class Provider:
    """A duck-typed provider: one exact grid and index rows on it."""

    def __init__(self, rows):
        self.grid = WL
        self._dict = rows


def structure():
    rows = {
        "air": np.ones(WL.size, complex),
        "H": 2.35 + 0.03 * (550.0 / WL) ** 2 + 0.0005j,
        "L": 1.46 + 0.004 * (550.0 / WL) ** 2 + 0j,
        "glass": 1.52 + 0.0042 * (550.0 / WL) ** 2 + 0j,
    }
    rows = {k: np.ascontiguousarray(v, complex) for k, v in rows.items()}
    grad = {"material_a": "L", "material_b": "H", "ema": "Bruggeman",
            "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 64}
    layers = [S.Layer(0.0, "air", layer_type=0)]
    for i in range(198):
        if i % 33 in (0, 6, 13, 20, 27):  # 5 in every 33 films: 30 graded layers
            layers.append(S.Layer(60.0, "L", gradient=grad))
        else:
            layers.append(S.Layer(80.0 + (i % 7), "H" if i % 2 else "L"))
    layers.append(S.Layer(0.0, "glass", layer_type=2))
    return S.Structure(layers, materials=Provider(rows))


def run():
    s = structure()
    sa = s.solver_inputs()
    n_rows = sa.n_rows
    idx = np.ascontiguousarray(sa.indices.ravel())
    d, flags = sa.thicknesses, sa.incoherent_flags.astype(np.int32)
    rt, rv = sa.rough_types, sa.rough_vals

    def model_road():
        rows = s.solver_inputs()
        S.solve_arrays_fn(rows, WL, ANGLES, RT)

    def raw():
        sm.Solver(WL, ANGLES, idx, n_rows, d, flags, rt, rv).solve(RT)

    ours = best_rate(model_road, 1, repeat=5, min_time=0.5)
    theirs = best_rate(raw, 1, repeat=5, min_time=0.5)
    return [(f"solver_inputs + solve_arrays_fn ({n_rows} rows x 2001 wl)", ours,
             "Solver from raw rows + solve", theirs, "solves/s")]

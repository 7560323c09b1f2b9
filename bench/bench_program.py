"""Program documents: loading a program of 20 tabulated materials (10^4
points each) and a 200-layer structure (parse, gate, materials into a
SpecProvider, structure assembly), against CPython's own C JSON parser
reading the same text (json.loads, the parse alone) in the same run."""

import json

import numpy as np
from run import best_rate  # bench/run.py, the runner that loads this module

from quorvel._quorvel import _structure as s

N_MATERIALS = 20
N_POINTS = 10_000
N_LAYERS = 200
GRID = np.linspace(400.0, 800.0, 401)


def program_text():
    rng = np.random.default_rng(5)
    wl = np.linspace(300.0, 1200.0, N_POINTS)
    materials = []
    for i in range(N_MATERIALS):
        n = 1.4 + 0.9 * rng.random() + 0.01 * np.sin(wl / (50.0 + i))
        k = np.abs(0.001 * np.cos(wl / (70.0 + i)))
        materials.append({"name": f"M{i}", "code": f"C{i}", "model": "TableMaterial",
                          "n_data": {"wavelengths": wl.tolist(), "values": n.tolist()},
                          "k_data": {"wavelengths": wl.tolist(), "values": k.tolist()}})
    layers = [{"material_code": f"C{i % N_MATERIALS}", "thickness_nm": float(50 + i % 37)} for i in range(N_LAYERS)]
    groups = [{"name": f"C{i}", "thick_factor": 1.0 + 0.001 * i} for i in range(N_MATERIALS)]
    doc = {"kind": "program", "schema_version": 1, "name": "bench", "sections": {
        "materials": materials, "groups": groups,
        "structures": [{"label": "stack", "layers": layers}]}}
    return json.dumps(doc)


def run():
    text = program_text()
    mb = len(text.encode()) / 1e6
    loaded = s.load_program(text, GRID)
    assert len(loaded["structures"]["stack"].layer_list) == N_LAYERS
    ours = best_rate(lambda: s.load_program(text, GRID), mb, repeat=3)
    ref = best_rate(lambda: json.loads(text), mb, repeat=3)
    return [(f"load_program ({N_MATERIALS} x {N_POINTS} pts, {N_LAYERS} layers, {mb:.1f} MB)", ours,
             "json.loads of the same text", ref, "MB/s")]

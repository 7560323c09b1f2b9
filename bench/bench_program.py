"""Program documents: loading a program of 20 tabulated materials (10^4
points each) and a 200-layer structure (parse, gate, materials into a
SpecProvider, structure assembly), against CPython's own C JSON parser
reading the same text (json.loads, the parse alone) in the same run."""

import json

import numpy as np

from quorvel import _testhooks as th

N_MATERIALS = 20
N_POINTS = 10_000
N_LAYERS = 200
GRID = [float(x) for x in np.linspace(400.0, 800.0, 401)]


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
    loads = min(th.config_load_seconds(text, GRID, 1) for _ in range(5))
    ref = float("inf")
    import time
    for _ in range(5):
        t0 = time.perf_counter()
        json.loads(text)
        ref = min(ref, time.perf_counter() - t0)
    return [(f"load_program ({N_MATERIALS} x {N_POINTS} pts, {N_LAYERS} layers, {mb:.1f} MB)", mb / loads,
             "json.loads of the same text", mb / ref, "MB/s")]

"""Spectral curve store: weaving and unweaving 10^4 curves across 50 frames,
and calculate_merit on 100 targets, against the same operations written with
NumPy (concatenate, searchsorted, interp) in the same run."""

import json
import os
import subprocess
import sys

import numpy as np
from run import best_rate  # bench/run.py, the runner that loads this module

from quorvel._quorvel import _spectralweave as sw

N_CURVES = 10_000
N_FRAMES = 50
POINTS_PER_FRAME = 10
N_TARGETS = 100


def frame_grids():
    # Frames stored in a shuffled order, as measurements arrive; each frame
    # covers its own 10 nm band.
    order = np.random.default_rng(1).permutation(N_FRAMES)
    return [380.0 + 10.0 * i + np.linspace(0.0, 9.0, POINTS_PER_FRAME) for i in order]


def build_store(grids, keys):
    w = sw.OpticalWeaver()
    fragments = {}
    for k, key in enumerate(keys):
        for g in grids:
            values = np.sin(g * 0.01 + k)
            w.set_data(key, values, g)
            fragments.setdefault(key, []).append((g, values))
    return w, fragments


def numpy_weave(fragments):
    out = {}
    for key, parts in fragments.items():
        order = np.argsort([g[0] for g, _ in parts], kind="stable")
        out[key] = (np.concatenate([parts[i][0] for i in order]), np.concatenate([parts[i][1] for i in order]))
    return out


def numpy_unweave(full, batch, grids, frames):
    """The same distribution in NumPy: each frame's run of the full grid found
    by searchsorted and checked, one slice of all curves copied per frame, and
    one stored entry per (frame, key)."""
    keys = list(batch)
    stacked = np.stack(list(batch.values()))
    for g, store in zip(grids, frames):
        lo = np.searchsorted(full, g[0])
        if not np.array_equal(full[lo:lo + g.size], g):
            raise ValueError("frame not carried")
        store.update(zip(keys, stacked[:, lo:lo + g.size].copy()))


def merit_fixture():
    rng = np.random.default_rng(3)
    targets, sim = sw.TargetWeaver(), sw.OpticalWeaver()
    entries, curves = [], {}
    sim_grid = np.linspace(380.0, 880.0, 2001)
    for j in range(N_TARGETS):
        key = (float(j), "s", "R")
        grid = np.sort(rng.uniform(400.0, 850.0, 200))
        values = rng.uniform(0.2, 0.8, grid.size)
        tol = np.full(grid.size, 0.01)
        targets.add_spectral_target(grid, values, tol, *key, "e", "linear")
        sim_values = 0.5 + 0.3 * np.sin(sim_grid * 0.02 + j)
        sim.set_data(key, sim_values, sim_grid)
        curves[key] = (sim_grid, sim_values)
    return targets, sim, targets.export_entries(), curves


def numpy_merit(entries, curves):
    total = 0.0
    for e in entries:
        y, z = curves[(e["angle"], e["polarization"], e["spectral"])]
        r = np.interp(e["wavelengths"], y, z) * e["norm_factor"] - e["targets"]
        total += float(np.sum((r / e["tolerances"]) ** 2)) * e["weight"]
    return total


def unweave_fixture():
    grids = frame_grids()
    keys = [(float(k % 90), "R", f"c{k}") for k in range(N_CURVES)]
    store, _ = build_store(grids, keys)
    full, _ = store.get_weaved(keys[0])
    batch = {key: np.cos(full * 0.02 + k) for k, key in enumerate(keys)}
    return grids, store, full, batch


def unweave_rates():
    """unweave_collection and its NumPy reference, rounds interleaved."""
    grids, store, full, batch = unweave_fixture()
    frames = [{} for _ in grids]
    ours = ref = 0.0
    for _ in range(3):
        ours = max(ours, best_rate(lambda: store.unweave_collection(full, batch), N_CURVES, repeat=2))
        ref = max(ref, best_rate(lambda: numpy_unweave(full, batch, grids, frames), N_CURVES, repeat=2))
    return {"ours": ours, "numpy": ref}


def unweave_one_thread():
    """unweave_rates in a child pinned to one CPU before the worker pool exists."""
    cpu = sorted(os.sched_getaffinity(0))[-1]
    proc = subprocess.run([sys.executable, __file__, "--one-thread", str(cpu)], capture_output=True, text=True,
                          check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run():
    rows = []
    single = unweave_one_thread()
    rows.append(("unweave 10^4 curves x 50 frames (collection), 1 thread", single["ours"],
                 "NumPy searchsorted+slice per frame, 1 thread", single["numpy"], "curves/s"))
    grids = frame_grids()
    keys = [(float(k % 90), "R", f"c{k}") for k in range(N_CURVES)]
    store, fragments = build_store(grids, keys)

    def weave_all():
        for key in keys:
            store.get_weaved(key)

    rows.append(("weave 10^4 curves x 50 frames (get_weaved)", best_rate(weave_all, N_CURVES),
                 "NumPy argsort+concatenate", best_rate(lambda: numpy_weave(fragments), N_CURVES), "curves/s"))
    rows.append(("weave all, grouped (get_weaved_collections)",
                 best_rate(store.get_weaved_collections, N_CURVES, repeat=2),
                 "NumPy argsort+concatenate", best_rate(lambda: numpy_weave(fragments), N_CURVES), "curves/s"))

    full, _ = store.get_weaved(keys[0])
    batch = {key: np.cos(full * 0.02 + k) for k, key in enumerate(keys)}
    frames = [{} for _ in grids]
    rows.append(("unweave 10^4 curves x 50 frames (collection)",
                 best_rate(lambda: store.unweave_collection(full, batch), N_CURVES),
                 "NumPy searchsorted+slice per frame",
                 best_rate(lambda: numpy_unweave(full, batch, grids, frames), N_CURVES), "curves/s"))
    few = dict(list(batch.items())[:1000])

    def unweave_one_by_one():
        for key, values in few.items():
            store.unweave(key, full, values)

    rows.append(("unweave one curve per call (1000 calls)", best_rate(unweave_one_by_one, len(few)),
                 "NumPy searchsorted+slice per frame",
                 best_rate(lambda: numpy_unweave(full, few, grids, frames), len(few)), "curves/s"))

    targets, sim, entries, curves = merit_fixture()
    ours = sw.calculate_merit(sim, targets)
    ref = numpy_merit(entries, curves)
    assert abs(ours - ref) <= 1e-9 * abs(ref), (ours, ref)
    rows.append(("calculate_merit, 100 targets x 200 points",
                 best_rate(lambda: sw.calculate_merit(sim, targets), N_TARGETS),
                 "NumPy interp per target", best_rate(lambda: numpy_merit(entries, curves), N_TARGETS),
                 "targets/s"))
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one-thread":
        os.sched_setaffinity(0, {int(sys.argv[2])})
        print(json.dumps(unweave_rates()))

"""Many Python threads on one store at once: writers, weavers, unweavers,
target registrations and merits interleave with the interpreter lock
released, and the end state equals the one a single thread builds."""

import threading

import numpy as np
import pytest

from quorvel._quorvel import _spectralweave as sw

N_THREADS = 8
GRIDS = [np.linspace(400.0 + 40 * i, 439.0 + 40 * i, 40) for i in range(10)]


def curve(t, j, g):
    return np.sin(g * 0.01 * (t + 1)) + j


def write_work(store, t):
    """Thread t stores its keys on every grid (shared with all threads) and reads meanwhile."""
    for j in range(5):
        key = (float(t), "R", f"k{j}")
        for g in GRIDS:
            store.set_data(key, curve(t, j, g), g)
        store.get_weaved(key)
        store.keys()
        store.frames


def run_threads(fn, n=N_THREADS):
    errors = []
    barrier = threading.Barrier(n)

    def body(t):
        try:
            barrier.wait()
            fn(t)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(n)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors


def state(store):
    keys = sorted(store.keys())
    return (
        keys,
        sorted(tuple(f.wavelength.tolist()) for f in store.frames),
        {k: tuple(a.tobytes() for a in store.get_weaved(k)) for k in keys},
    )


def test_concurrent_writers_give_the_single_thread_state():
    shared = sw.OpticalWeaver()
    run_threads(lambda t: write_work(shared, t))
    single = sw.OpticalWeaver()
    for t in range(N_THREADS):
        write_work(single, t)
    assert state(shared) == state(single)
    # One frame per distinct grid, however many threads raced to create it.
    assert shared.frame_count == len(GRIDS) and shared.generation == len(GRIDS)


def test_concurrent_unweaves_and_weaves_give_the_single_thread_state():
    def base():
        w = sw.OpticalWeaver(cache_size=2)
        for g in GRIDS:
            w.set_data((0.0, "base", "x"), np.zeros(g.size), g)
        return w

    full = np.concatenate(GRIDS)

    def work(w, t):
        for r in range(6):
            batch = {(float(t), "U", f"r{r}"): full * (t + 1) + r, (float(t), "V", f"r{r}"): -full - r}
            assert w.unweave_collection(full, batch) == 2 * len(GRIDS)
            assert w.unweave((float(t), "W", f"r{r}"), full, full + t) == len(GRIDS)
            if r % 2:
                w.invalidate_cache()
            wl, v = w.get_weaved((float(t), "U", f"r{r}"))
            np.testing.assert_array_equal(v, full * (t + 1) + r)
            w.get_weaved_collections()

    shared = base()
    run_threads(lambda t: work(shared, t))
    single = base()
    for t in range(N_THREADS):
        work(single, t)
    assert state(shared) == state(single)
    assert all(len(shared.frames_for_key(k)) == len(GRIDS) for k in shared.keys())


def test_concurrent_target_registration_and_merit():
    sim = sw.OpticalWeaver()
    for t in range(N_THREADS):
        for g in GRIDS[:3]:
            sim.set_data((float(t), "s", "R"), curve(t, 0, g) * 0.1 + 0.5, g)

    def register(store, t):
        for g in GRIDS[:3]:
            store.add_spectral_target(g, np.full(g.size, 0.5), np.full(g.size, 0.01), float(t), "s", "R", "e",
                                      "linear")
            sw.calculate_merit(sim, store)
            store.export_entries()
        store.add_angular_target(500.0, np.array([float(t), 90.0 + t]), np.array([0.5, 0.4]), np.full(2, 0.01),
                                 "s", "R", "b", "auto", normalize_count=True)

    shared = sw.TargetWeaver()
    run_threads(lambda t: register(shared, t))
    single = sw.TargetWeaver()
    for t in range(N_THREADS):
        register(single, t)

    def entries(store):
        return sorted(
            (e["angle"], e["kind"], e["wavelengths"].tobytes(), e["targets"].tobytes(), e["norm_factor"])
            for e in store.export_entries()
        )

    assert entries(shared) == entries(single)
    # Entries are summed in store order, which differs between the two stores.
    assert sw.calculate_merit(sim, shared) == pytest.approx(sw.calculate_merit(sim, single), rel=1e-12)


def test_frame_level_writers_and_removers_on_one_frame():
    coll = sw.OpticalCollection()
    grid = np.arange(100.0)
    coll.set_data((0.0, "x", "y"), np.zeros(100), grid)
    frame = coll.frame(0)

    def work(t):
        for r in range(200):
            key = (float(t), "f", str(r % 10))
            frame.set_data(key, np.full(100, float(r)), None)
            if r % 3 == 0:
                frame.remove(key)
            key in frame
            frame.keys()

    run_threads(work)
    # Last write per key: r = 190..199 for slot r % 10; removed where r % 3 == 0.
    for t in range(N_THREADS):
        for slot in range(10):
            last = 190 + slot
            key = (float(t), "f", str(slot))
            if last % 3 == 0:
                assert key not in frame
            else:
                np.testing.assert_array_equal(frame[key], np.full(100, float(last)))

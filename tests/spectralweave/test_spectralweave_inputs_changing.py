"""Inputs that change while a call uses them.

A call that checks an input and then keeps it must keep what it checked:
another thread writing into the caller's array (NumPy writes large arrays with
the interpreter lock released) must not slip an unchecked grid into a stored
frame. And a dictionary of curves whose key conversion runs Python code that
reallocates an array must not make the call read freed memory.
"""

import threading

import numpy as np
import pytest

from quorvel import _quorvel

sw = _quorvel._spectralweave

N = 200_000
INCREASING = np.linspace(400.0, 800.0, N)
MID = N // 2
# Calls made while the grid changes; the unfixed stores kept a bad grid in
# about one call of six.
CALLS = 200


def flipping(grid, stop):
    """Turns the grid's middle point to 0 and back, until stopped: at any
    moment the grid is increasing or not, about half the time each."""
    mid = grid[MID]
    while not stop.is_set():
        grid[MID] = 0.0
        grid[MID] = mid


def optical_store(store_type):
    """Stores the grid in a new store of the type; returns the grids it keeps."""
    def call(grid, values):
        store = store_type()
        try:
            store.set_data((0.0, "R", "s"), values, grid)
        finally:
            kept = [frame.wavelength for frame in store.frames]
        return kept
    return call


def target_store(grid, values):
    store = sw.TargetWeaver()
    try:
        store.add_spectral_target(grid, values, np.full(N, 0.01), 0.0, "s", "R", "r", "linear")
    finally:
        kept = [e["wavelengths"] for e in store.export_entries()]
    return kept


STORES = {
    "OpticalWeaver.set_data": optical_store(sw.OpticalWeaver),
    "OpticalCollection.set_data": optical_store(sw.OpticalCollection),
    "TargetWeaver.add_spectral_target": target_store,
}


@pytest.mark.parametrize("name", list(STORES))
def test_a_stored_grid_is_the_grid_that_was_checked(name):
    grid = INCREASING.copy()
    values = np.full(N, 0.5)
    stop = threading.Event()
    writer = threading.Thread(target=flipping, args=(grid, stop))
    writer.start()
    refused, bad = 0, []
    try:
        # A new store each time, so that every call checks and copies a new
        # frame's grid.
        for k in range(CALLS):
            try:
                kept = STORES[name](grid, values)
            except ValueError:
                refused += 1  # the grid was not increasing when it was copied
                continue
            bad += [k for wl in kept if not np.all(np.diff(wl) > 0)]
    finally:
        stop.set()
        writer.join()
    assert not bad, f"calls {bad} stored a grid that is not increasing"
    assert refused < CALLS


class ResizingAngle:
    """An angle whose conversion to float reallocates an array (once)."""

    def __init__(self, array, size):
        self.array, self.size = array, size

    def __float__(self):
        if self.array is not None:
            self.array.resize(self.size, refcheck=False)
            self.array = None
        return 0.0


@pytest.mark.parametrize("grown", ["grid", "earlier curve"])
def test_unweave_collection_converts_keys_before_reading_arrays(grown):
    w = sw.OpticalWeaver()
    g = np.linspace(400.0, 800.0, N)
    for pol in "sp":
        w.set_data((0.0, "R", pol), np.zeros(N), g)
    grid = g.copy()
    curve = np.ones(N)
    # Growing an array moves its data: the old block is freed. The key that
    # does it comes after the grid and after the first curve.
    key = (ResizingAngle(grid if grown == "grid" else curve, 4 * N), "R", "p")
    # The call sees the grid or the curve as the conversion left it: 4 N
    # points, zeros after the first N.
    expected = "point 200000 [(]0[)] follows point 199999" if grown == "grid" else "has 800000 value"
    with pytest.raises(ValueError, match=expected):
        w.unweave_collection(grid, {(0.0, "R", "s"): curve, key: np.ones(N)})
    for pol in "sp":
        _, v = w.get_weaved((0.0, "R", pol))
        np.testing.assert_array_equal(v, np.zeros(N), err_msg="a refused unweave changed a stored curve")

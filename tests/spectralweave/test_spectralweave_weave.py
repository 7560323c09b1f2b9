"""Weaving and unweaving: fragment order, exact-match distribution plans and
their cache, coverage and length refusals, the grouping of woven grids, the
generation counter, and the parallel unweave bit for bit against the serial
one."""

import numpy as np
import pytest

from quorvel._quorvel import _spectralweave as sw

KEY = (0.0, "R", "s")
COVERAGE = (
    "unweave: the supplied grid carries {} of the {} wavelengths in the frame spanning [{}, {}] nm. A target curve "
    "is distributed by exact wavelength match (1e-12), not by interpolation, so it must contain every point of each "
    "frame it overlaps -- take the grid from get_weaved() rather than building a fresh linspace over the same range."
)
LENGTH = (
    "unweave: the curve for key ({}, {}, {}) has {} value(s) for a {}-point grid; a target curve must carry one "
    "value per wavelength."
)


def weaver_on(grids, keys=(KEY,)):
    """A weaver holding, for each key, a curve on every grid (values from the wavelengths)."""
    w = sw.OpticalWeaver()
    for k, key in enumerate(keys):
        for g in grids:
            g = np.asarray(g, dtype=float)
            w.set_data(key, g * 0.001 + k, g)
    return w


def test_generation_counts_created_frames_only():
    w = sw.OpticalWeaver()
    assert w.generation == 0
    assert w.set_data(KEY, np.zeros(2), np.array([1.0, 2.0])) is None
    assert w.generation == 1
    w.set_data((1.0, "R", "s"), np.zeros(2), np.array([1.0, 2.0]))
    assert w.generation == 1
    w.set_data(KEY, np.zeros(2), np.array([3.0, 4.0]))
    assert w.generation == 2
    with pytest.raises(ValueError):
        w.set_data(KEY, np.zeros(2), np.array([5.0, 6.0, 7.0]))
    assert w.generation == 2 and w.frame_count == 3
    w.invalidate_cache()
    assert w.generation == 2


def test_weave_orders_fragments_by_frame_start():
    w = sw.OpticalWeaver()
    w.set_data(KEY, np.array([5.0, 6.0, 7.0]), np.array([500.0, 600.0, 700.0]))
    w.set_data(KEY, np.array([4.0, 4.9]), np.array([400.0, 490.0]))
    wl, v = w.get_weaved(KEY)
    np.testing.assert_array_equal(wl, [400.0, 490.0, 500.0, 600.0, 700.0])
    np.testing.assert_array_equal(v, [4.0, 4.9, 5.0, 6.0, 7.0])


def test_weave_of_unknown_and_emptied_keys():
    w = weaver_on([[1.0, 2.0]])
    with pytest.raises(ValueError) as e:
        w.get_weaved((9.0, "R", "s"))
    assert str(e.value) == "Key not found."
    with pytest.raises(KeyError):
        w.get_converted((9.0, "R", "s"))
    w.frame(0).remove(KEY)
    wl, v = w.get_weaved(KEY)
    assert wl.shape == v.shape == (0,)
    assert w.get_weaved_collections() == []


@pytest.mark.parametrize("n_frames", [1, 3, 50])
def test_unweave_on_the_woven_grid_gives_the_input_back(n_frames):
    rng = np.random.default_rng(n_frames)
    grids = [np.sort(rng.uniform(400 + 20 * i, 419 + 20 * i, size=7 + i % 3)) for i in range(n_frames)]
    w = weaver_on(grids, keys=[KEY, (45.0, "T", "p")])
    wl, _ = w.get_weaved(KEY)
    new = rng.normal(size=wl.size)
    assert w.unweave(KEY, wl, new) == n_frames
    assert w.unweave_collection(wl, {(45.0, "T", "p"): -new}) == n_frames
    wl2, back = w.get_weaved(KEY)
    np.testing.assert_array_equal(wl2.view(np.uint64), wl.view(np.uint64))
    np.testing.assert_array_equal(back.view(np.uint64), new.view(np.uint64))
    np.testing.assert_array_equal(w.get_weaved((45.0, "T", "p"))[1], -new)
    # Every frame received its own part of the curve.
    for f in w.frames:
        lo = np.searchsorted(wl, f.wavelength[0])
        np.testing.assert_array_equal(f[KEY], new[lo:lo + f.wavelength.size])


def test_unweave_writes_new_keys_and_lists_their_frames_once():
    w = weaver_on([[1.0, 2.0], [3.0, 4.0]])
    wl = np.array([1.0, 2.0, 3.0, 4.0])
    key = (5.0, "new", "curve")
    assert w.unweave(key, wl, np.arange(4.0)) == 2
    assert w.unweave(key, wl, np.arange(4.0) + 1) == 2
    assert len(w.frames_for_key(key)) == 2
    np.testing.assert_array_equal(w.get_weaved(key)[1], np.arange(4.0) + 1)


def test_coverage_refusal_names_the_frame_and_writes_nothing():
    frame_grid = np.linspace(400.0, 500.0, 101)
    w = weaver_on([frame_grid])
    before = w.get_weaved(KEY)[1]
    partial = np.delete(frame_grid, 50)
    with pytest.raises(ValueError) as e:
        w.unweave(KEY, partial, np.zeros(100))
    assert str(e.value) == COVERAGE.format(100, 101, 400, 500)
    # The coverage test comes before the length test.
    with pytest.raises(ValueError, match="carries 100 of the 101"):
        w.unweave_collection(partial, {KEY: np.zeros(3)})
    fresh = np.linspace(400.0, 500.0, 37)
    with pytest.raises(ValueError, match="carries"):
        w.unweave(KEY, fresh, np.zeros(37))
    np.testing.assert_array_equal(w.get_weaved(KEY)[1], before)


def test_match_tolerance_accepts_points_just_above_only():
    w = weaver_on([[500.0, 600.0], [700.0]])
    # 1e-13 above a frame wavelength matches it.
    above = np.array([500.0, 600.0 + 1e-13])
    assert w.unweave(KEY, above, np.array([1.0, 2.0])) == 1
    np.testing.assert_array_equal(w.frame(0)[KEY], [1.0, 2.0])
    # 1e-13 below does not: the frame is then only partly carried.
    below = np.array([500.0, np.nextafter(600.0, 0.0)])
    assert 600.0 - below[1] < 1e-12
    with pytest.raises(ValueError, match="carries 1 of the 2"):
        w.unweave(KEY, below, np.array([1.0, 2.0]))
    # A frame inside the range none of whose wavelengths matches is skipped.
    skip = np.array([699.0, np.nextafter(700.0, 0.0), 701.0])
    assert w.unweave(KEY, skip, np.zeros(3)) == 0
    np.testing.assert_array_equal(w.frame(1)[KEY], [700.0 * 0.001])


def test_extra_points_are_ignored_and_spread_frames_get_their_own_points():
    w = weaver_on([[500.0, 510.0, 520.0], [600.0, 620.0]])
    full = np.array([450.0, 500.0, 505.0, 510.0, 515.0, 520.0, 600.0, 610.0, 620.0, 900.0])
    values = np.arange(full.size, dtype=float) * 1.5
    assert w.unweave(KEY, full, values) == 2
    np.testing.assert_array_equal(w.frame(0)[KEY], values[[1, 3, 5]])
    np.testing.assert_array_equal(w.frame(1)[KEY], values[[6, 8]])


def test_plans_follow_new_frames():
    w = weaver_on([[1.0, 2.0]])
    full = np.array([1.0, 2.0, 3.0, 4.0])
    assert w.unweave(KEY, full, np.arange(4.0)) == 1
    w.set_data((1.0, "x", "y"), np.zeros(2), np.array([3.0, 4.0]))  # a new frame: the plan is stale
    assert w.unweave(KEY, full, np.arange(4.0)) == 2
    w.set_data((2.0, "x", "y"), np.zeros(2), np.array([3.0, 4.0]))  # an existing frame: plan reused
    assert w.generation == 2
    assert w.unweave(KEY, full, np.arange(4.0)) == 2
    w.invalidate_cache()
    assert w.unweave(KEY, full, np.arange(4.0)) == 2


@pytest.mark.parametrize("batch", [False, True])
def test_frame_left_by_a_refused_store_is_not_missed_by_a_cached_plan(batch):
    # A store refused for its length still adds its new (empty) frame, without
    # advancing the generation; a plan cached before must not hide that frame
    # from later unweaves once it holds curves.
    w = weaver_on([[1.0, 2.0]])
    full = np.array([1.0, 2.0, 3.0, 4.0])
    key = (0.0, "T", "s")
    assert w.unweave(key, full, np.arange(4.0)) == 1
    with pytest.raises(ValueError):
        w.set_data(KEY, np.zeros(3), np.array([3.0, 4.0]))
    w.set_data(KEY, np.zeros(2), np.array([3.0, 4.0]))
    assert w.generation == 1 and w.frame_count == 2
    written = w.unweave_collection(full, {key: full * 2}) if batch else w.unweave(key, full, full * 2)
    assert written == 2
    np.testing.assert_array_equal(w.get_weaved(key)[1], full * 2)


@pytest.mark.parametrize("cache_size", [0, 1, 2])
def test_small_plan_caches_still_give_right_plans(cache_size):
    grids = [np.array([1.0, 2.0]), np.array([3.0, 4.0]), np.array([5.0, 6.0])]
    w = weaver_on(grids)
    for rounds in range(3):
        for i, g in enumerate(grids):
            assert w.unweave(KEY, g, g * 10 + rounds) == 1
            np.testing.assert_array_equal(w.frame(i)[KEY], g * 10 + rounds)


def test_length_refusal_and_its_text():
    w = weaver_on([np.arange(10.0)])
    with pytest.raises(ValueError) as e:
        w.unweave((12.5, "T", "u"), np.arange(10.0), np.zeros(9))
    assert str(e.value) == LENGTH.format(12.5, "T", "u", 9, 10)
    # A grid overlapping no frame writes nothing but still needs one value per point.
    assert w.unweave(KEY, np.array([50.0, 60.0]), np.zeros(2)) == 0
    with pytest.raises(ValueError, match="has 1 value"):
        w.unweave_collection(np.array([50.0, 60.0]), {KEY: np.zeros(1)})


@pytest.mark.parametrize(
    "grid, fragment",
    [
        ([1.0, 3.0, 2.0], "not strictly increasing: point 2 (2) follows point 1 (3)"),
        ([1.0, 2.0, 2.0], "not strictly increasing: point 2 (2) follows point 1 (2)"),
        ([1.0, float("nan"), 3.0], "holds NaN at point 1"),
        ([float("nan")], "holds NaN at point 0"),
    ],
)
def test_unweave_refuses_unordered_or_nan_grids(grid, fragment):
    w = weaver_on([[1.0, 2.0, 3.0]])
    grid = np.array(grid)
    with pytest.raises(ValueError, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        w.unweave(KEY, grid, np.zeros(grid.size))
    with pytest.raises(ValueError, match="unweave: the supplied grid"):
        w.unweave_collection(grid, {KEY: np.zeros(grid.size)})
    np.testing.assert_array_equal(w.get_weaved(KEY)[1], [0.001, 0.002, 0.003])


def test_empty_batch_returns_zero_for_any_grid():
    w = weaver_on([[1.0, 2.0]])
    assert w.unweave_collection(np.array([3.0, 1.0, float("nan")]), {}) == 0
    assert w.unweave_collection(np.array([]), {}) == 0


def test_unweave_collection_argument_rules():
    w = weaver_on([[1.0, 2.0]])
    with pytest.raises(TypeError, match="argument 'data_batch'"):
        w.unweave_collection(np.array([1.0, 2.0]), [(KEY, np.zeros(2))])
    with pytest.raises(TypeError) as e:
        w.unweave_collection(np.array([1.0, 2.0]), {"R": np.zeros(2)})
    assert not str(e.value).startswith("argument")
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        w.unweave_collection(np.array([1.0, 2.0]), {(0.0, "R"): np.zeros(2)})
    with pytest.raises(TypeError) as e:
        w.unweave_collection(np.array([1.0, 2.0]), {KEY: [0.0, 0.0]})
    assert not str(e.value).startswith("argument")
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        w.unweave_collection(np.array([1.0, 2.0]), {KEY: np.zeros(4)[::2]})

    class Batch(dict):
        pass

    assert w.unweave_collection(np.array([1.0, 2.0]), Batch({KEY: np.array([7.0, 8.0])})) == 1
    np.testing.assert_array_equal(w.get_weaved(KEY)[1], [7.0, 8.0])


def test_equal_keys_in_a_batch_keep_the_later_curve():
    w = weaver_on([[1.0, 2.0]])

    # Distinct dict keys (compared by identity) that convert to one curve key.
    class Angle:
        def __init__(self, v):
            self.v = v

        def __float__(self):
            return self.v

    batch = {(Angle(0.0), "R", "s"): np.array([1.0, 1.0]), (Angle(0.0), "R", "s"): np.array([2.0, 2.0])}
    assert w.unweave_collection(np.array([1.0, 2.0]), batch) == 1
    np.testing.assert_array_equal(w.get_weaved(KEY)[1], [2.0, 2.0])


def test_parallel_unweave_is_bit_identical_to_serial():
    rng = np.random.default_rng(7)
    grids = [np.sort(rng.uniform(300 + 10 * i, 309 + 10 * i, size=5)) for i in range(50)]
    keys = [(float(a), "R", "s") for a in range(200)]  # 200 curves x 50 frames: above the parallel threshold

    def build():
        w = sw.OpticalWeaver()
        for g in grids:
            w.set_data(keys[0], np.zeros(g.size), g)
        return w

    serial, parallel = build(), build()
    wl, _ = serial.get_weaved(keys[0])
    # Extra points between the frames make some entries index lists rather than runs.
    full = np.union1d(wl, np.linspace(300.0, 800.0, 333))
    curves = {k: rng.normal(size=full.size) for k in keys}
    for k, c in curves.items():
        assert serial.unweave(k, full, c) == 50
    assert parallel.unweave_collection(full, curves) == 200 * 50
    for k in keys:
        s_wl, s_v = serial.get_weaved(k)
        p_wl, p_v = parallel.get_weaved(k)
        np.testing.assert_array_equal(p_wl.view(np.uint64), s_wl.view(np.uint64))
        np.testing.assert_array_equal(p_v.view(np.uint64), s_v.view(np.uint64))
        assert len(parallel.frames_for_key(k)) == 50


def test_weaved_collections_group_by_identical_woven_grid():
    w = sw.OpticalWeaver()
    a, b = np.array([1.0, 2.0]), np.array([5.0, 6.0, 7.0])
    w.set_data((0.0, "x", "1"), np.array([1.0, 2.0]), a)
    w.set_data((0.0, "x", "2"), np.array([3.0, 4.0]), a)
    w.set_data((0.0, "y", "1"), np.array([5.0, 6.0, 7.0]), b)
    groups = {tuple(g.tolist()): d for g, d in w.get_weaved_collections()}
    assert set(groups) == {(1.0, 2.0), (5.0, 6.0, 7.0)}
    assert set(groups[(1.0, 2.0)]) == {(0.0, "x", "1"), (0.0, "x", "2")}
    np.testing.assert_array_equal(groups[(1.0, 2.0)][(0.0, "x", "2")], [3.0, 4.0])
    w.set_data((0.0, "z", "1"), np.array([1.0, 2.0]), a)
    w.set_data((0.0, "z", "1"), np.array([3.0, 4.0, 5.0]), b)
    groups = {tuple(g.tolist()): d for g, d in w.get_weaved_collections()}
    assert set(groups) == {(1.0, 2.0), (5.0, 6.0, 7.0), (1.0, 2.0, 5.0, 6.0, 7.0)}
    np.testing.assert_array_equal(groups[(1.0, 2.0, 5.0, 6.0, 7.0)][(0.0, "z", "1")], [1, 2, 3, 4, 5])


def test_weaved_collections_tell_signed_zero_grids_apart():
    w = sw.OpticalWeaver()
    w.set_data((0.0, "x", "1"), np.array([1.0, 2.0]), np.array([0.0, 1.0]))
    w.set_data((0.0, "x", "2"), np.array([1.0, 2.0]), np.array([-0.0, 1.0]))
    assert len(w.get_weaved_collections()) == 2


def test_overlapping_frames_weave_without_sorting_values():
    # Fragments are joined as they are; the woven grid then repeats wavelengths.
    w = sw.OpticalWeaver()
    w.set_data(KEY, np.array([1.0, 2.0]), np.array([1.0, 3.0]))
    w.set_data(KEY, np.array([5.0]), np.array([2.0]))
    wl, v = w.get_weaved(KEY)
    np.testing.assert_array_equal(wl, [1.0, 3.0, 2.0])
    np.testing.assert_array_equal(v, [1.0, 2.0, 5.0])


@pytest.mark.parametrize("cache_size", [2**40, 2**63, 2**64 - 1])
def test_huge_plan_cache_sizes_take_no_memory_up_front(cache_size):
    # The capacity is a bound, not a reservation: these must not try to allocate.
    w = sw.OpticalWeaver(cache_size=cache_size)
    w.set_data(KEY, np.zeros(2), np.array([1.0, 2.0]))
    assert w.unweave(KEY, np.array([1.0, 2.0]), np.array([3.0, 4.0])) == 1
    t = sw.TargetWeaver(cache_size=cache_size)
    t.add_spectral_target(np.array([1.0]), np.array([1.0]), np.array([0.1]), *KEY, "e", "auto")
    with pytest.raises(OverflowError):
        sw.OpticalWeaver(cache_size=2**64)


@pytest.mark.parametrize(
    "stored, asked, found",
    [
        ([400.0, 500.0], [400.0, 500.0], True),
        ([400.0, 500.0], [400.0, 500.5], False),  # other bytes under the same hash: a miss, and the entry is dropped
        ([0.0, 500.0], [-0.0, 500.0], False),  # equal in value, not in bytes
        ([400.0, 500.0], [400.0], False),
    ],
)
def test_a_plan_found_by_hash_is_confirmed_by_the_grid_bytes(stored, asked, found):
    # Distinct grids sharing an XXH3-128 hash cannot be built here, so the hook
    # files a plan under the stored grid's hash and asks with the other bytes.
    from quorvel import _testhooks

    assert _testhooks.spectralweave_plan_cache_lookups(np.array(stored), np.array(asked)) == (found, found)

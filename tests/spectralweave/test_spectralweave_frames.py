"""Keys, data frames and the optical collection: grid tests, key identity by
bit pattern, frame numbering, the grid and key indexes, display units and the
Python conventions of arguments, errors and copies."""

import subprocess
import sys

import numpy as np
import pytest

from quorvel._quorvel import _spectralweave as sw

NOT_INCREASING = "SpectralDataFrame: wavelength array must be strictly monotonically increasing."
EMPTY = "SpectralDataFrame: wavelength array must be non-empty."
KEY = (0.0, "R", "s")


def collection_with_frame(grid, key=KEY):
    coll = sw.OpticalCollection()
    coll.set_data(key, np.zeros(len(grid)), np.asarray(grid, dtype=float))
    return coll, coll.frame(coll.frame_count - 1)


@pytest.mark.parametrize(
    "grid, message",
    [
        ([], EMPTY),
        ([500.0, 500.0, 600.0], NOT_INCREASING),
        ([500.0, 600.0, 550.0], NOT_INCREASING),
        ([500.0, float("nan"), 600.0], NOT_INCREASING),
        ([500.0, float("nan")], NOT_INCREASING),
    ],
)
def test_bad_grids_are_refused_and_add_no_frame(grid, message):
    coll = sw.OpticalCollection()
    with pytest.raises(ValueError) as e:
        coll.set_data(KEY, np.zeros(len(grid)), np.array(grid, dtype=float))
    assert str(e.value) == message
    assert coll.frame_count == 0 and KEY not in coll


@pytest.mark.parametrize("value", [500.0, float("nan"), -0.0])
def test_single_point_grid_is_accepted_whatever_its_value(value):
    coll, frame = collection_with_frame([value])
    assert frame.wavelength.view(np.uint64)[0] == np.array([value]).view(np.uint64)[0]
    np.testing.assert_array_equal(frame[KEY], [0.0])


def test_first_frame_of_a_process_has_uid_zero_and_refused_grids_consume_a_number():
    code = (
        "import numpy as np\n"
        "from quorvel._quorvel import _spectralweave as sw\n"
        "c = sw.OpticalCollection()\n"
        "k = (0.0, 'R', 's')\n"
        "c.set_data(k, np.zeros(2), np.array([1.0, 2.0]))\n"
        "try:\n"
        "    c.set_data(k, np.zeros(2), np.array([2.0, 1.0]))\n"
        "except ValueError:\n"
        "    pass\n"
        "c.set_data(k, np.zeros(2), np.array([3.0, 4.0]))\n"
        "print([f.uid for f in c.frames])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[0, 2]"


def test_signed_zero_angles_are_two_keys_and_nan_angle_finds_itself():
    coll = sw.OpticalCollection()
    grid = np.array([500.0, 600.0])
    coll.set_data((0.0, "R", "s"), np.array([1.0, 1.0]), grid)
    coll.set_data((-0.0, "R", "s"), np.array([2.0, 2.0]), grid)
    nan_key = (float("nan"), "R", "s")
    coll.set_data(nan_key, np.array([3.0, 3.0]), grid)
    frame = coll.frame(0)
    assert len(coll) == 3 and len(frame) == 3
    np.testing.assert_array_equal(frame[(0.0, "R", "s")], [1.0, 1.0])
    np.testing.assert_array_equal(frame[(-0.0, "R", "s")], [2.0, 2.0])
    np.testing.assert_array_equal(frame[nan_key], [3.0, 3.0])
    angles = sorted(np.copysign(1.0, k[0]) for k in coll.keys() if k[0] == 0.0)
    assert angles == [-1.0, 1.0]


def test_frame_set_data_replaces_and_checks_grid_and_length():
    coll, frame = collection_with_frame([0.0, 1.0, 2.0])
    key = (10.0, "T", "p")
    assert frame.set_data(key, np.array([1.0, 2.0, 3.0]), None) is True
    assert frame.set_data(key, np.array([4.0, 5.0, 6.0]), np.array([0.0, 1.0, 2.0])) is False
    np.testing.assert_array_equal(frame[key], [4.0, 5.0, 6.0])
    with pytest.raises(ValueError) as e:
        frame.set_data(key, np.array([1.0, 2.0, 3.0]), np.array([-0.0, 1.0, 2.0]))
    assert str(e.value) == f"SpectralDataFrame(uid={frame.uid}): wavelength grid conflict."
    with pytest.raises(ValueError) as e:
        frame.set_data(key, np.array([1.0, 2.0]), None)
    assert str(e.value) == f"SpectralDataFrame(uid={frame.uid}): 2 value(s) for a 3-point grid."
    # A grid conflict is reported before a wrong length.
    with pytest.raises(ValueError, match="grid conflict"):
        frame.set_data(key, np.array([1.0]), np.array([0.0, 1.0, 3.0]))
    # Written into the frame alone: the collection's key index does not learn it.
    assert key in frame and key not in coll


def test_frame_properties_repr_and_empty_keys():
    coll, frame = collection_with_frame(np.arange(400.0, 801.0))
    frame.set_data((5.0, "x", "y"), np.ones(401), None)
    assert frame.wl_bounds == (400.0, 800.0)
    assert repr(frame) == f"SpectralDataFrame(uid={frame.uid}, keys=2, wl_points=401, range=[400.00, 800.00])"
    frame.remove(KEY)
    frame.remove((5.0, "x", "y"))
    assert frame.keys() == [] and not frame


def test_remove_touches_the_frame_alone():
    coll = sw.OpticalCollection()
    coll.set_data(KEY, np.array([1.0, 2.0]), np.array([1.0, 2.0]))
    coll.set_data(KEY, np.array([3.0]), np.array([5.0]))
    frame = coll.frame(0)
    frame.remove(KEY)
    assert KEY not in frame and KEY in coll
    with pytest.raises(ValueError) as e:
        frame.remove(KEY)
    assert str(e.value) == "Key not found"
    with pytest.raises(KeyError) as e:
        frame[KEY]
    assert e.value.args == ("Key not found",)
    values, grids = coll.get_converted(KEY)
    assert [v.tolist() for v in values] == [[], [3.0]]
    assert [g.tolist() for g in grids] == [[1.0, 2.0], [5.0]]


def test_collection_reuses_the_frame_of_a_known_grid_but_not_of_a_signed_zero_twin():
    coll = sw.OpticalCollection()
    grid = np.array([0.0, 1.0])
    assert coll.set_data((1.0, "a", "b"), np.zeros(2), grid) is None
    coll.set_data((2.0, "a", "b"), np.zeros(2), grid.copy())
    assert coll.frame_count == 1 and len(coll) == 2
    coll.set_data((3.0, "a", "b"), np.zeros(2), np.array([-0.0, 1.0]))
    assert coll.frame_count == 2


def test_wrong_length_on_a_new_grid_leaves_an_empty_frame_that_a_retry_reuses():
    coll = sw.OpticalCollection()
    grid = np.array([1.0, 2.0, 3.0])
    with pytest.raises(ValueError) as e:
        coll.set_data(KEY, np.zeros(2), grid)
    frame = coll.frame(0)
    assert str(e.value) == f"SpectralDataFrame(uid={frame.uid}): 2 value(s) for a 3-point grid."
    assert coll.frame_count == 1 and len(frame) == 0 and KEY not in coll
    coll.set_data(KEY, np.zeros(3), grid)
    assert coll.frame_count == 1 and coll.frame(0).uid == frame.uid


def test_key_frame_list_follows_first_storage_and_lists_each_frame_once():
    coll = sw.OpticalCollection()
    grids = [np.array([3.0, 4.0]), np.array([1.0, 2.0]), np.array([5.0, 6.0])]
    for g in grids:
        coll.set_data(KEY, np.zeros(2), g)
    coll.set_data(KEY, np.ones(2), grids[0])
    listed = coll.frames_for_key(KEY)
    assert [f.wl_bounds[0] for f in listed] == [3.0, 1.0, 5.0]
    assert coll.keys() == [KEY]
    with pytest.raises(KeyError) as e:
        coll.frames_for_key((1.0, "R", "s"))
    assert e.value.args == ("Key not found",)
    with pytest.raises(KeyError):
        coll.get_converted((1.0, "R", "s"))


def test_returned_arrays_are_copies():
    coll = sw.OpticalCollection()
    coll.set_data(KEY, np.array([1.0, 2.0]), np.array([1.0, 2.0]))
    frame = coll.frame(0)
    frame[KEY][:] = 9.0
    frame.wavelength[:] = 9.0
    values, grids = coll.get_converted(KEY)
    values[0][:] = 9.0
    grids[0][:] = 9.0
    np.testing.assert_array_equal(frame[KEY], [1.0, 2.0])
    np.testing.assert_array_equal(coll.get_converted(KEY)[1][0], [1.0, 2.0])


def test_input_arrays_are_copied_at_storage():
    coll = sw.OpticalCollection()
    values = np.array([1.0, 2.0])
    coll.set_data(KEY, values, np.array([1.0, 2.0]))
    values[:] = 7.0
    np.testing.assert_array_equal(coll.frame(0)[KEY], [1.0, 2.0])


def test_frame_index_rules():
    coll, _ = collection_with_frame([1.0])
    with pytest.raises(ValueError) as e:
        coll.frame(1)
    assert str(e.value) == "Index out of range"
    with pytest.raises(OverflowError):
        coll.frame(-1)
    with pytest.raises(TypeError, match="argument 'index'"):
        coll.frame(1.0)


@pytest.mark.parametrize(
    "key, exc, message",
    [
        ([0.0, "R", "s"], TypeError, "argument 'key': "),
        ((0.0, "R"), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ((0.0, "R", "s", "x"), ValueError, "expected tuple of length 3, but got tuple of length 4"),
        (("a", "R", "s"), TypeError, "argument 'key': "),
        ((0.0, 1, "s"), TypeError, "argument 'key': "),
        ((0.0, "R", b"s"), TypeError, "argument 'key': "),
    ],
)
def test_key_conversion_errors(key, exc, message):
    coll = sw.OpticalCollection()
    with pytest.raises(exc) as e:
        coll.set_data(key, np.zeros(1), np.ones(1))
    assert str(e.value).startswith(message)
    assert coll.frame_count == 0


def test_key_accepts_int_angle_and_tuple_subclass():
    class Key(tuple):
        pass

    coll = sw.OpticalCollection()
    coll.set_data(Key((45, "R", "s")), np.zeros(1), np.ones(1))
    assert coll.keys() == [(45.0, "R", "s")]
    assert type(coll.keys()[0][0]) is float


@pytest.mark.parametrize(
    "value, message",
    [
        (np.arange(6.0)[::2], "The given array is not contiguous or is misaligned."),
        (np.zeros(3, dtype=np.float32), "argument 'value': "),
        (np.zeros(3, dtype=np.int64), "argument 'value': "),
        (np.zeros((3, 1)), "argument 'value': "),
        ([0.0, 0.0, 0.0], "argument 'value': "),
    ],
)
def test_array_arguments_are_never_converted(value, message):
    coll = sw.OpticalCollection()
    with pytest.raises(TypeError) as e:
        coll.set_data(KEY, value, np.arange(3.0))
    assert str(e.value).startswith(message)
    assert coll.frame_count == 0


def test_conversion_errors_come_before_contiguity_errors():
    coll = sw.OpticalCollection()
    with pytest.raises(TypeError, match="argument 'wavelength'"):
        coll.set_data(KEY, np.arange(6.0)[::2], None)
    with pytest.raises(TypeError, match="argument 'input_intensity'"):
        coll.set_data(KEY, np.arange(6.0)[::2], np.arange(3.0), "nm", 5)


def test_display_units():
    coll = sw.OpticalCollection()
    assert (coll.display_spectral, coll.display_intensity) == ("NM", "RAW")
    with pytest.raises(ValueError) as e:
        coll.display_spectral = "nm"
    assert str(e.value) == "Invalid spectral unit"
    with pytest.raises(ValueError) as e:
        coll.display_intensity = "NM"
    assert str(e.value) == "Invalid intensity unit"
    with pytest.raises(TypeError, match="argument 'unit_str'"):
        coll.display_spectral = 5
    coll.display_intensity = "RAW"
    coll.display_spectral = "NM"
    assert (coll.display_spectral, coll.display_intensity) == ("NM", "RAW")


def test_unit_texts_of_set_data_change_nothing():
    a, b = sw.OpticalCollection(), sw.OpticalCollection()
    a.set_data(KEY, np.array([1.0, 2.0]), np.array([1.0, 2.0]), "um", "percent")
    b.set_data(KEY, np.array([1.0, 2.0]), np.array([1.0, 2.0]))
    np.testing.assert_array_equal(a.get_converted(KEY)[0][0], b.get_converted(KEY)[0][0])
    with pytest.raises(TypeError, match="argument 'input_spectral'"):
        a.set_data(KEY, np.array([1.0, 2.0]), np.array([1.0, 2.0]), 1)


def test_frame_keeps_its_data_after_the_collection_is_gone():
    coll, frame = collection_with_frame([1.0, 2.0])
    del coll
    np.testing.assert_array_equal(frame[KEY], [0.0, 0.0])


def test_frame_records_follow_a_dict_through_inserts_removals_and_growth():
    # A frame's records against a Python dict of the same operations: enough
    # keys to grow the frame's table several times, removals that leave holes
    # in runs of colliding slots, re-insertion, labels short enough to be
    # compared inline and labels too long for that, signed zeros and NaN
    # angles (keys by bit pattern; a dict keyed by the angle's bits models it).
    rng = np.random.default_rng(11)
    grid = np.array([500.0, 510.0])
    coll, frame = collection_with_frame(grid)
    frame.remove(KEY)
    angles = [0.0, -0.0, float("nan"), 12.5, 45.0]
    labels = ["s", "p", "R", "T_total_" + "x" * 30, "ellipsometric_delta_y"]
    candidates = [(a, t, p) for a in angles for t in labels for p in ("s", "p", "very-long-polarisation-label")]

    def bits(key):
        return (np.float64(key[0]).view(np.uint64).item(), key[1], key[2])

    model = {}
    for step in range(1500):
        key = candidates[rng.integers(len(candidates))]
        if rng.random() < 0.35 and bits(key) in model:
            frame.remove(key)
            del model[bits(key)]
        else:
            values = np.array([step, -step], float)
            frame.set_data(key, values, None)
            model[bits(key)] = values
    assert len(frame) == len(model)
    assert sorted(bits(k) for k in frame.keys()) == sorted(model)
    for key in candidates:
        present = bits(key) in model
        assert (key in frame) == present, key
        if present:
            np.testing.assert_array_equal(frame[key], model[bits(key)], err_msg=str(key))

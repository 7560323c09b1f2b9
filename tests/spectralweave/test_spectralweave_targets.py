"""The target store through TargetWeaver: normalisation rules (factors
computed in the test from their definitions), stored targets, tolerances and
half-widths, the export entries, the argument checks and the length checks
that keep every entry at one target and one tolerance per point."""

import math

import numpy as np
import pytest

from quorvel._quorvel import _spectralweave as sw

INVALID_KIND = "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"
EXPORT_KEYS = ["uid", "angle", "polarization", "spectral", "wavelengths", "targets", "tolerances", "band", "kind",
               "mode", "norm_factor", "weight", "count_norm", "integral"]


def spectral(store, values, mode="auto", kind="e", tolerances=None, band=None, grid=None, **kw):
    values = np.asarray(values, dtype=float)
    grid = np.arange(1.0, values.size + 1) * 100.0 if grid is None else np.asarray(grid, dtype=float)
    tol = np.full(values.size, 0.1) if tolerances is None else np.asarray(tolerances, dtype=float)
    band = None if band is None else np.asarray(band, dtype=float)
    store.add_spectral_target(grid, values, tol, 45.0, "s", "R", kind, mode, band, **kw)
    return store.export_entries()[-1]


@pytest.mark.parametrize(
    "values, mode, expected_mode, expected_factor",
    [
        # Linear: 1/|mean|; the automatic rule stays linear below two decades.
        ([2.0, 4.0, 6.0], "linear", "linear", 0.25),
        ([2.0, 4.0, 6.0], "auto", "linear", 0.25),
        # Log: 1/mean|log10 v| when the curve is positive and spans >= 2 decades.
        ([1.0, 10.0, 100.0, 1000.0], "auto", "log", 1 / 1.5),
        ([1.0, 100.0], "auto", "log", 1 / 1.0),
        ([0.0, 1000.0], "auto", "linear", 1 / 500.0),
        # All samples on one decade value: the log factor stays 1.
        ([1.0, 1.0, 1.0], "log", "log", 1.0),
        # Mean negligible against the range: half the range is the scale.
        ([-1.0, 1.0], "linear", "linear", 1.0),
        ([-3.0, 1.0], "linear", "linear", 1.0),
        ([-4.0, 0.0, 4.0], "linear", "linear", 1 / 4.0),
        ([0.0, 0.0], "linear", "linear", 1.0),
        ([4.0, 4.0], "linear", "linear", 0.25),
        # Any other text is automatic, a misspelt name included.
        ([4.0, 4.0], "Linear", "linear", 0.25),
        ([1.0, 1000.0], "lgo", "log", 1 / 1.5),
        ([1.0, 1000.0], "", "log", 1 / 1.5),
        ([5.0, -7.0], "phase", "phase", 1.0),
        ([5.0, 7.0], "complex", "complex", 1.0),
        ([float("nan"), 2.0], "linear", "linear", 1.0),
    ],
)
def test_norm_mode_and_factor(values, mode, expected_mode, expected_factor):
    e = spectral(sw.TargetWeaver(), values, mode)
    assert e["mode"] == expected_mode
    assert e["norm_factor"] == pytest.approx(expected_factor, rel=1e-15)


@pytest.mark.parametrize(
    "values, mode",
    [([2.0, 4.0, 6.0], "linear"), ([1.0, 1000.0], "auto"), ([10.0, 1e-15, 0.0, -3.0], "log"),
     ([5.0, -7.0], "phase"), ([5.0, 7.0], "complex")],
)
def test_stored_targets_are_normalised_raw_values(values, mode):
    e = spectral(sw.TargetWeaver(), values, mode)
    v, f = np.array(values), e["norm_factor"]
    if e["mode"] == "linear":
        expected = v * f
    elif e["mode"] == "log":
        expected = np.log10(np.maximum(v, 1e-12)) * f
    else:
        expected = v
    np.testing.assert_array_equal(e["targets"], expected)


def test_auto_log_target_of_the_decade_pair():
    e = spectral(sw.TargetWeaver(), [1.0, 1000.0], "auto")
    assert e["mode"] == "log" and e["norm_factor"] == 1 / 1.5
    np.testing.assert_array_equal(e["targets"], [0.0, 3.0 / 1.5])


def test_log_band_is_measured_upward_in_decades():
    e = spectral(sw.TargetWeaver(), [10.0, 1e-15], "log", band=[5.0, 0.0])
    f = e["norm_factor"]
    assert f == 1 / 6.5  # decades |1| and |-12|
    np.testing.assert_array_equal(e["targets"], [1.0 * f, -12.0 * f])
    np.testing.assert_array_equal(e["band"], [abs(math.log10(15.0) - 1.0) * f, 0.0])


def test_band_is_scaled_and_negative_or_nan_half_widths_are_none():
    e = spectral(sw.TargetWeaver(), [2.0, 2.0, 2.0], "linear", band=[0.2, -1.0, float("nan")])
    np.testing.assert_array_equal(e["band"], [0.2 * 0.5, 0.0, 0.0])
    e = spectral(sw.TargetWeaver(), [2.0, 2.0], "linear")
    np.testing.assert_array_equal(e["band"], [0.0, 0.0])


@pytest.mark.parametrize(
    "floor, tolerances, expected",
    [
        (1e-12, [0.0, 0.5], [1e-12, 0.5]),
        (0.0, [0.0, 0.5], [0.0, 0.5]),
        (0.1, [float("nan"), -1.0], [0.1, 0.1]),
        (float("nan"), [0.0, 0.5], [0.0, 0.5]),
    ],
)
def test_tolerances_are_raised_to_the_floor(floor, tolerances, expected):
    e = spectral(sw.TargetWeaver(tolerance_floor=floor), [1.0, 1.0], tolerances=tolerances)
    np.testing.assert_array_equal(e["tolerances"], expected)


def test_export_entry_of_a_spectral_target():
    store = sw.TargetWeaver()
    assert store.export_entries() == []
    grid = np.array([400.0, 500.0, 600.0, 700.0])
    store.add_spectral_target(grid, np.array([0.5, 0.5, 0.5, 0.5]), np.full(4, 0.01), 30.0, "p", "T", "r",
                              "linear", weight=2.5, normalize_count=True)
    (e,) = store.export_entries()
    assert list(e) == EXPORT_KEYS
    assert (e["angle"], e["polarization"], e["spectral"], e["kind"], e["mode"]) == (30.0, "p", "T", "r", "linear")
    assert (e["norm_factor"], e["weight"], e["count_norm"], e["integral"]) == (2.0, 2.5, 4.0, False)
    np.testing.assert_array_equal(e["wavelengths"], grid)
    np.testing.assert_array_equal(e["targets"], np.ones(4))
    assert isinstance(e["uid"], int)
    e["targets"][:] = 7.0  # a copy
    np.testing.assert_array_equal(store.export_entries()[0]["targets"], np.ones(4))
    assert spectral(store, [1.0, 2.0], integral=True)["count_norm"] is None


def test_two_targets_on_one_grid_and_key_get_two_frames():
    store = sw.TargetWeaver()
    a = spectral(store, [1.0, 2.0])
    b = spectral(store, [3.0, 4.0])
    assert a["uid"] < b["uid"]
    assert [e["uid"] for e in store.export_entries()] == [a["uid"], b["uid"]]


def test_angular_target_is_one_single_point_frame_with_one_entry_per_angle():
    store = sw.TargetWeaver()
    store.add_angular_target(550.0, np.array([0.0, 30.0, 60.0]), np.array([0.1, 0.2, 0.3]),
                             np.array([0.01, 0.02, 0.03]), "u", "R", "e", "linear", np.array([0.0, 0.1, 0.2]),
                             normalize_count=True)
    entries = store.export_entries()
    assert sorted(e["angle"] for e in entries) == [0.0, 30.0, 60.0]
    assert len({e["uid"] for e in entries}) == 1
    f = 1 / ((0.1 + 0.2 + 0.3) / 3)  # one factor over all the target's values: 1/mean
    for e in entries:
        i = [0.0, 30.0, 60.0].index(e["angle"])
        np.testing.assert_array_equal(e["wavelengths"], [550.0])
        assert e["norm_factor"] == f and e["count_norm"] == 3.0
        np.testing.assert_array_equal(e["targets"], [[0.1, 0.2, 0.3][i] * f])
        np.testing.assert_array_equal(e["tolerances"], [[0.01, 0.02, 0.03][i]])
        np.testing.assert_array_equal(e["band"], [[0.0, 0.1, 0.2][i] * f])


def test_angular_target_repeated_angle_keeps_the_later_value_and_empty_target_registers_nothing():
    store = sw.TargetWeaver()
    store.add_angular_target(550.0, np.array([10.0, 10.0]), np.array([1.0, 3.0]), np.ones(2), "s", "R", "e",
                             "phase")
    (e,) = store.export_entries()
    np.testing.assert_array_equal(e["targets"], [3.0])
    store.add_angular_target(550.0, np.array([]), np.array([]), np.array([]), "s", "R", "e", "auto")
    assert len(store.export_entries()) == 1


@pytest.mark.parametrize("kind", ["E", "ab", "", "x"])
def test_invalid_kind_is_refused_before_array_contiguity(kind):
    store = sw.TargetWeaver()
    strided = np.arange(4.0)[::2]
    with pytest.raises(ValueError) as e:
        store.add_spectral_target(strided, strided, strided, 0.0, "s", "R", kind, "auto")
    assert str(e.value) == INVALID_KIND
    with pytest.raises(ValueError) as e:
        store.add_angular_target(500.0, strided, strided, strided, "s", "R", kind, "auto")
    assert str(e.value) == INVALID_KIND


@pytest.mark.parametrize(
    "weight, text",
    [(-1.0, "-1"), (float("nan"), "NaN"), (float("inf"), "inf"), (-0.25, "-0.25"), (float("-inf"), "-inf")],
)
def test_weight_must_be_finite_and_not_negative(weight, text):
    with pytest.raises(ValueError) as e:
        spectral(sw.TargetWeaver(), [1.0], weight=weight)
    assert str(e.value) == f"weight must be finite and >= 0 (got {text})"


@pytest.mark.parametrize("weight", [0.0, -0.0, 1e300])
def test_zero_and_large_weights_pass(weight):
    assert spectral(sw.TargetWeaver(), [1.0], weight=weight)["weight"] == weight


def test_integral_rejects_normalize_count():
    with pytest.raises(ValueError) as e:
        spectral(sw.TargetWeaver(), [1.0], band=[0.1], integral=True, normalize_count=True)
    assert str(e.value) == "integral targets reject normalize_count (the mean already is one)"


def test_non_contiguous_array_is_a_type_error():
    store = sw.TargetWeaver()
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        store.add_spectral_target(np.arange(1.0, 3.0), np.ones(2), np.ones(4)[::2], 0.0, "s", "R", "e", "auto")
    with pytest.raises(TypeError, match="argument 'band'"):
        store.add_spectral_target(np.arange(1.0, 3.0), np.ones(2), np.ones(2), 0.0, "s", "R", "e", "auto", [1, 2])
    with pytest.raises(TypeError, match="argument 'normalize_count'"):
        store.add_spectral_target(np.arange(1.0, 3.0), np.ones(2), np.ones(2), 0.0, "s", "R", "e", "auto",
                                  normalize_count=1)


@pytest.mark.parametrize(
    "n_grid, n_values, n_tol, n_band, message",
    [
        (3, 3, 3, 2, "band length must match values length"),
        (3, 2, 3, 2, "values length must match wavelengths length (got 2 values for 3 wavelengths)"),
        (3, 4, 3, None, "values length must match wavelengths length (got 4 values for 3 wavelengths)"),
        (3, 3, 2, None, "tolerances length must match wavelengths length (got 2 tolerances for 3 wavelengths)"),
        (3, 3, 4, 3, "tolerances length must match wavelengths length (got 4 tolerances for 3 wavelengths)"),
        (0, 1, 1, None, "values length must match wavelengths length (got 1 values for 0 wavelengths)"),
    ],
)
def test_spectral_lengths_are_checked_before_any_frame(n_grid, n_values, n_tol, n_band, message):
    store = sw.TargetWeaver()
    band = None if n_band is None else np.zeros(n_band)
    with pytest.raises(ValueError) as e:
        store.add_spectral_target(np.arange(1.0, n_grid + 1), np.ones(n_values), np.ones(n_tol), 0.0, "s", "R",
                                  "e", "auto", band)
    assert str(e.value) == message
    assert store.export_entries() == []
    # No frame was made: the next target's frame number follows directly.
    a = spectral(store, [1.0])["uid"]
    b = spectral(store, [1.0])["uid"]
    assert store.export_entries()[0]["uid"] == a and b > a


@pytest.mark.parametrize(
    "n_angles, n_values, n_tol, n_band, message",
    [
        (3, 2, 3, None, "values length must match angles length (got 2 values for 3 angles)"),
        (3, 3, 2, None, "tolerances length must match angles length (got 2 tolerances for 3 angles)"),
        (3, 3, 3, 1, "band length must match values length"),
        (2, 3, 3, 3, "values length must match angles length (got 3 values for 2 angles)"),
    ],
)
def test_angular_lengths_are_checked_before_any_frame(n_angles, n_values, n_tol, n_band, message):
    store = sw.TargetWeaver()
    band = None if n_band is None else np.zeros(n_band)
    with pytest.raises(ValueError) as e:
        store.add_angular_target(500.0, np.arange(float(n_angles)), np.ones(n_values), np.ones(n_tol), "s", "R",
                                 "e", "auto", band)
    assert str(e.value) == message
    assert store.export_entries() == []


@pytest.mark.parametrize(
    "grid, message",
    [
        ([], "SpectralDataFrame: wavelength array must be non-empty."),
        ([600.0, 500.0], "SpectralDataFrame: wavelength array must be strictly monotonically increasing."),
    ],
)
def test_bad_target_grids_are_refused(grid, message):
    store = sw.TargetWeaver()
    with pytest.raises(ValueError) as e:
        spectral(store, np.ones(len(grid)), grid=grid)
    assert str(e.value) == message
    assert store.export_entries() == []


def test_nan_wavelength_of_an_angular_target_is_a_one_point_grid():
    store = sw.TargetWeaver()
    store.add_angular_target(float("nan"), np.array([0.0]), np.array([1.0]), np.array([0.1]), "s", "R", "e", "auto")
    (e,) = store.export_entries()
    assert math.isnan(e["wavelengths"][0])

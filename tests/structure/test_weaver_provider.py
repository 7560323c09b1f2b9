"""The store-backed material provider: curves from an OpticalWeaver on the
target grid unchanged, resampled (against scipy.interpolate) or refused, with
the per-name cache and the texts of its refusals."""
import numpy as np
import pytest
from scipy import interpolate

from quorvel import _testhooks as hooks

TARGET = [400.0, 500.0, 600.0, 700.0]
N_SIO2 = [1.47, 1.46, 1.457, 1.455]
K_SIO2 = [1e-3, 5e-4, 2e-4, 1e-4]
# The interpolator against scipy on the same knots: different but exact
# formulas, a few ulps apart.
RTOL_SCIPY = 1e-13


def curve(name, quantity, grid, values, angle=0.0):
    return (angle, name, quantity, list(grid), list(values))


ON_GRID = [curve("SiO2", "n", TARGET, N_SIO2), curve("SiO2", "k", TARGET, K_SIO2)]


def ops(curves, target, op_list, **settings):
    return hooks.weaver_provider_ops(curves, target, op_list, **settings)


def test_curves_on_the_target_are_used_unchanged_whatever_the_method():
    res = ops(ON_GRID, TARGET, [("nk", "SiO2", TARGET), ("contains", "SiO2"), ("is_exact", "SiO2"), ("grid",)],
              method="no-such-method")
    np.testing.assert_array_equal(res[0], np.array(N_SIO2) + 1j * np.array(K_SIO2))
    assert res[1:] == [True, True, TARGET]


def test_a_material_without_k_is_lossless_and_one_without_n_is_not_found():
    curves = [curve("A", "n", TARGET, N_SIO2), curve("B", "k", TARGET, K_SIO2)]
    res = ops(curves, TARGET, [("nk", "A", TARGET), ("nk", "B", TARGET), ("contains", "B")])
    np.testing.assert_array_equal(res[0], np.array(N_SIO2) + 0j)
    assert res[1] == "WeaverMaterialProvider: material 'B' not found."
    assert res[2] is False


def test_off_grid_curves_are_resampled_linearly_with_linear_extrapolation():
    grid = [450.0, 520.0, 610.0, 650.0]
    values = [1.50, 1.48, 1.47, 1.465]
    target = [400.0, 500.0, 600.0, 700.0]  # both ends outside the woven grid
    [row, exact] = ops([curve("X", "n", grid, values)], target, [("nk", "X", target), ("is_exact", "X")])
    want = interpolate.interp1d(grid, values, fill_value="extrapolate")(target)
    np.testing.assert_allclose(row.real, want, rtol=RTOL_SCIPY)
    np.testing.assert_array_equal(row.imag, 0.0)
    assert exact is False


def test_off_grid_curves_take_the_named_method():
    grid = np.linspace(380.0, 820.0, 12)
    values = 1.45 + 0.01 * np.sin(grid / 60.0)
    target = [400.0, 455.5, 600.0, 777.7]
    [row] = ops([curve("X", "k", grid, values), curve("X", "n", grid, values)], target, [("fetch", "k", "X")],
                method="pchip")
    np.testing.assert_allclose(row, interpolate.PchipInterpolator(grid, values)(target), rtol=RTOL_SCIPY)


def test_strict_mode_refuses_off_grid_curves_and_keeps_cached_rows():
    curves = ON_GRID + [curve("X", "n", [450.0, 650.0], [1.5, 1.4])]
    res = ops(curves, TARGET, [("nk", "SiO2", TARGET), ("strict", True), ("nk", "X", TARGET),
                               ("nk", "SiO2", TARGET), ("cached",)])
    assert res[2] == ("WeaverMaterialProvider(strict): weave (0, 'X', 'n') is not on the target grid (2 vs 4 "
                      "points); re-weave onto the target grid or disable strict mode.")
    np.testing.assert_array_equal(res[3], res[0])
    assert res[4] == 1


@pytest.mark.parametrize("strict, message", [
    (False, "WeaverMaterialProvider: resample (0, 'X', 'n'): x must have at least 2 points"),
    (True, "WeaverMaterialProvider(strict): weave (0, 'X', 'n') is not on the target grid (1 vs 4 points); "
           "re-weave onto the target grid or disable strict mode."),
])
def test_a_one_point_curve_cannot_be_resampled(strict, message):
    [res] = ops([curve("X", "n", [500.0], [1.5])], TARGET, [("nk", "X", TARGET)], strict=strict)
    assert res == message


def test_resampling_errors_name_the_weave():
    [res] = ops([curve("X", "n", [450.0, 650.0], [1.5, 1.4], angle=45.5)], TARGET, [("nk", "X", TARGET)],
                key_prefix=45.5, method="cubic-ish")
    assert res == "WeaverMaterialProvider: resample (45.5, 'X', 'n'): Unknown method: cubic-ish"


@pytest.mark.parametrize("request_wl", [TARGET[:3], [-0.0, 500.0, 600.0, 700.0]])
def test_requests_off_the_target_grid_are_refused(request_wl):
    target = [0.0, 500.0, 600.0, 700.0]
    curves = [curve("SiO2", "n", target, N_SIO2)]
    [res] = ops(curves, target, [("nk", "SiO2", request_wl)])
    assert res == (f"WeaverMaterialProvider: solve grid ({len(request_wl)} points) != provider target grid "
                   "(4 points); re-weave onto the solve grid or set target_wavelength first.")


def test_key_prefix_nan_finds_nothing_and_minus_zero_reads_zero():
    res_nan = ops(ON_GRID, TARGET, [("contains", "SiO2"), ("nk", "SiO2", TARGET)], key_prefix=float("nan"))
    assert res_nan == [False, "WeaverMaterialProvider: material 'SiO2' not found."]
    [row] = ops(ON_GRID, TARGET, [("nk", "SiO2", TARGET)], key_prefix=-0.0)
    np.testing.assert_array_equal(row, np.array(N_SIO2) + 1j * np.array(K_SIO2))


def test_custom_labels_select_the_curves():
    curves = [curve("M", "re", TARGET, N_SIO2), curve("M", "im", TARGET, K_SIO2)]
    [row] = ops(curves, TARGET, [("nk", "M", TARGET)], n_label="re", k_label="im")
    np.testing.assert_array_equal(row, np.array(N_SIO2) + 1j * np.array(K_SIO2))


def test_cache_outlives_store_changes_until_invalidated_or_the_target_moves():
    new_n = [2.0, 2.0, 2.0, 2.0]
    res = ops(ON_GRID, TARGET, [
        ("nk", "SiO2", TARGET), ("store", curve("SiO2", "n", TARGET, new_n)), ("nk", "SiO2", TARGET),
        ("invalidate", "SiO2"), ("cached",), ("nk", "SiO2", TARGET),
        ("set_target", list(TARGET)), ("cached",),          # bit-identical target: cache stays
        ("set_target", TARGET[:2]), ("cached",), ("nk", "SiO2", TARGET[:2]),
        ("invalidate", None), ("cached",)])
    np.testing.assert_array_equal(res[2], res[0])           # cached row, store change not seen
    assert res[4] == 0
    np.testing.assert_array_equal(res[5].real, new_n)
    assert res[7] == 1 and res[9] == 0
    # The off-target curve on the new two-point target is resampled: exact at 400 and 500.
    np.testing.assert_allclose(res[10].real, new_n[:2], rtol=0)
    assert res[12] == 0


def test_failures_are_not_cached():
    res = ops([curve("X", "n", [500.0], [1.5])], TARGET, [("nk", "X", TARGET), ("cached",)])
    assert res[1] == 0

"""build_needle_targets from Python: the layout of the folded demands (per
polarisation, channels in their fixed order, angle-major points), weighted
averages worked out by hand, and the argument checks."""

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm

ANGLES = np.array([0.0, 30.0])
WL = np.array([500.0, 550.0, 600.0])
CHANNEL_KEYS = ["r", "t", "a", "rb", "tb", "ab", "grads_r", "grads_t", "phi0", "phi1", "phi2", "phi3"]


def spec_with(demands, curve="Rs", angle=30.0):
    """One key at `angle`; each demand (wavelength, target, tolerance, weight)."""
    spec = sm.MeritSpec()
    k = spec.add_key(angle, curve)
    for wl, y, tol, weight in demands:
        spec.add_target(key_idx=k, wavelengths=np.array([wl]), normalized=np.array([y]), tolerances=np.array([tol]),
                        kind="e", transform="linear", norm_factor=1.0, weight=weight)
    return spec


def test_layout_and_zeros_of_an_empty_spec():
    out = sm.build_needle_targets(sm.MeritSpec(), ANGLES, WL)
    assert list(out) == ["s", "p"]
    for pol in out.values():
        assert list(pol) == CHANNEL_KEYS
        for key in CHANNEL_KEYS:
            value = pol[key]
            if key.startswith("grads"):
                np.testing.assert_array_equal(value, np.zeros(6))
                continue
            assert list(value) == (["targets", "weights", "gain_shift"] if key.startswith("phi")
                                   else ["targets", "weights"])
            np.testing.assert_array_equal(value["targets"], np.zeros(6))
            np.testing.assert_array_equal(value["weights"], np.zeros(6))
            if key.startswith("phi"):
                assert value["gain_shift"] == 0.0


def test_demands_at_one_point_average_by_weight():
    # Weights (norm_factor / tol)^2 x weight: 100 and 300; the target is their
    # weighted mean (0.1 x 100 + 0.3 x 300) / 400 = 0.25, at the second angle
    # and the second wavelength: point 1 x 3 + 1 = 4.
    out = sm.build_needle_targets(spec_with([(550.0, 0.1, 0.1, 1.0), (550.0, 0.3, 0.1, 3.0)]), ANGLES, WL)
    r = out["s"]["r"]
    assert r["weights"][4] == pytest.approx(400.0, rel=1e-14)
    assert r["targets"][4] == pytest.approx(0.25, rel=1e-14)
    assert np.count_nonzero(r["weights"]) == 1
    np.testing.assert_array_equal(out["p"]["r"]["weights"], np.zeros(6))


@pytest.mark.parametrize("angles, wl, exc, text", [
    ([0.0], WL, TypeError, "argument 'angles': "),
    (ANGLES, [500.0], TypeError, "argument 'wavelengths': "),
    (ANGLES.astype(np.float32), WL, TypeError, "argument 'angles': "),
    (np.arange(4.0)[::2], WL, TypeError, "The given array is not contiguous or is misaligned."),
    (ANGLES, np.linspace(400, 700, 6)[::2], TypeError, "The given array is not contiguous or is misaligned."),
])
def test_argument_checks(angles, wl, exc, text):
    with pytest.raises(exc) as info:
        sm.build_needle_targets(sm.MeritSpec(), angles, wl)
    assert str(info.value).startswith(text)


def test_any_shape_is_read_in_memory_order_and_sim_is_checked():
    spec = spec_with([(550.0, 0.1, 0.1, 1.0)])
    flat = sm.build_needle_targets(spec, ANGLES, WL)
    shaped = sm.build_needle_targets(spec, ANGLES.reshape(2, 1), WL.reshape(1, 3))
    np.testing.assert_array_equal(flat["s"]["r"]["weights"], shaped["s"]["r"]["weights"])
    with pytest.raises(TypeError, match="^argument 'sim': "):
        sm.build_needle_targets(spec, ANGLES, WL, sim=spec)
    with pytest.raises(TypeError, match="^argument 'spec': "):
        sm.build_needle_targets(None, ANGLES, WL)


def test_fold_refusal_is_a_value_error():
    # Demands with nowhere to go: the fold's own refusal, raised unchanged.
    with pytest.raises(ValueError):
        sm.build_needle_targets(spec_with([(550.0, 0.1, 0.1, 1.0)]), ANGLES, np.zeros(0))

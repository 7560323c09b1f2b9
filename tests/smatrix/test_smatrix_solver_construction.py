"""Solver construction: checks and their messages in order, index layouts."""
import math

import numpy as np
import pytest

WL = np.array([500.0, 600.0])
ANG = np.array([0.0, 30.0])


def make(sm, **kw):
    args = dict(wavelengths=WL, angles=ANG, indices=np.array([1.0, 1.5], complex), n_layers=2)
    args.update(kw)
    return sm.Solver(**args)


def test_bare_interface_defaults(sm):
    s = make(sm)
    assert (s.n_wavs, s.n_angles) == (2, 2)


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(wavelengths=np.array([]), angles=np.array([])), "`wavelengths` must be non-empty."),
        (dict(angles=np.array([])), "`angles` must be non-empty."),
        (dict(indices=np.ones(5, complex), n_layers=3), r"`indices` must be per-layer or \(n_layers, n_wavs\)."),
        (dict(indices=np.ones(1, complex), n_layers=1), r"need at least 2 layers \(ambient \+ substrate\)"),
        (dict(indices=np.ones(4, complex), n_layers=4, thicknesses=np.zeros(3)),
         "thicknesses length 3 must equal n_layers 4"),
        (dict(incoherent_flags=np.zeros(3, np.int32)), "incoherent_flags length 3 must equal n_layers 2"),
        (dict(roughness_types=np.zeros(1, np.int32)), "roughness_types length 1 must equal n_layers 2"),
        (dict(roughness_values=np.zeros(0), thicknesses=np.zeros(2)), "roughness_values length 0 must equal n_layers 2"),
        (dict(coherence_mode=3), r"coherence_mode must be 0 \(front_block\), 1 \(coherency_matrix\), or 2 \(fully_coherent\)."),
        (dict(coherence_mode=-1), r"coherence_mode must be 0 \(front_block\)"),
        # A product n_layers * n_wavs past 2^64 matches no array length.
        (dict(indices=np.ones(0, complex), n_layers=2**63), r"`indices` must be per-layer or \(n_layers, n_wavs\)."),
    ],
)
def test_construction_errors(sm, kw, message):
    with pytest.raises(ValueError, match=message):
        make(sm, **kw)


def test_construction_error_order(sm):
    # The roughness-values length is reported only once the earlier arrays are right.
    with pytest.raises(ValueError, match="^thicknesses length"):
        make(sm, thicknesses=np.zeros(3), roughness_values=np.zeros(3))


@pytest.mark.parametrize(
    "kw, name",
    [
        (dict(wavelengths=WL.astype(np.float32)), "wavelengths"),
        (dict(indices=np.ones((2, 1), complex)), "indices"),
        (dict(angles=[0.0]), "angles"),
        (dict(incoherent_flags=np.zeros(2, bool)), "incoherent_flags"),
        (dict(angles_in_radians=1), "angles_in_radians"),
    ],
)
def test_construction_type_errors(sm, kw, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        make(sm, **kw)


def test_construction_contiguity_and_overflow(sm):
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        make(sm, wavelengths=(np.arange(10.0) + 400)[::2])
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        make(sm, thicknesses=np.zeros(4)[::2], wavelengths=(np.arange(4.0) + 400)[::2])
    with pytest.raises(OverflowError):
        make(sm, n_layers=-1)
    with pytest.raises(OverflowError):
        make(sm, coherence_mode=2**31)


def test_angles_in_radians_accepts_numpy_bool(sm):
    # Sines of the same angle given in degrees and, with a NumPy bool flag, in radians.
    deg = make(sm, angles=np.array([30.0])).solve(1)
    rad = make(sm, angles=np.array([30.0 * 0.017453292519943295]), angles_in_radians=np.bool_(True)).solve(1)
    np.testing.assert_array_equal(deg["Rs"].view(np.uint64), rad["Rs"].view(np.uint64))


def test_caller_arrays_are_copied(sm):
    wl = WL.copy()
    s = make(sm, wavelengths=wl)
    wl[:] = 0
    assert s.n_wavs == 2

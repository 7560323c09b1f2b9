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


def flat_rows(n):
    """Layer-major (n_layers, n_wavs) indices as the wavelength-major flat rows."""
    wm = np.ascontiguousarray(n.T).ravel()
    return np.column_stack([wm.real, wm.imag]).ravel()


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("rebuilds", [1, 3])
def test_new_thicknesses_share_the_tables_and_give_a_fresh_solvers_bits(mode, rebuilds):
    # A solver rebuilt with new thicknesses (index tables shared with the
    # first one) solves exactly as a solver built from scratch with them:
    # every output, an incoherent layer, roughness, a film thinned to zero,
    # a point count that splits into lane groups straddling two angles.
    th = pytest.importorskip("quorvel._testhooks")
    rng = np.random.default_rng(7)
    wl = np.linspace(420.0, 880.0, 19)
    n = np.array([1.0 + 0 * wl, 2.2 + 0.01j + 0 * wl, 1.46 + 0 * wl, 0.2 + 3.0j + 0 * wl, 1.38 + 0 * wl,
                  1.45 + 0 * wl, 1.52 + 0 * wl], complex)
    n[1] += 0.02 * (500.0 / wl) ** 2
    L = n.shape[0]
    d_old = np.array([0, 95.0, 60.0, 12.0, 80.0, 2000.0, 0])
    d_new = np.r_[0.0, rng.uniform(10.0, 200.0, L - 2), 0.0]
    d_new[4] = 0.0
    flags = np.array([0, 0, 0, 0, 0, 1, 0], np.int32)
    codes = np.array([0, 1, 0, 5, 0, 0, 4], np.int32)
    rough = np.array([0, 1.5, 0, 1.0, 0, 0, 0.7])
    sines = np.sin(np.radians([0.0, 35.0, 70.0]))
    req = (1 << 49) - 1 & ~(0xF << 37)
    common = (wl, sines, flat_rows(n), L)
    got = th.smatrix_solve_rethickened(*common, d_old, flags, codes, rough, mode, req, d_new, rebuilds)
    want = th.smatrix_solve_lanes(*common, d_new, flags, codes, rough, mode, req, 8)
    assert list(got) == list(want)
    for k in want:
        np.testing.assert_array_equal(got[k].view(np.uint64), want[k].view(np.uint64), err_msg=k)


def test_new_thicknesses_of_the_wrong_length():
    th = pytest.importorskip("quorvel._testhooks")
    zi, zd = np.zeros(3, np.int32), np.zeros(3)
    args = (WL, np.zeros(1), flat_rows(np.ones((3, 2), complex)), 3, zd, zi, zi, zd, 2, 1)
    with pytest.raises(ValueError, match="thicknesses length 2 must equal n_layers 3"):
        th.smatrix_solve_rethickened(*args, np.zeros(2))

"""Needle gradient interface: argument checks in their order with their
texts, the result dictionary, host masks, and the agreement of the method,
the stateless engine and the per-point evaluation."""

import inspect
import threading

import numpy as np
import pytest

WL = np.array([500.0, 550.0, 600.0])
ANG = np.array([0.0, 30.0])
N = np.array([1.0, 2.1 + 0.01j, 1.46, 1.52])
D = np.array([0.0, 100.0, 80.0, 0.0])
Z = np.linspace(0.0, 180.0, 7)
NEEDLE = np.full(3, 1.8 + 0.02j)
SPAN_TEXT = ("z_grid[{}] = {} lies outside the needle-eligible depth span [0, {}] of the {}; depth is absolute, "
             "measured from the top of the first eligible layer")

ALL_BITS = (1 << 18) - 1


@pytest.fixture
def solver(sm):
    return sm.Solver(WL, ANG, N, 4, thicknesses=D)


def flat_cache(n_layer_major_by_wav):
    """Wavelength-major (real, imag) pairs from an (n_wavs, n_layers) array."""
    return np.ascontiguousarray(np.stack([n_layer_major_by_wav.real, n_layer_major_by_wav.imag], -1)).ravel()


def engine_args(**over):
    args = dict(wavls=WL, sin_theta_arr=np.sin(np.radians(ANG) * 1.0), n_layers=4,
                n_stack_cache=flat_cache(np.tile(N, (3, 1))), thicknesses=D,
                rough_types=np.zeros(4, np.int32), rough_vals=np.zeros(4), needle_n_per_wav=NEEDLE, z_grid=Z,
                requested=1)
    args.update(over)
    return args


def test_signatures(sm, solver):
    method = inspect.signature(sm.Solver.needle_gradient)
    assert list(method.parameters)[:4] == ["self", "needle_n_per_wav", "z_grid", "requested"]
    assert list(method.parameters)[-1] == "gain_shift_phi" and len(method.parameters) == 28
    engine = inspect.signature(sm.needle_engine)
    assert len(engine.parameters) == 33 and "gain_shift_phi" not in engine.parameters
    assert sm.needle_engine.__text_signature__.startswith("(wavls, sin_theta_arr, n_layers")
    assert sm.Solver.needle_gradient.__text_signature__.startswith("($self, needle_n_per_wav, z_grid")
    with pytest.raises(TypeError):
        sm.needle_engine(**engine_args(), gain_shift_phi=0.0)


@pytest.mark.parametrize("requested,calc_p,keys", [
    (0x10, True, ["dphi_s", "dgd_s", "dgdd_s", "dphi_p", "dgd_p", "dgdd_p"]),
    (0x4 | 0x40, True, [f"{d}_{p}" for p in "sp" for d in ("dphi", "dgd", "dgdd", "dtod", "dfod")]),
    (0x1 | 0x2 | 0x80, True, ["P_s", "P_p", "P_T_s", "P_T_p", "Pmb_s", "Pmb_p"]),
    (0x1 | 0x80, False, ["P_s", "P_T_s"]),
    (0x40000, True, []),
    (ALL_BITS, True,
     [f"{stem}_{p}" for stem in ("P", "P_T", "P_A", "P_PHI", "Pmb", "Pmb_T", "Pmb_A", "P_TB", "P_RB", "P_AB",
                                 "Pmb_TB", "Pmb_RB", "Pmb_AB") for p in "sp"]
     + [f"{d}_{p}" for p in "sp" for d in ("dphi", "dgd", "dgdd", "dtod", "dfod")]),
])
def test_result_keys_order_and_layout(solver, requested, calc_p, keys):
    out = solver.needle_gradient(NEEDLE, Z, requested, calc_p=calc_p)
    assert list(out) == keys
    for v in out.values():
        assert v.shape == (6, 7) and v.dtype == np.float64
        assert v.flags.c_contiguous and v.flags.writeable


VALIDATION = [
    # (overrides of a valid Solver.needle_gradient call, expected ValueError text)
    (dict(requested=0, start_idx=9), "empty request mask"),
    (dict(start_idx=4), "start_idx out of range"),
    (dict(start_idx=2), "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    (dict(end_idx=1), "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    (dict(end_idx=4, z_grid=np.array([])), "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    (dict(z_grid=np.array([])), "empty grid"),
    (dict(needle_n_per_wav=NEEDLE[:2], calc_s=False, calc_p=False),
     "needle_n_per_wav must have one complex index per wavelength"),
    (dict(calc_s=False, calc_p=False, channel=7), "no polarization branch enabled"),
    (dict(channel=4), "channel must be 0..=3"),
    (dict(z_grid=np.array([0.0, np.nan, -5.0])), "z_grid[1] is not finite (NaN)"),
    (dict(z_grid=np.array([-np.inf])), "z_grid[0] is not finite (-inf)"),
    (dict(z_grid=np.array([0.0, -2e-9])), SPAN_TEXT.format(1, "-0.000000002", 180, "coherent block")),
    (dict(z_grid=np.array([180.00000001])), SPAN_TEXT.format(0, "180.00000001", 180, "coherent block")),
    (dict(end_idx=2, z_grid=np.array([150.0]), requested=0x3, incoherent_flags=np.zeros(4, np.int32)),
     SPAN_TEXT.format(0, 150, 100, "coherent block")),
    (dict(requested=0x2, z_grid=np.array([180.1])), SPAN_TEXT.format(0, "180.1", 180, "multiblock cascade")),
    (dict(needle_n_per_wav=np.array([1.8, np.nan + 1j, 1.8]), targets_r=np.ones(2)),
     "needle_n_per_wav[1] is not finite (NaN+1i); a NaN needle index makes the whole gradient NaN with nothing "
     "naming the point"),
    (dict(needle_n_per_wav=np.array([1.8, 1.8, complex(1.0, -np.inf)])),
     "needle_n_per_wav[2] is not finite (1-infi); a NaN needle index makes the whole gradient NaN with nothing "
     "naming the point"),
    (dict(requested=0x80, targets_r=np.ones(7), grads_r=np.ones(1)),
     "targets_r must be a scalar or have num_angles*num_wavs entries (angle-major)"),
    (dict(weights_ab=np.ones(2)), "weights_ab must be a scalar or have num_angles*num_wavs entries (angle-major)"),
    (dict(grads_t=np.ones(5)), "grads_t must be a scalar or have num_angles*num_wavs entries (angle-major)"),
    (dict(requested=0x80, grads_r=np.array([0.0, 0, 0, 0, 1e-300, 0]), grads_t=np.array([np.nan])),
     "grads_r carries non-zero color deposits but NREQ_P was not requested; the R-channel gradient they belong "
     "to is not being computed"),
    (dict(requested=0x1, grads_t=np.array([np.nan])),
     "grads_t carries non-zero color deposits but NREQ_P_T was not requested; the T-channel gradient they "
     "belong to is not being computed"),
    (dict(requested=0x1, grads_r=np.array([0.0, 0, np.nan, 0, 0, 0])), "grads_r[2] is not finite (NaN)"),
    (dict(requested=0x81, grads_r=np.zeros(6), grads_t=np.array([np.inf])), "grads_t[0] is not finite (inf)"),
    (dict(requested=0x2, incoherent_flags=np.zeros(3, np.int32), host_mask=np.ones(2, bool)),
     "incoherent_flags must have n_layers entries"),
    (dict(requested=0x1, incoherent_flags=np.zeros(3, np.int32), host_mask=np.ones(3, bool)),
     "host_mask must have n_layers entries"),
    (dict(requested=0x2, incoherent_flags=np.array([0, 0, 1, 0], np.int32), z_grid=np.array([10.0, 120.0])),
     "z_grid[1]: host layer 2 is incoherent-flagged; needles inside spacers are not supported"),
    (dict(requested=0x2, incoherent_flags=np.array([0, 0, 2, 0], np.int32), z_grid=np.array([0.0, 10.0, 120.0])),
     "z_grid[2]: host layer 2 lies in no coherent block"),
    (dict(requested=0x2, incoherent_flags=np.array([0, 0, 1, 0], np.int32), z_grid=np.array([120.0]),
          host_mask=np.array([True, True, False, True])),
     "z_grid[0]: host layer 2 is incoherent-flagged; needles inside spacers are not supported"),
]


@pytest.mark.parametrize("over,text", VALIDATION, ids=range(len(VALIDATION)))
def test_method_validation_texts(solver, over, text):
    args = dict(needle_n_per_wav=NEEDLE, z_grid=Z, requested=1)
    args.update(over)
    with pytest.raises(ValueError) as e:
        solver.needle_gradient(**args)
    assert str(e.value) == text


ENGINE_VALIDATION = [
    (dict(n_layers=0), "start_idx out of range"),
    (dict(n_layers=1), "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    (dict(n_layers=-1), "n_stack_cache layout mismatch"),
    (dict(n_stack_cache=flat_cache(np.tile(N, (3, 1)))[:-1]), "n_stack_cache layout mismatch"),
    (dict(sin_theta_arr=np.array([])), "empty grid"),
    (dict(wavls=np.array([]), needle_n_per_wav=np.array([], complex)), "empty grid"),
    (dict(requested=0x2, host_mask=np.ones(2, bool)), "NREQ_P_MB requires incoherent_flags"),
    (dict(thicknesses=D[:3]), "thicknesses length 3 must equal n_layers 4"),
    (dict(rough_types=np.zeros(5, np.int32)), "rough_types length 5 must equal n_layers 4"),
    (dict(rough_vals=np.zeros(2), channel=9), "channel must be 0..=3"),
    (dict(rough_vals=np.zeros(2)), "rough_vals length 2 must equal n_layers 4"),
]


@pytest.mark.parametrize("over,text", ENGINE_VALIDATION, ids=range(len(ENGINE_VALIDATION)))
def test_engine_validation_texts(sm, over, text):
    with pytest.raises(ValueError) as e:
        sm.needle_engine(**engine_args(**over))
    assert str(e.value) == text


@pytest.mark.parametrize("over,exc,text", [
    (dict(z_grid=Z.astype(np.float32)), TypeError, "argument 'z_grid'"),
    (dict(z_grid=list(Z)), TypeError, "argument 'z_grid'"),
    (dict(host_mask=np.ones(4, np.int32)), TypeError, "argument 'host_mask'"),
    (dict(calc_s=1), TypeError, "argument 'calc_s'"),
    (dict(start_idx=None), TypeError, "argument 'start_idx'"),
    (dict(requested=-1), OverflowError, None),
    (dict(channel=1 << 64), OverflowError, None),
    (dict(z_grid=np.linspace(0, 100, 14)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(requested=0, weights_t=np.ones(12)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
])
def test_method_argument_conversion(solver, over, exc, text):
    args = dict(needle_n_per_wav=NEEDLE, z_grid=Z, requested=1)
    args.update(over)
    with pytest.raises(exc, match=None if text is None else text.replace(".", r"\.")):
        solver.needle_gradient(**args)


def test_engine_refuses_strided_stack_arrays(sm):
    with pytest.raises(TypeError, match="not contiguous"):
        sm.needle_engine(**engine_args(thicknesses=np.repeat(D, 2)[::2], n_layers=-1))


def test_engine_matches_method_bit_for_bit(sm):
    flags = np.array([0, 0, 0, 0, 0], np.int32)
    n = np.array([[1.0, 2.1 + 0.01j, 1.46, 1.9, 1.52]] * 3) * np.array([[1.0], [1.01], [1.02]])
    d = np.array([0.0, 100.0, 80.0, 40.0, 0.0])
    rt = np.array([0, 1, 5, 2, 4], np.int32)
    rv = np.array([0.0, 1.0, 2.0, 0.5, 1.5])
    solver = sm.Solver(WL, ANG, np.ascontiguousarray(n.T).ravel(), 5, thicknesses=d, incoherent_flags=flags,
                       roughness_types=rt, roughness_values=rv)
    z = np.linspace(0.0, 220.0, 9)
    kw = dict(targets_r=np.linspace(0, 1, 6), weights_t=np.array([2.0]), channel=2)
    a = solver.needle_gradient(NEEDLE, z, ALL_BITS, **kw)
    b = sm.needle_engine(WL, np.sin(np.radians(ANG) * 1.0), 5, flat_cache(n.astype(complex)), d, rt, rv, NEEDLE,
                         z, ALL_BITS, incoherent_flags=flags, **kw)
    assert list(a) == list(b)
    for k in a:
        np.testing.assert_array_equal(a[k].view(np.uint64), b[k].view(np.uint64), err_msg=k)
    c = solver.needle_gradient(NEEDLE, z, ALL_BITS, incoherent_flags=flags, **kw)
    for k in a:
        np.testing.assert_array_equal(a[k].view(np.uint64), c[k].view(np.uint64), err_msg=k)


def test_each_point_independent_of_the_others(sm, solver):
    # The value of a point does not depend on which other points share the
    # call (nor on how the pool splits them): bit-identical to a solo call.
    req = 0x1 | 0x80 | 0x200 | 0x2 | 0x4
    whole = solver.needle_gradient(NEEDLE, Z, req)
    for a, angle in enumerate(ANG):
        for w, lam in enumerate(WL):
            one = sm.Solver(np.array([lam]), np.array([angle]), N, 4, thicknesses=D)
            part = one.needle_gradient(NEEDLE[:1], Z, req & ~0x4)
            for k, v in part.items():
                np.testing.assert_array_equal(v[0].view(np.uint64), whole[k][a * 3 + w].view(np.uint64))


def test_host_mask_gives_full_rows_with_zeros_at_masked_depths(sm):
    # Depths whose host the mask excludes read 0; every other value is the
    # unmasked one, at its own (point, depth) position.
    solver = sm.Solver(WL, ANG, np.array([1.0, 2.1, 1.46, 1.9, 1.52], complex), 5,
                       thicknesses=np.array([0, 100.0, 80.0, 40.0, 0]))
    z = np.array([10.0, 150.0, 120.0, 200.0, 0.0, 179.9, 180.0])
    mask = np.array([True, True, False, True, True])
    req = 0x2 | 0x400 | 0x20000
    full = solver.needle_gradient(NEEDLE, z, req, targets_r=np.array([0.3]))
    masked = solver.needle_gradient(NEEDLE, z, req, targets_r=np.array([0.3]), host_mask=mask)
    in_layer_2 = (z >= 100.0) & (z < 180.0)
    for k in full:
        assert masked[k].shape == (6, 7)
        np.testing.assert_array_equal(masked[k][:, in_layer_2], 0.0)
        np.testing.assert_array_equal(masked[k][:, ~in_layer_2], full[k][:, ~in_layer_2])
        # Where the unmasked gradient is more than round-off (the Pmb_AB_* rows
        # of this stack are ~1e-19 noise, and may round to exactly 0), the
        # masked zeros must come from the mask.
        if np.abs(full[k]).max() > 1e-15:
            assert np.all(full[k][:, in_layer_2] != 0.0)
    # Single-block outputs do not read the mask.
    a = solver.needle_gradient(NEEDLE, z, 0x1, host_mask=mask)["P_s"]
    np.testing.assert_array_equal(a, solver.needle_gradient(NEEDLE, z, 0x1)["P_s"])


def test_gain_shift_moves_only_the_phase_channel(solver):
    base = solver.needle_gradient(NEEDLE, Z, 0x201)
    shifted = solver.needle_gradient(NEEDLE, Z, 0x201, gain_shift_phi=0.5)
    for pol in "sp":
        np.testing.assert_array_equal(shifted[f"P_PHI_{pol}"], base[f"P_PHI_{pol}"] - 0.5)
        np.testing.assert_array_equal(shifted[f"P_{pol}"], base[f"P_{pol}"])
    nan = solver.needle_gradient(NEEDLE, Z, 0x201, gain_shift_phi=float("nan"))
    assert np.isnan(nan["P_PHI_s"]).all() and not np.isnan(nan["P_s"]).any()


def test_scalar_demand_applies_to_every_point(solver):
    one = solver.needle_gradient(NEEDLE, Z, 0x1 | 0x80, targets_r=np.array([0.2]), weights_t=np.array([3.0]))
    full = solver.needle_gradient(NEEDLE, Z, 0x1 | 0x80, targets_r=np.full(6, 0.2), weights_t=np.full(6, 3.0))
    for k in one:
        np.testing.assert_array_equal(one[k], full[k])


def test_depth_tolerance_and_interface_ownership(solver):
    # 1e-9 nm of slack at both ends; a depth on an interface belongs to the
    # deeper layer (the top of layer 2 gives the same value as a depth there).
    out = solver.needle_gradient(NEEDLE, np.array([-1e-10, 180.0 + 1e-10, 100.0]), 0x1)
    assert np.isfinite(out["P_s"]).all()
    on_top = solver.needle_gradient(NEEDLE, np.array([100.0, 100.0 + 1e-6]), 0x1, end_idx=3)["P_s"]
    np.testing.assert_allclose(on_top[:, 0], on_top[:, 1], rtol=1e-6)


def test_dispersion_levels_are_derivatives_over_angular_frequency(sm):
    wl = np.array([500.0, 530.0, 575.0, 610.0, 660.0])
    solver = sm.Solver(wl, ANG, N, 4, thicknesses=D)
    out = solver.needle_gradient(np.full(5, 1.8 + 0j), Z, 0x40, channel=2)
    omega = 1883.6515673088534 / wl
    for pol in "sp":
        prev = out[f"dphi_{pol}"]
        for name in ("dgd", "dgdd", "dtod", "dfod"):
            cur = out[f"{name}_{pol}"]
            for a in range(2):
                want = np.stack([np.gradient(prev[a * 5:(a + 1) * 5, k], omega, edge_order=1) for k in range(7)], 1)
                np.testing.assert_allclose(cur[a * 5:(a + 1) * 5], want, rtol=1e-9, atol=1e-12 * np.abs(want).max())
            prev = cur


@pytest.mark.parametrize("n_wavs", [1, 2])
def test_dispersion_on_one_and_two_wavelengths(sm, n_wavs):
    wl = np.array([550.0, 600.0])[:n_wavs]
    solver = sm.Solver(wl, np.array([0.0]), N, 4, thicknesses=D)
    out = solver.needle_gradient(np.full(n_wavs, 1.8 + 0j), Z, 0x8)
    if n_wavs == 1:
        np.testing.assert_array_equal(out["dgd_s"], 0.0)
        assert np.any(out["dphi_s"] != 0.0)
    else:
        omega = 1883.6515673088534 / wl
        quotient = (out["dphi_s"][1] - out["dphi_s"][0]) / (omega[1] - omega[0])
        np.testing.assert_array_equal(out["dgd_s"][0], quotient)
        np.testing.assert_array_equal(out["dgd_s"][1], quotient)


def test_two_threads_on_a_fresh_solver(sm):
    n = np.tile(np.array([1.0, 2.1, 1.46, 1.9, 1.38, 1.52 + 0j]), 64)
    wl = np.linspace(400.0, 800.0, 64)
    results = [None, None]
    barrier = threading.Barrier(2)

    def run(i, s):
        barrier.wait()
        results[i] = s.needle_gradient(np.full(64, 1.7 + 0j), np.linspace(0, 300, 50), 0x81)

    for _ in range(5):
        s = sm.Solver(wl, ANG, np.ascontiguousarray(n.reshape(64, 6).T).ravel(), 6,
                      thicknesses=np.array([0, 60.0, 70.0, 80.0, 90.0, 0]))
        threads = [threading.Thread(target=run, args=(i, s)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Both equal the stateless engine on an index table laid out here, so a
        # cache built twice or half-built under the race would show.
        alone = sm.needle_engine(wl, np.sin(np.radians(ANG)), 6, flat_cache(n.reshape(64, 6)),
                                 np.array([0, 60.0, 70.0, 80.0, 90.0, 0]), np.zeros(6, np.int32), np.zeros(6),
                                 np.full(64, 1.7 + 0j), np.linspace(0, 300, 50), 0x81)
        for r in results:
            assert list(r) == list(alone)
            for k in r:
                np.testing.assert_array_equal(r[k].view(np.uint64), alone[k].view(np.uint64))


def test_stack_fields_worked_example():
    # Ambient 1.0, films 2.0 (100 nm) and 1.5 + 0.01i (50 nm), substrate 1.52,
    # 550 nm, kx = 0.5: the bare interfaces in closed form (Fresnel, s and p)
    # and the whole block where the tables meet.
    th = pytest.importorskip("quorvel._testhooks")
    n = np.array([1.0, 2.0, 1.5 + 0.01j, 1.52])
    d = np.array([0.0, 100.0, 50.0, 0.0])
    zero, codes = np.zeros(4), np.zeros(4, np.int32)
    for pol in (0, 1):
        f = th.needle_stack_fields(n, d, 550.0, 0.5, zero, codes, pol, 0, 3)
        c = np.sqrt(1 - (0.5 / n) ** 2)
        eta = n * c if pol == 0 else n / c
        r = (eta[0] - eta[1]) / (eta[0] + eta[1])
        np.testing.assert_allclose(f["above"][1], [r, 1 - r, 1 + r, -r], rtol=1e-14)
        np.testing.assert_allclose(f["cos_theta"], c, rtol=1e-15)
        np.testing.assert_allclose(f["kz"], 2 * np.pi / 550 * n * c, rtol=1e-15)
        np.testing.assert_allclose(f["above"][3], f["below"][0], rtol=1e-13)
        np.testing.assert_array_equal(f["above"][0], [0, 1, 1, 0])
        np.testing.assert_array_equal(f["below"][3], [0, 1, 1, 0])
    f = th.needle_stack_fields(n, d, 550.0, 0.5, zero, codes, 0, 0, 3)
    np.testing.assert_allclose(f["above"][3], [-0.43331 - 0.11708j, -1.12647 + 0.19722j, -0.67963 + 0.11899j,
                                               0.35616 - 0.26201j], atol=1e-5)
    np.testing.assert_allclose(f["below"][2], [-0.00742 + 0.00375j, 1.00742 - 0.00375j, 0.99258 + 0.00375j,
                                               0.00742 - 0.00375j], atol=1e-5)


@pytest.mark.parametrize("host,depth", [(1, 0.0), (1, 37.5), (2, 50.0), (2, -3.0), (1, 140.0)])
def test_slopes_equal_the_dual_star_composition(host, depth):
    th = pytest.importorskip("quorvel._testhooks")
    n = np.array([1.0, 2.0, 1.5 + 0.01j, 1.52])
    d = np.array([0.0, 100.0, 50.0, 0.0])
    for pol in (0, 1):
        s = th.needle_slopes(n, d, 550.0, 0.5 + 0.01j, np.array([0, 2.0, 1.0, 0.5]), np.array([0, 4, 5, 1], np.int32),
                             pol, 0, 3, host, depth, 1.7 + 0.1j)
        np.testing.assert_allclose(s[0], s[1], rtol=1e-14, atol=1e-17)


# Two orderings of the same products; the cavity's resonance (star
# denominator near its smallest) amplifies their rounding by its finesse.
RTOL_CAVITY = 1e-13


@pytest.mark.parametrize("depth", [0.0, 30.0, 91.0, 183.3, -2.0, 190.0])
def test_slopes_in_a_resonant_cavity_equal_the_dual_star_composition(depth):
    # A half-wave spacer between two metal mirrors: the round trip through
    # the host, r_back r_front exp(2 i kz d), nearly cancels the 1 of the
    # denominator at resonance, the regime where a depth-independent
    # denominator must still agree with the per-depth composition.
    th = pytest.importorskip("quorvel._testhooks")
    n = np.array([1.0, 0.05 + 4.0j, 1.5, 0.05 + 4.0j, 1.52])
    d = np.array([0.0, 45.0, 183.3, 45.0, 0.0])
    for lam in np.linspace(530.0, 570.0, 9):
        for pol in (0, 1):
            s = th.needle_slopes(n, d, lam, 0.3, np.zeros(5), np.zeros(5, np.int32), pol, 0, 4, 2, depth, 2.1 + 0.0j)
            np.testing.assert_allclose(s[0], s[1], rtol=0, atol=RTOL_CAVITY * np.abs(s[1]).max())


def test_multiblock_host_location_table():
    th = pytest.importorskip("quorvel._testhooks")
    d = np.array([0.0, 100.0, 50.0, 200.0, 80.0, 0.0])
    z = np.array([0.0, 99.9, 100.0, 349.0, 350.0, 500.0, -3.0])
    got = th.needle_locate_hosts(d, np.zeros(6, np.int32), z)
    want = [(0, 1, 0.0), (0, 1, 99.9), (0, 2, 0.0), (0, 3, 199.0), (0, 4, 0.0), (0, 4, 150.0), (0, 1, -3.0)]
    assert [g[:2] for g in got] == [w[:2] for w in want]
    np.testing.assert_allclose([g[2] for g in got], [w[2] for w in want], rtol=1e-13)
    flags = np.array([0, 0, 1, 0, 0, 0], np.int32)
    assert th.needle_locate_hosts(d, flags, np.array([400.0])) == [(1, 4, 50.0)]
    mask = np.array([True, True, False, True, True, True])
    assert th.needle_locate_hosts(d, np.zeros(6, np.int32), np.array([10.0, 120.0, 160.0]), mask) == [
        (0, 1, 10.0), (0, 3, 10.0)]
    with pytest.raises(ValueError, match=r"z_grid\[0\]: host layer 2 is incoherent-flagged"):
        th.needle_locate_hosts(d, flags, np.array([120.0]), mask)
    with pytest.raises(BaseException, match="block has no host layer"):
        th.needle_locate_hosts(np.array([0.0, 0.0]), np.zeros(2, np.int32), np.array([0.0]))


def test_host_location_hook_refuses_a_strided_mask():
    # The mask is read byte by byte: a strided view would be read past its
    # elements (a reversed view past the start of its buffer), so it is refused.
    th = pytest.importorskip("quorvel._testhooks")
    d = np.array([0.0, 100.0, 50.0, 200.0, 80.0, 0.0])
    wide = np.zeros(12, bool)
    wide[::2] = [True, True, False, True, True, True]
    for view in (wide[::2], wide[::-2]):
        with pytest.raises(TypeError, match="not contiguous"):
            th.needle_locate_hosts(d, np.zeros(6, np.int32), np.array([10.0, 120.0]), view)


@pytest.mark.parametrize("start,end", [(0, 5), (1, 4)])
def test_per_point_kernels_match_the_gradient(sm, start, end):
    # The channel functions and the multi-block point, called one point at a
    # time as the synthesis side does, give the gradient's values bit for bit.
    th = pytest.importorskip("quorvel._testhooks")
    n = np.array([1.0, 2.1 + 0.01j, 1.46, 1.9, 1.38 + 0.001j, 1.52])
    d = np.array([0.0, 90.0, 120.0, 60.0, 100.0, 0.0])
    rt = np.array([0, 1, 0, 5, 4, 2], np.int32)
    rv = np.array([0.0, 1.0, 0.0, 2.0, 1.5, 0.5])
    flags = np.array([0, 0, 0, 0, 0, 0], np.int32)
    tops = np.concatenate([[0.0], np.cumsum(d[start + 1:end])])
    z = np.linspace(0.0, tops[-1], 11)
    solver = sm.Solver(np.array([560.0]), np.array([35.0]), n, 6, thicknesses=d, roughness_types=rt,
                       roughness_values=rv, incoherent_flags=flags)
    kw = dict(targets_r=np.array([0.1]), weights_r=np.array([1.7]), targets_t=np.array([0.1]),
              weights_t=np.array([1.7]), targets_a=np.array([0.1]), weights_a=np.array([1.7]),
              targets_phi=np.array([0.1]), weights_phi=np.array([1.7]), targets_tb=np.array([0.1]),
              weights_tb=np.array([1.7]), targets_rb=np.array([0.1]), weights_rb=np.array([1.7]),
              targets_ab=np.array([0.1]), weights_ab=np.array([1.7]))
    single = solver.needle_gradient(np.array([1.65 + 0.02j]), z, 0x1 | 0x80 | 0x100 | 0x200 | 0x1000 | 0x2000 | 0x4000,
                                    start_idx=start, end_idx=end, channel=2, **kw)
    deposits = solver.needle_gradient(np.array([1.65 + 0.02j]), z, 0x81, start_idx=start, end_idx=end,
                                      weights_r=np.array([0.0]), weights_t=np.array([0.0]),
                                      grads_r=np.array([0.3]), grads_t=np.array([0.3]))
    zm = z + tops[0] + d[1:start + 1].sum()
    multi = solver.needle_gradient(np.array([1.65 + 0.02j]), zm, 0x2 | 0x400 | 0x800 | 0x8000 | 0x10000 | 0x20000,
                                   **kw)
    sin_theta = np.sin(np.radians(35.0) * 1.0)
    for pol, letter in [(0, "s"), (1, "p")]:
        point = th.needle_point_channels(n, d, 560.0, sin_theta, rv, rt, flags, pol, start, end, 1.65 + 0.02j, z,
                                         0.1, 1.7, 0.3, 2)
        for key in ("P", "P_T", "P_A", "P_PHI", "P_TB", "P_RB", "P_AB"):
            np.testing.assert_array_equal(single[f"{key}_{letter}"][0], point[key], err_msg=key)
        np.testing.assert_array_equal(deposits[f"P_{letter}"][0], 0.0 * point["P"] + point["grad_r"])
        np.testing.assert_array_equal(deposits[f"P_T_{letter}"][0], 0.0 * point["P_T"] + point["grad_t"])
        point_mb = th.needle_point_channels(n, d, 560.0, sin_theta, rv, rt, flags, pol, 0, 5, 1.65 + 0.02j, zm,
                                            0.1, 1.7, 0.3, 2)
        for key in ("Pmb", "Pmb_T", "Pmb_A", "Pmb_TB", "Pmb_RB", "Pmb_AB"):
            np.testing.assert_array_equal(multi[f"{key}_{letter}"][0], point_mb[key], err_msg=key)


def test_vanishing_amplitude_gives_zero_phase_slope(sm):
    # An index-matched stack reflects nothing: r_front = 0 exactly, its phase
    # is undefined, and the phase channel and phase slope read 0.
    solver = sm.Solver(WL, ANG, np.array([1.0, 1.0, 1.0, 1.0 + 0j]), 4, thicknesses=D)
    out = solver.needle_gradient(NEEDLE, Z, 0x200 | 0x4, channel=0, gain_shift_phi=0.25)
    for pol in "sp":
        np.testing.assert_array_equal(out[f"dphi_{pol}"], 0.0)
        np.testing.assert_array_equal(out[f"P_PHI_{pol}"], -0.25)
    # The transmitted amplitude does not vanish. A film of index n and
    # thickness delta in vacuum transmits t = 1 + i k0 delta (1 + n^2) / 2 to
    # first order (normal incidence), so the phase slope is Re of that factor.
    out = solver.needle_gradient(NEEDLE, Z, 0x4, channel=2)
    want = 2 * np.pi / WL * ((1.0 + NEEDLE**2) / 2).real
    np.testing.assert_allclose(out["dphi_s"][:3], np.repeat(want[:, None], 7, 1), rtol=1e-12)


# Absorbing and evanescent hosts (oblique light from a dense ambient), a metal
# film whose pieces decay by many orders, depths on interfaces and just above
# the block; and an opaque stack (a thick metal above a 0.2 m host) whose
# transmissions underflow to zeros, where only the signs of the zeros carry
# the path's arithmetic into the slopes.
LANE_STACKS = {
    "mixed": (np.array([1.6, 2.2 + 0.05j, 1.38, 0.15 + 3.5j, 1.46, 2.0, 1.52], complex),
              np.array([0.0, 95.0, 130.0, 40.0, 60.0, 110.0, 0.0]), np.radians([0.0, 50.0, 75.0])),
    "opaque": (np.array([1.6, 2.2 + 0.05j, 0.15 + 3.5j, 1.46, 1.52], complex),
               np.array([0.0, 95.0, 30000.0, 2e8, 0.0]), np.radians([0.0, 30.0])),
}


@pytest.mark.parametrize("width", [4, 8])
@pytest.mark.parametrize("calc_s, calc_p", [(True, True), (False, True)])
@pytest.mark.parametrize("stack", sorted(LANE_STACKS))
def test_lane_kernels_give_the_scalar_needle_bits(sm, width, calc_s, calc_p, stack):
    # Depths and points run through the lane kernels in groups; every
    # single-block output (all channels, the phase and the dispersion levels)
    # must equal the scalar kernel's bits, the signs of zeros included.
    th = pytest.importorskip("quorvel._testhooks")
    if width not in th.smatrix_lane_widths():
        pytest.skip(f"no {width}-lane kernel on this CPU")
    n, d, angles = LANE_STACKS[stack]
    wl = np.linspace(450.0, 750.0, 5)
    if stack == "opaque":
        wl = np.r_[wl, 600.0]
    sines = np.sin(angles) * 1.0
    # Points side by side in the lanes differ in wavelength, angle and index
    # (a dispersive stack).
    cache = flat_cache(np.outer(1.0 + 0.02 * (500.0 / wl) ** 2, n))
    z = np.r_[-1e-10, np.linspace(0.0, d.sum(), 61), np.cumsum(d[1:-2])]
    if stack == "opaque":
        z = np.r_[z, 3960992.0, 3960993.0, 5e6, 6e6]
    req = (sm.NREQ_P | sm.NREQ_P_T | sm.NREQ_P_A | sm.NREQ_P_PHI | sm.NREQ_P_TB | sm.NREQ_P_RB | sm.NREQ_P_AB
           | sm.NREQ_DGDD)
    args = (wl, sines, cache, len(n), d, np.full(len(wl), 1.9 + 0.01j), z, req, 0.3, 1, calc_s, calc_p)
    lanes_off = th.smatrix_needle_lanes(*args, 0)
    lanes_on = th.smatrix_needle_lanes(*args, width)
    assert list(lanes_on) == list(lanes_off)
    for k in lanes_off:
        np.testing.assert_array_equal(lanes_on[k].view(np.uint64), lanes_off[k].view(np.uint64), err_msg=k)


def test_zero_colour_deposits_leave_their_points_untouched(sm):
    # Points side by side in the lanes share one channel plan; a point whose
    # deposit is 0 adds nothing, not even a +0 onto a -0 (an opaque stack
    # gives zero slopes of either sign), while its neighbours add theirs.
    n, d, _ = LANE_STACKS["opaque"]
    wl = np.linspace(450.0, 750.0, 11)
    solver = sm.Solver(wl, np.array([0.0, 30.0]), n, len(n), thicknesses=d)
    z = np.r_[np.linspace(0.0, d.sum(), 29), 3960992.0, 50.0, 60.0]
    needle = np.full(len(wl), 1.9 + 0.01j)
    grads = np.where(np.arange(22) % 3 == 0, 0.0, np.linspace(-0.5, 0.5, 22))
    plain = solver.needle_gradient(needle, z, 0x81, targets_r=np.array([0.2]))
    mixed = solver.needle_gradient(needle, z, 0x81, targets_r=np.array([0.2]), grads_r=grads, grads_t=grads[::-1].copy())
    for key, g in (("P", grads), ("P_T", grads[::-1])):
        for pol in "sp":
            off = g == 0.0
            np.testing.assert_array_equal(mixed[f"{key}_{pol}"][off].view(np.uint64),
                                          plain[f"{key}_{pol}"][off].view(np.uint64))
            if key == "P":  # nothing is transmitted: P_T and its deposit terms are zeros
                assert (mixed[f"{key}_{pol}"][~off] != plain[f"{key}_{pol}"][~off]).any(axis=1).all()

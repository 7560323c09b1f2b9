"""Solver.solve and core_engine against tmm and closed forms; result layout;
identities between the paths (single vs dual polarisation, serial vs pool,
one thread vs many).

Conventions that differ from tmm (see also test_smatrix_block.py):
- r_p here is -r_p of tmm (admittance form, r_p = r_s at normal incidence);
  t_p here is t_p(tmm) cos(theta_substrate) / cos(theta_ambient).
- Psi_R is tmm's psi (arctan |rp/rs|); Delta_R = arg(-conj(rs) rp) here, which
  is tmm's Delta (angle(-rp_tmm/rs)) shifted by pi, and Retardance_R equals
  tmm's Delta.
"""
import cmath
import math
import threading
import warnings

import numpy as np
import pytest
import tmm

# Independent algorithms on stacks of ~10 layers: a few tens of ulps.
RTOL_TMM = 1e-12
ATOL_TMM = 1e-14
ALL = (1 << 49) - 1


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def make_stack(rng, n_films=8, n_wavs=7):
    wl = np.sort(rng.uniform(400, 900, n_wavs))
    n = np.empty((n_films + 2, n_wavs), complex)
    n[0] = 1.0
    n[-1] = 1.52 + 0.005j * np.linspace(0, 1, n_wavs)
    base = rng.uniform(1.3, 2.4, n_films)[:, None] + 1j * rng.uniform(0, 0.04, n_films)[:, None]
    n[1:-1] = base * (1 + 0.02 * (500 / wl))  # mild dispersion
    d = np.zeros(n_films + 2)
    d[1:-1] = rng.uniform(20, 250, n_films)
    return wl, n, d


@pytest.fixture(scope="module")
def stack():
    rng = np.random.default_rng(11)
    wl, n, d = make_stack(rng)
    ang = np.array([0.0, 25.0, 50.0, 70.0])
    return wl, ang, n, d


def tmm_grid(fn, pol, wl, ang, n, d, **kw):
    out = {}
    for i, a in enumerate(ang):
        for j, lam in enumerate(wl):
            res = fn(pol, n[:, j], np.r_[np.inf, d[1:-1], np.inf], math.radians(a), lam, **kw)
            for k, v in res.items():
                if np.isscalar(v) and not isinstance(v, str):
                    out.setdefault(k, np.zeros((len(ang), len(wl)), complex))[i, j] = v
    return out


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_coherent_stack_matches_tmm(sm, stack, mode):
    wl, ang, n, d = stack
    s = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d, coherence_mode=mode)
    r = s.solve(ALL)
    ts = tmm_grid(tmm.coh_tmm, "s", wl, ang, n, d)
    tp = tmm_grid(tmm.coh_tmm, "p", wl, ang, n, d)
    cos0 = np.cos(np.radians(ang))[:, None]
    cosL = np.sqrt(1 - (np.sin(np.radians(ang))[:, None] / n[-1][None, :]) ** 2)
    for key, ref in [("Rs", ts["R"]), ("Ts", ts["T"]), ("Rp", tp["R"]), ("Tp", tp["T"])]:
        np.testing.assert_allclose(r[key], ref.real, rtol=RTOL_TMM, atol=ATOL_TMM, err_msg=key)
    np.testing.assert_allclose(r["rs_c"], ts["r"], rtol=RTOL_TMM, atol=ATOL_TMM)
    np.testing.assert_allclose(r["ts_c"], ts["t"], rtol=RTOL_TMM, atol=ATOL_TMM)
    np.testing.assert_allclose(r["rp_c"], -tp["r"], rtol=RTOL_TMM, atol=ATOL_TMM)
    np.testing.assert_allclose(r["tp_c"], tp["t"] * cosL / cos0, rtol=RTOL_TMM, atol=ATOL_TMM)
    np.testing.assert_allclose(r["R_avg"], (ts["R"].real + tp["R"].real) / 2, rtol=RTOL_TMM)
    np.testing.assert_allclose(r["A_s"], 1 - ts["R"].real - ts["T"].real, rtol=1e-9, atol=ATOL_TMM)
    # Ellipsometry (tmm.ellips's psi and Delta, conventions in the module doc).
    psi = np.arctan(np.abs(tp["r"] / ts["r"]))
    delta_tmm = np.angle(-tp["r"] / ts["r"])
    np.testing.assert_allclose(r["Psi_R"], psi, rtol=RTOL_TMM)
    np.testing.assert_allclose(r["Retardance_R"], delta_tmm, rtol=RTOL_TMM, atol=ATOL_TMM)
    wrapped = np.angle(np.exp(1j * (r["Delta_R"] - delta_tmm - np.pi)))
    np.testing.assert_allclose(wrapped, 0, atol=1e-10)
    # Stokes of the reflected beam: S0 = Rs + Rp, S1^2+S2^2+S3^2 = S0^2 (fully polarised).
    np.testing.assert_allclose(r["S1_R"] ** 2 + r["S2_R"] ** 2 + r["S3_R"] ** 2, r["S0_R"] ** 2, rtol=1e-12)
    np.testing.assert_allclose(r["DOP_R"], 1.0, rtol=1e-12)


def test_back_side_amplitudes_match_reversed_tmm(sm, stack):
    wl, ang, n, d = stack
    nr = n.copy()
    nr[-1] = 1.52  # lossless exit medium, so tmm can start there
    s = sm.Solver(wl, ang[:2], nr.ravel(), n.shape[0], thicknesses=d)
    r = s.solve(ALL)
    for i, a in enumerate(ang[:2]):
        for j, lam in enumerate(wl):
            th = cmath.asin(math.sin(math.radians(a)) / nr[-1, j])
            ref = tmm.coh_tmm("s", nr[::-1, j], np.r_[np.inf, d[-2:0:-1], np.inf], th, lam)
            np.testing.assert_allclose(r["rbs_c"][i, j], ref["r"], rtol=RTOL_TMM, atol=ATOL_TMM)
            np.testing.assert_allclose(r["tbs_c"][i, j], ref["t"], rtol=RTOL_TMM, atol=ATOL_TMM)


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("flags", [[0, 0, 1, 0, 0, 0], [0, 1, 0, 0, 1, 0], [0, 0, 0, 1, 0, 0]])
def test_incoherent_layers_match_tmm_inc(sm, mode, flags):
    rng = np.random.default_rng(sum(flags) * 7 + mode)
    wl = np.array([450.0, 633.0, 800.0])
    ang = np.array([0.0, 40.0])
    n = np.empty((6, 3), complex)
    n[0], n[-1] = 1.0, 1.5
    n[1:-1] = rng.uniform(1.3, 2.3, (4, 1)) + 1j * rng.uniform(0.0, 2e-4, (4, 1))
    d = np.r_[0, rng.uniform(50, 300, 4), 0]
    for i, f in enumerate(flags):
        if f:
            d[i] = 50_000.0  # a thick, weakly absorbing sheet
    c_list = ["i"] + ["i" if f else "c" for f in flags[1:-1]] + ["i"]
    s = sm.Solver(wl, ang, n.ravel(), 6, thicknesses=d, incoherent_flags=np.array(flags, np.int32),
                  coherence_mode=mode)
    r = s.solve(0xF)
    for pol in "sp":
        for i, a in enumerate(ang):
            for j, lam in enumerate(wl):
                ref = tmm.inc_tmm(pol, n[:, j], np.r_[np.inf, d[1:-1], np.inf], c_list, math.radians(a), lam)
                np.testing.assert_allclose([r["R" + pol][i, j], r["T" + pol][i, j]], [ref["R"], ref["T"]],
                                           rtol=1e-10, atol=ATOL_TMM, err_msg=f"{pol} {a} {lam}")


def test_incoherent_attenuation_closed_form(sm):
    # Index-matched absorbing sheet at normal incidence: T = exp(-2 k d k0)
    # up to the tiny reflections of its two faces (k ~ 1e-6 here).
    lam, k, dd = 500.0, 1e-6, 1e5
    n = np.array([1.0, 1.0 + 1j * k, 1.0], complex)
    s = sm.Solver(np.array([lam]), np.array([0.0]), n, 3, thicknesses=np.array([0, dd, 0]),
                  incoherent_flags=np.array([0, 1, 0], np.int32))
    T = s.solve(0x4)["Ts"][0, 0]
    assert T == pytest.approx(math.exp(-2 * k * dd * 2 * math.pi / lam), rel=1e-12)
    # Flag 2 splits the block like 1 but applies no attenuation.
    s2 = sm.Solver(np.array([lam]), np.array([0.0]), n, 3, thicknesses=np.array([0, dd, 0]),
                   incoherent_flags=np.array([0, 2, 0], np.int32))
    assert s2.solve(0x4)["Ts"][0, 0] == pytest.approx(1.0, abs=1e-12)


def test_modes_agree_without_incoherent_layers(sm, stack):
    wl, ang, n, d = stack
    flags = np.zeros(n.shape[0], np.int32)
    flags[0] = flags[-1] = 1  # flags on the half-spaces are never read
    res = [sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d, incoherent_flags=flags,
                     coherence_mode=m).solve(ALL) for m in range(3)]
    for key in res[0]:
        np.testing.assert_array_equal(bits(res[1][key]), bits(res[0][key]), err_msg=key)
        np.testing.assert_array_equal(bits(res[2][key]), bits(res[0][key]), err_msg=key)
    np.testing.assert_allclose(res[0]["cross_R"], np.conj(res[0]["rs_c"]) * res[0]["rp_c"], rtol=1e-15, atol=1e-17)


def test_mode2_ignores_flags(sm, stack):
    wl, ang, n, d = stack
    flags = np.zeros(n.shape[0], np.int32)
    flags[3] = 1
    a = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d, incoherent_flags=flags, coherence_mode=2)
    b = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d, coherence_mode=0)
    for key, v in a.solve(ALL).items():
        np.testing.assert_array_equal(bits(v), bits(b.solve(ALL)[key]), err_msg=key)


def test_cross_terms_by_mode_with_incoherent_layer(sm):
    wl, ang = np.array([550.0]), np.array([30.0])
    n = np.array([1.0, 1.8, 1.5 + 1e-5j, 2.0, 1.52], complex)
    d = np.array([0, 120, 10000, 90, 0.0])
    flags = np.array([0, 0, 1, 0, 0], np.int32)
    r0 = sm.Solver(wl, ang, n, 5, thicknesses=d, incoherent_flags=flags, coherence_mode=0).solve(ALL)
    r1 = sm.Solver(wl, ang, n, 5, thicknesses=d, incoherent_flags=flags, coherence_mode=1).solve(ALL)
    # Mode 0: cross_R from the first block alone.
    np.testing.assert_allclose(r0["cross_R"], np.conj(r0["rs_c"]) * r0["rp_c"], rtol=1e-15, atol=1e-17)
    # Intensities do not depend on the cross-term treatment.
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_array_equal(bits(r0[key]), bits(r1[key]))
    # Mode 1 cascades the coherency: |cross_R| <= sqrt(Rs Rp) (partial coherence).
    assert abs(r1["cross_R"][0, 0]) <= math.sqrt(r1["Rs"][0, 0] * r1["Rp"][0, 0]) * (1 + 1e-12)
    assert r1["DOP_R"][0, 0] < 1.0


# The same joins evaluated in a different grouping: a few roundings.
RTOL_CASCADE = 1e-13


def test_cross_terms_cascade_by_hand(sm):
    # Blocks [0, 2] and [2, 4] around an absorbing flag-1 layer, rebuilt from
    # the one-block kernel: mode 0 multiplies conj(ts) tp of the blocks and the
    # layer's single-pass attenuation A; mode 1 joins the blocks' cross terms
    # and the layer (0, A, A, 0) by the coherency star product.
    lam, theta = 550.0, math.radians(30.0)
    n = np.array([1.0, 1.8, 1.5 + 1e-5j, 2.0, 1.52], complex)
    d = np.array([0, 120, 10000, 90, 0.0])
    flags = np.array([0, 0, 1, 0, 0], np.int32)
    z, c = np.zeros(5), np.zeros(5, np.int32)
    kx = math.sin(theta)
    blocks = []
    for start, end in ((0, 2), (2, 4)):
        bs = sm.solve_coherent_block_fields(start, end, n, d, z, c, lam, kx, 0)
        bp = sm.solve_coherent_block_fields(start, end, n, d, z, c, lam, kx, 1)
        blocks.append([bs[k].conjugate() * bp[k] for k in range(4)])
    q = cmath.sqrt(1 - (kx / n[2]) ** 2)
    att = math.exp(-2 * max(0.0, (n[2] * q).imag * d[2] * 2 * math.pi / lam))
    r = {m: sm.Solver(np.array([lam]), np.array([theta]), n, 5, thicknesses=d, incoherent_flags=flags,
                      coherence_mode=m, angles_in_radians=True).solve(ALL) for m in (0, 1)}
    np.testing.assert_allclose(r[0]["cross_T"][0, 0], blocks[0][2] * att * blocks[1][2], rtol=RTOL_CASCADE)
    run = sm.redheffer_product_cross(*blocks[0], 0, att, att, 0)
    run = sm.redheffer_product_cross(*run, *blocks[1])
    np.testing.assert_allclose(r[1]["cross_R"][0, 0], run[0], rtol=RTOL_CASCADE)
    np.testing.assert_allclose(r[1]["cross_T"][0, 0], run[2], rtol=RTOL_CASCADE)


def test_group_delay_of_index_matched_slab(sm):
    # Ambient, slab and substrate of one index: t = exp(i k0 n d), so the
    # transmission group delay is n d / c and the higher orders vanish.
    nidx, dd, c_nm_fs = 1.5, 20000.0, 299.792458
    wl = np.linspace(700, 900, 41)
    s = sm.Solver(wl, np.array([0.0]), np.array([nidx, nidx, nidx], complex), 3,
                  thicknesses=np.array([0, dd, 0]))
    r = s.solve(sm.solver_dispersion_request(False, True, True, True))
    assert list(r) == ["GD_T_s", "GDD_T_s", "TOD_T_s", "FOD_T_s", "GD_T_p", "GDD_T_p", "TOD_T_p", "FOD_T_p"]
    np.testing.assert_allclose(r["GD_T_s"], nidx * dd / c_nm_fs, rtol=1e-9)
    np.testing.assert_allclose(r["GD_T_p"], r["GD_T_s"], rtol=1e-12)
    assert np.abs(r["GDD_T_s"]).max() < 1e-6 * nidx * dd / c_nm_fs


def test_dispersion_of_one_and_two_wavelengths(sm):
    n = np.array([1.0, 1.7, 1.5], complex)
    d = np.array([0, 300.0, 0])
    one = sm.Solver(np.array([600.0]), np.array([0.0]), n, 3, thicknesses=d).solve(1 << 37)
    assert all(v[0, 0] == 0 for v in one.values())
    wl = np.array([600.0, 610.0])
    two = sm.Solver(wl, np.array([0.0]), n, 3, thicknesses=d).solve((1 << 37) | (1 << 25))
    phi = np.unwrap(two["phi_rs"][0])
    omega = 1883.6515673088534 / wl
    chord = (phi[1] - phi[0]) / (omega[1] - omega[0])
    np.testing.assert_allclose(two["GD_R_s"][0], [chord, chord], rtol=1e-12)
    assert (two["GDD_R_s"] == 0).all()


# ---- result dictionary

KEYS = ["Rs", "Rp", "Ts", "Tp", "R_avg", "T_avg", "A_s", "A_p", "A_avg", "Psi_R", "Psi_T", "Delta_R", "Delta_T",
        "DOP_R", "DOP_T", "Diattenuation_R", "Diattenuation_T", "S0_R", "S1_R", "S2_R", "S3_R", "S0_T", "S1_T",
        "S2_T", "S3_T", "Retardance_R", "Retardance_T", "phi_rs", "phi_rp", "phi_ts", "phi_tp", "phi_rbs",
        "phi_rbp", "phi_tbs", "phi_tbp", "rs_c", "rp_c", "ts_c", "tp_c", "rbs_c", "rbp_c", "tbs_c", "tbp_c",
        "cross_R", "cross_T"] + [f"{o}_{c}" for c in ("R_s", "R_p", "T_s", "T_p") for o in ("GD", "GDD", "TOD", "FOD")]


def test_result_dictionary_layout(sm, stack):
    wl, ang, n, d = stack
    s = sm.Solver(wl, ang[:3], n.ravel(), n.shape[0], thicknesses=d)
    r = s.solve(ALL)
    assert list(r) == KEYS and len(KEYS) == 61
    for k, v in r.items():
        assert v.shape == (3, len(wl)) and v.flags.c_contiguous and v.flags.writeable, k
        assert v.dtype == (np.complex128 if k.endswith("_c") or k.startswith("cross") else np.float64), k
    assert list(s.solve(1)) == ["Rs"]
    assert list(s.solve(1 << 37)) == ["GD_R_s", "GDD_R_s", "TOD_R_s", "FOD_R_s"]
    assert list(s.solve((1 << 37) | (1 << 25))) == ["phi_rs", "GD_R_s", "GDD_R_s", "TOD_R_s", "FOD_R_s"]
    assert list(s.solve((1 << 29) | 1)) == ["Rs", "rs_c"]
    assert list(s.solve((1 << 35) | 1)) == ["Rs", "Retardance_R"]
    assert list(s.solve((1 << 34) | (1 << 48))) == ["tbp_c", "cross_T"]
    assert list(s.solve(0x35)) == ["Rs", "Ts", "R_avg", "T_avg"]
    assert s.solve(1 << 49) == {}
    with pytest.raises(ValueError, match="^empty request mask: select at least one observable$"):
        s.solve(0)
    with pytest.raises(OverflowError):
        s.solve(-1)
    # Row i is angle i: the middle row equals a solver built with that angle alone.
    single = sm.Solver(wl, ang[1:2], n.ravel(), n.shape[0], thicknesses=d).solve(ALL)
    for k in r:
        np.testing.assert_array_equal(bits(r[k][1]), bits(single[k][0]), err_msg=k)
    r["Rs"][:] = 7
    assert (s.solve(1)["Rs"] != 7).all()


def test_value_conventions_by_level(sm, stack):
    wl, ang, n, d = stack
    s = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d)
    # s alone (amplitude level): every output finite.
    r = s.solve((1 << 25) | 1)
    assert np.isfinite(r["phi_rs"]).all() and np.isfinite(r["Rs"]).all()
    # Averages need both polarisations.
    r = s.solve(1 << 4)
    assert np.isfinite(r["R_avg"]).all()


def test_single_and_dual_polarisation_paths_agree_bitwise(sm, stack):
    wl, ang, n, d = stack
    rough = np.full(n.shape[0], 2.0)
    codes = np.array([0, 1, 2, 3, 4, 5, 0, 1, 2, 4], np.int32)
    s = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d, roughness_types=codes, roughness_values=rough)
    only_s = s.solve((1 << 29) | (1 << 31) | 1 | 4)
    only_p = s.solve((1 << 30) | (1 << 32) | 2 | 8)
    both = s.solve(ALL)
    for k in list(only_s) + list(only_p):
        src = only_s if k in only_s else only_p
        np.testing.assert_array_equal(bits(src[k]), bits(both[k]), err_msg=k)


def test_points_do_not_depend_on_grouping_or_threads(sm):
    # 600 points (above the 512-point split of the observables) against the
    # same points solved one angle at a time (below it).
    rng = np.random.default_rng(5)
    wl, n, d = make_stack(rng, n_films=12, n_wavs=150)
    ang = np.array([0.0, 33.0, 55.0, 80.0])
    full = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d).solve(ALL)
    for i, a in enumerate(ang):
        part = sm.Solver(wl, np.array([a]), n.ravel(), n.shape[0], thicknesses=d).solve(ALL)
        for k in full:
            np.testing.assert_array_equal(bits(full[k][i]), bits(part[k][0]), err_msg=k)


@pytest.mark.parametrize("n_wavs,n_angles", [(7, 40), (63, 3), (64, 3), (130, 3), (200, 1), (16500, 3), (16500, 10)])
def test_every_point_equals_its_own_solve(sm, n_wavs, n_angles):
    # The solve splits its points into chunks: runs of consecutive points, or
    # (index tables of several MiB, 16500 wavelengths x 8 layers here) blocks
    # of 64 wavelengths taken angle by angle. A point solved in a solver of
    # its own must give the same bits, so a chunk that skips, repeats or
    # misplaces points shows. Shapes below, at and above one block, with a
    # partial last block, and many angles of few wavelengths; on the long grid
    # (3 and 10 angles: chunks dealt to the threads' shares across and within
    # a block's angles) the wavelengths around every block edge of the first
    # blocks, the partial last block and a sample between. Every output
    # without the dispersion channels (those need whole rows).
    rng = np.random.default_rng(n_wavs * 100 + n_angles)
    wl, n, d = make_stack(rng, n_films=6, n_wavs=n_wavs)
    ang = np.linspace(0.0, 75.0, n_angles)
    req = ALL & ~(0xF << 37)
    full = sm.Solver(wl, ang, n.ravel(), n.shape[0], thicknesses=d).solve(req)
    if n_wavs <= 200:
        cols = np.arange(n_wavs)
    else:
        edges = [e + k for e in range(64, 64 * 5, 64) for k in (-1, 0)]
        cols = np.unique(np.r_[0, edges, np.arange(n_wavs - 70, n_wavs), rng.integers(0, n_wavs, 40)])
    for i in range(0, n_angles, max(1, n_angles // 7)):
        ones = [sm.Solver(wl[j:j + 1], ang[i:i + 1], np.ascontiguousarray(n[:, j]), n.shape[0],
                          thicknesses=d).solve(req) for j in cols]
        for k in full:
            alone = np.concatenate([one[k][0] for one in ones])
            np.testing.assert_array_equal(bits(full[k][i, cols]), bits(alone), err_msg=f"{k} at angle {i}")


def test_concurrent_solves_equal_serial(sm):
    rng = np.random.default_rng(8)
    wl, n, d = make_stack(rng, n_films=20, n_wavs=200)
    s = sm.Solver(wl, np.linspace(0, 60, 5), n.ravel(), n.shape[0], thicknesses=d)
    ref = s.solve(ALL)
    out = [None] * 6
    def work(i):
        out[i] = s.solve(ALL)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for o in out:
        for k in ref:
            np.testing.assert_array_equal(bits(o[k]), bits(ref[k]), err_msg=k)


def runs_without_the_lock(fn):
    """True when another Python thread gets to run while fn is inside its call.

    With a switch interval far longer than the test, a thread that holds the
    interpreter lock keeps it; the waiting main thread then sees `done` unset
    only if fn released the lock."""
    import sys

    state = {"done": False}
    entered = threading.Event()

    def work():
        entered.set()
        fn()
        state["done"] = True

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=work)
        t.start()
        entered.wait()
        seen = not state["done"]
        t.join()
    finally:
        sys.setswitchinterval(old)
    return seen


def test_solves_release_the_interpreter_lock(sm):
    L, wl = 200, np.linspace(400.0, 800.0, 3000)
    n = np.tile([1.0, 2.1, 1.46], L)[:L].astype(complex)
    n[-1] = 1.52
    d = np.full(L, 100.0)
    sines = np.sin(np.radians(np.linspace(0, 60, 5)))
    s = sm.Solver(wl, np.linspace(0, 60, 5), n, L, thicknesses=d)
    z32 = np.zeros(L, np.int32)
    cache = flat_cache(np.repeat(n[:, None], len(wl), axis=1))
    assert runs_without_the_lock(lambda: s.solve(ALL))
    assert runs_without_the_lock(lambda: sm.core_engine(wl, sines, L, cache, d, z32, z32, np.zeros(L), 0, 1))
    # The probe itself: pure Python work holds the lock throughout.
    assert not runs_without_the_lock(lambda: sum(range(2_000_000)))


def test_inverse_table_serial_and_pool_agree(sm):
    # 64 layers x 64 wavelengths = 4096 entries (pool) vs 64 x 63 (serial): the
    # common 63 wavelengths give bit-identical results.
    rng = np.random.default_rng(9)
    wl, n, d = make_stack(rng, n_films=62, n_wavs=64)
    a = sm.Solver(wl, np.array([20.0]), n.ravel(), 64, thicknesses=d).solve(0x3F | (1 << 29))
    b = sm.Solver(wl[:63], np.array([20.0]), n[:, :63].ravel(), 64, thicknesses=d).solve(0x3F | (1 << 29))
    for k in a:
        np.testing.assert_array_equal(bits(a[k][:, :63]), bits(b[k]), err_msg=k)


def test_per_layer_and_full_indices_agree(sm):
    wl = np.array([500.0, 600.0, 700.0])
    per_layer = np.array([1.0, 2.0 + 0.1j, 1.4, 1.5])
    full = np.repeat(per_layer, 3)
    d = np.array([0, 100, 50, 0.0])
    a = sm.Solver(wl, np.array([10.0]), per_layer, 4, thicknesses=d).solve(ALL)
    b = sm.Solver(wl, np.array([10.0]), full, 4, thicknesses=d).solve(ALL)
    for k in a:
        np.testing.assert_array_equal(bits(a[k]), bits(b[k]))
    deg = sm.Solver(wl, np.array([30.0]), per_layer, 4, thicknesses=d).solve(1)
    rad = sm.Solver(wl, np.array([30.0 * 0.017453292519943295]), per_layer, 4, thicknesses=d,
                    angles_in_radians=True).solve(1)
    np.testing.assert_array_equal(bits(deg["Rs"]), bits(rad["Rs"]))


# ---- core_engine

def flat_cache(n):
    """Layer-major (n_layers, n_wavs) indices as the wavelength-major flat cache."""
    wm = np.ascontiguousarray(n.T).ravel()
    return np.column_stack([wm.real, wm.imag]).ravel()


def test_core_engine_equals_solver(sm, stack):
    wl, ang, n, d = stack
    L = n.shape[0]
    z32 = np.zeros(L, np.int32)
    ref = sm.Solver(wl, ang, n.ravel(), L, thicknesses=d).solve(ALL)
    sines = np.sin(ang * 0.017453292519943295)
    out = sm.core_engine(wl, sines, L, flat_cache(n), d, z32, z32, np.zeros(L), 0, ALL)
    assert list(out) == list(ref)
    for k in ref:
        np.testing.assert_array_equal(bits(out[k]), bits(ref[k]), err_msg=k)


def test_core_engine_errors(sm):
    wl, s1, z = np.array([500.0, 600.0, 700.0]), np.array([0.0]), np.zeros(2)
    z32 = np.zeros(2, np.int32)
    cache = np.ones(12)
    with pytest.raises(ValueError, match=r"^index cache length 11 must equal n_layers \(2\) x n_wavs \(3\) x 2$"):
        sm.core_engine(wl, s1, 2, cache[:11], z, z32, z32, z, 0, 0)
    with pytest.raises(ValueError, match="^roughness_values length 3 must equal n_layers 2$"):
        sm.core_engine(wl, s1, 2, cache, z, z32, z32, np.zeros(3), 0, 1)
    with pytest.raises(ValueError, match=r"^need at least 2 layers \(ambient \+ substrate\)$"):
        sm.core_engine(wl, s1, 1, np.ones(6), z[:1], z32[:1], z32[:1], z[:1], 0, 1)
    with pytest.raises(ValueError, match="^angles must be non-empty$"):
        sm.core_engine(wl, np.array([]), 2, cache, z, z32, z32, z, 0, 1)
    with pytest.raises(ValueError, match="^wavelengths must be non-empty$"):
        sm.core_engine(np.array([]), s1, -1, np.array([]), z, z32, z32, z, 0, 1)
    with pytest.raises(ValueError, match="n_layers \\(18446744073709551615\\)"):
        sm.core_engine(wl, s1, -1, cache, z, z32, z32, z, 0, 1)
    with pytest.raises(ValueError, match="^empty request mask"):
        sm.core_engine(wl, s1, 2, cache, z, z32, z32, z, 0, 0)
    with pytest.raises(ValueError, match="coherence_mode must be"):
        sm.core_engine(wl, s1, 2, cache, z, z32, z32, z, 5, 1)
    with pytest.raises(TypeError, match="argument 'incoherent_flags'"):
        sm.core_engine(wl, s1, 2, cache, z, z32.astype(bool), z32, z, 0, 1)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        sm.core_engine(wl, s1, 2, np.ones(26)[::2], z, z32, z32, z, 0, 1)
    # Huge n_layers whose cache size wraps around 2^64 is refused, not allocated.
    with pytest.raises(ValueError, match="index cache length 0"):
        sm.core_engine(np.ones(2**2), s1, 2**31 - 1, np.array([]), z, z32, z32, z, 0, 1)


# ---- request helpers and constants

def test_request_helpers(sm):
    assert [sm.solver_rt_request(p) for p in "spu"] == [53, 58, 63]
    assert sm.solver_rt_request(pol="p") == 58
    for bad in ("S", "sp", "", " s"):
        with pytest.raises(ValueError, match="^pol must be 's', 'p', or 'u'$"):
            sm.solver_rt_request(bad)
    with pytest.raises(TypeError, match="argument 'pol'"):
        sm.solver_rt_request(1)
    assert sm.solver_ellipsometry_request(False) == 10771
    assert sm.solver_ellipsometry_request(True) == 32319
    assert sm.solver_absorption_request() == 448
    assert sm.solver_amplitudes_request() == 8053063680
    assert sm.solver_stokes_request(True, False) == 1966080
    assert sm.solver_stokes_request(False, True) == 31457280
    assert sm.solver_stokes_request(True, True) == 33423360
    with pytest.raises(ValueError, match="^select reflection and/or transmission$"):
        sm.solver_stokes_request(False, False)
    assert sm.solver_dispersion_request(True, True, True, True) == 2061584302080
    assert sm.solver_dispersion_request(True, False, False, True) == 1 << 38
    assert sm.solver_dispersion_request(False, True, True, True) == (1 << 39) | (1 << 40)
    with pytest.raises(ValueError, match="^select at least one channel for dispersion$"):
        sm.solver_dispersion_request(True, True, False, False)
    with pytest.raises(TypeError, match="argument 'transmission'"):
        sm.solver_ellipsometry_request(1)
    # NumPy bool scalars are booleans too (a mask built from array elements).
    assert sm.solver_ellipsometry_request(np.bool_(True)) == 32319
    assert sm.solver_stokes_request(np.bool_(True), False) == 1966080
    assert sm.solver_dispersion_request(np.True_, np.False_, np.False_, np.True_) == 1 << 38
    with pytest.raises(TypeError, match="argument 's_pol'"):
        sm.solver_dispersion_request(True, True, np.int32(1), True)


def test_registration_order_and_constants(sm):
    names = [k for k in vars(sm) if not k.startswith("__")]
    expected_tail = ["Solver", "solver_rt_request", "solver_ellipsometry_request", "solver_absorption_request",
                     "solver_amplitudes_request", "solver_stokes_request", "solver_dispersion_request",
                     "solver_energy_conservation", "NREQ_P", "NREQ_P_MB", "NREQ_P_T", "NREQ_P_A", "NREQ_P_PHI",
                     "NREQ_P_MB_T", "NREQ_P_MB_A", "NREQ_P_TB", "NREQ_P_RB", "NREQ_P_AB", "NREQ_P_MB_TB",
                     "NREQ_P_MB_RB", "NREQ_P_MB_AB", "NREQ_DPHI", "NREQ_DGD", "NREQ_DGDD", "NREQ_DTOD",
                     "NREQ_DFOD"]
    assert names[-len(expected_tail):] == expected_tail
    assert names[:5] == ["w_function", "redheffer_product_complex_field", "redheffer_product_real",
                         "redheffer_product_cross", "solve_coherent_block_fields"]
    assert sm.__all__ == names
    assert (sm.NREQ_P_T, sm.NREQ_DPHI, sm.NREQ_P_MB_AB, sm.NREQ_DFOD) == (128, 4, 131072, 64)
    assert sm.core_engine.__text_signature__.startswith("(wavls, sin_theta_arr, n_layers")
    assert sm.solver_rt_request.__text_signature__ == "(pol)"


# ---- energy conservation

def test_energy_conservation(sm):
    ec = sm.solver_energy_conservation
    out = ec(np.array([0.25, 0.5, 0.04]), np.array([0.5, 0.5, np.nan]), np.array([0.75, 0.25, 0.96]),
             np.array([0.5, 0.5, np.nan]))
    assert out[0] == 0.0 and out[1] == 0.25 and out[2] == pytest.approx(0.0, abs=1e-16)
    assert np.isnan(ec(*[np.array([np.nan])] * 4))[0]
    a = np.arange(6.0).reshape(2, 3) / 10
    c = ec(a, a, 1 - a, np.asfortranarray(1 - a))
    assert c.shape == (2, 3)
    np.testing.assert_array_equal(ec(a, a, 1 - a, 1 - a), c)


@pytest.mark.parametrize(
    "args, exc, msg",
    [
        ((np.zeros((2, 3, 4)),) * 4, ValueError, r"got rs with shape \[2, 3, 4\]$"),
        ((np.array(1.0),) * 4, ValueError, r"got rs with shape \[\]$"),
        ((np.zeros((2, 3)), np.zeros((2, 3)), np.zeros((3, 2)), np.zeros((2, 3))), ValueError,
         r"^energy_conservation: array shapes must match rs \[2, 3\], got ts \[3, 2\]$"),
        ((np.zeros(3), np.zeros((3, 1)), np.zeros(3), np.zeros(3)), ValueError, r"got rp \[3, 1\]$"),
        ((np.zeros(0),) * 4, ValueError, "^energy_conservation: empty input$"),
        ((np.zeros((3, 0)),) * 4, ValueError, "^energy_conservation: empty input$"),
        ((np.zeros((4, 4))[:, ::2],) * 4, TypeError, "The given array is not contiguous or is misaligned."),
        ((np.zeros(3), np.zeros(3), [0, 0, 0], np.zeros(3)), TypeError, "argument 'ts'"),
    ],
)
def test_energy_conservation_errors(sm, args, exc, msg):
    with pytest.raises(exc, match=msg):
        sm.solver_energy_conservation(*args)


@pytest.mark.parametrize("ambient", [1.0, 1.7])
def test_solve_equals_single_point_kernel_bitwise(sm, ambient):
    # The solve runs points in groups (vector lanes where the CPU has them);
    # every value must equal the single-point kernel's to the last bit, also
    # through evanescent films (ambient 1.7 beyond their critical angle),
    # a metal, roughness of every code, a vanishing and a sub-1e-12 film.
    n = np.array([ambient, 1.38, 2.2 + 0.05j, 0.2 + 3.0j, 1.46, 2.0, 1.6, 1.52], complex)
    d = np.array([0, 95.0, 60.0, 12.0, 0.0, 1e-13, 140.0, 0])
    codes = np.array([0, 1, 2, 3, 4, 5, 7, -1], np.int32)
    rough = np.array([0, 1.5, 2.0, 0.5, 3.0, 1.0, 2.0, 1.0])
    wl = np.linspace(420.0, 880.0, 7)
    ang = np.radians([0.0, 20.0, 55.0, 70.0, 89.0])
    s = sm.Solver(wl, ang, n, len(n), thicknesses=d, roughness_types=codes, roughness_values=rough,
                  angles_in_radians=True)
    r = s.solve(ALL)
    for i, a in enumerate(ang):
        for j, lam in enumerate(wl):
            kx = complex(math.sin(a) * n[0].real, math.sin(a) * n[0].imag)
            for pol, tag in ((0, "s"), (1, "p")):
                out = sm.solve_coherent_block_fields(0, len(n) - 1, n, d, rough, codes, lam, kx, pol)
                got = [r[f"r{tag}_c"][i, j], r[f"rb{tag}_c"][i, j], r[f"t{tag}_c"][i, j], r[f"tb{tag}_c"][i, j],
                       r[f"R{tag}"][i, j], r[f"T{tag}"][i, j]]
                want = [out[0], out[3], out[2], out[1], out[4], out[6]]
                assert np.array_equal(np.array(got).view(np.uint64), np.array(want, complex).view(np.uint64)), \
                    (tag, a, lam, got, want)


def lane_hooks(width):
    """The test hooks, skipping where this CPU has no lane kernel of `width`
    lanes (4: AVX2, 8: AVX-512F)."""
    th = pytest.importorskip("quorvel._testhooks")
    if width not in th.smatrix_lane_widths():
        pytest.skip(f"no {width}-lane kernel on this CPU")
    return th


@pytest.mark.parametrize("width", [4, 8])
@pytest.mark.parametrize("ambient", [1.0, 1.7 + 0.01j])
@pytest.mark.parametrize("mode", [0, 1, 2])
def test_scalar_kernel_gives_the_lane_kernel_bits(sm, ambient, mode, width):
    # A machine without AVX2 or AVX-512 must give the same bits as one with
    # them: the solve with the lanes capped at `width` (groups of 8, then 4,
    # then single points) and the solve with the scalar kernel alone both
    # equal the public solve bit for bit, through evanescent films, a metal,
    # every roughness code, a vanishing and a sub-1e-12 film, an absorbing
    # ambient (complex kx), an incoherent layer, and a point count (55) that is
    # a multiple of neither group size; for both, one and the other
    # polarisation.
    # The hooks take the rows as given, so the kernels see the absorbing
    # ambient's complex kx; core_engine solves these oblique sines against
    # the ambient's real part (with a RuntimeWarning), which the scalar
    # kernel must then give too.
    th = lane_hooks(width)
    n = np.array([ambient, 1.38, 2.2 + 0.05j, 0.2 + 3.0j, 1.46, 2.0, 1.6, 1.45, 1.52], complex)
    L = len(n)
    d = np.array([0, 95.0, 60.0, 12.0, 0.0, 1e-13, 140.0, 2000.0, 0])
    codes = np.array([0, 1, 2, 3, 4, 5, 7, -1, 1], np.int32)
    rough = np.array([0, 1.5, 2.0, 0.5, 3.0, 1.0, 2.0, 1.0, 0.7])
    flags = np.array([0, 0, 0, 0, 0, 0, 0, 1, 0], np.int32)
    wl = np.linspace(420.0, 880.0, 11)
    sines = np.sin(np.radians([0.0, 20.0, 55.0, 70.0, 89.0]))
    cache = flat_cache(np.repeat(n[:, None], len(wl), axis=1))
    solved = flat_cache(np.repeat(np.r_[n[0].real, n[1:]][:, None], len(wl), axis=1))
    args = (wl, sines, cache, L, d, flags, codes, rough, mode)
    for req in (ALL & ~(0xF << 37), 1 | 4 | (1 << 29) | (1 << 45), 2 | 8 | (1 << 30) | (1 << 48)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            public = sm.core_engine(*args[:2], L, cache, *args[4:], req)
        lanes_on = th.smatrix_solve_lanes(*args, req, width)
        lanes_off = th.smatrix_solve_lanes(*args, req, 0)
        as_solved = th.smatrix_solve_lanes(wl, sines, solved, *args[3:], req, 0)
        assert list(lanes_off) == [k for k in public]
        for k in public:
            np.testing.assert_array_equal(bits(lanes_on[k]), bits(lanes_off[k]), err_msg=k)
            np.testing.assert_array_equal(bits(as_solved[k]), bits(public[k].ravel()), err_msg=k)


@pytest.mark.parametrize("phase_rad", [3.0, 1.0e3, 4.0e5, 6.0e5])
def test_single_film_airy_reflectance_up_to_huge_phases(sm, phase_rad):
    # Closed form (Airy): r = (r01 + r12 e^{2i delta}) / (1 + r01 r12 e^{2i delta})
    # at normal incidence, with delta formed from the same doubles as the
    # solver's phase (2 pi / lambda, times n, times d) and e^{i delta} from
    # NumPy's cos and sin. Phases on both sides of 2^19 rad. The tolerance is
    # that of the tmm comparisons: a few roundings in either formula.
    lam, n0, n1, n2 = 550.0, 1.0, 2.1, 1.52
    k = 6.283185307179586 / lam * n1
    d = phase_rad / k
    delta = k * d
    e2 = complex(math.cos(delta), math.sin(delta)) ** 2
    r01, r12 = (n0 - n1) / (n0 + n1), (n1 - n2) / (n1 + n2)
    want = abs((r01 + r12 * e2) / (1 + r01 * r12 * e2)) ** 2
    s = sm.Solver(np.array([lam]), np.array([0.0]), np.array([n0, n1, n2], complex), 3,
                  thicknesses=np.array([0.0, d, 0.0]))
    got = s.solve(1 | 2)
    np.testing.assert_allclose(got["Rs"].ravel(), want, rtol=RTOL_TMM, atol=ATOL_TMM)
    np.testing.assert_allclose(got["Rp"].ravel(), want, rtol=RTOL_TMM, atol=ATOL_TMM)


@pytest.mark.parametrize("width", [4, 8])
@pytest.mark.parametrize("scale, thick", [(1.0, 1.0), (1e-302, 1.0), (1e302, 1.0), (1.0, 2.5e5)])
def test_lane_groups_mixing_real_and_complex_denominators(sm, scale, thick, width):
    # Within one group of points some lanes are lossless (real admittances and
    # denominators) and others absorbing; at the scales 1e-302 / 1e302 (every
    # other wavelength) some lanes' denominators leave the range of the
    # one-division forms and take the magnitude forms (parts divided by |z|
    # twice) beside lanes that do not; films 2.5e5 times thicker have phases
    # on both sides of 2^19 rad across the wavelengths (reduced in lanes
    # below, the C library's sine above). The lanes must give each point the
    # scalar kernel's bits whatever its neighbours, at each lane width.
    th = lane_hooks(width)
    wl = np.linspace(450.0, 800.0, 9)
    lossy = np.where(np.arange(len(wl)) % 3 == 1, 0.02j, 0.0)
    n = np.array([1.0 + 0 * wl, 2.1 + lossy, 1.45 + 0 * wl, 2.3 + lossy[::-1], 1.52 + 0 * wl], complex)
    n[1:-1, ::2] *= scale
    L = n.shape[0]
    d = np.array([0, 80.0, 110.0, 70.0, 0]) * thick / scale
    zeros = np.zeros(L, np.int32)
    # Oblique light at the extreme scales overflows kx / n: the results are NaN,
    # and the compiler keeps no rule for a NaN's sign bit from one path to
    # another. Normal incidence there.
    sines = np.sin(np.radians([0.0, 35.0, 60.0] if scale == 1.0 else [0.0]))
    for req in (ALL & ~(0xF << 37), 1 | 4 | (1 << 29)):
        args = (wl, sines, flat_cache(n), L, d, zeros, zeros, np.zeros(L), 2)
        lanes_on = th.smatrix_solve_lanes(*args, req, width)
        lanes_off = th.smatrix_solve_lanes(*args, req, 0)
        for k in lanes_off:
            np.testing.assert_array_equal(bits(lanes_on[k]), bits(lanes_off[k]), err_msg=k)


def test_ellipsometry_guards_at_vanishing_reflectance(sm):
    # A quarter-wave AR at normal incidence: Rs ~ 1e-33 < 1e-12, so Psi_R reads
    # pi/2 and Delta_R 0 by the guard.
    ns, lam = 1.52, 550.0
    n1 = math.sqrt(ns)
    s = sm.Solver(np.array([lam]), np.array([0.0]), np.array([1.0, n1, ns], complex), 3,
                  thicknesses=np.array([0, lam / (4 * n1), 0]))
    r = s.solve(ALL)
    assert r["Rs"][0, 0] < 1e-12
    assert r["Psi_R"][0, 0] == 1.5707963267948966 and r["Delta_R"][0, 0] == 0.0
    # Normal incidence: r_p = r_s in this convention, so Delta_T = Retardance_T = 0, Psi_T = pi/4.
    assert r["Psi_T"][0, 0] == pytest.approx(math.pi / 4, rel=1e-15)


def test_group_delay_of_quarter_wave_mirror(sm):
    # Reflection group delay at the design wavelength: against tmm's phase
    # differentiated on the same grid, and against the infinite-stack limit
    # lambda0 / (2 c) * n0 / (nH - nL) (H layer first, incidence from n0 = 1).
    lam0, nh, nl, ng, pairs = 550.0, 2.35, 1.46, 1.52, 25
    films = [nh, nl] * pairs + [nh]
    n = np.array([1.0] + films + [ng], complex)
    d = np.array([0.0] + [lam0 / (4 * x) for x in films] + [0.0])
    wl = np.array([549.0, 550.0, 551.0])
    r = sm.Solver(wl, np.array([0.0]), n, len(n), thicknesses=d).solve(1 << 37)
    omega = 1883.6515673088534 / wl
    phase = np.unwrap([np.angle(tmm.coh_tmm("s", n, np.r_[np.inf, d[1:-1], np.inf], 0.0, x)["r"]) for x in wl])
    h1, h2 = omega[1] - omega[0], omega[2] - omega[1]
    gd_tmm = (h1 * phase[2] / (h2 * (h1 + h2)) + (h2 - h1) * phase[1] / (h1 * h2)
              - h2 * phase[0] / (h1 * (h1 + h2)))
    assert r["GD_R_s"][0, 1] == pytest.approx(gd_tmm, rel=1e-9)
    assert r["GD_R_s"][0, 1] == pytest.approx(lam0 / (2 * 299.792458) / (nh - nl), rel=2e-3)


@pytest.mark.parametrize("width", [4, 8])
def test_lane_kernel_bits_for_negative_phases_gain_and_grazing_light(sm, width):
    # A film of negative index (its phases run negative: the lanes read the
    # quadrant from the bits of a negative whole number), a film with gain, a
    # film whose index crosses the ambient's across the wavelengths (within
    # one group some lanes propagate and others are evanescent, so the
    # complex square root takes both of its forms side by side), and light at
    # exactly grazing incidence (the ambient's cosine is 0 and the p
    # admittance clamps it). Every lane must give the scalar kernel's bits,
    # for s, p and both polarisations.
    th = lane_hooks(width)
    wl = np.linspace(400.0, 900.0, 29)
    flat = 0.0 * wl
    n = np.array([1.0 + flat, -1.5 + 0.001j + flat, 1.8 - 0.01j + flat, np.linspace(0.8, 1.2, len(wl)) + 0j,
                  2.0 + flat, 3.5 + 0.2j + flat], complex)
    L = n.shape[0]
    d = np.array([0.0, 350.0, 80.0, 120.0, 240.0, 0.0])
    zeros = np.zeros(L, np.int32)
    sines = np.array([0.0, 0.5, math.sin(math.radians(60.0)), 1.0])
    args = (wl, sines, flat_cache(n), L, d, zeros, zeros, np.zeros(L), 2)
    for req in (ALL & ~(0xF << 37), 1 | 4 | (1 << 29), 2 | 8 | (1 << 30)):
        lanes_on = th.smatrix_solve_lanes(*args, req, width)
        lanes_off = th.smatrix_solve_lanes(*args, req, 0)
        for k in lanes_off:
            np.testing.assert_array_equal(bits(lanes_on[k]), bits(lanes_off[k]), err_msg=k)


@pytest.mark.parametrize("width", [4, 8])
@pytest.mark.parametrize("n_wavs", [13, 64])
def test_lane_decay_factors_across_the_exponent_range(sm, width, n_wavs):
    # A film whose single-pass decay exp(-|Im kz d|) runs from about 1e-6 to
    # below the smallest normal double across the wavelengths (the lanes'
    # exponential hands the lanes beyond exp(-708) to the C library), beside
    # lossless and weakly absorbing films; oblique light makes the decay
    # depend on the angle too. Groups of consecutive wavelengths (64: whole
    # groups; 13: groups that straddle two angles) must give each point the
    # scalar kernel's bits at every lane width.
    th = lane_hooks(width)
    wl = np.linspace(400.0, 900.0, n_wavs)
    kappa = np.geomspace(1e-6, 2.0, n_wavs)
    n = np.array([1.0 + 0 * wl, 2.0 + 1j * kappa, 1.46 + 0 * wl, 2.3 + 1e-4j + 0 * wl, 1.52 + 0 * wl], complex)
    L = n.shape[0]
    d = np.array([0.0, 30000.0, 90.0, 70.0, 0.0])
    zeros = np.zeros(L, np.int32)
    sines = np.sin(np.radians([0.0, 40.0, 75.0]))
    args = (wl, sines, flat_cache(n), L, d, zeros, zeros, np.zeros(L), 2)
    for req in (ALL & ~(0xF << 37), 1 | 4 | (1 << 29)):
        lanes_on = th.smatrix_solve_lanes(*args, req, width)
        lanes_off = th.smatrix_solve_lanes(*args, req, 0)
        for k in lanes_off:
            np.testing.assert_array_equal(bits(lanes_on[k]), bits(lanes_off[k]), err_msg=k)
    # The decay reaches the transmittance: T through the 30 um film against
    # tmm (no interference left once the film is opaque; both near zero).
    got = sm.Solver(wl, np.array([0.0]), n.ravel(), L, thicknesses=d).solve(4)["Ts"][0]
    want = [tmm.coh_tmm("s", n[:, j], np.r_[np.inf, d[1:-1], np.inf], 0.0, wl[j])["T"] for j in range(n_wavs)]
    np.testing.assert_allclose(got, want, rtol=RTOL_TMM, atol=ATOL_TMM)


def bench_coating():
    """The benchmark's 50-film edge filter on 1000 wavelengths at 10 angles
    (weak absorption, mild dispersion)."""
    rng = np.random.default_rng(1)
    wl = np.linspace(400.0, 900.0, 1000)
    n = np.empty((52, wl.size), complex)
    n[0], n[-1] = 1.0, 1.52
    n[1:-1:2] = 2.30 + 0.02 * (500.0 / wl) ** 2 + 2e-4j
    n[2:-1:2] = 1.45 + 0.004 * (500.0 / wl) ** 2
    d = np.zeros(52)
    d[1:-1] = rng.uniform(60.0, 140.0, 50)
    return wl, np.linspace(0.0, 60.0, 10), n, d


def bench_thin():
    """The benchmark's thin stack: 5 dispersive films on 10^5 wavelengths, one angle."""
    wl = np.linspace(350.0, 1100.0, 100_000)
    n = np.empty((7, wl.size), complex)
    n[0], n[-1] = 1.0, 1.52
    for j in range(5):
        n[j + 1] = (2.1 + 1e-4j if j % 2 == 0 else 1.46) + 0.01 * (500.0 / wl) ** 2
    d = np.zeros(7)
    d[1:-1] = np.linspace(70.0, 120.0, 5)
    return wl, np.array([0.0]), n, d


def split_rough_stack():
    """A stack of three coherent blocks (an absorbing thick layer crossed once,
    then a layer that only ends a block), every roughness code, absorbing films
    and a metal, at 3 angles x 701 wavelengths (a count no group size
    divides)."""
    wl = np.linspace(420.0, 900.0, 701)
    films = [1.38, 2.2 + 0.05j, 1.46, 1.52 + 2e-3j, 2.0, 0.2 + 3.0j, 1.46, 2.3 + 1e-3j, 1.6]
    n = np.empty((len(films) + 2, wl.size), complex)
    n[0], n[-1] = 1.0, 1.52
    for j, f in enumerate(films):
        n[j + 1] = f + 0.01 * (500.0 / wl) ** 2
    d = np.array([0, 95.0, 60.0, 120.0, 5e4, 80.0, 12.0, 3e4, 70.0, 140.0, 0])
    flags = np.array([0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0], np.int32)
    codes = np.array([0, 1, 2, 0, 3, 4, 5, 0, 7, -1, 1], np.int32)
    rough = np.array([0, 1.5, 2.0, 0, 0.5, 3.0, 1.0, 0, 2.0, 1.0, 0.7])
    return wl, np.array([0.0, 30.0, 65.0]), n, d, flags, codes, rough


# Bench stacks in mode 0 (one block, no roughness); the split stack in mode 0
# (cross terms of the first block) and mode 1 (cross terms cascaded).
SAME_BITS_CASES = {
    "50x1000x10": lambda: (*bench_coating(), None, None, None, 0),
    "thin": lambda: (*bench_thin(), None, None, None, 0),
    "split-rough-mode0": lambda: (*split_rough_stack(), 0),
    "split-rough-mode1": lambda: (*split_rough_stack(), 1),
}


@pytest.mark.parametrize("case", list(SAME_BITS_CASES))
def test_solves_give_the_same_bits_on_any_thread_count_and_lane_width(case):
    # The solve's chunks fall to threads differently on every run and with
    # every thread count (blocks of wavelengths angle by angle for the
    # coating, runs of consecutive points for the thin stack); the R/T request
    # (block order) and the all-outputs one (consecutive order) on one thread,
    # three and all, and on the scalar and each lane kernel, all give the bits of the
    # scalar kernel on one thread. The split stack's points cascade several
    # blocks with roughness in every lane group.
    th = pytest.importorskip("quorvel._testhooks")
    wl, ang, n, d, flags, codes, rough, mode = SAME_BITS_CASES[case]()
    L = n.shape[0]
    z32 = np.zeros(L, np.int32)
    args = (wl, np.sin(np.radians(ang)), flat_cache(n), L, d, z32 if flags is None else flags,
            z32 if codes is None else codes, np.zeros(L) if rough is None else rough, mode)
    widths = [0] + list(th.smatrix_lane_widths())
    try:
        for req in (0x3F, ALL & ~(0xF << 37)):
            th.pool_thread_limit(1)
            ref = th.smatrix_solve_lanes(*args, req, 0)
            for threads in (1, 3, 0):
                th.pool_thread_limit(threads, spread=True)
                for width in widths:
                    got = th.smatrix_solve_lanes(*args, req, width)
                    assert list(got) == list(ref)
                    for k in ref:
                        np.testing.assert_array_equal(bits(got[k]), bits(ref[k]),
                                                      err_msg=f"{k}: {threads} threads, {width} lanes")
    finally:
        th.pool_thread_limit(0)

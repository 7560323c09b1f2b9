"""Needle values against finite differences: a real layer of the needle
material, a few 1e-5 nm thick, is inserted at the depth and the stack is
re-solved; the needle value must be weight * (Q - target) * dQ/d(delta)."""

import numpy as np
import pytest

# One-sided three-point difference with h = 2e-5 nm: truncation ~h^2 |Q'''|,
# rounding ~1e-16/h on Q of order 1; relative to the largest needle value.
RTOL_FD = 2e-6
H_NM = 2e-5
# Energy conservation of the kernels (absorptance of a lossless stack):
# rounding of O(10) complex products of O(1) numbers.
ATOL_LOSSLESS = 1e-14

WAVELENGTHS = np.array([480.0, 550.0, 640.0])
ANGLES = np.array([0.0, 40.0])
NEEDLES = [1.9 + 0.05j, 1.38 + 0.0j]


def coherent_stack(rough):
    n = np.array([1.0, 2.3 + 0.02j, 1.46, 2.05 + 0.001j, 1.38, 1.52 + 0.0j])
    d = np.array([0.0, 55.0, 93.0, 71.0, 118.0, 0.0])
    rt = np.zeros(6, np.int32)
    rv = np.zeros(6)
    if rough:
        rt[1:] = [1, 2, 3, 4, 5]
        rv[1:] = [1.5, 2.0, 0.8, 3.0, 1.2]
    return dict(n=n, d=d, rt=rt, rv=rv, flags=np.zeros(6, np.int32))


def incoherent_stack():
    # Front coating | 2000 nm weakly absorbing incoherent spacer | back
    # coating | substrate; the needle goes into either coating. The substrate
    # is lossless so that the back side can be solved at the same kx.
    n = np.array([1.0, 2.1 + 0.01j, 1.46, 1.52 + 1e-5j, 1.9, 1.38 + 0.002j, 1.6 + 0j])
    d = np.array([0.0, 80.0, 120.0, 2000.0, 60.0, 95.0, 0.0])
    rt = np.array([0, 4, 0, 0, 1, 0, 5], np.int32)
    rv = np.array([0.0, 2.0, 0.0, 0.0, 1.0, 0.0, 1.5])
    flags = np.array([0, 0, 0, 1, 0, 0, 0], np.int32)
    return dict(n=n, d=d, rt=rt, rv=rv, flags=flags)


def depth_grid(d, first, last):
    """Depths of every host layer of (first..last): tops, interiors, bottom."""
    tops = np.concatenate([[0.0], np.cumsum(d[first:last + 1])])
    z = list(tops[:-1]) + [tops[-1]]
    z += list((tops[:-1] + tops[1:]) / 2) + [tops[0] + 0.3 * (tops[1] - tops[0])]
    return np.array(sorted(z))


def host_of(d, z, first, last):
    c = 0.0
    for h in range(first, last + 1):
        if h == last or z < c + d[h]:
            return h, z - c
        c += d[h]


def insert(stack, host, depth, needle, delta):
    n, d, rt, rv, fl = (stack[k] for k in ("n", "d", "rt", "rv", "flags"))
    cut = host + 1
    return dict(
        n=np.concatenate([n[:cut], [needle, n[host]], n[cut:]]),
        d=np.concatenate([d[:host], [depth, delta, d[host] - depth], d[cut:]]),
        rt=np.concatenate([rt[:cut], [0, 0], rt[cut:]]).astype(np.int32),
        rv=np.concatenate([rv[:cut], [0.0, 0.0], rv[cut:]]),
        flags=np.concatenate([fl[:cut], [0, 0], fl[cut:]]).astype(np.int32),
    )


def reversed_stack(stack):
    """The same stack seen from the substrate side: roughness of the interface
    between layers j-1 and j moves to reversed index N - j."""
    n, d, rt, rv, fl = (stack[k] for k in ("n", "d", "rt", "rv", "flags"))
    N = len(n)
    rt2 = np.zeros(N, np.int32)
    rv2 = np.zeros(N)
    rt2[1:] = rt[1:][::-1]
    rv2[1:] = rv[1:][::-1]
    return dict(n=n[::-1].copy(), d=d[::-1].copy(), rt=rt2, rv=rv2, flags=fl[::-1].copy())


def observe(sm, stack, quantity, pol):
    """Quantity of the whole stack per (angle, wavelength), angle-major."""
    n = stack["n"]
    if quantity in ("RB", "TB", "AB"):
        back = reversed_stack(stack)
        # Same tangential index in the (lossless) substrate: n0 sin(theta) = ns sin(theta_s).
        sin_back = (n[0].real * np.sin(np.radians(ANGLES))) / back["n"][0].real
        solver = sm.Solver(WAVELENGTHS, np.arcsin(sin_back), back["n"].astype(complex), len(n),
                           thicknesses=back["d"], incoherent_flags=back["flags"], roughness_types=back["rt"],
                           roughness_values=back["rv"], angles_in_radians=True)
        quantity = quantity[0]
    else:
        solver = sm.Solver(WAVELENGTHS, ANGLES, n.astype(complex), len(n), thicknesses=stack["d"],
                           incoherent_flags=stack["flags"], roughness_types=stack["rt"],
                           roughness_values=stack["rv"])
    keys = {"R": f"R{pol}", "T": f"T{pol}"}
    if quantity in ("R", "T"):
        return solver.solve(0x3F)[keys[quantity]].ravel()
    if quantity == "A":
        r = solver.solve(0x3F)
        return (1.0 - r[f"R{pol}"] - r[f"T{pol}"]).ravel()
    if quantity in ("phi_r", "phi_t"):
        name = {"phi_r": f"phi_r{pol}", "phi_t": f"phi_t{pol}"}[quantity]
        bit = {"phi_rs": 25, "phi_rp": 26, "phi_ts": 27, "phi_tp": 28}[name]
        return solver.solve(1 << bit)[name].ravel()
    raise AssertionError(quantity)


def fd_slope(sm, stack, host, depth, needle, quantity, pol):
    q = [observe(sm, insert(stack, host, depth, needle, k * H_NM), quantity, pol) for k in range(3)]
    if quantity.startswith("phi"):
        q = [q[0], q[0] + np.angle(np.exp(1j * (q[1] - q[0]))), q[0] + np.angle(np.exp(1j * (q[2] - q[0])))]
    return q[0], (-3.0 * q[0] + 4.0 * q[1] - q[2]) / (2.0 * H_NM)


# name -> (request bit, demand suffix, quantity observed, family)
SINGLE = {
    "P": (0x1, "r", "R"),
    "P_T": (0x80, "t", "T"),
    "P_A": (0x100, "a", "A"),
    "P_TB": (0x1000, "tb", "TB"),
    "P_RB": (0x2000, "rb", "RB"),
    "P_AB": (0x4000, "ab", "AB"),
}
MULTI = {
    "Pmb": (0x2, "r", "R"),
    "Pmb_T": (0x400, "t", "T"),
    "Pmb_A": (0x800, "a", "A"),
    "Pmb_TB": (0x8000, "tb", "TB"),
    "Pmb_RB": (0x10000, "rb", "RB"),
    "Pmb_AB": (0x20000, "ab", "AB"),
}


def check_against_fd(sm, stack, name, bit, suffix, quantity, needle, first, last, **extra):
    d = stack["d"]
    z = depth_grid(d, first, last)
    # No needle inside an incoherent spacer.
    z = np.array([zk for zk in z if stack["flags"][host_of(d, zk, first, last)[0]] != 1])
    n_pts = len(ANGLES) * len(WAVELENGTHS)
    rng = np.random.default_rng(7)
    targets = rng.uniform(0.0, 0.6, n_pts)
    weights = rng.uniform(0.5, 2.0, n_pts)
    solver = sm.Solver(WAVELENGTHS, ANGLES, stack["n"].astype(complex), len(d), thicknesses=d,
                       incoherent_flags=stack["flags"], roughness_types=stack["rt"], roughness_values=stack["rv"])
    out = solver.needle_gradient(np.full(len(WAVELENGTHS), needle, complex), z, bit,
                                 **{f"targets_{suffix}": targets, f"weights_{suffix}": weights}, **extra)
    for pol in "sp":
        got = out[f"{name}_{pol}"]
        want = np.empty_like(got)
        for k, zk in enumerate(z):
            host, depth = host_of(d, zk, first, last)
            q0, dq = fd_slope(sm, stack, host, depth, needle, quantity, pol)
            want[:, k] = weights * (q0 - targets) * dq
        np.testing.assert_allclose(got, want, rtol=0, atol=RTOL_FD * np.abs(want).max(),
                                   err_msg=f"{name}_{pol}, needle {needle}")


@pytest.mark.parametrize("needle", NEEDLES)
@pytest.mark.parametrize("rough", [False, True], ids=["smooth", "rough"])
@pytest.mark.parametrize("name", list(SINGLE))
def test_single_block_channels_match_finite_differences(sm, name, rough, needle):
    bit, suffix, quantity = SINGLE[name]
    check_against_fd(sm, coherent_stack(rough), name, bit, suffix, quantity, needle, 1, 4)


@pytest.mark.parametrize("name", list(MULTI))
def test_multiblock_channels_match_finite_differences(sm, name):
    bit, suffix, quantity = MULTI[name]
    check_against_fd(sm, incoherent_stack(), name, bit, suffix, quantity, 1.9 + 0.05j, 1, 5)


@pytest.mark.parametrize("rough", [False, True], ids=["smooth", "rough"])
def test_multiblock_equals_single_block_without_incoherent_layers(sm, rough):
    # One block from ambient to substrate: the cascade of one block is the block.
    stack = coherent_stack(rough)
    solver = sm.Solver(WAVELENGTHS, ANGLES, stack["n"].astype(complex), 6, thicknesses=stack["d"],
                       roughness_types=stack["rt"], roughness_values=stack["rv"])
    z = depth_grid(stack["d"], 1, 4)
    req = 0x1 | 0x80 | 0x100 | 0x1000 | 0x2000 | 0x4000 | 0x2 | 0x400 | 0x800 | 0x8000 | 0x10000 | 0x20000
    out = solver.needle_gradient(np.full(3, 1.7 + 0.01j), z, req, targets_r=np.array([0.2]),
                                 targets_t=np.array([0.7]), targets_tb=np.array([0.5]))
    for single, multi in [("P", "Pmb"), ("P_T", "Pmb_T"), ("P_A", "Pmb_A"), ("P_TB", "Pmb_TB"),
                          ("P_RB", "Pmb_RB"), ("P_AB", "Pmb_AB")]:
        for pol in "sp":
            a, b = out[f"{single}_{pol}"], out[f"{multi}_{pol}"]
            np.testing.assert_allclose(b, a, rtol=1e-12, atol=1e-15 * np.abs(a).max(), err_msg=single)


@pytest.mark.parametrize("channel,quantity", [(0, "phi_r"), (2, "phi_t")])
@pytest.mark.parametrize("rough", [False, True], ids=["smooth", "rough"])
def test_phase_channel_and_phase_slope_match_finite_differences(sm, channel, quantity, rough):
    stack = coherent_stack(rough)
    d = stack["d"]
    z = depth_grid(d, 1, 4)
    n_pts = len(ANGLES) * len(WAVELENGTHS)
    # Targets a whole turn away from the phase: the unwrap must absorb it.
    targets = np.linspace(-2.0, 2.0, n_pts) + 2 * np.pi
    weights = np.linspace(0.5, 1.5, n_pts)
    solver = sm.Solver(WAVELENGTHS, ANGLES, stack["n"].astype(complex), 6, thicknesses=d,
                       roughness_types=stack["rt"], roughness_values=stack["rv"])
    needle = 1.9 + 0.05j
    out = solver.needle_gradient(np.full(3, needle), z, 0x200 | 0x4, targets_phi=targets, weights_phi=weights,
                                 channel=channel)
    for pol in "sp":
        want_phi = np.empty((n_pts, len(z)))
        want_slope = np.empty((n_pts, len(z)))
        for k, zk in enumerate(z):
            host, depth = host_of(d, zk, 1, 4)
            phi, dphi = fd_slope(sm, stack, host, depth, needle, quantity, pol)
            resid = phi - targets
            resid -= 2 * np.pi * np.round(resid / (2 * np.pi))
            # The phase channel is the full derivative of weight * resid^2.
            want_phi[:, k] = 2 * weights * resid * dphi
            want_slope[:, k] = dphi
        np.testing.assert_allclose(out[f"dphi_{pol}"], want_slope, rtol=0,
                                   atol=RTOL_FD * np.abs(want_slope).max())
        np.testing.assert_allclose(out[f"P_PHI_{pol}"], want_phi, rtol=0, atol=RTOL_FD * np.abs(want_phi).max())


def test_colour_deposits_add_half_the_intensity_slope(sm):
    # With zero weight the squared-error term vanishes and P holds only
    # g * Re<r, dr> = g * (dR/d delta) / 2 (likewise P_T with T).
    stack = coherent_stack(False)
    d = stack["d"]
    z = depth_grid(d, 1, 4)
    g = np.linspace(-1.0, 2.0, 6)
    solver = sm.Solver(WAVELENGTHS, ANGLES, stack["n"].astype(complex), 6, thicknesses=d)
    out = solver.needle_gradient(np.full(3, 1.7 + 0j), z, 0x1 | 0x80, weights_r=np.array([0.0]),
                                 weights_t=np.array([0.0]), grads_r=g, grads_t=2 * g)
    for pol in "sp":
        for name, quantity, gain in [("P", "R", g), ("P_T", "T", 2 * g)]:
            want = np.empty((6, len(z)))
            for k, zk in enumerate(z):
                host, depth = host_of(d, zk, 1, 4)
                want[:, k] = gain * fd_slope(sm, stack, host, depth, 1.7 + 0j, quantity, pol)[1] / 2
            np.testing.assert_allclose(out[f"{name}_{pol}"], want, rtol=0, atol=RTOL_FD * np.abs(want).max())


@pytest.mark.parametrize("requested,name", [(0x100, "P_A"), (0x4000, "P_AB"), (0x800, "Pmb_A"), (0x20000, "Pmb_AB")])
def test_lossless_stack_has_zero_absorptance_channel(sm, requested, name):
    n = np.array([1.0, 2.3, 1.46, 2.05, 1.38, 1.52 + 0j])
    d = np.array([0.0, 55.0, 93.0, 71.0, 118.0, 0.0])
    flags = np.array([0, 0, 1, 0, 0, 0], np.int32)
    solver = sm.Solver(WAVELENGTHS, ANGLES, n, 6, thicknesses=d, incoherent_flags=flags)
    z = np.array([0.0, 20.0, 54.9, 150.0, 200.0, 337.0])
    z = z[(z < 55.0) | (z >= 148.0)]  # not inside the incoherent layer
    out = solver.needle_gradient(np.full(3, 1.75 + 0j), z, requested, targets_a=np.array([0.3]),
                                 targets_ab=np.array([0.3]), weights_a=np.array([2.0]), weights_ab=np.array([2.0]))
    for pol in "sp":
        np.testing.assert_allclose(out[f"{name}_{pol}"], 0.0, rtol=0, atol=ATOL_LOSSLESS)


def test_reflectance_needle_matches_tmm_finite_differences(sm):
    # An independent transfer-matrix library (tmm) for the coherent stack.
    tmm = pytest.importorskip("tmm")
    stack = coherent_stack(False)
    n, d = stack["n"], stack["d"]
    z = depth_grid(d, 1, 4)
    needle = 1.9 + 0.05j
    solver = sm.Solver(WAVELENGTHS, ANGLES, n.astype(complex), 6, thicknesses=d)
    out = solver.needle_gradient(np.full(3, needle), z, 0x1 | 0x80)

    def rt(pol, angle, lam, host, depth, delta):
        ins = insert(stack, host, depth, needle, delta)
        dl = np.concatenate([[np.inf], ins["d"][1:-1], [np.inf]])
        res = tmm.coh_tmm(pol, ins["n"], dl, np.radians(angle), lam)
        return np.array([res["R"], res["T"]])

    for pol in "sp":
        for p, (angle, lam) in enumerate([(a, w) for a in ANGLES for w in WAVELENGTHS]):
            for k, zk in enumerate(z):
                host, depth = host_of(d, zk, 1, 4)
                q = [rt(pol, angle, lam, host, depth, m * H_NM) for m in range(3)]
                dq = (-3 * q[0] + 4 * q[1] - q[2]) / (2 * H_NM)
                scale = max(np.abs(out[f"P_{pol}"]).max(), np.abs(out[f"P_T_{pol}"]).max())
                assert out[f"P_{pol}"][p, k] == pytest.approx(q[0][0] * dq[0], abs=RTOL_FD * scale)
                assert out[f"P_T_{pol}"][p, k] == pytest.approx(q[0][1] * dq[1], abs=RTOL_FD * scale)

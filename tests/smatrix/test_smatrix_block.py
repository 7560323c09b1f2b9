"""Coherent-block kernel, roughness factor and Redheffer joins.

Sign conventions against tmm (written out once here):
- s: r and t agree with tmm.coh_tmm('s') exactly in convention.
- p: the kernel uses the admittance form eta = n / cos for both polarisations,
  so r_p = -r_p(tmm) (tmm's p reflection is (n_f cos_i - n_i cos_f)/(...)),
  and t_p = t_p(tmm) * cos(theta_last) / cos(theta_first) (ratio of the
  tangential-field amplitudes); R and T agree.
- Both use exp(+i kz d) for a film and n + ik with k > 0 absorbing.
"""
import cmath
import math

import numpy as np
import pytest
import tmm

# Two independent evaluations of the same physics (S-matrix star products vs
# tmm's 2x2 transfer matrices) on stacks up to 12 layers: their rounding
# differs by a few tens of ulps at most.
RTOL_TMM = 1e-12
# Closed forms evaluated in the test: a handful of roundings.
RTOL_CLOSED = 1e-13


def block(sm, n, d, lam, kx, pol, start=0, end=None, rough=None, codes=None):
    n = np.asarray(n, complex)
    end = len(n) - 1 if end is None else end
    rough = np.zeros(len(n)) if rough is None else np.asarray(rough, float)
    codes = np.zeros(len(n), np.int32) if codes is None else np.asarray(codes, np.int32)
    return sm.solve_coherent_block_fields(start, end, n, np.asarray(d, float), rough, codes, lam, kx, pol)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("pol", ["s", "p"])
def test_block_matches_tmm_random_stacks(sm, random_stack, seed, pol):
    rng = np.random.default_rng(seed)
    n, d = random_stack(rng, 10, lossy_substrate=seed % 2 == 1)
    lam = rng.uniform(400, 900)
    theta = rng.uniform(0, 1.3)
    ref = tmm.coh_tmm(pol, n, np.r_[np.inf, d[1:-1], np.inf], theta, lam)
    r, tb, t, rb, R, TB, T, RB = block(sm, n, d, lam, math.sin(theta), 0 if pol == "s" else 1)
    cos0 = math.cos(theta)
    cosL = cmath.sqrt(1 - (math.sin(theta) / n[-1]) ** 2)
    sign, tscale = (1, 1) if pol == "s" else (-1, cosL / cos0)
    np.testing.assert_allclose(r, sign * ref["r"], rtol=RTOL_TMM, atol=1e-14)
    np.testing.assert_allclose(t, ref["t"] * tscale, rtol=RTOL_TMM)
    np.testing.assert_allclose([R, T], [ref["R"], ref["T"]], rtol=RTOL_TMM, atol=1e-14)
    # Seen from the substrate: the reversed stack, tmm again.
    if seed % 2 == 0:
        rev = tmm.coh_tmm(pol, n[::-1], np.r_[np.inf, d[-2:0:-1], np.inf],
                          cmath.asin(math.sin(theta) / n[-1]), lam)
        np.testing.assert_allclose([RB, TB], [rev["R"], rev["T"]], rtol=RTOL_TMM, atol=1e-14)


def fresnel(n1, n2, theta):
    c1 = math.cos(theta)
    c2 = cmath.sqrt(1 - (n1 * math.sin(theta) / n2) ** 2)
    rs = (n1 * c1 - n2 * c2) / (n1 * c1 + n2 * c2)
    rp = (n1 / c1 - n2 / c2) / (n1 / c1 + n2 / c2)
    return rs, rp


@pytest.mark.parametrize("theta_deg", [0, 20, 45, 70, 89])
@pytest.mark.parametrize("n2", [1.5, 2.4 + 0.3j])
def test_single_interface_fresnel(sm, theta_deg, n2):
    th = math.radians(theta_deg)
    rs, rp = fresnel(1.0, n2, th)
    for pol, r in ((0, rs), (1, rp)):
        out = block(sm, [1.0, n2], [0, 0], 500.0, math.sin(th), pol)
        np.testing.assert_allclose(out[0], r, rtol=RTOL_CLOSED)
        np.testing.assert_allclose(out[4], abs(r) ** 2, rtol=RTOL_CLOSED)
        if np.imag(n2) == 0:  # lossless: energy conserved on both sides
            assert out[4] + out[6] == pytest.approx(1.0, abs=1e-15)
            assert out[7] + out[5] == pytest.approx(1.0, abs=1e-15)


def test_normal_incidence_air_glass_worked_values(sm):
    # (-0.2, 1.2, 0.8, 0.2, 0.04, 0.96, 0.96, 0.04) for both polarisations.
    for pol in (0, 1):
        out = block(sm, [1.0, 1.5], [0, 0], 633.0, 0.0, pol)
        np.testing.assert_allclose(out, [-0.2, 1.2, 0.8, 0.2, 0.04, 0.96, 0.96, 0.04], rtol=1e-15)


# The kernel's published worked example, given to three decimals.
ATOL_WORKED_3DP = 5e-4


@pytest.mark.parametrize(
    "pol, want",
    [
        (0, {0: -0.383 - 0.172j, 2: -0.641 - 0.324j, 4: 0.176, 5: 0.805, 6: 0.805, 7: 0.174}),
        (1, {4: 0.150, 6: 0.831}),
    ],
)
def test_two_film_worked_values(sm, pol, want):
    # Ambient 1.0, films 2.1 + 0.01i (100 nm) and 1.46 (80 nm), substrate 1.52,
    # 550 nm, kx = sin(0.3).
    out = block(sm, [1.0, 2.1 + 0.01j, 1.46, 1.52], [0, 100.0, 80.0, 0], 550.0, math.sin(0.3), pol)
    for k, v in want.items():
        assert abs(out[k] - v) < ATOL_WORKED_3DP, (k, out[k], v)


def test_brewster_angle_extinguishes_p(sm):
    n2 = 1.5
    th = math.atan(n2)
    rp = block(sm, [1.0, n2], [0, 0], 500.0, math.sin(th), 1)
    rs = block(sm, [1.0, n2], [0, 0], 500.0, math.sin(th), 0)
    assert rp[4] < 1e-30
    assert rs[4] > 0.1


@pytest.mark.parametrize("pol", [0, 1])
def test_total_internal_reflection(sm, pol):
    # Glass to air beyond the critical angle asin(1/1.5).
    th = math.radians(60)
    out = block(sm, [1.5, 1.0], [0, 0], 500.0, 1.5 * math.sin(th), pol)
    assert out[4] == pytest.approx(1.0, abs=1e-15)
    assert out[6] == 0.0
    # |r| = 1 with the Fresnel phase of the evanescent wave.
    rs, rp = fresnel(1.5, 1.0, th)
    np.testing.assert_allclose(out[0], rs if pol == 0 else rp, rtol=RTOL_CLOSED)


@pytest.mark.parametrize("pol", [0, 1])
def test_quarter_wave_antireflection(sm, pol):
    ns, lam = 1.52, 550.0
    n1 = math.sqrt(ns)
    out = block(sm, [1.0, n1, ns], [0, lam / (4 * n1), 0], lam, 0.0, pol)
    assert out[4] < 1e-30
    assert out[6] == pytest.approx(1.0, abs=1e-15)


def test_quarter_wave_mgf2_worked_values(sm):
    # R = ((1.52 - 1.38^2)/(1.52 + 1.38^2))^2, t_fwd purely imaginary.
    out = block(sm, [1.0, 1.38, 1.52], [0, 550 / (4 * 1.38), 0], 550.0, 0.0, 0)
    R = ((1.52 - 1.38**2) / (1.52 + 1.38**2)) ** 2
    assert out[4] == pytest.approx(R, rel=1e-12)
    assert out[6] == pytest.approx(1 - R, rel=1e-13)
    assert abs(out[2].real) < 1e-15


@pytest.mark.parametrize("pairs", [1, 4, 8])
def test_quarter_wave_mirror_formula(sm, pairs):
    # (HL)^N H on a substrate at its design wavelength:
    # R = ((1 - (nH/nL)^(2N) nH^2/ns) / (1 + (nH/nL)^(2N) nH^2/ns))^2.
    nH, nL, ns, lam = 2.35, 1.46, 1.52, 600.0
    n = [1.0] + [nH, nL] * pairs + [nH] + [ns]
    d = [0.0] + [lam / (4 * x) for x in n[1:-1]] + [0.0]
    out = block(sm, n, d, lam, 0.0, 0)
    y = (nH / nL) ** (2 * pairs) * nH**2 / ns
    assert out[4] == pytest.approx(((1 - y) / (1 + y)) ** 2, rel=1e-12)


@pytest.mark.parametrize("theta_deg", [0, 35])
def test_half_wave_absentee_layer(sm, theta_deg):
    # A half-wave layer (in its own medium, at that angle) changes nothing.
    lam, n1, ns = 550.0, 2.1, 1.52
    kx = math.sin(math.radians(theta_deg))
    cos1 = math.sqrt(1 - (kx / n1) ** 2)
    with_layer = block(sm, [1.0, n1, ns], [0, lam / (2 * n1 * cos1), 0], lam, kx, 1)
    bare = block(sm, [1.0, ns], [0, 0], lam, kx, 1)
    np.testing.assert_allclose(with_layer[4:], bare[4:], rtol=1e-13)
    np.testing.assert_allclose(with_layer[0], bare[0], rtol=1e-13)


def test_lossy_stack_energy_balance(sm, random_stack):
    # R + T + A = 1 with A from tmm's absorption per layer.
    rng = np.random.default_rng(7)
    n, d = random_stack(rng, 6)
    ref = tmm.coh_tmm("s", n, np.r_[np.inf, d[1:-1], np.inf], 0.4, 600.0)
    A = sum(tmm.absorp_in_each_layer(ref)[1:-1])
    out = block(sm, n, d, 600.0, math.sin(0.4), 0)
    assert A > 1e-3
    assert out[4] + out[6] + A == pytest.approx(1.0, abs=1e-12)


def test_empty_block_and_thin_films(sm):
    n = [1.0, 1.7, 1.5]
    assert block(sm, n, [0, 10, 0], 500.0, 0.3, 0, start=1, end=1) == (0j, 1 + 0j, 1 + 0j, 0j, 0.0, 1.0, 1.0, 0.0)
    assert block(sm, n, [0, 10, 0], 500.0, 0.3, 0, start=2, end=0)[5:7] == (1.0, 1.0)
    # Evanescent front medium under s: no flux, no transmittance.
    assert block(sm, [1.0, 1.5], [0, 0], 500.0, 1.2, 0, start=0, end=0)[5:7] == (0.0, 0.0)
    # A film of 1e-12 nm or less is only its two interfaces; outer thicknesses unused.
    a = block(sm, n, [5.0, 1e-12, 7.0], 500.0, 0.3, 1)
    b = block(sm, n, [0.0, 0.0, 0.0], 500.0, 0.3, 1)
    assert a == b


def test_pol_codes_other_than_zero_select_p(sm):
    args = ([1.0, 1.7, 1.5], [0, 80, 0], 500.0, 0.5)
    assert block(sm, *args, 2) == block(sm, *args, 1) == block(sm, *args, -1)
    assert block(sm, *args, 0) != block(sm, *args, 1)


def test_grazing_p_front_medium_stays_finite(sm):
    out = block(sm, [1.0, 1.5], [0, 0], 500.0, 1.0, 1)
    assert np.isfinite(out[:4]).all()
    np.testing.assert_allclose(out[:4], [1, 0, 2, -1], atol=1e-10)  # r = +1, t_fwd = 2, r_back = -1
    assert out[4] == pytest.approx(1.0)
    s = block(sm, [1.0, 1.5], [0, 0], 500.0, 1.0, 0)
    np.testing.assert_allclose(s[:4], [-1, 2, 0, 1], atol=1e-15)
    assert s[5] == s[6] == 0.0


def test_opposite_admittances_guarded(sm):
    out = block(sm, [1.0, -1.0], [0, 0], 500.0, 0.0, 0)
    assert np.isfinite(out[:4]).all()
    assert abs(out[2]) > 1e99


def w_closed(q, code):
    q = complex(q)
    if code == 1:
        s = 1.73205080757 * q
        return 1 if abs(s) < 1e-9 else cmath.sin(s) / s
    if code == 2:
        return cmath.cos(q)
    if code == 3:
        return 1 / (1 + q * q / 2)
    if code == 4:
        return cmath.exp(-q * q / 2)
    return 1


@pytest.mark.parametrize("code", [-1, 0, 1, 2, 3, 4, 5, 6])
@pytest.mark.parametrize("q", [0, 1, 0.3 - 0.2j, 2.5 + 1.1j, 1e-11])
def test_w_function_forms(sm, code, q):
    np.testing.assert_allclose(sm.w_function(q, code), w_closed(q, code), rtol=1e-14, atol=0)


def test_w_function_worked_values(sm):
    assert sm.w_function(0, 1) == 1 + 0j
    assert sm.w_function(1, 1).real == math.sin(1.73205080757) / 1.73205080757
    assert sm.w_function(1, 2).real == math.cos(1)
    assert sm.w_function(1, 3).real == 2 / 3
    assert sm.w_function(1, 4).real == math.exp(-0.5)
    assert math.copysign(1, sm.w_function(1, 2).imag) == -1
    with pytest.raises(TypeError, match="argument 'q'"):
        sm.w_function("1", 1)
    with pytest.raises(OverflowError):
        sm.w_function(1, 2**31)


class Complexish:
    def __complex__(self):
        return 0.5 + 0.5j


def test_w_function_accepts_complex_protocol(sm):
    assert sm.w_function(Complexish(), 2) == sm.w_function(0.5 + 0.5j, 2)


@pytest.mark.parametrize("code", [1, 2, 3, 4, 5])
def test_roughness_sigma_zero_is_smooth(sm, code):
    n, d = [1.0, 2.0 + 0.1j, 1.5], [0, 90, 0]
    smooth = block(sm, n, d, 500.0, 0.4, 0)
    rough = block(sm, n, d, 500.0, 0.4, 0, rough=[0, 0, 0], codes=[0, code, code])
    np.testing.assert_allclose(rough, smooth, rtol=1e-15, atol=1e-300)


@pytest.mark.parametrize("code", [1, 2, 3, 4])
def test_roughness_factors_on_single_interface(sm, code):
    # Interface 0 -> 1 with sigma: r times W(2 sigma kz0), t times W(sigma (kz0 - kz1)).
    n0, n1, lam, sigma, kx = 1.0, 1.6, 500.0, 3.0, 0.3
    k0 = 2 * math.pi / lam
    kz0 = k0 * n0 * cmath.sqrt(1 - (kx / n0) ** 2)
    kz1 = k0 * n1 * cmath.sqrt(1 - (kx / n1) ** 2)
    base = block(sm, [n0, n1], [0, 0], lam, kx, 0)
    out = block(sm, [n0, n1], [0, 0], lam, kx, 0, rough=[0, sigma], codes=[0, code])
    np.testing.assert_allclose(out[0], base[0] * w_closed(2 * sigma * kz0, code), rtol=1e-13)
    np.testing.assert_allclose(out[3], base[3] * w_closed(2 * sigma * kz1, code), rtol=1e-13)
    np.testing.assert_allclose(out[2], base[2] * w_closed(sigma * (kz0 - kz1), code), rtol=1e-13)


def test_nevot_croce_raises_transmission(sm):
    n0, n1, lam, sigma = 1.0, 1.6, 500.0, 3.0
    k0 = 2 * math.pi / lam
    base = block(sm, [n0, n1], [0, 0], lam, 0.0, 0)
    out = block(sm, [n0, n1], [0, 0], lam, 0.0, 0, rough=[0, -sigma], codes=[0, 5])
    kz0, kz1 = k0 * n0, k0 * n1
    np.testing.assert_allclose(out[0], base[0] * math.exp(-2 * kz0 * kz1 * sigma**2), rtol=1e-13)
    np.testing.assert_allclose(out[2], base[2] * math.exp((kz0 - kz1) ** 2 * sigma**2 / 2), rtol=1e-13)
    assert abs(out[2]) > abs(base[2])


def test_redheffer_real(sm):
    out = sm.redheffer_product_real(0.04, 0.96, 0.96, 0.04, 0.04, 0.96, 0.96, 0.04)
    np.testing.assert_allclose(out, [1 / 13, 12 / 13, 12 / 13, 1 / 13], rtol=1e-15)
    assert sm.redheffer_product_real(0.3, 0.5, 0.6, 0.5, 2.0, 0.7, 0.8, 0.9) == (0.3, 0.0, 0.0, 0.9)


def test_redheffer_cross_and_field(sm):
    assert sm.redheffer_product_cross(0.1j, 0.9, 0.8, 0.5, 2.0, 0.7, 0.6, 0.3j) == (0.1j, 0j, 0j, 0.3j)
    a = (0.2 + 0.1j, 0.9 - 0.1j, 0.85 + 0.05j, -0.3j)
    out = sm.redheffer_product_complex_field(*a, 0.1, 0.7, 0.75, 0.2)
    D = 1 - a[3] * 0.1
    expect = (a[0] + 0.1 * a[1] * a[2] / D, a[1] * 0.7 / D, a[2] * 0.75 / D, 0.2 + a[3] * 0.75 * 0.7 / D)
    np.testing.assert_allclose(out, expect, rtol=1e-15)
    # r_a_back * r_b_front = 1: D becomes 1e-300, coupled terms scaled by 1e300.
    out = sm.redheffer_product_complex_field(0, 1, 1, 1, 1, 1, 1, 0)
    assert out[1] == pytest.approx(1e300)
    with pytest.raises(TypeError, match="argument 'r_b_back'"):
        sm.redheffer_product_complex_field(0, 1, 1, 1, 1, 1, 1, "x")


def test_block_against_joined_sections(sm, random_stack):
    # Splitting a stack at a film and joining the halves with the field join
    # reproduces the whole block (star products are associative).
    rng = np.random.default_rng(3)
    n, d = random_stack(rng, 5)
    lam, kx = 550.0, 0.2
    whole = block(sm, n, d, lam, kx, 0)
    first = block(sm, n, d, lam, kx, 0, end=3)
    second = block(sm, n, d, lam, kx, 0, start=3)
    # Layer 3 sits between the halves as a bare medium: propagate through it.
    k0 = 2 * math.pi / lam
    kz3 = k0 * n[3] * cmath.sqrt(1 - (kx / n[3]) ** 2)
    ph = cmath.exp(1j * kz3 * d[3])
    prop = (0, ph, ph, 0)
    joined = sm.redheffer_product_complex_field(*sm.redheffer_product_complex_field(*first[:4], *prop), *second[:4])
    np.testing.assert_allclose(joined, whole[:4], rtol=1e-12)


def test_block_index_errors(sm):
    n = np.array([1.0, 1.5, 1.4], complex)
    z, c = np.zeros(3), np.zeros(3, np.int32)
    with pytest.raises(BaseException, match="index out of bounds: the len is 3 but the index is 18446744073709551615") as e:
        sm.solve_coherent_block_fields(-1, 2, n, z, z, c, 500.0, 0, 0)
    assert not isinstance(e.value, Exception)
    with pytest.raises(BaseException, match="the len is 3 but the index is 3"):
        sm.solve_coherent_block_fields(0, 3, n, z, z, c, 500.0, 0, 0)
    with pytest.raises(BaseException, match="the len is 2 but the index is 2"):
        sm.solve_coherent_block_fields(0, 2, n, z, z[:2], c, 500.0, 0, 0)
    with pytest.raises(BaseException, match="the len is 3 but the index is 3"):
        sm.solve_coherent_block_fields(0, -1, n, z, z, c, 500.0, 0, 0)


def test_block_argument_errors(sm):
    n = np.array([1.0, 1.5], complex)
    z, c = np.zeros(2), np.zeros(2, np.int32)
    with pytest.raises(TypeError, match="argument 'n_stack'"):
        sm.solve_coherent_block_fields(0, 1, n.real.copy(), z, z, c, 500.0, 0, 0)
    with pytest.raises(TypeError, match="argument 'rough_types'"):
        sm.solve_coherent_block_fields(0, 1, n, z, z, c.astype(np.int64), 500.0, 0, 0)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        sm.solve_coherent_block_fields(0, 1, n, np.zeros(4)[::2], z, c, 500.0, 0, 0)
    with pytest.raises(TypeError, match="argument 'pol'"):
        sm.solve_coherent_block_fields(0, 1, n, z, z, c, 500.0, 0, "s")

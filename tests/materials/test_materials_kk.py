"""Kramers-Kronig models (Tauc-Lorentz, Cody-Lorentz, UBF).

Three independent answers:
- the transform as a principal-value integral (scipy.integrate.quad with
  weight='cauchy') of the continuous transform that the 8192-point FFT
  samples, checked to the grid's sampling error;
- Jellison and Modine's analytic eps1 of the Tauc-Lorentz model, checked to
  the error of the method itself (named below);
- the transform written out with NumPy's FFT, checked to rounding, for all
  three models.
"""

import numpy as np
import pytest
from scipy import integrate

from quorvel._quorvel import _materials as m

HC = 1239.8419843320028
GRID_N, FFT_N = 8192, 32768
H = (80.0 - 0.01) / (GRID_N - 1)
GRID = np.arange(GRID_N) * H + 0.01
GRID[-1] = 80.0

# The FFT computes the transform on a grid of step H: against the continuous
# integral of the same (periodic, mirrored) transform, the sampling error of
# eps2's kink at Eg and its curvature is a few 1e-7.
ATOL_SAMPLING = 2e-6
# Against the true Kramers-Kronig integral over (0, inf) the method carries
# three approximations, together up to ~7e-3 in eps1 for the Tauc-Lorentz
# parameters below: the odd mirror of eps2 sits at 0.01 - H/2 = 0.0051 eV
# instead of 0, the zero-padded sequence is periodic (images 320 eV apart),
# and eps2 is cut at 80 eV.
ATOL_METHOD = 1e-2
# Two FFT implementations (NumPy's pocketfft here) agree to rounding of
# sums of ~3e4 terms of size ~30 (seen: 1.5e-14 in n + ik).
ATOL_FFT = 1e-13

WL = np.concatenate([np.linspace(200.0, 2500.0, 231), [HC / 80.0, HC / 0.01]])


def tl_eps2(e, eg, osc):
    e = np.asarray(e, float)
    out = np.zeros_like(e)
    above = e > eg
    x = e[above]
    for a, e0, c in osc:
        out[above] += a * e0 * c * (x - eg) ** 2 / ((x**2 - e0**2) ** 2 + c**2 * x**2) / x
    return out


def cl_eps2(e, eg, et, eu, osc):
    e = np.asarray(e, float)

    def band(x):
        total = np.zeros_like(x)
        for e0, a, gamma, ep in osc:
            g = (x - eg) ** 2 / ((x - eg) ** 2 + ep**2)
            total += g * a * gamma * x / ((x**2 - e0**2) ** 2 + gamma**2 * x**2)
        return np.where(x > eg, total, 0.0)

    e1 = band(np.array([et]))[0] if et > eg else 0.0
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        tail = np.where(e > 1e-9, e1 * (et / e) * np.exp((e - et) / eu), 0.0)
    return np.where(e >= et, band(e), tail)


def ubf_eps2(e, osc):
    e = np.asarray(e, float)
    out = np.zeros_like(e)
    for eg, ec, inv_eu, a, gamma, expo in osc:
        s = (e - eg) * inv_eu
        with np.errstate(over="ignore"):
            soft = np.where(s > 50, s, np.where(s < -50, 0.0, np.log(np.exp(np.minimum(s, 50)) + 1)))
        sg = {2.0: soft * soft, 0.5: np.sqrt(soft), 1.0: soft}.get(expo)
        if sg is None:
            sg = soft**expo
        out += (a / e) * sg * ec * gamma * e / ((e**2 - ec**2) ** 2 + (gamma * e) ** 2)
    return np.where(e < 1e-9, 0.0, out)


def numpy_kk_nk(wl, eps2_fn, eps_inf):
    """The transform with NumPy's FFT: odd mirror, -i sign(k), inverse."""
    eps2 = eps2_fn(GRID)
    x = np.zeros(FFT_N)
    x[GRID_N + 1:2 * GRID_N + 1] = eps2
    x[1:GRID_N + 1] = -eps2[::-1]
    spec = np.fft.rfft(x) * -1j
    spec[0] = 0
    spec[-1] = spec[-1].real
    eps1 = eps_inf - np.fft.irfft(spec, FFT_N)[GRID_N + 1:2 * GRID_N + 1]
    e = HC / wl
    return np.sqrt(np.interp(e, GRID, eps1) + 1j * eps2_fn(e)), eps1


TL_CASES = [(1.2, np.array([[100.0, 3.6, 2.4]]), 1.0), (1.6, np.array([[60.0, 3.4, 2.0], [20.0, 8.0, 4.0]]), 1.8)]
CL_CASES = [(1.6, 1.8, 0.05, np.array([[3.6, 40.0, 2.4, 1.0]]), 1.0),
            (1.5, 1.4, 0.08, np.array([[3.4, 30.0, 2.0, 0.8], [7.0, 10.0, 3.0, 1.5]]), 1.3)]
UBF_CASES = [(np.array([[1.6, 3.6, 10.0, 60.0, 2.4, 2.0]]), 1.0),
             (np.array([[1.5, 3.4, 8.0, 40.0, 2.0, 0.5], [3.0, 7.0, 5.0, 15.0, 3.0, 1.0],
                        [4.0, 9.0, 4.0, 5.0, 3.0, 1.7]]), 1.2)]


@pytest.mark.parametrize("eg, osc, eps_inf", TL_CASES)
def test_tauc_lorentz_matches_numpy_fft(eg, osc, eps_inf):
    expected, _ = numpy_kk_nk(WL, lambda e: tl_eps2(e, eg, osc), eps_inf)
    out = m.tauc_lorentz_nk(WL, eg, osc, eps_inf)
    np.testing.assert_allclose(out, expected, rtol=0, atol=ATOL_FFT)
    np.testing.assert_allclose((out**2).imag, tl_eps2(HC / WL, eg, osc), rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("eg, et, eu, osc, eps_inf", CL_CASES)
def test_cody_lorentz_matches_numpy_fft(eg, et, eu, osc, eps_inf):
    expected, _ = numpy_kk_nk(WL, lambda e: cl_eps2(e, eg, et, eu, osc), eps_inf)
    np.testing.assert_allclose(m.cody_lorentz_nk(WL, eg, et, eu, osc, eps_inf), expected, rtol=0, atol=ATOL_FFT)


@pytest.mark.parametrize("osc, eps_inf", UBF_CASES)
def test_ubf_matches_numpy_fft(osc, eps_inf):
    expected, _ = numpy_kk_nk(WL, lambda e: ubf_eps2(e, osc), eps_inf)
    np.testing.assert_allclose(m.ubf_nk(WL, osc, eps_inf), expected, rtol=0, atol=ATOL_FFT)


def periodic_kk_eps1(energy, eps2_scalar, eps_inf, lower):
    """eps_inf - H[g](E - d): the continuous Hilbert transform that the FFT
    samples. g(u) = eps2(u + d) on (0, 8192 H), mirrored as an odd function,
    repeated with period P = 32768 H (the cotangent kernel); d = 0.01 - H/2.
    The 1/(u - s) singularity goes to quad's Cauchy weight."""
    period = FFT_N * H
    d = 0.01 - H / 2
    u = energy - d
    top = GRID_N * H

    def g(s):
        return eps2_scalar(s + d)

    def regular(s):
        dd = u - s
        smooth = 0.0 if abs(dd) < 1e-12 else 1 / np.tan(np.pi * dd / period) - period / (np.pi * dd)
        return g(s) * (smooth - 1 / np.tan(np.pi * (u + s) / period))

    lo = max(lower - d, 0.0)
    pv, _ = integrate.quad(g, lo, top, weight="cauchy", wvar=u, limit=500)
    reg, _ = integrate.quad(regular, lo, top, limit=500, epsabs=1e-12, epsrel=1e-12)
    return eps_inf - (-(period / np.pi) * pv + reg) / period


# Grid energies from 0.5 eV to 30 eV: at these the result is the transform
# itself, without the linear interpolation between grid points.
@pytest.mark.parametrize("index", [50, 100, 150, 200, 300, 400, 1000, 3000])
def test_tauc_lorentz_eps1_is_the_principal_value_integral(index):
    eg, osc, eps_inf = TL_CASES[0]
    energy = GRID[index]

    def eps2_scalar(e):
        return float(tl_eps2(np.array([e]), eg, osc)[0])

    expected = periodic_kk_eps1(energy, eps2_scalar, eps_inf, eg)
    eps1 = (m.tauc_lorentz_nk(np.array([HC / energy]), eg, osc, eps_inf)[0] ** 2).real
    assert abs(eps1 - expected) < ATOL_SAMPLING, (energy, eps1, expected)


def jellison_modine_eps1(e, eg, a, e0, c, eps_inf):
    """Analytic Kramers-Kronig eps1 of one Tauc-Lorentz oscillator (Jellison &
    Modine, Appl. Phys. Lett. 69, 371 (1996) and erratum 69, 2137)."""
    al = np.sqrt(4 * e0**2 - c**2)
    ga = np.sqrt(e0**2 - c**2 / 2)
    z4 = (e**2 - ga**2) ** 2 + al**2 * c**2 / 4
    a_ln = (eg**2 - e0**2) * e**2 + eg**2 * c**2 - e0**2 * (e0**2 + 3 * eg**2)
    a_atan = (e**2 - e0**2) * (e0**2 + eg**2) + eg**2 * c**2
    return (eps_inf
            + a * c * a_ln / (2 * np.pi * z4 * al * e0) * np.log((e0**2 + eg**2 + al * eg) / (e0**2 + eg**2 - al * eg))
            - a * a_atan / (np.pi * z4 * e0) * (np.pi - np.arctan((2 * eg + al) / c) + np.arctan((al - 2 * eg) / c))
            + 2 * a * e0 * eg * (e**2 - ga**2) / (np.pi * z4 * al) * (np.pi + 2 * np.arctan(2 * (ga**2 - eg**2) / (al * c)))
            - a * e0 * c * (e**2 + eg**2) / (np.pi * z4 * e) * np.log(np.abs(e - eg) / (e + eg))
            + 2 * a * e0 * c * eg / (np.pi * z4) * np.log(np.abs(e - eg) * (e + eg)
                                                          / np.sqrt((e0**2 - eg**2) ** 2 + eg**2 * c**2)))


def test_tauc_lorentz_against_the_analytic_eps1():
    eg, osc, eps_inf = TL_CASES[0]
    a, e0, c = osc[0]
    e = np.linspace(0.3, 40.0, 300)  # away from the grid's ends
    e = e[np.abs(e - eg) > 1e-3]  # the analytic form has a removable log singularity at Eg
    out = m.tauc_lorentz_nk(HC / e, eg, osc, eps_inf)
    np.testing.assert_allclose((out**2).real, jellison_modine_eps1(e, eg, a, e0, c, eps_inf), rtol=0,
                               atol=ATOL_METHOD)


def test_no_absorption_at_or_below_the_tauc_gap():
    eg, osc, eps_inf = TL_CASES[0]
    wl = np.array([HC / eg, HC / 1.0, HC / 0.5])
    assert HC / (HC / eg) == eg
    out = m.tauc_lorentz_nk(wl, eg, osc, eps_inf)
    assert (out.imag == 0).all() and (out.real > 0).all()


@pytest.mark.parametrize("call", [
    lambda wl, osc: m.tauc_lorentz_nk(wl, 1.2, osc, 2.25),
    lambda wl, osc: m.cody_lorentz_nk(wl, 1.6, 1.8, 0.05, osc, 2.25),
    lambda wl, osc: m.ubf_nk(wl, osc, 2.25),
], ids=["tauc_lorentz", "cody_lorentz", "ubf"])
def test_no_oscillators_gives_sqrt_eps_inf(call):
    out = call(WL, np.empty((0, 6)))
    assert (out == 1.5).all()
    assert call(np.empty(0), np.empty((0, 6))).shape == (0,)


def test_negative_eps_inf_without_absorption_is_imaginary():
    out = m.tauc_lorentz_nk(WL, 1.2, np.empty((0, 3)), -4.0)
    assert (out == 2j).all()


def range_text(emin, emax):
    return f"target energies [{emin:.4f}, {emax:.4f}] eV exceed KK grid [0.0100, 80.0000] eV"


@pytest.mark.parametrize("wl, emin, emax", [
    (np.array([500.0, HC / 0.0099]), 0.0099, HC / 500.0),
    (np.array([10.0, 500.0]), HC / 500.0, HC / 10.0),
    (np.array([0.0, 500.0, np.nan]), HC / 500.0, np.inf),
    (np.array([-500.0]), -HC / 500.0, -HC / 500.0),
])
@pytest.mark.parametrize("model", ["tauc_lorentz", "cody_lorentz", "ubf"])
def test_energies_outside_the_grid_are_refused(wl, emin, emax, model):
    calls = {
        "tauc_lorentz": lambda: m.tauc_lorentz_nk(wl, *TL_CASES[0]),
        "cody_lorentz": lambda: m.cody_lorentz_nk(wl, *CL_CASES[0]),
        "ubf": lambda: m.ubf_nk(wl, *UBF_CASES[0]),
    }
    with pytest.raises(ValueError) as info:
        calls[model]()
    assert str(info.value) == range_text(emin, emax)


def test_range_text_prints_infinity():
    with pytest.raises(ValueError, match=r"^target energies \[2\.4797, inf\] eV exceed KK grid \[0\.0100, 80\.0000\] eV$"):
        m.tauc_lorentz_nk(np.array([0.0, 500.0]), *TL_CASES[0])


def test_grid_end_wavelengths_are_accepted():
    wl = np.array([HC / 80.0, HC / 0.01])
    assert (HC / wl == [80.0, 0.01]).all()
    out = m.tauc_lorentz_nk(wl, *TL_CASES[0])
    assert np.isfinite(out).all()


def test_nan_wavelength_is_an_internal_error(raises_internal):
    with raises_internal(match="index out of bounds"):
        m.tauc_lorentz_nk(np.array([500.0, np.nan]), *TL_CASES[0])


@pytest.mark.parametrize("call", [
    lambda wl: m.tauc_lorentz_nk(wl, 1.2, np.ones((1, 2)), 1.0),
    lambda wl: m.cody_lorentz_nk(wl, 1.6, 1.8, 0.05, np.ones((1, 3)), 1.0),
    lambda wl: m.ubf_nk(wl, np.ones((1, 5)), 1.0),
], ids=["tauc_lorentz", "cody_lorentz", "ubf"])
def test_too_few_columns_is_an_internal_error_also_on_an_empty_grid(call, raises_internal):
    # the rows are read on the energy grid, which every call evaluates
    for wl in (WL, np.empty(0)):
        with raises_internal(match="index out of bounds"):
            call(wl)


def test_tauc_lorentz_gap_above_the_grid_reads_no_row():
    out = m.tauc_lorentz_nk(WL, 80.0, np.ones((1, 2)), 2.25)
    assert (out == 1.5).all()


def test_cody_lorentz_joins_the_tail_at_et():
    eg, et, eu, osc, eps_inf = CL_CASES[0]
    at_et = m.cody_lorentz_nk(np.array([HC / et]), eg, et, eu, osc, eps_inf)[0] ** 2
    below = m.cody_lorentz_nk(np.array([HC / (et * (1 - 1e-9))]), eg, et, eu, osc, eps_inf)[0] ** 2
    np.testing.assert_allclose(below.imag, at_et.imag, rtol=1e-7)
    np.testing.assert_allclose(at_et.imag, cl_eps2(np.array([et]), eg, et, eu, osc)[0], rtol=1e-13)


@pytest.mark.parametrize("s_edge", [50.0, -50.0, 51.0, -51.0])
def test_ubf_softplus_edges(s_edge):
    # s = (E - Eg) / Eu with Eu = 1: choose Eg so that s is exactly s_edge at 2 eV
    e = 2.0
    osc = np.array([[e - s_edge, 3.6, 1.0, 60.0, 2.4, 1.3]])
    out = m.ubf_nk(np.array([HC / e]), osc, 1.0)[0] ** 2
    assert HC / (HC / e) == e
    np.testing.assert_allclose(out.imag, ubf_eps2(np.array([e]), osc)[0], rtol=1e-13, atol=0)
    if s_edge < -50:
        assert out.imag == 0


def test_unsorted_wavelengths_keep_their_order():
    rng = np.random.default_rng(3)
    wl = rng.permutation(WL)
    out = m.tauc_lorentz_nk(wl, *TL_CASES[0])
    ref = m.tauc_lorentz_nk(WL, *TL_CASES[0])
    lookup = dict(zip(WL.tolist(), ref.tolist()))
    assert [lookup[w] for w in wl.tolist()] == out.tolist()

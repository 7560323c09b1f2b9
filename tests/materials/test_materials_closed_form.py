"""Closed-form dispersion models against their formulas evaluated in NumPy:
Cauchy and Sellmeier (with Urbach tails), Lorentz, Drude, Drude-Lorentz and
Forouhi-Bloomer; the Sellmeier domain check's texts."""

import numpy as np
import pytest

from quorvel._quorvel import _materials as m

HC = 1239.8419843320028  # eV nm, the models' photon-energy constant
# NumPy evaluates the same formulas with its own operation order and an
# algebraic complex square root where the models use the polar form: a few
# ulps apart on values of order 1.
RTOL = 1e-13

WL = np.concatenate([np.linspace(250.0, 2500.0, 97), [1000.0, 1239.8419843320028]])


def urbach_k(wl, alpha0, eu, lambda_g):
    """k = alpha0 * lambda[m] * exp((E - Eg)/Eu) / (4 pi) below the gap, else 0."""
    e, eg = HC / wl, HC / lambda_g
    return np.where(eg > e, alpha0 * wl * 1e-9 * np.exp((e - eg) / eu) / (4 * np.pi), 0.0)


def cauchy_n(wl, a, b, c):
    lum = wl / 1000.0
    return a + b / lum**2 + c / lum**4


def sellmeier_n(wl, b1, c1, b2, c2, b3, c3):
    l2 = (wl / 1000.0) ** 2
    s = 1 + b1 * l2 / (l2 - c1) + b2 * l2 / (l2 - c2)
    if b3 != 0:
        s = s + b3 * l2 / (l2 - c3)
    with np.errstate(invalid="ignore"):
        return np.sqrt(s)


def lorentz_eps(e, osc):
    eps = np.zeros_like(e, dtype=complex)
    for e0, gamma, f in osc:
        eps += f * e0**2 / (e0**2 - e**2 - 1j * gamma * e)
    return eps


def drude_eps(e, wp, g):
    return -(wp**2) / (e**2 + 1j * g * e)


def fb_nk(e, rows, n_inf):
    n = np.full_like(e, n_inf)
    k = np.zeros_like(e)
    for eg, a, b, c in rows:
        q = 0.5 * np.sqrt(4 * c - b * b) if 4 * c - b * b > 1e-12 else 1e-6
        den = e * e - b * e + c
        den = np.where(np.abs(den) < 1e-15, 1e-15, den)
        b0 = a / q * (eg * b - b * b / 2 - eg**2 + c)
        c0 = a / q * ((eg**2 + c) * b / 2 - 2 * eg * c)
        n = n + (b0 * e + c0) / den
        k = k + np.where(e >= eg, a * (e - eg) ** 2 / den, 0.0)
    return n + 1j * k


def close(actual, expected, rtol=RTOL):
    np.testing.assert_allclose(actual.real, expected.real, rtol=rtol, atol=0)
    np.testing.assert_allclose(actual.imag, expected.imag, rtol=rtol, atol=1e-300)


@pytest.mark.parametrize("a, b, c", [(1.45, 0.00354, 0.0), (2.1, 0.02, 3e-4), (1.0, -0.01, 1e-5)])
def test_cauchy(a, b, c):
    out = m.cauchy_nk(WL, a, b, c)
    close(out, cauchy_n(WL, a, b, c) + 0j)
    assert not np.signbit(out.imag).any()
    # at 1000 nm lambda^2 = 1 um^2 and n = A + B + C
    assert out[WL == 1000.0][0] == (b + a) + c


@pytest.mark.parametrize("alpha0, eu, lambda_g", [(1e6, 0.05, 400.0), (3e7, 0.2, 1100.0)])
def test_cauchy_urbach(alpha0, eu, lambda_g):
    out = m.cauchy_urbach_nk(WL, 2.0, 0.02, 1e-4, alpha0, eu, lambda_g)
    close(out, cauchy_n(WL, 2.0, 0.02, 1e-4) + 1j * urbach_k(WL, alpha0, eu, lambda_g))


def test_urbach_tail_stops_at_the_gap():
    lambda_g = 1239.8419843320028  # Eg = 1 eV exactly
    wl = np.array([lambda_g, lambda_g * (1 + 1e-9), 1300.0, lambda_g * (1 - 1e-9), 800.0])
    k = m.cauchy_urbach_nk(wl, 1.5, 0, 0, 1e6, 0.05, lambda_g).imag
    assert k[0] == 0.0  # E == Eg
    assert (k[1:3] > 0).all()  # longer wavelengths: inside the tail
    assert (k[3:] == 0.0).all()  # shorter wavelengths: above the gap, no tail


# Malitson's fused silica and a two-term Sellmeier with B3 = 0.
SILICA = (0.6961663, 0.0684043**2, 0.4079426, 0.1162414**2, 0.8974794, 9.896161**2)


@pytest.mark.parametrize("coef", [SILICA, (1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 0.0, 2.0)])
def test_sellmeier(coef):
    out = m.sellmeier_nk(WL, *coef)
    close(out, sellmeier_n(WL, *coef) + 0j)
    assert (out.imag == 0).all()


def test_sellmeier_third_term_dropped_at_b3_zero():
    # C3 equals lambda^2 at 1000 nm; with B3 = 0 the term is absent, not inf*0.
    out = m.sellmeier_nk(np.array([1000.0]), 0.5, 0.01, 0.2, 0.02, 0.0, 1.0)
    assert np.isfinite(out).all()
    close(out, sellmeier_n(np.array([1000.0]), 0.5, 0.01, 0.2, 0.02, 0.0, 1.0) + 0j)


def test_sellmeier_urbach():
    args = SILICA + (5e5, 0.1, 300.0)
    out = m.sellmeier_urbach_nk(WL, *args)
    close(out, sellmeier_n(WL, *SILICA) + 1j * urbach_k(WL, 5e5, 0.1, 300.0))


def shortest(x):
    """The library's {} form: shortest round-trip digits, positional, no '.0'."""
    return np.format_float_positional(x, unique=True, trim="-")


def sellmeier_text(wl, reason, poles):
    l2 = (wl * 0.001) ** 2
    return (f"Sellmeier: wavelength {wl:.6f} nm (lambda^2 = {l2:.6f} um^2) {reason}, and {poles}. Restrict the grid "
            "to one side of the nearest resonance, or use coefficients fitted for this range -- a non-finite index "
            "propagates as NaN through every layer of the stack with nothing left to say where it started.")


def pole(j, c):
    return f"C{j}={shortest(c)} um^2 (resonance at {np.sqrt(c) * 1000.0:.4f} nm)"


def test_domain_check_on_a_pole():
    # lambda = 1000 nm gives lambda^2 = 1 um^2 = C1 exactly
    wl = np.array([1500.0, 1000.0])
    with pytest.raises(ValueError) as info:
        m.sellmeier_nk(wl, 0.5, 1.0, 0.2, 0.0135, 0.0, 5.0)
    assert str(info.value) == sellmeier_text(
        1000.0, "sits exactly on a pole (lambda^2 == C), so n^2 is infinite", f"its poles are {pole(1, 1.0)}, {pole(2, 0.0135)}")


def test_domain_check_reports_the_first_bad_point_in_array_order():
    # Silica's 9.9 um resonance: n^2 < 0 just short of it. 9800 nm comes
    # first in the array, 9000 nm is the shorter wavelength.
    wl = np.array([1000.0, 9800.0, 9000.0])
    with pytest.raises(ValueError) as info:
        m.sellmeier_urbach_nk(wl, *SILICA, 1e5, 0.1, 300.0)
    poles = "its poles are " + ", ".join(pole(j + 1, c) for j, c in enumerate(SILICA[1::2]))
    assert str(info.value) == sellmeier_text(
        9800.0, "is on the short side of a resonance, where n^2 < 0 and sqrt gives NaN", poles)


def test_domain_check_without_real_resonances():
    wl = np.array([500.0, np.nan])
    with pytest.raises(ValueError) as info:
        m.sellmeier_nk(wl, 0.5, -0.01, 0.2, 0.0, 1.0, -2.0)
    text = str(info.value)
    assert text.startswith("Sellmeier: wavelength NaN nm (lambda^2 = NaN um^2) is on the short side")
    assert "and none of its C coefficients are positive, so it has no real resonance. Restrict" in text


def test_domain_check_of_an_infinite_index():
    # a zero wavelength gives l2 = 0 and s = 1 with B/(0 - C) terms: finite; a
    # huge B gives an infinite sum without a pole
    with pytest.raises(ValueError) as info:
        m.sellmeier_nk(np.array([1000.0]), 1e308, 0.5, 1e308, 0.5, 0.0, 0.0)
    assert str(info.value) == sellmeier_text(
        1000.0, "makes n^2 non-finite", f"its poles are {pole(1, 0.5)}, {pole(2, 0.5)}")


def test_domain_check_formats_c_coefficients():
    with pytest.raises(ValueError) as info:
        m.sellmeier_nk(np.array([1000.0]), 2.0, 2.0, 0.1, 0.0, 0.0, 0.0)
    assert "its poles are C1=2 um^2 (resonance at 1414.2136 nm). Restrict" in str(info.value)


LORENTZ_TABLES = [
    np.array([[4.0, 0.3, 1.2]]),
    np.array([[3.2, 0.5, 2.0], [6.0, 1.2, 0.8], [12.0, 3.0, 0.1]]),
    np.empty((0, 3)),
]


@pytest.mark.parametrize("osc", LORENTZ_TABLES)
@pytest.mark.parametrize("eps_inf", [1.0, 2.5])
def test_lorentz(osc, eps_inf):
    e = HC / WL
    close(m.lorentz_nk(WL, osc, eps_inf), np.sqrt(eps_inf + lorentz_eps(e, osc)))


def test_lorentz_extra_columns_are_ignored():
    osc = LORENTZ_TABLES[1]
    wide = np.hstack([osc, np.full((3, 2), 7.0)])
    np.testing.assert_array_equal(m.lorentz_nk(WL, wide, 1.5), m.lorentz_nk(WL, osc, 1.5))


def test_lorentz_empty_table_is_sqrt_eps_inf():
    out = m.lorentz_nk(WL, np.empty((0, 3)), -4.0)
    assert (out == 2j).all() and not np.signbit(out.real).any()


def test_lorentz_row_at_resonance_is_imaginary():
    # E = E0 exactly: the term is i f E0 / Gamma
    e0, gamma, f = 2.0, 0.25, 1.5
    out = m.lorentz_nk(np.array([HC / e0]), np.array([[e0, gamma, f]]), 0.0)
    eps = out[0] ** 2
    assert HC / (HC / e0) == e0
    assert out[0].real == out[0].imag  # sqrt of a purely imaginary eps: (s, s)
    np.testing.assert_allclose(eps.imag, f * e0 / gamma, rtol=RTOL)


@pytest.mark.parametrize("wp, g, eps_inf", [(9.0, 0.07, 1.0), (2.0, 0.5, 3.0), (15.0, 0.0, 1.0)])
def test_drude(wp, g, eps_inf):
    e = HC / WL + 1e-12
    close(m.drude_nk(WL, wp, g, eps_inf), np.sqrt(eps_inf + drude_eps(e, wp, g)))


def test_drude_without_damping_is_lossless_or_evanescent():
    wl = np.array([100.0, 2000.0])  # above and below the screened plasma energy
    out = m.drude_nk(wl, 5.0, 0.0, 1.0)
    assert out[0].imag == 0 and out[0].real > 0
    assert out[1].real == 0 and out[1].imag > 0


@pytest.mark.parametrize("osc", LORENTZ_TABLES[:2])
def test_drude_lorentz(osc):
    e = HC / WL + 1e-12  # both terms see the offset energy
    expected = np.sqrt(1.2 + drude_eps(e, 8.0, 0.1) + lorentz_eps(e, osc))
    close(m.drude_lorentz_nk(WL, 8.0, 0.1, 1.2, osc), expected)


def test_drude_lorentz_without_carriers_is_lorentz_at_offset_energy():
    osc = LORENTZ_TABLES[1]
    dl = m.drude_lorentz_nk(WL, 0.0, 0.1, 1.2, osc)
    # the Lorentz model at wavelengths whose energy carries the 1e-12 eV offset
    np.testing.assert_allclose(dl, m.lorentz_nk(WL, osc, 1.2), rtol=1e-11)


FB_ROWS = [
    np.array([[1.5, 0.1, 7.0, 13.0]]),
    np.array([[1.2, 0.05, 6.0, 9.5], [3.5, 0.02, 9.0, 21.0]]),
    np.array([[1.5, 0.1, 4.0, 4.0]]),  # 4C = B^2: the Q guard
]


@pytest.mark.parametrize("rows", FB_ROWS)
def test_fb_interband(rows):
    e = HC / WL
    close(m.fb_interband_nk(WL, 1.8, rows), fb_nk(e, rows, 1.8))


def test_fb_interband_below_the_gap_has_no_absorption():
    rows = FB_ROWS[0]
    eg = rows[0, 0]
    wl = np.array([HC / eg, HC / (eg * 0.9), 2000.0])
    assert HC / (HC / eg) == eg
    assert (m.fb_interband_nk(wl, 1.8, rows).imag == 0).all()


def test_fb_metal():
    fe = np.array([0.8, 0.3, 0.1, 99.0])  # the fourth value is ignored
    rows = FB_ROWS[1]
    e = HC / WL
    free = np.array([[0.0, 0.8, 0.3, 0.1]])  # free electrons: a term at Eg = 0
    close(m.fb_metal_nk(WL, 1.0, fe, rows), fb_nk(e, np.vstack([free, rows]), 1.0))


@pytest.mark.parametrize("a_fe", [0.0, -1.0, np.nan])
def test_fb_metal_without_free_electrons_is_interband(a_fe):
    rows = FB_ROWS[1]
    np.testing.assert_array_equal(m.fb_metal_nk(WL, 1.3, np.array([a_fe, 0.3, 0.1]), rows),
                                  m.fb_interband_nk(WL, 1.3, rows))


@pytest.mark.parametrize("call", [
    lambda wl: m.lorentz_nk(wl, np.ones((1, 2)), 1.0),
    lambda wl: m.drude_lorentz_nk(wl, 1.0, 0.1, 1.0, np.ones((2, 2))),
    lambda wl: m.fb_interband_nk(wl, 1.0, np.ones((1, 3))),
    lambda wl: m.fb_metal_nk(wl, 1.0, np.ones(3), np.ones((1, 3))),
], ids=["lorentz", "drude_lorentz", "fb_interband", "fb_metal"])
def test_too_few_columns_is_an_internal_error_once_a_row_is_read(call, raises_internal):
    with raises_internal(match="index out of bounds"):
        call(WL)
    assert call(np.empty(0)).shape == (0,)  # no wavelength, no row read


def test_short_free_electron_triple_is_an_internal_error(raises_internal):
    for wl in (WL, np.empty(0)):
        with raises_internal(match="index out of bounds"):
            m.fb_metal_nk(wl, 1.0, np.array([0.5, 0.2]), FB_ROWS[0])


def test_reversed_grid_keeps_the_order():
    out = m.lorentz_nk(WL[::-1].copy(), LORENTZ_TABLES[1], 1.5)
    np.testing.assert_array_equal(out, m.lorentz_nk(WL, LORENTZ_TABLES[1], 1.5)[::-1])


@pytest.mark.parametrize("bad", [[3], [20000, 40000], [49999], [16384, 16383]])
def test_domain_check_on_long_grids_names_the_first_bad_point(bad):
    # long grids are checked on the pool; the answer is still the first
    # offending wavelength in array order
    wl = np.linspace(1000.0, 2000.0, 50000)
    wl[bad] = [9800.0 - j * 1e-3 for j in range(len(bad))]  # all short of silica's 9.9 um pole
    with pytest.raises(ValueError) as info:
        m.sellmeier_nk(wl, *SILICA)
    first = wl[min(bad)]
    assert str(info.value).startswith(f"Sellmeier: wavelength {first:.6f} nm")

"""Mixing rules against their formulas in NumPy, their length rules and
shortcuts, Bruggeman's choice of the physical root, and eps_to_nk."""

import numpy as np
import pytest

from quorvel._quorvel import _materials as m

# The rules take powers and logarithms in polar form; NumPy's complex power
# and log agree to a few ulps.
RTOL = 1e-13
# Bruggeman's Newton iteration stops once a step is below 1e-9; converging
# quadratically, it then sits within ~1e-18 of the root, so the closed-form
# root agrees to rounding.
RTOL_ROOT = 1e-12

N_I = np.array([0.2 + 3.0j, 1.9 + 0.1j, 2.3 + 0.0j, 0.05 + 4.2j, 3.9 + 0.02j])
N_H = np.array([1.5 + 0.0j, 1.46 + 0.0j, 1.38 + 0.01j, 2.1 + 0.3j, 1.0 + 0.0j])
FRACTIONS = [0.0, 0.1, 0.37, 0.5, 0.9, 1.0]


def looyenga(ei, eh, f):
    return (f * ei ** (1 / 3) + (1 - f) * eh ** (1 / 3)) ** 3


def maxwell_garnett(ei, eh, f):
    return eh * (ei + 2 * eh + 2 * f * (ei - eh)) / (ei + 2 * eh - f * (ei - eh))


def lichtenecker(ei, eh, f):
    return np.exp(f * np.log(ei) + (1 - f) * np.log(eh))


def power_law(ei, eh, f, alpha):
    return (f * ei**alpha + (1 - f) * eh**alpha) ** (1 / alpha)


def mori_tanaka(ei, eh, f, l):
    d = ei - eh
    return eh + eh * f * d / (eh + (1 - f) * l * d)


def close(actual, expected, rtol=RTOL):
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=0)


RULES = [
    ("ema_looyenga", lambda a, b, f: m.ema_looyenga(a, b, f), looyenga),
    ("ema_maxwell_garnett", lambda a, b, f: m.ema_maxwell_garnett(a, b, f), maxwell_garnett),
    ("ema_lichtenecker", lambda a, b, f: m.ema_lichtenecker(a, b, f), lichtenecker),
    ("ema_power_law", lambda a, b, f: m.ema_power_law(a, b, f, 0.37), lambda ei, eh, f: power_law(ei, eh, f, 0.37)),
    ("ema_power_law_neg", lambda a, b, f: m.ema_power_law(a, b, f, -1.5),
     lambda ei, eh, f: power_law(ei, eh, f, -1.5)),
    ("ema_mori_tanaka", lambda a, b, f: m.ema_mori_tanaka(a, b, f, 0.12),
     lambda ei, eh, f: mori_tanaka(ei, eh, f, 0.12)),
]


@pytest.mark.parametrize("name, rule, formula", RULES, ids=[r[0] for r in RULES])
@pytest.mark.parametrize("f", FRACTIONS)
def test_rule_matches_its_formula(name, rule, formula, f):
    close(rule(N_I, N_H, f), formula(N_I**2, N_H**2, f))


@pytest.mark.parametrize("name, rule, formula", RULES, ids=[r[0] for r in RULES])
def test_rule_length_is_the_shorter_input(name, rule, formula):
    assert len(rule(N_I, N_H[:3], 0.4)) == 3
    assert len(rule(N_I[:2], N_H, 0.4)) == 2
    np.testing.assert_array_equal(rule(N_I[:2], N_H, 0.4), rule(N_I, N_H, 0.4)[:2])


@pytest.mark.parametrize("name, rule, formula", RULES, ids=[r[0] for r in RULES])
def test_equal_components_give_their_permittivity(name, rule, formula):
    close(rule(N_H, N_H, 0.3), N_H**2, rtol=1e-14)


def test_power_law_limits():
    # |alpha| < 1e-6 is the logarithmic rule itself; alpha = 1 the linear mix
    np.testing.assert_array_equal(m.ema_power_law(N_I, N_H, 0.3, 1e-7), m.ema_lichtenecker(N_I, N_H, 0.3))
    close(m.ema_power_law(N_I, N_H, 0.3, 1.0), 0.3 * N_I**2 + 0.7 * N_H**2)


# Near alpha = 0 the power mean loses digits: rounding of the inner mean
# (~1e-16) is magnified by 1/alpha in the outer power.
RTOL_SMALL_ALPHA = 1e-9


@pytest.mark.parametrize("alpha", [1e-5, -1e-5, 1e-6])
def test_power_law_is_the_power_mean_down_to_its_cutoff(alpha):
    # From |alpha| = 1e-6 on the rule is the power mean itself; its
    # logarithmic limit differs from it here by ~1e-6 relative.
    ei, eh = N_I**2, N_H**2
    close(m.ema_power_law(N_I, N_H, 0.3, alpha), power_law(ei, eh, 0.3, alpha), rtol=RTOL_SMALL_ALPHA)


def test_mori_tanaka_for_spheres_is_maxwell_garnett():
    close(m.ema_mori_tanaka(N_I, N_H, 0.3), m.ema_maxwell_garnett(N_I, N_H, 0.3))


def test_roughness_is_looyenga_at_half():
    close(m.ema_roughness(N_I, N_H), looyenga(N_I**2, N_H**2, 0.5))


def squares(n):
    """(n^2 - k^2, 2nk), as the rules square indices."""
    return (n.real * n.real - n.imag * n.imag) + 1j * (2 * n.real * n.imag)


def test_bruggeman_shortcuts_at_pure_phases():
    np.testing.assert_array_equal(m.ema_bruggeman(N_I, N_H, 0.0), squares(N_H))
    np.testing.assert_array_equal(m.ema_bruggeman(N_I, N_H, 1.0), squares(N_I))
    # a pure phase does not read the other input
    np.testing.assert_array_equal(m.ema_bruggeman(np.empty(0, complex), N_H, 0.0), squares(N_H))
    np.testing.assert_array_equal(m.ema_bruggeman(N_I, np.empty(0, complex), 1.0), squares(N_I))


def test_bruggeman_lengths(raises_internal):
    assert len(m.ema_bruggeman(N_I[:3], N_H, 0.5)) == 3
    with raises_internal(match="index out of bounds"):
        m.ema_bruggeman(N_I, N_H[:3], 0.5)


def newton(ei, eh, f, max_iter=100, tol=1e-9):
    """The rule's Newton iteration from the mean, written out in Python."""
    e = (ei + eh) / 2
    for _ in range(max_iter):
        di, dh = ei + 2 * e, eh + 2 * e
        F = f * (ei - e) / di + (1 - f) * (eh - e) / dh
        dF = f * (-3 * ei) / di**2 + (1 - f) * (-3 * eh) / dh**2 + 1e-15
        step = -F / dF
        e = e + step
        if abs(step) ** 2 < tol**2:
            break
    return e


def physical_root(ei, eh, f):
    """Root of 2 e^2 - b e - ei eh = 0 with Im >= 0 (of two real roots the positive one)."""
    b = (3 * f - 1) * ei + (2 - 3 * f) * eh
    r = np.roots([2, -b, -ei * eh])
    up = r[r.imag >= 0]
    return up[np.argmax(up.real)] if len(up) else r[np.argmax(r.imag)]


def residual(e, ei, eh, f):
    return f * (ei - e) / (ei + 2 * e) + (1 - f) * (eh - e) / (eh + 2 * e)


def runs_away(plain, ei, eh, f):
    # F -> -1/2 and F' -> 1e-15 far from the roots: each step adds ~5e14
    return abs(plain.real) > 1e16


def settles_on_gain_root(plain, ei, eh, f):
    return plain.imag < 0 and abs(residual(plain, ei, eh, f)) < 1e-12


def stalls_off_the_roots(plain, ei, eh, f):
    # real iterates for lossless components whose roots are a complex pair:
    # stuck at a pole of F (ei + 2e = 0), where the steps become tiny
    return plain.imag == 0 and abs(plain) < 1e3 and abs(residual(plain, ei, eh, f)) > 1e10


# Where Newton from the mean fails, by running away (metal-like inclusions,
# after 100 steps the real part is near 5e16), by settling on the other root
# of the quadratic, the one with Im < 0 (gain; absorbing inclusions in a lossy
# host), or by stalling away from both roots, the physical root is returned.
MENDED = [
    (0.2 + 3.0j, 1.5 + 0.0j, 0.5, runs_away),
    (2.071695417566014 + 5.702782177955612j, 1.2883192254392675 + 0.47432472356862193j, 0.319, runs_away),
    (0.35448104357712806 + 2.930695362513143j, 1.4256619906806687 + 0.06634814877339362j, 0.506, runs_away),
    (3.861622588719956 + 2.409817343331105j, 1.5904685113253916 + 0.4234991853168648j, 0.139, runs_away),
    (0.4 + 4.0j, 1.6 + 0.4j, 0.4, settles_on_gain_root),
    (1.0 + 8.0j, 1.6 + 0.4j, 0.4, settles_on_gain_root),
    (0.2 + 4.0j, 1.6 + 0.4j, 0.45, settles_on_gain_root),
    (0.7071067811865476j, 1.0 + 0.0j, 0.33, stalls_off_the_roots),
    (0.7071067811865476j, 1.0 + 0.0j, 0.95, stalls_off_the_roots),
]


@pytest.mark.parametrize("n_i, n_h, f, failure", MENDED)
def test_bruggeman_returns_the_physical_root_where_newton_fails(n_i, n_h, f, failure):
    ei, eh = n_i**2, n_h**2
    assert failure(newton(ei, eh, f), ei, eh, f)  # what the plain iteration gives
    out = m.ema_bruggeman(np.array([n_i]), np.array([n_h]), f)[0]
    root = physical_root(ei, eh, f)
    assert out.imag > 0
    np.testing.assert_allclose(out, root, rtol=RTOL_ROOT)
    assert abs(residual(out, ei, eh, f)) < 1e-14


CONVERGING = [
    (0.2 + 3.0j, 1.5 + 0.0j, 0.8),
    (1.9 + 0.1j, 1.46 + 0.0j, 0.3),
    (2.3 + 0.0j, 1.0 + 0.0j, 0.5),  # lossless: the positive real root
    (0.05 + 4.2j, 2.1 + 0.3j, 0.9),
]


@pytest.mark.parametrize("n_i, n_h, f", CONVERGING)
def test_bruggeman_keeps_newtons_value_where_it_converges(n_i, n_h, f):
    ei, eh = n_i**2, n_h**2
    out = m.ema_bruggeman(np.array([n_i]), np.array([n_h]), f)[0]
    np.testing.assert_allclose(out, newton(ei, eh, f), rtol=RTOL_ROOT)
    np.testing.assert_allclose(out, physical_root(ei, eh, f), rtol=RTOL_ROOT)
    # converged: more iterations or a tighter tolerance change nothing
    again = m.ema_bruggeman(np.array([n_i]), np.array([n_h]), f, max_iter=1000, tol=1e-9)[0]
    assert again == out


# Lossless components (k = 0, or n = 0 for an undamped metal) give a
# quadratic with two real roots. The physical one is the limit of the Im > 0
# root as a small loss is added. Newton's value is kept where it converges to
# that root (both metals: a negative permittivity, not the larger, positive
# root) and replaced where it runs away or converges to the other root.
LOSSLESS = [
    (3.0j, 1.0, 0.05, "runs away"),
    (3.0j, 1.0, 0.66, "kept"),
    (3.0j, 1.5, 0.9, "kept"),
    (3.0j, 2.0j, 0.5, "kept"),
    (1.0j, 2.0j, 0.2, "kept"),
    (1.5, 2.0j, 0.05, "kept"),
    (2.3, 1.0, 0.5, "kept"),
    (2.5, 1.0, 0.1, "negative root"),  # n = 2.5 in air: Newton ends at eps = -2.56
]
# Moving a root by a loss of 1e-12 shifts it by about that much.
RTOL_LOSS_LIMIT = 1e-9


def lossy_limit(ei, eh, f, loss=1e-12):
    """The real root nearest the Im > 0 root of the equation with a small loss in both components."""
    real_roots = np.roots([2, -((3 * f - 1) * ei + (2 - 3 * f) * eh), -ei * eh])
    assert (real_roots.imag == 0).all()
    lossy = np.roots([2, -((3 * f - 1) * (ei + 1j * loss) + (2 - 3 * f) * (eh + 1j * loss)),
                      -(ei + 1j * loss) * (eh + 1j * loss)])
    up = lossy[np.argmax(lossy.imag)]
    return real_roots[np.argmin(np.abs(real_roots - up))].real


@pytest.mark.parametrize("n_i, n_h, f, newton_does", LOSSLESS)
def test_bruggeman_lossless_components_take_the_lossless_limit(n_i, n_h, f, newton_does):
    n_i, n_h = np.array([n_i], complex), np.array([n_h], complex)
    ei, eh = squares(n_i)[0], squares(n_h)[0]
    assert ei.imag == 0 and eh.imag == 0
    out = m.ema_bruggeman(n_i, n_h, f)[0]
    limit = lossy_limit(ei.real, eh.real, f)
    assert out.imag == 0
    np.testing.assert_allclose(out.real, limit, rtol=RTOL_LOSS_LIMIT)
    plain = newton(ei, eh, f)
    if newton_does == "kept":
        np.testing.assert_allclose(out, plain, rtol=RTOL_ROOT)
    elif newton_does == "runs away":
        assert abs(plain) > 1e16
    else:
        assert abs(residual(plain, ei, eh, f)) < 1e-12 and plain.real < 0 < limit


# max_iter = 0 takes no step, so it returns the starting mean as it is, also
# where that mean lies nearer the unphysical root (the last four pairs).
@pytest.mark.parametrize("n_i, n_h, f", [
    (N_I[1:3], N_H[1:3], 0.3),
    (np.array([0.2 + 3.0j]), np.array([1.5 + 0.0j]), 0.9),
    (np.array([0.2 + 3.0j]), np.array([1.5 + 0.0j]), 0.95),
    (np.array([0.1 + 2.0j]), np.array([2.0 + 0.0j]), 0.05),
    (np.array([2.0 + 6.0j]), np.array([2.0 + 0.0j]), 0.95),
])
def test_bruggeman_without_iterations_returns_the_mean(n_i, n_h, f):
    np.testing.assert_array_equal(m.ema_bruggeman(n_i, n_h, f, max_iter=0), (squares(n_i) + squares(n_h)) / 2)


def test_bruggeman_equal_components_stay_put():
    np.testing.assert_array_equal(m.ema_bruggeman(N_H, N_H, 0.4), squares(N_H))


@pytest.mark.parametrize("eps, nk", [
    (-4.0 + 0.0j, 0.0 + 2.0j),
    (complex(-4.0, -0.0), complex(0.0, -2.0)),
    (4.0 + 0.0j, 2.0 + 0.0j),
    (0.0 + 2.0j, 1.0 + 1.0j),
    (0.0 - 2.0j, 1.0 - 1.0j),
])
def test_eps_to_nk_branch(eps, nk):
    out = m.eps_to_nk(np.array([eps]))[0]
    assert out == nk
    assert np.signbit(out.imag) == np.signbit(nk.imag)


def test_eps_to_nk_is_the_principal_root():
    rng = np.random.default_rng(5)
    eps = rng.normal(size=200) * 10 + 1j * rng.normal(size=200) * 10
    out = m.eps_to_nk(eps)
    close(out, np.sqrt(eps), rtol=1e-14)
    assert (out.real >= 0).all()
    assert (np.sign(out.imag) == np.sign(eps.imag)).all()

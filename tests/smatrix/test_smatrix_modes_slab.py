"""Guided modes of dielectric slab waveguides against the slab dispersion equation.

Expected mode indices come from the textbook transverse-resonance condition of a
slab (core n1, thickness d, claddings n2 above and n3 below), solved in the test
with scipy.optimize.brentq; the expected TE field is the closed-form slab mode
(cosine in the core, exponentials in the claddings).
"""

import math

import numpy as np
import pytest
from scipy.optimize import brentq

from quorvel import _quorvel

sm = _quorvel._smatrix

LAM = 633.0
CORE_N, CORE_D = 2.0, 300.0
# Nelder-Mead stops once the simplex perimeter is below 1e-9, so the refined
# index sits within about that distance of the pole.
ATOL_MODE = 2e-9
# The profile is taken at the dispersion equation's root, a pole of r to the
# last bit, where the unit incident wave that drives the field is negligible
# next to the mode; what is left is rounding in the tables of the stack.
ATOL_FIELD = 1e-11

SLABS = {
    # name: (upper cladding = ambient, lower cladding = substrate)
    "symmetric": (1.45, 1.45),
    "asymmetric": (1.0, 1.45),
}


def slab_mode_indices(n1, n2, n3, d, lam, pol):
    """All guided-mode indices of the slab, highest first, from
    k0 d kappa = m pi + atan(c2 g2 / kappa) + atan(c3 g3 / kappa),
    with c = 1 for TE and (n1 / n_clad)^2 for TM."""
    k0 = 2 * math.pi / lam
    c2 = (n1 / n2) ** 2 if pol else 1.0
    c3 = (n1 / n3) ** 2 if pol else 1.0

    def resonance(beta, m):
        kappa = math.sqrt(n1 * n1 - beta * beta)
        g2 = math.sqrt(beta * beta - n2 * n2)
        g3 = math.sqrt(beta * beta - n3 * n3)
        return k0 * d * kappa - m * math.pi - math.atan(c2 * g2 / kappa) - math.atan(c3 * g3 / kappa)

    lo, hi = max(n2, n3) * (1 + 1e-13), n1 * (1 - 1e-13)
    modes, m = [], 0
    while resonance(lo, m) > 0:
        modes.append(brentq(resonance, lo, hi, args=(m,), xtol=1e-15, rtol=4 * np.finfo(float).eps))
        m += 1
    return modes


def te_mode_field(z_core, beta, n1, n2, n3, d, lam):
    """|E| of the TE slab mode at depths measured from the core's top face
    (negative above the core), unnormalised."""
    k0 = 2 * math.pi / lam
    h = k0 * math.sqrt(n1 * n1 - beta * beta)
    g2 = k0 * math.sqrt(beta * beta - n2 * n2)
    g3 = k0 * math.sqrt(beta * beta - n3 * n3)
    phi = math.atan(g2 / h)
    z = np.asarray(z_core)
    return np.abs(
        np.where(
            z < 0,
            math.cos(phi) * np.exp(g2 * z),
            np.where(z > d, np.cos(h * d - phi) * np.exp(-g3 * (z - d)), np.cos(h * z - phi)),
        )
    )


def stack(upper, lower):
    n = np.array([upper, CORE_N, lower], dtype=complex)
    return n, np.array([0.0, CORE_D, 0.0]), np.zeros(3, np.int32), np.zeros(3)


def test_oracle_matches_quoted_indices():
    # The quoted asymmetric-slab values: TE0 about 1.8643, TE1 about 1.4758.
    te = slab_mode_indices(CORE_N, 1.0, 1.45, CORE_D, LAM, 0)
    assert len(te) == 2
    assert te[0] == pytest.approx(1.8643, abs=1e-4) and te[1] == pytest.approx(1.4758, abs=1e-4)


@pytest.mark.parametrize("slab", SLABS)
@pytest.mark.parametrize("pol", [0, 1], ids=["TE", "TM"])
def test_scan_minima_refine_finds_every_guided_mode(slab, pol):
    upper, lower = SLABS[slab]
    expected = slab_mode_indices(CORE_N, upper, lower, CORE_D, LAM, pol)
    arrays = stack(upper, lower)
    re, im, land = sm.scan_landscape(*arrays, LAM, pol, 1.0, 2.1, -0.1, 0.1, 221, 41)
    minima = sm.find_local_minima(land, re, im, 0.1)
    refined = sorted((sm.nelder_mead(*arrays, LAM, pol, m, 1e-3, 1e-9, 200) for m in minima), reverse=True)
    assert len(refined) == len(expected), f"minima {minima}, expected {expected}"
    for (x, y, value), beta in zip(refined, expected):
        assert x == pytest.approx(beta, abs=ATOL_MODE)
        assert abs(y) < ATOL_MODE
        assert value < 1e-16  # a pole: |r| above 1e8


@pytest.mark.parametrize("slab", SLABS)
def test_te_profile_matches_the_slab_mode(slab):
    # Cladding films of the ambient's and the substrate's index around the
    # core leave the guide unchanged but put the evanescent tails on the
    # sampled depth range.
    upper, lower = SLABS[slab]
    clad = 500.0
    n = np.array([upper, upper, CORE_N, lower, lower], dtype=complex)
    d = np.array([0.0, clad, CORE_D, clad, 0.0])
    rt, rv = np.zeros(5, np.int32), np.zeros(5)
    for beta in slab_mode_indices(CORE_N, upper, lower, CORE_D, LAM, 0):
        z, field, tops, bottoms, index = sm.field_profile(n, d, rt, rv, LAM, beta, 0, 100)
        assert tops == [0.0, clad, clad + CORE_D] and bottoms == [clad, clad + CORE_D, 2 * clad + CORE_D]
        assert index == [upper, CORE_N, lower]
        z, field = np.array(z), np.array(field)
        expected = te_mode_field(z - clad, beta, CORE_N, upper, lower, CORE_D, LAM)
        np.testing.assert_allclose(field, expected / expected.max(), rtol=0, atol=ATOL_FIELD, err_msg=f"beta {beta}")


def test_te_field_continuous_and_decaying_in_claddings():
    upper, lower = SLABS["asymmetric"]
    clad = 400.0
    n = np.array([upper, upper, CORE_N, lower, lower], dtype=complex)
    d = np.array([0.0, clad, CORE_D, clad, 0.0])
    rt, rv = np.zeros(5, np.int32), np.zeros(5)
    beta = slab_mode_indices(CORE_N, upper, lower, CORE_D, LAM, 0)[0]
    x, y, _ = sm.nelder_mead(n, d, rt, rv, LAM, 0, (beta - 1e-3, 0.0), 1e-3, 1e-9, 200)
    ppl = 40
    z, field, *_ = sm.field_profile(n, d, rt, rv, LAM, complex(x, y), 0, ppl)
    field = np.array(field).reshape(3, ppl + 1)
    # Each interface is sampled twice, once from either side.
    np.testing.assert_allclose(field[:-1, -1], field[1:, 0], rtol=1e-12)
    # Evanescent in both claddings: rising toward the core above it, falling below it.
    assert np.all(np.diff(field[0]) > 0) and np.all(np.diff(field[2]) < 0)
    k0 = 2 * math.pi / LAM
    for row, n_clad in ((field[0], upper), (field[2], lower)):
        gamma = k0 * math.sqrt(beta * beta - n_clad * n_clad)
        ratio = min(row[0], row[-1]) / max(row[0], row[-1])
        assert ratio == pytest.approx(math.exp(-gamma * clad), rel=1e-6)


@pytest.mark.parametrize("slab", SLABS)
@pytest.mark.parametrize("pol", [0, 1], ids=["TE", "TM"])
def test_find_eigenmodes_of_a_solver(slab, pol):
    upper, lower = SLABS[slab]
    expected = slab_mode_indices(CORE_N, upper, lower, CORE_D, LAM, pol)
    n, d, _, _ = stack(upper, lower)
    solver = sm.Solver(np.array([600.0, LAM, 700.0]), np.array([0.0]), n, 3, d)
    # The default 200 x 200 scan; two minima may refine onto one mode. The
    # imaginary range is not symmetric about 0: a lossless guide's landscape
    # is mirror-symmetric in Im n_eff, and two equal rows around the real axis
    # would disqualify each other's points (a minimum must be strict).
    modes = solver.find_eigenmodes((1.0, 2.1), (-0.02, 0.03), pol=pol, wavelength=630.0)
    found = sorted({round(m.real, 6) for m in modes}, reverse=True)
    assert found == pytest.approx(expected, abs=1e-6)
    for m in modes:
        beta = min(expected, key=lambda b: abs(b - m.real))
        assert m.real == pytest.approx(beta, abs=ATOL_MODE) and abs(m.imag) < ATOL_MODE

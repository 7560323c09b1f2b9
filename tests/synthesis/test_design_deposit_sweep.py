"""Deposits (thickness derivatives of Rs, Rp, Ts, Tp) on the stacks where the
sweep's general interface sections and guards matter: rough interfaces (whose
sections are not Fresnel-symmetric), total internal reflection in the
substrate (no transmitted flux), an absorbing ambient (complex tangential
index) and a strongly absorbing film, each against central differences of
the simulated curves; and the same stacks through a refinement's analytic
Jacobian, which keeps the thickness-independent media between fills."""

import numpy as np
import pytest

from design_rows import context, row, spectral_doc, stack
from quorvel import _testhooks as th

# Central differences with h = 1e-4 nm: truncation ~h^2 R''' and rounding
# ~eps/h, both far below this on curves of order 1.
ATOL_FD = 1e-9
# The analytic Jacobian against its own central differences (see
# test_design_jacobian.py): truncation near 1e-9 of the largest entry.
RTOL_ANALYTIC = 1e-6

WL = np.array([430.0, 520.0, 610.0, 690.0])
H = 1e-4


def nk(value):
    return np.full(WL.size, complex(value), dtype=np.complex128)


def rough_stack():
    films = [row("H", nk(2.3 + 0.01j), 70.0, rough_type=1, rough_val=2.0),
             row("L", nk(1.46), 110.0, rough_type=2, rough_val=1.5),
             row("M", nk(1.8), 35.0, rough_type=5, rough_val=3.0)]
    s = stack(films, n_w=WL.size)
    s["substrate"] = row("glass", nk(1.52), n_w=WL.size, rough_type=3, rough_val=1.0, optimize=False, needle=False)
    return s


def tir_stack():
    # From glass into air: beyond the critical angle (41.1 degrees) the
    # substrate carries no flux.
    films = [row("H", nk(2.1), 60.0), row("L", nk(1.38), 95.0)]
    return stack(films, n_w=WL.size, ambient=1.52, substrate=1.0)


def absorbing_stack():
    films = [row("metal", nk(0.2 + 3.0j), 25.0), row("L", nk(1.46), 90.0), row("H", nk(2.2 + 0.5j), 60.0)]
    return stack(films, n_w=WL.size, ambient=1.33 + 0.01j)


STACKS = {"rough": rough_stack, "tir": tir_stack, "absorbing": absorbing_stack}
ANGLES = [0.0, 30.0, 50.0, 65.0]


def rs_doc(angle=50.0):
    return spectral_doc([(WL, [0.2] * WL.size, [0.05] * WL.size, angle, "u", "R"),
                         (WL, [0.3] * WL.size, [0.05] * WL.size, angle, "u", "T")])


def moved(make, film, dd):
    s = make()
    f = s["films"][film]
    s["films"][film] = f[:2] + (f[2] + dd,) + f[3:]
    return s


@pytest.mark.parametrize("name", sorted(STACKS))
def test_deposits_are_thickness_derivatives(name):
    make = STACKS[name]
    ctx = context(WL, ANGLES, rs_doc())
    n_films = len(make()["films"])
    out = th.design_simulate(make(), ctx, list(range(n_films)))
    for film in range(n_films):
        a = th.design_simulate(moved(make, film, H), ctx)
        b = th.design_simulate(moved(make, film, -H), ctx)
        for curve in ["Rs", "Rp", "Ts", "Tp"]:
            fd = (a[curve] - b[curve]) / (2 * H)
            np.testing.assert_allclose(out["d" + curve][:, film], fd, atol=ATOL_FD, err_msg=f"{name} {curve} {film}")
    if name == "tir":
        # Beyond the critical angle nothing is transmitted, so nothing changes.
        beyond = slice(2 * WL.size, 4 * WL.size)
        assert np.all(out["Ts"][beyond] == 0) and np.all(out["dTs"][beyond] == 0)


# Targets at 30 degrees: inside the critical angle of "tir", where its
# curves still depend on the thicknesses.
@pytest.mark.parametrize("angle", [0.0, 30.0])
@pytest.mark.parametrize("name", sorted(STACKS))
def test_refinement_jacobian_on_the_same_stacks(name, angle):
    x, r, fd, an = th.design_jacobian(STACKS[name](), context(WL, ANGLES, rs_doc(angle)))
    assert an is not None and an.shape == fd.shape == (r.size, x.size)
    scale = np.max(np.abs(fd))
    assert scale > 0
    np.testing.assert_allclose(an, fd, rtol=0, atol=RTOL_ANALYTIC * scale, err_msg=name)

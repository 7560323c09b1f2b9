import math

import numpy as np
import pytest
import tmm


@pytest.fixture(scope="session")
def assert_rt_matches_tmm():
    """R and T of a solver result (angles x wavelengths) against tmm's coherent
    transfer matrices: `index_at(j, lam)` gives the stack's indices at
    wavelength j, `d` its thicknesses (inf for the half-spaces)."""
    def check(got, index_at, d, grid, angles, rtol):
        for j, lam in enumerate(grid):
            n = index_at(j, lam)
            for i, ang in enumerate(angles):
                for pol in ("s", "p"):
                    ref = tmm.coh_tmm(pol, n, d, math.radians(ang), lam)
                    np.testing.assert_allclose([got["R" + pol][i, j], got["T" + pol][i, j]], [ref["R"], ref["T"]],
                                               rtol=rtol, atol=1e-14, err_msg=f"{pol} {lam} {ang}")
    return check

"""Scan sites of a needle pass (which films get sites, at which depths, with
which offsets), the bound on their number, and the needle pass scan's input
checks and trivial results."""

import numpy as np
import pytest

from quorvel import _testhooks as hooks

WL = np.array([500.0, 600.0])
ANGLES = np.array([0.0])
N_ROW = np.array([1.0, 2.1, 1.45, 1.52], complex)
D = np.array([0.0, 40.0, 70.0, 0.0])
SPEC = ([(0.0, "Rs")], [(0, [500.0, 600.0], [0.0, 0.0], [0.1, 0.1], "e", "linear", 1.0, None, False, None, 1.0,
                         None, False)])


@pytest.mark.parametrize(
    "thicknesses, needle, spans, step, film, depth, z",
    [
        # 10 and 10.5 nm get 2, 4, 6, 8; 3.9 nm (m = 1) none.
        ([10.0, 10.5, 3.9], None, None, 2.0, [0] * 4 + [1] * 4, [2, 4, 6, 8] * 2, [2, 4, 6, 8, 12, 14, 16, 18]),
        # Offsets include films without sites and of zero thickness.
        ([3.0, 0.0, 5.0, 6.0], [1, 1, 0, 1], None, 2.0, [3, 3], [2, 4], [10, 12]),
        # A NaN thickness gets no site and its NaN offset carries on.
        ([6.0, float("nan")], None, None, 2.0, [0, 0], [2, 4], [2, 4]),
        # Span of a slice row plus two bulk rows: no sites; slice plus one bulk
        # row qualifies (sites in its bulk row only).
        ([4.0, 6.0, 6.0, 4.0, 6.0], None, [(0, 3, 1), (3, 5, 4)], 2.0, [3, 4, 4], [2, 2, 4], [18, 22, 24]),
        # Rows beyond the last span skip the span test.
        ([6.0, 6.0], None, [(0, 1, 0)], 3.0, [0, 1], [3, 3], [3, 9]),
        # Every film thinner than twice the step: nothing.
        ([3.9, 1.0], None, None, 2.0, [], [], []),
    ],
)
def test_sites(thicknesses, needle, spans, step, film, depth, z):
    f, d, zz = hooks.needle_scan_sites(thicknesses, needle, spans, step)
    np.testing.assert_array_equal(f, film)
    np.testing.assert_allclose(d, depth)
    np.testing.assert_allclose(zz, z)


def test_site_count_is_bounded_before_anything_is_allocated():
    # 1 mm of film at 1e-6 nm steps would be 1e12 sites.
    with pytest.raises(ValueError, match=r"^needle scan would need more than 1000000 sites at scan_step_nm = 0.000001; use a larger scan step$"):
        hooks.needle_scan_sites([1e6], None, None, 1e-6)
    # A huge count that saturates 32 bits in several films overflows no sum.
    with pytest.raises(ValueError, match="more than 1000000 sites"):
        hooks.needle_scan_sites([1e300] * 5, None, None, 1.0)


@pytest.mark.parametrize("thicknesses, sites", [
    ([1_000_001.0], 1_000_000),            # one film, m - 1 sites
    ([500_001.0, 500_001.0], 1_000_000),   # the bound holds for the sum
    ([1_000_002.0], None),
    ([500_001.0, 500_002.0], None),
])
def test_site_count_bound_is_inclusive(thicknesses, sites):
    if sites is None:
        with pytest.raises(ValueError, match=r"^needle scan would need more than 1000000 sites at scan_step_nm = 1; "):
            hooks.needle_scan_sites(thicknesses, None, None, 1.0)
        return
    f, d, z = hooks.needle_scan_sites(thicknesses, None, None, 1.0)
    assert f.size == d.size == z.size == sites
    assert (d[0], d[-1], z[-1]) == (1.0, thicknesses[-1] - 1.0, sum(thicknesses) - 1.0)


def scan(**kw):
    args = dict(n=np.tile(N_ROW, (WL.size, 1)), d=D, wavelengths=WL, angles=ANGLES, spec=SPEC,
                seed=np.full(WL.size, 1.38 + 0j), step=5.0)
    args.update(kw)
    return hooks.needle_scan(**args)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(wavelengths=np.array([]), n=np.zeros((0, 4), complex), seed=np.zeros(0, complex)),
         "needle targets need a non-empty angle and wavelength grid"),
        (dict(n=np.tile(N_ROW, (3, 1))), "n_stack_cache layout mismatch"),
        (dict(rough_types=[0, 0, 0]), "per-layer array length mismatch"),
        (dict(seed=np.full(3, 1.38 + 0j)), "needle_n_per_wav must have one index per wavelength"),
        (dict(calc_s=False, calc_p=False), "no polarization branch enabled"),
    ],
)
def test_scan_input_checks(change, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        scan(**change)


def test_zero_weights_give_zero_and_no_sites_give_nothing():
    empty_spec = ([], [])
    (film, _, _), p, gain = scan(spec=empty_spec)
    assert film.size > 0
    np.testing.assert_array_equal(p, 0.0)
    assert gain == 0.0
    # No film reaches twice the step: an empty result, even with both
    # polarisations switched off.
    (film, _, _), p, _ = scan(step=50.0, calc_s=False, calc_p=False)
    assert film.size == 0 and p.size == 0


def test_s_and_p_halves_add_up():
    (_, _, _), both, _ = scan(angles=np.array([40.0]))
    (_, _, _), s_only, _ = scan(angles=np.array([40.0]), calc_p=False)
    (_, _, _), p_only, _ = scan(angles=np.array([40.0]), calc_s=False)
    # The Rs demand reaches only the s polarisation.
    np.testing.assert_array_equal(p_only, 0.0)
    np.testing.assert_allclose(both, s_only, rtol=1e-15)
    assert np.max(np.abs(both)) > 0


def test_one_cpu_gives_the_same_bits():
    """The pool is sized from the CPUs the process may use: a child pinned to
    one CPU sums the points on one thread and must give the same bits."""
    import os
    import pickle
    import subprocess
    import sys

    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs to compare against one")
    wl = np.linspace(420.0, 680.0, 37)
    angles = np.array([0.0, 35.0, 60.0])
    spec = ([(0.0, "Ru"), (35.0, "Tp"), (60.0, "Rs")],
            [(k, list(wl), [0.1] * wl.size, [0.05] * wl.size, "e", "linear", 1.0, None, False, None, 1.0, None, False)
             for k in range(3)])
    args = dict(n=np.tile(N_ROW, (wl.size, 1)), d=D, wavelengths=wl, angles=angles, spec=spec,
                seed=np.full(wl.size, 1.38 + 0j), step=1.0)
    here = hooks.needle_scan(**args)[1]
    code = ("import os, pickle, sys\n"
            "os.sched_setaffinity(0, {0})\n"
            "from quorvel import _testhooks as h\n"
            "a = pickle.loads(sys.stdin.buffer.read())\n"
            "sys.stdout.buffer.write(pickle.dumps(h.needle_scan(**a)[1]))\n")
    res = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(args), capture_output=True,
                         env=os.environ.copy(), timeout=300)
    assert res.returncode == 0, res.stderr.decode()
    np.testing.assert_array_equal(pickle.loads(res.stdout), here)

"""Serial and pool paths give the same bits: every element-wise operation runs
on the calling thread up to 4095 elements and on the worker pool from 4096,
so a long array must equal the concatenation of its pieces computed one by
one on the serial path."""

import numpy as np
import pytest

from quorvel._quorvel import _materials as m

LOR = np.array([[3.2, 0.5, 2.0], [6.0, 1.2, 0.8]])
FB = np.array([[1.2, 0.05, 6.0, 9.5], [3.5, 0.02, 9.0, 21.0]])

# Each entry maps an input array (wavelengths, or complex indices for the
# mixing rules) to the function's result.
WAVELENGTH_FUNCTIONS = {
    "cauchy_nk": lambda w: m.cauchy_nk(w, 1.45, 0.004, 1e-4),
    "cauchy_urbach_nk": lambda w: m.cauchy_urbach_nk(w, 1.45, 0.004, 1e-4, 1e6, 0.05, 400.0),
    "sellmeier_nk": lambda w: m.sellmeier_nk(w, 0.6961663, 0.00467914826, 0.4079426, 0.0135120631, 0.8974794,
                                             97.9340025),
    "sellmeier_urbach_nk": lambda w: m.sellmeier_urbach_nk(w, 0.6961663, 0.00467914826, 0.4079426, 0.0135120631,
                                                           0.8974794, 97.9340025, 1e6, 0.05, 400.0),
    "lorentz_nk": lambda w: m.lorentz_nk(w, LOR, 1.8),
    "drude_nk": lambda w: m.drude_nk(w, 9.0, 0.07, 1.0),
    "drude_lorentz_nk": lambda w: m.drude_lorentz_nk(w, 9.0, 0.07, 1.0, LOR),
    "fb_interband_nk": lambda w: m.fb_interband_nk(w, 1.8, FB),
    "fb_metal_nk": lambda w: m.fb_metal_nk(w, 1.0, np.array([0.5, 0.2, 0.3]), FB),
    "tauc_lorentz_nk": lambda w: m.tauc_lorentz_nk(w, 1.2, np.array([[100.0, 3.6, 2.4]]), 1.0),
    "cody_lorentz_nk": lambda w: m.cody_lorentz_nk(w, 1.6, 1.8, 0.05, np.array([[3.6, 40.0, 2.4, 1.0]]), 1.0),
    "ubf_nk": lambda w: m.ubf_nk(w, np.array([[1.6, 3.6, 10.0, 60.0, 2.4, 1.3]]), 1.0),
    "table_nk": lambda w: m.table_nk(w, np.array([300.0, 700.0, 1200.0]), np.array([1.6, 1.5, 1.45]),
                                     np.array([0.1, 0.0, 0.01])),
    "konstant_nk": lambda w: m.konstant_nk(w, 1.5, 0.1),
}

# Mixing functions of (inclusion, host) arrays of equal length.
MIXING_FUNCTIONS = {
    "ema_bruggeman": lambda ni, nh: m.ema_bruggeman(ni, nh, 0.37),
    # metal-like inclusions where the plain iteration runs away
    "ema_bruggeman_diverging": lambda ni, nh: m.ema_bruggeman(ni * 0.3 + 3j, nh, 0.5),
    "ema_looyenga": lambda ni, nh: m.ema_looyenga(ni, nh, 0.37),
    "ema_power_law": lambda ni, nh: m.ema_power_law(ni, nh, 0.37, 0.7),
    "eps_to_nk": lambda ni, nh: m.eps_to_nk(ni * ni - 2.0),
}


def wavelengths(n):
    return np.linspace(200.0, 2500.0, n)


def indices(n):
    return np.linspace(1.2, 3.5, n) + 1j * np.linspace(0.0, 2.0, n)


def pieces(fn, x, size):
    return np.concatenate([fn(x[i:i + size]) for i in range(0, len(x), size)])


def assert_same_bits(a, b):
    assert a.shape == b.shape
    np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("n", [4095, 4096, 10001])
@pytest.mark.parametrize("name", sorted(WAVELENGTH_FUNCTIONS))
def test_wavelength_functions(name, n):
    fn = WAVELENGTH_FUNCTIONS[name]
    w = wavelengths(n)
    assert_same_bits(fn(w), pieces(fn, w, 1000))


@pytest.mark.parametrize("n", [4095, 4096, 10001])
@pytest.mark.parametrize("name", sorted(MIXING_FUNCTIONS))
def test_mixing_functions(name, n):
    fn = MIXING_FUNCTIONS[name]
    ni, nh = indices(n), np.linspace(1.3, 1.7, n) + 0.01j
    parts = [fn(ni[i:i + 1000], nh[i:i + 1000]) for i in range(0, n, 1000)]
    assert_same_bits(fn(ni, nh), np.concatenate(parts))


# (function of one input array, the input of a given length)
CONCURRENT = {
    "tauc_lorentz_nk": (WAVELENGTH_FUNCTIONS["tauc_lorentz_nk"], wavelengths),
    "ubf_nk": (WAVELENGTH_FUNCTIONS["ubf_nk"], wavelengths),
    "sellmeier_nk": (WAVELENGTH_FUNCTIONS["sellmeier_nk"], wavelengths),
    "ema_bruggeman": (lambda n: MIXING_FUNCTIONS["ema_bruggeman_diverging"](n, n[::-1].copy()), indices),
}


@pytest.mark.parametrize("name", sorted(CONCURRENT))
def test_concurrent_calls_from_python_threads(name):
    # The functions release the interpreter lock; calls running at the same
    # time (sharing the Kramers-Kronig FFT plan and the pool) must not
    # disturb each other. Lengths on both sides of the pool threshold.
    from concurrent.futures import ThreadPoolExecutor

    call, make = CONCURRENT[name]
    inputs = [make(3000), make(5000)]
    expected = [call(x) for x in inputs]
    with ThreadPoolExecutor(max_workers=8) as ex:
        results = list(ex.map(call, [inputs[i % 2] for i in range(32)]))
    for i, r in enumerate(results):
        assert_same_bits(r, expected[i % 2])


@pytest.mark.parametrize("n,pooled", [(1, False), (4095, False), (4096, True), (10000, True)])
def test_serial_up_to_4095_points_pool_from_4096(n, pooled):
    # The worker slot of every point: -1 on the calling thread (serial path),
    # a slot of the pool otherwise (the caller joins the pool there too).
    from quorvel import _testhooks

    slots = _testhooks.materials_map_slots(n)
    assert len(slots) == n
    assert bool((slots >= 0).all()) == pooled and bool((slots < 0).all()) == (not pooled)

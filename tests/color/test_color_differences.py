"""The five colour differences: the published CIEDE2000 test data, colour-
science for every metric, closed forms for the asymmetric weights, the
broadcasting rule, and the pool path bit-identical to the serial one."""

import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

from quorvel._quorvel import _color as C

# Same formulas evaluated in a different order: agreement to rounding.
RTOL = 1e-12
# The published CIEDE2000 differences are given to four decimals.
ATOL_PUBLISHED = 5e-5

# Sharma, Wu, Dalal, "The CIEDE2000 color-difference formula: implementation
# notes, supplementary test data, and mathematical observations", Color Res.
# Appl. 30 (2005) 21-30, Table 1: L1, a1, b1, L2, a2, b2, dE00.
SHARMA = [
    (50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425),
    (50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615),
    (50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412),
    (50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669),
    (50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461),
    (50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065),
    (50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492),
    (50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977),
    (50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030),
    (50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000),
    (60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644),
    (63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630),
    (61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731),
    (35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645),
    (22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373),
    (36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146),
    (90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441),
    (90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381),
    (6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377),
    (2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082),
]


def test_ciede2000_reproduces_sharma_table():
    data = np.array(SHARMA)
    lab1, lab2 = np.ascontiguousarray(data[:, 0:3]), np.ascontiguousarray(data[:, 3:6])
    assert len(data) == 34
    np.testing.assert_allclose(C.delta_E_CIE2000(lab1, lab2), data[:, 6], rtol=0, atol=ATOL_PUBLISHED)
    # Symmetric, and colour-science agrees on the same pairs.
    np.testing.assert_allclose(C.delta_E_CIE2000(lab2, lab1), data[:, 6], rtol=0, atol=ATOL_PUBLISHED)
    np.testing.assert_allclose(C.delta_E_CIE2000(lab1, lab2), colour.difference.delta_E_CIE2000(lab1, lab2), rtol=RTOL)


@pytest.fixture(scope="module")
def pairs():
    rng = np.random.default_rng(3)
    n = 400
    lab1 = np.column_stack([rng.uniform(0, 100, n), rng.uniform(-90, 90, n), rng.uniform(-90, 90, n)])
    lab2 = lab1 + rng.normal(0, 6, (n, 3))
    # Some achromatic rows and some dark rows (CMC's S_L branch below L = 16).
    lab1[:20, 1:] = 0.0
    lab1[20:40, 0] = rng.uniform(0, 16, 20)
    return np.ascontiguousarray(lab1), np.ascontiguousarray(lab2)


METRICS = [
    ("delta_E_CIE1976", {}, lambda a, b: colour.delta_E(a, b, method="CIE 1976")),
    ("delta_E_CIE1994", {}, lambda a, b: colour.difference.delta_E_CIE1994(a, b)),
    ("delta_E_CIE1994", {"textiles": True}, lambda a, b: colour.difference.delta_E_CIE1994(a, b, textiles=True)),
    ("delta_E_CMC", {}, lambda a, b: colour.difference.delta_E_CMC(a, b)),
    ("delta_E_CMC", {"pl": 1.0, "pc": 1.0}, lambda a, b: colour.difference.delta_E_CMC(a, b, l=1, c=1)),
    ("delta_E_CIE2000", {}, lambda a, b: colour.difference.delta_E_CIE2000(a, b)),
    ("delta_E_CIE2000", {"textiles": True}, lambda a, b: colour.difference.delta_E_CIE2000(a, b, textiles=True)),
    ("delta_E_DIN99", {}, lambda a, b: colour.difference.delta_E_DIN99(a, b)),
    ("delta_E_DIN99", {"textiles": True}, lambda a, b: colour.difference.delta_E_DIN99(a, b, textiles=True)),
]


@pytest.mark.parametrize("name, kwargs, reference", METRICS)
def test_metric_against_colour(pairs, name, kwargs, reference):
    lab1, lab2 = pairs
    np.testing.assert_allclose(getattr(C, name)(lab1, lab2, **kwargs), reference(lab1, lab2), rtol=RTOL, atol=1e-13,
                               err_msg=f"{name} {kwargs}")


def test_asymmetric_weights_closed_forms():
    a, b = np.array([[50.0, 20.0, 0.0]]), np.array([[50.0, 0.0, 0.0]])
    assert C.delta_E_CIE1994(a, b)[0] == pytest.approx(20 / 1.9, rel=RTOL)
    assert C.delta_E_CIE1994(b, a)[0] == pytest.approx(20.0, rel=RTOL)
    assert C.delta_E_CIE1994(a, b, textiles=True)[0] == pytest.approx(20 / 1.96, rel=RTOL)
    assert C.delta_E_CMC(b, a)[0] == pytest.approx(20 / 0.638, rel=RTOL)
    assert C.delta_E_CMC(a, b)[0] == pytest.approx(12.128, abs=1e-3)
    # S_L switches at L1 = 16.
    lo, hi = np.array([[15.999, 0.0, 0.0]]), np.array([[16.0, 0.0, 0.0]])
    assert C.delta_E_CMC(lo, lo + [1, 0, 0])[0] == pytest.approx(1 / (2 * 0.511), rel=RTOL)
    assert C.delta_E_CMC(hi, hi + [1, 0, 0])[0] == pytest.approx((1 + 0.01765 * 16) / (2 * 0.040975 * 16), rel=RTOL)


def test_weights_and_presets():
    a, b = np.array([[60.0, 10.0, 10.0]]), np.array([[50.0, 10.0, 10.0]])
    din = 105.509 * (np.log1p(0.0158 * 60) - np.log1p(0.0158 * 50))
    assert C.delta_E_DIN99(a, b)[0] == pytest.approx(din, rel=RTOL)
    assert C.delta_E_DIN99(a, b, textiles=True)[0] == pytest.approx(2 * din, rel=RTOL)
    chroma = np.array([[50.0, 10.0, 10.0]]), np.array([[50.0, 14.0, 12.0]])
    assert C.delta_E_DIN99(*chroma, textiles=True)[0] == pytest.approx(C.delta_E_DIN99(*chroma)[0], rel=RTOL)
    x, y = np.array([[50.0, 20.0, -10.0]]), np.array([[58.0, 25.0, -5.0]])
    assert C.delta_E_CIE2000(x, y, k_L=5, textiles=True)[0] == C.delta_E_CIE2000(x, y, k_L=2, k_C=1, k_H=1)[0]
    assert C.delta_E_CIE2000(x, y, k_L=2)[0] < C.delta_E_CIE2000(x, y)[0]
    with pytest.raises(TypeError, match="^argument 'k_L': "):
        C.delta_E_CIE2000(x, y, k_L="2")
    with pytest.raises(TypeError, match="^argument 'textiles': "):
        C.delta_E_DIN99(x, y, textiles=1)


@pytest.mark.parametrize("name", ["delta_E_CIE1976", "delta_E_CIE1994", "delta_E_CMC", "delta_E_CIE2000", "delta_E_DIN99"])
def test_broadcasting_rule(name):
    fn = getattr(C, name)
    one = np.array([[40.0, 5.0, -8.0]])
    many = np.array([[50.0, 20.0, 0.0], [30.0, -5.0, 9.0], [70.0, 1.0, 1.0], [40.0, 5.0, -8.0]])
    pairwise = np.array([fn(one, many[i:i + 1])[0] for i in range(4)])
    np.testing.assert_array_equal(fn(one, many), pairwise)
    np.testing.assert_array_equal(fn(many, one), np.array([fn(many[i:i + 1], one)[0] for i in range(4)]))
    assert fn(many, many).tolist() == [0.0, 0.0, 0.0, 0.0]
    for n1, n2, size in [(0, 0, 0), (0, 1, 0), (1, 0, 0), (1, 1, 1)]:
        out = fn(np.zeros((n1, 3)), np.ones((n2, 3)))
        assert out.shape == (size,) and out.dtype == np.float64
    for n1, n2 in [(0, 2), (3, 5)]:
        with pytest.raises(ValueError) as e:
            fn(np.zeros((n1, 3)), np.zeros((n2, 3)))
        assert str(e.value) == f"shapes {n1} and {n2} are not broadcastable"


def test_lab1_is_validated_before_lab2():
    with pytest.raises(ValueError, match=r"^Expected an \(N, 3\)"):
        C.delta_E_CIE1976(np.zeros((2, 4)), np.zeros((2, 3))[:, ::-1])
    with pytest.raises(TypeError, match="^argument 'lab2': "):
        C.delta_E_CIE1976(np.zeros((2, 4)), [[1.0, 2.0, 3.0]])
    same = np.array([[50.0, 1.0, 2.0]])
    assert C.delta_E_CIE2000(same, same)[0] == 0.0


@pytest.mark.parametrize("name", ["delta_E_CIE1976", "delta_E_CIE1994", "delta_E_CMC", "delta_E_CIE2000", "delta_E_DIN99"])
def test_pool_results_bit_identical_to_serial(name):
    fn = getattr(C, name)
    rng = np.random.default_rng(5)
    lab1 = np.ascontiguousarray(np.column_stack([rng.uniform(0, 100, 50000), rng.normal(0, 40, (50000, 2))]))
    lab2 = np.ascontiguousarray(lab1 + rng.normal(0, 5, (50000, 3)))
    parallel = fn(lab1, lab2)          # 50000 results: the worker pool
    serial = fn(lab1[:49999], lab2[:49999])  # 49999 results: the calling thread
    np.testing.assert_array_equal(parallel[:49999].view(np.uint64), serial.view(np.uint64))
    np.testing.assert_array_equal(parallel[-1:].view(np.uint64), fn(lab1[-1:], lab2[-1:]).view(np.uint64))
    one = fn(lab1[:1], lab2)  # broadcast one-against-many on the pool
    np.testing.assert_array_equal(one[:49999].view(np.uint64), fn(lab1[:1], lab2[:49999]).view(np.uint64))

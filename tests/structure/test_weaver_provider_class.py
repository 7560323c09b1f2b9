"""The Python WeaverProvider over a native OpticalWeaver: argument rules,
curves served on the target grid, the strict property and thread binding
(the resampling rules themselves are tested on the engine provider)."""
import threading

import numpy as np
import pytest
from scipy import interpolate

from quorvel._quorvel import _spectralweave as sw
from quorvel._quorvel import _structure as st

TARGET = np.array([400.0, 500.0, 600.0, 700.0])
N = np.array([1.47, 1.46, 1.457, 1.455])
K = np.array([1e-3, 5e-4, 2e-4, 1e-4])
RTOL_SCIPY = 1e-13  # the interpolator against scipy on the same knots


@pytest.fixture
def weaver():
    w = sw.OpticalWeaver()
    w.set_data((0.0, "SiO2", "n"), N, TARGET)
    w.set_data((0.0, "SiO2", "k"), K, TARGET)
    coarse = np.array([350.0, 550.0, 750.0])
    w.set_data((0.0, "TiO2", "n"), np.array([2.5, 2.4, 2.3]), coarse)
    return w


def test_serves_store_curves_on_its_target(weaver):
    p = st.WeaverProvider(weaver, TARGET)
    np.testing.assert_array_equal(p.get_nk("SiO2", TARGET.copy()), N + 1j * K)
    assert p.is_exact("SiO2") and not p.is_exact("TiO2") and p.contains("TiO2") and not p.contains("MgF2")
    want = interpolate.interp1d([350.0, 550.0, 750.0], [2.5, 2.4, 2.3])(TARGET)
    np.testing.assert_allclose(p.get_nk("TiO2", TARGET).real, want, rtol=RTOL_SCIPY)
    np.testing.assert_array_equal(p.grid, TARGET)
    with pytest.raises(ValueError, match=r"^WeaverMaterialProvider: material 'MgF2' not found\.$"):
        p.get_nk("MgF2", TARGET)


def test_strict_property_keeps_served_rows(weaver):
    p = st.WeaverProvider(weaver, TARGET)
    served = p.get_nk("TiO2", TARGET)
    p.strict = True
    assert p.strict is True
    np.testing.assert_array_equal(p.get_nk("TiO2", TARGET), served)
    p.invalidate("TiO2")
    with pytest.raises(ValueError, match=r"^WeaverMaterialProvider\(strict\): weave \(0, 'TiO2', 'n'\)"):
        p.get_nk("TiO2", TARGET)
    with pytest.raises(TypeError):
        p.strict = 1


def test_set_target_moves_the_provider(weaver):
    p = st.WeaverProvider(weaver, TARGET, method="pchip")
    p.get_nk("SiO2", TARGET)
    p.set_target(TARGET[:2].copy())
    with pytest.raises(ValueError, match=r"solve grid \(4 points\) != provider target grid \(2 points\)"):
        p.get_nk("SiO2", TARGET)
    np.testing.assert_allclose(p.get_nk("SiO2", TARGET[:2].copy()).real, N[:2], rtol=RTOL_SCIPY)


@pytest.mark.parametrize("kwargs, match", [
    ({"weaver": object()}, "weaver"),
    ({"target_wavelength": [400.0, 500.0]}, "target_wavelength"),
    ({"fh_d": -1}, "unsigned|fh_d"),
    ({"robust": 1}, "robust"),
])
def test_argument_types(weaver, kwargs, match):
    args = {"weaver": weaver, "target_wavelength": TARGET}
    args.update(kwargs)
    with pytest.raises((TypeError, OverflowError), match=match):
        st.WeaverProvider(**args)


def test_bound_to_its_thread(weaver):
    p = st.WeaverProvider(weaver, TARGET)
    errors = []

    def use():
        try:
            p.contains("SiO2")
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and not isinstance(errors[0], Exception)

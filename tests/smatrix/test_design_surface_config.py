"""The configuration classes and LayerSpec of the design surface: constructor
checks with their exact texts, reprs, read-only properties, subclassing."""

import math

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm

NK3 = np.array([1.5 + 0j, 1.6 + 0.01j, 1.7 + 0j])


# ---------------------------------------------------------------- LmConfig

@pytest.mark.parametrize("kwargs, repr_text", [
    ({}, 'LmConfig(max_iterations=200, ftol=1.0e-12, damping=GainRatio, jacobian=Analytic, optimizer="builtin")'),
    (dict(max_iterations=7, ftol=2.5e-7, damping="fixed", jacobian="fd", optimizer="trf"),
     'LmConfig(max_iterations=7, ftol=2.5e-7, damping=Fixed, jacobian=Fd, optimizer="trf")'),
    # One digit after the point, rounded; positive exponents without '+'.
    (dict(ftol=1.26e-3), 'LmConfig(max_iterations=200, ftol=1.3e-3, damping=GainRatio, jacobian=Analytic, '
                         'optimizer="builtin")'),
    (dict(ftol=250.0), 'LmConfig(max_iterations=200, ftol=2.5e2, damping=GainRatio, jacobian=Analytic, '
                       'optimizer="builtin")'),
])
def test_lm_config_repr(kwargs, repr_text):
    assert repr(sm.LmConfig(**kwargs)) == repr_text


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(ftol=0.0), ValueError, "ftol must be finite and > 0"),
    (dict(gtol=-1.0), ValueError, "gtol must be finite and > 0"),
    (dict(lambda_up=math.inf), ValueError, "lambda_up must be finite and > 0"),
    (dict(xtol=math.nan), ValueError, "xtol must be finite and > 0"),
    (dict(lambda_down=0), ValueError, "lambda_down must be finite and > 0"),
    # The float checks come before the budgets.
    (dict(xtol=0.0, max_evals=0), ValueError, "xtol must be finite and > 0"),
    (dict(max_iterations=0), ValueError, "max_iterations/max_evals must be > 0"),
    (dict(max_evals=0), ValueError, "max_iterations/max_evals must be > 0"),
    (dict(damping="Fixed"), ValueError, "damping must be 'gain_ratio' or 'fixed', got \"Fixed\""),
    (dict(damping='a"b'), ValueError, "damping must be 'gain_ratio' or 'fixed', got \"a\\\"b\""),
    (dict(jacobian="numeric"), ValueError, "jacobian must be 'analytic' or 'fd', got \"numeric\""),
    (dict(optimizer="lbfgs"), ValueError, "unknown optimizer backend \"lbfgs\" (expected one of: builtin, "
                                          "minpack_lm, trf, argmin_gauss_newton, argmin_trust_region)"),
])
def test_lm_config_refusals(kwargs, exc, text):
    with pytest.raises(exc) as info:
        sm.LmConfig(**kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("name, feature", [
    ("minpack_lm", "opt-minpack-lm"), ("argmin_gauss_newton", "opt-argmin"), ("argmin_trust_region", "opt-argmin")])
def test_lm_config_refuses_backends_this_build_lacks(name, feature):
    with pytest.raises(ValueError) as info:
        sm.LmConfig(optimizer=name)
    text = str(info.value)
    assert text.startswith(f'optimizer "{name}" is not available in this build \u2014')
    assert f'"{feature}"' in text


@pytest.mark.parametrize("kwargs, exc, name", [
    (dict(max_iterations=-1), OverflowError, None),
    (dict(max_iterations=2.0), TypeError, "max_iterations"),
    (dict(ftol="1e-9"), TypeError, "ftol"),
    (dict(gtol_scale_invariant=1), TypeError, "gtol_scale_invariant"),
    (dict(damping=None), TypeError, "damping"),
])
def test_lm_config_conversions(kwargs, exc, name):
    with pytest.raises(exc) as info:
        sm.LmConfig(**kwargs)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


def test_lm_config_positional_bool_scalar_and_subclass():
    c = sm.LmConfig(10, 20, 1e-9, 1e-9, 1e-9, 1e-3, 5, 3, "fixed", np.bool_(False), "fd", "trf")
    assert repr(c) == 'LmConfig(max_iterations=10, ftol=1.0e-9, damping=Fixed, jacobian=Fd, optimizer="trf")'

    class Mine(sm.LmConfig):
        pass

    assert type(Mine(max_iterations=3)) is Mine
    assert not hasattr(c, "ftol")
    assert sm.LmConfig.__text_signature__.startswith("(max_iterations=200, max_evals=100000, ftol=1e-12")


def test_available_optimizers_are_the_ones_lm_config_accepts():
    names = sm.available_optimizers()
    assert names == ["builtin", "trf"]
    assert names is not sm.available_optimizers()
    for n in names:
        assert repr(sm.LmConfig(optimizer=n)).endswith(f'optimizer="{n}")')


# ---------------------------------------------------------------- LayerSpec

@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("H", np.zeros(0, complex), 1.0), {}, ValueError, "nk must be non-empty"),
    (("H", np.zeros(6, complex)[::2], 1.0), {}, TypeError, "The given array is not contiguous or is misaligned."),
    (("H", NK3, -1.0), {}, ValueError, "thickness must be finite and >= 0 (got -1)"),
    (("H", NK3, math.inf), {}, ValueError, "thickness must be finite and >= 0 (got inf)"),
    (("H", NK3, math.nan), {}, ValueError, "thickness must be finite and >= 0 (got NaN)"),
    (("H", NK3, -0.5), {}, ValueError, "thickness must be finite and >= 0 (got -0.5)"),
])
def test_layer_spec_refusals(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        sm.LayerSpec(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, exc, name", [
    (dict(nk=NK3.real.copy()), TypeError, "nk"),
    (dict(nk=list(NK3)), TypeError, "nk"),
    (dict(nk=NK3.reshape(1, 3)), TypeError, "nk"),
    (dict(material=b"H"), TypeError, "material"),
    (dict(thickness="1"), TypeError, "thickness"),
    (dict(coherent=1), TypeError, "coherent"),
    (dict(rough_type=2**31), OverflowError, None),
])
def test_layer_spec_conversions(kwargs, exc, name):
    args = dict(material="H", nk=NK3, thickness=1.0)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        sm.LayerSpec(**args)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("name, thickness, flags, text", [
    ("H", 100, {}, 'LayerSpec(material="H", d=100.000nm, optimize=true, needle=true)'),
    ("L", 2.5e-4, dict(optimize=False), 'LayerSpec(material="L", d=0.000nm, optimize=false, needle=true)'),
    ("a\"b\\c\n", 12.3456, dict(needle=False),
     'LayerSpec(material="a\\"b\\\\c\\n", d=12.346nm, optimize=true, needle=false)'),
    ("H", -0.0, {}, 'LayerSpec(material="H", d=-0.000nm, optimize=true, needle=true)'),
])
def test_layer_spec_repr(name, thickness, flags, text):
    assert repr(sm.LayerSpec(name, NK3, thickness, **flags)) == text


def test_layer_spec_properties_are_copies_and_read_only():
    nk = NK3.copy()
    layer = sm.LayerSpec("SiO2", nk, 80.0, coherent=np.False_, rough_type=7, rough_val=-1.5, optimize=False)
    nk[0] = 9.0  # the layer copied its row
    a, b = layer.nk, layer.nk
    assert a is not b and a.dtype == np.complex128
    np.testing.assert_array_equal(a, NK3)
    a[1] = 0.0
    np.testing.assert_array_equal(layer.nk, NK3)
    assert (layer.material, layer.thickness, layer.coherent, layer.rough_type, layer.rough_val, layer.optimize,
            layer.needle) == ("SiO2", 80.0, False, 7, -1.5, False, True)
    for attr in ["thickness", "nk", "material", "needle"]:
        with pytest.raises(AttributeError):
            setattr(layer, attr, getattr(layer, attr))

    class Mine(sm.LayerSpec):
        pass

    assert type(Mine("H", NK3, 0.0)) is Mine

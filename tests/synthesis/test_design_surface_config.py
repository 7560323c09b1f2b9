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
    # A zero exponent is one digit; rounding up carries into the exponent.
    (dict(ftol=1.0), 'LmConfig(max_iterations=200, ftol=1.0e0, damping=GainRatio, jacobian=Analytic, '
                     'optimizer="builtin")'),
    (dict(ftol=9.96e-4), 'LmConfig(max_iterations=200, ftol=1.0e-3, damping=GainRatio, jacobian=Analytic, '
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


# ---------------------------------------------------------------- PipelineConfig and NeedleCycleConfig

@pytest.mark.parametrize("cls, kwargs, text", [
    (sm.PipelineConfig, {}, "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=Remove)"),
    (sm.PipelineConfig, dict(max_macro_cycles=7, needles_per_cycle=1, enable_cleanup=False, enable_inflate=True,
                             thin_layer_policy="clamp_up_always"),
     "PipelineConfig(cycles=7, needles_per_cycle=1, cleanup=false, inflate=true, policy=ClampUpAlways)"),
    (sm.PipelineConfig, dict(thin_layer_policy="clamp_up_final", clamp_min_nm=5, clamp_max_nm=1),
     "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=ClampUpFinal)"),
    (sm.NeedleCycleConfig, {}, "NeedleCycleConfig(max_needles=10, seed=5nm, step=2nm, refold=true)"),
    (sm.NeedleCycleConfig, dict(max_needles=0, needle_seed_thickness_nm=0.5, scan_step_nm=0.0001,
                                refold_per_cycle=False, convergence_threshold=-1.0),
     "NeedleCycleConfig(max_needles=0, seed=0.5nm, step=0.0001nm, refold=false)"),
])
def test_run_config_reprs(cls, kwargs, text):
    assert repr(cls(**kwargs)) == text


@pytest.mark.parametrize("cls, kwargs, exc, text", [
    (sm.PipelineConfig, dict(thin_layer_policy="Remove"), ValueError, None),
    (sm.PipelineConfig, dict(enable_cleanup=1), TypeError, "argument 'enable_cleanup': "),
    (sm.PipelineConfig, dict(cleanup_max_removals=-1), OverflowError, None),
    (sm.PipelineConfig, dict(cleanup_min_nm="1"), TypeError, "argument 'cleanup_min_nm': "),
    (sm.NeedleCycleConfig, dict(scan_step_nm=0.0, needle_seed_thickness_nm=0.0), ValueError,
     "scan_step_nm must be finite and > 0"),
    (sm.NeedleCycleConfig, dict(scan_step_nm=math.inf), ValueError, "scan_step_nm must be finite and > 0"),
    (sm.NeedleCycleConfig, dict(needle_seed_thickness_nm=math.nan), ValueError,
     "needle_seed_thickness_nm must be finite and > 0"),
    (sm.NeedleCycleConfig, dict(max_needles=-1), OverflowError, None),
])
def test_run_config_refusals(cls, kwargs, exc, text):
    with pytest.raises(exc) as info:
        cls(**kwargs)
    if text is not None:
        assert str(info.value).startswith(text)
        if exc is ValueError:
            assert str(info.value) == text


def test_run_configs_take_optionals_bool_scalars_and_subclass():
    sm.PipelineConfig(enable_cleanup=np.bool_(False), cleanup_min_nm=None, cleanup_max_removals=2,
                      inflate_max_layers=None)
    assert sm.PipelineConfig.__text_signature__.endswith('thin_layer_policy="remove")')

    class Mine(sm.NeedleCycleConfig):
        pass

    assert type(Mine()) is Mine


def test_module_registers_every_name_in_order():
    assert sm.__all__[:36] == [
        "w_function", "redheffer_product_complex_field", "redheffer_product_real", "redheffer_product_cross",
        "solve_coherent_block_fields", "core_engine", "scan_landscape", "find_local_minima", "nelder_mead",
        "field_profile", "needle_engine", "SimCurves", "MeritSpec", "build_needle_targets", "reference_rotation",
        "compile_merit_spec", "rotate_rows", "run_design", "assemble_design", "LayerSpec", "DesignStack",
        "SmatrixContext", "LmConfig", "available_optimizers", "PipelineConfig", "NeedleCycleConfig",
        "NeedlePipeline", "Solver", "solver_rt_request", "solver_ellipsometry_request", "solver_absorption_request",
        "solver_amplitudes_request", "solver_stokes_request", "solver_dispersion_request",
        "solver_energy_conservation", "NREQ_P"]
    assert len(sm.__all__) == 35 + 18

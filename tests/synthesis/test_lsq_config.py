"""Configuration of the least-squares engine: defaults, the checks and their
exact texts, and the backends a run refuses."""

import numpy as np
import pytest

from quorvel import _testhooks as th

DEFAULTS = {
    "max_iterations": 200, "max_evals": 100000, "ftol": 1e-12, "xtol": 1e-12, "gtol": 1e-10,
    "lambda_init": 1e-3, "lambda_up": 5.0, "lambda_down": 3.0, "damping": "gain_ratio",
    "gtol_scale_invariant": True, "jacobian": "analytic", "optimizer": "builtin",
}


def same(a, b):
    """Equal dicts with the same key order and value types (1 != 1.0 here)."""
    return list(a.items()) == list(b.items()) and [type(v) for v in a.values()] == [type(v) for v in b.values()]


def test_defaults():
    assert same(th.lsq_config({}), DEFAULTS)


def test_every_field_is_read():
    given = {"max_iterations": 7, "max_evals": 9, "ftol": 0.5, "xtol": 0.25, "gtol": 2.0, "lambda_init": 3.0,
             "lambda_up": 4.0, "lambda_down": 6.0, "damping": "fixed", "gtol_scale_invariant": False,
             "jacobian": "fd", "optimizer": "trf"}
    assert same(th.lsq_config(given), given)


UNKNOWN = ('unknown optimizer backend {} (expected one of: builtin, minpack_lm, trf, argmin_gauss_newton, '
           'argmin_trust_region)')


@pytest.mark.parametrize(
    "config, message",
    [
        ({"ftol": 0.0}, "ftol must be finite and > 0"),
        ({"xtol": float("nan")}, "xtol must be finite and > 0"),
        ({"gtol": -1.0}, "gtol must be finite and > 0"),
        ({"lambda_init": -0.0}, "lambda_init must be finite and > 0"),
        ({"lambda_up": float("inf")}, "lambda_up must be finite and > 0"),
        ({"lambda_down": 0.0}, "lambda_down must be finite and > 0"),
        # the tolerances in field order, before the budgets
        ({"xtol": 0.0, "max_evals": 0, "ftol": -1.0}, "ftol must be finite and > 0"),
        ({"xtol": 0.0, "max_evals": 0}, "xtol must be finite and > 0"),
        ({"max_iterations": 0}, "max_iterations/max_evals must be > 0"),
        ({"max_evals": 0}, "max_iterations/max_evals must be > 0"),
        # then the texts, exact and case-sensitive, quoted with escapes
        ({"damping": "Fixed"}, "damping must be 'gain_ratio' or 'fixed', got \"Fixed\""),
        ({"damping": "fixed ", "jacobian": "x"}, "damping must be 'gain_ratio' or 'fixed', got \"fixed \""),
        ({"jacobian": "FD"}, "jacobian must be 'analytic' or 'fd', got \"FD\""),
        ({"jacobian": 'a"b\\c\n'}, "jacobian must be 'analytic' or 'fd', got \"a\\\"b\\\\c\\n\""),
        ({"optimizer": "lm"}, UNKNOWN.format('"lm"')),
        ({"optimizer": "TRF"}, UNKNOWN.format('"TRF"')),
        ({"optimizer": ""}, UNKNOWN.format('""')),
    ],
)
def test_config_errors(config, message):
    with pytest.raises(ValueError) as info:
        th.lsq_config(config)
    assert str(info.value) == message


def _not_compiled(name, feature):
    return (f'optimizer backend "{name}" is not compiled in — it needs the build feature "{feature}", which this '
            'build does not provide; the backends of this build are "builtin" and "trf"')


@pytest.mark.parametrize(
    "name, feature",
    [("minpack_lm", "opt-minpack-lm"), ("argmin_gauss_newton", "opt-argmin"), ("argmin_trust_region", "opt-argmin")],
)
def test_optional_backends_parse_and_are_refused_before_any_evaluation(name, feature):
    assert th.lsq_config({"optimizer": name})["optimizer"] == name
    calls = []

    def fun(x):
        calls.append(x)
        return x

    with pytest.raises(ValueError) as info:
        th.lsq_solve(fun, np.zeros(1), np.zeros(1), np.ones(1), None, {"optimizer": name})
    assert str(info.value) == _not_compiled(name, feature)
    assert calls == []

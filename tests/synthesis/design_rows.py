"""Rows, stacks and contexts in the form the design test hooks take."""

import contextlib
import json

import numpy as np
import pytest

from quorvel import _testhooks as th


def nk(value, n_w):
    return np.full(n_w, complex(value), dtype=np.complex128)


def row(name, n, d=0.0, n_w=1, coherent=True, rough_type=0, rough_val=0.0, optimize=True, needle=True):
    index = n if isinstance(n, np.ndarray) else nk(n, n_w)
    return (name, index, float(d), coherent, rough_type, float(rough_val), optimize, needle)


def stack(films, n_w=1, ambient=1.0, substrate=1.52, spans=None, recipes=None):
    s = dict(ambient=row("air", ambient, n_w=n_w, optimize=False, needle=False),
             substrate=row("glass", substrate, n_w=n_w, optimize=False, needle=False), films=list(films))
    if spans is not None:
        s["spans"] = spans
        s["recipes"] = recipes if recipes is not None else [False] * len(spans)
    return s


def spectral_doc(targets):
    """A target-set document: targets as (wavelengths, values, tolerances, angle, pol, curve, options)."""
    out = []
    for wl, values, tols, angle, pol, curve, *opt in targets:
        t = dict(wavelengths=list(map(float, wl)), values=list(map(float, values)),
                 tolerances=list(map(float, tols)), angle=float(angle), polarization=pol, spectral=curve)
        if opt:
            t.update(opt[0])
        out.append(t)
    return json.dumps({"spectral": out})


def context(wavelengths, angles, spec, **kw):
    c = dict(wavelengths=np.asarray(wavelengths, float), angles=np.asarray(angles, float), spec=spec)
    c.update(kw)
    return c


def thicknesses(s):
    return [f[2] for f in s["films"]]


@contextlib.contextmanager
def raises_internal(match=None):
    # The extension's internal-error exception derives from BaseException.
    with pytest.raises(BaseException, match=match) as info:
        yield info
    assert type(info.value).__name__ == "InternalError", repr(info.value)


edit = th.design_edit

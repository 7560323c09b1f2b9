"""DesignStack.from_design: structure Layer films with their index rows and
groups become a design stack; argument checks and the bare warnings of
homogenised graded films."""

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm
from quorvel._quorvel import _structure as st

WL = np.array([500.0, 550.0, 600.0])


def nk(n):
    return np.full(WL.size, complex(n))


AIR = sm.LayerSpec("air", nk(1.0), 0.0)
GLASS = sm.LayerSpec("glass", nk(1.52), 0.0)


def films():
    return [st.Layer(100.0, "H"), st.Layer(50.0, "L")]


def build(films=None, nk_map=None, groups=None, wl=WL, **kw):
    return sm.DesignStack.from_design(AIR, GLASS, films if films is not None else globals()["films"](),
                                      nk_map if nk_map is not None else {"H": nk(2.3), "L": nk(1.45)},
                                      groups or {}, wl, **kw)


def test_films_become_rows():
    s = build()
    assert [(f["material"], f["thickness"]) for f in s.films()] == [("H", 100.0), ("L", 50.0)]
    assert s.films()[0]["nk"][1] == 2.3
    assert s.to_dict()["ambient"]["material"] == "air"
    t = build(films=tuple(films()))
    assert [f["thickness"] for f in t.films()] == [100.0, 50.0]


@pytest.mark.parametrize("background", [None, [], ["H", "H"], ("L",)])
def test_background_forms_build_the_same_plain_stack(background):
    # Without graded films the background set changes nothing.
    assert [f["thickness"] for f in build(background=background).films()] == [100.0, 50.0]


@pytest.mark.parametrize("kw, exc, text", [
    (dict(films="HL"), TypeError, "argument 'films': "),
    (dict(films=[1.0]), TypeError, "argument 'films': "),
    (dict(background="H"), TypeError, "argument 'background': "),
    (dict(background=[1]), TypeError, "argument 'background': "),
    (dict(nk_map=[]), TypeError, "argument 'nk': "),
    (dict(nk_map={"H": nk(2.3).real, "L": nk(1.45)}), TypeError, "argument 'nk': "),
    (dict(nk_map={"H": np.repeat(nk(2.3), 2)[::2], "L": nk(1.45)}), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(wl=WL.astype(complex)), TypeError, "argument 'wavelengths': "),
    (dict(groups={"H": 1}), TypeError, "argument 'groups': "),
    (dict(nk_map={"H": nk(2.3)}), ValueError, None),  # no row for L: the core's refusal
])
def test_refusals(kw, exc, text):
    with pytest.raises(exc) as info:
        build(**kw)
    if text is not None:
        assert str(info.value).startswith(text)


def graded():
    return st.Layer(100.0, "H", optimize=False, needle=False,
                    gradient=dict(material_a="H", material_b="L", ema="Bruggeman",
                                  mode={"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, sublayers=4))


def test_pinned_graded_film_keeps_its_profile_only_in_the_background():
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        flat = build(films=[graded()])
    assert len(caught) == 1 and "carries a gradient" in str(caught[0].message)
    assert "warning: " not in str(caught[0].message)  # the bare core text
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept = build(films=[graded()], background=["H"])
        with pytest.raises(UserWarning):
            build(films=[graded()])
    assert kept.film_count() > flat.film_count() == 1

"""Design stacks from evaluated film arrays through the structure road: the
assembly's checks, how graded films are kept, pinned or made homogeneous
(the mixture against a Looyenga mix written here), interface slices, the
transparent ambient, and the refresh of rate-capped profiles."""

import json

import numpy as np
import pytest

from quorvel import _testhooks as th

WL = np.linspace(400.0, 700.0, 4)


def c(v):
    return np.full(WL.size, v, np.complex128)


def gradient(mode, a="A", b="B", ema="Looyenga"):
    return json.dumps(dict(material_a=a, material_b=b, ema=ema, mode=mode, shape="Linear", sublayers=None))


FIXED = {"FixedSpan": {"f_start": 0.2, "f_end": 0.6}}
CAPPED = {"RateCapped": {"f_start": 0.1, "rate": 0.5, "ref_thickness": 100.0, "f_min": 0.0, "f_max": 0.3}}


def film(name="A", n=1.6, d=100.0, **kw):
    f = dict(name=name, nk=c(n), d_nm=d)
    f.update(kw)
    return f


def assemble(films, ambient=1.0, scale=None):
    return th.design_assemble(c(ambient), c(1.52), films, WL, scale)


def looyenga(f, host, inclusion):
    eps = (f * inclusion ** (2 / 3) + (1 - f) * host ** (2 / 3)) ** 3
    return np.sqrt(eps)


@pytest.mark.parametrize(
    "films, message",
    [
        ([film("A"), film("B"), film("A"), film("X", nk=c(1.0)[:1])], 'duplicate film name "A" \\(film names key the nk table\\)'),
        ([film("A", nk=c(1.6)[:-1])], 'film "A": nk length 3 != 4 wavelengths'),
        ([film("A", nk=np.zeros(0, np.complex128))], 'film "A": nk length 0 != 4 wavelengths'),
        ([film("A", rough_type=9)], 'film "A": RoughnessType: invalid discriminant 9'),
        ([film("A", gradient=(gradient(FIXED), c(2.0)[:2]))], 'film "A": gradient nk_b length 2 != 4 wavelengths'),
        ([film("A", gradient=(gradient(FIXED, a="Q"), c(2.0)))],
         "film \"A\": gradient host 'Q' is not the film's own name; the design path resolves"),
        ([film("A", gradient=(gradient(FIXED), c(2.0))), film("B", n=2.1)],
         'film "A": gradient material_b "B" is shadowed by another film of the same name'),
        ([film("A", d=-1.0)], r'assemble_stack: 1 blocking issue\(s\): film "A": '),
        ([], "_LayerExpander.expand: No layers to expand. Empty layer sequence provided."),
    ],
)
def test_assembly_refusals(films, message):
    with pytest.raises(ValueError, match=message):
        assemble(films)


def test_property_warnings_come_first():
    s, warnings = assemble([film("C", n=1.45), film("A", d=1.0, interface=True, interface_thickness=2.0)],
                           ambient=1.0 + 0.01j)
    assert len(warnings) == 2
    assert warnings[0].startswith('film "A": Interface thickness (2) >= layer thickness (1)')
    assert warnings[1].startswith("the incident medium (layer 0) is absorbing at 4 of 4 wavelengths")
    assert np.all(s["ambient"][1] == 1.0)


def test_interface_slice_row_is_not_flagged():
    # The first film has no neighbour above to mix with: the slice is the second's.
    s, _ = assemble([film("C", n=1.45, d=50.0), film("A", interface=True, interface_thickness=2.0)])
    assert s["spans"][1] == (1, 3, 1, True, 2)
    (slice_row, bulk) = s["films"][1:3]
    assert (slice_row[2], slice_row[6], slice_row[7]) == (2.0, False, False)
    assert (bulk[2], bulk[6], bulk[7]) == (98.0, True, True)
    assert s["recipes"] == [False, False]


@pytest.mark.parametrize("mode, f_mid", [(FIXED, 0.4), (CAPPED, 0.2)])
def test_unflagged_gradient_is_made_homogeneous(mode, f_mid):
    s, warnings = assemble([film("A", optimize=False, gradient=(gradient(mode), c(2.2)))])
    assert len(s["films"]) == 1 and s["recipes"] == [False]
    np.testing.assert_allclose(s["films"][0][1], looyenga(f_mid, 1.6, 2.2), rtol=1e-12)
    assert warnings == [f"DesignStack::from_design: film 'A' carries a gradient ('A' -> 'B', Looyenga); the pipeline "
                        f"treats it as homogeneous (EMA at f_mid = {f_mid:.6f}); pin it (optimize=False, needle=False) "
                        "to keep the profile as background."]


def test_pinned_and_optimised_gradients_keep_their_profiles():
    pinned, w1 = assemble([film("A", optimize=False, needle=False, gradient=(gradient(FIXED), c(2.2)))])
    kept, w2 = assemble([film("A", gradient=(gradient(FIXED), c(2.2)))])
    for s in (pinned, kept):
        assert len(s["films"]) > 2 and s["recipes"] == [True]
        assert s["built_thickness"][0] == pytest.approx(sum(f[2] for f in s["films"]), rel=1e-15)
    assert all(not f[6] and not f[7] for f in pinned["films"])
    assert all(f[6] and f[7] for f in kept["films"])
    assert w1 == w2 == []


def test_unflagged_inhomogeneous_film_takes_its_base_index():
    s, warnings = assemble([film("A", optimize=False, inhomogen=True, inh_delta=0.2)])
    assert len(s["films"]) == 1 and np.all(s["films"][0][1] == 1.6)
    assert warnings[0].startswith("DesignStack::from_design: film 'A' is graded (inhomogen) - the pipeline treats")


def test_refresh_follows_the_rate_capped_profile():
    films = [film("A", gradient=(gradient(CAPPED), c(2.2))), film("C", n=1.45, d=50.0)]
    s, _ = assemble(films)
    n0 = s["spans"][0][1]
    grown, _ = assemble(films, scale=(0, 1.1))
    total = sum(f[2] for f in grown["films"][: grown["spans"][0][1]])
    assert total == pytest.approx(110.0, rel=1e-14)
    assert grown["built_thickness"][0] == pytest.approx(110.0, rel=1e-14)
    # The profile of a 110 nm film: re-emitted, not the old rows scaled.
    direct, _ = assemble([film("A", d=110.0, gradient=(gradient(CAPPED), c(2.2))), film("C", n=1.45, d=50.0)])
    assert [tuple(f[1]) for f in grown["films"]] == [tuple(f[1]) for f in direct["films"]]
    assert grown["spans"][1][0] == grown["spans"][0][1] and grown["spans"][0][1] != n0


def test_fixed_span_profile_is_scaled_not_re_emitted():
    films = [film("A", gradient=(gradient(FIXED), c(2.2)))]
    s, _ = assemble(films)
    scaled, _ = assemble(films, scale=(0, 1.1))
    assert [f[2] for f in scaled["films"]] == [f[2] * 1.1 for f in s["films"]]
    assert scaled["built_thickness"] == s["built_thickness"]

"""DesignStack.design_from_config: the design-request reader (strict keys,
positions, nesting limit), the build (library rows on the grid, half-spaces,
films with their flags, seeds) and its agreement with run_design on the same
problem."""

import json

import numpy as np
import pytest

from quorvel._quorvel import _smatrix as sm

WL = np.arange(400.0, 701.0, 20.0)
ANGLES = np.array([0.0])
H, L, GLASS = 2.1, 1.46, 1.52
SPEC_DOC = json.dumps({"spectral": [dict(wavelengths=list(WL), values=[0.0] * WL.size, tolerances=[0.01] * WL.size,
                                         angle=0.0, polarization="u", spectral="R")]})
PREFIX = "design_from_config: invalid request: "


def konst(name, n):
    return dict(name=name, model="Konstant", params=dict(n=n, k=0.0))


def row(code, d=0.0, layer_type=1, **kw):
    return dict(material_code=code, thickness_nm=d, layer_type=layer_type, **kw)


LIBRARY = [konst("air", 1.0), konst("L", L), konst("H", H), konst("glass", GLASS)]
ROWS = [row("air", layer_type=0), row("L", 300.0), row("glass", layer_type=2)]


def request(layers=ROWS, library=LIBRARY, **kw):
    r = dict(structure=dict(label="ar", layers=layers, groups=[]), library=library)
    r.update(kw)
    return json.dumps(r)


def build(text=None, **kw):
    return sm.DesignStack.design_from_config(text if text is not None else request(**kw), WL)


def films(stack):
    return [(f["material"], f["thickness"], f["optimize"], f["needle"]) for f in stack.films()]


def test_same_problem_same_design_as_run_design():
    stack, contrast = build(contrast={"L": "H", "H": "L"})
    assert sorted(contrast) == ["H", "L"]
    seed = contrast["L"]
    assert (seed.material, seed.thickness, seed.coherent, seed.optimize, seed.needle) == ("L_seed", 0.0, True, True, True)
    np.testing.assert_array_equal(seed.nk, np.full(WL.size, H + 0j))
    config = sm.PipelineConfig(max_macro_cycles=3, needles_per_cycle=2, max_film_layers=20,
                               thin_layer_policy="clamp_up_final")
    from_request = sm.NeedlePipeline(stack, sm.compile_merit_spec(SPEC_DOC), ANGLES, WL, contrast,
                                     pipeline_config=config).run()
    nk = lambda n: np.full(WL.size, complex(n))
    film = dict(name="L", nk=nk(L), d_nm=300.0, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
                inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    one_call = sm.run_design(nk(1.0), "air", nk(GLASS), "sub", [film], {},
                             [("L", "L_seed", list(nk(H))), ("H", "H_seed", list(nk(L)))], WL, ANGLES,
                             sm.compile_merit_spec(SPEC_DOC), pipeline_config=config)
    assert one_call["stack"].to_dict().keys() == from_request["stack"].to_dict().keys()
    assert films(one_call["stack"]) == films(from_request["stack"])
    assert one_call["final_mf"] == from_request["final_mf"]


def test_defaults_without_half_space_rows():
    stack, contrast = build(layers=[row("L", 100.0)])
    d = stack.to_dict()
    assert (d["ambient"]["material"], d["substrate"]["material"], contrast) == ("air", "sub", {})
    np.testing.assert_array_equal(d["ambient"]["nk"], np.ones(WL.size))
    np.testing.assert_array_equal(d["substrate"]["nk"], np.full(WL.size, 1.52))
    assert d["ambient"]["thickness"] == d["substrate"]["thickness"] == 0.0
    named = build(ambient_name="vacuum", substrate_name="BK7")[0].to_dict()
    assert (named["ambient"]["material"], named["substrate"]["material"]) == ("vacuum", "BK7")


def test_positional_form_equals_the_object():
    a = build(json.dumps([dict(label="ar", layers=ROWS, groups=[]), LIBRARY]))[0]
    assert films(a) == films(build()[0]) == [("L", 300.0, True, True)]


@pytest.mark.parametrize("film_flags, per_film, expected", [
    ({}, {}, ("L", 300.0, True, True)),
    # Film-wide flags reach the films (after the row values) ...
    ({"optimize": False}, {}, ("L", 300.0, False, True)),
    # ... and the film's own flags come last.
    ({"optimize": False, "needle": False}, {"L": {"needle": True}}, ("L", 300.0, False, True)),
    ({}, {"X": {"needle": False}}, ("L", 300.0, True, True)),  # no such film: ignored
])
def test_film_flags(film_flags, per_film, expected):
    stack, _ = build(film_flags=film_flags, per_film_flags=per_film)
    assert films(stack) == [expected]


@pytest.mark.parametrize("kw, text", [
    (dict(film_flags={"needle": 1}), 'flag "needle" must be a boolean'),
    (dict(film_flags={"thickness": 1.0}), 'unknown film flag "thickness"'),
    (dict(layers=[row("air", layer_type=0), row("air", layer_type=0), row("L", 1.0, layer_type=5)]),
     "layer_type must be 0, 1 or 2 (got 5)"),
    (dict(layers=[row("air", layer_type=0), row("air", layer_type=0)]), "at most one ambient (layer_type=0) row"),
    (dict(layers=[row("glass", layer_type=2), row("glass", layer_type=2)]), "at most one substrate (layer_type=2) row"),
    (dict(layers=[row("L", 1.0), row("L", 2.0)]), 'duplicate film material code "L" (film names key the nk table)'),
    (dict(layers=[row("X", 1.0)]), 'material code "X" not found in library'),
    (dict(contrast={"L": "X"}), 'material code "X" not found in library'),
])
def test_build_refusals(kw, text):
    with pytest.raises(ValueError) as info:
        build(**kw)
    assert str(info.value) == text


@pytest.mark.parametrize("text, fragment", [
    (request().replace('"structure"', '"Structure"'), "Structure"),
    (request(contrast={"L": 5}), "contrast"),
    (request() + " x", "line 1 column"),
    (json.dumps({"library": LIBRARY}), "structure"),
    (request()[:-1] + ', "library": []}', "library"),
    # Deep nesting ends at the reader's limit, never on the machine's stack.
    (request()[:-1] + ', "film_flags": {"needle": ' + "[" * 5000 + "]" * 5000 + "}}", "recursion limit exceeded"),
])
def test_reader_refusals(text, fragment):
    with pytest.raises(ValueError) as info:
        build(text)
    assert str(info.value).startswith(PREFIX) and fragment in str(info.value)


def repeat_inside(field, first, second):
    """A request whose `field` object holds `first` and then `second`, both texts of one member; with
    the index of that object in the text."""
    text = request()[:-1] + f', "{field}": {{{first}, {second}}}}}'
    return text, text.index("{", text.index(f'"{field}"'))


def object_at_marker(members, **kw):
    """A request with the object of `members` where the string "@" stands; with its index in the text."""
    text = request(**kw).replace('"@"', "{" + members + "}")
    return text, text.index("{" + members)


GRADED = row("L", 300.0, gradient=dict(material_a="L", material_b="H", ema="Looyenga",
                                       mode={"FixedSpan": {"f_start": 0.0, "f_end": 1.0, "note": "@"}}))


@pytest.mark.parametrize("case, key", [
    (repeat_inside("contrast", '"L": "H"', '"L": "L"'), "L"),
    (repeat_inside("film_flags", '"needle": false', '"needle": true'), "needle"),
    (repeat_inside("film_flags", '"optimize": true', '"optimize": true'), "optimize"),  # equal values too
    (repeat_inside("per_film_flags", '"L": {"needle": false}', '"L": {}'), "L"),
    (repeat_inside("per_film_flags", '"L": {"needle": false, "needle": true}', '"X": {}'), "needle"),
    # Inside the library and the structure too: a material's parameters ...
    (object_at_marker('"n": 9.0, "n": 1.46, "k": 0.0',
                      library=[konst("air", 1.0), dict(name="L", model="Konstant", params="@"), konst("H", H)]), "n"),
    # ... and a value that the structure's reader passes over.
    (object_at_marker('"by": "a", "by": "b"', layers=[GRADED]), "by"),
], ids=["contrast", "film_flags", "film_flags equal", "per_film_flags", "per_film_flags inner", "library params",
        "structure passed over"])
def test_repeated_keys_in_a_map_are_refused_where_they_stand(case, key):
    # As program documents refuse them: by name, at the line and column just
    # past the repeated key (counted here from the text itself).
    text, opening = case
    column = text.index(f'"{key}"', text.index(f'"{key}"', opening) + 1) + len(key) + 2
    with pytest.raises(ValueError) as info:
        build(text)
    assert str(info.value) == f"{PREFIX}duplicate field `{key}` at line 1 column {column}"


def test_keys_differing_only_in_case_are_two_keys():
    stack, contrast = build(repeat_inside("contrast", '"L": "H"', '"l": "L"')[0])
    assert sorted(contrast) == ["L", "l"]


def test_argument_checks():
    with pytest.raises(TypeError, match="^argument 'request_json': "):
        sm.DesignStack.design_from_config(b"{}", WL)
    with pytest.raises(TypeError, match="^argument 'wavelengths': "):
        sm.DesignStack.design_from_config(request(), list(WL))
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        sm.DesignStack.design_from_config(request(), np.repeat(WL, 2)[::2])

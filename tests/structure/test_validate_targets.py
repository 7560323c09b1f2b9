"""validate_targets: the light check of a target-set document, its texts and
the order in which targets meet them."""

import json

import pytest

from quorvel._quorvel import _structure, _smatrix


def spectral(**kw):
    t = dict(wavelengths=[400, 500, 600], values=[0.1, 0.2, 0.3], tolerances=[0.1, 0.1, 0.1], angle=0,
             polarization="s", spectral="R")
    t.update(kw)
    return t


def angular(**kw):
    t = dict(wavelength=550, angles=[0, 10], values=[0.5, 0.6], tolerances=[0.1, 0.1], polarization="p",
             spectral="T")
    t.update(kw)
    return t


def color(**kw):
    t = dict(curve="Rs", angle=0, illuminant="D65", observer="1931_2deg", quantity="Lab", reference=[50, 0, 0],
             distance="DeltaE2000")
    t.update(kw)
    return t


def message(doc):
    with pytest.raises(ValueError) as e:
        _structure.validate_targets(json.dumps(doc))
    return str(e.value)


def test_registered_with_its_docstring():
    f = _structure.validate_targets
    assert "validate_targets" in _structure.__all__
    assert f.__text_signature__ == "(request_json)"
    assert f.__doc__.endswith("Validate a target-set document natively (thin hook for the\n"
                              "dataclass holders; the authoritative checks run at ingestion).")


@pytest.mark.parametrize(
    "doc",
    [
        {},
        {"spectral": [spectral(), spectral(wavelengths=[], values=[], tolerances=[])]},
        {"spectral": [spectral(weight=-0.0, integral=True, kind="r", band=0.0)]},
        {"spectral": [spectral(band=[0.1])]},  # one entry: judged as a number (compilation refuses it)
        {"spectral": [spectral(spectral="nonsense", polarization="q", normalization_mode="Linear")]},
        {"angular": [angular(band=[0.0, 0.2])]},
        {"color": [color(count_norm=None, integral=False, phase=False)]},
    ],
)
def test_documents_that_pass(doc):
    assert _structure.validate_targets(json.dumps(doc)) is None


@pytest.mark.parametrize(
    "doc, text",
    [
        ({"spectral": [spectral(values=[1, 2], weight=-1)]}, "target shape mismatch."),
        ({"spectral": [spectral(weight=-1)]}, "weight must be finite and >= 0 (got -1)."),
        ({"spectral": [spectral(weight=-2.5, integral=True, normalize_count=True)]},
         "weight must be finite and >= 0 (got -2.5)."),
        ({"spectral": [spectral(integral=True, normalize_count=True)]},
         "integral targets reject normalize_count (the mean already is one)."),
        ({"spectral": [spectral(kind="E")]}, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')."),
        ({"spectral": [spectral(kind="ea")]}, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')."),
        ({"spectral": [spectral(kind="")]}, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')."),
        ({"spectral": [spectral(band=-0.1)]}, "band must be >= 0."),
        ({"spectral": [spectral(band=[0.1, -0.1, 0.0])]}, "band must be >= 0."),
        ({"spectral": [spectral(band=[0.1, 0.1])]}, "band shape mismatch."),
        ({"angular": [angular(tolerances=[1])]}, "target shape mismatch."),
        # Spectral targets first, then angular, then colour, whatever the text order.
        ({"color": [color(curve="As")], "spectral": [spectral(), spectral(kind="x")]},
         "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')."),
        ({"color": [color(curve="As")], "angular": [angular(weight=-3)]}, "weight must be finite and >= 0 (got -3)."),
        ({"color": [color(curve="As")]}, 'color: color needs a front R/T intensity curve, got "As".'),
        ({"color": [color(curve="TBp")]}, 'color: back-incidence color is not supported yet (got "TBp").'),
        ({"color": [color(weight=-1, quantity="nope")]}, "ColorTarget: weight must be finite and >= 0 (got -1)."),
    ],
)
def test_first_failure_is_raised(doc, text):
    assert message(doc) == text


def test_reader_errors_carry_the_prefix():
    with pytest.raises(ValueError, match=r"^invalid target set: unknown field `spec`, expected one of `spectral`, "
                                         r"`angular`, `color`, `cache_size`, `tolerance_floor` at line 1 column \d+$"):
        _structure.validate_targets('{"spec": []}')


def test_request_json_must_be_a_str():
    with pytest.raises(TypeError, match="request_json"):
        _structure.validate_targets(b"{}")


def test_validation_is_lighter_than_compilation():
    doc = json.dumps({"spectral": [spectral(band=[0.1])]})
    _structure.validate_targets(doc)
    with pytest.raises(ValueError, match=r"^SpectralTarget band shape mismatch: 1 != 3\.$"):
        _smatrix.compile_merit_spec(doc)

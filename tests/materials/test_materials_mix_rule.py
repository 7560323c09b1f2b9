"""The mixing-rule record's JSON readers (from a parsed value and from text)
and its writer, through the test hooks (the record has no Python face).

Expected texts are the serde-style schema messages the record's reading
logic chooses; the text reader adds " at line {} column {}" (the JSON
reader's position, checked here only for its form)."""

import re

import pytest

from quorvel import _testhooks as t

VARIANTS = "one of `Bruggeman`, `MaxwellGarnett`, `Looyenga`, `Lichtenecker`, `MoriTanaka`, `PowerLaw`"
BRUGGEMAN_100 = ("Bruggeman", {"max_iter": 100, "tol": 1e-9})

# (document, result from a parsed value, result from text): a result is the
# record read, as (variant, fields), or the error text without position.
CASES = [
    ('"Looyenga"', ("Looyenga", {}), ("Looyenga", {})),
    ('{"Looyenga": null}', ("Looyenga", {}), ("Looyenga", {})),
    ('"MaxwellGarnett"', ("MaxwellGarnett", {}), ("MaxwellGarnett", {})),
    ('  {"Lichtenecker" : null } ', ("Lichtenecker", {}), ("Lichtenecker", {})),
    ('{"Looyenga": {}}', "invalid type: map, expected unit", "invalid type: map, expected unit"),
    ('{"Looyenga": 1}', "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"),
    ('"Bruggeman"', "invalid type: unit variant, expected struct variant",
     "invalid type: unit variant, expected struct variant"),
    ('{"Bruggeman": {"max_iter": 100, "tol": 1e-9}}', BRUGGEMAN_100, BRUGGEMAN_100),
    ('{"Bruggeman": {"tol": 1e-9, "max_iter": 100}}', BRUGGEMAN_100, BRUGGEMAN_100),
    ('{"Bruggeman": [100, 1e-9]}', "invalid type: sequence, expected struct variant", BRUGGEMAN_100),
    ('{"Bruggeman": {"max_iter": 100, "tol": 1}}', ("Bruggeman", {"max_iter": 100, "tol": 1.0}),
     ("Bruggeman", {"max_iter": 100, "tol": 1.0})),
    ('{"Bruggeman": {"max_iter": 18446744073709551615, "tol": 0}}',
     ("Bruggeman", {"max_iter": 18446744073709551615, "tol": 0.0}),
     ("Bruggeman", {"max_iter": 18446744073709551615, "tol": 0.0})),
    ('{"Bruggeman": {"tol": 1e-9}}', "missing field `max_iter`", "missing field `max_iter`"),
    ('{"Bruggeman": {"max_iter": 100}}', "missing field `tol`", "missing field `tol`"),
    ('{"Bruggeman": {}}', "missing field `max_iter`", "missing field `max_iter`"),
    ('{"Bruggeman": {"max_iter": 100, "tol": 1e-9, "steps": 3}}',
     "unknown field `steps`, expected `max_iter` or `tol`", "unknown field `steps`, expected `max_iter` or `tol`"),
    # an unknown field is reported before a missing one
    ('{"Bruggeman": {"aa": 3}}', "unknown field `aa`, expected `max_iter` or `tol`",
     "unknown field `aa`, expected `max_iter` or `tol`"),
    ('{"Bruggeman": {"max_iter": 100.0, "tol": 1e-9}}', "invalid type: floating point `100.0`, expected usize",
     "invalid type: floating point `100.0`, expected usize"),
    ('{"Bruggeman": {"max_iter": -1, "tol": 1e-9}}', "invalid value: integer `-1`, expected usize",
     "invalid value: integer `-1`, expected usize"),
    ('{"Bruggeman": {"max_iter": 1, "tol": "1e-9"}}', 'invalid type: string "1e-9", expected f64',
     'invalid type: string "1e-9", expected f64'),
    ('{"Bruggeman": [100]}', "invalid type: sequence, expected struct variant",
     "invalid length 1, expected struct variant MixRule::Bruggeman with 2 elements"),
    ('{"MoriTanaka": [0.25]}', "invalid type: sequence, expected struct variant", ("MoriTanaka", {"l": 0.25})),
    ('{"MoriTanaka": []}', "invalid type: sequence, expected struct variant",
     "invalid length 0, expected struct variant MixRule::MoriTanaka with 1 element"),
    ('{"PowerLaw": {"alpha": 0.5}}', ("PowerLaw", {"alpha": 0.5}), ("PowerLaw", {"alpha": 0.5})),
    ('{"PowerLaw": []}', "invalid type: sequence, expected struct variant",
     "invalid length 0, expected struct variant MixRule::PowerLaw with 1 element"),
    ('{"PowerLaw": 0.5}', "invalid type: floating point `0.5`, expected struct variant",
     "invalid type: floating point `0.5`, expected struct variant MixRule::PowerLaw"),
    ('{"MoriTanaka": null}', "invalid type: null, expected struct variant",
     "invalid type: null, expected struct variant MixRule::MoriTanaka"),
    ('"looyenga"', f"unknown variant `looyenga`, expected {VARIANTS}",
     f"unknown variant `looyenga`, expected {VARIANTS}"),
    ('{" Looyenga": null}', f"unknown variant ` Looyenga`, expected {VARIANTS}",
     f"unknown variant ` Looyenga`, expected {VARIANTS}"),
    ("{}", "invalid value: map, expected map with a single key", "expected value"),
    ('{"Looyenga": null, "Lichtenecker": null}', "invalid value: map, expected map with a single key",
     "expected value"),
    ("null", "invalid type: unit value, expected string or map", "expected value"),
    ("true", "invalid type: boolean `true`, expected string or map", "expected value"),
    ("2.5", "invalid type: floating point `2.5`, expected string or map", "expected value"),
    ('["Looyenga"]', "invalid type: sequence, expected string or map", "expected value"),
]


def read(doc, from_text):
    """from_text: the text reader on the document; else the value reader on
    the document's parsed value."""
    return t.mix_rule_read(doc, from_text=from_text)


@pytest.mark.parametrize("from_text", [False, True], ids=["value", "text"])
@pytest.mark.parametrize("doc, from_value, from_text_result", CASES, ids=[c[0] for c in CASES])
def test_reader(doc, from_value, from_text_result, from_text):
    expected = from_text_result if from_text else from_value
    if isinstance(expected, tuple):
        assert read(doc, from_text) == expected
        return
    with pytest.raises(ValueError) as info:
        read(doc, from_text)
    suffix = r" at line 1 column \d+" if from_text else ""
    assert re.fullmatch(re.escape(expected) + suffix, str(info.value)), str(info.value)


@pytest.mark.parametrize("doc, text", [
    ('{"Bruggeman": {"max_iter": 1, "max_iter": 2, "tol": 1}}', "duplicate field `max_iter`"),
    ('{"Bruggeman": [100, 1e-9, 3]}', "trailing characters"),
    ('{"Looyenga": null} x', "trailing characters"),
])
def test_text_only_errors(doc, text):
    with pytest.raises(ValueError, match=f"^{re.escape(text)} at line 1 column \\d+$"):
        read(doc, True)


def test_text_error_positions_name_the_line():
    with pytest.raises(ValueError, match=r"^missing field `tol` at line 3 column \d+$"):
        read('{"Bruggeman":\n  {"max_iter": 100\n  }}', True)


WRITTEN = [
    (dict(name="Bruggeman", max_iter=100, tol=1e-9), '{"Bruggeman":{"max_iter":100,"tol":1e-9}}'),
    (dict(name="Bruggeman", max_iter=2**64 - 1, tol=0.5), '{"Bruggeman":{"max_iter":18446744073709551615,"tol":0.5}}'),
    (dict(name="MaxwellGarnett"), '"MaxwellGarnett"'),
    (dict(name="Looyenga"), '"Looyenga"'),
    (dict(name="Lichtenecker"), '"Lichtenecker"'),
    (dict(name="MoriTanaka", l=1 / 3), '{"MoriTanaka":{"l":0.3333333333333333}}'),
    (dict(name="PowerLaw", alpha=-2.0), '{"PowerLaw":{"alpha":-2.0}}'),
]


@pytest.mark.parametrize("record, text", WRITTEN, ids=[w[1] for w in WRITTEN])
def test_written_form_reads_back(record, text):
    written = t.mix_rule_write(**record)
    assert written == text
    fields = {k: v for k, v in record.items() if k != "name"}
    expected = (record["name"], {k: (float(v) if k != "max_iter" else v) for k, v in fields.items()})
    assert read(written, True) == expected
    assert read(written, False) == expected


# JSON has no number for NaN or infinity: such a rule is refused at writing
# instead of becoming a document that no reader accepts.
@pytest.mark.parametrize("record, field, shown", [
    (dict(name="Bruggeman", max_iter=100, tol=float("nan")), "tol", "NaN"),
    (dict(name="MoriTanaka", l=float("inf")), "l", "inf"),
    (dict(name="PowerLaw", alpha=float("-inf")), "alpha", "-inf"),
])
def test_non_finite_settings_are_refused_on_write(record, field, shown):
    with pytest.raises(ValueError) as info:
        t.mix_rule_write(**record)
    assert str(info.value) == (f"cannot write mixing rule {record['name']}: {field} = {shown} is not finite, "
                               "and JSON has no number for it")

"""Records read through the one record helper from JSON text and from parsed
values: object and positional forms, unknown, duplicate and missing fields,
lengths, field types, and externally tagged enumerations. The sample record
Probe has the fields name (string), thickness_nm (f64), both required, then
count (i32), size (usize), flag (bool), values (list of f64), rule (a
mixing-rule enumeration), mode (an enumeration whose bodies skip unknown keys),
child (a nested record), extra (any value).

Expected texts follow the reader's rules (message, then for text the position
where reading stopped: line from 1, column = bytes of that line read so far,
counting a byte that was only looked at)."""

import json

import pytest

from quorvel import _testhooks

probe = _testhooks.json_read_probe
rule = _testhooks.json_read_rule
mode = _testhooks.json_read_mode

FIELDS = ("one of `name`, `thickness_nm`, `count`, `size`, `flag`, `values`, `rule`, `mode`, "
          "`child`, `extra`")
VARIANTS = "one of `Bruggeman`, `MaxwellGarnett`, `Looyenga`, `Lichtenecker`, `MoriTanaka`, `PowerLaw`"
DEFAULTS = {"count": 0, "size": 0, "flag": True, "values": [], "rule": None, "mode": None,
            "child": None, "extra": None}


def error_of(fn, doc, from_text):
    with pytest.raises(ValueError) as e:
        fn(doc, from_text)
    return str(e.value)


def both(fn, text):
    """Reads one document as text and as the value Python's json module makes of it."""
    return fn(text, True), fn(json.loads(text), False)


@pytest.mark.parametrize("text,expected", [
    ('{"name":"a","thickness_nm":1}', {"name": "a", "thickness_nm": 1.0}),
    ('["a",2]', {"name": "a", "thickness_nm": 2.0}),
    ('["a",2,-3,4,false,[1,2.5]]', {"name": "a", "thickness_nm": 2.0, "count": -3, "size": 4, "flag": False,
                                    "values": [1.0, 2.5]}),
    ('{"flag":false,"thickness_nm":1e2,"name":"","count":2147483647,"child":null,"rule":null}',
     {"name": "", "thickness_nm": 100.0, "flag": False, "count": 2147483647}),
    ('{"name":"a","thickness_nm":1,"child":{"a":4294967295}}',
     {"name": "a", "thickness_nm": 1.0, "child": {"a": 4294967295, "b": ""}}),
    ('{"name":"a","thickness_nm":1,"child":[7,"x"]}', {"name": "a", "thickness_nm": 1.0, "child": {"a": 7, "b": "x"}}),
    ('{"name":"a","thickness_nm":1,"extra":{"z":[1,{"q":null}],"a":1.5}}',
     {"name": "a", "thickness_nm": 1.0, "extra": {"a": 1.5, "z": [1, {"q": None}]}}),
])
def test_records_read_the_same_from_text_and_value(text, expected):
    want = dict(DEFAULTS, **expected)
    from_text, from_value = both(probe, text)
    assert from_text == want
    assert from_value == want
    assert list(from_text["extra"] or {}) == sorted(from_text["extra"] or {})


# (document, error from text, error from the parsed value)
ERRORS = [
    # shapes
    ("null", "invalid type: null, expected struct Probe at line 1 column 4",
     "invalid type: null, expected struct Probe"),
    ('"x"', 'invalid type: string "x", expected struct Probe at line 1 column 3',
     'invalid type: string "x", expected struct Probe'),
    ("5", "invalid type: integer `5`, expected struct Probe at line 1 column 1",
     "invalid type: integer `5`, expected struct Probe"),
    ("-1.5", "invalid type: floating point `-1.5`, expected struct Probe at line 1 column 4",
     "invalid type: floating point `-1.5`, expected struct Probe"),
    ("true", "invalid type: boolean `true`, expected struct Probe at line 1 column 4",
     "invalid type: boolean `true`, expected struct Probe"),
    # positional form: too short, too long
    ("[]", "invalid length 0, expected struct Probe with 10 elements at line 1 column 2",
     "invalid length 0, expected struct Probe with 10 elements"),
    ('["a"]', "invalid length 1, expected struct Probe with 10 elements at line 1 column 5",
     "invalid length 1, expected struct Probe with 10 elements"),
    ('["a",1,0,0,true,[],null,null,null,null,5]', "trailing characters at line 1 column 40",
     "invalid length 11, expected fewer elements in array"),
    # object form: unknown, missing
    ('{"name":"a","thickness_nm":1,"bogus":2}', f"unknown field `bogus`, expected {FIELDS} at line 1 column 37",
     f"unknown field `bogus`, expected {FIELDS}"),
    ('{"thickness_nm":1}', "missing field `name` at line 1 column 18", "missing field `name`"),
    ("{}", "missing field `name` at line 1 column 2", "missing field `name`"),
    ('{"name":"a"}', "missing field `thickness_nm` at line 1 column 12", "missing field `thickness_nm`"),
    # an unknown key is reported before a missing field
    ('{"zz":1}', f"unknown field `zz`, expected {FIELDS} at line 1 column 6", f"unknown field `zz`, expected {FIELDS}"),
    # field types
    ('{"name":1,"thickness_nm":1}', "invalid type: integer `1`, expected a string at line 1 column 10",
     "invalid type: integer `1`, expected a string"),
    ('{"name":"a","thickness_nm":null}', "invalid type: null, expected f64 at line 1 column 32",
     "invalid type: null, expected f64"),
    ('{"name":"a","thickness_nm":"1"}', 'invalid type: string "1", expected f64 at line 1 column 31',
     'invalid type: string "1", expected f64'),
    ('{"name":"a","thickness_nm":1,"count":3.0}', "invalid type: floating point `3.0`, expected i32 at line 1 column 41",
     "invalid type: floating point `3.0`, expected i32"),
    ('{"name":"a","thickness_nm":1,"count":1e2}', "invalid type: floating point `100.0`, expected i32 at line 1 column 41",
     "invalid type: floating point `100.0`, expected i32"),
    ('{"name":"a","thickness_nm":1,"count":2147483648}',
     "invalid value: integer `2147483648`, expected i32 at line 1 column 48",
     "invalid value: integer `2147483648`, expected i32"),
    ('{"name":"a","thickness_nm":1,"count":-2147483649}',
     "invalid value: integer `-2147483649`, expected i32 at line 1 column 49",
     "invalid value: integer `-2147483649`, expected i32"),
    ('{"name":"a","thickness_nm":1,"size":-1}', "invalid value: integer `-1`, expected usize at line 1 column 39",
     "invalid value: integer `-1`, expected usize"),
    ('{"name":"a","thickness_nm":1,"flag":1}', "invalid type: integer `1`, expected a boolean at line 1 column 38",
     "invalid type: integer `1`, expected a boolean"),
    ('{"name":"a","thickness_nm":1,"values":{}}', "invalid type: map, expected a sequence at line 1 column 39",
     "invalid type: map, expected a sequence"),
    ('{"name":"a","thickness_nm":1,"values":[1,"x"]}', 'invalid type: string "x", expected f64 at line 1 column 45',
     'invalid type: string "x", expected f64'),
    ('{"name":"a","thickness_nm":1,"child":{"a":-1}}', "invalid value: integer `-1`, expected u32 at line 1 column 45",
     "invalid value: integer `-1`, expected u32"),
    ('{"name":"a","thickness_nm":1,"child":{"b":"x"}}', "missing field `a` at line 1 column 47",
     "missing field `a`"),
    ('{"name":"a","thickness_nm":1,"child":{"a":1,"c":2}}',
     "unknown field `c`, expected `a` or `b` at line 1 column 48", "unknown field `c`, expected `a` or `b`"),
    ('{"name":"a","thickness_nm":1,"child":[]}',
     "invalid length 0, expected struct Child with 2 elements at line 1 column 40",
     "invalid length 0, expected struct Child with 2 elements"),
    ('{"name":"a","thickness_nm":1,"child":5}', "invalid type: integer `5`, expected struct Child at line 1 column 39",
     "invalid type: integer `5`, expected struct Child"),
    ('{"name":"\\"q\\\\","thickness_nm":"\\"q\\\\"}',
     'invalid type: string "\\"q\\\\", expected f64 at line 1 column 39', 'invalid type: string "\\"q\\\\", expected f64'),
]


@pytest.mark.parametrize("text,text_error,value_error", ERRORS)
def test_record_errors(text, text_error, value_error):
    assert error_of(probe, text, True) == text_error
    assert error_of(probe, json.loads(text), False) == value_error


def test_repeated_key_in_text_and_value():
    # Text refuses the second "name" before reading its value; the parsed value
    # kept the last one only.
    text = '{"name":"a",\n "name":5,"thickness_nm":1}'
    assert error_of(probe, text, True) == "duplicate field `name` at line 2 column 8"
    assert error_of(probe, json.loads(text), False) == "invalid type: integer `5`, expected a string"
    # A first value of the wrong type is reported before the repetition.
    assert error_of(probe, '{"name":1,"name":"b"}', True) == \
        "invalid type: integer `1`, expected a string at line 1 column 10"


def test_key_order_decides_the_first_error():
    # Text meets keys in document order, a value in sorted order.
    text = '{"zz":1,"name":"a","thickness_nm":1,"aa":2}'
    assert error_of(probe, text, True).startswith("unknown field `zz`")
    assert error_of(probe, json.loads(text), False).startswith("unknown field `aa`")


def test_unknown_key_is_refused_without_colon_or_value():
    assert error_of(probe, '{"bogus"}', True) == f"unknown field `bogus`, expected {FIELDS} at line 1 column 9"


@pytest.mark.parametrize("text,message", [
    ('["a",1,0,0,true,[],null,null,null,null,]', "trailing comma at line 1 column 40"),
    ('["a",1', "EOF while parsing a list at line 1 column 6"),
    ('{"name":"a" "thickness_nm":1}', "expected `,` or `}` at line 1 column 13"),
    ('{"name":"a","thickness_nm":1,}', "trailing comma at line 1 column 30"),
    ('{"name":"a","thickness_nm":1} x', "trailing characters at line 1 column 31"),
    ('\n\n  {"name":"a","thickness_nm":1,"values":[1,2,]}', "trailing comma at line 3 column 46"),
    ('{"name":"a","thickness_nm":1,"extra":' + "[" * 126 + "]" * 126 + "}", None),
    ('{"name":"a","thickness_nm":1,"extra":' + "[" * 127 + "]" * 127 + "}",
     "recursion limit exceeded at line 1 column 164"),
])
def test_syntax_errors_inside_records(text, message):
    if message is None:
        assert probe(text)["extra"] is not None
    else:
        assert error_of(probe, text, True) == message


# Enumerations (externally tagged): the mixing-rule-like sample.
@pytest.mark.parametrize("text,expected", [
    ('"Looyenga"', {"variant": "Looyenga"}),
    ('{"Looyenga": null}', {"variant": "Looyenga"}),
    ('{"Bruggeman": {"max_iter": 100, "tol": 1e-9}}', {"variant": "Bruggeman", "max_iter": 100, "tol": 1e-9}),
    ('{"Bruggeman": {"tol": 1, "max_iter": 0}}', {"variant": "Bruggeman", "max_iter": 0, "tol": 1.0}),
    ('{"MoriTanaka": {"l": 0.3333333333333333}}', {"variant": "MoriTanaka", "l": 0.3333333333333333}),
    ('{"PowerLaw": {"alpha": -2}}', {"variant": "PowerLaw", "alpha": -2.0}),
])
def test_enum_forms(text, expected):
    assert both(rule, text) == (expected, expected)


@pytest.mark.parametrize("text,expected", [
    ('{"Bruggeman": [100, 1e-9]}', {"variant": "Bruggeman", "max_iter": 100, "tol": 1e-9}),
    ('{"MoriTanaka": [0.25]}', {"variant": "MoriTanaka", "l": 0.25}),
])
def test_enum_positional_bodies_read_from_text_only(text, expected):
    assert rule(text) == expected
    assert error_of(rule, json.loads(text), False) == "invalid type: sequence, expected struct variant"


ENUM_ERRORS = [
    ('"Bruggeman"', "invalid type: unit variant, expected struct variant at line 1 column 11",
     "invalid type: unit variant, expected struct variant"),
    ('{"Looyenga": {}}', "invalid type: map, expected unit at line 1 column 14", "invalid type: map, expected unit"),
    ('{"Looyenga": 1}', "invalid type: integer `1`, expected unit at line 1 column 15",
     "invalid type: integer `1`, expected unit"),
    ('"looyenga"', f"unknown variant `looyenga`, expected {VARIANTS} at line 1 column 10",
     f"unknown variant `looyenga`, expected {VARIANTS}"),
    ('{"Bruggeman": {"tol": 1e-9}}', "missing field `max_iter` at line 1 column 28", "missing field `max_iter`"),
    ('{"Bruggeman": {"max_iter": 100}}', "missing field `tol` at line 1 column 32", "missing field `tol`"),
    ("{\"Bruggeman\": {}}", "missing field `max_iter` at line 1 column 17", "missing field `max_iter`"),
    ('{"Bruggeman": {"max_iter": 100, "tol": 1e-9, "x": 1}}',
     "unknown field `x`, expected `max_iter` or `tol` at line 1 column 49", "unknown field `x`, expected `max_iter` or `tol`"),
    ('{"MoriTanaka": {"alpha": 1}}', "unknown field `alpha`, expected `l` at line 1 column 24",
     "unknown field `alpha`, expected `l`"),
    ('{"Bruggeman": {"max_iter": 100.0, "tol": 1e-9}}',
     "invalid type: floating point `100.0`, expected usize at line 1 column 33",
     "invalid type: floating point `100.0`, expected usize"),
    ('{"Bruggeman": {"max_iter": -1, "tol": 1e-9}}', "invalid value: integer `-1`, expected usize at line 1 column 30",
     "invalid value: integer `-1`, expected usize"),
    ('{"PowerLaw": {"alpha": null}}', "invalid type: null, expected f64 at line 1 column 28",
     "invalid type: null, expected f64"),
    ('{"PowerLaw": null}', "invalid type: null, expected struct variant MixRule::PowerLaw at line 1 column 18",
     "invalid type: null, expected struct variant"),
    ('{"PowerLaw": "x"}', 'invalid type: string "x", expected struct variant MixRule::PowerLaw at line 1 column 17',
     'invalid type: string "x", expected struct variant'),
    ("5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"),
    ("null", "expected value at line 1 column 1", "invalid type: unit value, expected string or map"),
    ("[]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"),
    ("{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"),
    ('{"Looyenga": null, "Lichtenecker": null}', "expected value at line 1 column 17",
     "invalid value: map, expected map with a single key"),
]


@pytest.mark.parametrize("text,text_error,value_error", ENUM_ERRORS)
def test_enum_errors(text, text_error, value_error):
    assert error_of(rule, text, True) == text_error
    assert error_of(rule, json.loads(text), False) == value_error


@pytest.mark.parametrize("text,message", [
    ('{"Bruggeman": [100]}', "invalid length 1, expected struct variant MixRule::Bruggeman with 2 elements at line 1 column 20"),
    ('{"MoriTanaka": []}', "invalid length 0, expected struct variant MixRule::MoriTanaka with 1 element at line 1 column 18"),
    ('{"MoriTanaka": [0.25, 3]}', "trailing characters at line 1 column 23"),
    ('{"Bruggeman": {"max_iter": 1, "max_iter": 2, "tol": 1}}', "duplicate field `max_iter` at line 1 column 41"),
    ('{1: null}', "invalid type: integer `1`, expected variant identifier at line 1 column 3"),
    ('{"Looyenga" null}', "expected `:` at line 1 column 13"),
    ('{"Looyenga": null', "EOF while parsing an object at line 1 column 17"),
])
def test_enum_text_only_errors(text, message):
    assert error_of(rule, text, True) == message


def test_enum_bodies_that_skip_unknown_keys():
    text = '{"FixedSpan": {"f_start": 0.1, "note": {"deep": [1]}, "f_end": 0.9, "note": "again"}}'
    want = {"variant": "FixedSpan", "f_start": 0.1, "f_end": 0.9}
    assert both(mode, text) == (want, want)
    # Known fields are still checked: repeated, missing and mistyped.
    assert error_of(mode, '{"FixedSpan": {"f_start": 0, "f_start": 1}}', True) == \
        "duplicate field `f_start` at line 1 column 39"
    assert error_of(mode, '{"RateCapped": {"f_start": 0, "rate": 1, "x": 2}}', True) == \
        "missing field `ref_thickness` at line 1 column 49"
    assert error_of(mode, {"FixedSpan": {"f_start": "a", "f_end": 1}}, False) == \
        'invalid type: string "a", expected f64'
    assert error_of(mode, '"Fixed"', True) == \
        "unknown variant `Fixed`, expected `FixedSpan` or `RateCapped` at line 1 column 7"


def test_records_written_and_read_back():
    # The writer's text reads back to the same record through both paths.
    rec = {"name": "SiO2", "thickness_nm": 100.0, "count": -1, "size": 2 ** 63 - 1, "flag": False,
           "values": [0.1, 1e-300], "rule": {"Bruggeman": {"max_iter": 50, "tol": 1e-12}},
           "mode": {"RateCapped": {"f_start": 0, "rate": -0.5, "ref_thickness": 10, "f_min": 0, "f_max": 1}},
           "child": [3], "extra": [None, "é"]}
    text = _testhooks.json_write(rec)
    from_text, from_value = probe(text), probe(rec, False)
    assert from_text == from_value
    assert from_text["rule"] == {"variant": "Bruggeman", "max_iter": 50, "tol": 1e-12}
    assert from_text["child"] == {"a": 3, "b": ""}


# Less common shapes, through the sample record Extras: "range" a pair of
# numbers; "band" a number or a list of numbers; "illuminant" a name or a
# two-field table; the last two are tried form by form on the buffered value.
extras = _testhooks.json_read_extras
NO_EXTRAS = {"range": None, "band": None, "illuminant": None}


@pytest.mark.parametrize("text,expected", [
    ('{"range":[400,700.5]}', {"range": [400.0, 700.5]}),
    ('{"band":0.5}', {"band": 0.5}),
    ('{"band":[1,2]}', {"band": [1.0, 2.0]}),
    ('{"band":[]}', {"band": []}),
    ('{"band":null}', {}),
    ('{"illuminant":"D65"}', {"illuminant": "D65"}),
    ('{"illuminant":{"values":[2],"wavelengths":[1]}}', {"illuminant": {"values": [2.0], "wavelengths": [1.0]}}),
    ('{"illuminant":[[1],[2]]}', {"illuminant": {"values": [2.0], "wavelengths": [1.0]}}),
])
def test_pairs_and_values_of_several_forms(text, expected):
    want = dict(NO_EXTRAS, **expected)
    assert both(extras, text) == (want, want)


@pytest.mark.parametrize("text,text_error,value_error", [
    ('{"range":[1]}', "invalid length 1, expected an array of length 2 at line 1 column 13",
     "invalid length 1, expected an array of length 2"),
    ('{"range":[1,2,3]}', "trailing characters at line 1 column 15", "invalid length 3, expected fewer elements in array"),
    ('{"range":{}}', "invalid type: map, expected an array of length 2 at line 1 column 10",
     "invalid type: map, expected an array of length 2"),
    ('{"band":"x"}', "data did not match any variant of untagged enum Band at line 1 column 12",
     "data did not match any variant of untagged enum Band"),
    ('{"band":[1,"x"]}', "data did not match any variant of untagged enum Band at line 1 column 16",
     "data did not match any variant of untagged enum Band"),
    ('{"illuminant":{"wavelengths":[1]}}', "data did not match any variant of untagged enum IllumJson at line 1 column 34",
     "data did not match any variant of untagged enum IllumJson"),
    ('{"illuminant":[[1],[2],[3]]}', "data did not match any variant of untagged enum IllumJson at line 1 column 28",
     "data did not match any variant of untagged enum IllumJson"),
])
def test_pair_and_form_errors(text, text_error, value_error):
    assert error_of(extras, text, True) == text_error
    assert error_of(extras, json.loads(text), False) == value_error


def test_buffered_value_reports_a_repeated_key():
    # Text keeps the evidence that a key was repeated, so the table form can
    # refuse it; the parsed value has already kept the last one.
    text = '{"illuminant":{"wavelengths":[1],"values":[2],"wavelengths":[3]}}'
    assert error_of(extras, text, True) == \
        "data did not match any variant of untagged enum IllumJson at line 1 column 65"
    assert extras(json.loads(text), False)["illuminant"] == {"values": [2.0], "wavelengths": [3.0]}

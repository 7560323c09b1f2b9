"""The JSON writer: compact text, sorted keys, floats in shortest round-trip
form with ".0" after integral values, non-finite floats as null."""

import json
import math
import random
import struct

import pytest

from quorvel import _testhooks

write = _testhooks.json_write
parse = _testhooks.json_parse


@pytest.mark.parametrize("value,text", [
    (None, "null"), (True, "true"), (False, "false"),
    (0, "0"), (-5, "-5"), (9223372036854775807, "9223372036854775807"),
    ({"b": [1, 2.0], "a": {}, "": []}, '{"":[],"a":{},"b":[1,2.0]}'),
    ((1, "x"), '[1,"x"]'),
    ('q"b\\s/', r'"q\"b\\s/"'),
    ("\b\f\n\r\t\x00\x1f\x7f", r'"\b\f\n\r\t\u0000\u001f' + "\x7f" + '"'),
    ("é€😀", '"é€😀"'),
])
def test_exact_texts(value, text):
    assert write(value) == text


# Shortest digits that read back, laid out as a decimal between 1e-5 and 1e16
# (with ".0" after whole values) and in exponent form outside.
@pytest.mark.parametrize("value,text", [
    (1.0, "1.0"), (-0.0, "-0.0"), (0.0, "0.0"), (0.1, "0.1"), (100.0, "100.0"),
    (123456789.125, "123456789.125"), (1e15, "1000000000000000.0"),
    (9007199254740993.0, "9007199254740992.0"), (1e16, "1e16"), (1.5e16, "1.5e16"),
    (1e21, "1e21"), (1.7976931348623157e308, "1.7976931348623157e308"),
    (1e-5, "0.00001"), (1.5e-5, "0.000015"), (1e-6, "1e-6"), (1.5e-7, "1.5e-7"),
    (5e-324, "5e-324"), (-2.5e-300, "-2.5e-300"), (1 / 3, "0.3333333333333333"),
])
def test_float_texts(value, text):
    assert write(value) == text


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_floats_are_written_as_null(value):
    assert write(value) == "null"
    assert write([1.5, value, {"k": value}]) == '[1.5,null,{"k":null}]'


def random_double(rng):
    while True:
        (x,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if math.isfinite(x):
            return x


def test_floats_round_trip_with_the_fewest_digits():
    # Python's repr gives the shortest round-trip digits: the reference.
    rng = random.Random(99)
    for _ in range(5000):
        x = random_double(rng)
        text = write(x)
        assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x), text
        mine = text.lstrip("-").split("e")[0].replace(".", "").strip("0")
        ref = repr(x).lstrip("-").split("e")[0].replace(".", "").strip("0")
        assert mine == ref, (text, repr(x))
        assert parse(text) == x


def test_documents_read_back_through_python_json():
    doc = {"layers": [{"material_code": "SiO2", "thickness_nm": 100.0, "rough_type": 0}],
           "tags": ["a", "é"], "nested": {"z": [None, True, -1, 2 ** 63 - 1, 1e-9]}}
    text = write(doc)
    assert " " not in text
    assert json.loads(text) == doc
    assert list(json.loads(text)) == sorted(doc)

"""The JSON text parser: syntax errors with their positions, the nesting limit,
integers kept apart from floats, strings and escapes, checked against Python's
json module where the two agree."""

import json
import math
import random

import pytest

from quorvel import _testhooks

parse = _testhooks.json_parse




def sort_keys(v):
    if isinstance(v, dict):
        return {k: sort_keys(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [sort_keys(x) for x in v]
    return v


# Positions: the line counts from 1; the column counts the bytes of that line
# up to where reading stopped: past the bytes consumed, or, where the reader
# only looked at a byte, including that byte. Expected texts are worked out by
# hand from that rule.
SYNTAX = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   \n  ", "EOF while parsing a value at line 2 column 2"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ("[1,2", "EOF while parsing a list at line 1 column 4"),
    ("[1,", "EOF while parsing a value at line 1 column 3"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ('{"a"', "EOF while parsing an object at line 1 column 4"),
    ('{"a":1', "EOF while parsing an object at line 1 column 6"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ('"\\u12', "EOF while parsing a string at line 1 column 5"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ("nulx", "expected ident at line 1 column 4"),
    ("[tru]", "expected ident at line 1 column 5"),
    ("falsy", "expected ident at line 1 column 5"),
    ("x", "expected value at line 1 column 1"),
    ("[,1]", "expected value at line 1 column 2"),
    ("'a'", "expected value at line 1 column 1"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"\\u12G4"', "invalid escape at line 1 column 7"),
    ("01", "invalid number at line 1 column 2"),
    ("-a", "invalid number at line 1 column 2"),
    ("1.", "EOF while parsing a value at line 1 column 2"),
    ("1.x", "invalid number at line 1 column 3"),
    ("1e", "EOF while parsing a value at line 1 column 2"),
    ("1e+x", "invalid number at line 1 column 4"),
    ("-", "EOF while parsing a value at line 1 column 1"),
    ("+1", "expected value at line 1 column 1"),
    (".5", "expected value at line 1 column 1"),
    ("1e400", "number out of range at line 1 column 5"),
    ("[-1.5e309]", "number out of range at line 1 column 9"),
    ("1e99999999999", "number out of range at line 1 column 12"),
    ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\ud800\\n"', "unexpected end of hex escape at line 1 column 9"),
    ('"ab\ncd"', "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"),
    ('"a\tb"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
    ("{1:2}", "key must be a string at line 1 column 2"),
    ("{,}", "key must be a string at line 1 column 2"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ("[1] x", "trailing characters at line 1 column 5"),
    ("1 2", "trailing characters at line 1 column 3"),
    ('{"a":\n  [1,\n   tru]}', "expected ident at line 3 column 7"),
    ("[1,\r\n 2,\r\n x]", "expected value at line 3 column 2"),
]


@pytest.mark.parametrize("text,message", SYNTAX)
def test_syntax_errors(text, message):
    with pytest.raises(ValueError) as e:
        parse(text)
    assert str(e.value) == message


@pytest.mark.parametrize("text,message", [
    (b'"\xff"', "invalid unicode code point at line 1 column 3"),
    (b'["\xc3("]', "invalid unicode code point at line 1 column 5"),
    (b'"\xed\xa0\x80"', "invalid unicode code point at line 1 column 5"),  # an encoded surrogate
    (b'"\xc0\xaf"', "invalid unicode code point at line 1 column 4"),       # an overlong form
    (b"\xef\xbb\xbf[]", "expected value at line 1 column 1"),               # a byte-order mark is no white space
])
def test_malformed_utf8(text, message):
    with pytest.raises(ValueError) as e:
        parse(text)
    assert str(e.value) == message


def deep(levels, kind):
    """An array or object nested `levels` deep."""
    if kind == "array":
        return "[" * levels + "]" * levels
    return '{"k":' * (levels - 1) + "{}" + "}" * (levels - 1)


# The 128th opening bracket is refused where it stands: arrays at byte 128;
# objects after 127 openings of the 5 bytes '{"k":', at byte 636.
@pytest.mark.parametrize("kind,column", [("array", 128), ("object", 636)])
def test_nesting_limit(kind, column):
    value = parse(deep(127, kind))
    for _ in range(126):
        value = value[0] if kind == "array" else value["k"]
    assert value in ([], {})
    with pytest.raises(ValueError) as e:
        parse(deep(128, kind))
    assert str(e.value) == f"recursion limit exceeded at line 1 column {column}"


def test_nesting_mixed_and_very_deep_input():
    # '[{"a":' opens two levels in 6 bytes: 63 of them and [1] make 127 levels.
    assert parse('[{"a":' * 63 + "[1]" + "}]" * 63) is not None
    # The 64th repeat's '{' (byte 63 * 6 + 2) is the 128th level.
    with pytest.raises(ValueError, match=r"^recursion limit exceeded at line 1 column 380$"):
        parse('[{"a":' * 64)
    # Far deeper input ends at the same limit, never on the machine stack.
    with pytest.raises(ValueError, match=r"^recursion limit exceeded at line 1 column 128$"):
        parse("[" * 1_000_000)


def test_repeated_key_keeps_last_value_and_keys_sort_by_bytes(same):
    assert same(parse('{"b":1,"a":2,"b":[3]}'), {"a": 2, "b": [3]})
    # Byte order: upper case before lower case, "é" (0xC3 0xA9) after "z".
    assert list(parse('{"z":0,"é":0,"B":0,"a":0,"":0}')) == ["", "B", "a", "z", "é"]


# Integers stay integers in their 64-bit forms (unsigned ones from 2^63 on too:
# a count read back from a float would be rounded); a fraction or an exponent
# makes a float, and so does an integer beyond 64 bits (Python's json module
# keeps such an integer exact; here it is rounded to the nearest float).
@pytest.mark.parametrize("text,expected", [
    ("0", 0), ("-1", -1), ("1.0", 1.0), ("1e2", 100.0), ("1E+2", 100.0), ("2.5e-3", 0.0025),
    ("9223372036854775807", 9223372036854775807),
    ("-9223372036854775808", -9223372036854775808),
    ("9223372036854775808", 9223372036854775808),       # non-negative form, > i64: still an int
    ("18446744073709551615", 18446744073709551615),
    ("18446744073709551616", 1.8446744073709552e19),    # beyond 64 bits
    ("-9223372036854775809", -9.223372036854776e18),
    ("123456789012345678901234567890", 1.2345678901234568e29),
    ("-0", -0.0), ("-0.0", -0.0), ("0e999999999999", 0.0), ("1e-400", 0.0), ("-1e-400", -0.0),
    ("4.9e-324", 5e-324), ("1.7976931348623157e308", 1.7976931348623157e308),
])
def test_numbers(text, expected, same):
    assert same(parse(text), expected)


def test_floats_round_correctly():
    # Python's float() rounds correctly: the independent reference.
    rng = random.Random(1234)
    for _ in range(2000):
        mant = rng.randrange(1, 10 ** rng.randrange(1, 20))
        text = f"{mant}e{rng.randrange(-330, 300)}"
        want = float(text)
        if math.isinf(want):
            continue
        assert parse(text) == want, text


@pytest.mark.parametrize("text", [
    r'"\"\\\/\b\f\n\r\t"',
    r'"\u0000\u001f\u00e9\u20ac\uFFFF"',
    r'"\ud83d\ude00 \uD834\uDD1E"',
    '"raw é € 😀 \u00e9"',
    '"\u007f\u0080"',
])
def test_strings_and_escapes(text, same):
    assert same(parse(text), json.loads(text))


DOCS = [
    '{"a": [1, 2.5, -3, true, false, null, "x"], "b": {"c": {}, "d": []}}',
    ' \t\r\n[ 1 , { "k" : [ ] } ] \n',
    '[0.1, 1e-7, 123456789.125, -0.5, 1e21, 5e-324]',
    '{"data": {"lambda": {"values": [380, 385]}, "x": {"values": [0.5, 0.25]}}}',
]


@pytest.mark.parametrize("text", DOCS)
def test_documents_agree_with_python_json(text, same):
    text = text.replace("\\t", "\t").replace("\\r", "\r").replace("\\n", "\n")
    assert same(parse(text), sort_keys(json.loads(text)))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randrange(-(2 ** 63), 2 ** 63)
    if kind == 2:
        return rng.uniform(-1e6, 1e6) * 10.0 ** rng.randrange(-20, 20)
    if kind == 3:
        return "".join(rng.choice("ab\"\\/\n\t\x01é€😀 ") for _ in range(rng.randrange(6)))
    if kind == 4:
        return rng.randrange(0, 2 ** 63)
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {"".join(rng.choice("abcé") for _ in range(rng.randrange(3))): random_value(rng, depth + 1)
            for _ in range(rng.randrange(4))}


@pytest.mark.parametrize("seed", range(20))
def test_random_documents_agree_with_python_json(seed, same):
    rng = random.Random(seed)
    value = random_value(rng)
    for text in (json.dumps(value), json.dumps(value, ensure_ascii=False, indent=2)):
        assert same(parse(text), sort_keys(json.loads(text)))

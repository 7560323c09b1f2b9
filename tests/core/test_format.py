"""Numbers in messages: shortest round-trip, fixed precision, exponent and debug forms."""

import decimal
import math

import numpy as np
import pytest

from quorvel import _testhooks

CASES = [
    # value, spec, text
    (400.0, "", "400"),
    (-1.0, "", "-1"),
    (-0.0, "", "-0"),
    (0.1, "", "0.1"),
    (1e-9, "", "0.000000001"),
    (1e21, "", "1000000000000000000000"),
    (123.456, "", "123.456"),
    (5e-324, "", "0." + "0" * 323 + "5"),
    (math.nan, "", "NaN"),
    (math.inf, "", "inf"),
    (-math.inf, "", "-inf"),
    # Fixed precision, ties to even on the exact binary value.
    (0.1, ".4", "0.1000"),
    (1.23456789, ".6", "1.234568"),
    (0.125, ".2", "0.12"),
    (0.375, ".2", "0.38"),
    (2.5, ".0", "2"),
    (3.5, ".0", "4"),
    (1.0005, ".3", "1.000"),  # 1.0005 is 1.000499999... in binary
    (-0.00001, ".4", "-0.0000"),
    (math.nan, ".4", "NaN"),
    (-math.inf, ".6", "-inf"),
    # Exponent form.
    (1e-9, "e", "1e-9"),
    (1.5e300, "e", "1.5e300"),
    (123.0, "e", "1.23e2"),
    (0.0, "e", "0e0"),
    (-2.5e-7, "e", "-2.5e-7"),
    # Debug form.
    (45.0, "?", "45.0"),
    (0.5, "?", "0.5"),
    (0.0, "?", "0.0"),
    (1e-4, "?", "0.0001"),
    (1e-5, "?", "1e-5"),
    (1e16, "?", "1e16"),
    (9999999999999998.0, "?", "9999999999999998.0"),
    (math.nan, "?", "NaN"),
]


@pytest.mark.parametrize("value,spec,text", CASES)
def test_number_format(value, spec, text):
    assert _testhooks.format_number(value, spec) == text


# Large and tiny magnitudes: the shortest digits that read back (Python's
# float repr, an independent implementation), then zeros, in positional form;
# never the exact binary expansion (1e23 is 99999999999999991611392 in binary).
MAGNITUDES = [1e23, -1e23, 2e23, 1e22, 6.02214076e23, 2.0**70, 1.7976931348623157e308, -4.5e100, 1e300,
              9007199254740993.0, 1.5e-10, 2.2250738585072014e-308, 5e-324, 1e-300, -7.1e-15, 0.1 + 0.2]


@pytest.mark.parametrize("value", MAGNITUDES)
def test_shortest_positional_digits(value):
    want = format(decimal.Decimal(repr(value)), "f").removesuffix(".0")  # integral values print no ".0"
    assert _testhooks.format_number(value, "") == want


def test_shortest_positional_in_a_message():
    from quorvel._quorvel._interpolate import UniInterpolator

    u = UniInterpolator(np.array([0.0, 1e22]), np.zeros(2), "linear", extrap="error")
    with pytest.raises(ValueError, match="target point 0 is 100000000000000000000000, outside"):
        u(np.array([1e23]))


@pytest.mark.parametrize("value", [0.1, 1 / 3, 2.0**-1074, 1.7976931348623157e308, 6.02214076e23, -7.1e-15])
def test_shortest_form_reads_back(value):
    assert float(_testhooks.format_number(value, "")) == value
    assert float(_testhooks.format_number(value, "e")) == value


@pytest.mark.parametrize(
    "text,quoted",
    [("SiO2", '"SiO2"'), ('a"b', '"a\\"b"'), ("back\\slash", '"back\\\\slash"'), ("tab\there", '"tab\\there"')],
)
def test_quoted_names(text, quoted):
    assert _testhooks.quote_name(text) == quoted

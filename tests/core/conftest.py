import math

import pytest


def _same(a, b):
    """Equal values of equal Python types all the way down (1 and 1.0 differ,
    so do 0.0 and -0.0, and dicts must list their keys in the same order)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


@pytest.fixture
def same():
    return _same

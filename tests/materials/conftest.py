"""Shared helpers for the `_materials` tests."""

import contextlib

import pytest


@contextlib.contextmanager
def _raises_internal(match=None):
    # The extension's internal-error exception derives from BaseException, so
    # a handler for Exception must not catch it.
    with pytest.raises(BaseException, match=match) as info:
        yield info
    assert type(info.value).__name__ == "InternalError", repr(info.value)
    assert not isinstance(info.value, Exception)


@pytest.fixture
def raises_internal():
    return _raises_internal

"""Every test starts with the worker pool as a user has it: no thread cap and
loops sized by their work (a test that caps or spreads the pool need not put
it back when it fails)."""

import pytest


@pytest.fixture(autouse=True)
def _pool_as_shipped():
    yield
    from quorvel import _testhooks

    _testhooks.pool_thread_limit(0)

"""The worker pool: serial and parallel paths agree bit for bit; errors reach the caller."""

import numpy as np
import pytest

from quorvel import _testhooks


@pytest.mark.parametrize("n", [1, 4095, 4096, 10007])
def test_parallel_equals_serial(n):
    serial = _testhooks.pool_map(n, n + 1)
    parallel = _testhooks.pool_map(n, 1)
    assert serial.dtype == np.float64 and serial.shape == (n,)
    np.testing.assert_array_equal(serial.view(np.uint64), parallel.view(np.uint64))


def test_nested_parallelism():
    serial = _testhooks.pool_map(3000, 10**9, nested=True)
    parallel = _testhooks.pool_map(3000, 1, nested=True)
    np.testing.assert_array_equal(serial.view(np.uint64), parallel.view(np.uint64))


def test_empty():
    assert _testhooks.pool_map(0, 0).shape == (0,)


@pytest.mark.parametrize("threshold", [0, 10**9])
def test_task_error_reaches_caller(threshold):
    with pytest.raises(BaseException, match="task 1234 failed") as info:
        _testhooks.pool_map(5000, threshold, fail_at=1234)
    assert not isinstance(info.value, Exception)


def test_pool_has_workers():
    assert _testhooks.pool_concurrency() >= 1

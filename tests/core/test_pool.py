"""The worker pool: serial and parallel paths agree bit for bit; errors reach the caller."""

import numpy as np
import pytest

from quorvel import _testhooks


@pytest.fixture
def thread_cap():
    """Caps the pool's threads (0: no cap) for one test, lifted afterwards."""
    yield _testhooks.pool_thread_limit
    _testhooks.pool_thread_limit(0)


@pytest.mark.parametrize("threads", [0, 1, 3])
@pytest.mark.parametrize("balanced", [False, True])
@pytest.mark.parametrize("n", [1, 2, 7, 4095, 4096, 10007])
def test_parallel_equals_serial(n, balanced, threads, thread_cap):
    # The balanced loop hands out runs of indices from a shared counter: the
    # hook also checks that every index ran exactly once, for counts below,
    # at and above the number of threads, and with fewer threads running than
    # the pool has (the pool capped).
    thread_cap(threads)
    serial = _testhooks.pool_map(n, n + 1)
    parallel = _testhooks.pool_map(n, 1, balanced=balanced)
    assert serial.dtype == np.float64 and serial.shape == (n,)
    np.testing.assert_array_equal(serial.view(np.uint64), parallel.view(np.uint64))


@pytest.mark.parametrize("n,threshold", [(1, 0), (4095, 4096), (4096, 4096), (10007, 0)])
def test_per_worker_scratch_gives_the_serial_values(n, threshold):
    # One scratch per worker of the pool (made once per call), one on the
    # serial path; each index overwrites what it reads, so the values are
    # those of the plain loop, bit for bit.
    values, made = _testhooks.pool_scratch_map(n, threshold)
    serial = _testhooks.pool_map(n, n + 1)
    np.testing.assert_array_equal(values.view(np.uint64), serial.view(np.uint64))
    assert made == (1 if n < threshold else _testhooks.pool_concurrency())


@pytest.mark.parametrize("n,threshold", [(1, 0), (4095, 4096), (10007, 0)])
def test_scratch_kept_across_loops_is_made_once(n, threshold):
    # Three loops over one set of per-worker scratches: the scratches are
    # made with the set (one per worker, the caller's alone on first serial
    # use), never again by a loop, and every loop gives the plain loop's values.
    values, made = _testhooks.pool_scratch_map(n, threshold, loops=3)
    serial = _testhooks.pool_map(n, n + 1)
    np.testing.assert_array_equal(values.view(np.uint64), serial.view(np.uint64))
    assert made == _testhooks.pool_concurrency() + (1 if n < threshold else 0)


@pytest.mark.parametrize("balanced", [False, True])
def test_nested_parallelism(balanced):
    serial = _testhooks.pool_map(3000, 10**9, nested=True)
    parallel = _testhooks.pool_map(3000, 1, nested=True, balanced=balanced)
    np.testing.assert_array_equal(serial.view(np.uint64), parallel.view(np.uint64))


@pytest.mark.parametrize("balanced", [False, True])
def test_empty(balanced):
    assert _testhooks.pool_map(0, 0, balanced=balanced).shape == (0,)


@pytest.mark.parametrize("balanced", [False, True])
@pytest.mark.parametrize("threshold", [0, 10**9])
def test_task_error_reaches_caller(threshold, balanced):
    with pytest.raises(BaseException, match="task 1234 failed") as info:
        _testhooks.pool_map(5000, threshold, fail_at=1234, balanced=balanced)
    assert not isinstance(info.value, Exception)


def test_pool_has_workers():
    assert _testhooks.pool_concurrency() >= 1

"""The worker pool: serial and parallel paths agree bit for bit; errors reach the caller."""

import resource
import time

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


def _cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


@pytest.mark.parametrize("work_ns", [0.0, 1e3, 30e3])
def test_a_loop_too_small_for_a_thread_runs_on_the_caller(work_ns):
    # Below the work that pays for one more thread the loop never reaches
    # the pool: every index on the calling thread.
    slots = _testhooks.pool_slots(1000, work_ns)
    assert (slots == -1).all()


def test_a_loop_with_work_goes_to_the_pool_and_a_cap_of_one_keeps_it_home(thread_cap):
    # A loop worth threads runs as pool work (the caller's slot 0 at least);
    # capped at one thread it stays on the caller whatever its work.
    assert (_testhooks.pool_slots(1000, 1e9) >= 0).all()
    thread_cap(1)
    assert (_testhooks.pool_slots(1000, 1e9) == -1).all()


def test_idle_workers_sleep():
    # After a loop that woke every thread, the threads look for more work for
    # well under a millisecond, then sleep: the process spends no CPU time
    # while it waits (a pool whose threads spin on would spend up to a
    # thread's worth per idle thread).
    _testhooks.pool_spin(64 * _testhooks.pool_concurrency(), 20_000)
    time.sleep(0.05)
    c0 = _cpu_seconds()
    time.sleep(0.3)
    assert _cpu_seconds() - c0 < 0.03


def test_small_loops_wake_no_thread():
    # A run of loops each too small to wake a thread (10 us of work, 20 us of
    # serial work between) uses the calling thread's time alone: no thread
    # is woken for them, so none spins between them.
    items = 8 * _testhooks.pool_concurrency()
    _testhooks.pool_spin(items, 1, 0, 3, 0, 10e3)
    time.sleep(0.05)
    c0, t0 = _cpu_seconds(), time.perf_counter()
    _testhooks.pool_spin(items, 20, -1, 3000, 2000, 10e3)
    wall = time.perf_counter() - t0
    assert _cpu_seconds() - c0 < 1.2 * wall + 0.01


def test_one_pool_for_every_module():
    # The worker threads live in one shared library that every module of the
    # extension loads: the test hooks' cap reaches the extension's loops.
    import quorvel._quorvel  # noqa: F401

    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libquorvel_workers" in line}
    assert len(paths) == 1


def _seconds_per_round(items):
    """One thread's seconds for one round of the register-bound loop (on the
    calling thread alone: no helper), the best of three runs of a millisecond
    or so after a warm-up (a first call runs a hundred times slower)."""
    _testhooks.pool_spin(items, 200, 0)
    rounds = max(1, 200_000 // items)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        _testhooks.pool_spin(items, rounds, 0)
        best = min(best, time.perf_counter() - t0)
    return best / (rounds * items)


def _timed_from_idle(calls):
    """(CPU seconds, wall seconds of the calls) of `calls` (one callable or
    a list, run in turn with 5 ms pauses between them) from an idle pool;
    the CPU time counts the threads' last looks after the calls."""
    calls = calls if isinstance(calls, list) else [calls]
    time.sleep(0.05)
    wall = 0.0
    c0 = _cpu_seconds()
    for k, call in enumerate(calls):
        if k:
            time.sleep(0.005)
        t0 = time.perf_counter()
        call()
        wall += time.perf_counter() - t0
    time.sleep(0.05)
    return _cpu_seconds() - c0, wall


def _rounds_for(seconds):
    """Rounds of the register-bound loop that take one thread about `seconds`."""
    return max(1, round(seconds / _seconds_per_round(1)))


def _from_idle():
    """Waits until every helper of the pool sleeps (they look for work for
    half a millisecond at most)."""
    time.sleep(0.05)


def test_a_lone_loop_of_a_few_milliseconds_wakes_the_threads():
    # A loop worth a couple of milliseconds by the pool's estimate, called
    # once from an idle pool (every thread asleep), wakes the threads it may
    # use, and they take part: its pieces run on more than one thread. (Its
    # hundred pieces take a millisecond each, so that a woken thread arrives
    # while pieces are left, however busy the machine; a helper not woken
    # would take none.)
    if _testhooks.pool_concurrency() < 2:
        pytest.skip("one CPU")
    rounds = _rounds_for(1e-3)
    _from_idle()
    slots = _testhooks.pool_slots(100, 2e6, rounds)[0]
    assert len(set(slots.tolist())) > 1, slots


@pytest.mark.parametrize("loops, gap_s, groups, wakes", [
    # A few loops now and then: a helper woken for one would arrive after
    # it is done, so none is woken and none spins.
    (4, 300e-6, 30, False),
    # Many loops one after another: a stream worth waking threads for,
    # which then serve it.
    (100, 100e-6, 1, True)])
def test_large_loops_wake_threads_only_in_a_stream(loops, gap_s, groups, wakes):
    # Loops just large enough to share (400 us of work on one thread) with
    # serial work between them, from an idle pool. Woken threads take
    # pieces of the stream's later loops (50 ms of them: time for a woken
    # thread to arrive on a busy machine too); unwoken ones take none, and
    # the process spends no more CPU time than the calls' own.
    if wakes and _testhooks.pool_concurrency() < 2:
        pytest.skip("one CPU")
    items = 8 * _testhooks.pool_concurrency()
    per_round = _seconds_per_round(items)
    rounds = max(1, round(400e-6 / (per_round * items)))
    gap = max(1, round(gap_s / per_round))
    slots = []
    cpu, wall = _timed_from_idle([lambda: slots.append(_testhooks.pool_slots(items, 400e3, rounds, loops, gap))]
                                 * groups)
    helped = any((s > 0).any() for s in slots)
    if wakes:
        assert helped
    else:
        assert not helped
        assert cpu < 1.2 * wall + 0.01


def test_a_caller_waiting_for_its_loop_runs_the_loops_its_helpers_opened(thread_cap):
    # Two threads and an outer loop of two indices: the calling thread's index
    # runs for 20 ms, the helper's opens a loop of its own of 200 indices
    # (100 ms on one thread). The caller's loop waits for that one, so once
    # done with its own index the caller takes indices of it instead of
    # idling: the inner loop's indices are shared between both. (Which thread
    # takes which index first is the pool's affair; a call in which the
    # caller took both, its helper not yet there, tells nothing.)
    if _testhooks.pool_concurrency() < 2:
        pytest.skip("one CPU")
    thread_cap(2)
    inner_rounds, first_rounds = _rounds_for(0.1 / 200), _rounds_for(0.02)
    outers, seen = [], 0
    for _ in range(20):
        outer, inner = _testhooks.pool_nested_slots(200, inner_rounds, first_rounds)
        outers.append(outer.tolist())
        helper = outer.max()
        if outer.min() != 0 or helper <= 0:
            continue
        assert set(np.unique(inner)) == {0, helper}, np.bincount(inner + 2)
        seen += 1
        if seen == 3:
            break
    assert seen > 0, outers

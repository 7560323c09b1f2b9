"""The once cell: built by one thread; others wait with the interpreter lock released."""

import subprocess
import sys
import textwrap


def run(code):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_concurrent_first_use_builds_once_and_shares_the_value():
    # The factory sleeps (releasing the lock) so the second thread arrives while
    # the cell is being built; it must wait for it rather than build again or
    # deadlock holding the interpreter lock.
    out = run(
        """
        import threading, time
        from quorvel import _testhooks as t
        calls = []
        def factory():
            calls.append(1)
            time.sleep(0.3)
            return object()
        results = [None, None]
        def worker(i):
            results[i] = t.once_cell_get(factory, 0)
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
        for th in threads: th.start()
        for th in threads: th.join()
        print(len(calls), results[0] is results[1], t.once_cell_get(factory, 0) is results[0])
        """
    )
    assert out == "1 True True"


def test_failed_build_leaves_the_cell_empty():
    out = run(
        """
        from quorvel import _testhooks as t
        def failing():
            raise KeyError("nope")
        try:
            t.once_cell_get(failing, 1)
        except KeyError:
            print("raised")
        print(t.once_cell_get(lambda: 42, 1), t.once_cell_get(lambda: 43, 1))
        """
    )
    assert out.splitlines() == ["raised", "42 42"]

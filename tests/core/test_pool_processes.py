"""The worker pool across processes and machine limits: fork children that
finish and use a pool of their own, threads the system refuses, and the
pool's size under a control group's CPU quota.

The cases that need a process of their own run one (a fork of the test
runner, or a process placed in a control group before it starts); the
control-group cases make their group where the machine lets them (root with
a writable hierarchy) and skip elsewhere.
"""

import contextlib
import itertools
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel._quorvel
from quorvel import _testhooks

# A stack large enough that every solve goes to the pool: 40 films, 2000
# wavelengths, 3 angles (about 100 ms on one thread).
STACK = """
import numpy as np
from quorvel._quorvel import _smatrix as sm
rng = np.random.default_rng(7)
wl = np.linspace(400.0, 900.0, 2000)
n = np.array([1.0] + [2.35, 1.46] * 20 + [1.52], complex)
d = np.array([0.0] + list(rng.uniform(50.0, 200.0, 40)) + [0.0])
solver = sm.Solver(wl, np.array([0.0, 30.0, 60.0]), n, len(n), thicknesses=d)
request = sm.solver_rt_request("u")
def digest(out):
    import hashlib
    h = hashlib.sha256()
    for key in sorted(out):
        h.update(key.encode())
        h.update(np.ascontiguousarray(out[key]).tobytes())
    return h.hexdigest()
"""

# Children a process forks at most, and how long a child may take before it
# counts as hung (a solve takes well under a second, also on the sanitized
# build with every child busy at once).
FORKS = 40
CHILD_DEADLINE_S = 60

FORK_RACE = STACK + f"""
import os, sys, threading, time
# The process's first lock-released call (and first pool job) ends in this
# thread while the main thread forks: the child starts with whatever that
# call's ending (taking the lock back, making the pool) had half done.
def calls():
    for _ in range(4):
        solver.solve(request)
thread = threading.Thread(target=calls)
thread.start()
children = []
while thread.is_alive() and len(children) < {FORKS}:
    pid = os.fork()
    if pid == 0:
        solver.solve(request)
        sys.exit(0)  # a normal exit: the interpreter's exit handlers run in the child
    children.append(pid)
thread.join()
deadline = time.monotonic() + {CHILD_DEADLINE_S}
left, failed = set(children), 0
while left and time.monotonic() < deadline:
    for pid in list(left):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            left.discard(pid)
            failed += os.waitstatus_to_exitcode(status) != 0
    time.sleep(0.01)
for pid in left:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(len(children), len(left), failed)
"""

# Processes of the race at once: each forks in its own window, so that
# together they meet the call's ending at many moments.
RACES = 4


def test_children_forked_while_a_thread_ends_its_first_call_all_finish():
    races = [subprocess.Popen([sys.executable, "-c", FORK_RACE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(RACES)]
    forked = 0
    for race in races:
        out, err = race.communicate(timeout=CHILD_DEADLINE_S + 60)
        assert race.returncode == 0, err
        children, hung, failed = map(int, out.split())
        assert (hung, failed) == (0, 0), f"{hung} of {children} children hung, {failed} failed:\n{err}"
        forked += children
    assert forked > 0


def test_a_fork_childs_large_job_uses_a_pool_of_its_own_and_gives_the_parents_bits():
    # The parent has used its pool (its workers exist); the child has none of
    # them. Its first job makes its own: a loop of 100 pieces of a
    # millisecond or so, worth waking threads for, runs on more than one of
    # them, and the child's solve gives the parent's bits.
    if _testhooks.pool_concurrency() < 2:
        pytest.skip("one CPU")
    rounds = 200_000  # about a millisecond (8 multiply-add chains a round)
    code = STACK + textwrap.dedent(f"""
        import json, os
        from quorvel import _testhooks
        parent = digest(solver.solve(request))
        threads = _testhooks.pool_concurrency()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            slots = _testhooks.pool_slots(100, 2e6, {rounds})[0]
            child = digest(solver.solve(request))
            os.write(write, json.dumps(dict(slots=sorted(set(slots.tolist())), same=child == parent,
                                            threads=_testhooks.pool_concurrency())).encode())
            os._exit(0)
        os.close(write)
        report = b""
        while chunk := os.read(read, 65536):
            report += chunk
        os.waitpid(pid, 0)
        print(json.dumps(dict(child=json.loads(report), threads=threads)))
        """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    child = report["child"]
    assert child["same"]
    assert child["threads"] == report["threads"]
    assert len(child["slots"]) > 1, child["slots"]


# --- control groups -------------------------------------------------------


def _mounts():
    """(fstype, mount point, mount root, super options) of every mount."""
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        head, _, tail = line.partition(" - ")
        fields, tail = head.split(), tail.split()
        if len(fields) >= 5 and len(tail) >= 3:
            yield tail[0], fields[4], fields[3], tail[2].split(",")


def _own_groups():
    """controller (or "" for the unified hierarchy) -> the process's group."""
    groups = {}
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        hid, controllers, path = line.split(":", 2)
        for c in controllers.split(",") if controllers else [""]:
            groups[c] = path
    return groups


def _below(mount, root, group):
    if root == "/":
        return pathlib.Path(mount + group)
    return pathlib.Path(mount + group[len(root):]) if group.startswith(root) else pathlib.Path(mount)


def _parent_groups(controller):
    """Directories under which a group with `controller` may be made: its v1
    hierarchy's, then the unified one's (with the controller delegated)."""
    groups = _own_groups()
    for fstype, mount, root, options in _mounts():
        if fstype == "cgroup" and controller in options and controller in groups:
            yield _below(mount, root, groups[controller]), False
    for fstype, mount, root, options in _mounts():
        if fstype == "cgroup2" and "" in groups:
            yield _below(mount, root, groups[""]), True


_made = itertools.count()


@contextlib.contextmanager
def control_group(controller, settings, inner=False):
    """A new control group of `controller` with `settings` (file -> text);
    yields the path of its cgroup.procs, or with `inner` that of a group made
    inside it with no settings of its own. Skips where none can be made."""
    if os.geteuid() != 0:
        pytest.skip("making a control group needs root")
    for parent, unified in _parent_groups(controller):
        group = parent / f"quorvel-test-{os.getpid()}-{next(_made)}"
        try:
            if unified:
                enabled = (parent / "cgroup.subtree_control").read_text().split()
                if controller not in enabled:
                    (parent / "cgroup.subtree_control").write_text(f"+{controller}")
            group.mkdir()
        except OSError:
            continue
        try:
            for name, text in settings.items():
                (group / name).write_text(text)
        except OSError:
            group.rmdir()
            continue
        made = [group / "inner"] if inner else []
        try:
            for g in made:
                g.mkdir()
            yield (made or [group])[0] / "cgroup.procs"
        finally:
            for g in made[::-1] + [group]:
                for _ in range(100):  # the last process may take a moment to leave
                    try:
                        g.rmdir()
                        break
                    except OSError:
                        time.sleep(0.02)
        return
    pytest.skip(f"no {controller} control group can be made here")


def run_in(procs, code, extra_env=()):
    """Runs `code` in a new interpreter that first puts itself in the group
    whose cgroup.procs is `procs`; (returncode, stdout, stderr)."""
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", **dict(extra_env)}
    run = subprocess.run(["sh", "-c", 'echo $$ > "$1" && exec "$0" -c "$2"', sys.executable, str(procs), code],
                         capture_output=True, text=True, timeout=120, env=env)
    return run.returncode, run.stdout, run.stderr


def _reference_digest():
    namespace = {}
    exec(STACK, namespace)
    return namespace["digest"](namespace["solver"].solve(namespace["request"]))


@pytest.mark.parametrize("pids_max", [1, 3])
def test_under_a_pids_limit_the_pool_keeps_the_threads_it_could_make(pids_max):
    # Under a limit of one task the pool can make no thread: every loop runs
    # on its caller; under three it makes two. Either way the process goes
    # on (no abort where a thread is refused) and solves with the bits of a
    # process without limits.
    with control_group("pids", {"pids.max": str(pids_max)}) as procs:
        rc, out, err = run_in(procs, STACK + textwrap.dedent("""
            from quorvel import _testhooks
            print(digest(solver.solve(request)), _testhooks.pool_concurrency())
            """))
    assert rc == 0, err
    got, threads = out.split()
    assert got == _reference_digest()
    assert int(threads) == min(pids_max, _testhooks.pool_concurrency())


@pytest.mark.parametrize("quota_us, cpus, inner", [(100_000, 1, False), (150_000, 2, False), (100_000, 1, True)])
def test_the_pool_is_sized_by_a_cpu_quota(quota_us, cpus, inner):
    # A quota of 1 CPU (1.5 CPUs) per 100 ms period: the pool has 1 (2)
    # threads, whatever the CPUs the process may run on; a group inside the
    # one with the quota (no quota of its own) is bound by it too.
    if _testhooks.pool_concurrency() < cpus:
        pytest.skip("fewer CPUs than the quota")
    if _has_v1("cpu"):
        settings = {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": str(quota_us)}
    else:
        settings = {"cpu.max": f"{quota_us} 100000"}
    with control_group("cpu", settings, inner) as procs:
        rc, out, err = run_in(procs, "from quorvel import _testhooks as t; print(t.pool_quota_cpus(), "
                                     "t.pool_concurrency())")
    assert rc == 0, err
    assert list(map(int, out.split())) == [cpus, cpus]


def _has_v1(controller):
    return any(fstype == "cgroup" and controller in options for fstype, _, _, options in _mounts())


@pytest.mark.parametrize("text, cpus", [
    ("max 100000", 0), ("max", 0), ("", 0),
    ("100000 100000", 1), ("50000 100000", 1), ("150000 100000", 2), ("800000 100000", 8),
    ("1 100000", 1),  # the least quota still leaves one thread
    ("200000", 2),  # the period left out: the kernel's 100 ms
    ("150000 100000\n", 2),  # as the file reads, with its newline
    ("abc 100000", 0), ("100000 0", 0), ("-5 100000", 0)])
def test_cgroup_v2_cpu_max_texts(text, cpus):
    assert _testhooks.pool_quota_cpus(text) == cpus


@pytest.mark.parametrize("quota, period, cpus", [
    ("-1", "100000", 0), ("100000", "100000", 1), ("250000\n", "100000\n", 3), ("1000", "100000", 1),
    ("x", "100000", 0), ("100000", "0", 0), ("100000", "", 0)])
def test_cgroup_v1_cfs_texts(quota, period, cpus):
    assert _testhooks.pool_quota_cpus(cfs_quota_us=quota, cfs_period_us=period) == cpus


# --- no set-up a fork can catch half done ----------------------------------

# Functions that run with the interpreter lock released (every function of
# the engine, and the binding's lock hand-back) must make nothing on first
# use behind a guard: a fork while another thread holds the guard leaves the
# child waiting on it for ever. The compiler's guard for a function-local
# static is a call of __cxa_guard_acquire.
LOCK_RELEASED = ("qv::", "py::restore_thread", "py::(anonymous namespace)::on_exit", "py::NoGil",
                 "py::detail::GilBack")


def _functions(library):
    """{function: whether it calls __cxa_guard_acquire} from the library's
    disassembly (its symbol table names the functions)."""
    text = subprocess.run([shutil.which("objdump"), "-d", "--no-show-raw-insn", "-C", str(library)],
                          capture_output=True, text=True, check=True).stdout
    functions, function = {}, None
    for line in text.splitlines():
        if line.endswith(">:") and " <" in line:
            function = line.split(" <", 1)[1][:-2]
            functions[function] = False
        elif function is not None and "call" in line and "<__cxa_guard_acquire" in line:
            functions[function] = True
    return functions


@pytest.mark.skipif(shutil.which("objdump") is None, reason="no objdump")
def test_no_lock_released_code_makes_a_static_on_first_use():
    folder = pathlib.Path(quorvel._quorvel.__file__).parent
    libraries = {lib.name: _functions(lib) for lib in sorted(folder.glob("*.so"))}
    engine = [fn for functions in libraries.values() for fn in functions if fn.startswith("qv::")]
    assert len(engine) > 100, "the libraries' symbol tables are missing: nothing to check"
    offending = sorted(f"{name}: {fn}" for name, functions in libraries.items()
                       for fn, guarded in functions.items() if guarded and fn.startswith(LOCK_RELEASED))
    assert not offending

"""Every public callable survives hostile arguments: it returns or raises, never
crashes. Run under AddressSanitizer/UBSan in CI, this catches out-of-bounds
reads and other undefined behaviour that a bad argument could reach.

For each callable an adaptive search first finds argument kinds that pass
conversion (a TypeError naming a parameter moves that parameter to its next
candidate), then mutates one parameter at a time among the kinds it accepted:
empty, NaN, non-contiguous, mismatched lengths, wrong shapes.
"""

import inspect
import math
import random

import numpy as np
import pytest

from quorvel import _quorvel

# Hostile values provoke NumPy casting warnings on the way in; they are noise here.
pytestmark = pytest.mark.filterwarnings("ignore")

TRIALS = 1000
# Functions that change process-wide settings would leak into other tests.
SKIP = {"set_strict_ieee"}


def pool():
    f = np.float64
    lin = np.linspace(400.0, 700.0, 5)
    two_d = np.arange(9.0).reshape(3, 3) / 10 + 0.1
    values = [
        None, True, False, 0, 1, 3, -1, 2**64, 0.5, 550.0, math.nan, -math.inf, 1e308, "x", "pchip", "linear",
        "s", "u", (1.0, 2.0), (1.5, 0.0), [1.0, 2.0], {},
        np.empty(0, f), np.array([1.0]), lin, np.array([400.0, math.nan, 500.0]), np.linspace(0.0, 1.0, 10)[::2],
        np.array([700.0, 500.0, 400.0]), np.array([1.0, 1.0, 1.0]), lin[::-1], np.full(6, 1e-300), np.full(5, 1e300),
        two_d, np.empty((0, 3)), np.ones((2, 1)), np.asfortranarray(two_d), two_d[:, ::2], np.ones((4, 3)) * 0.5,
        np.full((3, 3), math.nan), np.ones((2, 2)),
        np.array([1.5 + 0.1j, 2.0 + 0j, 1.0 + 0j, 1.45 + 0j, 1.0 + 0j]), np.empty(0, complex),
        np.array([1.0 + 0j, complex(math.nan, 0)]), np.array([2.0 + 0j]), np.array([0j, -1 + 0j, 1e200 + 1e200j]),
        np.array([0, 1, 2], np.int32), np.empty(0, np.int32), np.array([-1, 99, 7, 2**31 - 1], np.int32),
        np.array([1, 0, 1, 0, 1], np.int32), np.array([True, False, True]), np.empty(0, bool),
        np.ones((3, 3), np.float32),
    ]
    return values


POOL = pool()

# Valid calls for the entry points whose many arguments must agree before any
# work starts; the fuzzer perturbs one or two of their arguments at a time.
WL5 = np.linspace(400.0, 700.0, 5)
IDX3 = np.array([1.0 + 0j, 1.46 + 0.01j, 1.52 + 0j])
THICK3 = np.array([0.0, 100.0, 0.0])
CACHE = np.ascontiguousarray(np.column_stack([np.tile(IDX3.real, 5), np.tile(IDX3.imag, 5)]).ravel())
ZEROS3_I = np.zeros(3, np.int32)
SEEDS = {
    "_smatrix.Solver": (WL5, np.array([0.0, 30.0]), IDX3, 3, THICK3, ZEROS3_I, ZEROS3_I, np.zeros(3), 0, False),
    "_smatrix.core_engine": (WL5, np.array([0.0, 0.5]), 3, CACHE, THICK3, ZEROS3_I, ZEROS3_I, np.zeros(3), 0, 0x3),
    "_interpolate.UniInterpolator": (WL5, WL5 * 0.01, "pchip", False, 3, "linear"),
    "_smatrix.needle_engine": (WL5, np.array([0.0, 0.5]), 3, CACHE, THICK3, ZEROS3_I, np.zeros(3),
                               np.full(5, 2.0 + 0j), np.linspace(0.0, 100.0, 5), 1),
}


def seed_objects():
    """Live objects for parameters that take one of the library's classes."""
    from quorvel._quorvel import _smatrix, _spectralweave

    return [_smatrix.Solver(*SEEDS["_smatrix.Solver"]), _spectralweave.OpticalWeaver(),
            _spectralweave.TargetWeaver()]


POOL += seed_objects()


def public_callables():
    out = []
    for sub in _quorvel.__all__:
        mod = getattr(_quorvel, sub)
        for name in getattr(mod, "__all__", []):
            obj = getattr(mod, name)
            if callable(obj) and name not in SKIP:
                out.append((f"{sub}.{name}", obj))
    return out


def n_params(fn):
    try:
        return [p for p in inspect.signature(fn).parameters.values() if p.name not in ("self", "cls")]
    except (TypeError, ValueError):
        return None


def attempt(fn, args):
    """Calls fn; returns (outcome, result). Any exception is an acceptable outcome."""
    try:
        return "ok", fn(*args)
    except TypeError as e:
        return "type", e
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # ValueError, KeyError, OverflowError, MemoryError, the internal error ...
        return "error", e


def names_param(err, names, upto):
    """Whether a TypeError names one of the parameters names[:upto + 1]."""
    msg = str(err)
    return any(f"'{n}'" in msg for n in names[: upto + 1])


def fuzz(fn, rng, trials=TRIALS, seed=None):
    params = n_params(fn)
    if params is None:
        return []
    names = [p.name for p in params]
    # Kinds each parameter accepts: scan the pool for parameter i with the
    # parameters before it fixed at a value they accept. Conversion runs in
    # parameter order, so a TypeError that names none of them means i passed.
    current = [0] * len(names)
    accepted = []
    for i in range(len(names)):
        ok = []
        for k in range(len(POOL)):
            current[i] = k
            outcome, res = attempt(fn, [POOL[c] for c in current])
            if outcome != "type" or not names_param(res, names, i):
                ok.append(k)
        accepted.append(ok or [0])
        current[i] = ok[0] if ok else 0
    # Then random combinations of accepted kinds: values, lengths and shapes
    # that disagree with each other.
    reached = []
    for t in range(trials):
        if seed is not None and t % 2 == 0:
            args = list(seed)
            for i in rng.sample(range(len(seed)), k=min(len(seed), rng.choice((0, 1, 1, 2)))):
                args[i] = POOL[rng.choice(accepted[i])]
        else:
            args = [POOL[rng.choice(acc)] for acc in accepted]
        outcome, res = attempt(fn, args)
        if outcome != "type":
            reached.append(res)
    return reached


CALLABLES = public_callables()


@pytest.mark.parametrize("name,fn", CALLABLES, ids=[n for n, _ in CALLABLES])
def test_public_callable_survives_hostile_arguments(name, fn):
    rng = random.Random(name)
    reached = fuzz(fn, rng, seed=SEEDS.get(name))
    # Instances that could be built get their methods fuzzed too.
    if isinstance(fn, type):
        for obj in [r for r in reached if isinstance(r, fn)][:3]:
            for attr in dir(obj):
                if attr.startswith("_") or attr in SKIP:
                    continue
                try:
                    member = getattr(obj, attr)
                except BaseException:
                    continue
                if callable(member):
                    fuzz(member, random.Random(f"{name}.{attr}"), trials=200)

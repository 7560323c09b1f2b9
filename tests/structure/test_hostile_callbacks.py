"""Python code that runs inside a call (a duck-typed provider's methods, a
parameter's __float__ or __index__, an iterator) and drops or replaces what the
call is reading: the call finishes or raises, it never reads freed memory.
Each case runs in a child process, where a crash is the failure (under the
sanitizer build, a read of freed memory too)."""
import os
import subprocess
import sys

import pytest

HEADER = """
import numpy as np
from quorvel._quorvel._structure import Architect, Layer, Structure
from quorvel._quorvel import _smatrix

GRID = np.linspace(400.0, 800.0, 5)
HOLD = {}
"""

# A duck-typed provider that, at one point of its snapshot, takes itself off
# the object that carries it (nothing else refers to it), then keeps serving.
PROVIDER = """
class Hostile:
    def __init__(self, where, detach):
        self.where = where
        self.detach = detach
        self.payload = [np.full(5, 1.5 + 0j) for _ in range(64)]  # memory a freed provider gives back

    def hit(self, where):
        if where == self.where:
            self.where = None
            self.detach()

    @property
    def grid(self):
        self.hit("grid")
        return GRID

    def contains(self, name):
        self.hit("contains")
        return True

    def get_nk(self, name):
        self.hit("get_nk")
        return np.full(5, 1.5 + 0.01j)


def detach_structure(replacement):
    def detach():
        HOLD["owner"].set_materials_silent(replacement())
    return detach


def detach_architect():
    try:
        HOLD["owner"].materials = None
    except RuntimeError:
        pass  # the architect is held by the running call


def call(owner, method):
    try:
        if method == "bake_materials":
            return owner.bake_materials(GRID)
        return getattr(owner, method)()
    except (ValueError, RuntimeError) as e:
        return e
"""

STRUCTURE_CASE = """
s = Structure([Layer(thickness=100.0, material_name="A"), Layer(thickness=80.0, material_name="B")], None, None)
HOLD["owner"] = s
s.set_materials_silent(Hostile({where!r}, detach_structure({replacement})))
call(s, {method!r})
call(s, {method!r})  # the replacement (or None) carried now
"""

ARCHITECT_CASE = """
a = Architect(None)
a.add_structure(Structure([Layer(thickness=100.0, material_name="A")], None, None))
HOLD["owner"] = a
a.materials = Hostile({where!r}, detach_architect)
call(a, {method!r})
"""

METHODS = ["validate", "solver_inputs", "error_inputs", "total_sub_layers", "bake_materials"]
WHERE = ["grid", "contains", "get_nk"]


def run_child(source):
    env = dict(os.environ)
    if env.get("QUORVEL_SANITIZED"):
        env["PYTHONMALLOC"] = "malloc"  # freed Python objects go back where the sanitizer watches them
    r = subprocess.run([sys.executable, "-c", HEADER + source + "\nprint('done')\n"], capture_output=True,
                       text=True, timeout=300, env=env)
    assert r.returncode == 0 and r.stdout.endswith("done\n"), (
        f"exit code {r.returncode}, stdout {r.stdout[-500:]!r}, stderr {r.stderr[-3000:]!r}")
    return r.stdout.splitlines()[:-1]


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("method", METHODS)
def test_structure_provider_that_drops_itself(method, where):
    run_child(PROVIDER + STRUCTURE_CASE.format(where=where, method=method, replacement="lambda: None"))


@pytest.mark.parametrize("where", WHERE)
def test_structure_provider_that_replaces_itself(where):
    replacement = "lambda: {'A': np.full(5, 2.0 + 0j)}"
    run_child(PROVIDER + STRUCTURE_CASE.format(where=where, method="solver_inputs", replacement=replacement))


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("method", METHODS)
def test_architect_provider_that_drops_itself(method, where):
    run_child(PROVIDER + ARCHITECT_CASE.format(where=where, method=method))


def test_from_design_background_that_clears_nk():
    run_child("""
nk = {"A": np.full(5, 1.5 + 0j), "B": np.full(5, 2.0 + 0j)}
class Background(list):
    def __iter__(self):
        nk.clear()
        for _ in range(64):
            np.full(5, 9.0 + 0j)  # reuse of the freed rows' memory
        return iter(["A"])
stack = _smatrix.DesignStack.from_design(
    _smatrix.LayerSpec("air", np.ones(5, complex), 0.0), _smatrix.LayerSpec("sub", np.full(5, 1.5 + 0j), 0.0),
    [Layer(thickness=100.0, material_name="A"), Layer(thickness=50.0, material_name="B")],
    nk, {}, GRID, Background(["A"]))
films = stack.films()
assert [f["material"] for f in films] == ["A", "B"], films
np.testing.assert_array_equal(films[1]["nk"], np.full(5, 2.0 + 0j))
""")


def test_ema_parameter_that_clears_its_dict_keeps_its_key():
    run_child("""
params = {}
class Clearing:
    def __float__(self):
        params.clear()
        for i in range(64):
            {"x" * 40 + str(i): i}  # reuse of the freed key's memory
        return 1e-6
params["tol"] = Clearing()
params["max_iter"] = 7
L = Layer(thickness=50.0, material_name="A", gradient={"material_a": "A", "material_b": "B",
          "ema": {"Bruggeman": params}, "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}})
assert L.gradient["ema"] == {"Bruggeman": {"max_iter": 7, "tol": 1e-6}}, L.gradient
""")


# The mode readers hold the inner dict while the outer one is cleared by a
# conversion of one of its parameters: every parameter given is read (a freed
# dict, reused for another, would give the defaults or other values).
MODE_CASE = """
outer = {{}}
class Clearing:
    def __float__(self):
        outer.clear()
        for i in range(64):
            {{"y" * 40 + str(i): [i]}}
        return 0.25
outer[{name!r}] = {{{key!r}: Clearing(), **{rest}}}
value = outer
{use}
print(repr(got))
"""

GRADIENT_USES = {
    "Layer": "L = Layer(thickness=50.0, material_name='A', gradient=dict(material_a='A', material_b='B', "
             "ema='Looyenga', mode=value))\ngot = L.gradient['mode']",
    "setter": "L = Layer(thickness=50.0, material_name='A')\nL.gradient = dict(material_a='A', material_b='B', "
              "ema='Looyenga', mode=value)\ngot = L.gradient['mode']",
}


@pytest.mark.parametrize("use", list(GRADIENT_USES))
@pytest.mark.parametrize("name, key, rest, expected", [
    ("FixedSpan", "f_start", {"f_end": 0.75}, {"FixedSpan": {"f_start": 0.25, "f_end": 0.75}}),
    ("RateCapped", "rate", {"f_start": 0.1, "ref_thickness": 80.0, "f_max": 0.5},
     {"RateCapped": {"f_start": 0.1, "rate": 0.25, "ref_thickness": 80.0, "f_min": 0.0, "f_max": 0.5}}),
])
def test_gradient_mode_parameter_that_clears_the_outer_dict(use, name, key, rest, expected):
    out = run_child(MODE_CASE.format(name=name, key=key, rest=rest, use=GRADIENT_USES[use]))
    assert eval(out[-1]) == expected


def test_inh_mode_parameter_that_clears_the_outer_dict():
    use = "L = Layer(thickness=50.0, material_name='A', inhomogen=True, inh_mode=value)\ngot = L.inh_mode"
    out = run_child(MODE_CASE.format(name="RateCapped", key="rate", rest={"ref_thickness": 80.0, "cap": 0.2},
                                     use=use))
    assert eval(out[-1]) == {"RateCapped": {"rate": 0.25, "ref_thickness": 80.0, "cap": 0.2}}


def test_gradient_item_that_clears_the_gradient_dict():
    # The ema dict's parameter clears the gradient dict that holds the ema
    # dict and the mode still to be read.
    out = run_child("""
g = {}
class Clearing:
    def __float__(self):
        g.clear()
        globals().pop("alpha", None), globals().pop("zz", None)
        for i in range(64):
            {"z" * 40 + str(i): [i]}
        return 0.5
alpha, zz = "".join(["al", "pha"]), "".join(["z", "z"])  # keys that only the dict holds
g.update({"material_a": "A", "material_b": "B", "ema": {"PowerLaw": {alpha: Clearing(), zz: 1.0}},
          "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}})
try:
    Layer(thickness=50.0, material_name="A", gradient=g)
except ValueError as e:
    print(e)
""")
    # Both parameters of the ema dict are read although the dict is gone.
    assert out == ["unknown ema parameters {\"zz\": 1.0} for 'PowerLaw'"]


def test_design_film_gradient_mode_that_clears_its_outer_dict():
    # assemble_design's film gradients read the mode through the same reader:
    # the graded rows equal those of the same mode given plainly.
    run_child("""
n_w = GRID.size
outer = {}
class Clearing:
    def __float__(self):
        outer.clear()
        for i in range(64):
            {"w" * 40 + str(i): [i]}
        return 0.25
outer["FixedSpan"] = {"f_start": Clearing(), "f_end": 0.75}

def rows(mode):
    film = dict(name="L", nk=np.full(n_w, 1.46 + 0j), d_nm=300.0, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=False,
                needle=False, gradient=dict(material_a="L", material_b="B", nk_b=[(2.0, 0.0)] * n_w, mode=mode,
                                            ema="Looyenga"))
    stack, _ = _smatrix.assemble_design(np.ones(n_w, complex), "air", np.full(n_w, 1.52 + 0j), "glass", [film],
                                        {}, [], GRID)
    return [(f["thickness"], list(f["nk"])) for f in stack.films()]

assert rows(outer) == rows({"FixedSpan": {"f_start": 0.25, "f_end": 0.75}})
""")

"""The extension's module frame: submodules, __all__, build_profile, re-import."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import quorvel
from quorvel import _quorvel

SUBMODULES = ["_color", "_interpolate", "_smatrix", "_structure", "_spectralweave", "_materials"]

DOCS = {
    "_quorvel": "Aggregate all five engine submodules into `quorvel._quorvel`.",
    "_color": "Register the colorimetry submodule (`quorvel._quorvel._color`).",
    "_interpolate": "Register the interpolation submodule (`quorvel._quorvel._interpolate`).",
    "_smatrix": "Register the S-matrix engine submodule (`quorvel._quorvel._smatrix`).",
    "_structure": "\n".join(
        [
            "Native thin-film stack model: Layer/Group providers, two-phase",
            "expansion into SolverArrays, and the Structure/Architect composers.",
            "First-class home of the model \u2014 the Python `quorvel.structure` package",
            "re-exports these classes and adds provider plumbing around them.",
        ]
    ),
    "_spectralweave": "Register the spectral-weaving submodule (`quorvel._quorvel._spectralweave`).",
    "_materials": "Register the dispersion-models submodule (`quorvel._quorvel._materials`).",
}


def test_package_all_lists_submodules_then_build_profile():
    assert _quorvel.__all__ == SUBMODULES + ["build_profile"]


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_has_bare_name_and_its_doc(name):
    mod = getattr(_quorvel, name)
    assert mod.__name__ == name
    assert mod.__doc__ == DOCS[name]


def test_package_doc():
    assert _quorvel.__doc__ == DOCS["_quorvel"]


def test_build_profile():
    assert _quorvel.build_profile() in ("release", "debug")
    assert str(inspect.signature(_quorvel.build_profile)) == "()"
    assert _quorvel.build_profile.__module__ == "quorvel._quorvel"
    assert '"release" or "debug"' in _quorvel.build_profile.__doc__
    with pytest.raises(TypeError):
        _quorvel.build_profile(1)
    with pytest.raises(TypeError):
        _quorvel.build_profile(x=1)


def test_reimport_gets_same_submodule_objects():
    first = sys.modules["quorvel._quorvel"]
    del sys.modules["quorvel._quorvel"]
    try:
        second = importlib.import_module("quorvel._quorvel")
        assert second is not first
        for name in SUBMODULES:
            assert getattr(second, name) is getattr(first, name)
        assert second.__all__ == SUBMODULES + ["build_profile"]
    finally:
        sys.modules["quorvel._quorvel"] = first


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def run_with_module_alone(name, body):
    # Runs `body` in a fresh interpreter where `pkg` is quorvel._quorvel and
    # `mod` its submodule `name` loaded again from the same shared library,
    # under the submodule's own init entry; gives the printed output.
    prelude = f"""
        import importlib.machinery, importlib.util, quorvel._quorvel as pkg
        loader = importlib.machinery.ExtensionFileLoader({name!r}, pkg.__file__)
        spec = importlib.util.spec_from_file_location({name!r}, pkg.__file__, loader=loader)
        mod = importlib.util.module_from_spec(spec)
        loader.exec_module(mod)
    """
    r = run_python(textwrap.dedent(prelude) + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.mark.parametrize("name", SUBMODULES)
def test_each_submodule_imports_alone(name):
    out = run_with_module_alone(name, f"""
        assert mod.__name__ == {name!r}
        assert mod is not getattr(pkg, {name!r})
        assert getattr(mod, "__all__", []) == getattr(getattr(pkg, {name!r}), "__all__", [])
        print("ok")
    """)
    assert out == "ok"


CLASSES = [("_smatrix", "Solver"), ("_color", "PhotometryEngine"), ("_interpolate", "UniInterpolator"),
           ("_spectralweave", "SpectralDataFrame"), ("_spectralweave", "OpticalCollection"),
           ("_spectralweave", "OpticalWeaver"), ("_spectralweave", "TargetWeaver")]


@pytest.mark.parametrize("name,cls", CLASSES)
def test_a_submodule_loaded_alone_shares_the_class_objects(name, cls):
    # One class object per process: a second module made from the same
    # definition holds the very same class, so instances and methods mix.
    out = run_with_module_alone(name, f"""
        print(getattr(mod, {cls!r}) is getattr(getattr(pkg, {name!r}), {cls!r}))
    """)
    assert out == "True"


def test_solver_methods_mix_across_module_copies():
    out = run_with_module_alone("_smatrix", """
        import numpy as np
        s = mod.Solver(np.array([500.0]), np.array([0.0]), np.array([1.0, 1.5 + 0j]), 2)
        print(pkg._smatrix.Solver.solve(s, 1)["Rs"][0, 0] == s.solve(1)["Rs"][0, 0])
    """)
    assert out == "True"


def test_second_interpreter_is_refused():
    pytest.importorskip("_xxsubinterpreters")
    # A legacy (non-isolated) subinterpreter lets the import reach the frame,
    # whose interpreter check refuses to make `_color` there; an isolated one
    # is refused by the interpreter itself before that.
    code = """
        import _xxsubinterpreters as interpreters
        import quorvel._quorvel
        for isolated in (False, True):
            interp = interpreters.create(isolated=isolated)
            try:
                interpreters.run_string(interp, "import quorvel._quorvel")
            except Exception as e:
                print(e)
            else:
                print("imported")
    """
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    legacy, isolated = r.stdout.strip().splitlines()
    assert "quorvel._quorvel.InternalError" in legacy
    assert "failed to wrap pymodule: ImportError: " in legacy
    assert "subinterpreters" in legacy
    assert "ImportError" in isolated and "imported" != isolated


def test_internal_error_is_not_an_exception():
    from quorvel import _testhooks

    with pytest.raises(BaseException) as info:
        _testhooks.pool_map(100, 0, fail_at=3)
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "InternalError"
    assert "task 3 failed" in str(info.value)
    assert "InternalError" not in _quorvel.__all__
    assert not hasattr(quorvel, "InternalError")

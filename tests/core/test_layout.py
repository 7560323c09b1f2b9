"""The engine's layers and its rule for containers, read from the source tree.

Layers (README, Layout): core at the bottom; materials, interpolate and
color on core; smatrix and spectralweave on those; merit (targets and the
merit: colour and the curve store only) above the curve store; structure
next, then config (its records build structure objects); synthesis on top. A file
includes headers of its own folder or of a strictly lower layer, never of a
sibling or a higher one, and no engine file includes Python. The container rule is the one written in core/alloc.hpp.
"""

import pathlib
import re

import pytest

ENGINE = pathlib.Path(__file__).resolve().parents[2] / "engine" / "src"

LAYERS = {
    "core": 0,
    "materials": 1, "interpolate": 1, "color": 1,
    "smatrix": 2, "spectralweave": 2,
    "merit": 2.5,  # between the curve store and structure: it sees neither structure nor the design
    "structure": 3,
    "config": 4,
    "synthesis": 5,
}

SOURCE_SUFFIXES = {".hpp", ".cpp", ".inc", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def sources(root):
    return sorted(p for p in root.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def layer_violations(root):
    """(file, include, reason) for every include that does not point down."""
    found = []
    for path in sources(root):
        rel = path.relative_to(root)
        folder = rel.parts[0] if len(rel.parts) > 1 else None
        if folder not in LAYERS:
            found.append((str(rel), "", "file outside the known layers"))
            continue
        for kind, target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if kind == "<":
                if target.startswith(("Python", "numpy/")):
                    found.append((str(rel), target, "Python header in the engine"))
                continue
            parts = pathlib.PurePosixPath(target).parts
            if len(parts) == 1:
                continue  # a file of the same folder
            dep = parts[0]
            if dep not in LAYERS:
                found.append((str(rel), target, "include outside the known layers"))
            elif dep != folder and LAYERS[dep] >= LAYERS[folder]:
                found.append((str(rel), target, f"{folder} (layer {LAYERS[folder]}) includes "
                                                f"{dep} (layer {LAYERS[dep]})"))
    return found


STD_CONTAINER = re.compile(
    r"\bstd::(vector|map|multimap|unordered_map|unordered_multimap|set|multiset|unordered_set|deque|list"
    r"|basic_string)\s*<")
STRING_MEMBER = re.compile(r"^\s*(?:const\s+)?std::string\s+\w+_\s*(?:[;={])", re.M)


def container_violations(root):
    """(file, line) of standard containers with the default allocator and of
    std::string class members (named with a trailing underscore; the text
    fields of plain records may be std::string, as core/alloc.hpp says)."""
    found = []
    for path in sources(root):
        rel = path.relative_to(root)
        if rel == pathlib.Path("core/alloc.hpp"):
            continue  # where the aliases are made
        text = path.read_text(encoding="utf-8", errors="replace")
        for n, line in enumerate(text.splitlines(), 1):
            code = line.split("//", 1)[0]
            if STD_CONTAINER.search(code) and "MiAllocator" not in code:
                found.append((str(rel), n, line.strip()))
        for m in STRING_MEMBER.finditer(text):
            found.append((str(rel), text.count("\n", 0, m.start()) + 1, m.group(0).strip()))
    return found


def test_includes_point_down():
    assert layer_violations(ENGINE) == []


def test_containers_follow_the_allocator_rule():
    assert container_violations(ENGINE) == []


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize("rel,text,reason", [
    ("smatrix/a.cpp", '#include "structure/model.hpp"\n', "smatrix (layer 2) includes structure (layer 3)"),
    ("core/a.hpp", '#include "materials/common.hpp"\n', "core (layer 0) includes materials (layer 1)"),
    ("color/a.cpp", '#include "interpolate/kernels.hpp"\n', "color (layer 1) includes interpolate (layer 1)"),
    ("structure/a.cpp", '#include "synthesis/merit.hpp"\n', "structure (layer 3) includes synthesis (layer 5)"),
    ("structure/a.cpp", '#include "config/gate.hpp"\n', "structure (layer 3) includes config (layer 4)"),
    ("merit/a.cpp", '#include "synthesis/design_stack.hpp"\n', "merit (layer 2.5) includes synthesis (layer 5)"),
    ("merit/a.hpp", '#include "structure/layer.hpp"\n', "merit (layer 2.5) includes structure (layer 3)"),
    ("smatrix/a.cpp", "#include <Python.h>\n", "Python header in the engine"),
    ("optics/a.cpp", '#include "core/alloc.hpp"\n', "file outside the known layers"),
])
def test_a_backwards_include_is_reported(tmp_path, rel, text, reason):
    # The checker itself, on a small tree with one fault beside allowed includes.
    write(tmp_path, "synthesis/ok.cpp", '#include "structure/model.hpp"\n#include "smatrix/solver.hpp"\n'
                                        '#include "merit/merit_spec.hpp"\n')
    write(tmp_path, "merit/ok.cpp", '#include "spectralweave/merit.hpp"\n#include "color/common.hpp"\n')
    write(tmp_path, "smatrix/ok.cpp", '#include "core/complex.hpp"\n#include "block_lanes_kernel.inc"\n'
                                      "#include <vector>\n")
    assert layer_violations(tmp_path) == []
    write(tmp_path, rel, text)
    assert [v[2] for v in layer_violations(tmp_path)] == [reason]


@pytest.mark.parametrize("text,flagged", [
    ("std::vector<double> v;\n", True),
    ("std::map<int, int> m;\n", True),
    ("std::list<Entry, qv::MiAllocator<Entry>> order;\n", False),
    ("qv::vec<double> v;  // not a std::vector<double>\n", False),
    ("    std::string name_;\n", True),
    ("    std::string material_name;\n", False),
    ("std::string message() const;\n", False),
])
def test_container_checker(tmp_path, text, flagged):
    write(tmp_path, "color/a.hpp", text)
    assert bool(container_violations(tmp_path)) == flagged

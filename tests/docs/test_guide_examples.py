"""The README and the user's guide under docs/ run as written: every ```python
block of a page runs, in page order, in one namespace per page. A block that
must fail opens with a marker line, `# raises: ValueError` (optionally
followed by `: text`, which the message must contain); the block then has to
raise that exception."""

import builtins
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)
MARKER = re.compile(r"#\s*raises:\s*([A-Za-z_][A-Za-z0-9_]*)(?::\s*(.*\S))?\s*$")


def blocks(text):
    """(first line number, source) of each python block, in page order."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def expected_failure(source):
    """(exception class, message fragment or None) from the marker line, or None."""
    first = source.split("\n", 1)[0]
    m = MARKER.fullmatch(first.strip())
    if m is None:
        return None
    exc = getattr(builtins, m.group(1), None)
    assert isinstance(exc, type) and issubclass(exc, BaseException), f"unknown exception in marker {first!r}"
    return exc, m.group(2)


def run_page(text, name):
    namespace = {"__name__": "guide_page"}
    for line, source in blocks(text):
        code = compile("\n" * (line - 1) + source, name, "exec")  # tracebacks point at the page's lines
        expect = expected_failure(source)
        if expect is None:
            exec(code, namespace)
            continue
        exc, fragment = expect
        with pytest.raises(exc) as info:
            exec(code, namespace)
        if fragment is not None:
            assert fragment in str(info.value), f"{name}:{line}: {info.value!s} lacks {fragment!r}"


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_page_examples_run(page, tmp_path, monkeypatch):
    text = page.read_text(encoding="utf-8")
    if page.parent.name == "docs":
        assert blocks(text), f"{page.name} has no python example"
    monkeypatch.chdir(tmp_path)  # a block that writes a file writes it here
    run_page(text, str(page))


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_page_links_resolve(page):
    """Images and links to other pages of the guide point at files that exist."""
    for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8")):
        if "://" in target:
            continue
        assert (page.parent / target).exists(), f"{page.name}: {target} does not exist"


def test_readme_points_at_every_page():
    """The README's pointer to the guide names every page under docs/."""
    linked = set(re.findall(r"\]\(docs/([^)#\s]+\.md)", (ROOT / "README.md").read_text(encoding="utf-8")))
    assert linked == {page.name for page in PAGES if page.parent.name == "docs"}


@pytest.mark.parametrize("source, outcome", [
    ("x = 1\n", None),
    ("# raises: ValueError\nint('x')\n", None),
    ("# raises: ValueError: invalid literal\nint('x')\n", None),
    ("# raises: ValueError\nx = 1\n", "DID NOT RAISE"),
    ("# raises: KeyError\nint('x')\n", "invalid literal"),
    ("# raises: ValueError: no such words\nint('x')\n", "lacks"),
    ("int('x')\n", "invalid literal"),
])
def test_runner_holds_pages_to_their_markers(source, outcome):
    """A marked block that does not raise, raises another exception or another
    message fails the page; an unmarked block that raises fails it too."""
    page = f"text\n\n```python\n{source}```\n"
    if outcome is None:
        run_page(page, "page.md")
        return
    with pytest.raises(BaseException, match=outcome):
        run_page(page, "page.md")


def test_blocks_share_a_namespace_and_skip_other_fences():
    page = "```python\nx = 2\n```\n\n```json\n{\"x\": 1}\n```\n\n```python\nassert x == 2\nx = 3\n```\n"
    assert [line for line, _ in blocks(page)] == [2, 10]
    run_page(page, "page.md")

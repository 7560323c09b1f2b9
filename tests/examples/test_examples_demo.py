"""The README's main command runs examples/demo.py: keep it working."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_demo_runs_every_section():
    r = subprocess.run([sys.executable, str(EXAMPLES / "demo.py")], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    sections = [p.stem[len("demo_"):] for p in EXAMPLES.glob("demo_*.py")]
    for section in sections:
        assert f"== {section}" in r.stdout, f"section {section} did not run"
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("script", sorted(p.name for p in EXAMPLES.glob("demo_*.py")))
def test_each_section_runs_alone(script):
    r = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()

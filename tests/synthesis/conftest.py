"""The design road: targets and merit, least squares, the design stack and
its simulation, the needle method and the design run, through `_smatrix`."""
import pathlib
import sys

import pytest

# Shared helper modules of this folder (design_rows, residual_law) import by
# name; the importlib import mode does not put the folder on the path by itself.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


@pytest.fixture(scope="module")
def sm():
    from quorvel._quorvel import _smatrix

    return _smatrix

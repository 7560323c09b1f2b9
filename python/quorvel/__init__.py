"""quorvel: analysis and design of optical thin-film coatings.

The heavy lifting lives in the extension module ``quorvel._quorvel`` and its
submodules; this package only loads it and names its parts.
"""

from . import _quorvel
from ._quorvel import (
    _color,
    _interpolate,
    _materials,
    _smatrix,
    _spectralweave,
    _structure,
    build_profile,
)

__all__ = ["build_profile"]
__version__ = "0.1.0"

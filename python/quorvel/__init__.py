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

# The submodules live as attributes of the extension module; entering them in
# sys.modules makes their dotted paths importable (pickling looks classes up
# by `__module__`, e.g. "quorvel._quorvel._interpolate").
import sys as _sys

for _name in _quorvel.__all__:
    _obj = getattr(_quorvel, _name)
    if type(_obj) is type(_sys):
        _sys.modules.setdefault(f"{__name__}._quorvel.{_name}", _obj)
del _sys, _name, _obj

__all__ = ["build_profile"]
__version__ = "0.1.0"

"""Design, simulation and verification of optical components."""
import importlib.util as _util
import os as _os
import sys as _sys

# The solver package and trimesh are platform packages; when they are not installed the
# package's own small stand-ins take their place.
_standins = _os.path.join(_os.path.dirname(__file__), "_standins")
if _util.find_spec("simvra") is None or _util.find_spec("trimesh") is None:
    if _standins not in _sys.path:
        _sys.path.append(_standins)

from .extension import *  # noqa: E402,F401,F403
from .extension import __version__, config  # noqa: E402,F401
from . import extension as _extension  # noqa: E402

from ._helpers import (  # noqa: E402,F401
    _Tree,
    LayerTable,
    ExtrusionTable,
    PortSpecTable,
    _simvra_from_bytes,
    _simvra_to_bytes,
    _simvra_to_str,
)

from ..components import base as _b
from ..components.base import SimvraBaseModel


def _simulation(value):
    from .. import Simulation

    if not isinstance(value, Simulation):
        raise TypeError(f"expected a Simulation, got {type(value).__name__}")


def _plane(value):
    from .. import Box

    if not isinstance(value, Box):
        raise TypeError(f"expected a Box, got {type(value).__name__}")
    if list(value.size).count(0) != 1:
        raise ValueError("the plane must have exactly one zero size")


def _mode_spec(value):
    from .. import ModeSpec

    if not isinstance(value, ModeSpec):
        raise TypeError(f"expected a ModeSpec, got {type(value).__name__}")


class ModeSolver(SimvraBaseModel):
    """Mode solver description; the stand-in has no solver behind it."""

    _keywords = {
        "simulation": _simulation,
        "plane": _plane,
        "freqs": _b.frequencies,
        "mode_spec": _mode_spec,
        "direction": _b.direction,
    }
    _required = ("simulation", "plane", "freqs", "mode_spec")
    _ordered = True

    def solve(self):
        raise RuntimeError("The solver package is not installed: modes cannot be solved.")

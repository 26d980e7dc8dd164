from ..components.base import SimvraBaseModel


class ModeSolver(SimvraBaseModel):
    """Mode solver description; the stand-in has no solver behind it."""

    def solve(self):
        raise RuntimeError("The solver package is not installed: modes cannot be solved.")

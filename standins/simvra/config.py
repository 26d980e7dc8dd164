"""Solver settings: only the logging level is read by the layout library."""


class _Logging:
    def __init__(self):
        self.level = "WARNING"


logging = _Logging()

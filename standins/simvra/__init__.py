"""Stand-in for the solver package, used only when the real one is not installed.

It holds data and nothing else: enough for layouts, technologies and stored files to
carry solver objects through this library without a solver.
"""
import json as _json


def to_bytes(obj):
    """Data-only serialisation (JSON); never pickle."""
    return _json.dumps(obj.to_dict(), sort_keys=True).encode("utf-8")


def from_bytes(data):
    raise ValueError("Unknown solver object.")

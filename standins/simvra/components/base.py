"""Common base of the stand-in's model objects: immutable bags of keyword fields."""
import math as _math


def _same(a, b):
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if hasattr(a, "tolist") and hasattr(b, "tolist"):
        return _same(a.tolist(), b.tolist())
    return a == b


class SimvraBaseModel:
    """A solver object: its class name and its keyword fields, nothing else."""

    _defaults = {}

    def __init__(self, **fields):
        values = dict(self._defaults)
        values.update(fields)
        object.__setattr__(self, "_fields", values)

    def __getattr__(self, name):
        fields = object.__getattribute__(self, "_fields")
        if name in fields:
            return fields[name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __setattr__(self, name, value):
        raise AttributeError(f"'{type(self).__name__}' objects are immutable; use 'copy(update=...)'")

    @property
    def fields(self):
        return dict(self._fields)

    @property
    def is_pec(self):
        return False

    def copy(self, update=None, deep=True):
        values = dict(self._fields)
        if update:
            values.update(update)
        return type(self)(**values)

    def updated_copy(self, **fields):
        return self.copy(update=fields)

    def __eq__(self, other):
        return type(self) is type(other) and _same(self._fields, other._fields)

    def __hash__(self):
        return hash((type(self).__name__, repr(self)))

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in sorted(self._fields.items()))
        return f"{type(self).__name__}({inner})"

    def __deepcopy__(self, memo):
        import copy

        return type(self)(**copy.deepcopy(self._fields, memo))

    def __copy__(self):
        return self.copy()


def _finite(value):
    return isinstance(value, float) and _math.isfinite(value)

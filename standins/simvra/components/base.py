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
    # Keyword checks of the classes the layout library calls: name -> validator (a callable
    # that raises on a bad value, or None). Without a table any keyword is kept as data;
    # with one, unknown names are refused unless `_extra` allows them, and every name of
    # `_required` must be given.
    _keywords = None
    _required = ()
    _extra = False
    # When set, the given keywords must come in the order of `_keywords`.
    _ordered = False

    def __init__(self, *args, **fields):
        if args:
            raise TypeError(f"{type(self).__name__}() takes keyword arguments only")
        if self._keywords is not None:
            check_keywords(type(self).__name__, self._keywords, fields, self._required, self._extra, self._ordered)
        values = dict(self._defaults)
        values.update(fields)
        object.__setattr__(self, "_fields", values)

    @classmethod
    def _restore(cls, fields):
        """An object from stored or copied fields: checked as a call, except for their order
        (stored data sorts its keys)."""
        if cls._keywords is not None:
            check_keywords(cls.__name__, cls._keywords, fields, cls._required, cls._extra)
        obj = cls.__new__(cls)
        values = dict(cls._defaults)
        values.update(fields)
        object.__setattr__(obj, "_fields", values)
        return obj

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
        return type(self)._restore(values)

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

        return type(self)._restore(copy.deepcopy(self._fields, memo))

    def __copy__(self):
        return self.copy()


def check_keywords(owner, spec, fields, required=(), extra=False, ordered=False):
    """Refuses unknown names (unless `extra`), bad values, missing required names and, when
    `ordered`, names given out of the table's order."""
    order = list(spec)
    last = -1
    for name, value in fields.items():
        if name not in spec:
            if not extra:
                raise TypeError(f"{owner}() got an unexpected keyword argument '{name}'")
            continue
        position = order.index(name)
        if ordered and position < last:
            raise TypeError(f"{owner}() got keyword argument '{name}' out of order")
        last = max(last, position)
        check = spec[name]
        if check is not None:
            try:
                check(value)
            except (TypeError, ValueError) as error:
                raise ValueError(f"{owner}.{name}: {error}") from None
    missing = [name for name in required if name not in fields]
    if missing:
        raise TypeError(f"{owner}() missing required keyword argument '{missing[0]}'")


def _finite(value):
    return isinstance(value, float) and _math.isfinite(value)


# Validators shared by the solver classes.
def real(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"expected a real number, got {type(value).__name__}")
    return float(value)


def finite(value):
    if not _math.isfinite(real(value)):
        raise ValueError("expected a finite number")


def positive(value):
    if not real(value) > 0:
        raise ValueError("expected a positive number")


def non_negative(value):
    if not real(value) >= 0:
        raise ValueError("expected a non-negative number")


def vector3(value, check=real):
    if len(value) != 3:
        raise ValueError("expected 3 values")
    for v in value:
        check(v)


def size3(value):
    vector3(value, non_negative)


def axis(value):
    if isinstance(value, bool) or value not in (0, 1, 2):
        raise ValueError("axis must be 0, 1 or 2")


def one_of(*choices):
    def check(value):
        if value not in choices:
            raise ValueError(f"expected one of {choices}, got {value!r}")

    return check


def text(value):
    if not isinstance(value, str):
        raise TypeError("expected a string")


def optional_text(value):
    if value is not None:
        text(value)


def model(value):
    if not isinstance(value, SimvraBaseModel):
        raise TypeError(f"expected a solver object, got {type(value).__name__}")


def bounds(value):
    if len(value) != 2:
        raise ValueError("expected 2 values")
    low, high = real(value[0]), real(value[1])
    if not low <= high:
        raise ValueError("lower bound above upper bound")


def frequencies(value):
    values = list(value)
    if not values:
        raise ValueError("expected at least one frequency")
    for f in values:
        positive(f)


def direction(value):
    one_of("+", "-")(value)

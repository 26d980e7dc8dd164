"""Python parts that the extension module fetches from the package on first use."""


class _Tree:
    """Tree view of a component's reference hierarchy."""

    def __init__(self, component, *args, **kwargs):
        self.component = component


class _Table(dict):
    """A name-keyed table of technology entries."""

    def __init__(self, technology=None, entries=None):
        super().__init__(entries or {})
        self.technology = technology


class LayerTable(_Table):
    pass


class ExtrusionTable(list):
    def __init__(self, technology=None, entries=()):
        super().__init__(entries)
        self.technology = technology


class PortSpecTable(_Table):
    pass


# Serialised solver objects: two zero bytes mark a body of JSON text, which the object
# store keeps as JSON; anything else is opaque bytes, kept as Base64.
_JSON_MARK = b"\x00\x00"


def _simvra_to_bytes(obj):
    import simvra

    return _JSON_MARK + simvra.to_bytes(obj)


def _simvra_from_bytes(data):
    import simvra

    data = bytes(data)
    if data.startswith(_JSON_MARK):
        data = data[len(_JSON_MARK):]
    return simvra.from_bytes(data)


def _simvra_to_str(obj):
    return repr(obj)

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


def _simvra_to_bytes(obj):
    import simvra

    return simvra.to_bytes(obj)


def _simvra_from_bytes(data):
    import simvra

    return simvra.from_bytes(data)


def _simvra_to_str(obj):
    return repr(obj)

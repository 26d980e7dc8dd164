"""Python parts that the extension module fetches from the package on first use."""


class _Tree:
    """Tree view of a component's reference hierarchy.

    With ``by_reference`` every reference is listed with its index; otherwise each component
    appears once under the first component that places it. ``interactive`` asks notebooks
    for folds with SVG previews (the HTML form)."""

    def __init__(self, component, by_reference=False, interactive=False):
        self.component = component
        self.by_reference = bool(by_reference)
        self.interactive = bool(interactive)

    def _lines(self):
        lines = [self.component.name or "(unnamed)"]
        seen = {id(self.component)}
        # An explicit stack keeps deep hierarchies off the call stack.
        stack = [(self.component, "", iter(enumerate(self.component.references)))]
        while stack:
            parent, indent, children = stack[-1]
            step = next(children, None)
            if step is None:
                stack.pop()
                continue
            index, reference = step
            child = reference.component
            if child is None:
                continue
            if not self.by_reference and id(child) in seen:
                continue
            seen.add(id(child))
            label = child.name or "(unnamed)"
            if self.by_reference:
                label = f"[{index}] {label}"
                if reference.columns * reference.rows != 1:
                    label += f" ({reference.columns} x {reference.rows})"
            lines.append(f"{indent}  {label}")
            stack.append((child, indent + "  ", iter(enumerate(child.references))))
        return lines

    def __str__(self):
        return "\n".join(self._lines())

    def __repr__(self):
        return str(self)

    def _repr_html_(self):
        import html

        if not self.interactive:
            return "<pre>" + html.escape(str(self)) + "</pre>"
        items = "".join(f"<details><summary>{html.escape(line.strip())}</summary></details>" for line in self._lines())
        return f"<div>{items}</div>"


def _html_table(header, rows):
    import html

    cells = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{cells}</tr></thead><tbody>{body}</tbody></table>"


def _text_table(header, rows):
    rows = [[str(c) for c in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(header)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    lines.append("  ".join("-" * w for w in widths))
    lines.extend("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)
    return "\n".join(lines)


def _fields(spec, *names):
    # A display never fails on one unreadable cell.
    values = []
    for name in names:
        try:
            values.append(getattr(spec, name))
        except Exception:
            values.append("?")
    return tuple(values)


class _Table:
    """Shared text and HTML forms of the technology tables."""

    header = ()

    def _rows(self):
        return []

    def __repr__(self):
        return _text_table(self.header, self._rows())

    def _repr_html_(self):
        return _html_table(self.header, self._rows())


class _NamedTable(_Table, dict):
    """A dict view whose item assignments and deletions reach the technology."""

    _add = _remove = _private = None

    def __setitem__(self, name, spec):
        getattr(self.technology, self._add)(name, spec)
        dict.__setitem__(self, name, spec)

    def __delitem__(self, name):
        dict.__delitem__(self, name)
        getattr(self.technology, self._remove)(name)

    def _edit(name):
        def edit(self, *args, **kwargs):
            result = getattr(dict, name)(self, *args, **kwargs)
            try:
                setattr(self.technology, self._private, dict(self))
            except Exception:
                dict.clear(self)
                dict.update(self, getattr(self.technology, self._private))
                raise
            return result

        edit.__name__ = name
        return edit

    # Whole-dict edits are stored through the technology's setter, which checks every entry.
    for _name in ("update", "pop", "popitem", "clear", "setdefault", "__ior__"):
        locals()[_name] = _edit(_name)
    del _name, _edit


class LayerTable(_NamedTable):
    """Layers of a technology by name: a dict of the technology's own LayerSpec objects."""

    header = ("Name", "Layer", "Description", "Color", "Pattern")
    _add, _remove, _private = "add_layer", "remove_layer", "_layers"

    def __init__(self, technology):
        dict.__init__(self, technology._layers)
        self.technology = technology

    def _rows(self):
        return [(n,) + _fields(s, "layer", "description", "color", "pattern") for n, s in self.items()]


class ExtrusionTable(_Table, list):
    """Extrusion specifications of a technology, in order."""

    header = ("#", "Mask", "Limits", "Sidewall", "Medium")

    def __init__(self, technology):
        list.__init__(self, technology._extrusion_specs)
        self.technology = technology

    def _edit(name):
        def edit(self, *args):
            result = getattr(list, name)(self, *args)
            try:
                self.technology.extrusion_specs = list(self)
            except Exception:
                list.__init__(self, self.technology._extrusion_specs)
                raise
            return result

        edit.__name__ = name
        return edit

    # Edits of the list reach the technology; an edit it refuses is undone here too.
    for _name in ("__setitem__", "__delitem__", "__iadd__", "append", "extend", "insert", "pop", "remove",
                  "clear", "reverse", "sort"):
        locals()[_name] = _edit(_name)
    del _name, _edit

    def _rows(self):
        return [(i,) + _fields(s, "mask_spec", "limits", "sidewall_angle", "medium") for i, s in enumerate(self)]


class PortSpecTable(_NamedTable):
    """Port specifications of a technology by name."""

    header = ("Name", "Description", "Width", "Limits", "Modes")
    _add, _remove, _private = "add_port", "remove_port", "_ports"

    def __init__(self, technology):
        dict.__init__(self, technology._ports)
        self.technology = technology

    def _rows(self):
        return [(n,) + _fields(s, "description", "width", "limits", "num_modes") for n, s in self.items()]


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

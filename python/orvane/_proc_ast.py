"""The procedure parser's half in Python: parses a procedure text with `ast`
and writes the tree in the flat form that the engine's Python-syntax front
end reads (see src/spell/py/tree.h)."""

import ast


def _line_starts(data):
    starts = [0]
    for i, b in enumerate(data):
        if b == 0x0A:
            starts.append(i + 1)
    return starts


def _literal(value):
    if value is None:
        return "None", ""
    if value is Ellipsis:
        return "Ellipsis", ""
    if isinstance(value, bool):
        return "bool", "True" if value else "False"
    if isinstance(value, int):
        return "int", str(value)
    if isinstance(value, float):
        return "float", repr(value)
    if isinstance(value, complex):
        return "complex", "Complex(%r, %r)" % (value.real, value.imag)
    if isinstance(value, str):
        return "str", value
    if isinstance(value, bytes):
        return "bytes", ""
    return type(value).__name__, ""


def flatten(source):
    """The flat tree of `source`, or "E offset\\nmessage" when it does not
    parse."""
    data = source.encode("utf-8", "surrogatepass")
    starts = _line_starts(data)
    lines = source.split("\n")

    def offset_of(lineno, col):
        if lineno is None or lineno < 1:
            return None
        if lineno > len(starts):
            return len(data)
        return min(starts[lineno - 1] + (col or 0), len(data))

    try:
        tree = ast.parse(source, "<proc>")
    except SyntaxError as e:
        line = e.lineno or 1
        col = 0
        if e.offset and line <= len(lines):
            # The error's column counts characters from 1.
            col = len(lines[line - 1][: max(e.offset - 1, 0)].encode("utf-8", "surrogatepass"))
        off = offset_of(line, col) or 0
        return "E %d\n%s" % (off, e.msg)
    except MemoryError:
        # CPython's parser gives up on very deep nesting with an empty
        # MemoryError; say what the limit is about.
        return "E 0\nmaximum nesting depth exceeded while reading the procedure"
    except (ValueError, RecursionError) as e:
        return "E 0\n%s" % (e,)

    out = []

    def put(node, inherited):
        off = offset_of(getattr(node, "lineno", None), getattr(node, "col_offset", None))
        if off is None:
            off = inherited
        attrs = []
        groups = []
        if isinstance(node, ast.Constant):
            kind, text = _literal(node.value)
            attrs.append(("value_kind", kind))
            attrs.append(("value", text))
        for field in node._fields:
            value = getattr(node, field, None)
            if isinstance(value, ast.AST):
                groups.append((field, [value]))
            elif isinstance(value, list):
                if all(isinstance(v, ast.AST) for v in value):
                    groups.append((field, value))
                else:
                    attrs.append((field, " ".join(str(v) for v in value)))
            elif value is None:
                groups.append((field, []))
            elif isinstance(value, str) and field != "value":
                attrs.append((field, value))
        out.append("N %s %d %d %d\n" % (type(node).__name__, off, len(attrs), len(groups)))
        for key, text in attrs:
            b = text.encode("utf-8", "surrogatepass")
            out.append("A %s %d\n" % (key, len(b)))
            out.append(b.decode("utf-8", "surrogatepass"))
            out.append("\n")
        for name, nodes in groups:
            out.append("G %s %d\n" % (name, len(nodes)))
            for child in nodes:
                put(child, off)

    try:
        put(tree, 0)
    except RecursionError:
        # Nesting past the interpreter's recursion limit: refused like the
        # parser's own depth limit.
        return "E 0\nmaximum nesting depth exceeded while reading the procedure"
    return "".join(out)

"""A Python value written as an SQL literal, for statements built as text."""
import math


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return "x'" + v.hex() + "'"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    # No literal names an infinity; one past the largest double reads as one.
    if isinstance(v, float) and math.isinf(v):
        return "1e999" if v > 0 else "-1e999"
    return repr(v)

"""How execute takes its arguments, on a cursor and on the connection: by
position, by name or both, and the refusals of every other shape."""
import sqlite3

import pytest

import orvane


class Text(str):
    pass


# (positional, named, rows answered or the TypeError's text)
CALLS = [
    (("SELECT 1",), {}, [(1,)]),
    (("SELECT ?, ?", (2, "b")), {}, [(2, "b")]),
    (("SELECT ?", [3]), {}, [(3,)]),
    (("SELECT 4", None), {}, [(4,)]),
    ((Text("SELECT ?"), (5,)), {}, [(5,)]),
    ((), {"sql": "SELECT ?", "params": (6,)}, [(6,)]),
    (("SELECT ?",), {"params": (7,)}, [(7,)]),
    ((), {"params": (8,), "sql": "SELECT ?"}, [(8,)]),
    ((), {"sql": "SELECT 9"}, [(9,)]),
    ((), {}, "execute() missing required argument 'sql' (pos 1)"),
    ((), {"params": (1,)}, "execute() missing required argument 'sql' (pos 1)"),
    ((1,), {}, "execute() argument 1 must be str, not int"),
    ((b"SELECT 1",), {}, "execute() argument 1 must be str, not bytes"),
    ((None, (1,)), {}, "execute() argument 1 must be str, not None"),
    (("SELECT 1", (), 3), {}, "execute() takes at most 2 arguments (3 given)"),
    (("SELECT 1",), {"sql": "SELECT 2"}, "argument for execute() given by name ('sql') and position (1)"),
    (("SELECT ?", (1,)), {"params": (2,)}, "execute() takes at most 2 arguments (3 given)"),
    (("SELECT 1",), {"other": 1}, "'other' is an invalid keyword argument for execute()"),
]


@pytest.mark.parametrize("on", ["cursor", "connection"])
@pytest.mark.parametrize("args,named,expected", CALLS, ids=[f"{a!r}-{k!r}" for a, k, _ in CALLS])
def test_execute_takes_its_arguments(on, args, named, expected):
    conn = orvane.connect(":memory:")
    try:
        target = conn.cursor().execute if on == "cursor" else conn.execute
        if isinstance(expected, str):
            with pytest.raises(TypeError) as caught:
                target(*args, **named)
            assert str(caught.value) == expected
        else:
            assert target(*args, **named).fetchall() == expected
    finally:
        conn.close()


@pytest.mark.parametrize("value", [0, -1, 2 ** 63 - 1, -(2 ** 63), 2.5, -0.0, float("inf"), "", "text",
                                   "\u00e9\U0001f600", True, False, None, b"\x00b"], ids=repr)
def test_parameters_of_plain_kinds_store_as_in_sqlite3(tmp_path, value):
    """A parameter of a plain kind reads back with the type and value
    sqlite3 gives, stored and computed on."""
    got = []
    for conn in (orvane.connect(str(tmp_path / "p.orvane")), sqlite3.connect(str(tmp_path / "p.sqlite"))):
        conn.execute("CREATE TABLE p(u)")
        conn.execute("INSERT INTO p VALUES (?)", (value,))
        got.append(conn.execute("SELECT u, typeof(u), ?, typeof(?) FROM p", (value, value)).fetchall())
        conn.close()
    assert repr(got[0]) == repr(got[1])


def test_an_int_too_large_is_refused_before_anything_runs(tmp_path):
    conn = orvane.connect(str(tmp_path / "big.orvane"))
    try:
        conn.execute("CREATE TABLE p(i)")
        with pytest.raises(OverflowError):
            conn.execute("INSERT INTO p VALUES (?)", (2 ** 63,))
        assert conn.execute("SELECT count(*) FROM p").fetchall() == [(0,)]
    finally:
        conn.close()

"""executemany over a list or tuple of lists whose registered Python code (a
function, an aggregate, an adapter) changes, while the statement runs, the
lists still to run or the sequence itself. sqlite3 reads each list as it
runs it, so it sees each change; each case runs the same script with the
same callables on both and compares the rows, the calls and the error."""
import sqlite3

import pytest

import orvane


def set_value(at, column, value):
    def change(rows):
        rows[at][column] = value

    return change


def replace_list(at, new):
    def change(rows):
        rows[at] = new

    return change


def poke_bytes(at):
    def change(rows):
        rows[at][1][0] = ord("Z")

    return change


def both(*changes):
    def change(rows):
        for c in changes:
            c(rows)

    return change


def append(new):
    return lambda rows: rows.append(new)


def pop(rows):
    rows.pop()


def drop(at):
    return lambda rows: rows.pop(at)


def clear(rows):
    rows.clear()


def insert_first(rows):
    # The lists after the running one move one place on: the next to run
    # is the one that just ran, whose key is taken.
    rows.insert(0, [50, 50])


FN = "INSERT INTO t VALUES (?, f(?))"
AGG = "INSERT INTO t SELECT ?, agg(?)"


class Token:
    """A parameter given to the adapter registered for it."""

    def __init__(self, value):
        self.value = value


# (name, sql, lists, shape, the host call that changes them (counted from
# 1), the change, the host call that raises or None).
CASES = [
    ("later value", FN, 10, "lists", 2, set_value(3, 1, 99), None),
    ("later value, tuple of lists", FN, 10, "tuple", 2, set_value(3, 1, 99), None),
    ("later list replaced", FN, 10, "tuples", 2, replace_list(3, (30, 99)), None),
    ("list appended", FN, 10, "tuples", 2, append((70, 70)), None),
    ("list appended by the last", FN, 10, "tuples", 10, append((70, 70)), None),
    ("last list popped", FN, 10, "tuples", 2, pop, None),
    ("sequence cleared", FN, 10, "tuples", 5, clear, None),
    ("sequence shifted onto a taken key", FN, 10, "lists", 3, insert_first, None),
    ("bytearray changed in place", FN, 10, "bytes", 2, poke_bytes(3), None),
    ("changed by an aggregate", AGG, 10, "lists", 2, set_value(3, 1, 99), None),
    ("later list given a taken key", FN, 10, "lists", 2, set_value(4, 0, 0), None),
    ("later list made unbindable", FN, 10, "lists", 2, set_value(4, 1, object()), None),
    ("changed, then a later call raises", FN, 10, "lists", 2, set_value(3, 1, 99), 6),
    ("list held for its adapter replaced", FN, 10, "adapted", 2, replace_list(3, [30, 99]), None),
    # A list that cannot be converted, read ahead of the lists before it,
    # is made convertible or taken away while they run.
    ("unconvertible list made convertible", FN, 10, "too big", 2, set_value(4, 1, 99), None),
    ("unconvertible list taken away", FN, 10, "too big", 2, drop(4), None),
    # Past the lists run together: the change lands in the same group of
    # lists and in the next, from near the group's end.
    ("far later value", FN, 9000, "lists", 101, both(set_value(8191, 1, -1), set_value(8500, 1, -2)), None),
    ("group's last and next", FN, 9000, "lists", 8191, both(set_value(8191, 1, -1), set_value(8192, 1, -2)),
     None),
    ("appended past the group", FN, 9000, "tuples", 8192, append((9100, 1)), None),
]


ERRORS = {"IntegrityError": "integrity", "ProgrammingError": "binding", "TypeError": "binding"}


def lists_of(shape, n):
    if shape == "bytes":
        return [[i, bytearray(b"v%d" % i)] for i in range(n)]
    if shape == "tuples":
        return [(i, i) for i in range(n)]
    if shape == "tuple":
        return tuple([i, i] for i in range(n))
    if shape == "too big":
        return [[i, 2**70 if i == 4 else i] for i in range(n)]
    if shape == "adapted":
        return [[i, Token(i) if i == 3 else i] for i in range(n)]
    return [[i, i] for i in range(n)]


def run(mod, path, sql, n, shape, change_at, change, raise_at):
    conn = mod.connect(path)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
    conn.execute("INSERT INTO t VALUES (-1, 'before')")
    rows = lists_of(shape, n)
    calls = [0]
    raised = []

    def host_call():
        calls[0] += 1
        if calls[0] == change_at:
            change(rows)
        if calls[0] == raise_at:
            raised.append(True)
            raise ValueError("stop")

    def f(x):
        host_call()
        return x

    class Agg:
        def step(self, x):
            host_call()
            self.x = x

        def finalize(self):
            return self.x

    def adapt(token):
        host_call()
        return token.value

    conn.create_function("f", 1, f)
    conn.create_aggregate("agg", 1, Agg)
    mod.register_adapter(Token, adapt)
    cur = conn.cursor()
    failed = None
    try:
        cur.executemany(sql, rows)
    except Exception as exc:
        # The two name some errors by other classes, whichever way the
        # lists are given: what failed is compared.
        failed = "raised" if raised else ERRORS.get(type(exc).__name__, repr(exc))
    outcome = (failed, cur.rowcount if failed is None else None)
    conn.commit()
    stored = conn.execute("SELECT id, v FROM t ORDER BY rowid").fetchall()
    conn.close()
    return outcome, calls[0], stored


@pytest.mark.parametrize("name,sql,n,shape,change_at,change,raise_at", CASES, ids=[c[0] for c in CASES])
def test_executemany_runs_each_list_as_it_stands_when_its_turn_comes(tmp_path, name, sql, n, shape, change_at,
                                                                      change, raise_at):
    want = run(sqlite3, str(tmp_path / "lite.db"), sql, n, shape, change_at, change, raise_at)
    got = run(orvane, str(tmp_path / "orv.orvane"), sql, n, shape, change_at, change, raise_at)
    assert want[1] >= change_at
    assert got[0] == want[0]
    assert got[1] == want[1]
    assert got[2] == want[2]

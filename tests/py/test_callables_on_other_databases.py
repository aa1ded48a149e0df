"""Python functions, aggregates and collations registered on a connection
are called by statements on its TEMP and ATTACHed databases as they are on
main: each script runs on orvane and on sqlite3 and must give the same rows
and make the same number of Python calls."""
import sqlite3

import pytest

import orvane


class Summed:
    calls = None

    def __init__(self):
        self.total = 0

    def step(self, x):
        Summed.calls.append(x)
        self.total += x

    def finalize(self):
        return self.total * 10


def counted(calls, factor):
    def f(x):
        calls.append(x)
        return x * factor
    return f


def raising(calls):
    def g(x):
        calls.append(x)
        raise ValueError("boom")
    return g


def reverse_order(calls):
    def cmp(a, b):
        calls.append(1)
        return (a < b) - (a > b)
    return cmp


def reg_f(c, calls):
    c.create_function("f", 1, counted(calls, 2))


# Each step: an SQL text (with optional parameters), ("many", text, rows) for
# executemany, or a callable given (connection, calls) that registers.
TEMP_T = "CREATE TEMP TABLE t(a INTEGER)"
CASES = {
    "temp insert and select": [reg_f, TEMP_T, "INSERT INTO t VALUES (f(3))", "SELECT f(a) FROM t"],
    "temp where, update, delete": [
        reg_f, TEMP_T, "INSERT INTO t VALUES (1), (2), (3)", "SELECT a FROM t WHERE f(a) > 3 ORDER BY a",
        "UPDATE t SET a = f(a) WHERE a = 1", "DELETE FROM temp.t WHERE f(a) = 6", "SELECT a FROM t ORDER BY a"],
    "registered after the temp database was made": [
        TEMP_T, "INSERT INTO t VALUES (5)", reg_f, "SELECT f(a) FROM t"],
    "replaced after a statement ran": [
        reg_f, TEMP_T, "INSERT INTO t VALUES (5)", "SELECT f(a) FROM t",
        lambda c, calls: c.create_function("f", 1, counted(calls, 3)), "SELECT f(a) FROM t"],
    "removed after a statement ran": [
        reg_f, TEMP_T, "INSERT INTO t VALUES (5)", "SELECT f(a) FROM t",
        lambda c, calls: c.create_function("f", 1, None), "SELECT f(a) FROM t"],
    "aggregate on a temp table": [
        lambda c, calls: c.create_aggregate("summed", 1, Summed), "CREATE TEMP TABLE t(a INTEGER, g INTEGER)",
        "INSERT INTO t VALUES (1, 1), (2, 1), (3, 2)", "SELECT g, summed(a) FROM t GROUP BY g ORDER BY g"],
    "collation on a temp table": [
        lambda c, calls: c.create_collation("rev", reverse_order(calls)), "CREATE TEMP TABLE t(s TEXT)",
        "INSERT INTO t VALUES ('a'), ('c'), ('b')", "SELECT s FROM t ORDER BY s COLLATE rev"],
    "trigger on a temp table": [
        reg_f, TEMP_T, "CREATE TEMP TABLE log(b INTEGER)",
        "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (f(new.a)); END",
        "INSERT INTO t VALUES (4)", "SELECT b FROM log"],
    "executemany on a temp table": [
        reg_f, TEMP_T, ("many", "INSERT INTO t VALUES (f(?))", [(1,), (2,), (3,)]), "SELECT a FROM t ORDER BY a"],
    "executemany on a temp table stops at a failing row": [
        reg_f, "CREATE TEMP TABLE t(a INTEGER PRIMARY KEY)",
        ("many", "INSERT INTO t VALUES (f(?))", [(1,), (2,), (1,), (4,)]), "SELECT a FROM t ORDER BY a"],
    "in a transaction": [
        reg_f, TEMP_T, "BEGIN", "INSERT INTO t VALUES (f(3))", "SELECT f(a) FROM t", "COMMIT", "SELECT a FROM t"],
    "select joining main and temp": [
        reg_f, "CREATE TABLE m(a INTEGER)", "INSERT INTO m VALUES (1), (2)", TEMP_T,
        "INSERT INTO t VALUES (2), (3)", "SELECT f(m.a) FROM m JOIN t ON m.a = t.a"],
    "attached database": [
        reg_f, "ATTACH DATABASE ':memory:' AS aux", "CREATE TABLE aux.u(a INTEGER)",
        "INSERT INTO aux.u VALUES (f(7))", "SELECT f(a) FROM aux.u"],
    "registered after attach": [
        "ATTACH DATABASE ':memory:' AS aux", "CREATE TABLE aux.u(a INTEGER)", reg_f,
        "INSERT INTO aux.u VALUES (f(7))", "SELECT f(a) FROM aux.u"],
    "raising function on a temp table": [
        lambda c, calls: c.create_function("g", 1, raising(calls)), TEMP_T, "INSERT INTO t VALUES (1)",
        "SELECT g(a) FROM t"],
}


def run(mod, script):
    conn = mod.connect(":memory:", isolation_level=None)
    calls = []
    Summed.calls = calls
    out = []
    for step in script:
        try:
            if callable(step):
                step(conn, calls)
                continue
            if isinstance(step, tuple):
                conn.executemany(step[1], step[2])
                continue
            out.append(conn.execute(step).fetchall())
        except Exception as e:  # the error classes differ by design; the row outcome must not
            out.append(("error", e))
    conn.close()
    return [o if not isinstance(o, tuple) else "error" for o in out], len(calls), out


@pytest.mark.parametrize("name", list(CASES))
def test_same_rows_and_calls_as_sqlite3(name):
    rows, ncalls, _ = run(orvane, CASES[name])
    want_rows, want_calls, _ = run(sqlite3, CASES[name])
    assert (rows, ncalls) == (want_rows, want_calls)
    assert "error" not in rows or name in ("removed after a statement ran", "raising function on a temp table",
                                           "executemany on a temp table stops at a failing row")


def test_raising_function_on_temp_keeps_its_error_class():
    *_, out = run(orvane, CASES["raising function on a temp table"])
    err = out[-1][1]
    assert type(err) is orvane.ProgrammingError
    assert str(err).startswith("unsupported: user-defined function raised: ValueError: boom")


def test_unbindable_parameter_on_temp_is_a_type_error():
    conn = orvane.connect(":memory:")
    reg_f(conn, [])
    conn.execute(TEMP_T)
    with pytest.raises(TypeError):
        conn.execute("INSERT INTO t VALUES (f(?))", (object(),))


@pytest.mark.parametrize("create", ["CREATE TABLE t(a INTEGER, g INTEGER)", "CREATE TEMP TABLE t(a INTEGER, g INTEGER)"])
def test_aggregate_over_a_window_fails_alike_on_main_and_temp(create):
    # A Python aggregate has no per-frame value; sqlite3 refuses it as well.
    conn = orvane.connect(":memory:", isolation_level=None)
    Summed.calls = []
    conn.create_aggregate("summed", 1, Summed)
    conn.execute(create)
    conn.execute("INSERT INTO t VALUES (1, 1), (2, 1), (3, 2)")
    with pytest.raises(orvane.ProgrammingError, match="has no per-frame value and cannot be used as a window function"):
        conn.execute("SELECT a, summed(a) OVER (PARTITION BY g) FROM t").fetchall()

"""Python functions, aggregates and collations called by the engine, with
sqlite3 as the oracle where the two agree by design."""
import sqlite3

import pytest

import orvane


def both():
    ours = orvane.connect(":memory:")
    oracle = sqlite3.connect(":memory:")
    oracle.execute("CREATE TABLE _orvane_py_bootstrap (id INTEGER PRIMARY KEY)")
    for conn in (ours, oracle):
        conn.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [(i,) for i in (1, 2, 3, 4)])
        conn.commit()
    return ours, oracle


class Sum2:
    def __init__(self):
        self.total = 0

    def step(self, a, b):
        self.total += a * b

    def finalize(self):
        return self.total


class Joined:
    def __init__(self):
        self.parts = []

    def step(self, v):
        self.parts.append(str(v))

    def finalize(self):
        return ",".join(self.parts)


def reverse_order(a, b):
    return (a < b) - (a > b)


# (registration, query) pairs run on both connections.
CASES = [
    (lambda c: c.create_function("twice", 1, lambda x: x * 2), "SELECT twice(21), twice('ab'), twice(1.5)"),
    (lambda c: c.create_function("nada", 0, lambda: None), "SELECT nada()"),
    (lambda c: c.create_function("first", -1, lambda *a: a[0] if a else None),
     "SELECT first(7), first('x', 2, 3)"),
    (lambda c: c.create_function("blob", 1, lambda n: b"\x00" * n), "SELECT blob(3)"),
    (lambda c: c.create_function("twice", 1, lambda x: x * 2, deterministic=True),
     "SELECT twice(id) FROM _orvane_py_bootstrap ORDER BY id"),
    (lambda c: c.create_aggregate("sum2", 2, Sum2), "SELECT sum2(id, id) FROM _orvane_py_bootstrap"),
    (lambda c: c.create_aggregate("sum2", 2, Sum2),
     "SELECT id % 2 AS k, sum2(id, 10) FROM _orvane_py_bootstrap GROUP BY id % 2 ORDER BY k"),
    (lambda c: c.create_aggregate("joined", 1, Joined), "SELECT joined(id) FROM _orvane_py_bootstrap"),
    (lambda c: c.create_aggregate("STDDEV_LIKE", 2, Sum2), "SELECT stddev_like(id, 2), STDDEV_LIKE(id, 3) FROM _orvane_py_bootstrap"),
    (lambda c: c.create_function("Twice", 1, lambda x: x * 2), "SELECT TWICE(4), twice(5)"),
    (lambda c: c.create_collation("rev", reverse_order),
     "SELECT CAST(id AS TEXT) AS v FROM _orvane_py_bootstrap ORDER BY v COLLATE rev"),
]


@pytest.mark.parametrize("register,sql", CASES)
def test_registered_callables_answer_like_sqlite3(register, sql):
    ours, oracle = both()
    register(ours)
    register(oracle)
    assert [tuple(r) for r in ours.execute(sql).fetchall()] == oracle.execute(sql).fetchall()


def test_replace_and_remove():
    conn = orvane.connect(":memory:")
    conn.create_function("f", 1, lambda x: x * 2)
    assert conn.execute("SELECT f(21)").fetchone() == (42,)
    conn.create_function("f", 1, lambda x: x + 1)
    assert conn.execute("SELECT f(21)").fetchone() == (22,)
    conn.create_function("f", 1, None)
    with pytest.raises(orvane.Error):
        conn.execute("SELECT f(21)")
    conn.create_function("never_there", 1, None)
    conn.create_aggregate("never_there", 1, None)
    conn.create_collation("never_there", None)
    # The compile-option probe is replaced at its own arity only.
    conn.create_function("sqlite_compileoption_used", -1, lambda *a: "any")
    assert conn.execute("SELECT sqlite_compileoption_used('x'), sqlite_compileoption_used('x', 1)").fetchone() == (
        0, "any")


def raise_value_error(x):
    raise ValueError("bad " + str(x))


class InitFails:
    def __init__(self):
        raise KeyError("k")


class NoFinalize:
    def step(self, v):
        pass


# (registration, sql, message fragment) of failures that reach Python.
FAILURES = [
    (lambda c: c.create_function("f", 1, 42), "SELECT f(1)",
     "user-defined function raised: TypeError: 'int' object is not callable"),
    (lambda c: c.create_function("f", 1, raise_value_error), "SELECT f(3)",
     "user-defined function raised: ValueError: bad 3"),
    (lambda c: c.create_function("f", 0, lambda: [1]), "SELECT f()",
     "user-defined function returned an unbindable value: TypeError: cannot bind <class 'list'>"),
    (lambda c: c.create_aggregate("a", 1, InitFails), "SELECT a(id) FROM _orvane_py_bootstrap",
     "aggregate __init__ raised: KeyError: 'k'"),
    (lambda c: c.create_aggregate("a", 1, NoFinalize), "SELECT a(id) FROM _orvane_py_bootstrap",
     "aggregate finalize raised: AttributeError"),
]


@pytest.mark.parametrize("register,sql,fragment", FAILURES)
def test_python_failures_become_programming_errors(register, sql, fragment):
    conn, _ = both()
    register(conn)
    with pytest.raises(orvane.ProgrammingError) as raised:
        conn.execute(sql)
    assert str(raised.value).startswith("unsupported: ")
    assert fragment in str(raised.value)


def test_a_function_returning_true_gives_a_truth_value():
    conn = orvane.connect(":memory:")
    conn.create_function("yes", 0, lambda: True)
    assert conn.execute("SELECT yes()").fetchone()[0] in (True, 1)


@pytest.mark.parametrize("compare", [
    lambda a, b: 1 / 0,  # raises
    lambda a, b: "x",    # not an int
])
def test_collation_falls_back_to_byte_order(compare):
    conn, _ = both()
    conn.create_collation("odd", compare)
    rows = conn.execute("SELECT CAST(id AS TEXT) AS v FROM _orvane_py_bootstrap ORDER BY v COLLATE odd").fetchall()
    assert [r[0] for r in rows] == ["1", "2", "3", "4"]


def test_an_aggregate_over_no_rows_is_null_without_making_the_class():
    # As sqlite3: the class is made at a group's first row, so a query over
    # no rows never makes it and answers NULL whatever finalize would say.
    made = []

    class Counted(Sum2):
        def __init__(self):
            made.append(1)
            super().__init__()

    conn, _ = both()
    conn.create_aggregate("sum2", 2, Counted)
    assert conn.execute("SELECT sum2(id, 1) FROM _orvane_py_bootstrap WHERE id > 99").fetchone() == (None,)
    assert made == []
    oracle = sqlite3.connect(":memory:")
    oracle.create_aggregate("sum2", 2, Counted)
    assert oracle.execute("SELECT sum2(1, 1) WHERE 0").fetchone() == (None,)
    assert made == []


def test_a_python_aggregate_refuses_window_use():
    conn, _ = both()
    conn.create_aggregate("joined", 1, Joined)
    with pytest.raises(orvane.Error, match="window function"):
        conn.execute("SELECT joined(id) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) "
                     "FROM _orvane_py_bootstrap").fetchall()


@pytest.mark.parametrize("call,error", [
    (lambda c: c.create_function("f", 1, len, True), TypeError),
    (lambda c: c.create_function("f", 1, len, deterministic=1), TypeError),
    (lambda c: c.create_function("f", 2 ** 31, len), OverflowError),
    (lambda c: c.create_function(b"f", 1, len), TypeError),
    (lambda c: c.create_aggregate("f", "1", Sum2), TypeError),
    (lambda c: c.create_collation(1, len), TypeError),
])
def test_registration_arguments(call, error):
    with pytest.raises(error):
        call(orvane.connect(":memory:"))

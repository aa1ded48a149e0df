"""Connection, Cursor and Row as Python sees them, over a recording engine
(SELECT returns one row of its parameters; a write changes one row)."""
import datetime as dt
import inspect
import sqlite3

import pytest

import orvane
import orvane._native as native


@pytest.fixture
def conn():
    return native._test_connect("")


def test_module_attributes_in_order():
    public = [n for n in vars(native) if not n.startswith("_")]
    assert public == [
        "Database", "Transaction", "Session", "Connection", "Cursor", "Row", "connect", "apilevel", "threadsafety", "paramstyle",
        "Error", "IntegrityError", "ProgrammingError", "OperationalError",
    ]


# (callable, text signature)
SIGNATURES = [
    (native.Cursor.execute, "($self, sql, params=None)"),
    (native.Cursor.executemany, "($self, sql, seq)"),
    (native.Cursor.fetchmany, "($self, size=1)"),
    (native.Cursor.setoutputsize, "($self, _size, _column=None)"),
    (native.Connection.cursor, "($self, factory=None)"),
    (native.Connection.__exit__, "($self, exc_type, _v, _tb)"),
    (native.Row.keys, "($self)"),
    (native.Cursor.executescript, "($self, script)"),
    (native.Connection.executescript, "($self, script)"),
    (native.Connection.create_function, "($self, name, narg, func, *, deterministic=False)"),
    (native.Connection.create_aggregate, "($self, name, narg, aggregate_class)"),
    (native.Connection.create_collation, "($self, name, callable)"),
    (native.connect, "(path, engine=None, isolation_level=..., timeout=5.0, detect_types=0, cls=None)"),
    (native.Cursor, "(conn)"),
    (native.Row, "(cursor, row)"),
]


@pytest.mark.parametrize("obj,sig", SIGNATURES)
def test_text_signatures(obj, sig):
    assert obj.__text_signature__ == sig


def test_docstrings():
    assert native.Connection.__doc__ is None
    assert native.Cursor.fetchone.__doc__ is None
    assert native.Cursor.execute.__doc__.startswith("PEP 249 `Cursor.execute()`")
    assert native.Row.__doc__.startswith("sqlite3's `Row`")
    assert native.connect.__doc__.startswith("PEP 249 `connect()`")


def test_classes_report_the_package_module():
    for cls in (native.Connection, native.Cursor, native.Row):
        assert cls.__module__ == "orvane" and cls.__bases__ == (object,)


def test_subclassing_rules():
    class C(native.Cursor):
        pass

    class K(native.Connection):
        pass

    with pytest.raises(TypeError):
        class R(native.Row):
            pass
    with pytest.raises(TypeError):
        native.Connection()


def test_cursor_subclass_as_factory(conn):
    class Wrapper(native.Cursor):
        def execute(self, sql, params=None):
            return super().execute(sql, params)

    cur = conn.cursor(factory=Wrapper)
    assert type(cur) is Wrapper and cur.connection is conn
    assert cur.execute("SELECT ?", (5,)).fetchone() == (5,)
    with pytest.raises(TypeError):
        native.Cursor(object())


def test_fresh_cursor_matches_sqlite3(conn):
    mine, theirs = conn.cursor(), sqlite3.connect(":memory:").cursor()
    for c in (mine, theirs):
        assert c.description is None and c.rowcount == -1 and c.lastrowid is None
        assert c.fetchone() is None and c.fetchall() == [] and c.arraysize == 1
        with pytest.raises(StopIteration):
            next(c)


def test_fetching_and_description(conn):
    cur = conn.execute("SELECT ?, ?", ("a", 2))
    assert cur.description == [("c0", None, None, None, None, None, None), ("c1", None, None, None, None, None, None)]
    assert cur.rowcount == -1
    assert cur.fetchmany() == [("a", 2)]
    assert cur.fetchmany(5) == [] and cur.fetchall() == [] and cur.fetchone() is None
    cur.execute("SELECT ?", (1,))
    assert cur.fetchmany(0) == [] and list(cur) == [(1,)]
    with pytest.raises(OverflowError):
        cur.fetchmany(-1)
    cur.arraysize = 3
    assert cur.arraysize == 3


def test_row_counts_and_lastrowid(conn):
    cur = conn.cursor()
    cur.execute("INSERT INTO t VALUES (1)")
    assert (cur.rowcount, cur.lastrowid, cur.description) == (1, 1, None)
    cur.executemany("INSERT INTO t VALUES (?)", iter([(1,), (2,)]))
    assert (cur.rowcount, cur.lastrowid) == (2, 3)
    cur.execute("COMMIT")
    assert (cur.rowcount, cur.lastrowid) == (-1, 3)
    assert conn.executemany("SELECT ?", []).rowcount == 0


def test_values_round_trip_through_a_statement(conn):
    when = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    row = conn.execute("SELECT ?, ?, ?, ?, ?", (None, True, 1.5, b"x", when)).fetchone()
    assert row == (None, 1, 1.5, b"x", when)


def test_mapping_parameters_refused(conn):
    with pytest.raises(native.ProgrammingError, match="named parameters are not supported; pass a sequence"):
        conn.execute("SELECT ?", {"a": 1})


def test_text_factory_is_honoured(conn):
    assert conn.text_factory is str
    assert conn.execute("SELECT ?", ("é",)).fetchone() == ("é",)
    conn.text_factory = bytes
    assert conn.text_factory is bytes
    assert conn.execute("SELECT ?", ("é",)).fetchone() == ("é".encode(),)
    conn.text_factory = lambda b: b.decode().upper()
    assert conn.execute("SELECT ?, ?", ("ab", 3)).fetchone() == ("AB", 3)
    # sqlite3 agrees on what the factory receives.
    s = sqlite3.connect(":memory:")
    s.text_factory = bytes
    assert s.execute("SELECT ?", ("é",)).fetchone() == ("é".encode(),)


def test_row_objects(conn):
    conn.row_factory = native.Row
    cur = conn.execute("SELECT ?, ?", ("x", 2))
    row = cur.fetchone()
    assert type(row) is native.Row and len(row) == 2
    assert (row[0], row[-1], row["c0"], row["C1"]) == ("x", 2, "x", 2)
    assert row.keys() == ["c0", "c1"] and list(row) == ["x", 2] and tuple(row) == ("x", 2)
    assert row == row and row != native.Row(cur, ("x", 2))
    with pytest.raises(IndexError, match="row index out of range"):
        row[2]
    with pytest.raises(IndexError, match="no such column: nope"):
        row["nope"]
    with pytest.raises(TypeError):
        row[1.0]
    cur.row_factory = None
    assert type(cur.execute("SELECT ?", (1,)).fetchone()) is native.Row
    refusal = ("only orvane.Row (or None) is supported as row_factory for now \u2014"
               "                  a custom factory callable is a named gap, not a silent no-op")
    for target in (conn, cur):
        with pytest.raises(native.ProgrammingError) as refused:
            target.row_factory = dict
        assert str(refused.value) == refusal
    assert conn.row_factory is native.Row
    fresh = native.Row(conn.cursor(), [7])
    assert fresh.keys() == [] and fresh[0] == 7


def test_connection_transactions(conn):
    assert conn.isolation_level == "" and conn.in_transaction is False
    conn.execute("INSERT INTO t VALUES (1)")
    assert conn.in_transaction
    with pytest.raises(native.ProgrammingError, match="isolation_level string must be"):
        conn.isolation_level = "bogus"
    assert conn.in_transaction and conn.isolation_level == ""
    conn.isolation_level = "Deferred"
    assert conn.isolation_level == "Deferred" and not conn.in_transaction
    with conn:
        conn.execute("DELETE FROM t")
        assert conn.in_transaction
    assert not conn.in_transaction
    with pytest.raises(ZeroDivisionError):
        with conn:
            conn.execute("UPDATE t SET v = 1")
            1 / 0
    assert not conn.in_transaction
    conn.isolation_level = None
    conn.execute("INSERT INTO t VALUES (1)")
    assert not conn.in_transaction
    assert conn.close() is None and conn.close() is None
    with pytest.raises(native.ProgrammingError, match="transaction is already closed"):
        conn.execute("SELECT 1")
    with pytest.raises(native.ProgrammingError):
        conn.commit()
    assert conn.cursor() is not None


def test_transaction_stays_with_its_thread(conn):
    import threading

    conn.execute("INSERT INTO t VALUES (1)")
    errors = []

    def other():
        for op in (conn.commit, conn.rollback, lambda: conn.execute("SELECT 1")):
            try:
                op()
            except native.ProgrammingError as e:
                errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 3 and all("belongs to the thread that started it" in e for e in errors)
    assert conn.in_transaction
    conn.commit()


def test_sqlite_file_in_a_missing_folder_fails_creating_nothing(tmp_path):
    with pytest.raises(native.OperationalError, match="unable to open database file"):
        native.connect(str(tmp_path / "never" / "there.db"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args",
    [(b"x.orvane",), ("x", 1), ("x", None, 5)],
)
def test_connect_argument_types(args):
    with pytest.raises(TypeError):
        native.connect(*args)

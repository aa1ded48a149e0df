"""A NULL headed for a NOT NULL column fails the statement only when a row
carrying it is written: an UPDATE whose WHERE matches nothing, an INSERT ...
SELECT that selects nothing or a trigger that is created but not fired
succeeds, as in sqlite3; one that writes such a row fails with the engine's
NOT NULL text and leaves the tables as they were. Run on a native file, in
memory and on a SQLite file opened through orvane; the rows are sqlite3's."""
import sqlite3

import pytest

import orvane

SCHEMA = [
    "CREATE TABLE u (a int NOT NULL, b int)",
    "CREATE TABLE w (id int PRIMARY KEY, a int NOT NULL)",
    "CREATE TABLE log (k int)",
    "INSERT INTO u VALUES (1, 2)",
    "INSERT INTO w VALUES (1, 10)",
]
# Only a native file takes these: the overlay attaches no generated column
# and refuses writes to a table that has a trigger.
NATIVE_ONLY = [
    "CREATE TABLE g (a int, c int NOT NULL GENERATED ALWAYS AS (CASE WHEN a > 0 THEN a END))",
    "CREATE TRIGGER tr AFTER INSERT ON log BEGIN UPDATE u SET a = NULL WHERE b = new.k; END",
]

# (statement, the table and column it fails on, or None when it succeeds,
#  and whether the SQLite file runs it too).
CASES = [
    ("UPDATE u SET a = NULL WHERE b = 5", None, True),
    ("UPDATE u SET a = NULL WHERE b = 2", "u.a", True),
    ("UPDATE u SET b = 3, a = NULL WHERE b = 5", None, True),
    ("UPDATE u SET a = CASE WHEN b = 9 THEN 1 END WHERE b = 5", None, True),
    ("UPDATE u SET a = CASE WHEN b = 9 THEN 1 END", "u.a", True),
    ("INSERT INTO u SELECT NULL, 1 WHERE 0", None, True),
    ("INSERT INTO u (b) SELECT 1", "u.a", True),
    ("INSERT INTO u (b) VALUES (1)", "u.a", True),
    ("INSERT OR REPLACE INTO w SELECT 1, NULL WHERE 0", None, True),
    ("INSERT OR REPLACE INTO w VALUES (1, NULL)", "w.a", True),
    ("INSERT INTO w VALUES (2, 20) ON CONFLICT (id) DO UPDATE SET a = NULL", None, False),
    ("INSERT INTO w VALUES (1, 20) ON CONFLICT (id) DO UPDATE SET a = NULL", "w.a", False),
    ("INSERT INTO g (a) VALUES (1)", None, False),
    ("INSERT INTO g (a) VALUES (0)", "g.c", False),
    ("INSERT INTO log VALUES (5)", None, False),
    ("INSERT INTO log VALUES (2)", "u.a", False),
]


def build(conn, native):
    for stmt in SCHEMA + (NATIVE_ONLY if native else []):
        conn.execute(stmt)


def contents(conn, native):
    tables = ["u", "w", "log"] + (["g"] if native else [])
    return {t: sorted(conn.execute(f"SELECT * FROM {t}").fetchall(), key=repr) for t in tables}


def open_pair(kind, tmp_path, native):
    """sqlite3 in memory and ours as `kind`, both built, both in autocommit
    so each statement stands or fails alone."""
    peer = sqlite3.connect(":memory:", isolation_level=None)
    build(peer, native)
    if kind == "sqlite":
        path = str(tmp_path / "nn.db")
        seed = sqlite3.connect(path, isolation_level=None)
        build(seed, False)
        seed.close()
        return peer, orvane.connect(path, isolation_level=None)
    ours = orvane.connect(str(tmp_path / "nn.orv") if kind == "native" else ":memory:", isolation_level=None)
    build(ours, native)
    return peer, ours


@pytest.mark.parametrize("kind", ["native", "memory", "sqlite"])
def test_not_null_fails_only_on_a_written_row(kind, tmp_path):
    native = kind != "sqlite"
    peer, ours = open_pair(kind, tmp_path, native)
    for sql, column, on_sqlite_file in CASES:
        if not native and not on_sqlite_file:
            continue
        before = contents(ours, native)
        expected_error = None
        try:
            peer.execute(sql)
        except sqlite3.IntegrityError as e:
            expected_error = str(e)
        assert expected_error == (None if column is None else f"NOT NULL constraint failed: {column}"), sql
        if column is None:
            ours.execute(sql)
        else:
            with pytest.raises(orvane.IntegrityError) as caught:
                ours.execute(sql)
            assert str(caught.value) == f"NOT NULL violation: {column}", sql
            assert contents(ours, native) == before, sql
        assert contents(ours, native) == contents(peer, native), sql


@pytest.mark.parametrize("kind", ["native", "memory", "sqlite"])
def test_a_required_column_left_out_is_refused_before_any_row(kind, tmp_path):
    sql = "INSERT INTO u (b) SELECT 1 WHERE 0"
    peer, ours = open_pair(kind, tmp_path, False)
    peer.execute(sql)  # sqlite3: no row, no violation
    with pytest.raises(orvane.IntegrityError, match=r"^NOT NULL violation: u\.a$"):
        ours.execute(sql)
    assert contents(ours, False) == contents(peer, False)

"""Reads of one row by its key that name several columns, against sqlite3:
columns of every stored kind and NULLs in any of them, a key with no row,
tables of different column layouts read one after another on one thread,
and a table read again after a column was added to it."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE a(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, x)",
    "CREATE TABLE b(id INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL)",
    "INSERT INTO a VALUES (1, 10, 1.5, 'one', x'0102', 7)",
    "INSERT INTO a VALUES (2, NULL, NULL, NULL, NULL, NULL)",
    "INSERT INTO a VALUES (3, -3, 0.25, '', x'', 'text in an untyped column')",
    "INSERT INTO a VALUES (4, 4, 4.0, 'four', x'ff', 2.5)",
    "INSERT INTO b VALUES (1, 'b-one', 100, NULL)",
    "INSERT INTO b VALUES (2, NULL, 200, 2.75)",
    "INSERT INTO b VALUES (4, 'b-four', NULL, -1.0)",
]

# (SQL, key) pairs read in this order on one connection: the layouts of
# `a` and `b` alternate, and each names its columns in another order.
READS = [
    ("SELECT i, r FROM a WHERE id = ?", 1),
    ("SELECT s, i, r FROM b WHERE id = ?", 1),
    ("SELECT r, i, s, b, x FROM a WHERE id = ?", 2),
    ("SELECT r, s FROM b WHERE id = ?", 2),
    ("SELECT x, s, b, i FROM a WHERE id = ?", 3),
    ("SELECT i, r FROM b WHERE id = ?", 4),
    ("SELECT i, r FROM a WHERE id = ?", 4),
    ("SELECT i, r FROM a WHERE id = ?", 9),
    ("SELECT x, x, i FROM a WHERE id = ?", 1),
    ("SELECT b, s FROM a WHERE id = ?", 4),
]


def both():
    ours, theirs = orvane.connect(":memory:"), sqlite3.connect(":memory:")
    for sql in SETUP:
        ours.execute(sql)
        theirs.execute(sql)
    ours.commit()
    theirs.commit()
    return ours, theirs


def test_point_reads_of_several_columns_match_sqlite3():
    ours, theirs = both()
    for sql, key in READS:
        assert ours.execute(sql, (key,)).fetchall() == theirs.execute(sql, (key,)).fetchall(), (sql, key)


@pytest.mark.parametrize("added", ["n INTEGER", "t TEXT DEFAULT 'd'", "f REAL DEFAULT 0.5"])
def test_point_read_after_a_column_is_added(added):
    ours, theirs = both()
    sql = "SELECT i, s FROM b WHERE id = ?"
    for conn in (ours, theirs):
        assert conn.execute(sql, (1,)).fetchall() == [(100, "b-one")]
        conn.execute(f"ALTER TABLE b ADD COLUMN {added}")
        conn.execute("INSERT INTO b VALUES (5, 'b-five', 500, 5.5, NULL)")
        conn.commit()
    name = added.split()[0]
    for key in (1, 2, 5):
        wide = f"SELECT {name}, r, i, s FROM b WHERE id = ?"
        assert ours.execute(wide, (key,)).fetchall() == theirs.execute(wide, (key,)).fetchall(), (added, key)

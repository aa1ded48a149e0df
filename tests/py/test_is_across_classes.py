"""IS and IS NOT between values of different storage classes in untyped
columns answer as sqlite3 does (different classes are distinct), on a
native table of `any` columns and on a SQLite `.db` file, instead of
failing with a type mismatch; `=` on the same rows already answered."""
import sqlite3

import pytest

import orvane

ROWS = [(1, None), (2, 1), (3, "t"), (4, 2.0), (5, b"\x01"), (6, "1"), (7, 1.0)]

QUERIES = [
    "SELECT id, x IS 1 FROM t ORDER BY id",
    "SELECT id, x IS NOT 1 FROM t ORDER BY id",
    "SELECT id, x IS 't' FROM t ORDER BY id",
    "SELECT id, x IS NOT NULL FROM t ORDER BY id",
    "SELECT a.id, b.id FROM t a JOIN t b ON a.x IS b.x ORDER BY 1, 2",
    "SELECT a.id, b.id FROM t a JOIN t b ON a.x IS NOT b.x AND a.id < 4 AND b.id < 4 ORDER BY 1, 2",
    "SELECT id FROM t WHERE x IS ? ORDER BY id",
]


def norm(rows):
    return [tuple(int(v) if isinstance(v, bool) else v for v in r) for r in rows]


def params(q):
    return ("t",) if "?" in q else ()


@pytest.fixture
def db_file(tmp_path):
    path = str(tmp_path / "classes.db")
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x)")
    c.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    c.commit()
    c.close()
    return path


@pytest.mark.parametrize("query", QUERIES)
def test_is_on_a_db_file_answers_as_sqlite3(db_file, query):
    want = sqlite3.connect(db_file).execute(query, params(query)).fetchall()
    got = orvane.connect(db_file).execute(query, params(query)).fetchall()
    assert norm(got) == want


@pytest.mark.parametrize("query", QUERIES)
def test_is_on_untyped_native_columns_answers_as_sqlite3(query):
    ours = orvane.connect(":memory:")
    ours.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x ANY)")
    ours.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    theirs = sqlite3.connect(":memory:")
    theirs.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x)")
    theirs.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    assert norm(ours.execute(query, params(query)).fetchall()) == theirs.execute(query, params(query)).fetchall()

"""Comparisons of a SQLite file's NOCASE or RTRIM column with a value, read
through the file's index ordered under the comparison's collation.

The index is read by the value folded as the collation folds it (NOCASE:
ASCII A-Z; RTRIM: trailing spaces), and numbers, texts and blobs keep
SQLite's record order, so a key or a range finds exactly the rows the
comparison accepts. Python's sqlite3 is the oracle on a copy of the file,
before and after rows are written that the overlay still holds.
"""
import sqlite3

import pytest

import orvane
from sqlite_files import drop_delta_files, opened_with_copy  # noqa: F401 (an autouse fixture)


# Every column holds the same values: case and trailing spaces apart,
# numbers equal as integer and real, a blob spelled as a text, NULL.
VALUES = ["abc", "ABC", "abc ", "Abc  ", "", 1, 1.0, b"a", None, "abd", "ab", "b", 2, "a\t"]

FIXTURE = """
CREATE TABLE t(id INTEGER PRIMARY KEY, n COLLATE NOCASE, r COLLATE RTRIM, b COLLATE NOCASE,
               tx TEXT COLLATE NOCASE);
CREATE INDEX t_n ON t(n);
CREATE INDEX t_r ON t(r);
CREATE INDEX t_b ON t(b COLLATE BINARY);
CREATE INDEX t_tx ON t(tx);
CREATE TABLE u(k COLLATE NOCASE);
"""

# Literals as SQL spells them.
LITERALS = ["'abc'", "'ABC'", "'abc '", "'Abc  '", "''", "1", "1.0", "x'61'", "NULL", "'ab'"]
# Parameters as Python passes them.
PARAMS = ["abc", "ABC", "abc ", "Abc  ", "", 1, 1.0, b"a", None]

# `{c}` the column, `{v}` a value: a literal, or `?` bound to a parameter.
SHAPES = [
    "SELECT id FROM t WHERE {c} = {v}",
    "SELECT id FROM t WHERE {v} = {c}",
    "SELECT id FROM t WHERE {c} IN ({v}, 'ABC', 'abc ', 2)",
    "SELECT id FROM t WHERE {c} IS {v}",
    "SELECT id FROM t WHERE {c} = {v} OR {c} = 'abc ' OR 'ABC' = {c}",
    "SELECT id FROM t WHERE {c} > {v}",
    "SELECT id FROM t WHERE {c} <= {v}",
    "SELECT id FROM t WHERE {c} >= {v} AND {c} < 'b'",
    "SELECT id FROM t WHERE {c} = {v} COLLATE BINARY",
    "SELECT id FROM t WHERE {c} > {v} COLLATE BINARY",
    "SELECT id FROM t WHERE {c} = {v} COLLATE RTRIM",
    "SELECT t.id, u.rowid FROM u JOIN t ON t.{c} = u.k WHERE u.k IS NOT {v}",
    "SELECT {c}, id FROM t WHERE {c} > {v} ORDER BY {c}, id LIMIT 5",
    "SELECT count({c}), count(DISTINCT {c}) FROM t WHERE {c} >= {v}",
]

COLUMNS = ["n", "r", "b", "tx"]

# Rows the overlay holds until commit: new values, changed ones, and a
# file row gone.
PENDING = [
    "INSERT INTO t(id, n, r, b, tx) VALUES (100, 'aBc', 'abc   ', 'ABC', 'aBC')",
    "INSERT INTO t(id, n, r, b, tx) VALUES (101, 1, 1.0, x'61', 'ab ')",
    "INSERT INTO t(id, n, r, b, tx) VALUES (102, 'ABD ', 'ABD', 'abd', 2)",
    "UPDATE t SET n = 'ABC ', r = 'ABC', b = 'Abc', tx = 'abc' WHERE id = 1",
    "UPDATE t SET n = 'zz', r = 'zz ', b = 'zz', tx = 'zz' WHERE id = 2",
    "DELETE FROM t WHERE id = 6",
    "INSERT INTO u VALUES ('ABC'), ('abd ')",
]


def fill(path):
    con = sqlite3.connect(path)
    rows = [(i + 1, v, v, v, v) for i, v in enumerate(VALUES)]
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows)
    # A second run of every value, so a key holds more than one row.
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [(50 + i, *r[1:]) for i, r in enumerate(rows)])
    con.executemany("INSERT INTO u VALUES (?)", [(v,) for v in VALUES])
    con.commit()
    con.close()


@pytest.fixture
def pair(tmp_path):
    path, copy, ours, peer = opened_with_copy(tmp_path, FIXTURE)
    ours.close()
    peer.close()
    fill(path)
    fill(copy)
    ours, peer = orvane.connect(path), sqlite3.connect(copy)
    yield ours, peer
    ours.close()
    peer.close()


def cases():
    for shape in SHAPES:
        for c in COLUMNS:
            for v in LITERALS:
                yield shape.format(c=c, v=v), ()
            for p in PARAMS:
                yield shape.format(c=c, v="?"), (p,)


def answers_agree(ours, peer):
    wrong = []
    for sql, params in cases():
        got = ours.execute(sql, params).fetchall()
        want = peer.execute(sql, params).fetchall()
        if "ORDER BY" not in sql:
            got, want = sorted(got, key=repr), sorted(want, key=repr)
        if got != want:
            wrong.append((sql, params, got, want))
    assert wrong == []


@pytest.mark.parametrize("pending", [False, True], ids=["file", "pending writes"])
def test_collated_keyed_reads_answer_as_sqlite3(pair, pending):
    ours, peer = pair
    if pending:
        for sql in PENDING:
            ours.execute(sql)
            peer.execute(sql)
    answers_agree(ours, peer)
    if pending:
        ours.rollback()
        peer.rollback()
        answers_agree(ours, peer)


# (statement, what its plan reads the table by). Index 1 is t_n (NOCASE),
# 2 t_r (RTRIM), 3 t_b (BINARY on a NOCASE column), 4 t_tx (NOCASE, TEXT).
PLANS = [
    ("SELECT id FROM t WHERE n = 'ABC'", "IndexKeys(n IN ('ABC')) via index 1"),
    ("SELECT id FROM t WHERE 'ABC' = n", "via index 1"),
    ("SELECT id FROM t WHERE n = ?", "IndexKeys(n IN ($1)) via index 1"),
    ("SELECT id FROM t WHERE n IN ('abc', 'ABC', 1)", "via index 1"),
    ("SELECT id FROM t WHERE n IS 'abc'", "via index 1"),
    ("SELECT id FROM t WHERE n > 'ab'", "IndexRange(n > 'ab') via index 1"),
    ("SELECT id FROM t WHERE n <= ?", "IndexRange(n <= $1) via index 1"),
    ("SELECT id FROM t WHERE n BETWEEN 'A' AND 'b'", "IndexRange"),
    ("SELECT id FROM t WHERE r = 'abc  '", "IndexKeys(r IN ('abc  ')) via index 2"),
    ("SELECT id FROM t WHERE r >= ?", "IndexRange(r >= $1) via index 2"),
    ("SELECT id FROM t WHERE tx = 'abc'", "via index 4"),
    ("SELECT id FROM t WHERE tx < 'b'", "IndexRange(tx < 'b') via index 4"),
    # The comparison's collation picks the index ordered under it.
    ("SELECT id FROM t WHERE b = 'abc' COLLATE BINARY", "via index 3"),
    ("SELECT id FROM t WHERE b > 'abc' COLLATE BINARY", "IndexRange"),
    ("SELECT id FROM t WHERE n COLLATE BINARY = 'abc'", "FullScan"),
    ("SELECT id FROM t WHERE b = 'abc'", "FullScan"),
    ("SELECT id FROM t WHERE n = 'abc' COLLATE RTRIM", "FullScan"),
    ("SELECT id FROM t WHERE r = 'abc' COLLATE NOCASE", "FullScan"),
]


@pytest.mark.parametrize("sql,read", PLANS, ids=[p[0] for p in PLANS])
def test_the_index_under_the_comparisons_collation_is_read(pair, sql, read):
    ours, _ = pair
    plan = ours.execute("EXPLAIN " + sql, ("abc",) if "?" in sql else ()).fetchall()[0][0]
    assert read in plan, plan


# A native database's untyped column indexed under a COLLATE of the index's
# own is read by the same keys.
NATIVE = [
    "CREATE TABLE x(id INTEGER PRIMARY KEY, a)",
    "CREATE INDEX x_a ON x(a COLLATE NOCASE)",
    "INSERT INTO x VALUES (1, 'abc'), (2, 'ABC'), (3, 'abc '), (4, 1), (5, 1.0), (6, x'61'), (7, NULL), (8, 'b')",
]
NATIVE_READS = [
    ("SELECT id FROM x WHERE a = 'ABC' COLLATE NOCASE", "IndexKeys"),
    ("SELECT id FROM x WHERE a COLLATE NOCASE IN ('ABC', 'abc', 1, 1.0)", None),
    ("SELECT id FROM x WHERE a > 'ABC' COLLATE NOCASE", "IndexRange"),
    ("SELECT id FROM x WHERE a <= 'Abc' COLLATE NOCASE", "IndexRange"),
    ("SELECT id FROM x WHERE a = 'abc'", "FullScan"),
]


@pytest.mark.parametrize("sql,read", NATIVE_READS, ids=[r[0] for r in NATIVE_READS])
def test_a_native_untyped_column_is_read_under_its_index_collation(tmp_path, sql, read):
    ours, peer = orvane.connect(str(tmp_path / "native.orvane")), sqlite3.connect(":memory:")
    for con in (ours, peer):
        for statement in NATIVE:
            con.execute(statement)
    if read:
        assert read in ours.execute("EXPLAIN " + sql).fetchall()[0][0]
    assert sorted(ours.execute(sql).fetchall()) == sorted(peer.execute(sql).fetchall())
    ours.close()

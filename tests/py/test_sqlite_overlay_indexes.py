"""Indexes of a SQLite `.db` file opened by `orvane.connect`: the planner
finds a row through the file's own index b-trees, merged with the rows the
connection's transaction holds.

Python's sqlite3 is the oracle: after the same changes on a copy, every
filter answers the same rows, before the commit (file and delta merged),
after it and after a rollback.
"""
import random
import shutil
import sqlite3

import pytest

import orvane


@pytest.fixture(autouse=True)
def _drop_delta_files(tmp_path):
    yield
    for path in tmp_path.glob("*.overlay.orvane"):
        path.unlink()


# A small page size gives each index several levels, so that seeks cross
# interior pages.
SCHEMA = """
PRAGMA page_size = 512;
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c);
CREATE INDEX t_a ON t(a);
CREATE INDEX t_b ON t(b);
CREATE INDEX t_bc ON t(b, c);
CREATE INDEX t_b_nocase ON t(b COLLATE NOCASE);
CREATE INDEX t_b_rtrim ON t(b COLLATE RTRIM);
CREATE INDEX t_a_desc ON t(a DESC);
CREATE INDEX t_a_part ON t(a) WHERE c > 0;
CREATE TABLE r(x, y);
CREATE INDEX r_x ON r("x" COLLATE BINARY ASC);
CREATE TABLE w(k TEXT PRIMARY KEY, v INTEGER, u) WITHOUT ROWID;
CREATE INDEX w_v ON w(v);
CREATE INDEX w_uk ON w(u, k);
CREATE TABLE m(id INTEGER PRIMARY KEY, p NOT NULL, q NOT NULL);
CREATE INDEX m_pq ON m(p, q);
"""


def fill(con):
    rng = random.Random(7)
    words = ["ab", "AB", "Ab ", "ab  ", "cd", "x", "", None]
    rows = []
    for i in range(1, 1500):
        a = rng.choice([i % 40, str(i % 40), (i % 40) + 0.5, None, "t%d" % (i % 3)])
        rows.append((i, a, rng.choice(words), rng.choice([0, 1, 2, None, "z"])))
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows)
    con.executemany("INSERT INTO r VALUES (?, ?)", [(rng.choice([i % 25, None, "s"]), i) for i in range(900)])
    con.executemany("INSERT INTO w VALUES (?, ?, ?)",
                    [("k%04d" % i, rng.choice([i % 30, None]), rng.choice(["u", "v", None])) for i in range(1200)])
    con.executemany("INSERT INTO m VALUES (?, ?, ?)", [(i, i % 17, i % 5) for i in range(1, 1000)])


# Statements both sides run: inserts with indexed values, updates that move
# a row's entry (into and out of what a filter finds, to and from NULL),
# deletes, and rows written and then changed again in one transaction.
CHANGES = [
    "INSERT INTO t VALUES (5000, 3, 'ab', 1)",
    "INSERT INTO t VALUES (5001, NULL, NULL, NULL)",
    "INSERT INTO t VALUES (5002, '3', 'AB', 0)",
    "UPDATE t SET a = 3 WHERE id IN (10, 11, 12)",
    "UPDATE t SET a = 39 WHERE a = 3 AND id < 400",
    "UPDATE t SET a = NULL WHERE id = 83",
    "UPDATE t SET b = 'cd', c = 2 WHERE id BETWEEN 100 AND 120",
    "DELETE FROM t WHERE a = 5",
    "DELETE FROM t WHERE id = 5002",
    "INSERT INTO t VALUES (5002, 5, 'x', 2)",
    "INSERT INTO r VALUES (7, -1), (NULL, -2)",
    "UPDATE r SET x = 7 WHERE y < 20",
    "DELETE FROM r WHERE x = 8",
    "INSERT INTO w VALUES ('k9999', 4, 'u'), ('a0', 4, NULL)",
    "UPDATE w SET v = 4 WHERE k < 'k0010'",
    "UPDATE w SET u = 'v' WHERE v = 6",
    "DELETE FROM w WHERE v = 7",
    "INSERT INTO m VALUES (5000, 3, 2)",
    "UPDATE m SET q = 2 WHERE p = 3 AND q = 1",
    "DELETE FROM m WHERE p = 4",
]

# (query, index the plan must name, or None where the file's index cannot
# serve the comparison and the table is read whole).
QUERIES = [
    ("SELECT id FROM t WHERE a = 3", "index 1"),
    ("SELECT id FROM t WHERE a = '3'", None),
    ("SELECT id FROM t WHERE a = 3.0", None),
    ("SELECT id FROM t WHERE a = 5", "index 1"),
    ("SELECT id FROM t WHERE a = 't1'", None),
    ("SELECT id FROM t WHERE a = 39.5", None),
    ("SELECT id FROM t WHERE a IN (3, 39, 't2')", None),
    ("SELECT id FROM t WHERE a IS NULL", None),
    ("SELECT id FROM t WHERE b = 'ab'", "index 2"),
    ("SELECT id FROM t WHERE b IN ('x', '', 'cd')", "index 2"),
    ("SELECT id FROM t WHERE b = 3", None),
    ("SELECT id FROM t WHERE a IN (3, 39, 0)", "index 1"),
    ("SELECT id FROM t WHERE b = 'AB' COLLATE NOCASE", None),
    ("SELECT id FROM t WHERE b = 'ab' COLLATE RTRIM", None),
    ("SELECT id FROM t WHERE b = 'cd' AND c = 2", None),
    ("SELECT id FROM t WHERE a > 30", None),
    ("SELECT id FROM t WHERE id > 1400 OR id < 3", None),
    ("SELECT id FROM t WHERE id BETWEEN 90 AND 130", None),
    ("SELECT y FROM r WHERE x = 7", "index 1"),
    ("SELECT y FROM r WHERE x = 's'", "index 1"),
    ("SELECT rowid, y FROM r WHERE x = 3", "index 1"),
    ("SELECT k FROM w WHERE v = 4", "index 1"),
    ("SELECT k FROM w WHERE v = 6", "index 1"),
    ("SELECT k FROM w WHERE u = 'v'", "index 2"),
    ("SELECT k FROM w WHERE k >= 'k0100' AND k < 'k0200'", None),
    ("SELECT k, v FROM w WHERE k = 'a0'", None),
    ("SELECT id FROM m WHERE p = 3", "index 1"),
    ("SELECT id FROM m WHERE p = 3 AND q = 2", "index 1"),
    ("SELECT id FROM m WHERE p = 4", "index 1"),
    ("SELECT t.id, w.k FROM t JOIN w ON w.v = t.a WHERE t.id < 40", None),
    ("SELECT m.id, r.y FROM m JOIN r ON r.x = m.p WHERE m.q = 2 AND m.id < 100", None),
]


def answer(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


@pytest.fixture
def pair(tmp_path):
    path = tmp_path / "app.db"
    con = sqlite3.connect(path)
    con.executescript(SCHEMA)
    fill(con)
    con.commit()
    con.close()
    oracle = tmp_path / "oracle.db"
    shutil.copy(path, oracle)
    ours = orvane.connect(str(path))
    theirs = sqlite3.connect(oracle)
    yield ours, theirs
    ours.close()
    theirs.close()


@pytest.mark.parametrize("sql,index", QUERIES, ids=[q for q, _ in QUERIES])
def test_filters_on_indexed_columns_use_the_files_index_and_match_sqlite3(pair, sql, index):
    ours, theirs = pair
    plan = ours.execute("EXPLAIN " + sql).fetchall()[0][0]
    if index:
        assert "via " + index in plan, plan
    before = answer(theirs, sql)
    assert answer(ours, sql) == before
    for change in CHANGES:
        ours.execute(change)
        theirs.execute(change)
    assert answer(ours, sql) == answer(theirs, sql), "delta merged"
    ours.rollback()
    assert answer(ours, sql) == before, "after rollback"
    for change in CHANGES:
        ours.execute(change)
    ours.commit()
    theirs.commit()
    assert answer(ours, sql) == answer(theirs, sql), "after commit"

"""A SQLite file whose columns are declared COLLATE NOCASE or RTRIM, opened by
`orvane.connect`: every comparison, ordering, grouping and key check on such
a column answers as SQLite answers on the same file.

Python's sqlite3 is the oracle: the same statements on a copy of the file
must give the same rows (in order where ORDER BY fixes one) and leave the
same rows behind.
"""
import sqlite3

import pytest

import orvane
from sqlite_files import drop_delta_files, opened_with_copy  # noqa: F401 (an autouse fixture)


# Mixed case, trailing spaces and tabs, non-ASCII letters (never folded),
# NULLs, and integers, reals and blobs stored in the collated columns.
FIXTURE = """
CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, pad TEXT COLLATE rtrim, plain TEXT,
               v COLLATE NoCase);
CREATE INDEX t_name ON t(name);
CREATE INDEX t_pad ON t(pad);
INSERT INTO t VALUES
  (1, 'abc', 'x', 'abc', 'a'), (2, 'ABC', 'x  ', 'ABC', 'B'), (3, 'Abd', 'y ', 'Abd', 3),
  (4, 'é', 'X', 'é', 'b'), (5, 'É', 'y', 'É', NULL), (6, NULL, NULL, NULL, 'A'),
  (7, 10, '10 ', 10, 2.5), (8, '10', '10', '10', '10'), (9, 'abc ', 'x' || char(9), 'abc ', x'41'),
  (10, 'b', '', 'b', 'a');
CREATE TABLE j(x TEXT, y TEXT COLLATE NOCASE);
INSERT INTO j VALUES ('ABC', 'abc'), ('abc', 'ABC'), ('x ', 'X'), ('é', 'É'), (NULL, 'b');
CREATE TABLE big(id INTEGER PRIMARY KEY, tag TEXT COLLATE NOCASE, note);
CREATE INDEX big_tag ON big(tag);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO big SELECT i, CASE i % 4 WHEN 0 THEN printf('Tag%03d', i % 150) WHEN 1 THEN printf('TAG%03d', i % 150)
                                     WHEN 2 THEN printf('tag%03d', i % 150) ELSE NULL END, i FROM n;
"""

QUERIES = [
    # NOCASE: equality, ranges and IN on the column, either side.
    "SELECT id FROM t WHERE name = 'ABC' ORDER BY id",
    "SELECT id FROM t WHERE 'aBc' = name ORDER BY id",
    "SELECT id FROM t WHERE name > 'ab' ORDER BY id",
    "SELECT id FROM t WHERE name BETWEEN 'AB' AND 'abd' ORDER BY id",
    "SELECT id FROM t WHERE name >= 'abc' AND name < 'ABD' ORDER BY id",
    "SELECT id FROM t WHERE name = 'é' ORDER BY id",
    "SELECT id FROM t WHERE name = 10 ORDER BY id",
    "SELECT id FROM t WHERE name IN ('ABC', 'é', 10) ORDER BY id",
    "SELECT id FROM t WHERE name NOT IN ('ABC', 'é') ORDER BY id",
    "SELECT id FROM t WHERE name IS 'ABC' ORDER BY id",
    "SELECT id FROM t WHERE name IS NOT 'ABC' ORDER BY id",
    "SELECT name = 'ABC', name < 'B' FROM t ORDER BY id",
    "SELECT CASE name WHEN 'ABC' THEN 1 ELSE 0 END, nullif(name, 'ABC') FROM t ORDER BY id",
    "SELECT id FROM t WHERE name = ? ORDER BY id",
    # Two columns: the left operand's collation wins; COLLATE wins over both.
    "SELECT id FROM t WHERE name = plain ORDER BY id",
    "SELECT x FROM j WHERE x = y ORDER BY 1",
    "SELECT x FROM j WHERE y = x ORDER BY 1",
    "SELECT id FROM t WHERE name = 'ABC' COLLATE BINARY ORDER BY id",
    "SELECT id FROM t WHERE name COLLATE BINARY = 'ABC' ORDER BY id",
    "SELECT id FROM t WHERE plain = 'ABC' COLLATE NOCASE ORDER BY id",
    # Ordering, grouping, DISTINCT, min/max.
    "SELECT name, id FROM t ORDER BY name, id",
    "SELECT name, id FROM t ORDER BY name DESC, id",
    "SELECT name, id FROM t ORDER BY name COLLATE BINARY, id",
    "SELECT name, id FROM t ORDER BY name, id LIMIT 4",
    "SELECT count(*), min(id) FROM t GROUP BY name ORDER BY 2",
    "SELECT DISTINCT name FROM t ORDER BY name",
    "SELECT DISTINCT pad FROM t WHERE pad IS NOT NULL ORDER BY pad",
    "SELECT count(DISTINCT name), count(DISTINCT pad), count(DISTINCT v) FROM t",
    "SELECT min(name), max(name), min(pad), max(pad) FROM t",
    "SELECT max(name, 'b'), min(pad, 'x ') FROM t ORDER BY id",
    # RTRIM: trailing spaces ignored, a tab and case are not.
    "SELECT id FROM t WHERE pad = 'x' ORDER BY id",
    "SELECT id FROM t WHERE pad = 'x   ' ORDER BY id",
    "SELECT id FROM t WHERE pad = 'X' ORDER BY id",
    "SELECT id FROM t WHERE pad = '' ORDER BY id",
    "SELECT id FROM t WHERE pad > 'x' ORDER BY id",
    "SELECT id FROM t WHERE pad = 10 ORDER BY id",
    "SELECT count(*), min(id) FROM t GROUP BY pad ORDER BY 2",
    "SELECT pad, id FROM t ORDER BY pad DESC, id",
    # An untyped column declared NOCASE, holding every class.
    "SELECT id FROM t WHERE v = 'A' ORDER BY id",
    "SELECT id FROM t WHERE v > 'a' ORDER BY id",
    "SELECT v, id FROM t ORDER BY v, id",
    "SELECT count(*), min(id) FROM t GROUP BY v ORDER BY 2",
    # Joins, both ways round, and subqueries.
    "SELECT j.rowid, t.id FROM j JOIN t ON t.name = j.x ORDER BY 1, 2",
    "SELECT j.rowid, t.id FROM j JOIN t ON j.x = t.name ORDER BY 1, 2",
    "SELECT j.rowid, t.id FROM t JOIN j ON j.y = t.plain ORDER BY 1, 2",
    "SELECT j.rowid, t.id FROM t JOIN j ON t.plain = j.y ORDER BY 1, 2",
    "SELECT j.rowid, t.id FROM j, t WHERE t.pad = j.x ORDER BY 1, 2",
    "SELECT id FROM t WHERE name IN (SELECT y FROM j) ORDER BY id",
    "SELECT id FROM t WHERE plain IN (SELECT y FROM j) ORDER BY id",
    "SELECT (SELECT count(*) FROM t t2 WHERE t2.name = t.name) FROM t ORDER BY id",
    "SELECT count(*) FROM (SELECT y FROM j UNION SELECT name FROM t)",
    # A bigger table through its NOCASE index: lookups, ranges, ordered reads.
    "SELECT id FROM big WHERE tag = 'TAG007' ORDER BY id",
    "SELECT count(*) FROM big WHERE tag = 'tag149'",
    "SELECT id, tag FROM big WHERE tag > 'tag145' ORDER BY tag, id",
    "SELECT id FROM big WHERE tag BETWEEN 'TAG010' AND 'tag012' ORDER BY id",
    "SELECT tag, id FROM big ORDER BY tag, id LIMIT 7",
    "SELECT tag, id FROM big WHERE tag > 'Tag100' ORDER BY tag DESC, id LIMIT 5",
    "SELECT count(*), count(DISTINCT tag) FROM big",
    "SELECT b.id, t.id FROM big b JOIN t ON b.tag = t.name WHERE b.id < 40 ORDER BY 1, 2",
    "SELECT count(*) FROM j JOIN big ON big.tag = j.y",
]


def same_rows(ours, peer, sql, params=()):
    got = ours.execute(sql, params).fetchall()
    want = peer.execute(sql, params).fetchall()
    if "ORDER BY" not in sql:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    assert got == want, sql


@pytest.fixture(scope="module")
def both(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("collated")
    _, _, ours, peer = opened_with_copy(tmp, FIXTURE)
    yield ours, peer
    ours.close()
    peer.close()
    for path in tmp.glob("*.overlay.orvane"):
        path.unlink()


@pytest.mark.parametrize("sql", QUERIES)
def test_collated_columns_answer_as_sqlite3(both, sql):
    ours, peer = both
    same_rows(ours, peer, sql, ("aBC",) if "?" in sql else ())


WRITES = """
CREATE TABLE u(k INTEGER PRIMARY KEY, e TEXT UNIQUE COLLATE NOCASE, r TEXT COLLATE RTRIM, n TEXT,
               b TEXT COLLATE NOCASE, UNIQUE(b COLLATE BINARY));
CREATE UNIQUE INDEX u_r ON u(r);
CREATE UNIQUE INDEX u_n ON u(n COLLATE NOCASE);
CREATE INDEX u_e ON u(e);
CREATE INDEX u_b ON u(b);
INSERT INTO u VALUES (1, 'abc', 'p', 'one', 'abc'), (2, 'Def', 'q  ', 'Two', 'x'), (3, NULL, NULL, NULL, NULL);
"""

# (statement, whether sqlite3 refuses it), in order on one connection.
WRITE_STEPS = [
    ("INSERT INTO u VALUES (10, 'ABC', 'z', 'z', 'z')", True),
    ("INSERT INTO u VALUES (11, 'abc ', 'z', 'z', 'z')", False),
    ("INSERT INTO u VALUES (12, 'x', 'p   ', 'y', 'y')", True),
    ("INSERT INTO u VALUES (13, 'x', 'P', 'ONE', 'y')", True),
    ("INSERT INTO u VALUES (14, 'É', 'é', 'é', 'ABC')", False),
    ("INSERT INTO u VALUES (15, 'é', 'É', 'É', 'abc')", True),
    ("INSERT INTO u VALUES (15, 'é', 'É', 'É', 'Abc')", False),
    ("INSERT INTO u VALUES (16, 'new', 'n', 'n', NULL)", False),
    ("INSERT INTO u VALUES (17, 'NEW', 'm', 'm', NULL)", True),
    ("UPDATE u SET e = 'DEF' WHERE k = 2", False),
    ("UPDATE u SET e = 'def' WHERE k = 1", True),
    ("UPDATE u SET r = 'n ' WHERE k = 2", True),
    ("UPDATE u SET b = 'X' WHERE k = 2", False),
    ("UPDATE u SET b = 'ABC' WHERE k = 2", True),
    ("INSERT INTO u VALUES (18, NULL, NULL, NULL, NULL)", False),
    ("DELETE FROM u WHERE k = 16", False),
    ("INSERT INTO u VALUES (19, 'New', 'n', 'N', 'x')", False),
]

WRITE_READS = [
    "SELECT k FROM u WHERE e = 'NEW' ORDER BY k",
    "SELECT k, e FROM u ORDER BY e, k",
    "SELECT k FROM u WHERE r = 'n  ' ORDER BY k",
    "SELECT k FROM u WHERE e > 'ABC' ORDER BY k",
    "SELECT e, k FROM u ORDER BY e DESC, k LIMIT 3",
    "SELECT a.k, b.k FROM u a JOIN u b ON b.e = a.n ORDER BY 1, 2",
    "SELECT k FROM u WHERE b = 'abc' ORDER BY k",
]


def test_writes_keep_the_collated_unique_keys_as_sqlite3(tmp_path):
    path, copy, ours, peer = opened_with_copy(tmp_path, WRITES)
    for sql, refused in WRITE_STEPS:
        outcomes = []
        for con, error in ((ours, orvane.IntegrityError), (peer, sqlite3.IntegrityError)):
            try:
                con.execute(sql)
                outcomes.append(False)
            except error:
                outcomes.append(True)
        assert outcomes == [refused, refused], sql
        for read in WRITE_READS:
            same_rows(ours, peer, read)
    ours.commit()
    peer.commit()
    ours.close()
    peer.close()
    # What was committed reads back in sqlite3 as the oracle's file does.
    read = "SELECT k, e, r, n, b, typeof(e) FROM u ORDER BY k"
    with sqlite3.connect(path) as a, sqlite3.connect(copy) as b:
        assert a.execute(read).fetchall() == b.execute(read).fetchall()
        assert a.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_a_collation_sqlite_does_not_know_is_refused(tmp_path):
    path = str(tmp_path / "own.db")
    con = sqlite3.connect(path)
    con.create_collation("backwards", lambda a, b: (a < b) - (a > b))
    con.executescript("CREATE TABLE k(name TEXT COLLATE backwards); INSERT INTO k VALUES ('a');")
    con.commit()
    con.close()
    with pytest.raises(orvane.ProgrammingError, match=r"COLLATE backwards on `name` \(not a built-in collation"):
        orvane.connect(path).execute("SELECT * FROM k").fetchall()

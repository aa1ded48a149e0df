"""IN lists, IN subqueries and ORs of equalities on an indexed column read the index at
each listed value: the rows are sqlite3's on the same data (duplicates,
NULLs, parameters, values of another kind, the first table of a join and a
joined one), and EXPLAIN names the index read wherever the list fits it."""
import os
import sqlite3

import pytest

import orvane

SCHEMA = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, k INTEGER NOT NULL)",
    "CREATE INDEX t_a ON t(a)",
    "CREATE INDEX t_b ON t(b)",
    "CREATE INDEX t_c ON t(c)",
    "CREATE INDEX t_ka ON t(k, id)",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
    "CREATE INDEX u_x ON u(x)",
    "CREATE TABLE s(id INTEGER PRIMARY KEY, n INTEGER, note TEXT)",
    "CREATE UNIQUE INDEX s_n ON s(n)",
]


def rows():
    t = [(i, (i * 7) % 13 if i % 5 else None, str(i % 4) if i % 3 else None, (i % 6) / 2, i % 9) for i in range(1, 80)]
    u = [(i, i % 9 if i % 7 else None, i % 4) for i in range(1, 40)]
    return t, u


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    ours = orvane.connect(os.path.join(tmp_path_factory.mktemp("listed"), "x.orvane"))
    peer = sqlite3.connect(":memory:")
    t, u = rows()
    for db in (ours, peer):
        for s in SCHEMA:
            db.execute(s)
        db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", t)
        db.executemany("INSERT INTO u VALUES (?, ?, ?)", u)
        db.executemany("INSERT INTO s VALUES (?, ?, ?)", [(i, i * 2 if i % 4 else None, f"s{i}") for i in range(1, 30)])
        db.commit()
    yield ours, peer
    ours.close()
    peer.close()


# (query, parameters, the access EXPLAIN shows for t or None when the
# list is no index read)
CASES = [
    ("SELECT id FROM t WHERE a IN (3, 1, 3)", (), "IndexKeys(a IN (3, 1, 3)) via index"),
    ("SELECT id FROM t WHERE a IN (12, 0, 5, 12, 0)", (), "IndexKeys(a IN (12, 0, 5, 12, 0))"),
    ("SELECT id FROM t WHERE a = 2 OR 5 = a", (), "IndexKeys(a IN (2, 5))"),
    ("SELECT id FROM t WHERE (a = 4 OR a = 4) OR a = 9", (), "IndexKeys(a IN (4, 4, 9))"),
    ("SELECT id FROM t WHERE a IN (1, NULL, 6)", (), "IndexKeys(a IN (1, 6))"),
    ("SELECT id FROM t WHERE a = 1 OR a = NULL", (), "IndexKeys(a IN (1))"),
    ("SELECT id FROM t WHERE a IN (NULL)", (), None),
    ("SELECT id FROM t WHERE a NOT IN (1, 2)", (), None),
    ("SELECT id FROM t WHERE a IN (?, ?, ?)", (4, None, 4), "IndexKeys(a IN ($1, $2, $3))"),
    ("SELECT id FROM t WHERE b IN ('1', '3', '1')", (), "IndexKeys(b IN ('1', '3', '1'))"),
    ("SELECT id FROM t WHERE k IN (8, 2) AND id > 30", (), "IndexKeys(k IN (8, 2))"),
    ("SELECT id FROM t WHERE a IN (3, 5) AND b = '2'", (), None),
    # Constants take the column's affinity first (3.0 is the key 3); a value
    # still of another kind after that is no key: the scan decides.
    ("SELECT id FROM t WHERE a IN (3.0, 5)", (), "IndexKeys(a IN (3, 5))"),
    ("SELECT id FROM t WHERE a IN ('x', 5)", (), None),
    ("SELECT id FROM t WHERE c IN (0.5, 1, 1.0)", (), None),
    ("SELECT id FROM t WHERE a = 1 OR k = 2", (), None),
    ("SELECT id FROM t WHERE a IN (3, 1) ORDER BY id DESC LIMIT 4", (), "IndexKeys(a IN (3, 1))"),
    ("SELECT count(*), sum(a) FROM t WHERE a IN (3, 1, 7)", (), "IndexKeys(a IN (3, 1, 7))"),
    # Joined tables, either one reading its own list.
    ("SELECT t.id, u.id FROM u JOIN t ON t.a = u.y WHERE t.a IN (1, 2, 3)", (), "IndexKeys(a IN (1, 2, 3))"),
    ("SELECT t.id, u.id FROM u, t WHERE t.a IN (1, 2) AND u.x = 3", (), "IndexKeys(a IN (1, 2))"),
    ("SELECT t.id, u.id FROM u LEFT JOIN t ON t.a IN (1, 2) AND t.k = u.y", (), None),
    ("SELECT t.id, u.id FROM u LEFT JOIN t ON (t.a = 1 OR t.a = 8) AND t.id > u.x", (), "IndexKeys(a IN (1, 8))"),
    ("SELECT t.id, u.id FROM t JOIN u ON u.x IN (2, 4, 2) AND u.y = t.k % 4", (), None),
    # An IN subquery's answer is listed when the statement runs: its
    # duplicates and NULLs, an empty answer, and members of another kind
    # (the scan then decides).
    ("SELECT id FROM t WHERE a IN (SELECT x FROM u WHERE y < 3)", (), "IndexKeys(a IN ($1))"),
    ("SELECT id FROM t WHERE a IN (SELECT x FROM u WHERE y > 9)", (), "IndexKeys(a IN ($1))"),
    ("SELECT id FROM t WHERE a IN (SELECT x + 0.5 FROM u)", (), "IndexKeys(a IN ($1))"),
    ("SELECT id FROM t WHERE a IN (SELECT x * 1.0 FROM u WHERE y = 1)", (), "IndexKeys(a IN ($1))"),
    ("SELECT id FROM t WHERE b IN (SELECT CAST(y AS TEXT) FROM u WHERE x > 4)", (), "IndexKeys(b IN ($1))"),
    ("SELECT count(*), sum(a) FROM t WHERE a IN (SELECT x FROM u WHERE y = 3)", (), "IndexKeys(a IN ($1))"),
    ("SELECT count(*), sum(k), max(b) FROM t WHERE a IN (SELECT x FROM u WHERE y = 3) AND c < 2", (),
     "IndexKeys(a IN ($1))"),
    ("SELECT t.id, u.id FROM u, t WHERE t.a IN (SELECT x FROM u WHERE y = 0) AND u.x = 3", (),
     "IndexKeys(a IN ($1))"),
    ("SELECT id FROM t WHERE a NOT IN (SELECT x FROM u WHERE x IS NOT NULL)", (), None),
    # Columns the index does not hold, read from the rows of every listed
    # key; a unique index's keys each read at a point.
    ("SELECT id, b, c, k FROM t WHERE a IN (SELECT x FROM u WHERE y < 3)", (), "IndexKeys(a IN ($1))"),
    ("SELECT sum(c), max(b), count(k) FROM t WHERE a IN (SELECT x FROM u)", (), "IndexKeys(a IN ($1))"),
    ("SELECT b, c FROM t WHERE a IN (SELECT x FROM u WHERE y = 0 AND x < 3)", (), "IndexKeys(a IN ($1))"),
    ("SELECT id, note FROM s WHERE n IN (SELECT x FROM u)", (), "IndexKeys(n IN ($1))"),
    # The rows read for an answer of integers still meet the rest of the
    # filter: another condition, a second list on the same column.
    ("SELECT id FROM t WHERE a IN (SELECT x FROM u WHERE y = 2) AND k > 4", (), "IndexKeys(a IN ($1))"),
    ("SELECT id FROM t WHERE a IN (SELECT x FROM u) AND a IN (SELECT y FROM u)", (), "IndexKeys(a IN ($"),
    ("SELECT id FROM t WHERE k IN (SELECT x FROM u WHERE y = 1) AND id > 40", (), "IndexKeys(k IN ($1))"),
    ("SELECT id FROM t WHERE a IN (SELECT x FROM u WHERE y = 1) AND b IS NULL", (), "IndexKeys(a IN ($1))"),
]


@pytest.mark.parametrize("sql,params,path", CASES, ids=[c[0] for c in CASES])
def test_rows_match_sqlite3(dbs, sql, params, path):
    ours, peer = dbs
    got = ours.execute(sql, params).fetchall()
    want = peer.execute(sql, params).fetchall()
    if "ORDER BY" in sql:
        assert got == want
    else:
        assert sorted(got, key=repr) == sorted(want, key=repr)
    plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql, params).fetchall())
    if path is None:
        assert "IndexKeys(a" not in plan, plan
    else:
        assert path in plan, plan


# A column declared without a type holds every value as written (no
# affinity): a listed integer, text or blob equals stored values of its own
# class only, and is read from the index; a float stays out, since 3 and 3.0
# would read the same rows twice.
UNTYPED = [
    ("SELECT id FROM v WHERE x IN (3, 'a', x'00')", "IndexKeys(x IN (3, 'a', x'00'))"),
    ("SELECT id FROM v WHERE x = '3' OR x = 'b'", "IndexKeys(x IN ('3', 'b'))"),
    ("SELECT id FROM v WHERE x IN (3, 3, 'a', 'a')", "IndexKeys(x IN (3, 3, 'a', 'a'))"),
    ("SELECT id FROM v WHERE x IN (3.0, 3)", None),
    ("SELECT id FROM v WHERE x IN (2.5)", None),
]


@pytest.mark.parametrize("sql,path", UNTYPED, ids=[c[0] for c in UNTYPED])
def test_untyped_column_rows_match_sqlite3(tmp_path, sql, path):
    ours = orvane.connect(os.path.join(tmp_path, "v.orvane"))
    peer = sqlite3.connect(":memory:")
    values = [3, 3.0, "3", "a", b"\x00", 2.5, None, "b", 4]
    for db in (ours, peer):
        db.execute("CREATE TABLE v(id INTEGER PRIMARY KEY, x)")
        db.execute("CREATE INDEX v_x ON v(x)")
        db.executemany("INSERT INTO v VALUES (?, ?)", [(i, values[i % len(values)]) for i in range(1, 60)])
        db.commit()
    try:
        assert sorted(ours.execute(sql).fetchall()) == sorted(peer.execute(sql).fetchall())
        plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql).fetchall())
        if path is None:
            assert "IndexKeys(x" not in plan, plan
        else:
            assert path in plan, plan
    finally:
        ours.close()
        peer.close()


# An IN subquery's answer longer than a constant list may be is read by its
# keys when the table has enough rows for each (and scanned when it has not):
# every member's rows, each once.
@pytest.mark.parametrize("keys", [3, 70, 200])
def test_long_subquery_answer_reads_every_listed_key(tmp_path, keys):
    ours = orvane.connect(os.path.join(tmp_path, "w.orvane"))
    peer = sqlite3.connect(":memory:")
    big = [(i, (i * 31) % 997, i % 11) for i in range(1, 75_001)]
    wanted = [((j * 37) % 1200,) for j in range(keys)] + [(None,), (5,), (5,)]
    sql = "SELECT count(*), sum(id), sum(v) FROM w WHERE k IN (SELECT k FROM wanted)"
    for db in (ours, peer):
        db.execute("CREATE TABLE w(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v INTEGER NOT NULL)")
        db.execute("CREATE INDEX w_k ON w(k)")
        db.execute("CREATE TABLE wanted(k INTEGER)")
        db.executemany("INSERT INTO w VALUES (?, ?, ?)", big)
        db.executemany("INSERT INTO wanted VALUES (?)", wanted)
        db.commit()
    try:
        assert ours.execute(sql).fetchall() == peer.execute(sql).fetchall()
        plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql).fetchall())
        assert "IndexKeys(k IN ($1))" in plan, plan
    finally:
        ours.close()
        peer.close()


# An integer no double holds (2**53 + 1, 2**63 - 1) listed against a REAL
# column, or an INTEGER column listed against floats, equals no float: neither
# side is rounded to the float next to it, whether the column is read through
# its index or scanned.
BIG_ROWS = [(1, float(2**53), 2**53 + 1), (2, float(2**63), 2**53), (3, 2.5, 2**63 - 1), (4, 3.0, 3)]
BIG_LISTS = [
    "SELECT id FROM r WHERE f IN (9007199254740993)",
    "SELECT id FROM r WHERE f IN (9007199254740993, 1)",
    "SELECT id FROM r WHERE f IN (9223372036854775807, 1)",
    "SELECT id FROM r WHERE f IN (9007199254740992, 3)",
    "SELECT id FROM r WHERE f NOT IN (9007199254740993, 3)",
    "SELECT f IN (9007199254740993, 2.5) FROM r",
    "SELECT id FROM r WHERE f IN (9007199254740993, 9007199254740992, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)",
    "SELECT id FROM r WHERE i IN (1.5, 9007199254740993)",
    "SELECT id FROM r WHERE i IN (1.5, 9007199254740992.0)",
    "SELECT id FROM r WHERE i NOT IN (0.5, 9007199254740992.0)",
    "SELECT id FROM r WHERE i IN (9.223372036854775807e18, 3)",
    "SELECT i IN (0.5, 9007199254740993), i IN (0.5, f) FROM r",
    "SELECT id FROM r WHERE i IN (f, 7)",
    "SELECT id FROM r WHERE f IN (i, 7)",
]


@pytest.mark.parametrize("indexed", [False, True], ids=["scanned", "indexed"])
@pytest.mark.parametrize("sql", BIG_LISTS)
def test_listed_integers_beyond_a_double_match_no_float(tmp_path, sql, indexed):
    answers = []
    for db in (orvane.connect(str(tmp_path / "big.orvane")), sqlite3.connect(":memory:")):
        db.execute("CREATE TABLE r(id INTEGER PRIMARY KEY, f REAL, i INTEGER)")
        if indexed:
            db.execute("CREATE INDEX r_f ON r(f)")
            db.execute("CREATE INDEX r_i ON r(i)")
        db.executemany("INSERT INTO r VALUES (?, ?, ?)", BIG_ROWS)
        answers.append(sorted(tuple(int(v) if isinstance(v, bool) else v for v in row)
                              for row in db.execute(sql).fetchall()))
        db.close()
    assert answers[0] == answers[1]

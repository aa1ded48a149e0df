"""Filtered scans of a file, against Python's sqlite3: a row is tested on
the columns its filter reads before the others are read, so every column
the statement reads must still come from the row that passed, NULLs
included, whatever the rows around it held."""
import random
import sqlite3

import pytest

import orvane

SCHEMA = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d BLOB, e INTEGER, f TEXT)"


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("filtered_scans")
    rng = random.Random(46)

    def maybe(v):
        return None if rng.random() < 0.3 else v
    rows = [(i, maybe(rng.randint(-3, 3)), maybe(rng.choice(["x", "yy", "", "zzz" * 40])),
             maybe(rng.choice([0.5, -2.25, 1e300])), maybe(rng.choice([b"", b"\x00\x01", b"q" * 50])),
             i % 2, maybe(f"f{i % 5}")) for i in range(1, 401)]
    out = []
    for con in (orvane.connect(str(tmp / "t.orvane")), sqlite3.connect(":memory:")):
        con.execute(SCHEMA)
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
        con.commit()
        out.append(con)
    return out


@pytest.mark.parametrize("sql", [
    # Every other row passes: a passing row follows a rejected one.
    "SELECT id, b, c, d FROM t WHERE e = 1",
    "SELECT b, f FROM t WHERE e = 0 AND a > 0",
    "SELECT id, a, f FROM t WHERE c < 1",
    # The filter reads a column the projection reads too.
    "SELECT a, b, d FROM t WHERE a >= 1 OR a IS NULL",
    "SELECT id, b FROM t WHERE length(b) > 1",
    "SELECT f, c FROM t WHERE f LIKE 'f%' AND e = 1",
    "SELECT * FROM t WHERE b IS NULL",
    "SELECT id, d FROM t WHERE d IS NOT NULL AND id % 3 = 0",
    # No column read by the filter, or every column read by it.
    "SELECT id, b FROM t WHERE 1",
    "SELECT a FROM t WHERE a < 2",
    # Into an aggregate.
    "SELECT count(b), sum(a), total(c), max(f), count(d) FROM t WHERE e = 1",
    "SELECT f, count(*), sum(length(b)) FROM t WHERE a > -2 GROUP BY f",
    # Texts of every length and NULLs after one another in one kept row.
    "SELECT min(b), max(b), min(f), count(b) FROM t",
    "SELECT sum(length(b)), max(b || f) FROM t WHERE a > 0",
])
def test_filtered_scan_reads_the_passing_rows_columns(engines, sql):
    ours, lite = engines
    assert sorted(ours.execute(sql).fetchall(), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


# A key range given by parameters keeps their comparisons in the filter (a
# parameter may be of another kind); where the range's integer bounds
# settle them the rows are not tested again. Every bound kind, both ends of
# the integer line and filters the range does not settle.
BIG = 2 ** 63 - 1


@pytest.mark.parametrize("sql, params", [
    ("SELECT count(*), sum(a), total(c) FROM t WHERE id BETWEEN ? AND ?", (100, 250)),
    ("SELECT count(*), sum(a) FROM t WHERE id >= ? AND id <= ?", (250, 100)),
    ("SELECT count(*), sum(a) FROM t WHERE id > ? AND id < ?", (100, 250)),
    ("SELECT count(*), sum(a) FROM t WHERE id >= ? AND id <= ?", (7, 7)),
    ("SELECT count(*), sum(a) FROM t WHERE id <= ?", (40,)),
    ("SELECT count(*), sum(a) FROM t WHERE id < ?", (-BIG - 1,)),
    ("SELECT count(*), sum(a) FROM t WHERE id > ?", (BIG,)),
    ("SELECT count(*), sum(a) FROM t WHERE id >= ?", (-BIG - 1,)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ?", (100.5, 250.5)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ?", ("100", "250")),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ?", ("x", 250)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ?", (None, 250)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ? AND a > ?", (100, 250, 0)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ? AND id <> ?", (100, 250, 120)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ? AND id <> ?", (100, 250, 100)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ? AND id <> ?", (100, 250, 250)),
    ("SELECT count(*), sum(a) FROM t WHERE id BETWEEN ? AND ? AND id <> ?", (100, 250, 99)),
    ("SELECT count(*), sum(a) FROM t WHERE id >= ? AND id <= ? AND id < ?", (100, 250, 200)),
    ("SELECT id, b, c FROM t WHERE id BETWEEN ? AND ?", (390, 420)),
    ("SELECT id, (SELECT u.f FROM t u WHERE u.id = t.a + 10) FROM t WHERE id <= ?", (30,)),
    ("SELECT sum((SELECT u.a FROM t u WHERE u.id = t.e + 1)) FROM t WHERE id > ?", (200,)),
])
def test_key_ranges_with_parameters_agree_with_sqlite(engines, sql, params):
    ours, lite = engines
    assert sorted(ours.execute(sql, params).fetchall(), key=repr) == sorted(lite.execute(sql, params).fetchall(),
                                                                            key=repr)


# Comparisons of columns with numbers are answered from the row as read
# where it holds plain numbers, and by the program elsewhere: an untyped
# column holding integers, reals, numeric and other texts and blobs; a real
# column against an integer no double holds; two columns of different kinds.
MIXED = [(i, [3, 3.0, "3", "abc", b"\x03", 2.5, None, -7, 2**53 + 1][i % 9],
          [0.5, -0.0, 9007199254740992.0, 3.0, None, -1e300][i % 6], [1, 2, None, 3][i % 4]) for i in range(1, 120)]


@pytest.mark.parametrize("sql", [
    "SELECT id FROM v WHERE n > 2",
    "SELECT id FROM v WHERE n = 3",
    "SELECT id, n FROM v WHERE n <= 9007199254740993",
    "SELECT id, r FROM v WHERE r < 9007199254740993",
    "SELECT id, r FROM v WHERE r = 9007199254740992",
    "SELECT id FROM v WHERE r >= i",
    "SELECT id FROM v WHERE i <> 2 AND n < 10",
    "SELECT id, n FROM v WHERE i = 1 ORDER BY r, id",
    "SELECT count(*), sum(i) FROM v WHERE r > -0.0 AND i >= 0",
    "SELECT id, n FROM v WHERE i < 3 AND r < 1 ORDER BY id DESC LIMIT 7",
])
def test_number_comparisons_over_mixed_columns_agree_with_sqlite(tmp_path, sql):
    answers = []
    for con in (orvane.connect(str(tmp_path / "v.orvane")), sqlite3.connect(":memory:")):
        con.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, n, r REAL, i INTEGER)")
        con.executemany("INSERT INTO v VALUES (?, ?, ?, ?)", MIXED)
        con.commit()
        got = con.execute(sql).fetchall()
        answers.append(got if "ORDER BY" in sql else sorted(got, key=repr))
        con.close()
    assert answers[0] == answers[1]

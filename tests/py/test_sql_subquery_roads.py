"""IN (subquery) over long membership lists, recursive CTE steps and
correlated subqueries, each against sqlite3: NULLs in the list or the
subquery's rows (NULL, not false), NOT IN with NULLs, integer/real/text
keys, collations, empty and duplicated subquery rows, correlation on two
outer columns, and recursion under UNION and UNION ALL."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, c TEXT COLLATE NOCASE, z TEXT COLLATE RTRIM)",
    "CREATE TABLE k(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, c TEXT COLLATE NOCASE, grp INTEGER)",
    "CREATE TABLE e(i INTEGER)",
    "CREATE TABLE p(a INTEGER, b INTEGER, v INTEGER)",
] + [
    # Values repeat, reals are integral on even rows, texts differ in case
    # and trailing spaces, NULLs on every seventh row.
    f"INSERT INTO t VALUES ({n}, {'NULL' if n % 7 == 0 else n % 40}, {n / 2}, 's{n % 30}', "
    f"'{'C' if n % 2 else 'c'}{n % 25}', 'z{n % 20}{' ' * (n % 3)}')"
    for n in range(1, 121)
] + [
    f"INSERT INTO k VALUES ({n}, {'NULL' if n % 11 == 0 else n % 35}, {'NULL' if n % 13 == 0 else n * 1.0}, "
    f"'s{n % 45}', 'C{n % 22}', {n % 3})"
    for n in range(1, 61)
] + [f"INSERT INTO p VALUES ({n % 5}, {n % 4}, {n})" for n in range(1, 41)]

QUERIES = [
    # Membership lists of more than a handful of rows.
    ("in-int", "SELECT id FROM t WHERE i IN (SELECT i FROM k)"),
    ("in-int-null-list", "SELECT id, i IN (SELECT i FROM k) FROM t"),
    ("in-int-no-null", "SELECT id, i IN (SELECT i FROM k WHERE i IS NOT NULL) FROM t"),
    ("not-in-null-list", "SELECT id FROM t WHERE i NOT IN (SELECT i FROM k)"),
    ("not-in-no-null", "SELECT id FROM t WHERE i NOT IN (SELECT i FROM k WHERE i IS NOT NULL)"),
    ("not-in-value", "SELECT id, i NOT IN (SELECT i FROM k WHERE i IS NOT NULL) FROM t"),
    ("in-real-against-int", "SELECT id FROM t WHERE r IN (SELECT i FROM k)"),
    ("in-int-against-real", "SELECT id FROM t WHERE i IN (SELECT r FROM k)"),
    ("in-real-null-list", "SELECT id, r IN (SELECT r FROM k) FROM t"),
    ("in-text", "SELECT id FROM t WHERE s IN (SELECT s FROM k)"),
    ("in-text-nocase-probe", "SELECT id FROM t WHERE c IN (SELECT c FROM k)"),
    ("in-text-nocase-list", "SELECT id FROM t WHERE s IN (SELECT upper(c) FROM k)"),
    ("in-text-rtrim", "SELECT id FROM t WHERE z IN (SELECT 'z' || (id % 20) FROM k)"),
    ("in-empty", "SELECT id, i IN (SELECT i FROM e) FROM t"),
    ("not-in-empty", "SELECT count(*) FROM t WHERE i NOT IN (SELECT i FROM e)"),
    ("in-null-probe-empty", "SELECT NULL IN (SELECT i FROM e), NULL IN (SELECT i FROM k)"),
    ("in-duplicates", "SELECT id FROM t WHERE i IN (SELECT i % 5 FROM k UNION ALL SELECT i % 5 FROM k)"),
    ("in-expression", "SELECT count(*), sum(i) FROM t WHERE i + 1 IN (SELECT i * 2 FROM k)"),
    ("in-correlated", "SELECT id FROM t WHERE i IN (SELECT k.i FROM k WHERE k.grp = t.id % 3)"),
    ("in-aggregate", "SELECT count(*) FROM t WHERE i IN (SELECT i FROM k WHERE grp = 1)"),
    ("in-join", "SELECT count(*) FROM t JOIN k ON k.id = t.id WHERE t.i IN (SELECT i FROM k WHERE grp > 0)"),
    # Correlated subqueries.
    ("correlated-two-columns", "SELECT p.a, p.b, (SELECT sum(q.v) FROM p q WHERE q.a = p.a AND q.b = p.b) FROM p"),
    ("correlated-two-tables",
     "SELECT t.id, (SELECT count(*) FROM k WHERE k.i = t.i AND k.grp = t.id % 3) FROM t"),
    ("correlated-null-key", "SELECT t.id, (SELECT max(k.id) FROM k WHERE k.i = t.i) FROM t"),
    ("correlated-aggregate", "SELECT sum((SELECT k.grp FROM k WHERE k.id = t.i)) FROM t"),
    ("correlated-aggregate-reals", "SELECT avg((SELECT k.r FROM k WHERE k.id = t.i)), "
     "min((SELECT k.r FROM k WHERE k.id = t.i)), total((SELECT k.r FROM k WHERE k.id = t.i)) FROM t"),
    ("correlated-aggregate-counts", "SELECT count((SELECT k.i FROM k WHERE k.id = t.i)), "
     "max((SELECT k.s FROM k WHERE k.id = t.i)), count(*) FROM t WHERE t.id > 9"),
    ("correlated-exists", "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM k WHERE k.i = t.i AND k.grp = 2)"),
    # Bodies that read one row by its key: a missing key, keys of other
    # kinds, EXISTS and IN over at most one row, one inside another.
    ("point-missing-key", "SELECT t.id, (SELECT k.s FROM k WHERE k.id = t.i + 50) FROM t"),
    ("point-real-key", "SELECT t.id, (SELECT k.s FROM k WHERE k.id = t.r) FROM t"),
    ("point-text-key", "SELECT t.id, (SELECT k.grp FROM k WHERE k.id = t.s) FROM t"),
    ("point-exists", "SELECT id, EXISTS (SELECT k.id FROM k WHERE k.id = t.i) FROM t "
     "WHERE EXISTS (SELECT k.s FROM k WHERE k.id = t.id)"),
    ("point-in", "SELECT id FROM t WHERE i IN (SELECT k.i FROM k WHERE k.id = 7)"),
    ("point-in-correlated", "SELECT id, 5 IN (SELECT k.i FROM k WHERE k.id = t.i) FROM t"),
    ("point-nested", "SELECT t.id, (SELECT (SELECT k2.s FROM k k2 WHERE k2.id = k.i) FROM k WHERE k.id = t.i) FROM t"),
    # The outer row is read only in the columns the statement and the
    # correlation use: a correlation column read nowhere else, one read
    # only by a nested subquery, a correlated filter with ORDER BY, groups.
    ("correlated-only-column", "SELECT id FROM t WHERE (SELECT count(*) FROM k WHERE k.c = t.c) > 2 ORDER BY r DESC"),
    ("correlated-nested",
     "SELECT id, (SELECT count(*) FROM k WHERE k.grp = t.id % 3 AND EXISTS "
     "(SELECT 1 FROM p WHERE p.v = k.id AND p.a = t.i % 5)) FROM t"),
    ("correlated-projected-other", "SELECT s, (SELECT max(k.r) FROM k WHERE k.i = t.i) FROM t ORDER BY id DESC"),
    ("correlated-grouped", "SELECT t.i % 4, sum((SELECT k.grp FROM k WHERE k.id = t.id)) FROM t GROUP BY t.i % 4"),
    ("correlated-aggregate-filtered",
     "SELECT count(*), sum(r) FROM t WHERE id > 20 AND (SELECT k.grp FROM k WHERE k.id = t.i) = 1"),
    ("correlated-key-only", "SELECT sum((SELECT k.grp FROM k WHERE k.id = t.id)), count(*) FROM t"),
    ("correlated-last-column", "SELECT id, (SELECT count(*) FROM k WHERE k.s = t.z) FROM t WHERE id % 3 = 0"),
    ("correlated-aggregate-text", "SELECT max((SELECT max(k.s) FROM k WHERE k.c = t.c)), min(z) FROM t WHERE id < 90"),
    # Recursive steps.
    ("recursive-union-all", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300) "
                            "SELECT count(*), sum(n) FROM c"),
    ("recursive-union", "WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT (n * 7) % 50 FROM c) SELECT n FROM c"),
    ("recursive-union-all-rows", "WITH RECURSIVE c(n, m) AS (SELECT 1, 'a' UNION ALL "
                                 "SELECT n + 1, m || 'b' FROM c WHERE n < 20) SELECT n, m FROM c"),
    ("recursive-union-duplicates", "WITH RECURSIVE c(n) AS (SELECT id % 3 FROM k WHERE id < 9 UNION "
                                   "SELECT n + 1 FROM c WHERE n < 10) SELECT n FROM c"),
    ("recursive-filter-none", "WITH RECURSIVE c(n) AS (SELECT 5 UNION ALL SELECT n + 1 FROM c WHERE n < 0) "
                              "SELECT n FROM c"),
    ("recursive-real", "WITH RECURSIVE c(x) AS (SELECT 0.5 UNION ALL SELECT x * 2 FROM c WHERE x < 1000) "
                       "SELECT x FROM c"),
    ("recursive-null", "WITH RECURSIVE c(n, v) AS (SELECT 1, 0 UNION ALL "
                       "SELECT n + 1, CASE WHEN n % 2 THEN n END FROM c WHERE n < 9) SELECT n, v FROM c"),
    ("recursive-param-free-limit", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                                   "SELECT n FROM c LIMIT 25"),
    ("recursive-outer-filter", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100) "
                               "SELECT n FROM c WHERE n % 9 = 0"),
    # Aggregates folded over a CTE's or a derived table's rows in their order.
    ("recursive-grouped", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200) "
                          "SELECT n % 7, count(*), sum(n), group_concat(n) FROM c GROUP BY n % 7"),
    ("recursive-aggregate-text", "WITH RECURSIVE c(n, m) AS (SELECT 1, 'a' UNION ALL "
                                 "SELECT n + 1, m || 'b' FROM c WHERE n < 20) SELECT max(m), min(n), group_concat(n) "
                                 "FROM c"),
    ("recursive-union-aggregate", "WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT (n * 7) % 50 FROM c) "
                                  "SELECT count(*), sum(n), group_concat(n) FROM c"),
    ("derived-grouped", "SELECT g, count(*), sum(v), group_concat(v) FROM (SELECT i % 4 AS g, id AS v FROM t) GROUP BY g"),
    ("derived-aggregate", "SELECT count(*), count(x), max(y), avg(z) FROM (SELECT i AS x, s AS y, r AS z FROM t "
                          "WHERE id > 30)"),
]


@pytest.fixture(scope="module", params=["memory", "file"])
def pair(request, tmp_path_factory):
    """The same database in orvane (in memory, or on a file, which reads
    rows in the columns a statement uses) and in sqlite3."""
    where = ":memory:" if request.param == "memory" else str(tmp_path_factory.mktemp("roads") / "t.orvane")
    conns = (orvane.connect(where), sqlite3.connect(":memory:"))
    for conn in conns:
        for stmt in SETUP:
            conn.execute(stmt)
        conn.commit()
    yield conns
    for conn in conns:
        conn.close()


@pytest.mark.parametrize("query", [pytest.param(q, id=name) for name, q in QUERIES])
def test_answers_as_sqlite(pair, query):
    got, want = (sorted((tuple(r) for r in conn.execute(query).fetchall()), key=repr) for conn in pair)
    assert got == want


@pytest.mark.parametrize("query,message", [
    # A step's own error stops the recursion with it, as before.
    ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5 AND abs(-9223372036854775807 - n) > 0) "
     "SELECT n FROM c", "integer overflow"),
    # So does the outer aggregate's own error.
    ("WITH RECURSIVE c(n) AS (SELECT 9223372036854775000 UNION ALL SELECT n + 1 FROM c WHERE n < 9223372036854775010) "
     "SELECT sum(n) FROM c", "arithmetic overflow"),
    # The aggregate fails on the second row, a step on the eighth: the
    # step's error comes first, as when every row is made before any is
    # folded (grouped or not).
    ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 9 AND "
     "abs(-9223372036854775807 - n / 8) > 0) SELECT sum(n * 4611686018427387904) FROM c", "integer overflow"),
    ("WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT n + 1 FROM c WHERE n < 9 AND "
     "abs(-9223372036854775807 - n / 8) > 0) SELECT n % 2, sum(n * 4611686018427387904) FROM c GROUP BY n % 2",
     "integer overflow"),
])
def test_step_errors_as_before(pair, query, message):
    with pytest.raises(orvane.Error, match=message):
        pair[0].execute(query).fetchall()

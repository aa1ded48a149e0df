"""Statements whose answers once differed from Python's sqlite3: each case
runs its setup and query on an in-memory orvane connection and on sqlite3,
and both must give the same rows (in order where the query fixes one), or
both refuse it."""
import sqlite3

import pytest

import orvane

USERS = [
    "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, password TEXT)",
    "INSERT INTO users VALUES (1, 'a', 's1'), (2, 'b', 's2')",
    "CREATE VIEW public_users AS SELECT id, name FROM users",
]
# t.b is hidden by the view v; u2 shares both a and b with t.
HIDDEN_B = [
    "CREATE TABLE t(a INTEGER, b INTEGER)",
    "INSERT INTO t VALUES (1, 10), (2, 20)",
    "CREATE VIEW v AS SELECT a FROM t",
    "CREATE TABLE u2(a INTEGER, b INTEGER)",
    "INSERT INTO u2 VALUES (1, 99), (2, 98)",
]

FILTERED = [
    "CREATE TABLE t(a INTEGER, b INTEGER)",
    "INSERT INTO t VALUES (1, 5), (2, 20)",
    "CREATE VIEW v AS SELECT a, b FROM t WHERE b > 10",
    "CREATE TABLE u(k INTEGER)",
    "INSERT INTO u VALUES (1), (2), (3)",
]
OWNERS = ["CREATE TABLE t2(id INTEGER, owner INTEGER)", "INSERT INTO t2 VALUES (1, 3), (2, 2), (3, 1)"]
SAME_NAMES = [
    "CREATE TABLE t(x INTEGER, y INTEGER)",
    "CREATE TABLE o(x INTEGER, y INTEGER)",
    "INSERT INTO t VALUES (1, 1), (2, 2)",
    "INSERT INTO o VALUES (1, 0), (2, 0)",
    "CREATE VIEW vw AS SELECT x FROM t WHERE y > 0",
]

# A NOCASE primary key and a NOCASE column in a table keyed by rowid.
NOCASE = [
    "CREATE TABLE c(k TEXT COLLATE NOCASE PRIMARY KEY, n INTEGER)",
    "INSERT INTO c VALUES ('b', 1), ('A', 2), ('a2', 3), ('B2', 4)",
    "CREATE TABLE r(s TEXT COLLATE NOCASE)",
    "INSERT INTO r VALUES ('b'), ('A'), ('a2'), ('B2')",
]

# Two NULL keys among the values of a RANGE frame's ORDER BY.
NULL_KEYS = [
    "CREATE TABLE w(id INTEGER PRIMARY KEY, k REAL, v INTEGER)",
    "INSERT INTO w VALUES (1, NULL, 1), (2, NULL, 2), (3, 1, 3), (4, 5, 4), (5, 10, 5), (6, 1.5, 6)",
]
FRAMES = [
    "ORDER BY k RANGE BETWEEN UNBOUNDED PRECEDING AND 2 PRECEDING",
    "ORDER BY k DESC RANGE BETWEEN 2 FOLLOWING AND UNBOUNDED FOLLOWING",
    "ORDER BY k RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING",
    "ORDER BY k RANGE BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING",
    "ORDER BY k DESC RANGE BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING",
    "ORDER BY k DESC RANGE BETWEEN 3 PRECEDING AND 3 FOLLOWING",
]

# NOCASE columns on both sides of a compound; `plain` has no collation.
COMPOUND = [
    "CREATE TABLE c1(k TEXT COLLATE NOCASE)",
    "CREATE TABLE c2(k TEXT COLLATE NOCASE)",
    "CREATE TABLE plain(k TEXT)",
    "INSERT INTO c1 VALUES ('b'), ('x'), ('a'), ('X')",
    "INSERT INTO c2 VALUES ('B'), ('y'), ('A')",
    "INSERT INTO plain VALUES ('B'), ('X')",
]

BIG = [
    "CREATE TABLE big(a INTEGER PRIMARY KEY, f REAL, g INTEGER)",
    "CREATE INDEX big_g ON big(g)",
    "INSERT INTO big VALUES (9007199254740993, 9007199254740992.0, 9007199254740993), (2, 2.0, 2), (5, 5.5, 5)",
]

# u shares the column x with t, under another meaning.
OUTER_REFS = [
    "CREATE TABLE t(x INTEGER, y TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
    "CREATE TABLE u(k INTEGER, x INTEGER)", "INSERT INTO u VALUES (2, 5), (3, 5)",
]

# NUMERIC, INTEGER, TEXT and REAL columns read from inside subqueries.
AFFINITY = [
    "CREATE TABLE t0(id INTEGER PRIMARY KEY, c3 NUMERIC, ci INTEGER, ct TEXT, cr REAL)",
    "INSERT INTO t0 VALUES (1, 7, 7, '7', 7.0), (2, 8, -1, '8', 8.5)",
    "CREATE TABLE t2(c2 REAL)", "INSERT INTO t2 VALUES (-1.0), (7.0)", "CREATE INDEX t2_c2 ON t2(c2 DESC)",
]
# An untyped column beside typed ones, on both sides of a correlation: `u`
# holds numbers and the texts that read as them.
OUTER_UNTYPED = [
    "CREATE TABLE a(u, n INTEGER, r REAL, s TEXT)", "CREATE TABLE b(u, n INTEGER, r REAL, s TEXT)",
    "INSERT INTO a VALUES (-0.5, 1, 1.0, '1'), (1, 2, 2.5, 'x'), ('abc', NULL, -3.0, '2.5'), ('1', 3, 3.0, '3')",
    "INSERT INTO b VALUES ('-0.5', 1, 1.0, '1'), ('1', 2, 2.5, '2'), ('abc', 3, 2.0, '2.5'), (1, 10, 3.0, '10')",
]
# Integer and float keys (primary key and indexes) sought by a scalar
# subquery whose answer is a number of the other type: `s.u` has no type
# and holds 2.0, `s.r` is REAL, `s.i` INTEGER.
POINT_NUMBERS = [
    "CREATE TABLE s(u, r REAL, i INTEGER)", "INSERT INTO s VALUES (2.0, 2.0, 2)",
    "CREATE TABLE k(id INTEGER PRIMARY KEY, m INTEGER, f REAL, v TEXT)",
    "CREATE INDEX k_m ON k(m)", "CREATE INDEX k_f ON k(f)",
    "INSERT INTO k VALUES (1, 1, 1.0, 'a'), (2, 2, 2.0, 'b'), (3, 3, 2.5, 'c')",
]
# One column of each affinity, with numbers stored as text and text that is
# no number; cn is indexed.
IN_AFFINITY = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, cn NUMERIC, ci INTEGER, cr REAL, ct TEXT, cb BLOB, cu)",
    "INSERT INTO t VALUES (1, 7, 7, 7.0, '7', '7', '7'), (2, 9, 9, 9.5, '9.5', 9, 9), "
    "(3, 'abc', 3, 3.0, 'abc', x'61', 'abc'), (4, 7.5, 4, 7.5, '7.5', 7.5, 7.5), (5, NULL, NULL, NULL, NULL, NULL, NULL)",
    "CREATE INDEX t_cn ON t(cn)",
]
# Subquery answers of every class: t.a has no type and holds the text '7',
# u.x has no type and holds numbers, texts and a blob; t.b and u.s are TEXT.
ANSWERS = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b TEXT, n INTEGER)",
    "INSERT INTO t VALUES (1, '7', '1', 1), (7, 1, 'x', 3), (3, '3', '2.0', NULL)",
    "CREATE INDEX t_b ON t(b)",
    "CREATE TABLE u(x, r REAL, s TEXT)",
    "INSERT INTO u VALUES (1, 1.0, '1'), (2.0, 2.5, '3'), ('x', NULL, 'x'), (x'61', 3.0, '7'), ('3', 7.0, NULL)",
]
# NOCASE and RTRIM columns read under new names through derived tables and
# CTEs; u holds join partners of either case.
RENAMED_COLLATED = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, p TEXT)",
    "INSERT INTO t VALUES (1, 'b', 'x', 'b'), (2, 'B', 'x  ', 'B'), (3, 'a', 'y', 'a'), (4, 'A', 'y ', 'c')",
    "CREATE TABLE u(k TEXT, v INTEGER)",
    "INSERT INTO u VALUES ('b', 10), ('A', 20), ('x', 30)",
]
# t.u has no type: it holds the text '0' and the integer 1.
RECURSIVE = ["CREATE TABLE t(c TEXT, n INTEGER, u)", "INSERT INTO t VALUES ('0', 0, '0'), ('1', 1, 1)"]
# u has no type: texts that read as numbers, in part or not at all, blobs,
# NULL and the texts at and past the ends of the integer range.
UNTYPED_ARITH = [
    "CREATE TABLE v(id INTEGER PRIMARY KEY, u)",
    "INSERT INTO v VALUES (1, '5'), (2, ' 5'), (3, '5e0'), (4, 'abc'), (5, ''), (6, NULL), (7, x'35'), "
    "(8, '7.5'), (9, '9223372036854775807'), (10, '9223372036854775808'), (11, '-9223372036854775808'), "
    "(12, '5abc'), (13, 3), (14, 2.5), (15, x'')",
]
UNTYPED_ARITH_QUERIES = [
    "SELECT id, u + 0, 0 + u, u + u, u + 1, 1.5 + u FROM v ORDER BY id",
    "SELECT id, u - 1, 0 - u, u * 2, u * u FROM v ORDER BY id",
    "SELECT id, u / 2, 7 / u, u / -1 FROM v ORDER BY id",
    # % of a float is its own rule (fmod, where SQLite truncates to integers first).
    "SELECT id, u % 3, 7 % u, u % -1 FROM v WHERE id NOT IN (8, 10, 14) ORDER BY id",
    "SELECT id, -u, -(-u) FROM v ORDER BY id",
    "SELECT id FROM v WHERE u + 0 = 5 ORDER BY id",
]
COUNTER = "WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < 1) "

CASES = [
    # A body's hidden columns stay hidden behind `q.*`, NATURAL and USING.
    ("star-over-view", USERS, "SELECT public_users.* FROM public_users"),
    ("star-over-cte", USERS, "WITH c AS (SELECT id, name FROM users) SELECT c.* FROM c"),
    ("star-over-renaming-cte", USERS, "WITH c AS (SELECT name AS who FROM users) SELECT c.* FROM c"),
    ("star-over-derived", USERS, "SELECT d.* FROM (SELECT id, name FROM users) d"),
    ("star-over-joined-cte", HIDDEN_B, "WITH c AS (SELECT a FROM t) SELECT c.*, u2.b FROM u2 JOIN c ON c.a = u2.a"),
    ("natural-over-view", HIDDEN_B, "SELECT v.a, u2.b FROM v NATURAL JOIN u2"),
    ("natural-over-cte", HIDDEN_B, "WITH c AS (SELECT a FROM t) SELECT c.a, u2.b FROM c NATURAL JOIN u2"),
    ("natural-over-derived", HIDDEN_B, "SELECT d.a, u2.b FROM (SELECT a FROM t) d NATURAL JOIN u2"),
    ("natural-onto-cte", HIDDEN_B, "WITH c AS (SELECT a FROM t) SELECT u2.a, u2.b FROM u2 NATURAL JOIN c"),
    ("using-hidden-of-view", HIDDEN_B, "SELECT v.a FROM v JOIN u2 USING (b)"),
    ("using-hidden-of-cte", HIDDEN_B, "WITH c AS (SELECT a FROM t) SELECT u2.a FROM u2 JOIN c USING (b)"),
    ("using-shown-of-view", HIDDEN_B, "SELECT v.a, u2.b FROM v JOIN u2 USING (a)"),
    # A body's WHERE filters the body's rows only, never the rows a RIGHT or
    # FULL join null-extends.
    ("view-right-join", FILTERED, "SELECT v.a, u.k FROM v RIGHT JOIN u ON v.a = u.k"),
    ("view-full-join", FILTERED, "SELECT v.a, u.k FROM v FULL JOIN u ON v.a = u.k"),
    ("view-full-join-outer-where", FILTERED, "SELECT v.a, u.k FROM v FULL JOIN u ON v.a = u.k WHERE u.k > 1"),
    ("cte-full-join", FILTERED, "WITH c AS (SELECT a FROM t WHERE b > 10) SELECT c.a, u.k FROM c FULL JOIN u ON c.a = u.k"),
    ("renaming-cte-right-join", FILTERED,
     "WITH c AS (SELECT a AS z FROM t WHERE b > 10) SELECT c.z, u.k FROM c RIGHT JOIN u ON c.z = u.k"),
    ("derived-right-join", FILTERED, "SELECT d.a, u.k FROM (SELECT a FROM t WHERE b > 10) d RIGHT JOIN u ON d.a = u.k"),
    # A body's own names stay its own once spliced into the referencing query.
    ("order-term-not-captured-by-alias", OWNERS,
     "WITH c AS (SELECT id AS uid, owner AS id FROM t2) SELECT uid, id FROM c ORDER BY uid"),
    ("view-where-beside-same-column", SAME_NAMES, "SELECT vw.x, o.x FROM vw JOIN o ON o.x = vw.x"),
    ("self-joined-cte-where", SAME_NAMES,
     "WITH c AS (SELECT x FROM t WHERE y > 0) SELECT a.x, b.x FROM c a JOIN c b ON a.x = b.x"),
    ("two-derived-over-one-table", SAME_NAMES,
     "SELECT a.x, b.x FROM (SELECT x FROM t WHERE y > 0) a JOIN (SELECT x FROM t WHERE y > 1) b ON a.x = b.x"),
    # An ORDER BY term sorts under the collation of the column it names,
    # unless it writes its own; the stored key order serves only that one.
    ("order-by-position-nocase", NOCASE, "SELECT s FROM r ORDER BY 1"),
    ("order-by-alias-nocase", NOCASE, "SELECT s AS z FROM r ORDER BY z"),
    ("order-by-star-position", NOCASE, "SELECT * FROM r ORDER BY 1 DESC"),
    ("order-by-binary-on-nocase-key", NOCASE, "SELECT k FROM c ORDER BY k COLLATE BINARY"),
    ("order-by-nocase-key", NOCASE, "SELECT k FROM c ORDER BY k"),
    ("order-by-oid", NOCASE, "SELECT s FROM r ORDER BY oid DESC"),
    ("order-by-_rowid_", NOCASE, "SELECT s FROM r ORDER BY _rowid_"),
    # A compound compares and sorts under the collation of its leftmost
    # arm that names a collated column.
    ("union-nocase", COMPOUND, "SELECT k FROM c1 UNION SELECT k FROM c2"),
    ("intersect-nocase", COMPOUND, "SELECT k FROM c1 INTERSECT SELECT k FROM c2"),
    ("except-nocase", COMPOUND, "SELECT k FROM c1 EXCEPT SELECT k FROM c2"),
    ("except-binary-left", COMPOUND, "SELECT k FROM plain EXCEPT SELECT k FROM c1"),
    ("union-constant-left", COMPOUND, "SELECT 'X' UNION SELECT k FROM c1"),
    ("union-all-ordered-nocase", COMPOUND, "SELECT k FROM c1 UNION ALL SELECT k FROM c2 ORDER BY 1, k COLLATE BINARY"),
    ("union-ordered-binary", COMPOUND, "SELECT k FROM c1 UNION ALL SELECT k FROM plain ORDER BY k COLLATE BINARY"),
    # IS and IS NOT compare under the collation `=` would use.
    ("is-nocase-column", NOCASE, "SELECT s FROM r WHERE s IS 'a'"),
    ("is-not-nocase-column", NOCASE, "SELECT s FROM r WHERE s IS NOT 'b'"),
    ("is-nocase-value", NOCASE + ["INSERT INTO r VALUES (NULL)"], "SELECT s, s IS 'B', s IS NOT 'b', 'A' IS s FROM r"),
    ("is-nocase-key", NOCASE, "SELECT k FROM c WHERE k IS 'A2'"),
    ("is-binary-written", NOCASE, "SELECT s FROM r WHERE s COLLATE BINARY IS 'a'"),
    ("is-nocase-written", COMPOUND, "SELECT k FROM plain WHERE k IS 'b' COLLATE NOCASE"),
    # An int64 meets a float64 exactly, never rounded to a double first.
    ("int-float-constants", [], "SELECT 9007199254740993 = 9007199254740992.0, 9007199254740993 > 9007199254740992.0"),
    ("int-float-columns", BIG, "SELECT a, a = f, a > f, g <= f FROM big"),
    ("int-float-filter", BIG, "SELECT a FROM big WHERE g > 9007199254740992.0"),
    ("int-float-key", BIG, "SELECT a FROM big WHERE a = 9007199254740992.0"),
    ("int-float-small-constants", BIG, "SELECT a FROM big WHERE a = 2.0 OR g < 5.5"),
    # OR REPLACE removes exactly the rows the new row's index entries clash
    # with: none outside a partial index, the computed key's holder inside
    # an expression index.
    ("replace-outside-partial-unique", [
        "CREATE TABLE t(a INTEGER, b REAL)", "INSERT INTO t VALUES (1, -3.0)",
        "CREATE UNIQUE INDEX ux ON t(a) WHERE b < 10", "INSERT OR REPLACE INTO t VALUES (1, NULL)"],
     "SELECT a, b FROM t"),
    ("replace-inside-partial-unique", [
        "CREATE TABLE t(a INTEGER, b REAL)", "INSERT INTO t VALUES (1, -3.0), (1, 20.0)",
        "CREATE UNIQUE INDEX ux ON t(a) WHERE b < 10", "INSERT OR REPLACE INTO t VALUES (1, 5.0)"],
     "SELECT a, b FROM t"),
    # A folded CAST keeps its affinity.
    ("cast-affinity-in-delete", [
        "CREATE TABLE t(c)", "INSERT INTO t VALUES ('-3'), (5), ('x')", "DELETE FROM t WHERE c > CAST(4 AS INT)"],
     "SELECT c FROM t"),
    ("cast-affinity-in-select", ["CREATE TABLE t(c)", "INSERT INTO t VALUES ('-3'), (5), ('10')"],
     "SELECT c FROM t WHERE c < CAST('6' AS INTEGER)"),
    # Postfix null tests and named RETURNING items.
    ("postfix-isnull", SAME_NAMES, "SELECT x, y ISNULL, y NOTNULL FROM o"),
    ("returning-as", ["CREATE TABLE t(x INTEGER)"], "INSERT INTO t VALUES (1) RETURNING x + 1 AS z, x AS w"),
    # DISTINCT with ORDER BY over a join: a term names the item's column
    # however each is qualified.
    ("distinct-join-order-unqualified", [
        "CREATE TABLE r(m INTEGER)", "CREATE TABLE w(n INTEGER)",
        "INSERT INTO r VALUES (1), (2)", "INSERT INTO w VALUES (3), (4), (3)"],
     "select distinct w.n from r join w on 1 order by n"),
    ("distinct-join-order-qualified", [
        "CREATE TABLE r(m INTEGER)", "CREATE TABLE w(n INTEGER)",
        "INSERT INTO r VALUES (1), (2)", "INSERT INTO w VALUES (3), (4), (3)"],
     "select distinct n from r join w on 1 order by w.n desc"),
    # A comment after the body's last `;` is no statement.
    ("trigger-body-trailing-comment", [
        "CREATE TABLE t(a INTEGER)", "CREATE TABLE log(a INTEGER)",
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); -- note\nEND",
        "INSERT INTO t VALUES (5)"],
     "SELECT a FROM log"),
    # A `*` beside other items, and a CTE's renamed column read from inside
    # a correlated subquery.
    ("star-beside-items", SAME_NAMES, "SELECT y, *, x + 1 FROM t JOIN o AS p ON p.x = t.x ORDER BY t.x"),
    ("star-first-then-items", SAME_NAMES, "SELECT *, y FROM o ORDER BY x"),
] + [
    (f"cte-rename-in-subquery-{i}", OUTER_REFS, query) for i, query in enumerate([
        "WITH a AS (SELECT x AS k3 FROM t) SELECT k3 FROM a WHERE EXISTS (SELECT 1 FROM u WHERE u.k = a.k3)",
        "WITH a AS (SELECT x AS k3 FROM t) SELECT k3 FROM a z WHERE EXISTS (SELECT 1 FROM u WHERE u.k = z.k3)",
        "WITH a AS (SELECT x AS k3 FROM t) SELECT k3 FROM a WHERE EXISTS (SELECT 1 FROM u WHERE u.k = k3)",
        "WITH a AS (SELECT y AS x FROM t) SELECT x FROM a WHERE EXISTS (SELECT 1 FROM u WHERE u.x = x)",
        "WITH a AS (SELECT x + 1 AS k3 FROM t) SELECT k3, (SELECT count(*) FROM u WHERE u.k >= a.k3) FROM a ORDER BY 1",
        "WITH a AS (SELECT x AS k3 FROM t) SELECT k3 FROM a WHERE EXISTS (SELECT 1 FROM t a WHERE a.x = 2)",
        "WITH a AS (SELECT x AS k3 FROM t) SELECT k3 FROM a "
        "WHERE k3 IN (SELECT k FROM u WHERE EXISTS (SELECT 1 FROM u v WHERE v.k = a.k3))",
        "WITH a AS (SELECT x AS k3 FROM t) SELECT k3 FROM a WHERE EXISTS (SELECT 1 FROM u WHERE u.k = a.y)",
    ])
] + [
    # An outer column keeps its affinity and type inside a correlated
    # subquery, at any depth.
    (f"correlated-affinity-{i}", AFFINITY, query) for i, query in enumerate([
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t0 b WHERE a.c3 = '7')",
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t0 b WHERE a.c3 < '7.5')",
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t0 b WHERE a.c3 BETWEEN '6' AND '7.5')",
        "SELECT a.id, (SELECT count(*) FROM t0 b WHERE b.c3 = a.ct) FROM t0 a",
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t0 b WHERE b.ct = a.ci)",
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t2 WHERE a.ci = t2.c2)",
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t0 b WHERE EXISTS (SELECT 0 FROM t2 WHERE a.ci == t2.c2))",
        "SELECT a.id FROM t0 a WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.c2 > a.cr)",
    ])
] + [
    # An outer column weighs in a comparison as the column it is, on either
    # side: an untyped one converts nothing, a typed one lends its affinity.
    (f"correlated-untyped-{i}", OUTER_UNTYPED, f"SELECT a.rowid, (SELECT count(*) FROM b WHERE {cond}) FROM a")
    for i, cond in enumerate([
        "b.s = a.u", "a.u = b.s", "a.u < b.s", "b.s >= a.u",
        "b.u = a.n", "b.u < a.n", "a.n >= b.u", "b.u = a.r", "a.r < b.u", "b.s = a.n", "a.s < b.u",
    ])
] + [
    # A point read by a number of the other type finds the equal key.
    (f"point-by-other-number-{i}", POINT_NUMBERS, query) for i, query in enumerate([
        "SELECT v FROM k WHERE id = (SELECT u FROM s)",
        "SELECT v FROM k WHERE (SELECT r FROM s) = id",
        "SELECT v FROM k WHERE m = (SELECT max(u) FROM s)",
        "SELECT v FROM k WHERE f = (SELECT i FROM s)",
        "SELECT v FROM k WHERE f = (SELECT u + 0.5 FROM s)",
        "SELECT v FROM k WHERE id = (SELECT u + 0.5 FROM s)",
        "SELECT k.v, s.i FROM s JOIN k ON k.m = s.i WHERE k.id = (SELECT u FROM s)",
        "SELECT (SELECT v FROM k WHERE id = (SELECT r FROM s)) FROM s",
    ])
] + [
    (f"point-by-other-number-dml-{i}", POINT_NUMBERS + [stmt], "SELECT id, v FROM k")
    for i, stmt in enumerate([
        "UPDATE k SET v = 'x' WHERE id = (SELECT u FROM s)",
        "DELETE FROM k WHERE m = (SELECT r FROM s)",
        "DELETE FROM k WHERE f = (SELECT i FROM s)",
    ])
] + [
    # A subquery's answer weighs in a comparison as the column it selects
    # (an untyped one converts nothing, a typed one lends its affinity) or,
    # computed, takes the other side's affinity; an IN subquery's rows and
    # the tested value take the affinity the two sides give, and a row of
    # another class is no match.
    (f"subquery-answer-affinity-{i}", ANSWERS, query) for i, query in enumerate([
        "SELECT id FROM t WHERE id = (SELECT a FROM t WHERE id = 1)",
        "SELECT id FROM t WHERE (SELECT a FROM t WHERE id = 1) = id",
        "SELECT id FROM t WHERE id = (SELECT s FROM u WHERE r = 3.0)",
        "SELECT id FROM t WHERE b = (SELECT x FROM u WHERE r = 1.0) OR n = 3",
        "SELECT id FROM t WHERE (SELECT x FROM u WHERE r = 2.5) = b OR n = 3",
        "SELECT id FROM t WHERE b = (SELECT max(x) FROM u WHERE r < 2)",
        "SELECT id, (SELECT x FROM u WHERE r = 1.0) = b, n < (SELECT x FROM u WHERE r = 7.0) FROM t",
        "SELECT id FROM t WHERE id IN (SELECT x FROM u)",
        "SELECT id FROM t WHERE b IN (SELECT x FROM u)",
        "SELECT id FROM t WHERE a IN (SELECT x FROM u)",
        "SELECT id FROM t WHERE n NOT IN (SELECT x FROM u WHERE x IS NOT NULL)",
        "SELECT id, n IN (SELECT s FROM u), a IN (SELECT r FROM u) FROM t",
        "SELECT id FROM t WHERE b IN (SELECT r FROM u UNION ALL SELECT x FROM u)",
        "SELECT id FROM t WHERE n IN (SELECT x FROM u WHERE u.r > t.n)",
    ])
] + [
    (f"subquery-answer-affinity-dml-{i}", ANSWERS + [stmt], "SELECT id, b FROM t")
    for i, stmt in enumerate([
        "UPDATE t SET b = 'y' WHERE id = (SELECT s FROM u WHERE r = 3.0)",
        "DELETE FROM t WHERE id IN (SELECT x FROM u)",
    ])
] + [
    # An IN list's items compare under the left column's affinity.
    (f"in-list-affinity-{i}", IN_AFFINITY, query) for i, query in enumerate([
        "SELECT id FROM t WHERE cn IN ('7', '9')",
        "SELECT id FROM t WHERE cn NOT IN ('7', '9')",
        "SELECT id FROM t WHERE cn IN ('7.0', 9, '7.5', 'abc', NULL)",
        "SELECT id FROM t WHERE cn NOT IN ('7', NULL)",
        "SELECT id FROM t WHERE ci IN ('7', 9)",
        "SELECT id FROM t WHERE cr IN ('7', '9.5')",
        "SELECT id FROM t WHERE ct IN (7, 9.5)",
        "SELECT id FROM t WHERE ct NOT IN (7, 'abc')",
        "SELECT id FROM t WHERE cb IN ('7', 9)",
        "SELECT id FROM t WHERE cu IN (7, '9')",
        "SELECT id FROM t WHERE '7' IN (cn, ci)",
        "SELECT id FROM t WHERE cn IN ('7', ct)",
        "SELECT id FROM t WHERE ct IN (ci, 9)",
        "SELECT id FROM t WHERE cn COLLATE NOCASE IN ('7', '9')",
        "SELECT id FROM t WHERE cn IN ('7') AND id < 4",
        "SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM t b WHERE a.cn IN ('9', '7.5'))",
    ])
] + [
    (f"in-list-affinity-dml-{i}", IN_AFFINITY + [stmt], "SELECT id, cu FROM t")
    for i, stmt in enumerate([
        "UPDATE t SET cu = 'x' WHERE cn IN ('7', '9.0')",
        "UPDATE t SET cu = 'y' WHERE cr IN ('7', '9.5')",
        "DELETE FROM t WHERE ct IN (7, 9.5)",
        "DELETE FROM t WHERE cn NOT IN ('7', '9')",
    ])
] + [
    # A column read as it is under another name keeps its collation.
    (f"renamed-collation-{i}", RENAMED_COLLATED, query) for i, query in enumerate([
        "SELECT DISTINCT x FROM (SELECT name AS x FROM t)",
        "SELECT DISTINCT name AS x FROM t",
        "SELECT count(DISTINCT x) FROM (SELECT name AS x FROM t)",
        "SELECT x FROM (SELECT name AS x FROM t) d WHERE d.x = 'b'",
        "SELECT x FROM (SELECT name AS x FROM t LIMIT 10) WHERE x IN ('b')",
        "SELECT x FROM (SELECT name AS x FROM t LIMIT 10) WHERE x > 'a' ORDER BY x",
        "SELECT x, id FROM (SELECT name AS x, id FROM t) ORDER BY x, id",
        "SELECT x, count(*) FROM (SELECT name AS x FROM t) GROUP BY x ORDER BY 2",
        "SELECT max(x), min(x) FROM (SELECT name AS x FROM t LIMIT 10)",
        "SELECT d.x, u.v FROM (SELECT name AS x FROM t) d JOIN u ON d.x = u.k",
        "SELECT d.x, u.v FROM u JOIN (SELECT name AS x FROM t) d ON d.x = u.k",
        "SELECT DISTINCT y FROM (SELECT r AS y FROM t)",
        "SELECT y FROM (SELECT r AS y FROM t) WHERE y = 'x'",
        "SELECT DISTINCT q FROM (SELECT p AS q FROM t)",
        "SELECT DISTINCT x FROM (SELECT DISTINCT name AS x FROM t)",
        "SELECT DISTINCT x FROM (SELECT name AS x FROM t UNION ALL SELECT p FROM t)",
        "SELECT DISTINCT x FROM (SELECT p AS x FROM t UNION ALL SELECT name FROM t)",
        "SELECT DISTINCT x FROM (SELECT name || '' AS x FROM t)",
        "SELECT x FROM (SELECT x FROM (SELECT name AS x FROM t LIMIT 10) LIMIT 10) WHERE x = 'A'",
        "SELECT x FROM (SELECT name AS x FROM t GROUP BY name) WHERE x = 'B'",
        "SELECT x FROM (SELECT count(*) AS n, name AS x FROM t GROUP BY name) WHERE x = 'B'",
        "WITH c AS (SELECT name AS x FROM t) SELECT DISTINCT x FROM c",
        "WITH c AS (SELECT name AS x, id FROM t) SELECT x, id FROM c ORDER BY x, id",
        "WITH c AS (SELECT name AS x FROM t) SELECT c.x, u.v FROM c JOIN u ON c.x = u.k",
        "WITH c AS (SELECT name AS x FROM t) SELECT x, count(*) FROM c GROUP BY x ORDER BY 2",
        "SELECT name AS x FROM t UNION SELECT k FROM u",
        "SELECT x FROM (SELECT name AS x FROM t) INTERSECT SELECT k FROM u",
    ])
] + [
    # A recursive CTE's column has the affinity of what its anchor selects.
    (f"recursive-affinity-{i}", RECURSIVE, query) for i, query in enumerate([
        "WITH RECURSIVE r(k) AS (SELECT u FROM t UNION ALL SELECT k FROM r WHERE 0) SELECT k FROM r WHERE k = 0",
        "WITH RECURSIVE r(k) AS (SELECT u FROM t UNION ALL SELECT k FROM r WHERE 0) SELECT k FROM r WHERE k < ''",
        COUNTER + "SELECT k, u FROM r JOIN t ON t.u = r.k",
        COUNTER + "SELECT k, u FROM r JOIN t ON r.k = t.u",
        "WITH RECURSIVE r(k) AS (SELECT n FROM t UNION ALL SELECT k + 1 FROM r WHERE k < 1) "
        "SELECT k, u FROM r JOIN t ON t.u = r.k",
        COUNTER + "SELECT k, c FROM r JOIN t ON t.c = r.k",
        "WITH RECURSIVE r(k) AS (SELECT 0.0 UNION ALL SELECT k + 1 FROM r WHERE k < 1) "
        "SELECT k, u FROM r JOIN t ON t.u = r.k",
    ])
] + [
    # Arithmetic reads a text or blob held by an untyped column as a number.
    (f"untyped-arithmetic-{i}", UNTYPED_ARITH, query) for i, query in enumerate(UNTYPED_ARITH_QUERIES)
] + [
    (f"replace-unique-expression-{i}", [
        "CREATE TABLE t(a TEXT, n INTEGER)", "INSERT INTO t VALUES ('ab', 4), ('xyz', 8)",
        f"CREATE UNIQUE INDEX ux ON t({expr})", "INSERT OR REPLACE INTO t VALUES ('XY', 1)"],
     "SELECT a, n FROM t")
    for i, expr in enumerate(["length(a)", "upper(substr(a, 1, 1))", "n % 3", "abs(n - 5)"])
] + [
    # NULL keys are one peer group, placed by the sort order.
    (f"range-null-keys-{i}", NULL_KEYS, f"SELECT id, sum(v) OVER ({frame}), count(*) OVER ({frame}) FROM w ORDER BY id")
    for i, frame in enumerate(FRAMES)
]


def answer(mod, setup, query, params=(), path=":memory:"):
    conn = mod.connect(path)
    try:
        for stmt in setup:
            conn.execute(stmt)
        rows = [tuple(r) for r in conn.execute(query, params).fetchall()]
    except mod.Error:
        return "error"
    finally:
        conn.close()
    return rows if "ORDER BY" in query.upper() else sorted(rows, key=repr)


@pytest.mark.parametrize("setup,query", [pytest.param(s, q, id=name) for name, s, q in CASES])
def test_answers_as_sqlite(setup, query):
    assert answer(orvane, setup, query) == answer(sqlite3, setup, query)


# A parameter compared with a subquery's column answer is typed as it would
# be against the column itself.
PARAM_CASES = [
    ("text-number-against-integer-answer", "SELECT id FROM t WHERE ? = (SELECT n FROM t WHERE id = 7)", ("3",)),
]


@pytest.mark.parametrize("query,params", [pytest.param(q, p, id=name) for name, q, p in PARAM_CASES])
def test_parameters_as_sqlite(query, params):
    assert answer(orvane, ANSWERS, query, params) == answer(sqlite3, ANSWERS, query, params)


# Where the dialect keeps its rigid typing and sqlite3 answers: a computed
# subquery answer of one type against a column or literal of another is
# refused when the statement is prepared, as the two would be outside a
# subquery (an answer that reads a column compares as that column).
REFUSED_CASES = [
    ("text-literal-against-integer-answer", "SELECT id FROM t WHERE '7' = (SELECT max(n) FROM t)",
     "cannot compare text and int64"),
    ("text-column-against-integer-answer", "SELECT id FROM t WHERE b = (SELECT max(n) + 0 FROM t)",
     "cannot compare text and int64"),
]


@pytest.mark.parametrize("query,message", [pytest.param(q, m, id=name) for name, q, m in REFUSED_CASES])
def test_refused_where_sqlite_answers(query, message):
    assert answer(sqlite3, ANSWERS, query) != "error"
    conn = orvane.connect(":memory:")
    try:
        for stmt in ANSWERS:
            conn.execute(stmt)
        with pytest.raises(orvane.ProgrammingError, match=message):
            conn.execute(query)
    finally:
        conn.close()


@pytest.mark.parametrize("name", ["arith.orv", "arith.db"])
@pytest.mark.parametrize("query", UNTYPED_ARITH_QUERIES)
def test_untyped_arithmetic_on_files_as_sqlite(tmp_path, name, query):
    # A native file and a .db file each store the untyped column their own way.
    want = answer(sqlite3, UNTYPED_ARITH, query)
    assert answer(orvane, UNTYPED_ARITH, query, path=str(tmp_path / name)) == want
    assert want != "error"


# An unaliased expression column is named by its text as written.
NAMED = ["CREATE TABLE t(a INTEGER)", "INSERT INTO t VALUES (1)"]
NAME_CASES = [
    ("plain", "SELECT a+1, a  *  2, 'x'||a, (a), t.a, 1+2, a + /* c */ 1 FROM t"),
    ("distinct", "SELECT DISTINCT a*2 FROM t"),
    ("aggregate", "SELECT COUNT(*), sum(a)+1, max(a) FROM t"),
    ("grouped", "SELECT a, a%2, count(*) FROM t GROUP BY a"),
    ("window", "SELECT row_number() OVER (), a+1 FROM t"),
    ("subquery", "SELECT (SELECT a FROM t) FROM t"),
    ("insert-returning", "INSERT INTO t VALUES (2) RETURNING a+1, t.a, a AS z, a  *  2, abs(a)"),
    ("update-returning", "UPDATE t SET a = a + 1 RETURNING a - 1, 'x'||a"),
    ("delete-returning", "DELETE FROM t RETURNING -a, a"),
]


def names(mod, query):
    conn = mod.connect(":memory:")
    try:
        for stmt in NAMED:
            conn.execute(stmt)
        return [d[0] for d in conn.execute(query).description]
    finally:
        conn.close()


@pytest.mark.parametrize("query", [pytest.param(q, id=name) for name, q in NAME_CASES])
def test_result_columns_named_as_sqlite(query):
    assert names(orvane, query) == names(sqlite3, query)

"""A column behind a unary `+` is an expression of no affinity (neither side
of a comparison converts for it), yet still a column for its collation: on a
SQLite file the rows are sqlite3's on a copy of the file, for columns of
every affinity, a NOCASE column, with and without indexes, under =, <, IN,
IS, BETWEEN, joins, ORDER BY and GROUP BY. On native files typed columns
keep refusing a value of another type, `+` or not."""
import itertools
import os
import sqlite3

import pytest

import orvane
from sqlite_files import drop_delta_files, opened_with_copy  # noqa: F401 (an autouse fixture)

BIG = 2**53 + 1
# Each value goes into every column, which converts it by its affinity.
VALUES = ["1", "1.0", "'1'", "' 1'", "x'31'", "NULL", str(BIG), "'abc'", "'ABC'"]
COLUMNS = ["i", "r", "n", "s", "b", "x", "c"]
DECL = "id INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, s TEXT, b BLOB, x, c TEXT COLLATE NOCASE"


def script():
    out = [f"CREATE TABLE t({DECL});", f"CREATE TABLE ti({DECL});", "CREATE TABLE u(id INTEGER PRIMARY KEY, y, z TEXT);"]
    out += [f"CREATE INDEX ti_{c} ON ti({c});" for c in COLUMNS]
    for k, v in enumerate(VALUES, 1):
        cells = ", ".join([v] * len(COLUMNS))
        out += [f"INSERT INTO t VALUES ({k}, {cells});", f"INSERT INTO ti VALUES ({k}, {cells});",
                f"INSERT INTO u VALUES ({k}, {v}, {v});"]
    return "\n".join(out)


@pytest.fixture
def pair(tmp_path):
    _, _, ours, peer = opened_with_copy(tmp_path, script())
    yield ours, peer
    ours.close()
    peer.close()


def same_rows(ours, peer, sql, params=()):
    want = peer.execute(sql, params).fetchall()
    got = ours.execute(sql, params).fetchall()
    assert got == want, (sql, params)


# `{c}` is the column, `{v}` a value written into the statement.
SHAPES = ["+{c} = {v}", "{v} = +{c}", "+{c} < {v}", "+{c} >= {v}", "+{c} IN ({v})", "+{c} IN ({v}, 2)",
          "+{c} NOT IN ({v})", "+{c} IN (SELECT {v})", "+{c} IS {v}", "+{c} IS NOT {v}",
          "+{c} BETWEEN {v} AND {v}", "+{c} COLLATE BINARY = {v}", "+({c}) = {v}", "{c} = +{c}"]
# The same with the value bound as a parameter.
PARAM_SHAPES = ["+{c} = ?", "+{c} < ?", "+{c} IN (?)", "+{c} IN (SELECT ?)", "+{c} IS ?"]
PARAMS = [1, 1.0, "1", " 1", b"1", None, BIG, "ABC"]


@pytest.mark.parametrize("table", ["t", "ti"])
def test_plus_compares_without_affinity(pair, table):
    ours, peer = pair
    for shape, c, v in itertools.product(SHAPES, COLUMNS, VALUES):
        same_rows(ours, peer, f"SELECT id FROM {table} WHERE {shape.format(c=c, v=v)} ORDER BY id")
    for shape, c, p in itertools.product(PARAM_SHAPES, COLUMNS, PARAMS):
        same_rows(ours, peer, f"SELECT id FROM {table} WHERE {shape.format(c=c)} ORDER BY id", (p,))


@pytest.mark.parametrize("table", ["t", "ti"])
def test_plus_against_other_columns(pair, table):
    ours, peer = pair
    for a, b in itertools.product(COLUMNS, ["i", "r", "s", "x", "c"]):
        for shape in ["+p.{a} = w.{b}", "+p.{a} < w.{b}", "p.{a} = +w.{b}", "+p.{a} IS w.{b}"]:
            same_rows(ours, peer, f"SELECT p.id, w.id FROM {table} AS p, {table} AS w "
                                  f"WHERE {shape.format(a=a, b=b)} ORDER BY 1, 2")
    # A join's key: u's y holds the values as written (no affinity), z as TEXT.
    for a, other in itertools.product(COLUMNS, ["y", "z"]):
        same_rows(ours, peer, f"SELECT p.id, u.id FROM {table} AS p JOIN u ON +p.{a} = u.{other} ORDER BY 1, 2")
        same_rows(ours, peer, f"SELECT p.id, u.id FROM u JOIN {table} AS p ON u.{other} = +p.{a} ORDER BY 1, 2")


def test_plus_keeps_the_collation(pair):
    ours, peer = pair
    for table in ["t", "ti"]:
        for sql in [f"SELECT id FROM {table} WHERE +c = 'abc' ORDER BY id",
                    f"SELECT id FROM {table} WHERE +c IN ('abc') ORDER BY id",
                    f"SELECT id FROM {table} WHERE +c > 'AAA' ORDER BY id",
                    f"SELECT id FROM {table} WHERE +c BETWEEN 'abc' AND 'ABC' ORDER BY id",
                    f"SELECT id FROM {table} WHERE +c COLLATE BINARY = 'abc' ORDER BY id",
                    f"SELECT id, c FROM {table} ORDER BY +c, id",
                    f"SELECT count(*) FROM {table} GROUP BY +c ORDER BY 1",
                    f"SELECT +c = '1', count(*) FROM {table} GROUP BY +c ORDER BY 1, 2",
                    f"SELECT r = '1', +r = '1', count(*) FROM {table} GROUP BY r ORDER BY 1, 2, 3",
                    f"SELECT count(*) FROM {table} GROUP BY +r HAVING +r = '1'",
                    f"SELECT count(*) FROM {table} GROUP BY r HAVING r = '1'",
                    f"SELECT DISTINCT +c FROM {table} WHERE +c > 'a' ORDER BY 1"]:
            same_rows(ours, peer, sql)


def test_plus_index_reads_stay_right(pair):
    """`+r = 1` may read ti_r; `+r = '1'` converts nothing, so it must find
    none of the rows that a key converted by REAL would."""
    ours, peer = pair
    for cond in ["+r = 1", "+r = '1'", "+i = '1'", "+s = 1", "+n = '1'", "+n = 1.0", "+x = 1", "+r > '1'",
                 "+i IN ('1', 1.0)", "+s IN (1, '1')", "+r = 1 AND r = '1'", "+c = 'ABC' AND c = 'abc'"]:
        same_rows(ours, peer, f"SELECT id FROM ti WHERE {cond} ORDER BY id")


def test_plus_answers_of_subqueries(pair):
    """A derived table's, a CTE's or an IN subquery's column read from `+col`
    has no affinity either, nor has `+col` of an outer row in a correlated
    body; an unaliased `+col` names its result as written."""
    ours, peer = pair
    for sql in ["SELECT id FROM (SELECT id, +r AS r FROM t) WHERE r = '1' ORDER BY id",
                "SELECT id FROM (SELECT id, +c AS c FROM t) WHERE c = 'abc' ORDER BY id",
                "WITH w AS (SELECT id, +r AS r FROM t) SELECT id FROM w WHERE r = '1' ORDER BY id",
                "SELECT id FROM t WHERE '1' IN (SELECT +r FROM t) ORDER BY id",
                "SELECT id FROM t WHERE r IN (SELECT +s FROM t) ORDER BY id",
                "SELECT id FROM t WHERE s IN (SELECT +r FROM ti) ORDER BY id",
                "SELECT id FROM t WHERE +s IN (SELECT r FROM ti) ORDER BY id",
                # An outer row's column read by a correlated body.
                "SELECT id FROM t AS o WHERE EXISTS (SELECT 1 FROM u WHERE +o.r = '1') ORDER BY id",
                "SELECT id FROM t AS o WHERE EXISTS (SELECT 1 FROM u WHERE u.z = +o.r) ORDER BY id",
                "SELECT id FROM t AS o WHERE EXISTS (SELECT 1 FROM u WHERE +o.c = u.z) ORDER BY id",
                "SELECT id, (SELECT count(*) FROM u WHERE +o.n IN ('1', u.y)) FROM t AS o ORDER BY id",
                "SELECT id FROM t AS o WHERE EXISTS (SELECT 1 FROM u WHERE +o.i IN (SELECT '1')) ORDER BY id"]:
        same_rows(ours, peer, sql)


# `+u.y IS o.<c>` in a correlated body: the outer column, read through its
# parameter slot, still converts the plus side by its affinity.
@pytest.mark.parametrize("cond", ["+u.y IS o.s", "o.r IS +u.y", "+u.y IS o.n", "+u.y IS NOT o.i", "o.c IS +u.y",
                                  "+u.y IS +o.s", "u.y IS o.s"])
def test_plus_is_against_an_outer_column(pair, cond):
    ours, peer = pair
    same_rows(ours, peer, f"SELECT id FROM t AS o WHERE EXISTS (SELECT 1 FROM u WHERE {cond}) ORDER BY id")
    for sql in ["SELECT +r FROM t", "SELECT +r AS r, +t.s FROM t"]:
        assert [d[0] for d in ours.execute(sql).description] == [d[0] for d in peer.execute(sql).description]


# Native columns: (declaration, condition, whether it is refused). A typed
# column refuses a value of another type with or without `+`, where sqlite3
# would compare; an `any` column, a NUMERIC one and one of no type answer as
# sqlite3 does.
NATIVE = [
    ("f REAL", "+f = '1'", True), ("f REAL", "f = '1'", True), ("f REAL", "+f = 1", False),
    ("k TEXT", "+k = 1", True), ("k TEXT", "+k = '1'", False),
    ("a ANY", "+a = '1'", False), ("a ANY", "+a = 1", False),
    ("a", "+a = '1'", False), ("a", "+a IN ('1', 2)", False),
    ("n NUMERIC", "+n = '1'", False), ("n NUMERIC", "n = '1'", False), ("n NUMERIC", "+n IN (SELECT '1')", False),
    ("n NUMERIC", "+n IS '1'", False), ("n NUMERIC", "+n < '2'", False),
]


@pytest.mark.parametrize("decl,cond,refused", NATIVE)
def test_plus_on_native_columns(tmp_path, decl, cond, refused):
    ours = orvane.connect(os.path.join(tmp_path, "n.orvane"))
    peer = sqlite3.connect(":memory:")
    value = "1.0" if decl.endswith("REAL") else "'1'" if decl.endswith("TEXT") else None
    # A native `any` column converts nothing, as sqlite3's BLOB column.
    for db, d in ((ours, decl), (peer, decl.replace("ANY", "BLOB"))):
        db.execute(f"CREATE TABLE t(id INTEGER PRIMARY KEY, {d})")
        for k, v in enumerate([value] if value else ["1", "1.0", "'1'", "x'31'", "NULL"], 1):
            db.execute(f"INSERT INTO t VALUES ({k}, {v})")
        db.commit()
    sql = f"SELECT id FROM t WHERE {cond} ORDER BY id"
    if refused:
        with pytest.raises(orvane.ProgrammingError):
            ours.execute(sql)
    else:
        same_rows(ours, peer, sql)
    ours.close()
    peer.close()


# A native view (or CTE) listing `+n`: the column is named "+n" and answers
# to that name, bare or qualified, as sqlite3's does (never the string '+n'); its base name `n` keeps
# reaching it, as for views stored before the plus was kept.
VIEW_QUERIES = ["SELECT * FROM v ORDER BY k", 'SELECT "+n" FROM v ORDER BY k', 'SELECT "+n", k FROM v WHERE "+n" > 5',
                'SELECT k FROM v ORDER BY "+n" DESC', 'SELECT count(*) FROM v GROUP BY "+n" ORDER BY 1',
                'SELECT "+N" FROM v WHERE k = \'a\'', 'SELECT v."+n" FROM v ORDER BY k',
                'WITH w AS (SELECT +n, k FROM t) SELECT "+n" FROM w WHERE "+n" < 7',
                'WITH w AS (SELECT +n FROM t) SELECT x."+n" FROM w AS x ORDER BY 1',
                'SELECT max("+n"), sum("+n") + 1 FROM v', 'SELECT k, min("+n") FROM v GROUP BY k ORDER BY k']


def test_plus_column_of_a_native_view(tmp_path):
    script = ["CREATE TABLE t(n INTEGER, k TEXT)", "INSERT INTO t VALUES (5, 'x'), (7, 'a'), (NULL, 'b')",
              "CREATE VIEW v AS SELECT +n, k FROM t"]
    ours, peer = orvane.connect(str(tmp_path / "views.orv")), sqlite3.connect(":memory:")
    for sql in script:
        ours.execute(sql)
        peer.execute(sql)
    for sql in VIEW_QUERIES:
        got, want = ours.execute(sql), peer.execute(sql)
        assert ([d[0] for d in got.description], got.fetchall()) == ([d[0] for d in want.description], want.fetchall()), sql
    assert ours.execute("SELECT n FROM v ORDER BY k").fetchall() == [(7,), (None,), (5,)]
    ours.close()

"""Aggregates over plain columns and expressions, with and without GROUP BY
(count, sum, avg, total, min, max), against sqlite3 on a file, in memory and
inside a write transaction: NULL keys and arguments, empty input, integer,
real and text keys (1 beside 1.0, -0.0 beside 0.0, texts differing in case),
two keys, integer and real sums and their mix, min and max over mixed kinds
and under NOCASE, HAVING, ORDER BY, LIMIT, a filter; and the errors (an
integer sum overflowing, a sum over text, an expression failing, the first
of two failing aggregates) as the general road gives them."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE g(id INTEGER PRIMARY KEY, k INTEGER, r REAL, s TEXT, u, v INTEGER, w REAL, m, "
    "c TEXT COLLATE NOCASE)",
    "CREATE TABLE e(k INTEGER, v INTEGER)",
    "CREATE TABLE big(k INTEGER, v INTEGER)",
    "INSERT INTO big VALUES (1, 9223372036854775000), (1, 1000), (2, 5)",
    "CREATE TABLE txt(k INTEGER, v TEXT)",
    "INSERT INTO txt VALUES (1, 2), (1, 'x')",
    # Texts where a byte order differs from a character or signed-byte one:
    # prefixes, NUL bytes, the empty text, bytes above 0x7f; reals around 0.
    "CREATE TABLE x(id INTEGER PRIMARY KEY, k INTEGER, t TEXT, f REAL)",
    "INSERT INTO x(k, t, f) VALUES (1, 'ab', 2.5), (1, 'a', -0.0), (1, 'a' || char(0), 0.0), (1, 'z', -2.5), "
    "(2, char(233), 1e-300), (2, 'zz', -1e-300), (2, '', 1e308), (2, 'a' || char(0) || 'b', -1e308), "
    "(3, char(0), 0.0), (3, 'A', -0.0), (3, char(0x65e5), 3.0), (3, char(127), NULL), (4, NULL, NULL)",
]
ROWS = [(n,
         None if n % 9 == 0 else n % 7,
         None if n % 10 == 0 else [-0.0, 0.0, 1.5, 2.0, -1.25][n % 5],
         f"{'A' if n % 2 else 'a'}{n % 4}",
         [1, 1.0, "1", 2, None, 2.5][n % 6],
         None if n % 4 == 0 else n * 3 - 200,
         None if n % 6 == 0 else n / 8,
         [n, n + 0.5, None][n % 3],
         None if n % 8 == 0 else f"{'Q' if n % 3 else 'q'}{n % 5}")
        for n in range(1, 241)]

QUERIES = [
    ("int-key", "SELECT k, count(*), count(v), sum(v), avg(v), total(v) FROM g GROUP BY k"),
    ("real-key", "SELECT r, count(*), sum(w), avg(w), total(w) FROM g GROUP BY r"),
    ("text-key", "SELECT s, count(*), sum(v) FROM g GROUP BY s"),
    ("untyped-key", "SELECT u, count(*), count(u), sum(v) FROM g GROUP BY u"),
    ("two-keys", "SELECT k, s, count(*), sum(v), total(w) FROM g GROUP BY k, s"),
    ("keys-reversed", "SELECT s, k, count(v) FROM g GROUP BY s, k"),
    ("mixed-sum", "SELECT k, sum(m), avg(m), total(m), count(m) FROM g GROUP BY k"),
    ("key-aggregated", "SELECT k, sum(k), count(k) FROM g GROUP BY k"),
    ("having", "SELECT k, sum(v) FROM g GROUP BY k HAVING sum(v) > 1000"),
    ("order-by-aggregate", "SELECT k, count(*) AS n, sum(v) FROM g GROUP BY k ORDER BY sum(v) DESC, k"),
    ("limit", "SELECT s, sum(v) FROM g GROUP BY s ORDER BY s LIMIT 3 OFFSET 2"),
    # More groups than an insertion sort takes, ordered by aggregates: ties,
    # NULLs, both directions, reals beside integers, mixed kinds.
    ("order-many-groups", "SELECT m, count(*), sum(v) FROM g GROUP BY m ORDER BY count(v) DESC, sum(v), m DESC"),
    ("order-many-groups-text", "SELECT id % 30, max(s), count(v) FROM g GROUP BY id % 30 "
                               "ORDER BY max(s) DESC, count(v), id % 30"),
    ("order-many-groups-mixed", "SELECT id % 23, max(u), total(w) FROM g GROUP BY id % 23 "
                                "ORDER BY max(u), total(w) DESC"),
    ("order-many-groups-limit", "SELECT v % 40, avg(w) FROM g GROUP BY v % 40 ORDER BY avg(w), v % 40 LIMIT 9"),
    ("filter", "SELECT k, count(*), sum(w) FROM g WHERE v > 0 AND r IS NOT NULL GROUP BY k"),
    ("only-count", "SELECT count(*) FROM g GROUP BY s"),
    ("empty", "SELECT k, count(*), sum(v) FROM e GROUP BY k"),
    ("filtered-away", "SELECT k, count(*), sum(v) FROM g WHERE id < 0 GROUP BY k"),
    ("near-overflow", "SELECT k, total(v), count(v) FROM big GROUP BY k"),
    ("min-max", "SELECT k, min(v), max(w), min(s), max(s), min(u), max(u) FROM g GROUP BY k"),
    ("min-max-nocase", "SELECT k, min(c), max(c), count(c) FROM g GROUP BY k"),
    ("min-max-bytes", "SELECT k, min(t), max(t), min(f), max(f) FROM x GROUP BY k"),
    ("ungrouped-min-max-bytes", "SELECT min(t), max(t), min(f), max(f), count(*) FROM x"),
    ("expressions", "SELECT k, sum(v * 2), total(v + w), max(v - k), count(w * 2) FROM g GROUP BY k"),
    ("column-arithmetic", "SELECT k, sum(v * w), total(v + k), avg(w - r), min(v * k), max(w + w), sum(k - v), "
                          "max(r * r) FROM g GROUP BY k"),
    ("column-arithmetic-mixed", "SELECT k, sum(m * k), max(m + v), min(w - m), total(m * m) FROM g GROUP BY k"),
    # u holds the text '1' among its numbers: arithmetic reads it as 1, on
    # the column road and (beside max) on the general one.
    ("untyped-text-arithmetic", "SELECT k, sum(u * k), total(u - k) FROM g GROUP BY k"),
    ("untyped-text-arithmetic-general", "SELECT k, sum(u * k), total(u - k), max(k) FROM g GROUP BY k"),
    ("ungrouped", "SELECT count(*), count(v), sum(v), avg(w), total(m), min(s), max(c), sum(v * w) FROM g"),
    ("ungrouped-column-arithmetic", "SELECT sum(v * w), max(v * k), min(w - r), avg(k + v), count(k * r) FROM g"),
    ("ungrouped-range", "SELECT count(*), sum(v), sum(w) FROM g WHERE id BETWEEN 30 AND 200"),
    ("ungrouped-filter", "SELECT count(*), sum(v), max(s) FROM g WHERE w > 3 AND v IS NOT NULL"),
    ("ungrouped-empty", "SELECT count(*), sum(v), avg(v), total(v), min(v), max(k) FROM e"),
    ("ungrouped-filtered-away", "SELECT count(*), sum(v), min(s) FROM g WHERE id < 0"),
]


def rows_of(conn, query):
    return sorted((tuple(r) for r in conn.execute(query).fetchall()), key=repr)


def fill(conn):
    for stmt in SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO g VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", ROWS)
    conn.commit()


@pytest.fixture(scope="module", params=["file", "memory"])
def pair(request, tmp_path_factory):
    if request.param == "file":
        folder = tmp_path_factory.mktemp("groups")
        conns = (orvane.connect(str(folder / "g.orv")), sqlite3.connect(str(folder / "g.sqlite")))
    else:
        conns = (orvane.connect(":memory:"), sqlite3.connect(":memory:"))
    for conn in conns:
        fill(conn)
    yield conns
    for conn in conns:
        conn.close()


@pytest.mark.parametrize("name,query", QUERIES, ids=[q[0] for q in QUERIES])
def test_answers_as_sqlite(pair, name, query):
    # Groups come in key order, as sqlite3 gives them too.
    got, want = ([tuple(r) for r in conn.execute(query).fetchall()] for conn in pair)
    assert got == want


def test_write_transaction_groups_its_own_rows(tmp_path):
    conns = (orvane.connect(str(tmp_path / "w.orv")), sqlite3.connect(str(tmp_path / "w.sqlite")))
    got = []
    for conn in conns:
        fill(conn)
        conn.execute("INSERT INTO g VALUES (1000, 3, 1.5, 'new', 7, 70, 0.5, 1, 'Z')")
        conn.execute("DELETE FROM g WHERE k = 2")
        got.append([rows_of(conn, q) for _, q in QUERIES[:6]])
        conn.rollback()
        conn.close()
    assert got[0] == got[1]


@pytest.mark.parametrize("query,message", [
    ("SELECT k, sum(v) FROM big GROUP BY k", "overflow"),
    ("SELECT k, avg(v) FROM big GROUP BY k", "overflow"),
    ("SELECT k, sum(v) FROM txt GROUP BY k", "expects a number"),
    ("SELECT k, total(v) FROM txt GROUP BY k", "expects a number"),
    ("SELECT sum(v) FROM big", "overflow"),
    ("SELECT k, sum(v * 4611686018427387904) FROM big GROUP BY k", "overflow"),
    ("SELECT count(*), sum(v), sum(k * 4611686018427387904 * 4) FROM txt", "expects a number"),
    ("SELECT count(*), sum(k * 4611686018427387904 * 4), sum(v) FROM txt", "overflow"),
    ("SELECT count(*), total(v), sum(v * 4611686018427387904) FROM big", "overflow"),
    ("SELECT k, sum(v * v) FROM big GROUP BY k", "overflow"),
    ("SELECT sum(k + v), sum(v + v) FROM big", "overflow"),
])
def test_errors_as_the_general_road(pair, query, message):
    # A max() beside them takes the general road; both must fail alike.
    general = query.replace(" FROM", ", max(k) FROM")
    errors = []
    for q in (query, general):
        with pytest.raises(orvane.Error, match=message) as caught:
            pair[0].execute(q).fetchall()
        errors.append(str(caught.value))
    assert errors[0] == errors[1]

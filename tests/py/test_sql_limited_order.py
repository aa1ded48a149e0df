"""ORDER BY with LIMIT and OFFSET keeps only the rows it needs while sorting;
the rows it answers must be exactly that slice of the same query's full
sort, ties, NULLs, DESC and collations included, on every road a sort takes
(joins, projected keys, index ranges, groups, compounds, windows, derived
tables, subqueries). The full answers themselves are checked against
sqlite3."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, s TEXT COLLATE NOCASE, n INTEGER, g INTEGER)",
    "CREATE INDEX t_n ON t(n)",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, tid INTEGER, w INTEGER)",
] + [
    # k: many ties and NULLs; s: case-only differences; n: indexed.
    f"INSERT INTO t VALUES ({i}, {'NULL' if i % 7 == 0 else i % 4}, '{'aAbB'[i % 4]}', {i % 11}, {i % 5})"
    for i in range(1, 61)
] + [f"INSERT INTO u VALUES ({i}, {i % 23 + 1}, {i % 3})" for i in range(1, 81)]

QUERIES = [
    ("join", "SELECT t.id, u.id, t.k FROM t JOIN u ON u.tid = t.id ORDER BY t.k"),
    ("join-desc", "SELECT t.id, u.id, u.w FROM u JOIN t ON t.id = u.tid ORDER BY u.w DESC, t.k"),
    ("join-nocase", "SELECT t.id, u.id, t.s FROM t JOIN u ON u.tid = t.id ORDER BY t.s"),
    ("projected", "SELECT id, k * 2 AS x FROM t ORDER BY x"),
    ("projected-desc", "SELECT id, k + 0 AS x FROM t ORDER BY x DESC"),
    ("alias-nocase", "SELECT id, s AS x FROM t ORDER BY x"),
    ("index-range", "SELECT id, k FROM t WHERE n > 3 ORDER BY k"),
    ("index-range-desc", "SELECT id, s FROM t WHERE n < 6 ORDER BY s DESC"),
    ("index-point", "SELECT id, k FROM t WHERE n = 4 ORDER BY k DESC"),
    ("grouped", "SELECT g, count(*) AS c, sum(k) FROM t GROUP BY g ORDER BY c"),
    ("grouped-expression", "SELECT k, count(*) FROM t GROUP BY k ORDER BY count(*) DESC"),
    ("compound", "SELECT k, s FROM t WHERE id < 30 UNION ALL SELECT w, 'x' FROM u ORDER BY 1"),
    ("compound-nocase", "SELECT s FROM t UNION ALL SELECT s FROM t ORDER BY 1 DESC"),
    ("window", "SELECT id, row_number() OVER (ORDER BY id) AS r, k FROM t ORDER BY k"),
    ("derived", "SELECT id, k FROM (SELECT id, k FROM t WHERE id > 5) ORDER BY k"),
    ("distinct-join", "SELECT DISTINCT t.k, u.w FROM t JOIN u ON u.tid = t.id ORDER BY t.k"),
    ("correlated", "SELECT id, (SELECT count(*) FROM u WHERE u.tid = t.id) AS c FROM t ORDER BY c"),
]
SLICES = [(0, 0), (1, 0), (3, 0), (5, 4), (10, 17), (1000, 0), (2, 1000), (7, 59)]


def connect(mod):
    conn = mod.connect(":memory:")
    for stmt in SETUP:
        conn.execute(stmt)
    return conn


@pytest.fixture(scope="module")
def ours():
    conn = connect(orvane)
    yield conn
    conn.close()


@pytest.fixture(scope="module")
def theirs():
    conn = connect(sqlite3)
    yield conn
    conn.close()


@pytest.mark.parametrize("query", [pytest.param(q, id=name) for name, q in QUERIES])
def test_limited_sort_is_a_slice_of_the_full_sort(ours, theirs, query):
    full = [tuple(r) for r in ours.execute(query).fetchall()]
    assert sorted(full, key=repr) == sorted((tuple(r) for r in theirs.execute(query).fetchall()), key=repr)
    for limit, offset in SLICES:
        got = [tuple(r) for r in ours.execute(f"{query} LIMIT {limit} OFFSET {offset}").fetchall()]
        assert got == full[offset:offset + limit], (limit, offset)
        bound = [tuple(r) for r in ours.execute(f"{query} LIMIT ? OFFSET ?", (limit, offset)).fetchall()]
        assert bound == got, (limit, offset)


# A single table read from a file keeps its best rows while reading, with
# only the columns the statement uses decoded: ORDER BY on columns it does
# not answer, a filter on another one, NULLs, ties, DESC, NOCASE, mixed kinds
# in an untyped column, -0.0 and a key range.
BLOBS = ["x'0a'", "x'0b'"]
SCAN_SETUP = [
    "CREATE TABLE w(id INTEGER PRIMARY KEY, k INTEGER, s TEXT COLLATE NOCASE, r REAL, m, g INTEGER, pad TEXT)",
] + [
    f"INSERT INTO w VALUES ({i}, {'NULL' if i % 9 == 0 else i % 6}, '{'aAbBc'[i % 5]}', "
    f"{'NULL' if i % 8 == 0 else ('-0.0' if i % 10 == 1 else (i % 7) / 2)}, "
    f"{['NULL', i % 4, (i % 3) / 2, repr('t' + str(i % 3)), BLOBS[i % 2]][i % 5]}, {i % 3}, "
    f"'{'p' * (i % 40)}')"
    for i in range(1, 121)
]
SCAN_QUERIES = [
    ("ties-nulls", "SELECT id, k FROM w ORDER BY k"),
    ("desc-then-nocase", "SELECT id FROM w ORDER BY k DESC, s"),
    ("nocase", "SELECT id, s FROM w ORDER BY s DESC"),
    ("real-other-filter", "SELECT id, r FROM w WHERE g = 1 ORDER BY r"),
    ("real-desc-signed-zeros", "SELECT id, r FROM w ORDER BY r DESC, k"),
    ("mixed-kinds", "SELECT id, m FROM w ORDER BY m DESC"),
    ("unprojected-keys", "SELECT pad FROM w WHERE k > 1 ORDER BY g, r DESC"),
    ("key-range", "SELECT id, k, s FROM w WHERE id BETWEEN 10 AND 90 ORDER BY k DESC"),
    ("expression-filter", "SELECT id, k FROM w WHERE length(pad) % 3 = 0 ORDER BY s, k"),
]


@pytest.mark.parametrize("query", [pytest.param(q, id=name) for name, q in SCAN_QUERIES])
def test_limited_scan_of_a_file_is_a_slice_of_the_full_sort(tmp_path, query):
    ours = orvane.connect(str(tmp_path / "w.orvane"))
    theirs = sqlite3.connect(":memory:")
    for stmt in SCAN_SETUP:
        ours.execute(stmt)
        theirs.execute(stmt)
    ours.commit()
    full = [tuple(r) for r in ours.execute(query).fetchall()]
    assert sorted(full, key=repr) == sorted((tuple(r) for r in theirs.execute(query).fetchall()), key=repr)
    for limit, offset in SLICES + [(1, 60), (4, 115)]:
        got = [tuple(r) for r in ours.execute(f"{query} LIMIT {limit} OFFSET {offset}").fetchall()]
        assert got == full[offset:offset + limit], (limit, offset)
    ours.close()

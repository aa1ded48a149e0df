"""count(DISTINCT x) over an index on x read in key order, against sqlite3
and against the same table without the index: NULLs, repeats, an empty
table, integers, reals (-0.0 beside 0.0, integral reals), texts differing in
case under binary and NOCASE columns, an untyped column holding 1, 1.0 and
'1', DISTINCT counts beside plain counts, and a write transaction reading
its own rows."""
import math
import sqlite3

import pytest

import orvane

COLUMNS = "id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, c TEXT COLLATE NOCASE, u"
ROWS = [(n,
         None if n % 7 == 0 else n % 13,
         None if n % 11 == 0 else [-0.0, 0.0, 1.0, 1.5, 2.0, -3.25][n % 6],
         None if n % 5 == 0 else f"{'S' if n % 2 else 's'}{n % 9}",
         f"{'C' if n % 2 else 'c'}{n % 8}",
         [1, 1.0, "1", 2, None, 2.5][n % 6])
        for n in range(1, 301)]
INDEXES = ["CREATE INDEX d_i ON d(i)", "CREATE INDEX d_r ON d(r)", "CREATE INDEX d_s ON d(s)",
           "CREATE INDEX d_c ON d(c)", "CREATE INDEX d_u ON d(u)", "CREATE INDEX e_i ON e(i)"]

QUERIES = [
    ("int", "SELECT count(DISTINCT i) FROM d"),
    ("int-beside-counts", "SELECT count(DISTINCT i), count(i), count(DISTINCT i) FROM d"),
    ("int-beside-count-star", "SELECT count(DISTINCT i), count(*) FROM d"),
    ("real", "SELECT count(DISTINCT r) FROM d"),
    ("text", "SELECT count(DISTINCT s) FROM d"),
    ("text-nocase-column", "SELECT count(DISTINCT c) FROM d"),
    ("untyped", "SELECT count(DISTINCT u) FROM d"),
    ("empty", "SELECT count(DISTINCT i), count(i) FROM e"),
]

# The shapes read from the index in key order.
INDEX_READS = ["int", "int-beside-counts", "real", "text", "empty"]


def fill(conn, indexed):
    conn.execute(f"CREATE TABLE d({COLUMNS})")
    conn.execute("CREATE TABLE e(i INTEGER)")
    if indexed:
        for stmt in INDEXES:
            conn.execute(stmt)
    conn.executemany("INSERT INTO d VALUES (?, ?, ?, ?, ?, ?)", ROWS)
    conn.commit()


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    """orvane with the indexes, orvane without them, sqlite3 with them."""
    folder = tmp_path_factory.mktemp("distinct")
    conns = (orvane.connect(str(folder / "indexed.orv")), orvane.connect(str(folder / "plain.orv")),
             sqlite3.connect(str(folder / "peer.sqlite")))
    for conn, indexed in zip(conns, (True, False, True)):
        fill(conn, indexed)
    yield conns
    for conn in conns:
        conn.close()


@pytest.mark.parametrize("name,query", QUERIES, ids=[q[0] for q in QUERIES])
def test_answers_as_sqlite_and_the_table_read(dbs, name, query):
    indexed, plain, peer = (conn.execute(query).fetchall() for conn in dbs)
    assert indexed == peer
    assert indexed == plain


@pytest.mark.parametrize("name", INDEX_READS)
def test_index_is_read(dbs, name):
    query = dict(QUERIES)[name]
    plan = dbs[0].execute("EXPLAIN " + query).fetchall()[0][0]
    assert "via index" in plan, plan


def test_nan_and_zero_signs_count_as_the_table_read(tmp_path):
    # sqlite3 stores neither NaN nor -0.0, so our own table read is the oracle.
    values = [math.nan, math.nan, -0.0, 0.0, 0.0, -0.0, 1.0, None, 1.0, math.inf, -math.inf, math.inf]
    answers = []
    for indexed in (True, False):
        conn = orvane.connect(str(tmp_path / f"{indexed}.orv"))
        conn.execute("CREATE TABLE f(id INTEGER PRIMARY KEY, r REAL)")
        if indexed:
            conn.execute("CREATE INDEX f_r ON f(r)")
        conn.executemany("INSERT INTO f VALUES (?, ?)", list(enumerate(values)))
        conn.commit()
        answers.append(conn.execute("SELECT count(DISTINCT r), count(r) FROM f").fetchall())
        conn.close()
    assert answers[0] == answers[1]


def test_write_transaction_counts_its_own_rows(tmp_path):
    conns = (orvane.connect(str(tmp_path / "w.orv")), sqlite3.connect(str(tmp_path / "w.sqlite")))
    got = []
    for conn in conns:
        fill(conn, True)
        conn.execute("INSERT INTO d VALUES (1000, 500, 500.5, 'new', 'NEW', 'x')")
        conn.execute("DELETE FROM d WHERE i = 3")
        got.append(conn.execute("SELECT count(DISTINCT i), count(DISTINCT s), count(DISTINCT r) FROM d").fetchall())
        conn.rollback()
        got.append(conn.execute("SELECT count(DISTINCT i), count(DISTINCT s), count(DISTINCT r) FROM d").fetchall())
        conn.close()
    assert got[:2] == got[2:]

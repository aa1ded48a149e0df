"""count(DISTINCT x) over an index on x read in key order, against sqlite3
and against the same table without the index: NULLs, repeats, an empty
table, integers, reals (-0.0 beside 0.0, integral reals), texts differing in
case under binary and NOCASE columns, an untyped column holding 1, 1.0 and
'1', DISTINCT counts beside plain counts, and a write transaction reading
its own rows."""
import math
import sqlite3

import pytest

import native_config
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


@pytest.mark.parametrize("query", ["SELECT count(DISTINCT r), count(r) FROM f", "SELECT count(DISTINCT r) FROM f"])
def test_nan_and_zero_signs_count_as_the_table_read(tmp_path, query):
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
        answers.append(conn.execute(query).fetchall())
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


@pytest.mark.parametrize("column, values", [
    # Texts that are prefixes of each other, with NUL bytes and a long
    # shared head: a run of equal leading bytes must not swallow the next.
    ("TEXT", ["", "a", "a\x00", "a\x00b", "ab", "b", None, "a" * 300, "a" * 300 + "b", "a" * 299 + "\x00"]),
    ("INTEGER", [0, -1, 1, 255, 256, -256, 2 ** 63 - 1, -2 ** 63, None, 65536]),
    ("REAL", [0.5, -0.5, 1e300, -1e-300, 2.0, None, 1e-300, 3.25]),
])
def test_runs_of_equal_entries_count_once_each(tmp_path, column, values):
    answers = []
    for kind in ("indexed", "plain", "peer"):
        path = str(tmp_path / kind)
        conn = sqlite3.connect(path) if kind == "peer" else orvane.connect(path)
        conn.execute(f"CREATE TABLE g(id INTEGER PRIMARY KEY, x {column})")
        if kind != "plain":
            conn.execute("CREATE INDEX g_x ON g(x)")
        # Each value repeated a different number of times, the repeats apart.
        rows = [v for k, v in enumerate(values) for _ in range(k + 1)]
        conn.executemany("INSERT INTO g(x) VALUES (?)", [(v,) for v in rows[::2] + rows[1::2]])
        conn.commit()
        if kind == "indexed":
            assert "via index" in conn.execute("EXPLAIN SELECT count(DISTINCT x) FROM g").fetchall()[0][0]
        answers.append(conn.execute("SELECT count(DISTINCT x) FROM g").fetchall())
        conn.close()
    assert answers[0] == answers[1] == answers[2]


def limited(tmp_path, budget):
    doc = native_config.write_config(tmp_path, f"b{budget}", f"[runtime]\nmax_work_rows = {budget}\n")
    db = orvane.Database(str(doc))
    db.query("CREATE TABLE d (id INTEGER PRIMARY KEY, i INTEGER)")
    db.query("CREATE INDEX d_i ON d(i)")
    db.query("INSERT INTO d VALUES " + ", ".join(f"({n}, {n % 7 if n % 5 else 'NULL'})" for n in range(300)))
    return db


def exceeded(n, limit):
    return (f'runtime budget exceeded: {n} work-rows > limit {limit} while evaluating scan of table "d"; '
            "raise [runtime] max_work_rows in the config to allow more")


@pytest.mark.parametrize("budget, expected", [
    (1, exceeded(2, 1)), (37, exceeded(38, 37)), (150, exceeded(151, 150)), (299, [(7,)]), (300, [(7,)]),
])
def test_every_index_entry_is_charged_to_the_work_budget(tmp_path, budget, expected):
    # The same charges, and the same error, whether the index read hands
    # over every entry (beside a plain count) or one per run of equal ones.
    db = limited(tmp_path, budget)
    for query, first in (("SELECT count(DISTINCT i) FROM d", lambda r: r),
                         ("SELECT count(DISTINCT i), count(i) FROM d", lambda r: [row[:1] for row in r])):
        try:
            got = first(db.query(query))
        except orvane.Error as e:
            got = str(e)
        assert got == expected, query

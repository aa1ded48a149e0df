"""Windows read their rows as the scan or join makes them and keep only
what the windows and the projection read. Their answers are checked against
sqlite3 on a file database read by the snapshot reader, inside an open
write transaction (which reads rows whole) and in memory: peer ties, NULLs
in keys and arguments, partitions of one row, long text keys sharing their
first bytes, RANGE frames, several windows, joins, filters on columns
nothing projects, and empty input. Errors come in the order the windows
are computed, after any error of the scan itself."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE w(id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, r REAL, s TEXT COLLATE NOCASE, t TEXT, "
    "note TEXT)",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, c INTEGER)",
]
ROWS = [
    (i,
     None if i % 13 == 0 else (100 + i if i in (5, 17) else i % 6),  # NULL and one-row partitions
     None if i % 9 == 0 else i % 5,  # ties and NULLs
     (i % 7) * 0.5,
     "aAbB"[i % 4] + ("x" if i % 3 == 0 else ""),  # case-only differences
     "a-text-prefix-longer-than-sixteen-bytes-" + "pqrs"[i % 4] * (i % 3),
     f"note-{i * 37 % 100:02d}")
    for i in range(1, 91)
]
U_ROWS = [(i, i % 3) for i in range(0, 8)]

QUERIES = [
    ("row_number", "SELECT id, row_number() OVER (PARTITION BY g ORDER BY k, id) FROM w"),
    ("rank ties nulls", "SELECT id, rank() OVER (PARTITION BY g ORDER BY k), dense_rank() OVER (ORDER BY k) FROM w"),
    ("desc nulls", "SELECT id, rank() OVER (ORDER BY k DESC), row_number() OVER (ORDER BY k DESC, id DESC) FROM w"),
    ("running sum", "SELECT id, sum(k) OVER (ORDER BY id), count(k) OVER (ORDER BY id) FROM w"),
    ("peer sums", "SELECT id, sum(id) OVER (PARTITION BY g ORDER BY k), avg(r) OVER (ORDER BY k) FROM w"),
    ("long text keys", "SELECT id, row_number() OVER (ORDER BY t, id), rank() OVER (ORDER BY t DESC) FROM w"),
    ("rows frame", "SELECT id, sum(k) OVER (PARTITION BY g ORDER BY t DESC, id "
                   "ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM w"),
    ("range frame", "SELECT id, count(*) OVER (ORDER BY r RANGE BETWEEN 1 PRECEDING AND CURRENT ROW), "
                    "sum(k) OVER (ORDER BY r DESC RANGE BETWEEN CURRENT ROW AND 1 FOLLOWING) FROM w"),
    ("groups frame", "SELECT id, count(*) OVER (ORDER BY k GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM w"),
    ("nocase partition", "SELECT id, first_value(id) OVER (PARTITION BY s ORDER BY id), "
                         "count(*) OVER (PARTITION BY s) FROM w"),
    ("lag lead", "SELECT id, lag(k, 1, -1) OVER (PARTITION BY g ORDER BY id), "
                 "lead(note, 2) OVER (ORDER BY id) FROM w"),
    ("value functions", "SELECT id, last_value(k) OVER (PARTITION BY g ORDER BY k), "
                        "nth_value(id, 2) OVER (PARTITION BY g ORDER BY id) FROM w"),
    ("distribution", "SELECT id, ntile(4) OVER (PARTITION BY g ORDER BY id), cume_dist() OVER (ORDER BY k), "
                     "percent_rank() OVER (PARTITION BY g ORDER BY k) FROM w"),
    ("expression keys", "SELECT id, row_number() OVER (PARTITION BY k % 2, g ORDER BY r * -1, id) FROM w"),
    ("over the window", "SELECT id, row_number() OVER (PARTITION BY g ORDER BY id) * 2 + coalesce(k, 0), "
                        "upper(s) FROM w"),
    ("no order", "SELECT id, count(*) OVER (), max(note) OVER (PARTITION BY g) FROM w"),
    ("unprojected filter", "SELECT id, row_number() OVER (ORDER BY k, id) FROM w WHERE note LIKE '%1%'"),
    ("empty", "SELECT id, row_number() OVER (ORDER BY k), sum(k) OVER () FROM w WHERE id < 0"),
    ("distinct", "SELECT DISTINCT g, count(*) OVER (PARTITION BY g) FROM w"),
    ("join", "SELECT w.id, u.c, row_number() OVER (PARTITION BY u.c ORDER BY w.k DESC, w.id) "
             "FROM w JOIN u ON u.id = w.g"),
    ("ordered output", "SELECT id, rank() OVER (ORDER BY k) AS x FROM w ORDER BY x DESC, id LIMIT 7"),
]


def fill(conn):
    for stmt in SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO w VALUES (?, ?, ?, ?, ?, ?, ?)", ROWS)
    conn.executemany("INSERT INTO u VALUES (?, ?)", U_ROWS)
    conn.commit()


def answer(conn, query):
    rows = [tuple(r) for r in conn.execute(query).fetchall()]
    return rows if "ORDER BY x" in query else sorted(rows, key=repr)


@pytest.fixture(scope="module")
def theirs():
    conn = sqlite3.connect(":memory:")
    fill(conn)
    yield conn
    conn.close()


@pytest.fixture(scope="module", params=["file", "memory"])
def ours(request, tmp_path_factory):
    path = ":memory:" if request.param == "memory" else str(tmp_path_factory.mktemp("win") / "w.orv")
    conn = orvane.connect(path)
    fill(conn)
    yield conn
    conn.close()


@pytest.mark.parametrize("query", [pytest.param(q, id=name) for name, q in QUERIES])
def test_windows_agree_with_sqlite(ours, theirs, query):
    assert answer(ours, query) == answer(theirs, query)


@pytest.mark.parametrize("query", [pytest.param(q, id=name) for name, q in QUERIES])
def test_windows_inside_a_write_transaction_see_its_rows(ours, theirs, query):
    extra = [(200, 2, 4, 1.5, "Ax", "a-text-prefix-longer-than-sixteen-bytes-q", "note-11"), (201, None, None, 0.0,
             "b", "a-text-prefix", "note-1")]
    try:
        for conn in (ours, theirs):
            conn.execute("BEGIN")
            conn.executemany("INSERT INTO w VALUES (?, ?, ?, ?, ?, ?, ?)", extra)
            conn.execute("DELETE FROM w WHERE id IN (3, 4)")
        assert answer(ours, query) == answer(theirs, query)
    finally:
        ours.rollback()
        theirs.rollback()


@pytest.mark.parametrize("query, params, message", [
    # The first window's parameter is checked before the second window's
    # input is looked at, whichever row the second failed on.
    ("SELECT ntile(?) OVER (ORDER BY id), sum(9223372036854775807 + k) OVER () FROM w", (0,),
     "argument of ntile must be a positive integer"),
    ("SELECT sum(9223372036854775807 + k) OVER (), ntile(?) OVER (ORDER BY id) FROM w", (0,),
     "arithmetic overflow"),
    ("SELECT row_number() OVER (ORDER BY 9223372036854775807 + k) FROM w", (), "arithmetic overflow"),
    # The scan's own error, on a row after the one the window failed on.
    ("SELECT row_number() OVER (ORDER BY 9223372036854775807 + k) FROM w "
     "WHERE CASE WHEN id = 80 THEN json('bad') ELSE 1 END", (), "malformed JSON"),
])
def test_window_errors_come_in_computing_order(ours, query, params, message):
    with pytest.raises(orvane.Error) as caught:
        ours.execute(query, params).fetchall()
    assert message in str(caught.value)


def test_window_errors_need_rows(ours):
    # With no row nothing is evaluated, the window's parameters included.
    assert ours.execute("SELECT ntile(?) OVER (ORDER BY id) FROM w WHERE id < 0", (0,)).fetchall() == []


KIND_ROWS = [(1, b"\x00a", "x", 1.5), (2, b"", "", None), (3, None, "a\x00b", -2.25),
             (4, b"\xff" * 40, "a text longer than sixteen bytes", 0.0), (5, b"\x00", "\x00", 1e300)]


@pytest.mark.parametrize("query", [
    "SELECT id, v, t, r, row_number() OVER (ORDER BY id DESC) FROM b",
    "SELECT id, lag(v) OVER (ORDER BY id), lead(t, 1, 'end') OVER (ORDER BY id), first_value(r) OVER "
    "(ORDER BY r DESC) FROM b",
    "SELECT t, max(v) OVER (), min(t) OVER (ORDER BY id), avg(r) OVER (ORDER BY id) FROM b",
])
def test_window_values_of_every_kind_come_back_whole(query):
    # Blobs and texts with NUL bytes, empty ones, long ones, reals and NULLs
    # kept for the projection and given as window results.
    answers = []
    for conn in (orvane.connect(":memory:"), sqlite3.connect(":memory:")):
        conn.execute("CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB, t TEXT, r REAL)")
        conn.executemany("INSERT INTO b VALUES (?, ?, ?, ?)", KIND_ROWS)
        answers.append(sorted(conn.execute(query).fetchall(), key=repr))
        conn.close()
    assert answers[0] == answers[1]


def test_a_result_of_many_rows_reads_back_whole(tmp_path):
    # More rows than the DB-API converts between two releases of the
    # engine's copy, read by fetchall, fetchmany and iteration.
    n = 150_000
    query = ("SELECT id, id * 2, 'row ' || id, row_number() OVER (ORDER BY id DESC) FROM big "
             "WHERE id % 7 <> 3")
    answers = []
    for conn in (orvane.connect(str(tmp_path / "big.orv")), sqlite3.connect(":memory:")):
        conn.execute("CREATE TABLE big(id INTEGER PRIMARY KEY)")
        conn.executemany("INSERT INTO big VALUES (?)", ((i,) for i in range(n)))
        conn.commit()
        got = [conn.execute(query).fetchall()]
        cur = conn.execute(query)
        got.append(cur.fetchmany(70_000) + cur.fetchmany(70_000) + cur.fetchall())
        got.append(list(conn.execute(query)))
        answers.append(got)
        conn.close()
    ours, theirs = answers
    assert [sorted(g) for g in ours] == [sorted(theirs[0])] * 3

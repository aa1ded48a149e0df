"""A LIMIT over a range of the integer key that is open at one end reads as
far as the rows it returns, not to the table's end. On a native database the
work-row budget counts the rows a statement decodes, so a budget well below
the range's size shows how far the read went; on a SQLite file the answers
are compared with sqlite3's, a second time once the rest of the range was
found whole, and a damaged record past the rows wanted still fails the read
until a read has walked over it."""
import os
import random
import sqlite3

import pytest

import native_config
import orvane

ROWS = 1000
DDL = "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER NOT NULL, price REAL NOT NULL, note TEXT NOT NULL)"
INDEX = "CREATE INDEX t_price ON t(price)"
# Beside `t`: an indexed column of few values (ties) and a nullable one.
S_DDL = "CREATE TABLE s (id INTEGER PRIMARY KEY, grade INTEGER NOT NULL, rank INTEGER)"
S_INDEXES = ("CREATE INDEX s_grade ON s(grade)", "CREATE INDEX s_rank ON s(rank)")


def rows():
    rng = random.Random(7)
    return [(i, i % 7, round(rng.random() * 1000, 3), f"n{i}") for i in range(1, ROWS + 1)]


def s_rows():
    return [(i, i % 4, None if i % 9 == 0 else (i * 37) % 101) for i in range(1, ROWS + 1)]


# Statements that read at most 100 rows of a 1000-row table, while reading
# their ranges to the end reads several hundred.
CASES = [
    "SELECT id FROM t WHERE id > 100 LIMIT 10",
    "SELECT id, price FROM t WHERE id > 100 ORDER BY id LIMIT 10",
    "SELECT * FROM t WHERE id > 100 ORDER BY id LIMIT 10",
    "SELECT * FROM t WHERE id >= 500 ORDER BY id LIMIT 10 OFFSET 20",
    "SELECT id FROM t WHERE id < 900 ORDER BY id DESC LIMIT 10",
    "SELECT id FROM t WHERE id < 900 LIMIT 10",
    "SELECT id, note FROM t WHERE id > 100 AND x = 3 LIMIT 10",
    "SELECT id FROM t WHERE id > 100 AND price < 500 ORDER BY id LIMIT 5 OFFSET 5",
    "SELECT id FROM t WHERE id > 998 LIMIT 10",
    "SELECT id FROM t WHERE id > 100 LIMIT 0",
    "SELECT * FROM (SELECT id, x FROM t WHERE id > 300 LIMIT 10) WHERE x > 2",
    "SELECT (SELECT note FROM t WHERE id > 700 AND x = 5 LIMIT 1), EXISTS (SELECT 1 FROM t WHERE id >= 5 AND x = 6)",
    "SELECT id FROM t WHERE id > ? LIMIT ?",
    # Ordered by an indexed column: the index is read in order, the key
    # range checked on each row, rather than the range read and sorted.
    "SELECT id, price FROM t WHERE id > 0 ORDER BY price LIMIT 10",
    "SELECT id, price FROM t WHERE id < 990 ORDER BY price DESC LIMIT 10",
    "SELECT id, price FROM t WHERE id >= 200 AND x = 3 ORDER BY price LIMIT 5 OFFSET 3",
    "SELECT id, price FROM t WHERE id > ? ORDER BY price LIMIT ?",
    # Where the open range keeps few rows, the ordered read would pass over
    # most of the index before it found them: the range is read instead and
    # its best rows kept. Narrow, at either end, empty, closed, by ties and
    # over a nullable column.
    "SELECT id, price FROM t WHERE id > 995 ORDER BY price LIMIT 10",
    "SELECT * FROM t WHERE id >= 960 ORDER BY price LIMIT 3",
    "SELECT id, price FROM t WHERE id < 4 ORDER BY price DESC LIMIT 2",
    "SELECT id, price FROM t WHERE id <= 30 AND x = 2 ORDER BY price LIMIT 3 OFFSET 1",
    "SELECT id, price FROM t WHERE id > 1000 ORDER BY price LIMIT 10",
    "SELECT id, price FROM t WHERE id < 1 ORDER BY price DESC LIMIT 10",
    "SELECT id, price FROM t WHERE id > 960 AND id < 990 ORDER BY price LIMIT 4",
    "SELECT id, price FROM t WHERE id > 940 ORDER BY price LIMIT 10",
    "SELECT id, grade FROM s WHERE id > 980 ORDER BY grade LIMIT 7",
    "SELECT id, grade FROM s WHERE id < 30 ORDER BY grade DESC LIMIT 9",
    "SELECT id, grade FROM s WHERE id > 10 ORDER BY grade LIMIT 7",
    "SELECT id, rank FROM s WHERE id > 970 ORDER BY rank LIMIT 6",
    "SELECT id, rank FROM s WHERE id < 40 ORDER BY rank DESC LIMIT 6",
    "SELECT id, price FROM t WHERE id > ? ORDER BY price DESC LIMIT ?",
]
PARAMS = (250, 4)
# A narrow range, given as a parameter.
NARROW_PARAMS = (993, 5)


# Equal keys come in primary-key order here, from the last where sqlite3
# reads its index backwards: the order it is asked for by name.
PEER_SQL = {
    "SELECT id, grade FROM s WHERE id < 30 ORDER BY grade DESC LIMIT 9":
        "SELECT id, grade FROM s WHERE id < 30 ORDER BY grade DESC, id LIMIT 9",
}


def peer_rows(con, sql):
    return con.execute(PEER_SQL.get(sql, sql), params(sql)).fetchall()


def params(sql):
    if "?" not in sql:
        return ()
    return NARROW_PARAMS if "DESC LIMIT ?" in sql else PARAMS


def oracle():
    lite = sqlite3.connect(":memory:")
    lite.execute(DDL)
    lite.execute(INDEX)
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows())
    lite.execute(S_DDL)
    for ddl in S_INDEXES:
        lite.execute(ddl)
    lite.executemany("INSERT INTO s VALUES (?, ?, ?)", s_rows())
    return lite


@pytest.fixture(scope="module")
def lite():
    return oracle()


@pytest.fixture
def native(tmp_path):
    db = native_config.runtime_database(tmp_path, "max_work_rows = 100")
    db.query(DDL)
    db.query(INDEX)
    data = rows()
    for start in range(0, ROWS, 90):  # each INSERT under the budget
        db.query("INSERT INTO t VALUES " + ", ".join(f"({i}, {x}, {p!r}, '{n}')" for i, x, p, n in data[start:start + 90]))
    db.query(S_DDL)
    for ddl in S_INDEXES:
        db.query(ddl)
    more = s_rows()
    for start in range(0, ROWS, 90):
        db.query("INSERT INTO s VALUES " + ", ".join(
            f"({i}, {g}, {'NULL' if r is None else r})" for i, g, r in more[start:start + 90]))
    return db


@pytest.mark.parametrize("sql", CASES)
def test_a_native_read_stops_at_its_limit(native, lite, sql):
    native_sql = sql.replace("id > ?", "id > $1").replace("LIMIT ?", "LIMIT $2")
    assert [tuple(r) for r in native.query(native_sql, list(params(sql)))] == peer_rows(lite, sql)
    with native.begin() as txn:
        txn.query("UPDATE t SET note = 'changed' WHERE id = 999")
        assert [tuple(r) for r in txn.query(native_sql, list(params(sql)))] == peer_rows(lite, sql)


def test_the_budget_still_stops_a_read_to_the_end(native):
    with pytest.raises(Exception, match="101 work-rows > limit 100"):
        native.query("SELECT id FROM t WHERE id > 100")


@pytest.fixture
def files(tmp_path):
    path, copy = str(tmp_path / "ours.db"), str(tmp_path / "peer.db")
    for p in (path, copy):
        con = oracle()
        con.commit()
        con.execute(f"VACUUM INTO '{p}'")
        con.close()
    ours, peer = orvane.connect(path), sqlite3.connect(copy)
    yield ours, peer
    ours.close()
    peer.close()


@pytest.mark.parametrize("writes", [False, True], ids=["file rows", "with the transaction's rows"])
@pytest.mark.parametrize("sql", CASES)
def test_a_read_of_a_sqlite_file_answers_as_sqlite3(files, sql, writes):
    ours, peer = files
    if writes:
        for con in files:
            con.execute("UPDATE t SET note = 'changed' WHERE id IN (101, 503, 705, 899)")
            con.execute("DELETE FROM t WHERE id IN (102, 521, 701)")
            con.execute("INSERT INTO t VALUES (2000, 3, 1.5, 'late')")
    want = peer_rows(peer, sql)
    # Twice: the second read finds the rest of its range known whole.
    assert ours.execute(sql, params(sql)).fetchall() == want
    assert ours.execute(sql, params(sql)).fetchall() == want


# Rows 1 to 3 of `v`, the text of row 2 damaged.
DAMAGED = ("CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, b TEXT);"
           "INSERT INTO v VALUES (1, 5, 'PPPP'), (2, 6, 'QQQQ'), (3, 7, 'RRRR');")


# (statements read first, each answering or failing as given; None: fails):
# a read that found a part of the table whole, or that failed on the
# damage, leaves every later read over the damage failing.
@pytest.mark.parametrize("first", [
    [("SELECT id FROM v WHERE id > 2 LIMIT 1", [(3,)])],
    [("SELECT id FROM v WHERE id >= 3", [(3,)])],
    [("SELECT id FROM v", None)],
    [("SELECT id FROM v WHERE id > 0 LIMIT 1", None)],
    [("SELECT id FROM v WHERE id > 2 LIMIT 1", [(3,)]), ("SELECT id FROM v WHERE id < 3", None)],
])
@pytest.mark.parametrize("sql", [
    "SELECT id FROM v WHERE id > 0 LIMIT 1",
    "SELECT id FROM v WHERE id >= 1 ORDER BY id LIMIT 1",
    "SELECT id FROM v LIMIT 1",
])
def test_a_damaged_record_past_the_limit_keeps_failing(tmp_path, first, sql):
    path = str(tmp_path / "d.db")
    con = sqlite3.connect(path)
    con.executescript(DAMAGED)
    con.close()
    with open(path, "r+b") as f:
        data = f.read()
        f.seek(data.index(b"QQQQ"))
        f.write(b"\xc0")
    conn = orvane.connect(path)
    try:
        for earlier, answer in first:
            if answer is None:
                with pytest.raises(orvane.OperationalError, match="invalid utf-8"):
                    conn.execute(earlier).fetchall()
            else:
                assert conn.execute(earlier).fetchall() == answer
        for _ in range(2):
            with pytest.raises(orvane.OperationalError, match="invalid utf-8"):
                conn.execute(sql).fetchall()
    finally:
        conn.close()

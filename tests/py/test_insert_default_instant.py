"""Every time default of one INSERT sees one instant, however many rows it
writes and by whichever road the rows come (a VALUES list, a SELECT), while
a row that names all its columns reads no clock at all. A few thousand rows
take several milliseconds: a clock read per row or per default would show as
more than one distinct value. Each case runs on a file database and on
sqlite3, whose 'now' is also one per statement; the counts must agree."""
import sqlite3

import pytest

import orvane

NOW = "strftime('%Y-%m-%d %H:%M:%f', 'now')"
TABLE = f"CREATE TABLE d(id INTEGER PRIMARY KEY, a TEXT DEFAULT ({NOW}), b TEXT DEFAULT ({NOW}), c)"
ROWS = 4000

CASES = [
    ("values list", ["INSERT INTO d(id) VALUES " + ", ".join(f"({i})" for i in range(1, ROWS + 1))]),
    ("from a select", ["INSERT INTO d(id) SELECT n FROM s"]),
    ("one default among named columns", ["INSERT INTO d(id, a, c) SELECT n, 'x', n FROM s"]),
    ("rows after rows named in full", ["INSERT INTO d VALUES (1, 'p', 'q', 1)", "INSERT INTO d VALUES (2, 'p', 'q', 2)",
                                       "INSERT INTO d(id) SELECT n + 2 FROM s"]),
]
CHECKS = ["SELECT count(*), count(DISTINCT a), count(DISTINCT b) FROM d",
          "SELECT count(*) FROM d WHERE a <> b AND c IS NULL"]


def run(conn, statements):
    conn.execute(TABLE)
    conn.execute("CREATE TABLE s(n INTEGER PRIMARY KEY)")
    conn.executemany("INSERT INTO s VALUES (?)", [(i,) for i in range(1, ROWS + 1)])
    for sql in statements:
        conn.execute(sql)
    conn.commit()
    return [conn.execute(sql).fetchone() for sql in CHECKS]


@pytest.mark.parametrize("name,statements", CASES, ids=[c[0] for c in CASES])
def test_one_instant_per_insert(tmp_path, name, statements):
    ours = orvane.connect(str(tmp_path / "d.orv"))
    theirs = sqlite3.connect(":memory:")
    try:
        assert run(ours, statements) == run(theirs, statements)
    finally:
        ours.close()
        theirs.close()

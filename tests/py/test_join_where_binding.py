"""A join written as a comma list with its conditions in WHERE answers as the
same join written with the equality in ON: the same rows, or the same error
for a parameter of the wrong kind (the WHERE of a comma list is bound once,
for the join order and the join planner alike, and carried across the
reorder). Rows are also compared with Python's sqlite3 where no error is
expected."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE p (a INTEGER, b TEXT, c REAL)",
    "CREATE TABLE q (x INTEGER, y TEXT)",
    "CREATE TABLE r (k INTEGER, v INTEGER)",
    "CREATE INDEX q_x ON q(x)",
    "CREATE INDEX r_k ON r(k)",
]
ROWS = {
    "p": [(i, str(i), i / 2) for i in range(20)] + [(None, None, None)],
    "q": [(i % 5, str(i % 3)) for i in range(20)] + [(None, "1")],
    "r": [(i % 7, i) for i in range(300)],
}

# (comma form, ON form, parameters, whether sqlite3 answers the same)
CASES = [
    ("SELECT p.a, q.y FROM p, q WHERE p.a = q.x AND p.a = ?",
     "SELECT p.a, q.y FROM p JOIN q ON p.a = q.x WHERE p.a = ?", ("3",), True),
    ("SELECT p.a, q.y FROM q, p WHERE p.a = q.x AND q.y = ?",
     "SELECT p.a, q.y FROM q JOIN p ON p.a = q.x WHERE q.y = ?", (1,), False),
    ("SELECT p.a, q.y FROM q, p WHERE p.a = q.x AND q.y = ?",
     "SELECT p.a, q.y FROM q JOIN p ON p.a = q.x WHERE q.y = ?", ("1",), True),
    ("SELECT count(*) FROM q, p WHERE p.a = q.x AND p.b = ?",
     "SELECT count(*) FROM q JOIN p ON p.a = q.x WHERE p.b = ?", (2,), False),
    ("SELECT count(*) FROM q, p WHERE p.a = q.x AND ? < p.a AND p.c > ?",
     "SELECT count(*) FROM q JOIN p ON p.a = q.x WHERE ? < p.a AND p.c > ?", ("2", "1.5"), True),
    ("SELECT count(*) FROM q, p WHERE p.a = q.x AND p.a IN (?, ?)",
     "SELECT count(*) FROM q JOIN p ON p.a = q.x WHERE p.a IN (?, ?)", ("2", 3), True),
    # Three tables written largest first: the order changes and the WHERE
    # columns move with their tables.
    ("SELECT r.v, p.b, q.y FROM r, q, p WHERE r.k = q.x AND q.x = p.a AND p.a < ? AND q.y = '2'",
     "SELECT r.v, p.b, q.y FROM r JOIN q ON r.k = q.x JOIN p ON q.x = p.a WHERE p.a < ? AND q.y = '2'", (3,), True),
    ("SELECT v, b, y FROM r, q, p WHERE k = x AND x = a AND (c > ? OR v < ?) AND y IS NOT NULL",
     "SELECT v, b, y FROM r JOIN q ON k = x JOIN p ON x = a WHERE (c > ? OR v < ?) AND y IS NOT NULL", (1.0, 20), True),
    ("SELECT r2.v, r1.v FROM r r1, r r2, p WHERE r1.k = p.a AND r2.k = r1.v % 7 AND p.b = ? AND r2.v < 30",
     "SELECT r2.v, r1.v FROM r r1 JOIN r r2 ON r2.k = r1.v % 7 JOIN p ON r1.k = p.a WHERE p.b = ? AND r2.v < 30",
     ("4",), True),
    ("SELECT count(*) FROM p, q, r WHERE a = x AND x = k AND b = ?",
     "SELECT count(*) FROM p JOIN q ON a = x JOIN r ON x = k WHERE b = ?", (4,), False),
    ("SELECT count(*) FROM p, q, r WHERE a = x AND x = k AND nosuch = ?",
     "SELECT count(*) FROM p JOIN q ON a = x JOIN r ON x = k WHERE nosuch = ?", (4,), False),
]


def answer(con, sql, params):
    try:
        return sorted(con.execute(sql, params).fetchall(), key=repr)
    except Exception as exc:  # the error itself is what is compared
        return f"{type(exc).__name__}: {exc}"


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    ours = orvane.connect(str(tmp_path_factory.mktemp("where") / "where.orvane"))
    peer = sqlite3.connect(":memory:")
    for con in (ours, peer):
        for sql in SETUP:
            con.execute(sql)
        for table, rows in ROWS.items():
            marks = ", ".join("?" * len(rows[0]))
            con.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
        con.commit()
    yield ours, peer
    ours.close()


@pytest.mark.parametrize("comma, on, params, like_sqlite", CASES)
def test_a_comma_join_answers_as_its_on_form(engines, comma, on, params, like_sqlite):
    ours, peer = engines
    got = answer(ours, comma, params)
    assert got == answer(ours, on, params)
    if like_sqlite:
        assert got == answer(peer, comma, params)
    # Run again from the plan cache.
    assert answer(ours, comma, params) == got

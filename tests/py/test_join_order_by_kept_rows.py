"""Which table a join reads first when the tables have conditions of their
own: the one expected to keep the fewest rows after them (an equality on an
indexed column, a short IN list or OR of equalities, before a wide range or
a bare table), so that every later step is looked up from few rows. Each
case checks the order EXPLAIN shows and the rows against Python's sqlite3."""
import random
import sqlite3

import pytest

import orvane

SIZES = {"u1": 300, "u2": 500, "u3": 700, "u4": 900}


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("kept_rows")
    con = orvane.connect(str(tmp / "order.orvane"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(17)
    for name, n in SIZES.items():
        stmts = [f"CREATE TABLE {name} (a INTEGER, b INTEGER, c INTEGER)"]
        stmts += [f"CREATE INDEX {name}_{c} ON {name}({c})" for c in "abc"]
        for sql in stmts:
            con.execute(sql)
            lite.execute(sql)
        rows = [tuple(rng.randint(1, 1000) for _ in range(3)) for _ in range(n)]
        con.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", rows)
        lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", rows)
    con.commit()
    yield con, lite
    con.close()


@pytest.mark.parametrize("sql, first", [
    # An equality on an indexed column before a wide range.
    ("SELECT u1.a, u3.b FROM u1, u2, u3 WHERE u1.a = u2.b AND u2.c = u3.a AND u1.b BETWEEN 100 AND 600 "
     "AND u3.c = 77", "u3"),
    ("SELECT u1.a, u3.b FROM u1, u2, u3 WHERE u1.a = u2.b AND u2.c = u3.a AND u1.b > 200 AND u3.c = 77", "u3"),
    # A short IN list, or an OR of equalities, on the largest table.
    ("SELECT u1.c, u4.c FROM u2, u1, u4 WHERE u2.a = u1.a AND u1.b = u4.b AND u2.c BETWEEN 1 AND 500 "
     "AND u4.a IN (3, 500, 999)", "u4"),
    ("SELECT u1.c, u4.c FROM u2, u1, u4 WHERE u2.a = u1.a AND u1.b = u4.b AND u2.c BETWEEN 1 AND 500 "
     "AND (u4.a = 3 OR 500 = u4.a)", "u4"),
    # A narrow range on a large table before a smaller table with no
    # condition: the rest is looked up from the few rows it keeps.
    ("SELECT u1.a, u2.b, u4.b FROM u4, u1, u2, u3 WHERE u2.a = u3.a AND u1.c = u3.c AND u4.c = u1.c "
     "AND u4.c = u1.b AND u3.b BETWEEN 672 AND 699", "u3"),
    ("SELECT u1.a, u2.b FROM u2, u1, u3 WHERE u1.c = u2.c AND u2.a = u3.a AND u3.b > 980", "u3"),
    # A range at one end of a chain whose other end is two tables tied by
    # two equalities: those two narrow each other, yet scanning one to
    # start reads more rows than looking the chain up from the range.
    ("SELECT u1.a, u4.c, u3.a FROM u2, u3, u1, u4 WHERE u2.a > 980 AND u4.c = u1.b AND u2.c = u3.b "
     "AND u4.b = u1.c AND u3.c = u1.c", "u2"),
    # Only the largest table has a condition: it still goes first.
    ("SELECT u1.b, u4.b FROM u1 JOIN u4 ON u4.c = u1.c WHERE u4.a = 12", "u4"),
    ("SELECT u1.b, u2.b, u3.b FROM u1 JOIN u2 ON u2.a = u1.b JOIN u3 ON u3.b = u2.c WHERE u3.a IN (5, 6)", "u3"),
])
def test_the_table_keeping_fewest_rows_is_read_first(engines, sql, first):
    con, lite = engines
    plan = "\n".join(str(r[0]) for r in con.execute("EXPLAIN " + sql).fetchall())
    order = next(line.strip() for line in plan.splitlines() if line.strip().startswith("join order:"))
    assert order.startswith(f"join order: {first} ["), plan
    assert sorted(con.execute(sql).fetchall()) == sorted(lite.execute(sql).fetchall())

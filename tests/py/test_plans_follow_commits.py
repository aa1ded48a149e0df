"""A handle that has planned statements before plans the next one as a handle
opened afresh would, whatever was committed in between and by whom.

The planner keeps the row counts and statistics it read on one committed
state, and treats the commits that only store plans (each new statement
publishes one) as leaving that state unchanged. These tests interleave such
publishes with data commits through the same handle and through another one,
and compare the join order the long-lived handle's EXPLAIN shows with the
order a handle opened afresh shows; answers are compared with sqlite3."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE s (k INTEGER, v INTEGER)",
    "CREATE TABLE l (k INTEGER, w INTEGER)",
    "CREATE INDEX s_k ON s(k)",
    "CREATE INDEX l_k ON l(k)",
    "CREATE INDEX l_w ON l(w)",
]
# Written with the larger table first; the order depends on the row counts
# (and on the statistics once ANALYZE has run).
QUERIES = [
    "SELECT s.v, l.w FROM l, s WHERE l.k = s.k AND s.v > {n}",
    "SELECT s.v, l.w FROM l, s WHERE l.k = s.k AND s.v > 1 AND l.w > {n}",
    "SELECT count(*) FROM s, l WHERE l.k = s.k AND s.v IN (1, 2, {n}) AND l.w IN (3, 4)",
]

def grow_s(con, base):
    con.executemany("INSERT INTO s VALUES (?, ?)", [(i % 100, base + i) for i in range(3000)])
    con.commit()


def shrink_s(con, base):
    con.execute("DELETE FROM s WHERE v >= 100")
    con.commit()


def analyze(con, base):
    con.execute("ANALYZE")
    con.commit()


def add_index(con, base):
    con.execute("CREATE INDEX s_v ON s(v)")
    con.commit()


def join_order(con, sql):
    plan = "\n".join(str(r[0]) for r in con.execute("EXPLAIN " + sql).fetchall())
    return next(line.strip() for line in plan.splitlines() if line.strip().startswith("join order:"))


# Each step: which handle commits what ("own": the long-lived handle itself,
# "other": a second handle on the file); between steps the long-lived handle
# runs new statements, each storing its plan.
STEPS = {
    "other grows then shrinks": [("other", grow_s), ("other", shrink_s)],
    "own grows then shrinks": [("own", grow_s), ("own", shrink_s)],
    "both take turns": [("other", grow_s), ("own", shrink_s), ("other", grow_s)],
    "statistics": [("other", grow_s), ("other", analyze), ("own", shrink_s), ("own", analyze)],
    "a new index": [("other", grow_s), ("other", add_index), ("own", shrink_s)],
}


@pytest.mark.parametrize("steps", list(STEPS.values()), ids=list(STEPS))
def test_a_new_statement_is_planned_on_the_rows_committed(tmp_path, steps):
    path = str(tmp_path / "follow.orvane")
    ours = orvane.connect(path)
    other = orvane.connect(path)
    peer = sqlite3.connect(":memory:")
    for sql in SETUP:
        ours.execute(sql)
        peer.execute(sql)
    rows_s = [(i, i) for i in range(10)]
    rows_l = [(i % 50, i) for i in range(2000)]
    ours.executemany("INSERT INTO s VALUES (?, ?)", rows_s)
    ours.executemany("INSERT INTO l VALUES (?, ?)", rows_l)
    ours.commit()
    peer.executemany("INSERT INTO s VALUES (?, ?)", rows_s)
    peer.executemany("INSERT INTO l VALUES (?, ?)", rows_l)
    texts = iter(range(1000))
    orders = set()
    for who, change in [(None, None)] + steps:
        if change:
            change(ours if who == "own" else other, 1000)
            change(peer, 1000)
        for query in QUERIES:
            # A new text each time: planned now, its plan stored by a commit.
            sql = query.format(n=next(texts))
            got = sorted(ours.execute(sql).fetchall(), key=repr)
            assert got == sorted(peer.execute(sql).fetchall(), key=repr), sql
            fresh = orvane.connect(path)
            probe = query.format(n=next(texts))
            expected = join_order(fresh, probe)
            fresh.close()
            assert join_order(ours, probe) == expected, (who, change and change.__name__, probe)
            orders.add(expected)
    # The steps do move the order: the comparison is not between constants.
    assert len(orders) > 1
    ours.close()
    other.close()

"""A statement run again from the plan cache behaves as one compiled afresh.

What the executor works out from a plan (the runtime-budget warning, the cut
of a join step's ON into the table's own conditions and the rest, the first
table's columns it reads) is kept with the cached plan. These tests change
what each was worked out from between runs of the same statement text: row
counts (the warning's estimate), parameters, the schema, statistics; answers
are compared with Python's sqlite3 on the same rows."""
import sqlite3
import textwrap

import pytest

import orvane

WARNING = "orvane: runtime-budget risk"
# A join of a (n rows) with b by its index: estimated worst case n * |b|.
JOIN = "SELECT count(*) FROM a JOIN b ON b.y = a.x"
BUDGET = 5000


def database(tmp):
    doc = tmp / "app.toml"
    doc.write_text(textwrap.dedent(f"""\
        [database]
        path = "{tmp / 'app.data'}"
        size_mb = 16

        [runtime]
        max_work_rows = {BUDGET}
        """))
    return orvane.Database(str(doc))


def insert(db, table, first, count):
    values = ", ".join(f"({i}, {i % 7})" for i in range(first, first + count))
    db.query(f"INSERT INTO {table} VALUES {values}")


def joined_tables(tmp, b_rows):
    """a of 60 rows and b of `b_rows` rows with an index on b.y, for JOIN."""
    db = database(tmp)
    db.query("CREATE TABLE a (x INTEGER, v INTEGER)")
    db.query("CREATE TABLE b (y INTEGER, w INTEGER)")
    db.query("CREATE INDEX b_y ON b(y)")
    insert(db, "a", 0, 60)
    insert(db, "b", 0, b_rows)
    return db


# Steps between runs of JOIN, with whether that run warns: 60 x 60 = 3,600
# stays below the budget, 60 x 120 = 7,200 goes above it.
@pytest.mark.parametrize("steps", [
    [(None, False), ("grow b", True), (None, True), ("shrink b", False), (None, False)],
    [("grow b", True), ("shrink b", False), ("grow b", True)],
    [("grow b in a transaction", True), (None, True), ("shrink b in a transaction", False)],
], ids=["grow-then-shrink", "back-and-forth", "transactions"])
def test_the_budget_warning_follows_the_row_counts(tmp_path, capfd, steps):
    db = joined_tables(tmp_path, 60)
    capfd.readouterr()
    for step, warns in steps:
        if step == "grow b":
            insert(db, "b", 1000, 60)
        elif step == "shrink b":
            db.query("DELETE FROM b WHERE y >= 1000")
        elif step == "grow b in a transaction":
            with db.begin() as txn:
                values = ", ".join(f"({i}, 1)" for i in range(1000, 1060))
                txn.query(f"INSERT INTO b VALUES {values}")
        elif step == "shrink b in a transaction":
            with db.begin() as txn:
                txn.query("DELETE FROM b WHERE y >= 1000")
        capfd.readouterr()
        assert db.query(JOIN) == [(60,)]
        err = capfd.readouterr().err
        assert (WARNING in err) == warns, (step, err)



def test_the_budget_warning_repeats_on_every_run(tmp_path, capfd):
    db = joined_tables(tmp_path, 120)
    capfd.readouterr()
    for _ in range(3):
        assert db.query(JOIN) == [(60,)]
        assert capfd.readouterr().err.count(WARNING) == 1
    with db.begin() as txn:
        for _ in range(2):
            assert txn.query(JOIN) == [(60,)]
            assert capfd.readouterr().err.count(WARNING) == 1



# Other statements run between the runs of JOIN: each new text stores its
# plan (a commit of its own) before and after the commit that grows b from
# 65 to 100 rows (60 x 65 = 3,900 stays below the budget, 60 x 100 = 6,000
# goes above it, and both counts are of one size class, so the cached plan
# itself stands), through this handle or another one: the warning must not
# take the later commits for plan-only ones.
@pytest.mark.parametrize("between", [
    ["SELECT count(*) FROM a WHERE x > 1", "grow b", "SELECT count(*) FROM a WHERE x > 2"],
    ["grow b", "SELECT count(*) FROM a WHERE x > 3"],
    ["SELECT count(*) FROM a WHERE x > 4", "SELECT count(*) FROM a WHERE x > 5", "grow b elsewhere",
     "SELECT count(*) FROM a WHERE x > 6", "SELECT count(*) FROM a WHERE x > 7"],
    ["grow b elsewhere", "SELECT count(*) FROM a WHERE x > 8"],
], ids=["store-grow-store", "grow-store", "stores-grow-elsewhere-stores", "grow-elsewhere-store"])
def test_the_budget_warning_is_not_kept_across_a_data_commit(tmp_path, capfd, between):
    db = joined_tables(tmp_path, 65)
    other = database(tmp_path)
    capfd.readouterr()
    for _ in range(2):  # the second run keeps its estimate with the cached plan
        assert db.query(JOIN) == [(60,)]
        assert WARNING not in capfd.readouterr().err
    for step in between:
        if step == "grow b":
            insert(db, "b", 1000, 35)
        elif step == "grow b elsewhere":
            insert(other, "b", 1000, 35)
        else:
            db.query(step)
    capfd.readouterr()
    assert db.query(JOIN) == [(60,)]
    assert WARNING in capfd.readouterr().err


SETUP = [
    "CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
    "CREATE TABLE q (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
    "CREATE TABLE r (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
    "CREATE INDEX q_a ON q(a)",
] + [f"INSERT INTO p VALUES ({i}, {i % 5}, {i % 7}, '{'xyz'[i % 3]}')" for i in range(40)] \
  + [f"INSERT INTO q VALUES ({i}, {i % 6}, {i % 4}, '{'xy'[i % 2]}')" for i in range(50)] \
  + [f"INSERT INTO r VALUES ({i}, {i % 3}, {i % 8})" for i in range(30)]

# Each query runs after every change in CHANGES, with each parameter tuple.
QUERIES = [
    ("SELECT p.id, q.id FROM p JOIN q ON q.a = p.a AND q.b > ? WHERE p.b < ?", [(1, 3), (2, 6), (0, 0)]),
    ("SELECT p.c, q.c, r.b FROM p, q, r WHERE q.a = p.a AND r.a = q.b AND r.b < ? AND p.c = ?",
     [(4, "x"), (8, "z"), (1, "y")]),
    ("SELECT p.id, q.b FROM p LEFT JOIN q ON q.a = p.a AND q.c = ? WHERE p.id < ?", [("x", 10), ("y", 40)]),
    ("SELECT p.a, count(*) FROM p JOIN r ON r.a = p.b AND r.b >= ? GROUP BY p.a", [(0,), (5,), (9,)]),
]
CHANGES = [
    None,
    "INSERT INTO q VALUES (100, 1, 1, 'x'), (101, 2, 3, 'y')",
    "ANALYZE",
    "CREATE INDEX r_ab ON r(a, b)",
    "ALTER TABLE p ADD COLUMN d INTEGER",
    "DELETE FROM r WHERE b > 5",
    "DROP INDEX q_a",
]


@pytest.mark.parametrize("sql,params_list", QUERIES)
def test_a_cached_join_answers_as_a_fresh_one(tmp_path, sql, params_list):
    ours = orvane.connect(str(tmp_path / "facts.orvane"))
    peer = sqlite3.connect(":memory:")
    for stmt in SETUP:
        ours.execute(stmt)
        peer.execute(stmt)
    ours.commit()
    for change in CHANGES:
        if change:
            ours.execute(change)
            ours.commit()
            peer.execute(change)
        for params in params_list + params_list:
            got = sorted(ours.execute(sql, params).fetchall(), key=repr)
            want = sorted(peer.execute(sql, params).fetchall(), key=repr)
            assert got == want, (change, params)
    ours.close()

"""The work-row budget bounds one statement, not the transaction it runs in:
inside an open write transaction each statement starts with the whole budget,
while a trigger body or a subquery counts toward the statement that runs it.

Fixture: `t` holds 20 rows and the budget is 50, so a scan of `t` fits a
statement twice but not three times; inserting into `log` fires a trigger
that rewrites every row of `t` (about 21 work-rows a row inserted)."""

import pytest

import native_config
import orvane

BUDGET = 50
SCAN = "SELECT count(*) FROM t"

SETUP = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE log (n INTEGER)",
    "CREATE TABLE other (n INTEGER)",
    "CREATE TRIGGER touch AFTER INSERT ON log BEGIN UPDATE t SET a = a + 1; END",
    "INSERT INTO t (a) VALUES " + ", ".join(f"({i})" for i in range(20)),
]


class Dbapi:
    """A sqlite3-shaped connection whose transaction an INSERT opened."""

    def __init__(self, doc):
        self.con = orvane.connect(str(doc))
        self.con.execute("INSERT INTO other VALUES (1)")
        assert self.con.in_transaction

    def run(self, sql, params=()):
        return self.con.execute(sql, params).fetchall()

    def many(self, sql, lists):
        self.con.executemany(sql, lists)

    def end(self):
        self.con.rollback()
        self.con.close()


class Native:
    """A native `Database` transaction."""

    def __init__(self, doc):
        self.db = orvane.Database(str(doc))
        self.txn = self.db.begin()
        self.txn.query("INSERT INTO other VALUES (1)")

    def run(self, sql, params=()):
        return self.txn.query(sql, list(params))

    def many(self, sql, lists):
        for params in lists:
            self.run(sql, params)

    def end(self):
        self.txn.rollback()


@pytest.fixture(params=[Dbapi, Native], ids=["dbapi", "native"])
def road(request, tmp_path):
    doc = native_config.write_config(tmp_path, tables=f"[runtime]\nmax_work_rows = {BUDGET}\n")
    db = orvane.Database(str(doc))
    for sql in SETUP:
        db.query(sql)
    del db
    opened = request.param(doc)
    yield opened
    opened.end()


def over_budget(road, sql):
    with pytest.raises(orvane.Error, match=f"work-rows > limit {BUDGET}"):
        road.run(sql)


# Each step: ("ok", sql) runs, ("over", sql) exceeds the budget by itself,
# ("many", sql, lists) is an executemany. Every sequence spends several
# budgets in all.
SEQUENCES = {
    "reads": [("ok", SCAN)] * 8,
    "writes": [("ok", "UPDATE t SET a = a + 1")] * 8,
    "a read after each write": [("ok", "UPDATE t SET a = a - 1"), ("ok", SCAN)] * 4,
    "statements firing a trigger": [("ok", "INSERT INTO log VALUES (1)")] * 6,
    "executemany": [("many", "UPDATE t SET a = a + ?", [(1,)] * 8), ("ok", SCAN), ("ok", SCAN)],
    "statements after one over the budget": [("ok", SCAN), ("over", "SELECT count(*) FROM t x, t y"),
                                             ("ok", SCAN), ("ok", SCAN), ("ok", "UPDATE t SET a = 0")],
    "savepoints": [("ok", "SAVEPOINT s"), ("ok", SCAN), ("ok", SCAN), ("ok", SCAN),
                   ("ok", "ROLLBACK TO s"), ("ok", SCAN), ("ok", SCAN), ("ok", "RELEASE s"), ("ok", SCAN)],
    "a failure inside a savepoint": [("ok", SCAN), ("ok", "SAVEPOINT s"), ("over", "SELECT count(*) FROM t x, t y"),
                                     ("ok", "ROLLBACK TO s"), ("ok", SCAN), ("ok", SCAN)],
    # Trigger bodies and subqueries are part of the statement that runs them
    # (a statement that fails after it wrote leaves the transaction to be
    # rolled back: nothing runs after it).
    "trigger bodies of one statement": [("ok", "INSERT INTO log VALUES (1)"),
                                        ("over", "INSERT INTO log SELECT id FROM t WHERE id <= 3")],
    "subqueries of one statement": [("ok", SCAN), ("over", f"SELECT ({SCAN}) + ({SCAN}) + ({SCAN})"),
                                    ("ok", f"SELECT ({SCAN}) + ({SCAN})")],
}


@pytest.mark.parametrize("steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_each_statement_of_a_transaction_has_the_whole_budget(road, steps):
    for step in steps:
        if step[0] == "ok":
            road.run(step[1])
        elif step[0] == "over":
            over_budget(road, step[1])
        else:
            road.many(step[1], step[2])
    if steps[-1][0] != "over":
        assert road.run("SELECT count(*) FROM other") == [(1,)]


def test_commit_checks_deferred_keys_with_a_budget_of_its_own(tmp_path):
    # Deleting parent 5 and then its child leaves a deferred check that
    # sweeps the unindexed child table (19 rows) at commit, after a
    # statement that spent 38 of the 50 work-rows.
    doc = native_config.write_config(tmp_path, tables=f"[runtime]\nmax_work_rows = {BUDGET}\n")
    con = orvane.connect(str(doc))
    try:
        con.execute("PRAGMA foreign_keys = ON")
        con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
        con.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, "
                    "p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")
        con.execute("INSERT INTO parent VALUES " + ", ".join(f"({i})" for i in range(30)))
        con.execute("INSERT INTO child VALUES " + ", ".join(f"({i}, {i})" for i in range(20)))
        con.commit()
        con.execute("DELETE FROM parent WHERE id = 5")
        con.execute("DELETE FROM child WHERE id = 5")
        assert con.execute("SELECT (SELECT count(*) FROM child) + (SELECT count(*) FROM child)").fetchall() == [(38,)]
        con.commit()
        assert con.execute("SELECT count(*) FROM parent").fetchall() == [(29,)]
    finally:
        con.close()

"""Statement-body triggers through the DB-API, with Python's sqlite3 as the
oracle: the rows the tables hold after each script must agree, in
autocommit and inside the implicit transaction that created the triggers.
SQLite fires the most recently created trigger first and this engine fires
by name, so the scripts create triggers in the reverse of their name order.
"""
import sqlite3

import pytest

import orvane

TABLES = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
    "CREATE TABLE log (n INTEGER PRIMARY KEY, who TEXT, v INTEGER, w INTEGER)",
]

SCRIPTS = [
    pytest.param(
        TABLES
        + [
            "CREATE TRIGGER b_audit AFTER INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('b', NEW.id); END",
            "CREATE TRIGGER a_audit AFTER INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('a', NEW.id); END",
            "INSERT INTO t VALUES (1, 10, 100)",
            "INSERT INTO t VALUES (2, 20, 200)",
        ],
        id="audit-order-by-name",
    ),
    pytest.param(
        TABLES
        + [
            "CREATE TRIGGER late AFTER UPDATE OF a ON t WHEN (NEW.a > OLD.a) "
            "BEGIN INSERT INTO log (who, v, w) VALUES ('up', OLD.a, NEW.a); END",
            "INSERT INTO t VALUES (1, 1, 1)",
            "UPDATE t SET a = a + 1",
            "UPDATE t SET b = 9",
            "UPDATE t SET a = 0",
        ],
        id="update-of-with-when",
    ),
    pytest.param(
        TABLES
        + [
            "CREATE TRIGGER veto BEFORE INSERT ON t BEGIN SELECT RAISE(IGNORE) WHERE NEW.a < 0; END",
            "CREATE TRIGGER gone AFTER DELETE ON t BEGIN INSERT INTO log (who, v) VALUES ('gone', OLD.id); END",
            "INSERT INTO t VALUES (1, 5, 0)",
            "INSERT INTO t VALUES (2, -5, 0)",
            "DELETE FROM t WHERE id = 1",
        ],
        id="raise-ignore-and-delete",
    ),
    pytest.param(
        TABLES
        + [
            "CREATE TRIGGER guard BEFORE INSERT ON t BEGIN SELECT RAISE(ABORT, 'bad row') WHERE NEW.a > 100; END",
            "INSERT INTO t VALUES (1, 5, 0)",
            "INSERT INTO t VALUES (2, 500, 0)",
        ],
        id="raise-abort",
    ),
]


def run(mod, path, statements, isolation_level):
    conn = mod.connect(path, isolation_level=isolation_level)
    outcomes = []
    for sql in statements:
        try:
            conn.execute(sql)
            outcomes.append("ok")
        except mod.Error as e:
            outcomes.append((type(e).__name__, str(e)))
            # The statement's own transaction is gone with it in both.
            conn.rollback()
    conn.commit()
    rows = {
        table: [tuple(r) for r in conn.execute(f"SELECT * FROM {table} ORDER BY 1")]
        for table in ("t", "log")
    }
    conn.close()
    return outcomes, rows


@pytest.mark.parametrize("isolation_level", [None, ""], ids=["autocommit", "implicit-transaction"])
@pytest.mark.parametrize("statements", SCRIPTS)
def test_trigger_scripts_match_sqlite(tmp_path, statements, isolation_level):
    ours = run(orvane, str(tmp_path / "db.orvane"), statements, isolation_level)
    want = run(sqlite3, str(tmp_path / "db.sqlite"), statements, isolation_level)
    assert ours[1] == want[1]
    assert [o if o == "ok" else o[1] for o in ours[0]] == [o if o == "ok" else o[1] for o in want[0]]


DEPENDENTS = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
    "CREATE TABLE log (n INTEGER PRIMARY KEY, who TEXT, v INTEGER, w INTEGER)",
    "CREATE TRIGGER tr AFTER INSERT ON t WHEN (NEW.a > 0) "
    "BEGIN INSERT INTO log (who, v) VALUES ('ins', NEW.a); UPDATE t SET b = a * 2 WHERE id = NEW.id; END",
    "CREATE TRIGGER tw AFTER UPDATE ON log BEGIN UPDATE t SET a = a + 1 WHERE id = 1; END",
    "CREATE VIEW v AS SELECT id, a FROM t WHERE a > 1",
    "INSERT INTO t VALUES (1, 1, 0)",
]


@pytest.mark.parametrize("renames, later", [
    (["ALTER TABLE t RENAME COLUMN a TO a2"], ["INSERT INTO t VALUES (2, 5, 0)", "UPDATE log SET w = 1"]),
    (["ALTER TABLE t RENAME TO t2"], ["INSERT INTO t2 VALUES (2, 5, 0)", "UPDATE log SET w = 1"]),
    (["ALTER TABLE t RENAME COLUMN a TO a2", "ALTER TABLE t RENAME TO t2"],
     ["INSERT INTO t2 VALUES (2, 5, 0)", "UPDATE log SET w = 1"]),
], ids=["column", "table", "both"])
def test_renames_follow_into_trigger_texts_and_views(tmp_path, renames, later):
    # The rename reaches the trigger bodies, their WHEN and the view, as in
    # sqlite3, also after the connection is opened again.
    path = str(tmp_path / "dep.orvane")
    ours = orvane.connect(path, isolation_level=None)
    theirs = sqlite3.connect(":memory:", isolation_level=None)
    for sql in DEPENDENTS + renames:
        ours.execute(sql)
        theirs.execute(sql)
    table = "t2" if "t2" in renames[-1] else "t"
    checks = [f"SELECT * FROM {table} ORDER BY id", "SELECT * FROM log ORDER BY n", "SELECT * FROM v ORDER BY id"]
    for reopen in (False, True):
        if reopen:
            ours.close()
            ours = orvane.connect(path, isolation_level=None)
        for sql in later:
            ours.execute(sql)
            theirs.execute(sql)
        for sql in checks:
            assert ours.execute(sql).fetchall() == theirs.execute(sql).fetchall(), sql
        later = [s.replace("(2,", "(3,") for s in later]


@pytest.mark.parametrize("drop", ["a", "b"])
def test_drop_column_a_trigger_or_view_names_is_refused(tmp_path, drop):
    ours = orvane.connect(str(tmp_path / "drop.orvane"), isolation_level=None)
    for sql in DEPENDENTS:
        ours.execute(sql)
    if drop == "a":
        # Named by the WHEN, the bodies and the view.
        with pytest.raises(orvane.Error, match="cannot drop column `a` of `t`"):
            ours.execute("ALTER TABLE t DROP COLUMN a")
        ours.execute("DROP TRIGGER tr")
        ours.execute("DROP TRIGGER tw")
        with pytest.raises(orvane.Error, match="view `v` names it"):
            ours.execute("ALTER TABLE t DROP COLUMN a")
        ours.execute("DROP VIEW v")
    else:
        with pytest.raises(orvane.Error, match="trigger `tr` names it"):
            ours.execute("ALTER TABLE t DROP COLUMN b")
        ours.execute("DROP TRIGGER tr")
    ours.execute(f"ALTER TABLE t DROP COLUMN {drop}")
    assert len(ours.execute("SELECT * FROM t").fetchone()) == 2

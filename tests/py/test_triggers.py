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

"""Transaction decisions of a DB-API connection over a recording engine.

Each case runs steps and checks what reached the engine, each step's
outcome and `in_transaction` after it; sqlite3 is the oracle for
`in_transaction` where the behaviour is shared.
"""
import sqlite3

import pytest

import orvane._native as native

# (isolation_level, steps, engine log, in_transaction after each step)
CASES = [
    pytest.param(
        "",
        [("exec", "INSERT INTO t VALUES (1)"), ("exec", "UPDATE t SET v = 2"), ("commit",)],
        ["begin", "run INSERT INTO t VALUES (1)", "run UPDATE t SET v = 2", "commit"],
        [True, True, False],
        id="implicit-transaction-on-first-write",
    ),
    pytest.param(
        "",
        [("exec", "-- why\nINSERT INTO t VALUES (1)"), ("rollback",)],
        ["begin", "run -- why\nINSERT INTO t VALUES (1)", "rollback"],
        [True, False],
        id="comment-before-insert-still-opens",
    ),
    pytest.param(
        "",
        [("exec", "WITH x AS (SELECT 1) DELETE FROM t"), ("exec", "ROLLBACK")],
        ["begin", "run WITH x AS (SELECT 1) DELETE FROM t", "rollback"],
        [True, False],
        id="with-before-delete-opens",
    ),
    pytest.param(
        "",
        [("exec", "REPLACE INTO t VALUES (1)"), ("exec", "COMMIT")],
        ["begin", "run REPLACE INTO t VALUES (1)", "commit"],
        [True, False],
        id="replace-opens",
    ),
    pytest.param(
        "",
        [("exec", "SELECT 1"), ("exec", "CREATE TABLE u (a)")],
        ["run SELECT 1", "run CREATE TABLE u (a)"],
        [False, False],
        id="reads-and-ddl-run-on-their-own",
    ),
    pytest.param(
        None,
        [("exec", "INSERT INTO t VALUES (1)")],
        ["run INSERT INTO t VALUES (1)"],
        [False],
        id="autocommit-opens-nothing",
    ),
    pytest.param(
        None,
        [("exec", "BEGIN"), ("exec", "INSERT INTO t VALUES (1)"), ("commit",)],
        ["begin", "run INSERT INTO t VALUES (1)", "commit"],
        [True, True, False],
        id="explicit-begin-in-autocommit-ends-by-commit",
    ),
    pytest.param(
        "",
        [
            ("exec", "SAVEPOINT a"),
            ("exec", "INSERT INTO t VALUES (1)"),
            ("exec", "ROLLBACK TRANSACTION TO a"),
            ("exec", "ROLLBACK TO SAVEPOINT a"),
            ("exec", "RELEASE a"),
            ("commit",),
        ],
        [
            "begin",
            "run SAVEPOINT a",
            "run INSERT INTO t VALUES (1)",
            "run ROLLBACK TRANSACTION TO a",
            "run ROLLBACK TO SAVEPOINT a",
            "run RELEASE a",
            "commit",
        ],
        # Releasing the savepoint that opened the transaction commits it.
        [True, True, True, True, False, False],
        id="rollback-to-savepoint-stays-inside",
    ),
    pytest.param(
        "",
        [("exec", "END"), ("commit",), ("rollback",)],
        [],
        [False, False, False],
        id="ending-nothing-is-quiet",
    ),
    pytest.param(
        "",
        [("exec", "INSERT INTO t VALUES (1)"), ("exec", "FAIL here"), ("commit",)],
        ["begin", "run INSERT INTO t VALUES (1)", "run FAIL here", "commit"],
        [True, True, False],
        id="failed-statement-keeps-transaction",
    ),
    pytest.param(
        "",
        [("exec", "INSERT INTO t VALUES (1)"), ("close",), ("close",)],
        ["begin", "run INSERT INTO t VALUES (1)", "rollback"],
        [True, False, False],
        id="close-discards",
    ),
]


@pytest.mark.parametrize("level,steps,log,in_txn", CASES)
def test_transaction_routing(level, steps, log, in_txn):
    results, got_log, _ = native._dbapi_trial(level, steps)
    assert got_log == log
    assert [t for _, t in results] == in_txn


# (steps, outcome of the last step)
ERRORS = [
    ([("exec", "BEGIN"), ("exec", "BEGIN")], "OperationalError: cannot start a transaction within a transaction"),
    ([("close",), ("exec", "SELECT 1")], "ProgrammingError: transaction is already closed (committed or rolled back)"),
    ([("close",), ("commit",)], "ProgrammingError: transaction is already closed (committed or rolled back)"),
    ([("close",), ("rollback",)], "ProgrammingError: transaction is already closed (committed or rolled back)"),
    ([("exec", "FAIL x")], "ProgrammingError: "),
]


@pytest.mark.parametrize("steps,outcome", ERRORS)
def test_misuse_errors(steps, outcome):
    results, _, _ = native._dbapi_trial("", steps)
    assert results[-1][0].startswith(outcome)


def test_sqlite3_agrees_on_in_transaction():
    # Same script through sqlite3: in_transaction after each step.
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (v)")
    conn.commit()
    seen = []
    for sql in ["INSERT INTO t VALUES (1)", "SAVEPOINT a", "ROLLBACK TO a", "COMMIT", "SELECT 1"]:
        conn.execute(sql)
        seen.append(conn.in_transaction)
    results, _, _ = native._dbapi_trial(
        "", [("exec", s) for s in ["INSERT INTO t VALUES (1)", "SAVEPOINT a", "ROLLBACK TO a", "COMMIT", "SELECT 1"]]
    )
    assert [t for _, t in results] == seen


# (assigned level, accepted)
LEVELS = [("", True), ("DEFERRED", True), ("immediate", True), ("Exclusive", True), (None, True),
          ("serializable", False), ('"q\\', False)]


@pytest.mark.parametrize("level,accepted", LEVELS)
def test_isolation_level_assignment(level, accepted):
    results, log, now = native._dbapi_trial("", [("exec", "INSERT INTO t VALUES (1)"), ("level", level)])
    outcome, in_txn = results[-1]
    if accepted:
        assert outcome == "ok" and now == level
        assert log[-1] == "commit" and in_txn is False
    else:
        # A refused level changes nothing: the old level stays and the
        # transaction's uncommitted work is neither committed nor lost.
        assert outcome.startswith(
            "ProgrammingError: isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE' — got \""
        )
        assert now == "" and in_txn is True and "commit" not in log


TRACE_SCRIPT = """
import orvane._native as native
native._dbapi_trial("", [("exec", "SELECT 1"), ("exec", "INSERT INTO t VALUES (1)"),
                         ("exec", "SAVEPOINT s"), ("exec", "COMMIT"), ("exec", "SELECT 2")])
"""


@pytest.mark.parametrize("env,expected", [
    ({"ORVANE_DBAPI_TRACE": ""}, "[dbapi->session] INSERT INTO t VALUES (1)\n[dbapi->session] SAVEPOINT s\n"),
    ({}, ""),
])
def test_statements_inside_a_transaction_are_traced_when_asked(env, expected):
    import os
    import subprocess
    import sys

    child_env = {k: v for k, v in os.environ.items() if k != "ORVANE_DBAPI_TRACE"}
    child_env.update(env)
    out = subprocess.run([sys.executable, "-c", TRACE_SCRIPT], env=child_env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr == expected


# Scripts whose in_transaction after each statement sqlite3 decides: a
# RELEASE of the savepoint that opened the transaction commits it; inside a
# transaction BEGIN or a write opened, it does not.
SAVEPOINT_SCRIPTS = [
    pytest.param(None, ["SAVEPOINT a", "INSERT INTO t VALUES (1)", "RELEASE a", "SELECT 1"], id="release-outermost"),
    pytest.param("", ["SAVEPOINT a", "SAVEPOINT b", "RELEASE b", "RELEASE SAVEPOINT a"], id="nested-then-outermost"),
    pytest.param("", ["SAVEPOINT a", "SAVEPOINT b", "RELEASE a"], id="release-outer-drops-inner"),
    pytest.param("", ["SAVEPOINT a", "SAVEPOINT a", "RELEASE a", "RELEASE a"], id="same-name-twice"),
    pytest.param("", ["SAVEPOINT a", "ROLLBACK TO a", "RELEASE a"], id="rollback-to-then-release"),
    pytest.param("", ["BEGIN", "SAVEPOINT a", "RELEASE a"], id="inside-begin-stays-open"),
    pytest.param("", ["INSERT INTO t VALUES (1)", "SAVEPOINT a", "RELEASE a"], id="inside-implicit-stays-open"),
    pytest.param("", ["SAVEPOINT a", "RELEASE a", "SAVEPOINT b", "RELEASE b"], id="again-after-commit"),
]


@pytest.mark.parametrize("level,script", SAVEPOINT_SCRIPTS)
def test_release_of_outermost_savepoint_commits_as_sqlite3_does(level, script):
    conn = sqlite3.connect(":memory:", isolation_level=level)
    conn.execute("CREATE TABLE t (v)")
    expected = []
    for sql in script:
        conn.execute(sql)
        expected.append(conn.in_transaction)
    results, log, _ = native._dbapi_trial(level, [("exec", s) for s in script])
    assert [t for _, t in results] == expected
    assert all(outcome == "ok" for outcome, _ in results)
    # Every transaction that ended did so by committing.
    ended = sum(1 for before, after in zip([False] + expected, expected) if before and not after)
    assert log.count("commit") == ended and "rollback" not in log


@pytest.mark.parametrize("how", ["execute", "executescript"])
def test_released_savepoint_work_survives_close(tmp_path, how):
    import orvane

    path = str(tmp_path / "sp.orvane")
    conn = orvane.connect(path)
    conn.execute("CREATE TABLE t (v INTEGER)")
    script = ["SAVEPOINT sp", "INSERT INTO t VALUES (1)", "RELEASE sp"]
    if how == "execute":
        for sql in script:
            conn.execute(sql)
    else:
        conn.executescript(";\n".join(script) + ";")
    assert conn.in_transaction is False
    conn.close()
    again = orvane.connect(path)
    assert again.execute("SELECT v FROM t").fetchall() == [(1,)]
    again.close()

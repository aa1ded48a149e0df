"""Routing decisions of the DB-API layer, checked without running statements.

Whether a statement writes rows decides if it opens the implicit
transaction; Python's sqlite3 is the oracle: on a small fixture, a
statement writes rows exactly when it changes the database's row count.
"""
import sqlite3

import pytest

import orvane._native as native

# (statement, action)
CONTROL = [
    ("BEGIN", "begin"),
    ("begin immediate transaction", "begin"),
    ("  BEGIN ;; ", "begin"),
    ("COMMIT", "commit"),
    ("end transaction", "commit"),
    ("END", "commit"),
    ("ROLLBACK", "rollback"),
    ("rollback transaction;", "rollback"),
    ("ROLLBACK TO sp", "engine"),
    ("ROLLBACK TO SAVEPOINT sp", "engine"),
    ("ROLLBACK TRANSACTION TO sp", "engine"),
    ("rollback transaction to savepoint sp", "engine"),
    ("SAVEPOINT sp", "savepoint"),
    ("RELEASE sp", "release"),
    ("PRAGMA table_info(t)", "pragma"),
    ("-- note\nPRAGMA foreign_keys", "pragma"),
    ("SELECT name FROM sqlite_master", "sqlite_master"),
    ("select * from SQLITE_SCHEMA where type = 'table'", "sqlite_master"),
    ("SELECT 1", "engine"),
    ("/* c */ COMMIT", "commit"),
    ("", "engine"),
    ("   ", "engine"),
    ("-- only a comment", "engine"),
    ("CREATE TABLE t (a)", "engine"),
    ("'unterminated", "engine"),
]


@pytest.mark.parametrize("sql,action", CONTROL)
def test_control_statements_route_by_their_first_word(sql, action):
    assert native._route(sql)[0] == action


FIXTURE = """
CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
INSERT INTO t (id, v) VALUES (1, 10), (2, 20);
"""

# Statements run on the fixture; each that writes rows changes at least one.
WRITES = [
    "INSERT INTO t (id, v) VALUES (3, 30)",
    "insert into t (id, v) values (3, 30)",
    "-- leading comment\nINSERT INTO t (id, v) VALUES (3, 30)",
    "/* block */ /* two */ UPDATE t SET v = 0",
    "\n\t  DELETE FROM t WHERE id = 1",
    "REPLACE INTO t (id, v) VALUES (1, 11)",
    "replace into t (id, v) values (3, 33)",
    "WITH n(x) AS (SELECT 3) INSERT INTO t (id, v) SELECT x, x FROM n",
    "WITH a AS (SELECT 1 AS i), b AS (SELECT (i) FROM a) UPDATE t SET v = 1 WHERE id IN (SELECT i FROM a)",
    "with recursive d(k) as (select 1) delete from t where id in (select k from d)",
    "WITH u AS (SELECT 1 AS k) INSERT INTO t (id, v) VALUES (9, 9)",
    "SELECT * FROM t",
    "WITH s AS (SELECT 1) SELECT * FROM s",
    "CREATE TABLE u (a)",
    "SELECT 'INSERT INTO t VALUES (4, 4)'",
    "EXPLAIN SELECT 1",
    "insertx",
    "PRAGMA user_version",
]


def _sqlite_writes_rows(sql):
    conn = sqlite3.connect(":memory:", isolation_level=None)
    conn.executescript(FIXTURE)
    before = conn.total_changes
    conn.execute(sql)
    changed = conn.total_changes != before
    conn.close()
    return changed


@pytest.mark.parametrize("sql", WRITES)
def test_row_writing_statements_are_recognised_by_kind(sql):
    if sql == "insertx":
        assert native._route(sql)[1] is False
        return
    assert native._route(sql)[1] is _sqlite_writes_rows(sql)


def test_implicit_transaction_statements_agree_with_sqlite3_where_it_reads_the_verb():
    # sqlite3 opens its implicit transaction for the verbs it recognises after
    # comments; every one of those must be recognised here too.
    for sql in WRITES[:7]:
        conn = sqlite3.connect(":memory:")
        conn.executescript(FIXTURE)
        conn.execute(sql)
        assert conn.in_transaction, sql
        assert native._route(sql)[1], sql
        conn.close()

"""PRAGMA statements and sqlite_master reads on a native connection, answered
from its catalog: the rows sqlite3 gives on the same schema, the cursor's
shape for emulated answers, kept settings, refusals, and statements handed
on to the engine."""
import sqlite3

import pytest

import orvane
import orvane._native as native

SCHEMA = [
    "CREATE TABLE t(a INTEGER NOT NULL PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL UNIQUE, d, "
    "UNIQUE (b, d))",
    "CREATE INDEX ib ON t(b, c)",
    "CREATE TABLE p(id INTEGER NOT NULL PRIMARY KEY, u TEXT UNIQUE)",
    "CREATE TABLE c(k INTEGER NOT NULL PRIMARY KEY, a INTEGER REFERENCES p, b TEXT REFERENCES p(u))",
    "CREATE VIEW v AS SELECT a FROM t",
    "INSERT INTO p VALUES (1, 'x')",
    "INSERT INTO c VALUES (1, 1, 'x')",
    "INSERT INTO c VALUES (2, 5, 'x')",
    "INSERT INTO c VALUES (3, NULL, 'q')",
]

@pytest.fixture
def conn(tmp_path):
    c = orvane.connect(str(tmp_path / "c.orvane"))
    for statement in SCHEMA:
        c.execute(statement)
    c.commit()
    return c


@pytest.fixture
def oracle():
    c = sqlite3.connect(":memory:")
    for s in SCHEMA:
        c.execute(s)
    return c


def names(cur):
    return None if cur.description is None else [d[0] for d in cur.description]


@pytest.mark.parametrize("sql", [
    "PRAGMA table_info(t)",
    "PRAGMA table_info('C')",
    "PRAGMA index_info(ib)",
    "PRAGMA index_info(sqlite_autoindex_t_2)",
    "PRAGMA foreign_key_list(c)",
    "PRAGMA foreign_key_check(c)",
    "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name",
    "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 't' ORDER BY name DESC LIMIT 2",
    "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view')",
])
def test_answers_match_sqlite(conn, oracle, sql):
    ours = conn.execute(sql)
    theirs = oracle.execute(sql)
    assert ours.fetchall() == theirs.fetchall()
    assert names(ours) == names(theirs)


def test_index_list_holds_sqlite_entries(conn, oracle):
    # SQLite lists the newest index first; the catalog keeps its own order.
    ours = sorted(r[1:] for r in conn.execute("PRAGMA index_list(t)"))
    theirs = sorted(r[1:] for r in oracle.execute("PRAGMA index_list(t)"))
    assert ours == theirs


def test_cursor_shape_of_pragma_answers(conn):
    conn.row_factory = native.Row
    cur = conn.cursor()
    cur.execute("PRAGMA page_size = 8192")
    assert (cur.description, cur.rowcount, cur.fetchall()) == (None, -1, [])
    cur.execute("-- a comment first\nPRAGMA Page_Size;")
    assert names(cur) == ["page_size"] and cur.rowcount == -1
    assert cur.fetchall() == [(4096,)]
    rows = cur.execute("PRAGMA table_info(p)").fetchall()
    assert [type(r) for r in rows] == [tuple, tuple]
    assert rows[1] == (1, "u", "TEXT", 0, None, 0)
    cur.execute("PRAGMA journal_mode = DELETE")
    assert cur.fetchall() == [("wal",)]
    cur.execute("PRAGMA table_info(missing)")
    assert names(cur) == ["cid", "name", "type", "notnull", "dflt_value", "pk"] and cur.fetchall() == []
    # sqlite_master rows are ordinary rows: the row factory applies.
    row = cur.execute("SELECT name, sql FROM sqlite_master WHERE name = 'v'").fetchone()
    assert isinstance(row, native.Row) and row["sql"] == "SELECT a FROM t"


def test_kept_settings_follow_the_transaction(conn):
    assert conn.execute("PRAGMA user_version").fetchall() == [(0,)]
    assert conn.execute("PRAGMA user_version = 7").fetchall() == []
    assert conn.execute("PRAGMA user_version").fetchall() == [(7,)]
    conn.execute("INSERT INTO p VALUES (9, 'n')")
    assert conn.in_transaction
    conn.execute("PRAGMA user_version = 8")
    assert conn.execute("PRAGMA user_version").fetchall() == [(8,)]
    conn.rollback()
    assert conn.execute("PRAGMA user_version").fetchall() == [(7,)]
    assert conn.execute("PRAGMA foreign_keys").fetchall() == [(0,)]
    # The engine's own table stays out of every listing.
    assert conn.execute("PRAGMA table_list").fetchall() == [
        ("main", n, "table", k, 0, 0) for n, k in (("t", 4), ("p", 2), ("c", 3))]


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT name FROM sqlite_master WHERE type = 'table' OR type = 'view'", (),
     "unsupported sqlite_master operand `'table' OR type = 'view'` — refused by name"),
    ("SELECT name FROM sqlite_master WHERE name = ?", (5,), "sqlite_master comparison needs a TEXT parameter"),
    ("SELECT * FROM sqlite_master, t", (), "unsupported text after sqlite_master `, t` — refused by name"),
    ("SELECT name FROM sqlite_master ORDER BY tbl_name", (),
     "sqlite_master ORDER BY supports `name` only — refused by name"),
    ("SELECT name AS n FROM sqlite_master", (), "unknown sqlite_master column `name as n` — refused by name"),
])
def test_refusals_are_programming_errors(conn, sql, params, message):
    with pytest.raises(native.ProgrammingError) as caught:
        conn.execute(sql, params)
    assert str(caught.value) == message


def test_parameters_and_declined_statements(conn):
    rows = conn.execute("SELECT name FROM sqlite_master WHERE type = ? AND name = $1", ("table",)).fetchall()
    assert rows == []
    assert conn.execute("SELECT tbl_name FROM sqlite_master WHERE name = ?", ("ib",)).fetchall() == [("t",)]
    # Statements that do not read the schema table run as usual.
    assert conn.execute("SELECT 'sqlite_master'").fetchall() == [("sqlite_master",)]
    # The "main." qualifier is resolved by routing; the schema table is still not a table.
    with pytest.raises(orvane.OperationalError, match="unknown table `sqlite_master`"):
        conn.execute("SELECT * FROM main.sqlite_master")


def test_answers_inside_a_transaction_see_its_schema(conn):
    conn.execute("BEGIN")
    conn.execute("CREATE TABLE fresh(a INTEGER NOT NULL PRIMARY KEY, b TEXT)")
    assert conn.execute("PRAGMA table_info(fresh)").fetchall() == [
        (0, "a", "INTEGER", 1, None, 1), (1, "b", "TEXT", 0, None, 0)]
    assert conn.execute("SELECT name FROM sqlite_master WHERE name = 'fresh'").fetchall() == [("fresh",)]
    conn.rollback()
    assert conn.execute("PRAGMA table_info(fresh)").fetchall() == []
    assert conn.execute("SELECT name FROM sqlite_master WHERE name = 'fresh'").fetchall() == []


@pytest.mark.parametrize("protect", ["c", "p"])
def test_foreign_key_check_refuses_where_policies_hide_rows(conn, oracle, protect):
    # Unprotected, the check answers as sqlite3 does; once a policy may hide
    # child or parent rows it would report rows (and parent keys by their
    # absence) that a SELECT of the same connection cannot see.
    conn.execute(f"CREATE POLICY only_first ON {protect} USING ({'k' if protect == 'c' else 'id'} = 1)")
    conn.execute(f"ALTER TABLE {protect} ENABLE ROW LEVEL SECURITY")
    conn.commit()
    assert conn.execute("PRAGMA foreign_key_check(t)").fetchall() == []
    for sql in ("PRAGMA foreign_key_check", "PRAGMA foreign_key_check(c)"):
        with pytest.raises(orvane.Error) as caught:
            conn.execute(sql).fetchall()
        assert f"row-level security on `{protect}`" in str(caught.value)
    conn.execute(f"ALTER TABLE {protect} DISABLE ROW LEVEL SECURITY")
    conn.commit()
    sql = "PRAGMA foreign_key_check(c)"
    assert conn.execute(sql).fetchall() == oracle.execute(sql).fetchall()

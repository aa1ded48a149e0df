"""A SQLite `.db` file opened by `orvane.connect`: reads merge the file with a
delta database beside it, writes wait in the connection's transaction, and
`commit()` writes them into the file through the system libsqlite3.

Python's sqlite3 is the oracle: the same statements run on a copy must leave
the same rows, and the file must stay sound for every SQLite client.
"""
import hashlib
import multiprocessing
import os
import random
import shutil
import sqlite3
import threading

import pytest

import orvane
from full_disk import database_room
from sqlite_files import drop_delta_files, make_file, opened_with_copy  # noqa: F401 (an autouse fixture)


FIXTURE = """
CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT UNIQUE,
                   age INTEGER CHECK (age >= 0));
CREATE TABLE notes(body TEXT, owner INTEGER);
CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
INSERT INTO users VALUES (1, 'ann', 'a@x', 30), (2, 'bob', 'b@x', 41), (3, 'cy', NULL, 7);
INSERT INTO notes VALUES ('hello', 1), ('world', 2), (printf('%.*c', 9000, 'z'), 3);
INSERT INTO kv VALUES ('alpha', 1), ('beta', x'00ff'), ('gamma', 2.5);
"""


def make(path, script=FIXTURE):
    make_file(path, script)


def run_on_both(ours, peer, statements):
    """Each statement on our connection, then on sqlite3's."""
    for sql in statements:
        ours.execute(sql)
        peer.execute(sql)


def commit_both_and_compare(ours, peer, path, peer_path):
    ours.commit()
    peer.commit()
    ours.close()
    peer.close()
    assert all_rows(path) == all_rows(peer_path)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def all_rows(path):
    con = sqlite3.connect(path)
    try:
        names = [n for (n,) in con.execute(
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "AND name NOT LIKE '_orvane_%' ORDER BY name")]
        out = {n: sorted(con.execute('SELECT * FROM "%s"' % n.replace('"', '""')).fetchall(), key=repr)
               for n in names}
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        return out
    finally:
        con.close()


SCRIPT = [
    ("INSERT INTO users VALUES (?, ?, ?, ?)", (4, "dee", "d@x", 22)),
    ("UPDATE users SET name = upper(name) WHERE age > ?", (25,)),
    ("DELETE FROM users WHERE id = ?", (3,)),
    ("INSERT INTO notes(body, owner) VALUES (?, ?)", ("x" * 5000, 4)),
    ("UPDATE notes SET body = 'HELLO' WHERE owner = 1", ()),
    ("DELETE FROM notes WHERE owner = 2", ()),
    ("INSERT INTO kv VALUES (?, ?)", ("delta", None)),
    ("UPDATE kv SET v = 'B' WHERE k = 'beta'", ()),
    ("DELETE FROM kv WHERE k = 'alpha'", ()),
    ("INSERT INTO users(name, email, age) VALUES ('eve', 'e@x', 5)", ()),
]


def test_changes_committed_through_the_overlay_equal_sqlite3s(tmp_path):
    base, copy = str(tmp_path / "app.db"), str(tmp_path / "copy.db")
    make(base)
    shutil.copy(base, copy)
    con = orvane.connect(base)
    oracle = sqlite3.connect(copy)
    for sql, params in SCRIPT:
        con.execute(sql, params)
        oracle.execute(sql, params)
    join = "SELECT u.name, n.owner FROM users u JOIN notes n ON n.owner = u.id ORDER BY u.id, n.owner"
    assert con.execute(join).fetchall() == oracle.execute(join).fetchall()
    con.commit()
    oracle.commit()
    oracle.close()
    assert all_rows(base) == all_rows(copy)
    # The overlay reads back what the file now holds.
    for table in ("users", "notes", "kv"):
        assert sorted(con.execute(f"SELECT * FROM {table}").fetchall(), key=repr) == all_rows(base)[table]
    con.close()


def opened_with_one_insert(tmp_path):
    """A fresh fixture file, its digest, and a connection that inserted a user."""
    base = str(tmp_path / "app.db")
    make(base)
    before = digest(base)
    con = orvane.connect(base)
    con.execute("INSERT INTO users VALUES (9, 'zed', 'z@x', 1)")
    return base, before, con


def test_rollback_and_close_discard_and_touch_nothing(tmp_path):
    base, before, con = opened_with_one_insert(tmp_path)
    assert con.execute("SELECT count(*) FROM users").fetchone() == (4,)
    con.rollback()
    assert con.execute("SELECT count(*) FROM users").fetchone() == (3,)
    con.execute("DELETE FROM users")
    con.close()
    assert digest(base) == before
    again = orvane.connect(base)
    assert again.execute("SELECT count(*) FROM users").fetchone() == (3,)
    again.close()
    assert digest(base) == before


@pytest.mark.parametrize("sql", [
    "INSERT INTO users VALUES (1, 'dup', 'q@x', 1)",        # primary key held by a base row
    "INSERT INTO users VALUES (8, 'q', 'a@x', 1)",          # UNIQUE column
    "INSERT INTO users VALUES (8, NULL, 'q@x', 1)",         # NOT NULL
    "INSERT INTO users VALUES (8, 'q', 'q@x', -1)",         # CHECK
    "UPDATE users SET email = 'b@x' WHERE id = 1",          # UNIQUE on update
    "INSERT INTO kv VALUES ('beta', 0)",                     # WITHOUT ROWID key
])
def test_base_constraints_are_checked_on_the_merged_view(tmp_path, sql):
    base = str(tmp_path / "app.db")
    make(base)
    before = digest(base)
    con = orvane.connect(base)
    with pytest.raises(orvane.IntegrityError):
        con.execute(sql)
    # The failed statement left nothing behind: the commit writes nothing.
    con.commit()
    con.close()
    assert digest(base) == before


# Faults of a push by INSERT OR REPLACE and unquoted names: each row says
# what sqlite3 must see after the overlay's changes were committed (or, for
# None, that the commit is refused and the base keeps its rows).
PUSH_CASES = [
    ("text key of a rowid table",
     "CREATE TABLE t(a TEXT PRIMARY KEY, b); INSERT INTO t VALUES ('k', 1);",
     ["INSERT INTO t VALUES ('k', 2)"], "statement", [("k", 1)]),
    ("unique index under NOCASE",
     "CREATE TABLE t(a TEXT, b); CREATE UNIQUE INDEX ta ON t(a COLLATE NOCASE); INSERT INTO t VALUES ('k', 1);",
     ["INSERT INTO t VALUES ('K', 2)"], "statement", [("k", 1)]),
    ("unique expression index",
     "CREATE TABLE t(a TEXT, b); CREATE UNIQUE INDEX ta ON t(lower(a)); INSERT INTO t VALUES ('k', 1);",
     ["INSERT INTO t VALUES ('K', 2)"], "commit", [("k", 1)]),
    ("quoted key column",
     'CREATE TABLE t([id" = ?1 OR 1=1 --] INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 1), (2, 2), (3, 3);',
     ["DELETE FROM t WHERE b = 2"], None, [(1, 1), (3, 3)]),
    ("quoted table and column",
     'CREATE TABLE [a"b]([c"d] INTEGER PRIMARY KEY, [e""f]); INSERT INTO [a"b] VALUES (1, 1);',
     ['UPDATE "a""b" SET "e""""f" = 5', 'INSERT INTO "a""b" VALUES (2, 2)'], None, [(1, 5), (2, 2)]),
]


@pytest.mark.parametrize("name,script,statements,refused_at,want", PUSH_CASES, ids=[c[0] for c in PUSH_CASES])
def test_push_keeps_every_base_constraint_and_quotes_names(tmp_path, name, script, statements, refused_at, want):
    base = str(tmp_path / "p.db")
    make(base, script)
    con = orvane.connect(base)
    if refused_at == "statement":
        with pytest.raises(orvane.IntegrityError):
            for sql in statements:
                con.execute(sql)
        con.commit()
    else:
        for sql in statements:
            con.execute(sql)
        if refused_at == "commit":
            with pytest.raises(orvane.Error, match="UNIQUE constraint failed"):
                con.commit()
            # The transaction is kept: its rows are still seen, then dropped.
            assert con.in_transaction
            con.rollback()
        else:
            con.commit()
    con.close()
    table = [n for n in all_rows(base)][0]
    assert all_rows(base)[table] == want


def test_replaced_base_schema_rebuilds_an_empty_delta(tmp_path):
    base = str(tmp_path / "r.db")
    make(base, "CREATE TABLE t(a TEXT PRIMARY KEY, b); INSERT INTO t VALUES ('w', 0);")
    orvane.connect(base).close()
    con = sqlite3.connect(base)
    con.executescript("DROP TABLE t; CREATE TABLE t(id INTEGER PRIMARY KEY, a, b);")
    con.close()
    ov = orvane.connect(base)
    ov.execute("INSERT INTO t VALUES (1, 'x', 5)")
    ov.execute("INSERT INTO t VALUES (2, 'y', 5)")
    assert ov.execute("SELECT * FROM t ORDER BY id").fetchall() == [(1, "x", 5), (2, "y", 5)]
    ov.commit()
    ov.close()
    assert all_rows(base)["t"] == [(1, "x", 5), (2, "y", 5)]


@pytest.mark.parametrize("sql,error", [
    ("CREATE TABLE x(a); DELETE FROM users", orvane.ProgrammingError),
    ("CREATE TABLE x(a) garbage", orvane.OperationalError),
    ("CREATE TABLE users(a)", orvane.OperationalError),
])
def test_ddl_runs_one_statement_and_a_failure_changes_nothing(tmp_path, sql, error):
    base = str(tmp_path / "d.db")
    make(base)
    before = all_rows(base)
    con = orvane.connect(base)
    with pytest.raises(error):
        con.execute(sql)
    assert all_rows(base) == before
    # The connection goes on as it was.
    con.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    con.commit()
    assert con.execute("SELECT count(*) FROM users").fetchone() == (4,)
    con.close()


def test_ddl_is_seen_by_a_new_connection(tmp_path):
    base = str(tmp_path / "d.db")
    make(base)
    con = orvane.connect(base)
    con.execute("CREATE TABLE extra(a INTEGER PRIMARY KEY, b TEXT)  ; -- done")
    con.execute("INSERT INTO extra VALUES (1, 'x')")
    con.commit()
    con.close()
    again = orvane.connect(base)
    assert again.execute("SELECT * FROM extra").fetchall() == [(1, "x")]
    again.close()
    assert all_rows(base)["extra"] == [(1, "x")]


def test_connect_adds_nothing_to_a_file(tmp_path):
    made = str(tmp_path / "made.db")
    make(made)
    before = digest(made)
    orvane.connect(made).execute("SELECT * FROM users").fetchall()
    assert digest(made) == before
    for name, content in (("missing.db", None), ("empty.db", b"")):
        path = tmp_path / name
        if content is not None:
            path.write_bytes(content)
        con = orvane.connect(str(path))
        con.close()
        check = sqlite3.connect(str(path))
        assert check.execute("SELECT count(*) FROM sqlite_schema").fetchone() == (0,)
        assert check.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        check.close()


def test_the_file_is_the_one_named_at_connect(tmp_path, monkeypatch):
    # Made by its absolute name: a library built to read URIs would take
    # "file:u.db" for u.db.
    make(str(tmp_path / "file:u.db"))
    monkeypatch.chdir(tmp_path)
    con = orvane.connect("file:u.db")
    monkeypatch.chdir("/")
    con.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    con.commit()
    con.close()
    assert not (tmp_path / "u.db").exists()
    assert len(all_rows(str(tmp_path / "file:u.db"))["users"]) == 4


def test_autocommit_writes_the_file_at_once(tmp_path):
    base = str(tmp_path / "a.db")
    make(base)
    con = orvane.connect(base, isolation_level=None)
    con.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    assert len(all_rows(base)["users"]) == 4
    with pytest.raises(orvane.IntegrityError):
        con.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    con.close()
    assert len(all_rows(base)["users"]) == 4


def test_two_connections_of_one_process_both_commit(tmp_path):
    base = str(tmp_path / "two.db")
    make(base)
    a, b = orvane.connect(base), orvane.connect(base)
    a.execute("INSERT INTO users VALUES (10, 'a', 'a10@x', 1)")
    a.commit()
    assert b.execute("SELECT name FROM users WHERE id = 10").fetchone() == ("a",)
    b.execute("INSERT INTO users VALUES (11, 'b', 'b11@x', 1)")
    b.commit()
    assert a.execute("SELECT count(*) FROM users").fetchone() == (5,)
    a.close()
    b.close()
    assert len(all_rows(base)["users"]) == 5


# A transaction whose rows take UNIQUE values other rows of the file give up
# in the same transaction: each statement passes in sqlite3, so the commit
# must too, whatever order the rows reach the file in.
UNIQUE_HANDOVERS = [
    ("a deleted row's value", ["DELETE FROM t WHERE id = 90", "INSERT INTO t VALUES (0, 90)"]),
    ("an updated row's value", ["UPDATE t SET v = 1000 WHERE id = 90", "UPDATE t SET v = 90 WHERE id = 3"]),
    ("a chain moving up", ["UPDATE t SET v = -v", "UPDATE t SET v = 1 - v"]),
    ("a chain moving down", ["UPDATE t SET v = -v", "UPDATE t SET v = -v - 1"]),
    ("new rows taking freed values",
     ["UPDATE t SET v = v + 500 WHERE id > 50", "INSERT INTO t SELECT id + 200, id + 50 FROM t WHERE id <= 80"]),
    ("two rows swapping values",
     ["UPDATE t SET v = 1000 WHERE id = 2", "UPDATE t SET v = 2 WHERE id = 12", "UPDATE t SET v = 12 WHERE id = 2"]),
    ("three rows in a cycle",
     ["UPDATE t SET v = -v WHERE id IN (5, 6, 7)", "UPDATE t SET v = 6 WHERE id = 5",
      "UPDATE t SET v = 7 WHERE id = 6", "UPDATE t SET v = 5 WHERE id = 7"]),
    ("a replace taking a value, a row swapping into the one given up",
     ["INSERT OR REPLACE INTO t VALUES (2, 12)", "INSERT OR REPLACE INTO t VALUES (12, 1012)",
      "UPDATE t SET v = 2 WHERE id = 12"]),
]


@pytest.mark.parametrize("name,statements", UNIQUE_HANDOVERS, ids=[c[0] for c in UNIQUE_HANDOVERS])
def test_unique_values_handed_over_inside_a_transaction_commit(tmp_path, name, statements):
    script = ("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER UNIQUE);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
              "INSERT INTO t SELECT i, i FROM n;")
    path, oracle = str(tmp_path / "app.db"), str(tmp_path / "oracle.db")
    make(path, script)
    make(oracle, script)
    ours, peer = orvane.connect(path), sqlite3.connect(oracle)
    for sql in statements:
        ours.execute(sql)
        peer.execute(sql)
    commit_both_and_compare(ours, peer, path, oracle)


def _sqlite_writer(path, done):
    con = sqlite3.connect(path, timeout=0.2)
    try:
        con.execute("INSERT INTO users VALUES (50, 'w', 'w@x', 1)")
        con.commit()
        done.put("committed")
    except sqlite3.OperationalError as e:
        done.put(str(e))


def _sqlite_reader(path, started, release):
    con = sqlite3.connect(path)
    con.execute("BEGIN")
    con.execute("SELECT count(*) FROM users").fetchall()
    started.put("reading")
    release.get()
    con.rollback()
    con.close()


def test_other_processes_wait_for_the_overlay_and_it_for_them(tmp_path):
    base = str(tmp_path / "mp.db")
    make(base)
    ctx = multiprocessing.get_context("fork")
    con = orvane.connect(base, timeout=0.3)
    assert con.execute("SELECT count(*) FROM users").fetchone() == (3,)
    # While the overlay is open, a writer of another process cannot commit.
    done = ctx.Queue()
    p = ctx.Process(target=_sqlite_writer, args=(base, done))
    p.start()
    assert done.get(timeout=10) == "database is locked"
    p.join()
    assert con.execute("SELECT count(*) FROM users").fetchone() == (3,)
    # A reader of another process keeps the commit from finishing: the
    # commit fails after the timeout and its transaction is kept.
    started, release = ctx.Queue(), ctx.Queue()
    r = ctx.Process(target=_sqlite_reader, args=(base, started, release))
    r.start()
    assert started.get(timeout=10) == "reading"
    con.execute("INSERT INTO users VALUES (60, 'o', 'o@x', 1)")
    with pytest.raises(orvane.OperationalError, match="database is locked"):
        con.commit()
    assert con.in_transaction
    release.put("go")
    r.join()
    con.commit()
    assert len(all_rows(base)["users"]) == 4
    con.close()


def test_executemany_runs_each_list_as_a_statement_inside_the_transaction(tmp_path):
    # As sqlite3 does: the failing list is undone, the one before it stays.
    base = str(tmp_path / "m.db")
    make(base)
    con = orvane.connect(base)
    con.executemany("INSERT INTO users VALUES (?, ?, ?, ?)", [(20, "p", "p@x", 1), (21, "q", "q@x", 2)])
    with pytest.raises(orvane.IntegrityError):
        con.executemany("INSERT INTO users VALUES (?, ?, ?, ?)", [(22, "r", "r@x", 1), (1, "dup", "d2@x", 1)])
    assert [r for (r,) in con.execute("SELECT id FROM users ORDER BY id")] == [1, 2, 3, 20, 21, 22]
    con.commit()
    con.close()
    assert sorted(r[0] for r in all_rows(base)["users"]) == [1, 2, 3, 20, 21, 22]


@pytest.mark.parametrize("query", [
    "SELECT type, name, tbl_name, sql FROM sqlite_master",
    "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
    "SELECT count(*) FROM sqlite_master",
])
def test_sqlite_master_shows_the_files_own_schema(tmp_path, query):
    base = str(tmp_path / "s.db")
    make(base)
    con = orvane.connect(base)
    con.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    con.commit()  # the commit's own bookkeeping table stays out of sight
    check = sqlite3.connect(base)
    check.execute("CREATE TEMP VIEW visible AS SELECT * FROM sqlite_master WHERE tbl_name NOT LIKE '\\_orvane\\_%' ESCAPE '\\'")
    want = check.execute(query.replace("sqlite_master", "visible").replace("sqlite_schema", "visible")).fetchall()
    check.close()
    assert con.execute(query).fetchall() == want
    con.close()


def _read_fails(path, sql, message):
    conn = orvane.connect(path)
    try:
        with pytest.raises(orvane.OperationalError, match=message):
            conn.execute(sql).fetchall()
    finally:
        conn.close()


def _truncate(path):
    os.truncate(path, os.path.getsize(path) - 4096)


def _wal(path):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("INSERT INTO users VALUES (70, 'w', 'w@x', 1)")
    con.commit()
    # Left open: the -wal file stays beside the base.
    _wal.keep = con


def _hot_journal(path):
    with open(path + "-journal", "wb") as f:
        f.write(bytes.fromhex("d9d505f920a163d7") + bytes(512))


def _virtual(path):
    con = sqlite3.connect(path)
    con.execute("CREATE VIRTUAL TABLE f USING fts5(x)")
    con.commit()
    con.close()


BAD_BASES = [
    ("truncated", _truncate, orvane.OperationalError, "database corrupt"),
    ("wal mode", _wal, orvane.ProgrammingError, "WAL-mode file"),
    ("hot journal", _hot_journal, orvane.ProgrammingError, "hot journal beside"),
    ("virtual table", _virtual, orvane.ProgrammingError, "tables not attachable"),
]


@pytest.mark.parametrize("name,spoil,error,text", BAD_BASES, ids=[c[0] for c in BAD_BASES])
def test_bases_that_cannot_be_opened_are_refused_untouched(tmp_path, name, spoil, error, text):
    base = str(tmp_path / "bad.db")
    make(base, FIXTURE + "".join(f"INSERT INTO notes VALUES ('{'n' * 3000}', {i});" for i in range(20)))
    spoil(base)
    before = digest(base)
    # Refused at connect, or (a file cut short after its schema) at the
    # first read of what is missing.
    with pytest.raises(error, match=text):
        con = orvane.connect(base)
        con.execute("SELECT * FROM notes").fetchall()
    assert digest(base) == before
    if getattr(_wal, "keep", None):
        _wal.keep.close()
        _wal.keep = None


def test_a_base_replaced_under_the_connection_is_not_written(tmp_path):
    base = str(tmp_path / "rep.db")
    make(base)
    con = orvane.connect(base)
    con.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    os.rename(base, str(tmp_path / "old.db"))
    make(base, "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT);")
    with pytest.raises(orvane.Error, match="was replaced under this connection"):
        con.commit()
    assert all_rows(base)["users"] == []
    assert len(all_rows(str(tmp_path / "old.db"))["users"]) == 3
    con.rollback()
    con.close()


def test_a_transaction_beyond_the_delta_space_keeps_the_base(tmp_path):
    base, before, con = opened_with_one_insert(tmp_path)
    # The delta grows as it fills; held at its first size it runs out.
    with database_room(128 << 20), pytest.raises(orvane.OperationalError, match="database is out of space"):
        for i in range(1000):
            con.execute("INSERT INTO notes VALUES (?, ?)", (os.urandom(200_000), i))
    assert con.in_transaction
    assert digest(base) == before
    con.rollback()
    assert con.execute("SELECT count(*) FROM users").fetchone() == (3,)
    con.close()
    assert digest(base) == before


ROWID_SCRIPTS = [
    ("largest deleted", ["INSERT INTO notes(body) VALUES ('a')", "DELETE FROM notes WHERE body = 'a'",
                         "INSERT INTO notes(body) VALUES ('b')"]),
    ("base row deleted", ["DELETE FROM notes WHERE owner = 3", "INSERT INTO notes(body) VALUES ('c')"]),
    ("after a failed insert", ["INSERT INTO users(name) VALUES (NULL)", "INSERT INTO users(name) VALUES ('f')"]),
    ("many", ["INSERT INTO notes(body) VALUES ('m')"] * 5 + ["DELETE FROM notes WHERE rowid = 7",
                                                             "INSERT INTO notes(body) VALUES ('n')"]),
]


@pytest.mark.parametrize("name,script", ROWID_SCRIPTS, ids=[c[0] for c in ROWID_SCRIPTS])
def test_new_rowids_follow_sqlite3(tmp_path, name, script):
    base, copy = str(tmp_path / "k.db"), str(tmp_path / "copy.db")
    make(base)
    shutil.copy(base, copy)
    con, oracle = orvane.connect(base), sqlite3.connect(copy)
    for sql in script:
        for c, error in ((con, orvane.IntegrityError), (oracle, sqlite3.IntegrityError)):
            try:
                c.execute(sql)
            except error:
                pass
    for query in ("SELECT rowid, body FROM notes ORDER BY rowid", "SELECT id, name FROM users ORDER BY id"):
        assert con.execute(query).fetchall() == oracle.execute(query).fetchall()
    con.rollback()
    con.close()
    oracle.close()


def test_ddl_waits_for_another_connections_open_transaction(tmp_path):
    base = str(tmp_path / "dd.db")
    make(base)
    a, b = orvane.connect(base, timeout=0.2), orvane.connect(base, timeout=0.2)
    b.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    before = all_rows(base)
    with pytest.raises(orvane.OperationalError, match="locked"):
        a.execute("CREATE TABLE extra(x INTEGER PRIMARY KEY)")
    assert all_rows(base) == before
    b.commit()
    a.execute("CREATE TABLE extra(x INTEGER PRIMARY KEY)")
    b.execute("INSERT INTO extra VALUES (1)")
    b.commit()
    assert all_rows(base)["extra"] == [(1,)]
    assert len(all_rows(base)["users"]) == 4
    a.close()
    b.close()


def test_close_lets_other_writers_in_at_once(tmp_path):
    base = str(tmp_path / "c.db")
    make(base)
    con = orvane.connect(base)
    con.execute("SELECT count(*) FROM users").fetchall()
    con.close()
    other = sqlite3.connect(base, timeout=0)
    other.execute("INSERT INTO users VALUES (9, 'n', 'n@x', 1)")
    other.commit()
    other.close()
    with pytest.raises(orvane.ProgrammingError):
        con.execute("SELECT 1")


def test_savepoints_undo_part_of_the_transaction(tmp_path):
    base, copy = str(tmp_path / "sp.db"), str(tmp_path / "copy.db")
    make(base)
    shutil.copy(base, copy)
    script = ["SAVEPOINT a", "INSERT INTO users VALUES (20, 'p', 'p@x', 1)", "SAVEPOINT b",
              "DELETE FROM users WHERE id = 1", "ROLLBACK TO b", "INSERT INTO users VALUES (21, 'q', 'q@x', 1)",
              "RELEASE a"]
    con, oracle = orvane.connect(base), sqlite3.connect(copy)
    for sql in script:
        con.execute(sql)
        oracle.execute(sql)
    commit_both_and_compare(con, oracle, base, copy)


JOIN_FIXTURE = """
CREATE TABLE g (id INTEGER PRIMARY KEY, label TEXT);
CREATE TABLE i (id INTEGER PRIMARY KEY, gi INTEGER, gn NUMERIC, gr REAL, gt TEXT, gb);
INSERT INTO g VALUES (1,'one'),(2,'two'),(3,'three'),(-5,'neg'),(9223372036854775807,'max'),
  (20,'a'),(21,'b'),(22,'c'),(23,'d'),(24,'e');
INSERT INTO i VALUES (1, 2, 2, 2, '2', 2), (2, 'abc', 'abc', 'abc', 'abc', 'abc'), (3, 2.5, 2.5, 2.5, '2.5', 2.5),
  (4, NULL, NULL, NULL, NULL, NULL), (5, '3', '3', '3', '3', '3'), (6, 3.0, 3.0, 3.0, '3.0', 3.0),
  (7, x'02', x'02', x'02', x'02', x'02'), (8, -5, -5, -5, '-5', -5),
  (9, 9223372036854775807, 9223372036854775807, 9223372036854775807, '9223372036854775807', 9223372036854775807),
  (10, '1e0', '1e0', '1e0', '1e0', '1e0'), (11, 20.0, 20.0, 20.0, '20.0', 20.0);
"""


@pytest.mark.parametrize("column", ["gi", "gn", "gr", "gt", "gb"])
@pytest.mark.parametrize("shape", [
    "SELECT i.id, g.label FROM i JOIN g ON g.id = i.{c} ORDER BY i.id",
    "SELECT i.id, g.label FROM i JOIN g ON i.{c} = g.id ORDER BY i.id",
    "SELECT i.id, g.label FROM g JOIN i ON g.id = i.{c} ORDER BY i.id",
    "SELECT i.id, g.label FROM i, g WHERE g.id = i.{c} ORDER BY i.id",
    "SELECT i.id, g.label FROM i LEFT JOIN g ON g.id = i.{c} ORDER BY i.id",
    "SELECT a.id, b.id FROM i a JOIN i b ON a.{c} = b.{c} ORDER BY a.id, b.id",
])
def test_joins_on_file_columns_match_sqlite3(tmp_path, column, shape):
    # Columns of every affinity holding integers, whole and fractional
    # floats, numeric-looking and other text, blobs and NULL, joined to an
    # INTEGER PRIMARY KEY and to themselves, whichever way the join runs.
    path = str(tmp_path / "j.db")
    make(path, JOIN_FIXTURE)
    sql = shape.format(c=column)
    want = sqlite3.connect(path).execute(sql).fetchall()
    conn = orvane.connect(path)
    try:
        assert conn.execute(sql).fetchall() == want
    finally:
        conn.close()


UNORDERED_JOIN_FIXTURE = """
CREATE TABLE g (id INTEGER PRIMARY KEY, label TEXT, w INTEGER);
CREATE TABLE i (id INTEGER PRIMARY KEY, gid INTEGER, qty INTEGER, note TEXT);
CREATE TABLE t (gid INTEGER, tag TEXT);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300)
  INSERT INTO i SELECT x, CASE WHEN x % 7 = 0 THEN NULL ELSE x % 23 END, x % 5, printf('n%03d', x) FROM n;
WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 19)
  INSERT INTO g SELECT x, 'group-' || x, x * 10 FROM n;
INSERT INTO t VALUES (1, 'a'), (1, 'b'), (2, 'c'), (5, NULL), (30, 'z');
"""

UNORDERED_JOINS = [
    "SELECT i.id, g.label, i.qty FROM i JOIN g ON g.id = i.gid",
    "SELECT i.id, g.label FROM i LEFT JOIN g ON g.id = i.gid",
    "SELECT i.id, g.w FROM i LEFT JOIN g ON g.id = i.gid WHERE g.id IS NULL",
    "SELECT i.id, g.w FROM i LEFT JOIN g ON g.id = i.gid WHERE g.w > 50 OR i.qty = 0",
    "SELECT i.id, g.label, t.tag FROM i JOIN g ON g.id = i.gid LEFT JOIN t ON t.gid = g.id",
    "SELECT g.label, i.qty * 2 + g.w, upper(i.note) FROM g JOIN i ON i.gid = g.id WHERE i.qty > 1",
    "SELECT i.id, g.label FROM i, g WHERE g.id = i.gid AND g.w < 100",
    "SELECT i.id, t.tag FROM i JOIN t ON t.gid = i.gid",
    "SELECT i.note, g.label FROM i JOIN g ON g.id = i.gid ORDER BY 2, 1",
    "WITH x AS (SELECT gid, tag FROM t WHERE tag IS NOT NULL) SELECT i.id, x.tag FROM i JOIN x ON x.gid = i.gid",
    "SELECT i.id, g.label, (SELECT max(w) FROM g) - g.w FROM i JOIN g ON g.id = i.gid",
]


@pytest.mark.parametrize("writes", [False, True], ids=["file rows", "with the transaction's rows"])
@pytest.mark.parametrize("sql", UNORDERED_JOINS)
def test_joins_without_a_sort_match_sqlite3_and_slice_alike(tmp_path, sql, writes):
    # Joined rows leave in the order the join makes them: the same rows as
    # sqlite3 (in any order), and LIMIT / OFFSET take a slice of that order.
    _, _, conn, oracle = opened_with_copy(tmp_path, UNORDERED_JOIN_FIXTURE)
    try:
        if writes:
            run_on_both(conn, oracle, [
                "INSERT INTO i VALUES (1000, 3, 4, 'new'), (1001, 99, 1, 'lost')",
                "UPDATE i SET gid = 2 WHERE id % 10 = 0", "DELETE FROM i WHERE id BETWEEN 40 AND 60",
                "INSERT INTO g VALUES (99, 'late', 990)", "DELETE FROM g WHERE id = 4",
                "UPDATE g SET label = 'renamed' WHERE id = 1", "INSERT INTO t VALUES (99, 'y')"])
        rows = conn.execute(sql).fetchall()
        assert sorted(rows, key=repr) == sorted(oracle.execute(sql).fetchall(), key=repr)
        if "ORDER BY" in sql:
            assert rows == oracle.execute(sql).fetchall()
        for limit, offset in [(0, 0), (1, 0), (7, 3), (1000, 5), (5, 10_000)]:
            got = conn.execute(f"{sql} LIMIT {limit} OFFSET {offset}").fetchall()
            assert got == rows[offset:offset + limit]
    finally:
        conn.close()
        oracle.close()


JOIN_ERROR_FIXTURE = """
CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, big INTEGER, j TEXT);
CREATE TABLE b (id INTEGER PRIMARY KEY, y INTEGER, z INTEGER);
INSERT INTO a VALUES (1, 1, 9223372036854775807, '1'), (2, 2, 0, '2'), (3, 3, 0, '{'), (4, 4, 9223372036854775807, '4');
INSERT INTO b VALUES (1, 10, -9223372036854775808), (2, 20, 0), (3, -9223372036854775808, 0), (4, 40, 0);
"""

# Runtime errors of three kinds: the join's condition (malformed JSON), the
# filter over joined rows (integer overflow in abs) and the projection
# (arithmetic overflow). Where several could be raised, the join's comes
# first, then the filter's, then the projection's, wherever their rows lie.
JOIN_ERRORS = [
    ("SELECT a.big + 1 FROM a JOIN b ON b.id = a.k AND json(a.j) IS NOT NULL", "malformed JSON"),
    ("SELECT a.big + 1 FROM a LEFT JOIN b ON b.id = a.k WHERE abs(b.y) > 0 OR b.y IS NULL", "integer overflow"),
    ("SELECT a.id FROM a LEFT JOIN b ON b.id = a.k AND json(a.j) > '0' WHERE abs(b.z) >= 0 OR b.z IS NULL",
     "malformed JSON"),
    ("SELECT a.big + 1 FROM a JOIN b ON b.id = a.k", "arithmetic overflow"),
    ("SELECT a.big + 1 FROM a JOIN b ON b.id = a.k LIMIT 2 OFFSET 1", None),
    ("SELECT a.big + 1 FROM a JOIN b ON b.id = a.k LIMIT 3 OFFSET 1", "arithmetic overflow"),
    ("SELECT a.big + 1 FROM a JOIN b ON b.id = a.k LIMIT 1 OFFSET 1", None),
]


@pytest.mark.parametrize("sql,error", JOIN_ERRORS, ids=[c[0] for c in JOIN_ERRORS])
def test_the_first_error_of_a_join_is_the_same_whichever_row_raises_it(tmp_path, sql, error):
    path = str(tmp_path / "e.db")
    make(path, JOIN_ERROR_FIXTURE)
    conn = orvane.connect(path)
    try:
        if error is None:
            assert conn.execute(sql).fetchall() == sqlite3.connect(path).execute(sql).fetchall()
        else:
            with pytest.raises(orvane.Error, match=error):
                conn.execute(sql).fetchall()
    finally:
        conn.close()


@pytest.mark.parametrize("sql", [
    "SELECT a.id, b.y FROM a JOIN b ON b.id = a.k WHERE abs(a.big) > 0",
    "SELECT a.id, b.y FROM a LEFT JOIN b ON b.id = a.k WHERE abs(a.big) > 0",
    "SELECT a.id FROM a WHERE abs(a.big) > 0",
    "SELECT a.id FROM a WHERE abs(a.big) > 0 LIMIT 1",
    "SELECT count(*) FROM a WHERE abs(a.big) > 0",
    "SELECT a.id FROM a WHERE abs(a.big) > 0 ORDER BY a.k",
    "SELECT sum(a.big - 1) FROM a",
    "SELECT a.k, sum(a.big - 1) FROM a GROUP BY a.k",
    "SELECT a.big - 1 FROM a",
    "SELECT a.id FROM a LIMIT 0",
    "SELECT a.id FROM a WHERE a.k = 1 LIMIT 2",
    "SELECT * FROM a LIMIT 1 OFFSET 2",
    "SELECT a.id FROM a ORDER BY a.id LIMIT 1",
    "SELECT EXISTS (SELECT 1 FROM a)",
])
def test_a_read_over_a_file_cut_short_reports_the_read_before_its_filter(tmp_path, sql):
    # The first table's filter fails on its first row and the table's last
    # page is missing: the read's error comes first, as when the table is
    # read whole before it is sifted.
    path = str(tmp_path / "cut.db")
    make(path, "CREATE TABLE b (id INTEGER PRIMARY KEY, y INTEGER); INSERT INTO b VALUES (1, 10), (2, 20);"
               "CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, big INTEGER, pad TEXT);"
               "INSERT INTO a VALUES (1, 1, -9223372036854775808, '');"
               "WITH RECURSIVE n(x) AS (SELECT 2 UNION ALL SELECT x + 1 FROM n WHERE x < 60)"
               "  INSERT INTO a SELECT x, 1 + x % 2, x, printf('%.500c', 'p') FROM n;")
    _truncate(path)
    _read_fails(path, sql, "database corrupt")


# The filter fails on the third row, the statement's own work (a sum, a
# projection) on the first: the filter's failure comes first, as when every
# row is sifted before any is used, also once the transaction holds rows.
@pytest.mark.parametrize("writes", [False, True], ids=["file rows", "with the transaction's rows"])
@pytest.mark.parametrize("sql", [
    "SELECT sum(x + 1) FROM c WHERE abs(y) >= 0",
    "SELECT y, sum(x + 1) FROM c WHERE abs(y) >= 0 GROUP BY y",
    "SELECT x + 1 FROM c WHERE abs(y) >= 0",
])
def test_a_filter_fails_before_what_reads_its_rows(tmp_path, sql, writes):
    path = str(tmp_path / "f.db")
    make(path, "CREATE TABLE c (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER);"
               "INSERT INTO c VALUES (1, 9223372036854775807, 0), (2, 0, 0), (3, 0, -9223372036854775808), (4, 0, 0);")
    conn = orvane.connect(path)
    try:
        if writes:
            conn.execute("INSERT INTO c VALUES (5, 1, 1)")
            conn.execute("UPDATE c SET y = 7 WHERE id = 2")
        with pytest.raises(orvane.Error, match="integer overflow"):
            conn.execute(sql).fetchall()
    finally:
        conn.close()


COLUMNS_READ_FIXTURE = """
CREATE TABLE w (id INTEGER PRIMARY KEY, r REAL, t TEXT, b BLOB, n INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300)
  INSERT INTO w SELECT i, CASE WHEN i % 9 = 0 THEN i + 0.5 ELSE i END,
    CASE WHEN i % 7 = 0 THEN NULL WHEN i % 50 = 0 THEN printf('%.*c', 6000, 'o') ELSE printf('t%d', i) END,
    CASE WHEN i % 4 = 0 THEN NULL ELSE randomblob(i % 13) END, CASE WHEN i % 6 = 0 THEN NULL ELSE i % 5 END FROM s;
ALTER TABLE w ADD COLUMN d INTEGER DEFAULT 7;
INSERT INTO w VALUES (301, 12, 'late', x'01', 2, 8), (302, NULL, NULL, NULL, NULL, NULL);
CREATE TABLE p (body TEXT, owner INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 120)
  INSERT INTO p SELECT printf('%.*c', i * 40, 'b'), i % 4 FROM s;
"""

# Statements reading some columns of each row: the others need not be made,
# but those read come out as sqlite3 reads them (the rowid alias, REAL
# columns holding integers, NULLs, texts on overflow pages, defaults of a
# column added after rows were stored), with the transaction's rows.
COLUMNS_READ = [
    "SELECT id, r FROM w WHERE n = 2",
    "SELECT r, typeof(r) FROM w WHERE id > 250",
    "SELECT t FROM w WHERE n IS NULL",
    "SELECT length(t), d FROM w WHERE r < 30",
    "SELECT sum(r), max(length(t)), count(b), sum(d), count(*) FROM w",
    "SELECT n, count(*), sum(d), max(id) FROM w GROUP BY n",
    "SELECT count(*) FROM w WHERE d = 7",
    "SELECT hex(b) FROM w WHERE id % 10 = 3",
    "SELECT rowid, owner FROM p WHERE owner > 1",
    "SELECT owner, count(*), sum(length(body)) FROM p GROUP BY owner",
    "SELECT w.id, p.owner FROM w JOIN p ON p.owner = w.n WHERE w.r > 290",
    "SELECT id FROM w WHERE r = 12 AND n = 2",
    "SELECT id, t FROM w WHERE r > 150.25 AND r < 160",
    "SELECT id FROM w WHERE id BETWEEN 100 AND 140 AND n = 1",
    "SELECT id FROM w WHERE id > 280 AND r >= id",
    "SELECT rowid FROM p WHERE rowid > 100 AND owner = 2",
    "SELECT count(*) FROM w WHERE d = 7 AND n >= 1",
    "SELECT id FROM w WHERE n = 2.0 AND r < 100.5",
    "SELECT id FROM w WHERE t > 5",
]


@pytest.mark.parametrize("writes", [False, True], ids=["file rows", "with the transaction's rows"])
@pytest.mark.parametrize("sql", COLUMNS_READ)
def test_reads_of_some_columns_match_sqlite3(tmp_path, sql, writes):
    _, _, conn, oracle = opened_with_copy(tmp_path, COLUMNS_READ_FIXTURE)
    try:
        if writes:
            run_on_both(conn, oracle, [
                "INSERT INTO w VALUES (400, 3, 'new', x'ff', 2, 1), (401, 2.5, NULL, NULL, 2, NULL)",
                "UPDATE w SET t = 'changed', d = 9 WHERE id % 20 = 0", "DELETE FROM w WHERE id BETWEEN 40 AND 70",
                "UPDATE w SET r = 291 WHERE id = 5", "INSERT INTO p VALUES ('fresh', 3)",
                "DELETE FROM p WHERE rowid % 3 = 0", "UPDATE p SET owner = 2 WHERE rowid = 1"])
        assert sorted(conn.execute(sql).fetchall(), key=repr) == sorted(oracle.execute(sql).fetchall(), key=repr)
    finally:
        conn.close()
        oracle.close()


# Two tables, each with one damaged record: `v`, keyed by rowid (row 2 of
# three), and the keyed `kv` (k40 of forty rows, one the seek to the first
# row does not look at). Each record: header size 4, the serial types of
# its three columns, then its values, the last the text "QQQQ".
DAMAGED = {
    "v": ("CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, b TEXT);"
          "INSERT INTO v VALUES (1, 5, 'PPPP'), (2, 6, 'QQQQ'), (3, 7, 'RRRR');",
          bytes([4, 0, 1, 21, 6]) + b"QQQQ"),
    "kv": ("CREATE TABLE kv (k TEXT PRIMARY KEY, a INTEGER, b TEXT) WITHOUT ROWID;"
           "WITH RECURSIVE n(x) AS (SELECT 10 UNION ALL SELECT x + 1 FROM n WHERE x < 49)"
           "  INSERT INTO kv SELECT 'k' || x, x, CASE x WHEN 40 THEN 'QQQQ' ELSE 'PPPP' END FROM n;",
           bytes([4, 19, 1, 21]) + b"k40" + bytes([40]) + b"QQQQ"),
}


def _damage_record(path, record, at, byte):
    # `at` counts from the record's start, or back from its end when
    # negative.
    with open(path, "r+b") as f:
        data = f.read()
        spot = data.index(record) + (at if at >= 0 else len(record) + at)
        f.seek(spot)
        f.write(bytes([byte]))


# A damaged value fails a read whichever columns the statement reads, also
# when the statement's filter leaves its row out, and a limited read whose
# rows all lie before it.
@pytest.mark.parametrize("at,byte,message", [
    (3, 10, "reserved serial type 10"),
    (-4, 0xC0, "invalid utf-8 in text value"),
    (3, 23, "record body truncated"),
    (2, 11, "reserved serial type 11"),
])
@pytest.mark.parametrize("table,sql", [
    ("v", "SELECT id FROM v"),
    ("v", "SELECT sum(a) FROM v"),
    ("v", "SELECT id FROM v WHERE a > 0"),
    ("v", "SELECT count(*) FROM v WHERE a = 6"),
    ("v", "SELECT id FROM v WHERE a <> 6"),
    ("v", "SELECT count(*) FROM v WHERE a < 6 AND id > 0"),
    ("v", "SELECT a, count(*) FROM v GROUP BY a"),
    ("v", "SELECT id FROM v LIMIT 1"),
    ("v", "SELECT b FROM v WHERE a > 4 LIMIT 1"),
    ("v", "SELECT EXISTS (SELECT 1 FROM v)"),
    ("kv", "SELECT k FROM kv LIMIT 1"),
    ("kv", "SELECT a FROM kv WHERE a > 4 LIMIT 1"),
    ("kv", "SELECT EXISTS (SELECT 1 FROM kv)"),
])
def test_a_damaged_value_fails_reads_of_other_columns(tmp_path, table, sql, at, byte, message):
    path = str(tmp_path / "d.db")
    fixture, record = DAMAGED[table]
    make(path, fixture)
    _damage_record(path, record, at, byte)
    _read_fails(path, sql, message)


def test_the_delta_starts_small_and_grows(tmp_path):
    # A delta beside every file opened must not cost a large file up front;
    # it grows as the rows it holds need, and what it held reaches the file.
    base = str(tmp_path / "g.db")
    make(base)
    con = orvane.connect(base)
    delta = base + ".overlay.orvane"
    start = os.path.getsize(delta)
    assert start <= 4 << 20
    text = "x" * 50_000
    for i in range(400):
        con.execute("INSERT INTO notes VALUES (?, ?)", (text, i))
    assert os.path.getsize(delta) > start
    con.commit()
    con.close()
    with sqlite3.connect(base) as check:
        assert check.execute("SELECT count(*), sum(length(body)) FROM notes").fetchone() == (403, 9010 + 400 * 50_000)


@pytest.mark.parametrize("writer", ["this connection", "another connection", "sqlite3"])
def test_a_key_the_file_gained_since_the_last_read_is_taken(tmp_path, writer):
    # New keys above the file's largest skip the file search: the largest
    # must follow every commit, this connection's own and others'.
    path = str(tmp_path / "app.db")
    make(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'a');")
    con = orvane.connect(path)
    con.execute("INSERT INTO t VALUES (2, 'b')")
    con.rollback()
    if writer == "this connection":
        con.execute("INSERT INTO t VALUES (3, 'x')")
        con.commit()
    elif writer == "another connection":
        other = orvane.connect(path)
        other.execute("INSERT INTO t VALUES (3, 'x')")
        other.commit()
        other.close()
    else:
        con.close()
        peer = sqlite3.connect(path)
        peer.execute("INSERT INTO t VALUES (3, 'x')")
        peer.commit()
        peer.close()
        con = orvane.connect(path)
        con.execute("INSERT INTO t VALUES (2, 'b')")
        con.rollback()
    with pytest.raises(orvane.IntegrityError):
        con.execute("INSERT INTO t VALUES (3, 'y')")
    con.rollback()
    con.execute("INSERT INTO t VALUES (4, 'z')")
    con.commit()
    con.close()
    assert all_rows(path)["t"] == [(1, "a"), (3, "x"), (4, "z")]


# Keys this transaction already wrote, deleted, moved or rolled back: each
# statement succeeds or fails as in sqlite3, and the file ends the same.
KEY_SEQUENCES = [
    ["INSERT INTO t VALUES (10, 'a')", "INSERT INTO t VALUES (10, 'b')"],
    ["INSERT INTO t VALUES (10, 'a')", "DELETE FROM t WHERE id = 10", "INSERT INTO t VALUES (10, 'b')"],
    ["DELETE FROM t WHERE id = 3", "INSERT INTO t VALUES (3, 'b')", "INSERT INTO t VALUES (3, 'c')"],
    ["SAVEPOINT s", "INSERT INTO t VALUES (10, 'a')", "ROLLBACK TO s", "INSERT INTO t VALUES (10, 'b')",
     "INSERT INTO t VALUES (10, 'c')"],
    ["INSERT INTO t VALUES (NULL, 'a')", "INSERT INTO t VALUES (NULL, 'b')", "INSERT INTO t VALUES (4, 'c')"],
    ["INSERT OR REPLACE INTO t VALUES (10, 'a')", "INSERT INTO t VALUES (10, 'b')",
     "INSERT OR REPLACE INTO t VALUES (2, 'c')", "INSERT INTO t VALUES (2, 'd')"],
    ["INSERT INTO t VALUES (-5, 'a')", "INSERT INTO t VALUES (-5, 'b')", "INSERT INTO t VALUES (11, 'c')",
     "INSERT INTO t VALUES (11, 'd')"],
]


@pytest.mark.parametrize("statements", KEY_SEQUENCES, ids=[" ; ".join(s) for s in KEY_SEQUENCES])
def test_keys_written_earlier_in_the_transaction_follow_sqlite3(tmp_path, statements):
    script = "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z');"
    path, oracle = str(tmp_path / "app.db"), str(tmp_path / "oracle.db")
    make(path, script)
    make(oracle, script)
    ours, peer = orvane.connect(path), sqlite3.connect(oracle)
    for sql in statements:
        outcomes = []
        for con, error in ((ours, orvane.IntegrityError), (peer, sqlite3.IntegrityError)):
            try:
                con.execute(sql)
                outcomes.append("ok")
            except error:
                outcomes.append("refused")
        assert outcomes[0] == outcomes[1], sql
    commit_both_and_compare(ours, peer, path, oracle)


# Indexes of the file: the planner finds a row through the file's own index
# b-trees, merged with the rows the connection's transaction holds. After
# the same changes on a copy, every filter answers sqlite3's rows, before
# the commit (file and delta merged), after it and after a rollback.
# A small page size gives each index several levels, so that seeks cross
# interior pages.
INDEXED_SCHEMA = """
PRAGMA page_size = 512;
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c);
CREATE INDEX t_a ON t(a);
CREATE INDEX t_b ON t(b);
CREATE INDEX t_bc ON t(b, c);
CREATE INDEX t_b_nocase ON t(b COLLATE NOCASE);
CREATE INDEX t_b_rtrim ON t(b COLLATE RTRIM);
CREATE INDEX t_a_desc ON t(a DESC);
CREATE INDEX t_a_part ON t(a) WHERE c > 0;
CREATE TABLE r(x, y);
CREATE INDEX r_x ON r("x" COLLATE BINARY ASC);
CREATE TABLE w(k TEXT PRIMARY KEY, v INTEGER, u) WITHOUT ROWID;
CREATE INDEX w_v ON w(v);
CREATE INDEX w_uk ON w(u, k);
CREATE TABLE m(id INTEGER PRIMARY KEY, p NOT NULL, q NOT NULL);
CREATE INDEX m_pq ON m(p, q);
CREATE TABLE f(id INTEGER PRIMARY KEY, r REAL, s);
CREATE INDEX f_r ON f(r);
CREATE TABLE g(id INTEGER PRIMARY KEY, h INTEGER, s);
CREATE INDEX g_h ON g(h);
CREATE TABLE o(id INTEGER PRIMARY KEY, k, s);
CREATE INDEX o_k ON o(k);
CREATE TABLE n(id INTEGER PRIMARY KEY, a NOT NULL, b NOT NULL, c NOT NULL, d NOT NULL, e NOT NULL, f NOT NULL,
              g NOT NULL, h NOT NULL, i NOT NULL);
CREATE INDEX n_all ON n(a, b, c, d, e, f, g, h, i);
"""


def fill_indexed(con):
    rng = random.Random(7)
    words = ["ab", "AB", "Ab ", "ab  ", "cd", "x", "", None]
    rows = []
    for i in range(1, 1500):
        a = rng.choice([i % 40, str(i % 40), (i % 40) + 0.5, None, "t%d" % (i % 3)])
        rows.append((i, a, rng.choice(words), rng.choice([0, 1, 2, None, "z"])))
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows)
    con.executemany("INSERT INTO r VALUES (?, ?)", [(rng.choice([i % 25, None, "s"]), i) for i in range(900)])
    con.executemany("INSERT INTO w VALUES (?, ?, ?)",
                    [("k%04d" % i, rng.choice([i % 30, None]), rng.choice(["u", "v", None])) for i in range(1200)])
    con.executemany("INSERT INTO m VALUES (?, ?, ?)", [(i, i % 17, i % 5) for i in range(1, 1000)])
    # A REAL column stores its whole numbers as integers, in the row and in
    # the index alike: both read back as reals.
    con.executemany("INSERT INTO f VALUES (?, ?, ?)", [(i, rng.choice([i % 9, i % 9 + 0.25, None]), i)
                                                       for i in range(1, 400)])
    # Keys of every class in an INTEGER column, and integers past 2^53 beside
    # the real they round to (stored as that integer).
    keys = [3, 3.0, "3", 5, 5.5, None, b"3", "t1", 2**53 + 1, float(2**53), 2**53, -0.0, 0]
    con.executemany("INSERT INTO g VALUES (?, ?, ?)", [(i, rng.choice(keys), i * 3) for i in range(1, 700)])
    # Index keys and rows longer than a 512-byte page holds, spilling to
    # overflow pages: long texts and blobs beside short ones and numbers.
    def long_key(i):
        n = rng.choice([3, 300, 700, 1600])
        return rng.choice([("k%d" % (i % 9)) * n, (b"\x01%d" % (i % 9)) * n, i % 9, None])
    con.executemany("INSERT INTO o VALUES (?, ?, ?)",
                    [(i, long_key(i), rng.choice(["s%d" % i, "long-row-%d-" % i * 150])) for i in range(1, 300)])
    # An index of nine columns: its records hold ten values.
    con.executemany("INSERT INTO n VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    [(i, i % 17, i % 3, "c", i % 5, -0.0, 1.5, "g%d" % (i % 4), b"h", i) for i in range(1, 400)])


# Statements both sides run: inserts with indexed values, updates that move
# a row's entry (into and out of what a filter finds, to and from NULL),
# deletes, and rows written and then changed again in one transaction.
INDEX_CHANGES = [
    "INSERT INTO t VALUES (5000, 3, 'ab', 1)",
    "INSERT INTO t VALUES (5001, NULL, NULL, NULL)",
    "INSERT INTO t VALUES (5002, '3', 'AB', 0)",
    "UPDATE t SET a = 3 WHERE id IN (10, 11, 12)",
    "UPDATE t SET a = 39 WHERE a = 3 AND id < 400",
    "UPDATE t SET a = NULL WHERE id = 83",
    "UPDATE t SET b = 'cd', c = 2 WHERE id BETWEEN 100 AND 120",
    "DELETE FROM t WHERE a = 5",
    "DELETE FROM t WHERE id = 5002",
    "INSERT INTO t VALUES (5002, 5, 'x', 2)",
    "INSERT INTO r VALUES (7, -1), (NULL, -2)",
    "UPDATE r SET x = 7 WHERE y < 20",
    "DELETE FROM r WHERE x = 8",
    "INSERT INTO w VALUES ('k9999', 4, 'u'), ('a0', 4, NULL)",
    "UPDATE w SET v = 4 WHERE k < 'k0010'",
    "UPDATE w SET u = 'v' WHERE v = 6",
    "DELETE FROM w WHERE v = 7",
    "INSERT INTO m VALUES (5000, 3, 2)",
    "UPDATE m SET q = 2 WHERE p = 3 AND q = 1",
    "DELETE FROM m WHERE p = 4",
    "INSERT INTO f VALUES (900, 4, 1), (901, NULL, 2)",
    "UPDATE f SET r = 2 WHERE id < 30",
    "DELETE FROM f WHERE r = 3",
    "INSERT INTO g VALUES (5000, 9007199254740993, 1), (5001, 3, 2)",
    "UPDATE g SET h = 9007199254740992 WHERE id < 20",
    "UPDATE o SET k = '%s' WHERE id < 15" % ("k7" * 700),
    "UPDATE o SET k = x'%s' WHERE id BETWEEN 15 AND 20" % ("0137" * 300),
    "INSERT INTO o VALUES (5000, 3, 'x')",
    "DELETE FROM o WHERE id BETWEEN 40 AND 60",
    "INSERT INTO n VALUES (5000, 3, 0, 'c', 1, 0, 1.5, 'g0', x'68', 1)",
    "DELETE FROM n WHERE id < 30",
]

# (query, index the plan must name, or None where the file's index cannot
# serve the comparison and the table is read whole).
INDEX_QUERIES = [
    ("SELECT id FROM t WHERE a = 3", "index 1"),
    ("SELECT id FROM t WHERE a = '3'", None),
    ("SELECT id FROM t WHERE a = 3.0", None),
    ("SELECT id FROM t WHERE a = 5", "index 1"),
    ("SELECT id FROM t WHERE a = 't1'", None),
    ("SELECT id FROM t WHERE a = 39.5", None),
    ("SELECT id FROM t WHERE a IN (3, 39, 't2')", None),
    ("SELECT id FROM t WHERE a IS NULL", None),
    ("SELECT id FROM t WHERE b = 'ab'", "index 2"),
    ("SELECT id FROM t WHERE b IN ('x', '', 'cd')", "index 2"),
    ("SELECT id FROM t WHERE b = 3", None),
    ("SELECT id FROM t WHERE a IN (3, 39, 0)", "index 1"),
    ("SELECT id FROM t WHERE b = 'AB' COLLATE NOCASE", None),
    ("SELECT id FROM t WHERE b = 'ab' COLLATE RTRIM", None),
    ("SELECT id FROM t WHERE b = 'cd' AND c = 2", None),
    ("SELECT id FROM t WHERE a > 30", None),
    ("SELECT id FROM t WHERE id > 1400 OR id < 3", None),
    ("SELECT id FROM t WHERE id BETWEEN 90 AND 130", None),
    ("SELECT y FROM r WHERE x = 7", "index 1"),
    ("SELECT y FROM r WHERE x = 's'", "index 1"),
    ("SELECT rowid, y FROM r WHERE x = 3", "index 1"),
    ("SELECT k FROM w WHERE v = 4", "index 1"),
    ("SELECT k FROM w WHERE v = 6", "index 1"),
    ("SELECT k FROM w WHERE u = 'v'", "index 2"),
    ("SELECT k FROM w WHERE k >= 'k0100' AND k < 'k0200'", None),
    ("SELECT k, v FROM w WHERE k = 'a0'", None),
    ("SELECT id FROM m WHERE p = 3", "index 1"),
    ("SELECT id FROM m WHERE p = 3 AND q = 2", "index 1"),
    ("SELECT id FROM m WHERE p = 4", "index 1"),
    ("SELECT t.id, w.k FROM t JOIN w ON w.v = t.a WHERE t.id < 40", None),
    ("SELECT m.id, r.y FROM m JOIN r ON r.x = m.p WHERE m.q = 2 AND m.id < 100", None),
    ("SELECT id FROM f WHERE r = 2", "index 1"),
    ("SELECT id FROM g WHERE h = 3", "index 1"),
    ("SELECT id, s FROM g WHERE h = 9007199254740992", "index 1"),
    ("SELECT id, s FROM g WHERE h IN (5, 0, 9007199254740993)", "index 1"),
    ("SELECT t.id, g.id, g.s FROM t JOIN g ON g.h = t.a WHERE t.id < 90", None),
    ("SELECT a.id, b.id, b.s FROM o AS a JOIN o AS b ON b.k = a.k WHERE a.id < 120", None),
    ("SELECT id, s FROM o WHERE k = 3", "index 1"),
    ("SELECT m.id, n.id, n.i, n.f FROM m JOIN n ON n.a = m.p WHERE m.id < 60", None),
]


def answer(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


@pytest.fixture
def indexed_pair(tmp_path):
    path = tmp_path / "app.db"
    con = sqlite3.connect(path)
    con.executescript(INDEXED_SCHEMA)
    fill_indexed(con)
    con.commit()
    con.close()
    oracle = tmp_path / "oracle.db"
    shutil.copy(path, oracle)
    ours = orvane.connect(str(path))
    theirs = sqlite3.connect(oracle)
    yield ours, theirs
    ours.close()
    theirs.close()


@pytest.mark.parametrize("sql,index", INDEX_QUERIES, ids=[q for q, _ in INDEX_QUERIES])
def test_filters_on_indexed_columns_use_the_files_index_and_match_sqlite3(indexed_pair, sql, index):
    ours, theirs = indexed_pair
    plan = ours.execute("EXPLAIN " + sql).fetchall()[0][0]
    if index:
        assert "via " + index in plan, plan
    before = answer(theirs, sql)
    assert answer(ours, sql) == before
    for change in INDEX_CHANGES:
        ours.execute(change)
        theirs.execute(change)
    assert answer(ours, sql) == answer(theirs, sql), "delta merged"
    ours.rollback()
    assert answer(ours, sql) == before, "after rollback"
    for change in INDEX_CHANGES:
        ours.execute(change)
    ours.commit()
    theirs.commit()
    assert answer(ours, sql) == answer(theirs, sql), "after commit"


# Lookups of every part of an index give their rows in the index's order
# (by key among equal parts), the transaction's rows merged in among the
# file's: compared unsorted with sqlite3's, which reads the same index.
@pytest.mark.parametrize("sql", [
    "SELECT id FROM g WHERE h = 3",
    "SELECT id, s FROM g WHERE h = 9007199254740992",
    "SELECT id FROM m WHERE p = 3 AND q = 2",
    "SELECT id, s FROM o WHERE k = 3",
    "SELECT t.id, g.id FROM t JOIN g ON g.h = t.a WHERE t.id < 90",
])
def test_index_lookups_merge_the_transactions_rows_in_index_order(indexed_pair, sql):
    ours, theirs = indexed_pair
    for change in INDEX_CHANGES:
        ours.execute(change)
        theirs.execute(change)
    assert ours.execute(sql).fetchall() == theirs.execute(sql).fetchall()


# ORDER BY the leading columns of a file index with a LIMIT: the index is
# read in order (from its last entry descending) and the transaction's rows
# merged in, NULLs first ascending and last descending, values of every
# class in sqlite3's order. Rows tying on the ordered columns come in key
# order, so sqlite3's answer is asked with the key as the last ORDER BY
# term. (query, the same for sqlite3, whether the plan reads the index.)
ORDER_QUERIES = [
    ("SELECT a, id FROM t ORDER BY a LIMIT 60", "SELECT a, id FROM t ORDER BY a, id LIMIT 60", True),
    ("SELECT a, id FROM t ORDER BY a DESC LIMIT 60", "SELECT a, id FROM t ORDER BY a DESC, id LIMIT 60", True),
    ("SELECT a, id FROM t ORDER BY a LIMIT 5000", "SELECT a, id FROM t ORDER BY a, id", True),
    ("SELECT a, id FROM t ORDER BY a DESC LIMIT 5000", "SELECT a, id FROM t ORDER BY a DESC, id", True),
    ("SELECT a, id FROM t ORDER BY a LIMIT 15 OFFSET 400", "SELECT a, id FROM t ORDER BY a, id LIMIT 15 OFFSET 400",
     True),
    ("SELECT a, id FROM t WHERE c = 2 ORDER BY a DESC LIMIT 30",
     "SELECT a, id FROM t WHERE c = 2 ORDER BY a DESC, id LIMIT 30", True),
    ("SELECT b, id FROM t ORDER BY b LIMIT 100", "SELECT b, id FROM t ORDER BY b, id LIMIT 100", True),
    ("SELECT b, c, id FROM t ORDER BY b, c LIMIT 300", "SELECT b, c, id FROM t ORDER BY b, c, id LIMIT 300", True),
    ("SELECT b, c, id FROM t ORDER BY b DESC, c DESC LIMIT 300",
     "SELECT b, c, id FROM t ORDER BY b DESC, c DESC, id LIMIT 300", True),
    ("SELECT b, id FROM t ORDER BY b COLLATE NOCASE LIMIT 50",
     "SELECT b, id FROM t ORDER BY b COLLATE NOCASE, id LIMIT 50", False),
    ("SELECT a, id FROM t ORDER BY a DESC NULLS FIRST LIMIT 50",
     "SELECT a, id FROM t ORDER BY a DESC NULLS FIRST, id LIMIT 50", False),
    ("SELECT a, b, id FROM t ORDER BY a, b DESC LIMIT 50", "SELECT a, b, id FROM t ORDER BY a, b DESC, id LIMIT 50",
     False),
    ("SELECT x, y FROM r ORDER BY x LIMIT 40", "SELECT x, y FROM r ORDER BY x, rowid LIMIT 40", True),
    ("SELECT x, y FROM r ORDER BY x DESC LIMIT 900", "SELECT x, y FROM r ORDER BY x DESC, rowid", True),
    ("SELECT v, k FROM w ORDER BY v LIMIT 50", "SELECT v, k FROM w ORDER BY v, k LIMIT 50", True),
    ("SELECT v, k FROM w ORDER BY v DESC LIMIT 50", "SELECT v, k FROM w ORDER BY v DESC, k LIMIT 50", True),
    ("SELECT u, k FROM w ORDER BY u DESC, k DESC LIMIT 70", "SELECT u, k FROM w ORDER BY u DESC, k DESC LIMIT 70",
     True),
    ("SELECT p, q, id FROM m ORDER BY p LIMIT 70", "SELECT p, q, id FROM m ORDER BY p, id LIMIT 70", True),
    ("SELECT p, q, id FROM m ORDER BY p DESC LIMIT 70", "SELECT p, q, id FROM m ORDER BY p DESC, id LIMIT 70", True),
    ("SELECT r, id FROM f ORDER BY r LIMIT 200", "SELECT r, id FROM f ORDER BY r, id LIMIT 200", True),
    ("SELECT r, id FROM f ORDER BY r DESC LIMIT 90", "SELECT r, id FROM f ORDER BY r DESC, id LIMIT 90", True),
    ("SELECT r, s FROM f ORDER BY r DESC LIMIT 90", "SELECT r, s FROM f ORDER BY r DESC, id LIMIT 90", True),
    # A range of the index: rows with a NULL part stay out, the
    # transaction's (row 5001, row 83 made NULL) too.
    ("SELECT a, id FROM t WHERE a > 30 ORDER BY a LIMIT 40", "SELECT a, id FROM t WHERE a > 30 ORDER BY a, id LIMIT 40",
     True),
    ("SELECT a, id FROM t WHERE a < 10 ORDER BY a DESC LIMIT 40",
     "SELECT a, id FROM t WHERE a < 10 ORDER BY a DESC, id LIMIT 40", True),
    ("SELECT b, c, id FROM t WHERE b >= 'cd' ORDER BY b LIMIT 40",
     "SELECT b, c, id FROM t WHERE b >= 'cd' ORDER BY b, id LIMIT 40", True),
    # A key range open at one end, with a LIMIT: the index is read in order
    # from its start, the range checked on each row (NULLs, ties and
    # descending as above); a range the table's ends show to be narrow is
    # read and its best rows kept instead, in the same order.
    ("SELECT a, id FROM t WHERE id > 100 ORDER BY a LIMIT 30",
     "SELECT a, id FROM t WHERE id > 100 ORDER BY a, id LIMIT 30", True),
    ("SELECT a, id FROM t WHERE id < 1400 ORDER BY a DESC LIMIT 30",
     "SELECT a, id FROM t WHERE id < 1400 ORDER BY a DESC, id LIMIT 30", True),
    ("SELECT a, id FROM t WHERE id >= 1480 ORDER BY a LIMIT 12",
     "SELECT a, id FROM t WHERE id >= 1480 ORDER BY a, id LIMIT 12", True),
    ("SELECT b, id FROM t WHERE id > 5 ORDER BY b LIMIT 40", "SELECT b, id FROM t WHERE id > 5 ORDER BY b, id LIMIT 40",
     True),
    ("SELECT b, id FROM t WHERE id > 5 ORDER BY b COLLATE NOCASE LIMIT 40",
     "SELECT b, id FROM t WHERE id > 5 ORDER BY b COLLATE NOCASE, id LIMIT 40", False),
    ("SELECT r, id FROM f WHERE id > 10 ORDER BY r DESC LIMIT 40",
     "SELECT r, id FROM f WHERE id > 10 ORDER BY r DESC, id LIMIT 40", True),
    ("SELECT x, y FROM r WHERE rowid > 3 ORDER BY x LIMIT 20", "SELECT x, y FROM r WHERE rowid > 3 ORDER BY x, rowid LIMIT 20",
     True),
    ("SELECT v, k FROM w WHERE k > 'k0100' ORDER BY v LIMIT 30",
     "SELECT v, k FROM w WHERE k > 'k0100' ORDER BY v, k LIMIT 30", True),
    ("SELECT h, id FROM g WHERE id > 50 ORDER BY h LIMIT 60", "SELECT h, id FROM g WHERE id > 50 ORDER BY h, id LIMIT 60",
     True),
    # A range closed at both ends is read and only its best rows kept, ties
    # in key order.
    ("SELECT a, id FROM t WHERE id BETWEEN 200 AND 900 ORDER BY a LIMIT 25",
     "SELECT a, id FROM t WHERE id BETWEEN 200 AND 900 ORDER BY a, id LIMIT 25", False),
    ("SELECT b, id FROM t WHERE id BETWEEN 10 AND 1200 ORDER BY b DESC LIMIT 20 OFFSET 7",
     "SELECT b, id FROM t WHERE id BETWEEN 10 AND 1200 ORDER BY b DESC, id LIMIT 20 OFFSET 7", False),
    # The table itself from its last key, the transaction's rows in place.
    ("SELECT id, a FROM t ORDER BY id DESC LIMIT 20", "SELECT id, a FROM t ORDER BY id DESC LIMIT 20", True),
    ("SELECT id, a FROM t ORDER BY id DESC LIMIT 9000", "SELECT id, a FROM t ORDER BY id DESC", True),
    ("SELECT id FROM t WHERE id < 700 ORDER BY id DESC LIMIT 30",
     "SELECT id FROM t WHERE id < 700 ORDER BY id DESC LIMIT 30", True),
    ("SELECT id FROM t WHERE id BETWEEN 100 AND 130 ORDER BY id DESC LIMIT 500",
     "SELECT id FROM t WHERE id BETWEEN 100 AND 130 ORDER BY id DESC", True),
    ("SELECT id FROM t WHERE id > 4999 ORDER BY id DESC LIMIT 5",
     "SELECT id FROM t WHERE id > 4999 ORDER BY id DESC LIMIT 5", True),
    ("SELECT id FROM t ORDER BY id LIMIT 5", "SELECT id FROM t ORDER BY id LIMIT 5", False),
    ("SELECT rowid, x FROM r ORDER BY rowid DESC LIMIT 25", "SELECT rowid, x FROM r ORDER BY rowid DESC LIMIT 25",
     True),
    ("SELECT k, v FROM w ORDER BY k DESC LIMIT 40", "SELECT k, v FROM w ORDER BY k DESC LIMIT 40", True),
    ("SELECT k FROM w WHERE k < 'k0500' ORDER BY k DESC LIMIT 20",
     "SELECT k FROM w WHERE k < 'k0500' ORDER BY k DESC LIMIT 20", True),
    ("SELECT k FROM w WHERE k >= 'k1190' ORDER BY k DESC LIMIT 400",
     "SELECT k FROM w WHERE k >= 'k1190' ORDER BY k DESC", True),
]


@pytest.mark.parametrize("sql,oracle_sql,ordered", ORDER_QUERIES, ids=[q for q, _, _ in ORDER_QUERIES])
def test_order_by_an_indexed_column_reads_the_files_index_in_sqlite3s_order(indexed_pair, sql, oracle_sql, ordered):
    ours, theirs = indexed_pair
    plan = ours.execute("EXPLAIN " + sql).fetchall()[0][0]
    assert ("IndexOrder" in plan) == ordered, plan

    def same():
        return repr(ours.execute(sql).fetchall()) == repr(theirs.execute(oracle_sql).fetchall())

    before = repr(theirs.execute(oracle_sql).fetchall())
    assert same()
    for change in INDEX_CHANGES:
        ours.execute(change)
        theirs.execute(change)
    assert same(), "delta merged"
    ours.rollback()
    assert repr(ours.execute(sql).fetchall()) == before, "after rollback"
    for change in INDEX_CHANGES:
        ours.execute(change)
    ours.commit()
    theirs.commit()
    assert same(), "after commit"


# Index keys long enough to spill to overflow pages: a seek first reads a
# key on its way down and then again where the walk starts, which must not
# look like a page used twice. Each statement runs on a copy in sqlite3
# too: the same answers, the same refusals.
LONG_KEYS = "CREATE TABLE t(id INTEGER PRIMARY KEY, b UNIQUE, c); CREATE INDEX t_c ON t(c);" + "".join(
    "INSERT INTO t VALUES (%d, '%s', '%s');" % (i, ("%04d" % i) * 600, ("%04d" % (i % 40)) * 700)
    for i in range(1, 200))
LONG_STATEMENTS = [
    "SELECT id FROM t WHERE c = '%s'" % (("%04d" % 7) * 700),
    "SELECT id FROM t WHERE b = '%s'" % (("%04d" % 150) * 600),
    "INSERT INTO t VALUES (500, '%s', 'x')" % (("%04d" % 150) * 600),
    "INSERT INTO t VALUES (501, '%s', 'y')" % (("%04d" % 9999) * 600),
    "SELECT substr(c, 1, 9) FROM t ORDER BY c DESC LIMIT 30",
    "SELECT substr(c, 1, 9) FROM t ORDER BY c LIMIT 30",
]


def test_long_keys_in_a_files_index_are_sought(tmp_path):
    path, copy = tmp_path / "app.db", tmp_path / "copy.db"
    make(path, LONG_KEYS)
    shutil.copy(path, copy)
    ours, theirs = orvane.connect(str(path)), sqlite3.connect(copy)

    def outcome(con, sql):
        try:
            return con.execute(sql).fetchall()
        except sqlite3.IntegrityError:
            return "refused"
        except orvane.IntegrityError:
            return "refused"

    for sql in LONG_STATEMENTS:
        assert outcome(ours, sql) == outcome(theirs, sql), sql[:60]
    commit_both_and_compare(ours, theirs, path, copy)


# UNIQUE and PRIMARY KEY constraints of the file: its indexes for them serve
# reads and the checks of writes. Each statement must be refused exactly
# where sqlite3 refuses it on a copy of the file (NULL never collides; 5 and
# 5.0 do; '5' and 5 do not; 'k' and 'K' do under NOCASE). The query, where
# given, must read the index.
UNIQUE_CASES = [
    ("column UNIQUE",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, v);"
     "INSERT INTO t VALUES (1, 'a', 1), (2, NULL, 2), (3, 5, 3);",
     ["INSERT INTO t VALUES (4, 'a', 0)", "INSERT INTO t VALUES (4, NULL, 0)", "INSERT INTO t VALUES (5, NULL, 0)",
      "UPDATE t SET u = 'a' WHERE id = 2", "UPDATE t SET u = 'z' WHERE id = 1", "INSERT INTO t VALUES (6, 'a', 0)",
      "INSERT INTO t VALUES (7, 'z', 0)", "INSERT INTO t VALUES (8, 5.0, 0)", "INSERT INTO t VALUES (9, '5', 0)",
      "DELETE FROM t WHERE id = 3", "INSERT INTO t VALUES (10, 5, 0)", "UPDATE t SET v = 7 WHERE u = 'a'",
      "UPDATE t SET u = u WHERE id = 10", "INSERT OR REPLACE INTO t VALUES (11, 'z', 0)",
      "INSERT OR IGNORE INTO t VALUES (12, 5, 0)"],
     "SELECT id, v FROM t WHERE u = 'a'"),
    ("composite table UNIQUE",
     "CREATE TABLE t(a, b, c, UNIQUE(b, a));"
     "INSERT INTO t VALUES (1, 1, 0), (1, NULL, 0), (2, 'x', 0);",
     ["INSERT INTO t VALUES (1, 1, 9)", "INSERT INTO t VALUES (1, NULL, 9)", "UPDATE t SET b = 1 WHERE c = 9",
      "UPDATE t SET a = 2, b = 'x' WHERE a = 1 AND b = 1", "INSERT INTO t VALUES (1, 1, 8)",
      "INSERT INTO t VALUES (2, 'x', 8)", "UPDATE t SET a = 3 WHERE c = 0"],
     None),
    ("text PRIMARY KEY of a rowid table",
     "CREATE TABLE t(k TEXT PRIMARY KEY, u INTEGER UNIQUE);"
     "INSERT INTO t VALUES ('k', 1), ('j', 2);",
     ["INSERT INTO t VALUES ('k2', 1)", "INSERT INTO t VALUES ('k', 3)", "INSERT INTO t VALUES ('m', 3)",
      "UPDATE t SET k = 'j' WHERE u = 3", "UPDATE t SET u = 2 WHERE k = 'm'", "DELETE FROM t WHERE k = 'j'",
      "UPDATE t SET u = 2, k = 'j' WHERE k = 'm'", "INSERT INTO t VALUES ('n', '1')"],
     "SELECT u FROM t WHERE k = 'j'"),
    ("WITHOUT ROWID with UNIQUE",
     "CREATE TABLE w(k TEXT PRIMARY KEY, u UNIQUE, v) WITHOUT ROWID;"
     "INSERT INTO w VALUES ('a', 1, 0), ('b', 2, 0), ('c', NULL, 0);",
     ["INSERT INTO w VALUES ('d', 1, 0)", "INSERT INTO w VALUES ('d', NULL, 0)", "UPDATE w SET u = 2 WHERE k = 'd'",
      "UPDATE w SET u = 3 WHERE k = 'b'", "INSERT INTO w VALUES ('e', 2, 0)", "DELETE FROM w WHERE u = 1",
      "INSERT INTO w VALUES ('f', 1, 0)"],
     "SELECT k FROM w WHERE u = 2"),
    ("a UNIQUE among other constraints",
     "CREATE TABLE t(a UNIQUE, b, c, UNIQUE(a, b), PRIMARY KEY(c, b), UNIQUE(c));"
     "INSERT INTO t VALUES (1, 1, 1), (2, 1, 2);",
     ["INSERT INTO t VALUES (1, 2, 3)", "INSERT INTO t VALUES (3, 1, 1)", "INSERT INTO t VALUES (3, 1, 3)",
      "UPDATE t SET c = 2 WHERE a = 3", "UPDATE t SET a = 2 WHERE c = 3", "INSERT INTO t VALUES (4, 4, 4)"],
     "SELECT b FROM t WHERE c = 3"),
    ("UNIQUE index beside a wider one",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE INDEX t_ab ON t(a, b); CREATE UNIQUE INDEX t_a ON t(a);"
     "INSERT INTO t VALUES (1, 'x', NULL), (2, 'y', 1);",
     ["INSERT INTO t VALUES (3, 'x', 1)", "INSERT INTO t VALUES (3, 'z', NULL)", "INSERT INTO t VALUES (4, 'z', 2)",
      "UPDATE t SET a = 'x' WHERE id = 2", "UPDATE t SET b = NULL WHERE id = 2", "UPDATE t SET a = 'y' WHERE id = 3"],
     "SELECT id FROM t WHERE a = 'x'"),
    ("UNIQUE under NOCASE and RTRIM",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b, UNIQUE(a COLLATE NOCASE), UNIQUE(b COLLATE RTRIM), UNIQUE(a));"
     "INSERT INTO t VALUES (1, 'k', 'x'), (2, NULL, 'y ');",
     ["INSERT INTO t VALUES (3, 'K', 'z')", "INSERT INTO t VALUES (3, 'k ', 'z')", "INSERT INTO t VALUES (4, 'm', 'x  ')",
      "INSERT INTO t VALUES (5, 'n', 'y')", "UPDATE t SET a = 'K' WHERE id = 1", "UPDATE t SET a = 'M' WHERE id = 1",
      "INSERT INTO t VALUES (6, NULL, NULL)", "INSERT INTO t VALUES (7, 'k', 'w')", "INSERT INTO t VALUES (8, 'm', 'v')"],
     None),
    ("UNIQUE indexes with COLLATE and DESC parts",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b); CREATE UNIQUE INDEX t_a ON t(a COLLATE NOCASE);"
     "CREATE UNIQUE INDEX t_b ON t(b DESC); CREATE UNIQUE INDEX t_ab ON t(a COLLATE RTRIM ASC, b DESC);"
     "INSERT INTO t VALUES (1, 'k', 1), (2, 'm', 2);",
     ["INSERT INTO t VALUES (3, 'K', 3)", "INSERT INTO t VALUES (3, 'n', 1)", "INSERT INTO t VALUES (3, 'n', 1.0)",
      "INSERT INTO t VALUES (3, 'n', '1')", "UPDATE t SET a = 'M' WHERE id = 1", "UPDATE t SET a = 'k ' WHERE id = 2",
      "INSERT INTO t VALUES (4, 'K ', 5)", "DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (5, 'K', 1)",
      "UPDATE t SET b = 2 WHERE id = 5"],
     None),
    ("COLLATE and DESC indexes over a deep file index",
     "PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b, c);"
     "CREATE UNIQUE INDEX t_a ON t(a COLLATE NOCASE DESC); CREATE UNIQUE INDEX t_bc ON t(b DESC, c COLLATE RTRIM);"
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
     " INSERT INTO t SELECT i, printf('Name%05d', i), i % 7 + (i % 2) * 0.5, printf('c%d', i) FROM n;",
     ["INSERT INTO t VALUES (5001, 'name01234', 0, 'x')", "INSERT INTO t VALUES (5001, 'name1234', 0, 'x')",
      "INSERT INTO t VALUES (5002, 'q', 3.5, 'c3  ')", "INSERT INTO t VALUES (5003, 'r', 4, 'c4')",
      "INSERT INTO t VALUES (5003, 'r', 4, 'c4 x')", "UPDATE t SET a = 'NAME00002' WHERE id = 1",
      "UPDATE t SET a = 'zzz' WHERE id = 2", "UPDATE t SET a = 'NAME00002' WHERE id = 1",
      "INSERT INTO t VALUES (5005, 'ZZZ', 1, 'k')", "DELETE FROM t WHERE id = 10",
      "INSERT INTO t VALUES (5004, 'name00010', 3.0, 'C10')", "INSERT INTO t VALUES (5006, 'new', '3.5', 'c3')",
      "INSERT INTO t VALUES (5007, 'Name02999', 9, 'k')", "INSERT INTO t VALUES (5007, 'Name00001', 9, 'k')"],
     None),
    ("five-part UNIQUE sets, plain and with COLLATE and DESC parts",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c, d, e, UNIQUE(a, b, c, d, e));"
     "CREATE UNIQUE INDEX t_x ON t(e DESC, d, c COLLATE NOCASE, b, a DESC);"
     "INSERT INTO t VALUES (1, 1, 2, 'c', 4, 5), (2, 1, 2, 'c', 4, 6);",
     ["INSERT INTO t VALUES (3, 1, 2, 'c', 4, 7)", "INSERT INTO t VALUES (4, 1, 2, 'c', 4, 5)",
      "INSERT INTO t VALUES (4, 1, 2, 'C', 4, 6)", "INSERT INTO t VALUES (4, 1, 2, 'c', 4, 7)",
      "INSERT INTO t VALUES (4, 0, 2, 'C', 4, 5)", "UPDATE t SET a = 1 WHERE id = 4",
      "UPDATE t SET e = 6.0 WHERE id = 3", "UPDATE t SET c = 'C' WHERE id = 4"],
     None),
]


def outcome(con, sql):
    try:
        con.execute(sql)
        return "ok"
    except (sqlite3.IntegrityError, orvane.IntegrityError) as e:
        return "refused"


@pytest.mark.parametrize("name,script,statements,query", UNIQUE_CASES, ids=[c[0] for c in UNIQUE_CASES])
def test_unique_constraints_refuse_what_sqlite3_refuses(tmp_path, name, script, statements, query):
    path, oracle, ours, theirs = opened_with_copy(tmp_path, script)
    if query is None:
        query = "SELECT * FROM t"
    else:
        plan = ours.execute("EXPLAIN " + query).fetchall()[0][0]
        assert "via index" in plan, plan
    before = answer(ours, query)
    assert before == answer(theirs, query)
    for sql in statements:
        assert outcome(ours, sql) == outcome(theirs, sql), sql
        assert answer(ours, query) == answer(theirs, query), sql
    ours.rollback()
    assert answer(ours, query) == before, "after rollback"
    for sql in statements:
        outcome(ours, sql)
    ours.commit()
    theirs.commit()
    assert answer(ours, query) == answer(theirs, query), "after commit"
    ours.close()
    theirs.close()
    assert all_rows(path) == all_rows(oracle)


ROLLBACK_SCRIPT = ("CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE, w); CREATE INDEX t_w ON t(w);"
                   "INSERT INTO t VALUES (1, 1, 'a'), (2, 2, 'a'), (3, 3, 'c');")

# Statements and reads of one transaction, run where the reads of the
# file's indexes and the UNIQUE checks first look at the transaction's own
# rows, then a rollback brings back rows those looks never saw.
ROLLBACK_CASES = [
    ("a failed statement brings back a row it changed",
     ["UPDATE t SET v = NULL WHERE id = 1",
      "UPDATE t SET w = 'b', v = CASE id WHEN 1 THEN NULL ELSE 3 END WHERE id IN (1, 2)",
      "SELECT id FROM t WHERE w = 'a'", "SELECT id FROM t WHERE w = 'b'"]),
    ("a savepoint rollback brings back a row it changed",
     ["UPDATE t SET v = NULL WHERE id = 1", "SAVEPOINT s", "UPDATE t SET w = 'b' WHERE id = 1",
      "SELECT id FROM t WHERE w = 'b'", "ROLLBACK TO s", "SELECT id FROM t WHERE w = 'a'",
      "SELECT id FROM t WHERE w = 'b'", "RELEASE s"]),
    ("values of a failed statement are free again",
     ["INSERT INTO t VALUES (4, 4, 'd'), (5, 5, 'd'), (6, 2, 'd')", "SELECT id FROM t WHERE w = 'd'",
      "INSERT INTO t VALUES (7, 4, 'e')", "INSERT INTO t VALUES (8, 5, 'd')", "SELECT id FROM t WHERE w = 'd'"]),
    ("values around savepoint rollbacks",
     ["SAVEPOINT s", "INSERT INTO t VALUES (8, 8, 'x')", "ROLLBACK TO s", "INSERT INTO t VALUES (9, 8, 'x')",
      "SAVEPOINT s2", "UPDATE t SET v = 30, w = 'y' WHERE id = 3", "ROLLBACK TO s2",
      "INSERT INTO t VALUES (10, 3, 'y')", "INSERT INTO t VALUES (10, 30, 'y')", "SELECT id FROM t WHERE w = 'c'",
      "SELECT id FROM t WHERE w = 'y'", "DELETE FROM t WHERE id = 10", "INSERT INTO t VALUES (11, 30, 'y')",
      "SAVEPOINT s3", "DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (12, 1, 'a')", "ROLLBACK TO s3",
      "INSERT INTO t VALUES (13, 1, 'a')", "SELECT id FROM t WHERE w = 'a'"]),
    ("a failed statement after a value moved to another row",
     ["UPDATE t SET v = 40 WHERE id = 1", "UPDATE t SET v = 1 WHERE id = 2",
      "UPDATE t SET v = CASE id WHEN 2 THEN 41 ELSE 3 END WHERE id IN (2, 3)",
      "INSERT INTO t VALUES (14, 1, 'q')", "INSERT INTO t VALUES (14, 2, 'q')", "SELECT id FROM t WHERE w = 'q'"]),
]


# executemany whose list fails part way: each list is a statement, so the
# lists before it keep their rows in the open transaction, as in sqlite3.
BATCH_CASES = [
    ("INSERT INTO t VALUES (?, ?, 'b')", [(4, 4), (5, 5), (6, 1), (7, 7)]),
    ("INSERT INTO t VALUES (?, ?, 'b')", [(4, 1), (5, 5)]),
    ("INSERT INTO t VALUES (?, ?, 'b')", [(4, 4), (5, 5), (4, 6)]),
    ("UPDATE t SET v = ? WHERE id = ?", [(10, 1), (11, 2), (10, 3)]),
    ("INSERT INTO t VALUES (?, ?, 'b')", [(8, 8), (3, 9), (9, 9)]),
]


@pytest.mark.parametrize("sql,lists", BATCH_CASES)
def test_a_failing_list_of_executemany_keeps_the_lists_before_it(tmp_path, sql, lists):
    path, oracle, ours, theirs = opened_with_copy(tmp_path, ROLLBACK_SCRIPT)
    outcomes = []
    for con in (ours, theirs):
        con.execute("UPDATE t SET w = 'z' WHERE id = 3")
        try:
            con.executemany(sql, lists)
            outcomes.append("ok")
        except (sqlite3.IntegrityError, orvane.IntegrityError):
            outcomes.append("refused")
    assert outcomes[0] == outcomes[1]
    assert answer(ours, "SELECT * FROM t") == answer(theirs, "SELECT * FROM t")
    ours.commit()
    theirs.commit()
    ours.close()
    theirs.close()
    assert all_rows(path) == all_rows(oracle)


@pytest.mark.parametrize("name,statements", ROLLBACK_CASES, ids=[c[0] for c in ROLLBACK_CASES])
def test_rolled_back_rows_are_seen_as_sqlite3_sees_them(tmp_path, name, statements):
    path, oracle, ours, theirs = opened_with_copy(tmp_path, ROLLBACK_SCRIPT)
    assert "via index" in ours.execute("EXPLAIN SELECT id FROM t WHERE w = 'a'").fetchall()[0][0]
    for sql in statements:
        if sql.startswith("SELECT"):
            assert answer(ours, sql) == answer(theirs, sql), sql
        else:
            assert outcome(ours, sql) == outcome(theirs, sql), sql
    ours.commit()
    theirs.commit()
    ours.close()
    theirs.close()
    assert all_rows(path) == all_rows(oracle)


# A REAL column holds floats; an integer beyond 2**53 compared with one must
# not be rounded to the nearest float first (2**63 - 1 is not 2**63).
BIG = 2**63 - 1
NEAR = 2**53 + 1
REAL_COMPARISONS = [
    ("SELECT id FROM r WHERE a = ?", (BIG,)),
    ("SELECT id FROM r WHERE a = ?", (NEAR,)),
    ("SELECT id FROM r WHERE a = ?", (float(2**63),)),
    ("SELECT id FROM r WHERE a = ?", (str(BIG),)),
    ("SELECT id FROM r WHERE a = 9223372036854775807", ()),
    ("SELECT id FROM r WHERE a IN (9223372036854775807, 1)", ()),
    ("SELECT id FROM r WHERE a IN (?, ?)", (BIG, 5)),
    ("SELECT id FROM r WHERE a < ?", (BIG,)),
    ("SELECT id FROM r WHERE a >= ?", (BIG,)),
    ("SELECT id FROM r WHERE a <> ?", (BIG,)),
    ("SELECT id FROM u WHERE a = ?", (BIG,)),
    ("SELECT id FROM u WHERE a = ?", (NEAR,)),
    ("SELECT id FROM u WHERE a = ?", (5,)),
    ("SELECT id FROM u WHERE a = '5'", ()),
    ("SELECT r.id, i.id FROM r JOIN i ON r.a = i.n", ()),
    ("SELECT a = ? FROM r", (BIG,)),
]


@pytest.mark.parametrize("sql,params", REAL_COMPARISONS)
def test_integers_compare_exactly_with_real_columns(tmp_path, sql, params):
    path = str(tmp_path / "real.db")
    make(path, "CREATE TABLE r(id INTEGER PRIMARY KEY, a REAL);"
               "CREATE TABLE u(id INTEGER PRIMARY KEY, a REAL UNIQUE);"
               "CREATE TABLE i(id INTEGER PRIMARY KEY, n INTEGER);"
               f"INSERT INTO r VALUES (1, {BIG}), (2, {NEAR}), (3, 5), (4, 2.5);"
               f"INSERT INTO u VALUES (1, {BIG}), (2, {NEAR}), (3, 5);"
               f"INSERT INTO i VALUES (1, {BIG}), (2, {NEAR}), (3, 5), (4, {2**53});")
    peer = sqlite3.connect(path)
    want = sorted(peer.execute(sql, params).fetchall())
    peer.close()
    ours = orvane.connect(path)
    try:
        assert sorted(ours.execute(sql, params).fetchall()) == want
    finally:
        ours.close()


# SQLite runs a trigger of the file only when the commit's push writes its
# table, long after the overlay chose rowids and answered reads without the
# trigger's rows: such a table is refused for writing before any row
# changes; reading it, and writing the other tables, go on as before.
TRIGGER_BASE = """
CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
CREATE TABLE plain(id INTEGER PRIMARY KEY, v TEXT);
CREATE TABLE z_log(what TEXT);
INSERT INTO t VALUES (1, 'a'), (2, 'b');
INSERT INTO plain VALUES (1, 'a'), (2, 'b');
"""

TRIGGER_LOG = "BEGIN INSERT INTO z_log VALUES ('fired'); END"
TRIGGER_KINDS = [
    f"CREATE TRIGGER tr AFTER INSERT ON t {TRIGGER_LOG}",
    f"CREATE TRIGGER tr BEFORE INSERT ON t {TRIGGER_LOG}",
    f"CREATE TRIGGER tr AFTER UPDATE ON t {TRIGGER_LOG}",
    f"CREATE TRIGGER tr BEFORE UPDATE OF v ON t {TRIGGER_LOG}",
    f"CREATE TRIGGER tr AFTER DELETE ON t {TRIGGER_LOG}",
    f"CREATE TRIGGER tr BEFORE DELETE ON \"T\" {TRIGGER_LOG}",
]

# (statement, parameter lists for executemany or None)
TRIGGER_WRITES = [
    ("INSERT INTO t VALUES (3, 'c')", None),
    ("UPDATE t SET v = 'z' WHERE id = 1", None),
    ("DELETE FROM t WHERE id = 2", None),
    ("REPLACE INTO t VALUES (1, 'r')", None),
    ("INSERT INTO t VALUES (1, 'u') ON CONFLICT(id) DO UPDATE SET v = excluded.v", None),
    ("INSERT INTO t VALUES (?, ?)", [(3, "c"), (4, "d")]),
    ("UPDATE t SET v = ? WHERE id = ?", [("x", 1)]),
]

TRIGGER_REFUSAL = "table `t` has triggers in the SQLite file; writing it through the overlay is not supported"


def trigger_file_rows(path):
    con = sqlite3.connect(path)
    try:
        return {name: con.execute(f"SELECT rowid, * FROM \"{name}\" ORDER BY rowid").fetchall()
                for name in ("t", "plain", "z_log")}
    finally:
        con.close()


def run_either(con, sql, lists):
    if lists is None:
        con.execute(sql)
    else:
        con.executemany(sql, lists)


@pytest.mark.parametrize("trigger", TRIGGER_KINDS)
@pytest.mark.parametrize("sql,lists", TRIGGER_WRITES)
def test_a_write_to_a_table_with_a_trigger_is_refused_and_changes_nothing(tmp_path, trigger, sql, lists):
    path = str(tmp_path / "b.db")
    make(path, TRIGGER_BASE + trigger + ";")
    before = trigger_file_rows(path)
    con = orvane.connect(path)
    con.execute("INSERT INTO plain VALUES (7, 'mine')")
    with pytest.raises(orvane.OperationalError, match=TRIGGER_REFUSAL):
        run_either(con, sql, lists)
    # The refused statement wrote nothing; the transaction's own row stays.
    assert con.execute("SELECT * FROM t ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
    con.commit()
    con.close()
    after = trigger_file_rows(path)
    assert after["t"] == before["t"] and after["z_log"] == before["z_log"]
    assert after["plain"] == before["plain"] + [(7, 7, "mine")]


@pytest.mark.parametrize("sql,lists", TRIGGER_WRITES)
def test_a_trigger_on_another_table_leaves_writes_as_sqlite3_makes_them(tmp_path, sql, lists):
    ours, oracle = str(tmp_path / "ours.db"), str(tmp_path / "oracle.db")
    make(ours, TRIGGER_BASE + "CREATE TRIGGER tr AFTER INSERT ON z_log BEGIN DELETE FROM plain; END;")
    shutil.copy(ours, oracle)
    con, peer = orvane.connect(ours), sqlite3.connect(oracle)
    # The same write on the table without a trigger.
    run_either(con, sql.replace(" t ", " plain "), lists)
    run_either(peer, sql.replace(" t ", " plain "), lists)
    assert con.execute("SELECT * FROM plain ORDER BY id").fetchall() == \
        peer.execute("SELECT * FROM plain ORDER BY id").fetchall()
    con.commit()
    peer.commit()
    con.close()
    peer.close()
    assert trigger_file_rows(ours) == trigger_file_rows(oracle)


@pytest.mark.parametrize("query", [
    "SELECT * FROM t ORDER BY id",
    "SELECT v FROM t WHERE id = 2",
    "SELECT count(*), max(v) FROM t",
    "SELECT t.v, plain.v FROM t JOIN plain USING (id) ORDER BY t.id",
])
def test_a_table_with_a_trigger_reads_as_sqlite3_reads_it(tmp_path, query):
    path = str(tmp_path / "r.db")
    make(path, TRIGGER_BASE + TRIGGER_KINDS[0] + ";")
    con, peer = orvane.connect(path), sqlite3.connect(path)
    want = peer.execute(query).fetchall()
    peer.close()
    assert con.execute(query).fetchall() == want
    con.close()


def test_a_log_the_trigger_writes_loses_no_row(tmp_path):
    # The trigger's row and the transaction's own row of z_log once took the
    # same rowid at commit, and one of them was lost.
    path = str(tmp_path / "log.db")
    make(path, TRIGGER_BASE + "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO z_log VALUES ('trigger ' || new.id); END;")
    con = orvane.connect(path)
    with pytest.raises(orvane.OperationalError, match=TRIGGER_REFUSAL):
        con.execute("INSERT INTO t VALUES (3, 'c')")
    con.execute("INSERT INTO z_log VALUES ('mine')")
    assert con.execute("SELECT rowid, what FROM z_log").fetchall() == [(1, "mine")]
    con.commit()
    con.close()
    rows = trigger_file_rows(path)
    assert rows["z_log"] == [(1, "mine")]
    assert rows["t"] == [(1, 1, "a"), (2, 2, "b")]


def test_a_trigger_made_after_the_file_was_opened_is_refused_too(tmp_path):
    path = str(tmp_path / "late.db")
    make(path, TRIGGER_BASE)
    con = orvane.connect(path)
    con.execute("INSERT INTO t VALUES (3, 'c')")
    con.commit()
    con.execute(TRIGGER_KINDS[0])
    with pytest.raises(orvane.OperationalError, match=TRIGGER_REFUSAL):
        con.execute("INSERT INTO t VALUES (4, 'd')")
    con.rollback()
    con.close()
    rows = trigger_file_rows(path)
    assert rows["t"] == [(1, 1, "a"), (2, 2, "b"), (3, 3, "c")] and rows["z_log"] == []


def _round_rows(writer, r, rows):
    """What round r of a writer leaves once committed: a row of its own and,
    every third round, a mark on the row of the round before."""
    rows[writer * 1000 + r] = "w%d-%d" % (writer, r)
    if r % 3 == 2 and writer * 1000 + r - 1 in rows:
        rows[writer * 1000 + r - 1] += "+"


def test_writers_on_threads_and_a_reader_leave_what_each_commit_acknowledged(tmp_path):
    # Three connections, each on its own thread, commit rows of their own
    # into one file while a fourth reads it. Nobody else writes the file, so
    # no commit may be refused as stale or locked; the file, read by sqlite3
    # once all are closed, holds exactly what the acknowledged commits wrote.
    base = str(tmp_path / "threads.db")
    make(base, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'one');")
    rounds = 20
    acknowledged = {}
    failures = []
    writing = threading.Barrier(4)
    left = [3]
    lock = threading.Lock()

    def writer(w):
        rows = {}
        try:
            writing.wait()
            # Opened while the others may be committing already.
            con = orvane.connect(base)
            try:
                for r in range(rounds):
                    nxt = dict(rows)
                    _round_rows(w, r, nxt)
                    key = w * 1000 + r
                    try:
                        con.execute("INSERT INTO t VALUES (?, ?)", (key, nxt[key]))
                        if r % 3 == 2:
                            con.execute("UPDATE t SET v = v || '+' WHERE id = ?", (key - 1,))
                        con.commit()
                    except orvane.Error as e:
                        failures.append((w, r, str(e)))
                        con.rollback()
                    else:
                        rows = nxt
            finally:
                con.close()
        except Exception as e:
            failures.append((w, None, repr(e)))
        finally:
            acknowledged[w] = rows
            with lock:
                left[0] -= 1

    threads = [threading.Thread(target=writer, args=(w,)) for w in (1, 2, 3)]
    for t in threads:
        t.start()
    reader = orvane.connect(base)
    counts, read_errors = [], []
    writing.wait()
    while True:
        with lock:
            done = left[0] == 0
        try:
            counts.append(reader.execute("SELECT count(*) FROM t").fetchone()[0])
        except orvane.Error as e:
            read_errors.append(str(e))
        if done:
            break
    reader.close()
    for t in threads:
        t.join()
    assert failures == []
    assert read_errors == []
    assert counts == sorted(counts)  # rows are only added
    want = {1: "one"}
    for rows in acknowledged.values():
        want.update(rows)
    assert dict(all_rows(base)["t"]) == want

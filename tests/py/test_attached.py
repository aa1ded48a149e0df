"""Attached database files, the TEMP database and TEMP views through the DB-API layer."""
import gc
import glob
import os
import textwrap

import pytest

import orvane

TEMP_DIR = "/dev/shm" if os.path.isdir("/dev/shm") else os.environ.get("TMPDIR") or "/tmp"


@pytest.fixture
def conn(tmp_path):
    other = orvane.connect(str(tmp_path / "other.orvane"), isolation_level=None)
    other.execute("CREATE TABLE t (k INTEGER NOT NULL PRIMARY KEY, v TEXT)")
    other.execute("INSERT INTO t (k, v) VALUES (1, 'x'), (3, 'z')")
    other.close()
    c = orvane.connect(str(tmp_path / "main.orvane"), isolation_level=None)
    c.execute("CREATE TABLE items (id INTEGER NOT NULL PRIMARY KEY, name TEXT)")
    c.execute("INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')")
    c.execute(f"ATTACH DATABASE '{tmp_path / 'other.orvane'}' AS other")
    yield c
    c.close()


def test_attached_file_is_read_by_its_own_names(conn):
    assert conn.execute("SELECT k, v FROM other.t ORDER BY k").fetchall() == [(1, "x"), (3, "z")]
    assert conn.execute("SELECT v FROM t WHERE k = 3").fetchall() == [("z",)]
    assert conn.execute("SELECT name FROM main.items WHERE id = 2").fetchall() == [("b",)]
    conn.execute("DETACH other")
    with pytest.raises(orvane.Error, match="no such table: other.t"):
        conn.execute("SELECT * FROM other.t")


def test_transaction_reads_attached_and_refuses_writes_there(tmp_path, conn):
    conn.close()
    c = orvane.connect(str(tmp_path / "main.orvane"))
    c.execute(f"ATTACH DATABASE '{tmp_path / 'other.orvane'}' AS other")
    c.execute("INSERT INTO items (id, name) VALUES (3, 'c')")
    assert c.execute("SELECT count(*) FROM other.t").fetchall() == [(2,)]
    with pytest.raises(orvane.Error, match="writes to attached database `other` inside an open transaction.*"
                                           "isolation_level = None"):
        c.execute("INSERT INTO other.t (k, v) VALUES (5, 'q')")
    with pytest.raises(orvane.Error, match="writes to attached database `other` inside an open transaction"):
        c.executemany("INSERT INTO other.t (k, v) VALUES (?, ?)", [(6, "r"), (7, "s")])
    c.rollback()
    assert c.execute("SELECT count(*) FROM items").fetchall() == [(2,)]
    assert c.execute("SELECT count(*) FROM other.t").fetchall() == [(2,)]
    c.close()


# Under the default isolation level, against sqlite3: TEMP writes join the
# connection's implicit transaction and end with it, savepoints included,
# and a TEMP table made inside a transaction goes with its rollback.
TEMP_SCRIPT = [
    "CREATE TABLE m (a INTEGER PRIMARY KEY)",
    "CREATE TEMP TABLE k (x INTEGER PRIMARY KEY, v TEXT)",
    "INSERT INTO k VALUES (1, 'one')",
    "INSERT INTO m VALUES (1)",
    "INSERT INTO k VALUES (2, 'two')",
    "SELECT x FROM k ORDER BY x",
    "rollback",
    "SELECT x FROM k ORDER BY x",
    "INSERT INTO k VALUES (3, 'three')",
    "INSERT INTO m VALUES (3)",
    "commit",
    "SELECT x FROM k ORDER BY x",
    "INSERT INTO m VALUES (4)",
    "SAVEPOINT s1",
    "INSERT INTO k VALUES (4, 'four')",
    "SAVEPOINT s2",
    "UPDATE k SET v = 'changed' WHERE x = 3",
    "ROLLBACK TO s2",
    "DELETE FROM k WHERE x = 1",
    "RELEASE s1",
    "SELECT x, v FROM k ORDER BY x",
    "rollback",
    "SELECT x, v FROM k ORDER BY x",
    "SAVEPOINT outer",
    "INSERT INTO k VALUES (5, 'five')",
    "ROLLBACK TO outer",
    "INSERT INTO k VALUES (6, 'six')",
    "RELEASE outer",
    "INSERT INTO m VALUES (5)",
    "CREATE TEMP TABLE late (y TEXT)",
    "INSERT INTO late VALUES ('a')",
    "SELECT y FROM late",
    "rollback",
    "SELECT y FROM late",
    "UPDATE k SET v = 'kept' WHERE x = 3",
    "CREATE TEMP VIEW kv AS SELECT v FROM k",
    "commit",
    "SELECT x, v FROM k ORDER BY x",
    "SELECT a FROM m ORDER BY a",
]


def run_temp_script(mod, path):
    c = mod.connect(path)
    out = []
    for sql in TEMP_SCRIPT:
        try:
            if sql in ("commit", "rollback"):
                getattr(c, sql)()
                out.append((sql, c.in_transaction))
            else:
                out.append((sql, c.execute(sql).fetchall(), c.in_transaction))
        except mod.Error as e:
            out.append((sql, type(e).__name__))
    c.close()
    return out


def test_temp_writes_join_the_implicit_transaction_as_in_sqlite3(tmp_path):
    import sqlite3
    want = run_temp_script(sqlite3, str(tmp_path / "oracle.db"))
    got = run_temp_script(orvane, str(tmp_path / "main.orvane"))
    assert got == want


def test_temp_table_made_in_a_transaction_is_gone_with_its_rollback(tmp_path):
    c = orvane.connect(str(tmp_path / "main.orvane"))
    c.execute("CREATE TABLE m (a INTEGER PRIMARY KEY)")
    c.execute("INSERT INTO m VALUES (1)")
    c.execute("CREATE TEMP TABLE scratch (a INTEGER PRIMARY KEY)")
    c.execute("INSERT INTO scratch VALUES (1)")
    assert c.execute("SELECT a FROM scratch").fetchall() == [(1,)]
    c.rollback()
    with pytest.raises(orvane.OperationalError):
        c.execute("SELECT a FROM scratch")
    # Made again, it is there for good once committed.
    c.execute("INSERT INTO m VALUES (2)")
    c.execute("CREATE TEMP TABLE scratch (a INTEGER PRIMARY KEY)")
    c.execute("INSERT INTO scratch VALUES (2)")
    c.commit()
    assert c.execute("SELECT a FROM scratch").fetchall() == [(2,)]
    assert c.execute("SELECT a FROM m").fetchall() == [(2,)]
    c.close()


def test_temp_tables_and_views_per_handle(tmp_path, conn):
    conn.execute("CREATE TEMP TABLE scratch (a INTEGER NOT NULL PRIMARY KEY)")
    conn.execute("CREATE TEMP VIEW first AS SELECT name FROM items WHERE id = 1")
    assert conn.execute("SELECT count(*) FROM scratch").fetchall() == [(0,)]
    assert conn.execute("SELECT * FROM first").fetchall() == [("a",)]
    second = orvane.connect(str(tmp_path / "main.orvane"), isolation_level=None)
    for sql in ("SELECT * FROM scratch", "SELECT * FROM first"):
        with pytest.raises(orvane.Error):
            second.execute(sql)
    second.close()


def test_temp_file_gone_after_close(tmp_path):
    # The names carry the process id: other test processes sharing the
    # directory (parallel workers) make and remove files of their own.
    pattern = os.path.join(TEMP_DIR, f"orvane-attach-mem-{os.getpid()}-*")
    c = orvane.connect(str(tmp_path / "solo.orvane"), isolation_level=None)
    before = set(glob.glob(pattern))
    c.execute("CREATE TEMP TABLE scratch (a INTEGER NOT NULL PRIMARY KEY)")
    made = set(glob.glob(pattern)) - before
    assert len([p for p in made if p.endswith(".orvane")]) == 1
    c.close()
    del c
    gc.collect()
    assert not [p for p in made if os.path.exists(p)]


def test_a_stored_view_of_an_attached_file_is_not_read_through_main(tmp_path, conn):
    # Reads of an attached file (TEMP aside) are cross-file reads compiled
    # against a merged schema of tables; sqlite3 would expand the view.
    other = orvane.connect(str(tmp_path / "other.orvane"), isolation_level=None)
    other.execute("CREATE VIEW w AS SELECT v FROM t WHERE k = 3")
    assert other.execute("SELECT * FROM w").fetchall() == [("z",)]
    other.close()
    for sql in ("SELECT * FROM other.w", "SELECT * FROM w"):
        with pytest.raises(orvane.ProgrammingError, match="no such table: other.w"):
            conn.execute(sql)


def test_connect_opens_a_file_made_by_attach_as_it_was_made(tmp_path):
    # ATTACH makes a 16 MiB file with 32 reader slots; connect takes the
    # file's own geometry instead of refusing it for its own defaults.
    c = orvane.connect(str(tmp_path / "main.orvane"), isolation_level=None)
    made = tmp_path / "made.orvane"
    c.execute(f"ATTACH DATABASE '{made}' AS made")
    c.execute("CREATE TABLE made.t (k INTEGER NOT NULL PRIMARY KEY, v TEXT)")
    c.execute("INSERT INTO made.t (k, v) VALUES (1, 'x')")
    c.close()
    assert made.stat().st_size == 16 * 1024 * 1024
    direct = orvane.connect(str(made), isolation_level=None)
    assert direct.execute("SELECT k, v FROM t").fetchall() == [(1, "x")]
    direct.execute("INSERT INTO t (k, v) VALUES (2, 'y')")
    direct.close()
    again = orvane.connect(str(made), isolation_level=None)
    assert again.execute("SELECT k, v FROM t ORDER BY k").fetchall() == [(1, "x"), (2, "y")]
    assert made.stat().st_size == 16 * 1024 * 1024


def test_connect_opens_a_file_made_from_a_document_with_its_geometry(tmp_path):
    data = tmp_path / "doc.data"
    doc = tmp_path / "doc.toml"
    doc.write_text(f'[database]\npath = "{data}"\nsize_mb = 8\nmax_readers = 8\ndurability = "none"\n')
    first = orvane.connect(str(doc), isolation_level=None)
    first.execute("CREATE TABLE t (k INTEGER NOT NULL PRIMARY KEY)")
    first.execute("INSERT INTO t VALUES (5)")
    first.close()
    direct = orvane.connect(str(data), isolation_level=None)
    assert direct.execute("SELECT k FROM t").fetchall() == [(5,)]


DECLARED = textwrap.dedent("""\
    [[table]]
    name = "kv"
    primary_key = ["k"]
    [[table.column]]
    name = "k"
    type = "int64"
    [[table.column]]
    name = "v"
    type = "string"
    unique = true
    check = "length(v) < 5"
    [[table.column]]
    name = "n"
    type = "int64"
    default = 7
    """)


@pytest.mark.parametrize("durability", ["none", "commit", "async", "wal"])
def test_connect_opens_a_file_made_from_a_document_that_declares_tables(tmp_path, durability):
    # connect has no document: the schema stored in the file stands, with
    # its constraints, and the document still opens the file afterwards.
    data = tmp_path / "doc.data"
    doc = tmp_path / "doc.toml"
    doc.write_text(
        f'[database]\npath = "{data}"\nsize_mb = 8\nmax_readers = 8\ndurability = "{durability}"\n\n' + DECLARED
    )
    first = orvane.connect(str(doc), isolation_level=None)
    first.execute("INSERT INTO kv (k, v) VALUES (1, 'a')")
    first.close()
    direct = orvane.connect(str(data), isolation_level=None)
    assert direct.execute("SELECT k, v, n FROM kv").fetchall() == [(1, "a", 7)]
    for sql, refusal in [
        ("INSERT INTO kv (k, v) VALUES (1, 'b')", "PRIMARY KEY"),
        ("INSERT INTO kv (k, v) VALUES (2, 'a')", "UNIQUE"),
        ("INSERT INTO kv (k, v) VALUES (2, 'toolong')", "CHECK"),
    ]:
        with pytest.raises(orvane.IntegrityError, match=refusal):
            direct.execute(sql)
    direct.execute("INSERT INTO kv (k, v) VALUES (2, 'b')")
    direct.execute("CREATE TABLE more (x INTEGER PRIMARY KEY)")
    direct.close()
    again = orvane.connect(str(doc), isolation_level=None)
    again.execute("INSERT INTO more VALUES (1)")
    assert again.execute("SELECT k, v, n FROM kv ORDER BY k").fetchall() == [(1, "a", 7), (2, "b", 7)]
    again.close()
    reopened = orvane.connect(str(data), isolation_level=None)
    assert reopened.execute("SELECT x FROM more").fetchall() == [(1,)]
    reopened.close()
    assert data.stat().st_size == 8 * 1024 * 1024

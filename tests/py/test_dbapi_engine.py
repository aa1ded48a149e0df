"""Connections on the engine, with Python's sqlite3 as the oracle: each
script runs on both, and what a client can observe (rows, description
names, rowcount, lastrowid, in_transaction, exception classes) must agree.
"""
import gc
import os
import sqlite3
import subprocess
import sys
import tempfile

import pytest

import native_config
import orvane


def observe(mod, conn, steps):
    """Runs `steps` on `conn`; one observation per step.

    A step is ("exec", sql[, params]), ("many", sql, seq), ("script", text),
    ("commit",), ("rollback",), ("level", value) or ("close",)."""
    out = []
    cur = conn.cursor()
    for step in steps:
        kind = step[0]
        try:
            if kind == "exec":
                cur.execute(step[1], *step[2:])
            elif kind == "many":
                cur.executemany(step[1], iter(step[2]))
            elif kind == "script":
                cur.executescript(step[1])
            elif kind == "commit":
                conn.commit()
            elif kind == "rollback":
                conn.rollback()
            elif kind == "level":
                conn.isolation_level = step[1]
            elif kind == "close":
                conn.close()
            else:
                raise AssertionError(kind)
        except mod.Error as e:
            out.append((kind, "error", type(e).__name__, in_transaction(conn)))
            continue
        if kind not in ("exec", "many", "script"):
            out.append((kind, in_transaction(conn)))
            continue
        names = None if cur.description is None else [d[0] for d in cur.description]
        rows = [tuple(r) for r in cur.fetchall()]
        # Where the two differ by design: sqlite3 leaves a script's rowcount
        # to its library's change counter, and reads the library's last
        # rowid after every execute (and never after executemany); this
        # layer takes lastrowid from row-writing statements, batches too.
        # DDL here reports the engine's count of changed rows (0), sqlite3 -1.
        ddl = kind == "exec" and step[1].lstrip().upper().startswith(("CREATE", "DROP", "ALTER"))
        rowcount = None if kind == "script" or ddl else cur.rowcount
        inserted = kind == "exec" and step[1].lstrip().upper().startswith("INSERT")
        lastrowid = cur.lastrowid if inserted else None
        out.append((kind, names, rowcount, lastrowid, rows, in_transaction(conn)))
    return out


def in_transaction(conn):
    try:
        return conn.in_transaction
    except sqlite3.ProgrammingError:
        # sqlite3 refuses the attribute once closed; here it reads False.
        return False


def run_both(tmp_path, steps, isolation_level="", setup=()):
    """The observations of orvane and of sqlite3 for the same steps."""
    results = []
    for mod, name in ((orvane, "db.orvane"), (sqlite3, "db.sqlite")):
        conn = mod.connect(str(tmp_path / name), isolation_level=isolation_level)
        if mod is sqlite3:
            for sql in setup:
                conn.execute(sql)
        results.append(observe(mod, conn, steps))
        conn.close()
    return results


# The table every native file is created with, made by hand for the oracle.
BOOTSTRAP = ["CREATE TABLE _orvane_py_bootstrap (id INTEGER PRIMARY KEY)"]

# Scripts on the table a native file starts with: they run before CREATE
# TABLE does.
BOOTSTRAP_CASES = [
    pytest.param(
        [
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (?)", (7,)),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (?)", (3,)),
            ("commit",),
            ("exec", "SELECT id FROM _orvane_py_bootstrap ORDER BY id"),
            ("exec", "SELECT count(*) AS n, max(id) AS top FROM _orvane_py_bootstrap"),
        ],
        "",
        id="implicit-transaction-then-commit",
    ),
    pytest.param(
        [
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (1)"),
            ("rollback",),
            ("exec", "SELECT count(*) FROM _orvane_py_bootstrap"),
        ],
        "",
        id="rollback-discards-the-implicit-transaction",
    ),
    pytest.param(
        [
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (1)"),
            ("rollback",),
            ("exec", "SELECT id FROM _orvane_py_bootstrap"),
        ],
        None,
        id="autocommit-is-beyond-rollback",
    ),
    pytest.param(
        [
            ("exec", "BEGIN"),
            ("exec", "BEGIN"),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (5)"),
            ("exec", "COMMIT"),
            ("exec", "SELECT id FROM _orvane_py_bootstrap"),
        ],
        None,
        id="explicit-begin-commit-and-nested-begin",
    ),
    pytest.param(
        [
            ("exec", "BEGIN"),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (1)"),
            ("exec", "SAVEPOINT a"),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (2)"),
            ("exec", "ROLLBACK TO SAVEPOINT a"),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (3)"),
            ("exec", "RELEASE a"),
            ("commit",),
            ("exec", "SELECT id FROM _orvane_py_bootstrap ORDER BY id"),
        ],
        "",
        id="savepoints",
    ),
    pytest.param(
        [
            ("exec", "SAVEPOINT s"),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (4)"),
            ("exec", "ROLLBACK"),
            ("exec", "SELECT count(*) FROM _orvane_py_bootstrap"),
        ],
        None,
        id="savepoint-opens-a-transaction-in-autocommit",
    ),
    pytest.param(
        [
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (1)"),
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (1)"),
            ("exec", "DELETE FROM _orvane_py_bootstrap WHERE id > 100"),
            ("commit",),
            ("exec", "SELECT id FROM _orvane_py_bootstrap"),
            ("exec", "SELECT * FROM no_such_table"),
            ("close",),
            ("exec", "SELECT 1"),
            ("commit",),
        ],
        "",
        id="errors-and-counts",
    ),
    pytest.param(
        [
            ("many", "INSERT INTO _orvane_py_bootstrap VALUES (?)", [(i,) for i in range(1, 2501)]),
            ("exec", "SELECT count(*), sum(id) FROM _orvane_py_bootstrap"),
            ("many", "DELETE FROM _orvane_py_bootstrap WHERE id = ?", [(1,), (2,), (99999,)]),
            ("many", "INSERT INTO _orvane_py_bootstrap VALUES (?)", [(10,)]),
            ("rollback",),
            ("exec", "SELECT count(*) FROM _orvane_py_bootstrap"),
        ],
        "",
        id="executemany-batches-inside-the-implicit-transaction",
    ),
    pytest.param(
        [
            ("many", "INSERT INTO _orvane_py_bootstrap VALUES (?)", [(1,), (2,)]),
            ("rollback",),
            ("exec", "SELECT count(*) FROM _orvane_py_bootstrap"),
        ],
        None,
        id="executemany-in-autocommit",
    ),
    pytest.param(
        [
            ("exec", "INSERT INTO _orvane_py_bootstrap VALUES (1)"),
            ("script", "INSERT INTO _orvane_py_bootstrap VALUES (2);\n"
                       "BEGIN; INSERT INTO _orvane_py_bootstrap VALUES (3); -- a comment; with a semicolon\n"
                       "/* and ; here */ ROLLBACK;\n"),
            ("rollback",),
            ("exec", "SELECT id FROM _orvane_py_bootstrap ORDER BY id"),
            ("script", "INSERT INTO _orvane_py_bootstrap VALUES (7); SELECT * FROM nowhere; "
                       "INSERT INTO _orvane_py_bootstrap VALUES (8);"),
            ("rollback",),
            ("exec", "SELECT id FROM _orvane_py_bootstrap ORDER BY id"),
        ],
        "",
        id="executescript",
    ),
]


@pytest.mark.parametrize("steps,level", BOOTSTRAP_CASES)
def test_scripts_on_the_bootstrap_table_match_sqlite3(tmp_path, steps, level):
    ours, oracle = run_both(tmp_path, steps, level, setup=BOOTSTRAP)
    assert ours == oracle


SCHEMA = [
    ("exec", "CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL)"),
    ("exec", "CREATE TABLE visit (person_id INTEGER, place TEXT)"),
]

DDL_CASES = [
    pytest.param(
        SCHEMA + [
            ("exec", "INSERT INTO person (name, score) VALUES (?, ?)", ("ada", 3.5)),
            ("exec", "INSERT INTO person (name, score) VALUES (?, ?)", ("bob", None)),
            ("exec", "INSERT INTO visit VALUES (1, 'x'), (1, 'y'), (2, 'x')"),
            ("commit",),
            ("exec", "SELECT p.name, count(*) AS visits FROM person p JOIN visit v ON v.person_id = p.id "
                     "GROUP BY p.name ORDER BY visits DESC, p.name"),
            ("exec", "UPDATE person SET score = score + 1 WHERE score IS NOT NULL"),
            ("exec", "SELECT id, name, score FROM person ORDER BY id"),
            ("exec", "INSERT INTO person (name) VALUES (NULL)"),
            ("exec", "INSERT INTO person (id, name) VALUES (1, 'dup')"),
            ("rollback",),
            ("exec", "SELECT id, name, score FROM person ORDER BY id"),
        ],
        "",
        id="create-insert-join-update",
    ),
    pytest.param(
        SCHEMA + [
            ("exec", "INSERT INTO person (name) VALUES ('solo')"),
            ("rollback",),
            ("exec", "SELECT name FROM person"),
            ("many", "INSERT INTO visit VALUES (?, ?)", [(i, f"p{i % 3}") for i in range(50)]),
            ("exec", "SELECT place, count(*) FROM visit GROUP BY place ORDER BY place"),
        ],
        None,
        id="autocommit",
    ),
    pytest.param(
        SCHEMA + [
            ("exec", "BEGIN"),
            ("exec", "INSERT INTO person (name) VALUES ('a')"),
            ("exec", "SAVEPOINT one"),
            ("exec", "INSERT INTO person (name) VALUES ('b')"),
            ("exec", "ROLLBACK TO one"),
            ("exec", "INSERT INTO person (name) VALUES ('c')"),
            ("exec", "COMMIT"),
            ("exec", "SELECT id, name FROM person ORDER BY id"),
        ],
        "",
        id="savepoints",
    ),
    # More lists than one batch holds, each place of a batch taking another
    # kind of value (a NULL, a long text or blob, a number) in the next:
    # nothing of one row reaches the row after it in the same place.
    pytest.param(
        [
            ("exec", "CREATE TABLE mix (id INTEGER PRIMARY KEY, a, b TEXT, c BLOB)"),
            ("many", "INSERT INTO mix VALUES (?, ?, ?, ?)",
             [(i, [i, i / 4, None, "t" * (i % 40)][i % 4], None if i % 3 == 0 else f"row {i} " * (i % 7),
               None if i % 5 else bytes([i % 256]) * (i % 50)) for i in range(1, 2600)]),
            ("many", "INSERT INTO mix (id, a) VALUES (?, ?)", [(10000 + i, None if i % 2 else i) for i in range(1100)]),
            ("exec", "SELECT * FROM mix ORDER BY id"),
            ("commit",),
            ("exec", "SELECT count(*), sum(length(b)), count(c), sum(id) FROM mix"),
        ],
        "",
        id="executemany-batches-of-mixed-values",
    ),
]


@pytest.mark.parametrize("steps,level", DDL_CASES)
def test_scripts_with_tables_match_sqlite3(tmp_path, steps, level):
    ours, oracle = run_both(tmp_path, steps, level)
    assert ours == oracle


def test_context_manager_commits_or_rolls_back_like_sqlite3(tmp_path):
    seen = []
    for mod, name in ((orvane, "c.orvane"), (sqlite3, "c.sqlite")):
        conn = mod.connect(str(tmp_path / name))
        conn.execute("CREATE TABLE t (v INTEGER)")
        with conn:
            conn.execute("INSERT INTO t VALUES (1)")
        with pytest.raises(ZeroDivisionError):
            with conn:
                conn.execute("INSERT INTO t VALUES (2)")
                1 / 0
        seen.append((conn.execute("SELECT v FROM t").fetchall(), conn.in_transaction))
        conn.close()
    assert [[tuple(r) for r in rows] for rows, _ in seen[:1]] == [[tuple(r) for r in seen[1][0]]]
    assert seen[0][1] == seen[1][1] is False


def test_context_manager_on_the_bootstrap_table(tmp_path):
    conn = orvane.connect(str(tmp_path / "c.orvane"))
    with conn:
        conn.execute("INSERT INTO _orvane_py_bootstrap VALUES (1)")
    with pytest.raises(ZeroDivisionError):
        with conn:
            conn.execute("INSERT INTO _orvane_py_bootstrap VALUES (2)")
            1 / 0
    assert conn.execute("SELECT id FROM _orvane_py_bootstrap").fetchall() == [(1,)]
    assert not conn.in_transaction


def test_committed_rows_reach_a_new_connection_and_uncommitted_do_not(tmp_path):
    path = str(tmp_path / "f.orvane")
    first = orvane.connect(path)
    first.execute("INSERT INTO _orvane_py_bootstrap VALUES (1)")
    first.commit()
    first.execute("INSERT INTO _orvane_py_bootstrap VALUES (2)")
    first.close()
    second = orvane.connect(path)
    assert second.execute("SELECT id FROM _orvane_py_bootstrap").fetchall() == [(1,)]
    assert os.path.getsize(path) <= 64 * 1024 * 1024


def test_memory_connections_and_routes(tmp_path):
    conn = orvane.connect(":memory:")
    assert conn.execute("SELECT 1 + 1 AS two, 'x' || 'y'").fetchall() == [(2, "xy")]
    assert conn.execute("SELECT count(*) FROM _orvane_py_bootstrap").fetchone() == (0,)
    # Suffix tests are case-sensitive; a forced engine takes any name as a file.
    for name, engine in (("upper.DB", None), ("plain.db", "orvane"), ("cfg.toml", "orvane")):
        forced = orvane.connect(str(tmp_path / name), engine=engine)
        assert forced.execute("SELECT count(*) FROM _orvane_py_bootstrap").fetchone() == (0,)
        forced.close()
        assert (tmp_path / name).exists()
    odd = tmp_path / 'we"ird\\name'
    orvane.connect(str(odd)).close()
    assert odd.exists()


def test_toml_route_opens_a_configuration(tmp_path):
    doc = native_config.write_config(tmp_path, "app", native_config.ITEM)
    db = tmp_path / "app.data"
    conn = orvane.connect(doc)
    conn.executemany("INSERT INTO item VALUES (?, ?)", [(1, "a"), (2, "b")])
    conn.commit()
    assert conn.execute("SELECT label FROM item ORDER BY id DESC").fetchall() == [("b",), ("a",)]
    assert conn.execute("SELECT sqlite_compileoption_used('X')").fetchone() == (0,)
    assert db.exists()


def test_open_failure_raises_and_makes_no_connection(tmp_path):
    with pytest.raises(orvane.Error):
        orvane.connect(str(tmp_path / "missing" / "dir" / "x.toml"))


@pytest.mark.parametrize("sql,expected", [
    ("SELECT sqlite_compileoption_used('ENABLE_FTS5')", 0),
    ("SELECT sqlite_compileoption_used('')", 0),
    ("SELECT sqlite_compileoption_used(3)", 0),
    ("SELECT sqlite_compileoption_used(2.5)", 0),
    ("SELECT sqlite_compileoption_used(NULL)", None),
    ("SELECT sqlite_compileoption_get(0)", None),
    ("SELECT sqlite_compileoption_get('x')", None),
])
def test_compile_option_functions(sql, expected):
    conn = orvane.connect(":memory:")
    assert conn.execute(sql).fetchone() == (expected,)


def test_lastrowid_follows_the_statement_and_explain_is_one_plan_row(tmp_path):
    conn = orvane.connect(":memory:", isolation_level=None)
    cur = conn.cursor()
    cur.execute("INSERT INTO _orvane_py_bootstrap VALUES (41)")
    assert cur.rowcount == 1
    cur.execute("SELECT 1")
    assert cur.rowcount == -1
    plan = conn.execute("EXPLAIN SELECT id FROM _orvane_py_bootstrap")
    assert [d[0] for d in plan.description] == ["plan"]
    rows = plan.fetchall()
    assert len(rows) == 1 and isinstance(rows[0][0], str)


def test_description_follows_each_statement_and_is_the_cursors_own():
    conn = orvane.connect(":memory:")

    def names(c):
        return None if c.description is None else [d[0] for d in c.description]

    one, two = conn.cursor(), conn.cursor()
    steps = [  # (cursor, statement, column names)
        (one, "SELECT 1 AS a, 2 AS b", ["a", "b"]),
        (two, "SELECT 1 AS a, 2 AS b", ["a", "b"]),
        (two, "SELECT 3 AS c", ["c"]),
        (one, "SELECT 1 AS a, 2 AS b", ["a", "b"]),
        (one, "INSERT INTO _orvane_py_bootstrap VALUES (9)", None),
        (two, "SELECT 1 AS a, 2 AS b", ["a", "b"]),
    ]
    for cur, sql, want in steps:
        cur.execute(sql)
        assert names(cur) == want, sql
        if cur.description is not None:
            # A client that changes its description changes nothing elsewhere.
            cur.description.append(("x",) + (None,) * 6)
    assert names(conn.execute("SELECT 1 AS a, 2 AS b")) == ["a", "b"]


def test_rows_and_text_factory_on_engine_results():
    conn = orvane.connect(":memory:")
    conn.row_factory = orvane.Row
    row = conn.execute("SELECT 1 AS a, 'x' AS b").fetchone()
    assert (row["A"], row["b"], row.keys()) == (1, "x", ["a", "b"])
    conn.row_factory = None
    conn.text_factory = bytes
    assert conn.execute("SELECT 'é', 2").fetchone() == ("é".encode(), 2)
    conn.text_factory = lambda b: b.decode().upper()
    assert conn.execute("SELECT 'abc'").fetchone() == ("ABC",)


def test_statements_release_the_gil():
    # Another Python thread keeps running while the engine works on a long
    # statement: it records progress strictly inside the statement's span.
    import threading
    import time

    conn = orvane.connect(":memory:")
    # Enough rows that the pairs outlast the margins however the count is
    # folded (its joined rows are not held).
    conn.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [(i,) for i in range(1, 2001)])
    conn.commit()
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.02)
        start = time.perf_counter()
        conn.execute("SELECT count(*) FROM _orvane_py_bootstrap a, _orvane_py_bootstrap b WHERE a.id + b.id > 3")
        end = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    margin = 0.02
    assert end - start > 4 * margin, "the statement must outlast the margins for the test to mean anything"
    assert any(start + margin < t < end - margin for t in stamps)


CHILD = r"""
import sys, threading, orvane
path = sys.argv[1]
holder = {}
def opener():
    conn = orvane.connect(path)
    conn.execute("INSERT INTO _orvane_py_bootstrap VALUES (1)")
    assert conn.in_transaction
    holder["conn"] = conn
t = threading.Thread(target=opener)
t.start(); t.join()
del holder["conn"]          # collected here, on another thread than its owner
other = orvane.connect(path, isolation_level=None)
other.execute("INSERT INTO _orvane_py_bootstrap VALUES (2)")
print(other.execute("SELECT id FROM _orvane_py_bootstrap ORDER BY id").fetchall())
"""


def test_a_connection_collected_on_another_thread_frees_the_writer(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "w.orvane")], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[(2,)]"


def test_a_transaction_belongs_to_its_thread():
    import threading

    conn = orvane.connect(":memory:")
    conn.execute("INSERT INTO _orvane_py_bootstrap VALUES (1)")
    errors = []

    def other():
        for op in (lambda: conn.execute("INSERT INTO _orvane_py_bootstrap VALUES (2)"), conn.commit):
            try:
                op()
            except orvane.ProgrammingError as e:
                errors.append(type(e).__name__)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors == ["ProgrammingError", "ProgrammingError"]
    assert conn.in_transaction
    conn.commit()
    assert conn.execute("SELECT id FROM _orvane_py_bootstrap").fetchall() == [(1,)]


def test_executemany_edges_the_oracle_does_not_share():
    conn = orvane.connect(":memory:")
    cur = conn.cursor()
    cur.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [])
    assert (cur.rowcount, conn.in_transaction) == (0, False)
    # sqlite3 refuses a SELECT here; this layer runs it once per list and
    # keeps the last one's rows.
    cur.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [(1,), (2,), (3,)])
    cur.executemany("SELECT id FROM _orvane_py_bootstrap WHERE id = ?", [(1,), (3,)])
    assert cur.fetchall() == [(3,)]
    with pytest.raises(orvane.IntegrityError):
        cur.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [(4,), (1,)])
    # A failed batch leaves the lists before the failing one applied.
    assert conn.execute("SELECT id FROM _orvane_py_bootstrap ORDER BY id").fetchall() == [(1,), (2,), (3,), (4,)]
    conn.close()
    cur.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [])
    assert cur.rowcount == 0
    with pytest.raises(orvane.ProgrammingError):
        cur.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", [(9,)])


def test_executescript_commits_first_and_keeps_the_last_result():
    conn = orvane.connect(":memory:")
    conn.execute("INSERT INTO _orvane_py_bootstrap VALUES (1)")
    cur = conn.executescript("INSERT INTO _orvane_py_bootstrap VALUES (2);; SELECT count(*) FROM _orvane_py_bootstrap;")
    assert cur.fetchall() == [(2,)]
    assert not conn.in_transaction
    conn.rollback()
    assert conn.execute("SELECT count(*) FROM _orvane_py_bootstrap").fetchone() == (2,)


def test_a_django_style_client(tmp_path):
    class CursorWrapper(orvane.Cursor):
        def execute(self, query, params=None):
            return super().execute(query, params)

    conn = orvane.connect(
        database=f"file:{tmp_path / 'dj.orvane'}",
        detect_types=orvane.PARSE_DECLTYPES | orvane.PARSE_COLNAMES,
        check_same_thread=False,
        uri=True,
    )
    for i in range(26):
        conn.create_function(f"django_fn_{i}", 1, lambda v, i=i: None if v is None else v + i, deterministic=True)
    for name in ("STDDEV_POP", "STDDEV_SAMP", "VAR_POP", "VAR_SAMP"):
        conn.create_aggregate(name, 1, Sum2Like)
    conn.isolation_level = None
    cur = conn.cursor(factory=CursorWrapper)
    assert isinstance(cur, CursorWrapper)
    cur.execute("BEGIN")
    cur.executemany("INSERT INTO _orvane_py_bootstrap VALUES (?)", iter([(i,) for i in range(1, 251)]))
    conn.commit()
    assert not conn.in_transaction
    cur.execute("SELECT django_fn_3(id) FROM _orvane_py_bootstrap WHERE id <= ? ORDER BY id", (150,))
    batch = cur.fetchmany(100)
    assert len(batch) == 100 and batch[0] == (4,)
    assert len(cur.fetchmany(100)) == 50
    assert cur.execute("SELECT VAR_POP(id) FROM _orvane_py_bootstrap").fetchone() == (250,)
    assert (tmp_path / "dj.orvane").exists()


class Sum2Like:
    def __init__(self):
        self.n = 0

    def step(self, v):
        self.n += 1

    def finalize(self):
        return self.n


def test_shared_memory_uri_is_one_database_and_plain_memory_is_private():
    # A shared in-memory database is a file in the shared-memory directory
    # that outlives its connections: a name of this process id alone would
    # meet a table left by an earlier run under the same id.
    tag = f"dbapi_shared_{os.getpid()}_{os.urandom(4).hex()}"
    name = f"file:{tag}?mode=memory&cache=shared"
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    files = [os.path.join(shm, f"orvane-shared-{tag}.orvane" + end) for end in ("", ".wlock")]
    first = orvane.connect(name, uri=True)
    second = orvane.connect(name, uri=True)
    try:
        first.execute("CREATE TABLE t (v INTEGER)")
        first.execute("INSERT INTO t VALUES (5)")
        first.commit()
        assert second.execute("SELECT v FROM t").fetchall() == [(5,)]
        with pytest.raises(orvane.OperationalError):
            orvane.connect(":memory:").execute("SELECT v FROM t")
    finally:
        first.close()
        second.close()
        for f in files:
            if os.path.exists(f):
                os.unlink(f)


# Schema changes from Python: the same script on both engines, on a file
# and in memory, in autocommit, inside BEGIN ... COMMIT, and rolled back
# (the table created in the transaction is gone afterwards).
SCHEMA_CHANGE_STEPS = [
    ("exec", "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER)"),
    ("exec", "CREATE INDEX item_name ON item (name)"),
    ("many", "INSERT INTO item (name, qty) VALUES (?, ?)", [(f"n{i % 7}", i) for i in range(40)]),
    ("exec", "SELECT name, sum(qty) FROM item WHERE name >= 'n3' GROUP BY name ORDER BY name"),
    ("exec", "ALTER TABLE item ADD COLUMN note TEXT DEFAULT 'none'"),
    ("exec", "ALTER TABLE item RENAME COLUMN qty TO amount"),
    ("exec", "SELECT id, name, amount, note FROM item WHERE id <= 3 ORDER BY id"),
    ("exec", "ALTER TABLE item RENAME TO stock"),
    ("exec", "SELECT count(*) FROM stock"),
    ("exec", "SELECT count(*) FROM item"),
    ("commit",),
    ("exec", "BEGIN"),
    ("exec", "CREATE TABLE kept (v INTEGER)"),
    ("exec", "CREATE INDEX kept_v ON kept (v)"),
    ("exec", "INSERT INTO kept VALUES (1), (2)"),
    ("exec", "COMMIT"),
    ("exec", "BEGIN"),
    ("exec", "CREATE TABLE gone (v INTEGER)"),
    ("exec", "INSERT INTO gone VALUES (1)"),
    ("exec", "ALTER TABLE kept ADD COLUMN w INTEGER"),
    ("exec", "SELECT v FROM gone"),
    ("exec", "ROLLBACK"),
    ("exec", "SELECT v FROM gone"),
    ("exec", "SELECT * FROM kept ORDER BY v"),
    ("exec", "DROP INDEX kept_v"),
    ("exec", "DROP TABLE kept"),
    ("exec", "SELECT v FROM kept"),
]


@pytest.mark.parametrize("where", ["file", "memory"])
@pytest.mark.parametrize("level", ["", None])
def test_schema_changes_match_sqlite3(tmp_path, where, level):
    seen = []
    for mod, name in ((orvane, "s.orvane"), (sqlite3, "s.sqlite")):
        target = ":memory:" if where == "memory" else str(tmp_path / name)
        conn = mod.connect(target, isolation_level=level)
        seen.append(observe(mod, conn, SCHEMA_CHANGE_STEPS))
        conn.close()
    assert seen[0] == seen[1]


@pytest.mark.parametrize("second_isolation", ["", None], ids=["implicit", "autocommit"])
def test_a_second_connection_of_the_thread_is_told_the_lock_is_its_own(tmp_path, second_isolation):
    path = str(tmp_path / "two.orvane")
    first = orvane.connect(path)
    first.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
    first.commit()
    first.execute("INSERT INTO t VALUES (1, 0)")
    assert first.in_transaction
    second = orvane.connect(path, isolation_level=second_isolation)
    for write in ("INSERT INTO t VALUES (2, 0)", "UPDATE t SET v = 3 WHERE id = 1", "DELETE FROM t"):
        with pytest.raises(orvane.OperationalError) as caught:
            second.execute(write)
        assert str(caught.value) == "database is locked by another connection of this thread"
    first.commit()
    second.execute("INSERT INTO t VALUES (2, 0)")
    second.commit()
    assert second.execute("SELECT id FROM t ORDER BY id").fetchall() == [(1,), (2,)]

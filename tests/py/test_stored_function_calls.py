"""Stored functions defined through `Database.define_function` and called
from SQL: every way a statement reaches the engine, redefinition, another
process, operator definitions stored by the outside procedure tool, and
the bounds a function runs under. Python's sqlite3, with the same `def`
registered by `create_function`, is the oracle for the rows."""
import os
import sqlite3
import subprocess
import sys
import threading

import pytest

import native_config
import orvane
from orvane import _native

ROWS = [(i, x) for i, x in enumerate([-6, -3, -1, 0, 1, 2, 3, 5, 7, 8, 11, None, 12, 40])]


@pytest.fixture
def config(tmp_path):
    return native_config.write_config(tmp_path, "fn")


@pytest.fixture
def db(config):
    d = orvane.Database(str(config))
    d.query("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    for row in ROWS:
        d.query("INSERT INTO t (id, x) VALUES (?, ?)", row)
    return d


def oracle(functions, sql, setup=()):
    """The rows sqlite3 answers for `sql` over ROWS, each source's `def`
    registered under its own name."""
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    conn.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    for source in functions:
        scope = {}
        exec(source, scope)
        name = next(k for k in scope if k != "__builtins__")
        conn.create_function(name, scope[name].__code__.co_argcount, scope[name], deterministic=True)
    for statement in setup:
        conn.execute(statement)
    return conn.execute(sql).fetchall()


POLY = "def poly(x):\n    if x is None:\n        return None\n    return x * x - 7 * x + 3\n"
STEPS = (
    "def steps(x, cap):\n"
    "    if x is None:\n"
    "        return -1\n"
    "    n = 0\n"
    "    while x != 1 and n < cap:\n"
    "        if x % 2 == 0:\n"
    "            x = x // 2\n"
    "        else:\n"
    "            x = 3 * x + 1\n"
    "        n += 1\n"
    "    return n\n"
)
PARITY = (
    "def parity(x):\n"
    "    if x is None:\n"
    "        return 'none'\n"
    "    elif x % 2 == 0:\n"
    "        return 'even'\n"
    "    return 'odd'\n"
)
RATIO = "def ratio(x):\n    if x is None or x == 0:\n        return 0.0\n    return 1 / x + x / 4\n"
# Texts past a short string's inline bytes, one argument read twice and one
# never read.
TWICE = "def twice(s, ignored):\n    if s is None:\n        return 'none'\n    return s + '|' + s\n"

CALLS = [
    (POLY, "SELECT poly(x) FROM t WHERE poly(x) > 0 ORDER BY id"),
    (STEPS, "SELECT id, steps(x, 30) FROM t WHERE steps(x, 30) > 0 ORDER BY id"),
    (PARITY, "SELECT id, parity(x) FROM t WHERE parity(x) <> 'odd' ORDER BY id"),
    (RATIO, "SELECT ratio(x) FROM t WHERE ratio(x) > 0 ORDER BY id"),
    (POLY, "SELECT sum(poly(x)), max(poly(x)) FROM t WHERE x > 0"),
    (POLY, "SELECT x % 3, count(*) FROM t WHERE poly(x) > 0 GROUP BY x % 3 ORDER BY 1"),
    (TWICE, "SELECT id, twice('a text past the inline bytes ' || x, 'never read ' || x), 'then ' || x, "
            "twice(NULL, x) FROM t WHERE twice('w' || x, x) <> 'w1|w1' ORDER BY id"),
]


def in_transaction(db, sql):
    with db.begin() as txn:
        return txn.query(sql)


def through_dbapi(config, isolation_level):
    conn = orvane.connect(str(config), isolation_level=isolation_level)

    def run(sql):
        if isolation_level is not None:  # inside the implicit transaction a write opens
            conn.execute("UPDATE t SET x = x WHERE id = 0")
            assert conn.in_transaction
        rows = conn.execute(sql).fetchall()
        conn.rollback()
        return rows

    return run


@pytest.mark.parametrize("source, sql", CALLS, ids=[c[1] for c in CALLS])
def test_every_road_answers_like_sqlite3(db, config, source, sql):
    name, _ = db.define_function(source)
    assert source.startswith("def " + name + "(")
    expected = oracle([source], sql)
    assert expected, "a case whose WHERE keeps no row checks nothing"
    roads = {
        "query": db.query,
        "transaction": lambda s: in_transaction(db, s),
        "prepared": lambda s: db.execute(db.prepare(s)),
        "session": lambda s: db.session().run(s),
        "dbapi autocommit": through_dbapi(config, None),
        "dbapi transaction": through_dbapi(config, ""),
    }
    for road, run in roads.items():
        assert run(sql) == expected, road


def test_writes_call_the_function_inside_a_transaction(db):
    db.define_function(POLY)
    update = "UPDATE t SET x = poly(x) WHERE poly(x) > 0"
    with db.begin() as txn:
        assert txn.query(update) == len(oracle([POLY], "SELECT 1 FROM t WHERE poly(x) > 0"))
        assert txn.query("SELECT id, x FROM t ORDER BY id") == oracle([POLY], "SELECT id, x FROM t ORDER BY id",
                                                                       [update])
        txn.rollback()
    assert db.query("SELECT id, x FROM t ORDER BY id") == ROWS


def test_define_function_answers_name_and_hash_and_takes_one_str(db):
    first = db.define_function(POLY)
    assert isinstance(first, tuple) and len(first) == 2 and first[0] == "poly"
    assert len(first[1]) == 64 and all(c in "0123456789abcdef" for c in first[1])
    assert db.define_function(source=POLY) == first  # same body, same hash
    for call in (lambda: db.define_function(), lambda: db.define_function(POLY, POLY),
                 lambda: db.define_function(text=POLY)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="'source'"):
        db.define_function(POLY.encode())
    doc = orvane.Database.define_function.__doc__.splitlines()
    assert len(doc) == 3 and "def name(args)" in doc[0] + doc[1]


def test_another_thread_defines_once_the_transaction_ends(db):
    # Not refused there: it waits for the writer lock the transaction holds,
    # with the GIL released, so this thread can end the transaction.
    txn = db.begin()
    out = {}
    worker = threading.Thread(target=lambda: out.update(defined=db.define_function(POLY)))
    worker.start()
    worker.join(0.3)
    assert worker.is_alive() and not out
    txn.rollback()
    worker.join(30)
    assert out["defined"][0] == "poly"
    assert db.query("SELECT poly(3)") == [(-9,)]


@pytest.mark.parametrize(
    "source, message",
    [
        ("def bad(x):\n    return q\n", "unsupported: proc(py) compile error at line 2, column 11: undefined variable `q`"),
        ("x = 1\n", "unsupported: proc(py) compile error at line 1, column 0: a procedure is exactly one "
                    "`def name(...):` \u2014 nothing else at module level"),
        ("def bad(a):\n    return db.query('SELECT 1')\n",
         "unsupported: a stored SQL function cannot run SQL \u2014 use a stored procedure (`orvane proc define`) for "
         "database work"),
        ("def bad\u00e9(x):\n    return x\n",
         "unsupported: stored function name `bad\u00e9` is not allowed \u2014 a name is an ASCII letter or `_`, then "
         "ASCII letters, digits or `_`, at most 128 bytes"),
    ],
)
def test_refused_definitions_raise_their_message_unchanged_and_store_nothing(db, source, message):
    with pytest.raises(orvane.ProgrammingError) as caught:
        db.define_function(source)
    assert str(caught.value) == message
    with pytest.raises(orvane.Error, match="bad"):
        db.query("SELECT bad(1)")


SQL = "SELECT id, poly(x) FROM t WHERE poly(x) > 0 ORDER BY id"
REDEFINED = "stored function was redefined or dropped since this plan compiled"


def test_redefinition_refuses_plans_of_the_old_body_then_runs_the_new_one(db, config):
    _, first = db.define_function(POLY)
    conn = orvane.connect(str(config), isolation_level=None)
    session = db.session()
    plan = db.prepare(SQL)
    blob = db.prepare_detached(SQL)[1]
    before = oracle([POLY], SQL)
    assert db.query(SQL) == db.execute(plan) == db.execute_detached(blob) == session.run(SQL) == before
    assert conn.execute(SQL).fetchall() == before

    changed = POLY.replace("+ 3", "- 20")
    _, second = db.define_function(changed)
    assert second != first
    for stale in (lambda: db.execute(plan), lambda: db.execute_detached(blob)):
        with pytest.raises(orvane.ProgrammingError, match=REDEFINED):
            stale()
    after = oracle([changed], SQL)
    assert after != before
    # A session compiles its cached text again, as after a schema change.
    assert db.query(SQL) == db.execute(db.prepare(SQL)) == session.run(SQL) == db.session().run(SQL) == after
    assert session.cached_plans() == 1
    assert conn.execute(SQL).fetchall() == after
    assert db.execute_detached(db.prepare_detached(SQL)[1]) == after


CHILD = """
import sys
import orvane
db = orvane.Database(sys.argv[1])
print(db.query("SELECT id, poly(x) FROM t WHERE poly(x) > 0 ORDER BY id"))
for source in sys.argv[2:]:
    db.define_function(source)
"""


def test_a_function_defined_in_one_process_is_called_in_another(db, config):
    db.define_function(POLY)
    assert db.query(SQL) == oracle([POLY], SQL)  # its plan is cached here now
    parity_sql = "SELECT id, parity(x) FROM t WHERE parity(x) <> 'odd' ORDER BY id"
    with pytest.raises(orvane.Error):
        db.query(parity_sql)  # compiled here before the other process defines it
    changed = POLY.replace("+ 3", "- 20")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(config), PARITY, changed], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(oracle([POLY], SQL))
    assert db.query(parity_sql) == oracle([PARITY], parity_sql)
    assert db.query(SQL) == oracle([changed], SQL) != oracle([POLY], SQL)


def put_operator(db, name, stored_kind, source):
    """Stores an operator definition as the outside procedure tool does: its
    macro's blob, then an "op" record naming the blob by hash."""
    fn_name, digest = db.define_function(source)
    assert fn_name == name
    record = bytes([1, stored_kind]) + bytes.fromhex(digest) + b"defined by the procedure tool"
    _native._put_system_record(db, "op", name.encode(), record)


OPERATORS = [
    # name, stored kind, macro, SQL using it, the same SQL written out
    ("twice", 0, "def twice(a):\n    return '(' + a + ') * 2'\n", "SELECT id, x :twice: FROM t ORDER BY id",
     "SELECT id, (x) * 2 FROM t ORDER BY id"),
    ("plus", 1, "def plus(a, b):\n    return a + ' + ' + b\n", "SELECT x :plus: id FROM t WHERE id < 5 ORDER BY id",
     "SELECT x + id FROM t WHERE id < 5 ORDER BY id"),
    ("neg", 3, "def neg(a):\n    return '-(' + a + ')'\n", "SELECT :neg: x FROM t ORDER BY id",
     "SELECT -(x) FROM t ORDER BY id"),
    ("counted", 4, "def counted(a):\n    return 'SELECT count(*) FROM ' + a\n", ":counted: t",
     "SELECT count(*) FROM t"),
]


def test_operator_definitions_of_the_outside_tool_expand_in_sql(db, config):
    for name, kind, source, _, _ in OPERATORS:
        put_operator(db, name, kind, source)
    conn = orvane.connect(str(config), isolation_level=None)
    for name, _, _, sql, written_out in OPERATORS:
        expected = oracle([], written_out)
        assert db.query(sql) == expected, name
        assert conn.execute(sql).fetchall() == expected, name


def test_a_text_doubling_function_runs_out_of_memory_not_the_host(db):
    db.define_function("def grow(s):\n    while True:\n        s = s + s\n")
    with pytest.raises(orvane.OperationalError, match="^out of memory: ") as caught:
        db.query("SELECT grow(CAST(x AS TEXT)) FROM t WHERE id = 1")
    # The bound is the system's own: no setting raises it, so none is advised.
    assert "max_join_cells" not in str(caught.value)
    assert "a stored function" in str(caught.value)
    assert "in one run exceed their bound (a fixed bound of 1073741824 bytes)" in str(caught.value)
    assert db.query("SELECT count(*) FROM t") == [(len(ROWS),)]


def deep_operands(n):
    # Every level leaves two operands pending on the stack.
    return "def deep(x):\n    return " + "x + x * (" * n + "x" + ")" * n + "\n"


def long_chain(n):
    # Left-associative: the tree nests n levels, the stack stays shallow.
    return "def deep(x):\n    return " + " + ".join(["x"] * n) + "\n"


@pytest.mark.parametrize(
    "source, recursion_limit, message",
    [
        (deep_operands(150), None, "proc(py) compile error at line 1, column 0: expression nests too deep: "
                                   "evaluating it needs 301 operand stack slots, the limit is 256"),
        # A raised recursion limit lets the tree through Python; the compiler's
        # own depth bound then refuses it.
        (long_chain(2100), 20000, "syntax error: nesting too deep: at most 2000 levels"),
    ],
)
def test_sources_past_a_compile_limit_are_programming_errors_naming_it(db, source, recursion_limit, message):
    old = sys.getrecursionlimit()
    if recursion_limit:
        sys.setrecursionlimit(recursion_limit)
    try:
        with pytest.raises(orvane.ProgrammingError) as caught:
            db.define_function(source)
    finally:
        sys.setrecursionlimit(old)
    assert message in str(caught.value)
    assert "corrupt" not in str(caught.value)
    with pytest.raises(orvane.Error, match="deep"):
        db.query("SELECT deep(1)")


# Schema objects that call a stored function: each script runs after POLY is
# defined, then the tables are compared with sqlite3 running it.
SCHEMA_CALLS = [
    pytest.param(
        [
            "CREATE TABLE log (id INTEGER PRIMARY KEY, v INTEGER)",
            "CREATE TRIGGER keep AFTER INSERT ON t WHEN (poly(NEW.x) > 0) "
            "BEGIN INSERT INTO log (id, v) VALUES (NEW.id, poly(NEW.x)); END",
            "INSERT INTO t (id, x) VALUES (100, 9), (101, 4), (102, -2)",
            "UPDATE t SET x = 1 WHERE id = 100",
        ],
        ["SELECT id, v FROM log ORDER BY id", "SELECT id, x FROM t ORDER BY id"],
        id="trigger-body-and-when",
    ),
    pytest.param(
        [
            "CREATE TABLE d (id INTEGER PRIMARY KEY, v INTEGER DEFAULT (poly(9)), w INTEGER)",
            "INSERT INTO d (id, w) VALUES (1, 5)",
            "INSERT INTO d (id, v, w) VALUES (2, 0, 6)",
            "INSERT INTO d (id, w) SELECT id + 10, x FROM t WHERE x > 10",
        ],
        ["SELECT id, v, w FROM d ORDER BY id"],
        id="column-default",
    ),
    pytest.param(
        [
            "CREATE TABLE log (id INTEGER PRIMARY KEY, v INTEGER)",
            "CREATE TRIGGER gone AFTER DELETE ON t BEGIN INSERT INTO log (id, v) VALUES (OLD.id, poly(OLD.x)); END",
            "DELETE FROM t WHERE x < 2",
        ],
        ["SELECT id, v FROM log ORDER BY id", "SELECT count(*) FROM t"],
        id="delete-trigger",
    ),
]


@pytest.mark.parametrize("script, checks", SCHEMA_CALLS)
@pytest.mark.parametrize("in_txn", [False, True], ids=["autocommit", "transaction"])
def test_defaults_and_trigger_bodies_call_stored_functions(db, script, checks, in_txn):
    db.define_function(POLY)
    if in_txn:
        with db.begin() as txn:
            for sql in script:
                txn.query(sql)
    else:
        for sql in script:
            db.query(sql)
    for check in checks:
        assert db.query(check) == oracle([POLY], check, script), check


def test_a_trigger_body_follows_a_redefinition(db):
    db.define_function(POLY)
    script = [
        "CREATE TABLE log (id INTEGER PRIMARY KEY, v INTEGER)",
        "CREATE TRIGGER keep AFTER INSERT ON t BEGIN INSERT INTO log (id, v) VALUES (NEW.id, poly(NEW.x)); END",
    ]
    for sql in script:
        db.query(sql)
    db.query("INSERT INTO t (id, x) VALUES (100, 9)")
    changed = POLY.replace("+ 3", "- 20")
    db.define_function(changed)
    db.query("INSERT INTO t (id, x) VALUES (101, 9)")
    assert db.query("SELECT id, v FROM log ORDER BY id") == [(100, 21), (101, -2)]


def test_a_default_follows_a_redefinition(db, config):
    # The default is compiled again against the body defined last: on the
    # handle that redefined it, on another handle open meanwhile, through the
    # DB-API and after reopening. A body of another arity no longer fits the
    # default, whose inserts are then refused rather than run with either body.
    db.define_function(POLY)
    db.query("CREATE TABLE d (id INTEGER PRIMARY KEY, v INTEGER DEFAULT (poly(9)), w INTEGER)")
    db.query("INSERT INTO d (id) VALUES (1)")
    other = orvane.Database(str(config))
    db.define_function(POLY.replace("+ 3", "- 20"))
    db.query("INSERT INTO d (id) VALUES (2)")
    other.query("INSERT INTO d (id) VALUES (3)")
    conn = orvane.connect(str(config), isolation_level=None)
    conn.execute("INSERT INTO d (id, w) VALUES (4, 0)")
    conn.close()
    del other
    again = orvane.Database(str(config))
    again.query("INSERT INTO d (id) VALUES (5)")
    again.define_function(POLY.replace("+ 3", "+ 100"))
    again.query("INSERT INTO d (id) SELECT 6")
    again.define_function("def poly(x, y):\n    return 0\n")
    with pytest.raises(orvane.ProgrammingError, match=REDEFINED):
        again.query("INSERT INTO d (id) VALUES (7)")
    again.query("INSERT INTO d (id, v) VALUES (8, 7)")
    assert again.query("SELECT id, v FROM d ORDER BY id") == [
        (1, 21), (2, -2), (3, -2), (4, -2), (5, -2), (6, 118), (8, 7)]

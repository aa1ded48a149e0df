"""The native handle: Database, Transaction and Session, with Python's
sqlite3 as the oracle for query answers."""
import datetime as dt
import os
import pathlib
import re
import sqlite3
import threading

import pytest

import native_config
import orvane

REFUSAL = (
    "Database.{}() cannot run while a Transaction from this handle is open on this thread \u2014 it needs the "
    "single writer lock, which that transaction holds, so the call would block forever rather than fail. {}"
)
QUERY_ADVICE = "Use the transaction's own `txn.query(...)`, which runs on its snapshot and sees its uncommitted writes."
COMMIT_FIRST = "Commit or roll back the transaction first."
CLOSED = "transaction is already closed (committed or rolled back)"
CLOSED_RE = "^" + re.escape(CLOSED) + "$"


def write_config(tmp_path, name="app"):
    return native_config.write_config(tmp_path, name, native_config.ITEM_WITH_AT)


@pytest.fixture
def config(tmp_path):
    return write_config(tmp_path)


@pytest.fixture
def db(config):
    return orvane.Database(str(config))


def on_thread(fn, timeout=60):
    """Runs fn on a new thread; its result, or its exception re-raised."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the call waited instead of failing"
    if "error" in out:
        raise out["error"]
    return out.get("value")


# ---------------------------------------------------------------------------
# Database


def test_open_takes_str_or_path_like_and_names_a_bad_argument(config, tmp_path):
    first = orvane.Database(str(config))
    assert first.query("INSERT INTO item (id, label) VALUES (1, 'a')") == 1
    second = orvane.Database(pathlib.Path(config))
    assert second.query("SELECT id, label FROM item") == [(1, "a")]
    with pytest.raises(TypeError, match="config_path"):
        orvane.Database(42)
    with pytest.raises(orvane.OperationalError):
        orvane.Database(str(tmp_path / "absent.toml"))
    assert first.role == "standalone"
    assert first.verify() is None
    assert orvane.__all__[:3] == ["Database", "Transaction", "Session"]
    assert orvane.Database.__module__ == "orvane" and orvane.Database.__doc__.startswith("An open database handle")


@pytest.mark.parametrize("obj,sig", [
    (orvane.Database, "(config_path)"),
    (orvane.Database.query, "($self, sql, params=None)"),
    (orvane.Database.execute, "($self, plan_hash, params=None)"),
    (orvane.Database.execute_detached, "($self, blob, params=None)"),
    (orvane.Database.verify, "($self)"),
    (orvane.Database.define_function, "($self, source)"),
    (orvane.Transaction.__exit__, "($self, exc_type=None, exc_value=None, traceback=None)"),
    (orvane.Session.run, "($self, sql, params=None)"),
])
def test_text_signatures(obj, sig):
    assert obj.__text_signature__ == sig


def test_tables_lists_live_tables_only(db):
    db.query("CREATE TABLE extra (k INTEGER PRIMARY KEY, v TEXT)")
    db.query("CREATE TABLE gone (k INTEGER PRIMARY KEY)")
    assert {"item", "extra", "gone"} <= set(db.tables())
    db.query("DROP TABLE gone")
    names = db.tables()
    assert "gone" not in names and "" not in names and "extra" in names


REFUSING = [
    ("begin", lambda d: d.begin(), "A transaction is not re-entrant; commit or roll back the first one."),
    ("query", lambda d: d.query("SELECT 1"), QUERY_ADVICE),
    ("query_full", lambda d: d.query_full("SELECT 1"), QUERY_ADVICE),
    ("prepare", lambda d: d.prepare("SELECT id FROM item"), COMMIT_FIRST),
    ("verify", lambda d: d.verify(), COMMIT_FIRST),
    ("define_function", lambda d: d.define_function("def one(x):\n    return 1\n"), "Commit or roll back first."),
]


@pytest.mark.parametrize("name,call,advice", REFUSING, ids=[r[0] for r in REFUSING])
def test_refusal_on_the_thread_that_holds_a_transaction(db, name, call, advice):
    txn = db.begin()
    with pytest.raises(orvane.ProgrammingError) as caught:
        call(db)
    assert str(caught.value) == REFUSAL.format(name, advice)
    # Another thread is not refused (begin would wait for the lock there).
    if name in ("query", "query_full"):
        assert on_thread(lambda: call(db)) is not None
    txn.rollback()
    call(db) if name != "begin" else call(db).rollback()


def test_argument_errors_come_before_the_refusal(db):
    txn = db.begin()
    for call in (lambda: db.query(5), lambda: db.query_full(None), lambda: db.prepare(b"x"),
                 lambda: db.query(), lambda: db.query("SELECT 1", [], 3), lambda: db.query(sqlx="x")):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="'sql'"):
        db.query(5)
    txn.rollback()


def test_methods_without_the_refusal_run_or_fail_at_once_on_the_transaction_thread(db):
    select = db.prepare("SELECT count(*) FROM item")
    insert = db.prepare("INSERT INTO item (id, label) VALUES (?, ?)")
    _, blob, _ = db.prepare_detached("INSERT INTO item (id, label) VALUES (?, ?)")
    session = db.session()

    def scenario():
        txn = db.begin()
        assert db.execute(select) == [(0,)]
        assert isinstance(db.explain("SELECT id FROM item"), str)
        assert "item" in db.tables()
        assert len(db.prepare_detached("SELECT id FROM item")) == 3
        # Writers that skip the check are told the lock is this thread's own.
        failures = []
        for write in (lambda: db.execute(insert, [7, "x"]), lambda: db.execute_detached(blob, [8, "y"]),
                      lambda: session.run("INSERT INTO item (id, label) VALUES (9, 'z')")):
            with pytest.raises(orvane.OperationalError) as caught:
                write()
            assert str(caught.value) == "database is locked by another connection of this thread"
            failures.append(caught.value)
        txn.commit()
        return failures

    assert len(on_thread(scenario)) == 3
    assert db.query("SELECT count(*) FROM item") == [(0,)]


def test_a_transaction_of_another_handle_does_not_refuse(config):
    first = orvane.Database(str(config))
    second = orvane.Database(str(config))
    txn = second.begin()
    assert first.query("SELECT count(*) FROM item") == [(0,)]
    txn.rollback()


# ---------------------------------------------------------------------------
# query, query_full, explain, prepare/execute


def test_query_answers_by_statement_kind(db):
    assert db.query("INSERT INTO item (id, label) VALUES (1, 'a'), (2, 'b')") == 2
    assert db.query("SELECT label FROM item WHERE id > ? ORDER BY id", [5]) == []
    assert db.query("SELECT label FROM item ORDER BY id") == [("a",), ("b",)]
    assert isinstance(db.query("EXPLAIN SELECT label FROM item"), str)


def test_query_full_refuses_a_statement_without_rows_before_it_runs(db):
    db.query("INSERT INTO item (id, label) VALUES (1, '')")
    grow = "UPDATE item SET label = label || 'a'"
    assert db.query(grow) == 1  # its plan is cached now
    assert db.query_full("SELECT id, label AS name FROM item") == (["id", "name"], [(1, "a")])
    with pytest.raises(orvane.ProgrammingError):
        db.query_full(grow)
    for sql in ("UPDATE item SET label = 'changed'", "DELETE FROM item", "INSERT INTO item (id, label) VALUES (5, 'n')",
                "CREATE TABLE never (k INTEGER PRIMARY KEY)", "EXPLAIN SELECT 1"):
        with pytest.raises(orvane.ProgrammingError, match=r"query_full requires a statement that returns rows \(SELECT\)"):
            db.query_full(sql)
    # Nothing ran: a caller that retries does not write twice.
    assert db.query("SELECT id, label FROM item") == [(1, "a")]
    assert "never" not in db.tables()
    assert db.query_full("UPDATE item SET label = 'b' RETURNING id, label") == (["id", "label"], [(1, "b")])


def test_explain_prefixes_only_text_that_does_not_start_with_the_word(db):
    plain = db.explain("SELECT id FROM item")
    assert isinstance(plain, str) and plain
    assert db.explain("  explain SELECT id FROM item") == plain
    assert db.explain("ExPlAiN\tSELECT id FROM item") == plain
    with pytest.raises(orvane.Error):
        db.explain("explained")


def test_prepare_and_execute_by_hash(db):
    h = db.prepare("INSERT INTO item (id, label) VALUES (?, ?)")
    assert len(h) == 64 and h == h.lower() and all(c in "0123456789abcdef" for c in h)
    assert db.execute(h, [1, "a"]) == 1
    assert db.execute("  " + h.upper() + "\n", (2, "b")) == 1
    assert db.execute(plan_hash=h, params=[3, "c"]) == 1
    assert db.query("SELECT count(*) FROM item") == [(3,)]
    with pytest.raises(orvane.ProgrammingError, match=r'^invalid plan hash \(expected 64 hex chars\): "xyz"$'):
        db.execute("xyz", "not iterable first")
    with pytest.raises(orvane.ProgrammingError):
        db.execute("0" * 64)


def test_execute_runs_a_prepared_cross_file_plan(db, tmp_path):
    # A hash `prepare` gives for a read over an attached file names a plan the
    # handle keeps apart from its registry; `execute` must find it there, and
    # forget it once the attachment it was compiled against is gone.
    db.query("INSERT INTO item (id, label) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    db.query(f"ATTACH DATABASE '{tmp_path / 'side.orvane'}' AS side")
    db.query("CREATE TABLE side.tag (item_id INTEGER, tag TEXT)")
    db.query("INSERT INTO side.tag VALUES (1, 'x'), (3, 'y'), (3, 'z')")
    h = db.prepare("SELECT i.label, t.tag FROM item i JOIN side.tag t ON t.item_id = i.id "
                   "WHERE i.id >= ? ORDER BY t.tag")
    assert db.execute(h, [2]) == [("c", "y"), ("c", "z")]
    assert db.execute(h, [1]) == [("a", "x"), ("c", "y"), ("c", "z")]
    db.query("DETACH DATABASE side")
    with pytest.raises(orvane.ProgrammingError):
        db.execute(h, [1])


def test_int_parameter_for_a_timestamp_is_rebound_by_every_runner(db):
    micros = 1_700_000_000_000_000
    insert = "INSERT INTO item (id, label, at) VALUES (?, ?, ?)"
    session = db.session()
    session.run(insert, [100, "warm", micros])
    db.query("ALTER TABLE item ADD COLUMN note TEXT")  # the session's next run re-prepares
    runners = [
        lambda k: db.query(insert, [k, "t", micros]),
        lambda k: db.execute(db.prepare(insert), [k, "t", micros]),
        lambda k: db.execute_detached(db.prepare_detached(insert)[1], [k, "t", micros]),
        lambda k: session.run(insert, [k, "t", micros]),
    ]
    for k, run in enumerate(runners, start=1):
        assert run(k) == 1, k
    with db.begin() as txn:
        assert txn.query(insert, [10, "t", micros]) == 1
    expected = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(microseconds=micros)
    assert db.query("SELECT DISTINCT at FROM item") == [(expected,)]
    assert db.query("SELECT count(*) FROM item") == [(6,)]


def executed_in_a_forked_process(config, h, params):
    """What a child process's own handle answers for `execute(h, params)`,
    the hash taken from the parent; None where the child failed."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            other = orvane.Database(str(config))
            os.write(write, repr(other.execute(h, params)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    answer = os.read(read, 1000)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    return answer if os.WEXITSTATUS(status) == 0 else None


def test_execute_in_a_forked_process(db, config):
    h = db.prepare("SELECT label FROM item WHERE id = ?")
    db.query("INSERT INTO item (id, label) VALUES (4, 'forked')")
    assert executed_in_a_forked_process(config, h, [4]) == b"[('forked',)]"


def run_in_transaction(db, text, params):
    with db.begin() as txn:
        txn.query(text, params)


def run_in_session(db, text, params):
    db.session().run(text, params)


@pytest.mark.parametrize("first", [run_in_transaction, run_in_session])
def test_a_write_run_first_in_a_transaction_is_stored_when_autocommit_runs_it(db, config, first):
    # The first run keeps the plan in this handle's memory alone; the
    # autocommit run after it must still store the record other processes
    # resolve the hash from.
    text = "INSERT INTO item (id, label) VALUES (?, 'w')"
    h = db.prepare_detached(text)[0]
    first(db, text, [1])
    db.query(text, [2])
    assert executed_in_a_forked_process(config, h, [3]) == b"1"
    assert db.query("SELECT id FROM item ORDER BY id") == [(1,), (2,), (3,)]


# ---------------------------------------------------------------------------
# Detached plans


def test_detached_plans_are_not_published_and_check_their_blob(db, config):
    h, blob, sql = db.prepare_detached("INSERT INTO item (id, label) VALUES (?, ?)")
    assert sql == "INSERT INTO item (id, label) VALUES (?, ?)" and isinstance(blob, bytes) and len(h) == 64
    with pytest.raises(orvane.ProgrammingError):
        db.execute(h, [1, "a"])
    assert db.execute_detached(blob, [1, "a"]) == 1
    assert db.prepare(sql) == h  # published now, under the same hash
    assert db.execute(h, [10, "p"]) == 1
    db.query("DELETE FROM item WHERE id = 10")
    other = orvane.Database(str(config))
    assert other.execute_detached(blob=blob, params=[2, "b"]) == 1
    with pytest.raises(TypeError, match="blob"):
        db.execute_detached(bytearray(blob), [3, "c"])
    changed = bytearray(blob)
    changed[1] ^= 0x01  # a byte of the carried hash
    with pytest.raises(orvane.OperationalError, match="does not match its carried hash"):
        db.execute_detached(bytes(changed), [3, "c"])
    with pytest.raises(orvane.OperationalError):
        db.execute_detached(blob[:5])
    db.query("ALTER TABLE item ADD COLUMN extra TEXT")
    with pytest.raises(orvane.ProgrammingError):
        db.execute_detached(blob, [3, "c"])
    assert db.query("SELECT id FROM item ORDER BY id") == [(1,), (2,)]


# ---------------------------------------------------------------------------
# Transaction


def test_transaction_writes_are_seen_by_itself_and_by_others_only_after_commit(db):
    count = db.prepare("SELECT count(*) FROM item")
    with db.begin() as txn:
        assert txn.query("INSERT INTO item (id, label) VALUES (?, ?)", [1, "a"]) == 1
        assert txn.query("SELECT label FROM item") == [("a",)]
        assert on_thread(lambda: db.query("SELECT count(*) FROM item")) == [(0,)]
        assert txn.execute(count) == [(1,)]
    assert db.query("SELECT label FROM item") == [("a",)]


def test_an_exception_in_the_with_block_rolls_back_and_propagates(db):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with db.begin() as txn:
            txn.query("INSERT INTO item (id, label) VALUES (1, 'a')")
            raise Boom()
    assert db.query("SELECT count(*) FROM item") == [(0,)]


def test_a_closed_transaction_refuses_and_exit_is_a_no_op(db):
    txn = db.begin()
    txn.commit()
    for call in (txn.commit, txn.rollback, lambda: txn.query("SELECT 1")):
        with pytest.raises(orvane.ProgrammingError, match=CLOSED_RE):
            call()
    assert txn.__exit__(None, None, None) is False
    assert db.query("SELECT 1") == [(1,)]  # no longer refused


def test_exit_on_another_thread_commits_and_frees_the_lock(db):
    txn = db.begin()
    txn.query("INSERT INTO item (id, label) VALUES (1, 'a')")
    assert on_thread(lambda: txn.__exit__(None, None, None)) is False
    assert db.query("SELECT label FROM item") == [("a",)]
    db.begin().rollback()


def test_a_transaction_belongs_to_its_thread(db):
    txn = db.begin()
    for call in (lambda: txn.query("SELECT 1"), txn.commit, txn.rollback):
        with pytest.raises(orvane.ProgrammingError, match="belongs to the thread that created it"):
            on_thread(call)
    assert txn.query("SELECT 1") == [(1,)]  # still open
    txn.rollback()


def test_a_dropped_transaction_rolls_back_and_frees_the_lock(db):
    txn = db.begin()
    txn.query("INSERT INTO item (id, label) VALUES (1, 'a')")
    del txn
    assert on_thread(lambda: db.begin().rollback()) is None
    assert db.query("SELECT count(*) FROM item") == [(0,)]
    # Dropped on another thread than its owner.
    holder = {"txn": db.begin()}
    holder["txn"].query("INSERT INTO item (id, label) VALUES (2, 'b')")
    on_thread(lambda: holder.pop("txn"))
    assert db.query("SELECT count(*) FROM item") == [(0,)]
    db.begin().rollback()


def test_a_poisoned_transaction_only_rolls_back(db):
    db.query("CREATE TABLE uniq (k INTEGER PRIMARY KEY, v TEXT UNIQUE)")
    txn = db.begin()
    txn.query("INSERT INTO uniq VALUES (1, 'a')")
    with pytest.raises(orvane.IntegrityError):
        txn.query("INSERT INTO uniq VALUES (2, 'b'), (3, 'a')")
    with pytest.raises(orvane.OperationalError, match="poisoned"):
        txn.query("SELECT 1")
    with pytest.raises(orvane.OperationalError, match="poisoned"):
        txn.commit()
    with pytest.raises(orvane.ProgrammingError, match=CLOSED_RE):
        txn.rollback()
    assert db.query("SELECT count(*) FROM uniq") == [(0,)]


# A BEFORE trigger writes `log`, then its statement fails (or skips the row by
# RAISE(IGNORE) and fails on a later one): the trigger's write belongs to a
# failed statement, so it must never be committed.
TRIGGER_WROTE = [
    pytest.param("BEFORE INSERT ON uniq BEGIN INSERT INTO log VALUES (new.k); END",
                 "INSERT INTO uniq VALUES (2, 'a')", id="unique"),
    pytest.param("BEFORE INSERT ON uniq BEGIN INSERT INTO log VALUES (new.k); END",
                 "INSERT INTO uniq VALUES (1, 'z')", id="primary-key"),
    pytest.param("BEFORE INSERT ON uniq BEGIN INSERT INTO log VALUES (new.k); END",
                 "INSERT INTO uniq VALUES (2, nullif(1, 1))", id="not-null"),
    pytest.param("BEFORE INSERT ON uniq BEGIN INSERT INTO log VALUES (new.k); END",
                 "INSERT INTO uniq VALUES (2, 'toolong')", id="check"),
    pytest.param("BEFORE UPDATE ON uniq BEGIN INSERT INTO log VALUES (old.k); "
                 "SELECT RAISE(IGNORE) WHERE old.k = 1; END",
                 "UPDATE uniq SET v = v || 'xxxxx'", id="update-after-ignored-row"),
    pytest.param("BEFORE DELETE ON uniq BEGIN INSERT INTO log VALUES (old.k); "
                 "SELECT RAISE(IGNORE) WHERE old.k = 1; "
                 "SELECT RAISE(ABORT, 'stop') WHERE old.k = 2; END",
                 "DELETE FROM uniq", id="delete-after-ignored-row"),
]


@pytest.mark.parametrize("trigger,failing", TRIGGER_WROTE)
def test_a_statement_failing_after_its_trigger_wrote_poisons(db, trigger, failing):
    db.query("CREATE TABLE uniq (k INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE CHECK (length(v) < 5))")
    db.query("CREATE TABLE log (k INTEGER)")
    db.query("INSERT INTO uniq VALUES (1, 'a'), (2, 'b')" if "UPDATE" in failing or "DELETE" in failing
             else "INSERT INTO uniq VALUES (1, 'a')")
    db.query("CREATE TRIGGER w " + trigger)
    txn = db.begin()
    with pytest.raises(orvane.Error):
        txn.query(failing)
    try:
        txn.commit()  # allowed only where nothing of the failed statement remains
    except orvane.OperationalError as e:
        assert "poisoned" in str(e)
    assert db.query("SELECT count(*) FROM log") == [(0,)]


def test_rollback_leaves_nothing(db):
    txn = db.begin()
    txn.query("CREATE TABLE scratch (k INTEGER PRIMARY KEY)")
    txn.query("INSERT INTO scratch VALUES (1)")
    txn.query("INSERT INTO item (id, label) VALUES (1, 'a')")
    txn.rollback()
    assert "scratch" not in db.tables()
    assert db.query("SELECT count(*) FROM item") == [(0,)]


def test_insert_file_streams_a_column_from_a_file(db, tmp_path):
    db.query("CREATE TABLE doc (id INTEGER PRIMARY KEY, name TEXT, body BLOB)")
    db.query("CREATE TABLE doc_ix (id INTEGER PRIMARY KEY, name TEXT UNIQUE, body BLOB)")
    payloads = {1: b"", 2: b"small", 3: bytes(range(256)) * 700}  # the last one spans many pages
    for key, data in payloads.items():
        (tmp_path / f"{key}.bin").write_bytes(data)
    with db.begin() as txn:
        for key in payloads:
            assert txn.insert_file("DOC", [key, f"n{key}", b""], 2, tmp_path / f"{key}.bin") is None
        with pytest.raises(orvane.OperationalError):
            txn.insert_file("doc", [9, "x", b""], 2, str(tmp_path / "absent.bin"))
        with pytest.raises(orvane.Error, match="no such table: nope"):
            txn.insert_file("nope", [9, "x", b""], 2, str(tmp_path / "2.bin"))
        with pytest.raises(orvane.Error, match="last variable-length column"):
            txn.insert_file("doc", [9, "", b"x"], 1, str(tmp_path / "2.bin"))
        with pytest.raises(orvane.Error, match="secondary UNIQUE index"):
            txn.insert_file("doc_ix", [9, "x", b""], 2, str(tmp_path / "2.bin"))
        with pytest.raises(orvane.Error, match="out of range"):
            txn.insert_file("doc", [9, "x", b""], 7, str(tmp_path / "2.bin"))
        with pytest.raises(TypeError, match="stream_col"):
            txn.insert_file("doc", [9, "x", b""], "2", str(tmp_path / "2.bin"))
        assert txn.query("SELECT count(*) FROM doc") == [(3,)]  # still usable
    assert dict(db.query("SELECT id, body FROM doc")) == payloads
    txn = db.begin()
    txn.commit()
    with pytest.raises(orvane.ProgrammingError, match=CLOSED_RE):
        txn.insert_file("doc", [9, "x", b""], 2, str(tmp_path / "2.bin"))


# ---------------------------------------------------------------------------
# Session


def test_session_caches_each_text_once_and_re_prepares(db):
    s = db.session()
    assert s.cached_plans() == 0
    db.query("INSERT INTO item (id, label) VALUES (1, 'a')")
    for _ in range(2):
        assert s.run("SELECT label FROM item WHERE id = ?", [1]) == [("a",)]
    assert s.cached_plans() == 1
    assert s.run("select label FROM item WHERE id = ?", [1]) == [("a",)]
    assert s.cached_plans() == 2
    with pytest.raises(orvane.Error):
        s.run("SELECT x FROM missing")
    assert s.cached_plans() == 2
    db.query("ALTER TABLE item ADD COLUMN note TEXT")
    assert s.run("SELECT label FROM item WHERE id = ?", [1]) == [("a",)]
    assert s.cached_plans() == 2
    assert s.run("INSERT INTO item (id, label) VALUES (?, ?)", (2, "b")) == 1
    db.query("CREATE TABLE temp_t (k INTEGER PRIMARY KEY)")
    assert s.run("SELECT count(*) FROM temp_t") == [(0,)]
    db.query("DROP TABLE temp_t")
    with pytest.raises(orvane.Error):
        s.run("SELECT count(*) FROM temp_t")
    assert s.cached_plans() == 4


def test_session_shared_by_threads(db):
    s = db.session()
    db.query("INSERT INTO item (id, label) VALUES (1, 'a')")
    results = []
    threads = [threading.Thread(target=lambda q=q: results.append(s.run(q))) for q in
               ("SELECT id FROM item", "SELECT label FROM item")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(map(repr, results)) == ["[('a',)]", "[(1,)]"] and s.cached_plans() == 2


# ---------------------------------------------------------------------------
# End to end against sqlite3


def test_end_to_end_against_sqlite3(db):
    oracle = sqlite3.connect(":memory:")
    schema = [
        "CREATE TABLE dept (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
        "CREATE TABLE emp (id INTEGER PRIMARY KEY, dept INTEGER, name TEXT, pay INTEGER)",
    ]
    for sql in schema:
        db.query(sql)
        oracle.execute(sql)
    depts = [(1, "eng"), (2, "ops"), (3, "empty")]
    emps = [(i, 1 + i % 2, f"e{i}", 100 * i) for i in range(1, 11)]
    with db.begin() as txn:
        for row in depts:
            txn.query("INSERT INTO dept VALUES (?, ?)", row)
        for row in emps:
            txn.query("INSERT INTO emp VALUES (?, ?, ?, ?)", row)
        assert txn.query("SELECT count(*) FROM emp") == [(10,)]
        assert on_thread(lambda: db.query("SELECT count(*) FROM emp")) == [(0,)]
    oracle.executemany("INSERT INTO dept VALUES (?, ?)", depts)
    oracle.executemany("INSERT INTO emp VALUES (?, ?, ?, ?)", emps)
    for sql in (
        "SELECT d.name, e.name FROM emp e JOIN dept d ON d.id = e.dept ORDER BY e.id",
        "SELECT d.name, count(*), sum(e.pay) FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.name ORDER BY d.name",
        "SELECT d.name, count(e.id) FROM dept d LEFT JOIN emp e ON e.dept = d.id GROUP BY d.name ORDER BY d.name",
        "SELECT dept, max(pay) FROM emp WHERE pay > 300 GROUP BY dept ORDER BY dept",
    ):
        assert db.query(sql) == oracle.execute(sql).fetchall(), sql
    txn = db.begin()
    txn.query("DELETE FROM emp")
    txn.rollback()
    assert db.query("SELECT count(*) FROM emp") == [(10,)]


# (statement, expected answer, or the error query_full gives)
ROUTED_FULL = [
    ("SELECT k, v FROM other.t ORDER BY k", (["k", "v"], [[1, "x"], [3, "z"]])),
    ("SELECT id FROM temp.scratch", (["id"], [[7]])),
    ("SELECT i.label, o.v FROM item AS i JOIN other.t AS o ON o.k = i.id", (["label", "v"], [["one", "x"]])),
    ("INSERT INTO temp.scratch (id) VALUES (8)", "query_full requires a statement that returns rows (SELECT)"),
]


@pytest.mark.parametrize("sql,expected", ROUTED_FULL)
def test_query_full_takes_the_routing_pre_pass_as_query_does(tmp_path, db, sql, expected):
    other = orvane.connect(str(tmp_path / "other.orvane"), isolation_level=None)
    other.execute("CREATE TABLE t (k INTEGER NOT NULL PRIMARY KEY, v TEXT)")
    other.execute("INSERT INTO t (k, v) VALUES (1, 'x'), (3, 'z')")
    other.close()
    db.query("INSERT INTO item (id, label) VALUES (1, 'one')")
    db.query(f"ATTACH DATABASE '{tmp_path / 'other.orvane'}' AS other")
    db.query("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)")
    db.query("INSERT INTO temp.scratch (id) VALUES (7)")
    if isinstance(expected, str):
        with pytest.raises(orvane.ProgrammingError, match=re.escape(expected)):
            db.query_full(sql)
        assert db.query_full("SELECT count(*) FROM temp.scratch")[1] == [(1,)]
    else:
        columns, rows = db.query_full(sql)
        assert (columns, [list(r) for r in rows]) == expected

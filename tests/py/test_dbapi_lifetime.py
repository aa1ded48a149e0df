"""How long a DB-API connection's hold on the writer lock lasts: the lock
wait ends at the connection's timeout, a transaction whose thread ended can
be ended from another thread, and a connection nobody reaches is collected
with its transaction even through a reference cycle."""
import gc
import threading
import time

import pytest

import orvane


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "lock.orvane")
    setup = orvane.connect(p)
    setup.execute("CREATE TABLE t (v INTEGER)")
    setup.close()
    return p


def hold_writer_lock_in_thread(path):
    """A connection whose transaction is open on a live thread; returns the
    thread and the event that lets it commit. The thread gives up after 30 s
    so a waiter that never times out ends the test instead of hanging it."""
    opened, release = threading.Event(), threading.Event()

    def holder():
        conn = orvane.connect(path)
        conn.execute("INSERT INTO t VALUES (1)")
        opened.set()
        release.wait(30)
        conn.commit()
        conn.close()

    thread = threading.Thread(target=holder)
    thread.start()
    assert opened.wait(30)
    return thread, release


@pytest.mark.parametrize("timeout", [0, 0.05, -1])
def test_lock_wait_ends_at_the_timeout_as_database_is_locked(path, timeout):
    thread, release = hold_writer_lock_in_thread(path)
    waiter = orvane.connect(path, timeout=timeout)
    try:
        started = time.monotonic()
        with pytest.raises(orvane.OperationalError, match="^database is locked$"):
            waiter.execute("INSERT INTO t VALUES (2)")
        assert time.monotonic() - started < 25
        # The writer lock is taken as the transaction opens: none is open.
        assert waiter.in_transaction is False
    finally:
        release.set()
        thread.join()
    waiter.execute("INSERT INTO t VALUES (2)")
    waiter.commit()
    assert sorted(waiter.execute("SELECT v FROM t").fetchall()) == [(1,), (2,)]


def open_on_ended_thread(conn):
    thread = threading.Thread(target=lambda: conn.execute("INSERT INTO t VALUES (1)"))
    thread.start()
    thread.join()
    assert conn.in_transaction


# (how the transaction is ended from another thread, rows left)
ENDINGS = [("rollback", []), ("close", []), ("ROLLBACK", [])]


@pytest.mark.parametrize("how,rows", ENDINGS)
def test_transaction_of_an_ended_thread_is_ended_from_another(path, how, rows):
    conn = orvane.connect(path)
    open_on_ended_thread(conn)
    if how == "ROLLBACK":
        conn.execute("ROLLBACK")
    else:
        getattr(conn, how)()
    assert conn.in_transaction is False
    other = orvane.connect(path, timeout=0)
    other.execute("INSERT INTO t VALUES (9)")
    other.commit()
    assert other.execute("SELECT v FROM t WHERE v = 1").fetchall() == rows


def test_commit_of_an_ended_threads_transaction_stays_refused(path):
    conn = orvane.connect(path)
    open_on_ended_thread(conn)
    with pytest.raises(orvane.ProgrammingError, match="belongs to the thread that started it"):
        conn.commit()
    assert conn.in_transaction
    conn.rollback()


def test_live_owner_keeps_its_transaction(path):
    conn = orvane.connect(path)
    conn.execute("INSERT INTO t VALUES (1)")
    result = []

    def intruder():
        try:
            conn.rollback()
            result.append("ok")
        except orvane.ProgrammingError as e:
            result.append(str(e))

    thread = threading.Thread(target=intruder)
    thread.start()
    thread.join()
    assert "belongs to the thread" in result[0]
    conn.commit()


class Holder:
    def __init__(self, target):
        self.target = target

    def __call__(self, *args):
        return None


def cycle_through_text_factory(conn):
    conn.text_factory = Holder(conn)


def cycle_through_function(conn):
    conn.create_function("f", 1, Holder(conn))


def cycle_through_aggregate(conn):
    conn.create_aggregate("agg", 1, type("Agg", (), {"owner": conn}))


def cycle_through_collation(conn):
    conn.create_collation("coll", Holder(conn))


def cycle_through_cursor(conn):
    cursor = conn.cursor()
    cursor.execute("SELECT v FROM t")
    conn.text_factory = Holder(cursor)


def cycle_through_row(conn):
    conn.row_factory = orvane.Row
    conn.execute("INSERT INTO t VALUES (5)")
    row = conn.execute("SELECT v FROM t").fetchone()
    conn.text_factory = Holder(row)


@pytest.mark.parametrize("make_cycle", [cycle_through_text_factory, cycle_through_function, cycle_through_aggregate,
                                        cycle_through_collation, cycle_through_cursor, cycle_through_row])
def test_dropped_connection_in_a_cycle_frees_the_writer_lock(path, make_cycle):
    conn = orvane.connect(path)
    make_cycle(conn)
    conn.execute("INSERT INTO t VALUES (1)")
    assert conn.in_transaction
    assert gc.is_tracked(conn)
    del conn
    gc.collect()
    other = orvane.connect(path, timeout=0)
    other.execute("INSERT INTO t VALUES (2)")
    other.commit()
    # The collected connection's work was rolled back, not committed.
    assert other.execute("SELECT v FROM t").fetchall() == [(2,)]

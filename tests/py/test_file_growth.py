"""A database file grows as it fills: past the size it was made with, while
another process reads and writes it, in every durability mode, and a disk
with no room left stops it with a clear error that loses nothing."""
import os
import traceback

import pytest

import orvane
from full_disk import no_room_past

MIB = 1 << 20
ROW = "x" * 1000


def insert(conn, first, count):
    for start in range(first, first + count, 1000):
        conn.executemany("INSERT INTO t VALUES (?, ?)",
                         [(i, ROW) for i in range(start, min(start + 1000, first + count))])
        conn.commit()


def totals(conn):
    return conn.execute("SELECT count(*), sum(length(v)), min(id), max(id) FROM t").fetchone()


def run_child(body):
    """Forks; the child runs body() and reports through the exit code, its
    failure's text going to stderr."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            body()
        except BaseException:
            traceback.print_exc()
            code = 1
        os._exit(code)
    return pid


def wait_child(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_a_connected_file_grows_while_other_processes_read_and_write(tmp_path):
    path = str(tmp_path / "big.orvane")
    conn = orvane.connect(path)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    insert(conn, 0, 1000)
    conn.close()
    assert os.path.getsize(path) == 64 * MIB
    readers = 3
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()

    def child(k):
        c = orvane.connect(path)
        cur = c.execute("SELECT id, length(v) FROM t ORDER BY id")
        assert cur.fetchone() == (0, 1000)
        os.write(to_parent_w, b"r")
        assert os.read(to_child_r, 1) == b"g"
        # The query begun before the growth ends as it began.
        assert cur.fetchall() == [(i, 1000) for i in range(1, 1000)]
        # A new one sees what the writer put past the old end.
        assert c.execute("SELECT count(*), sum(length(v)) FROM t WHERE id < 70000").fetchone() == (70_000, 70_000_000)
        # Each reader then writes on past the end the writer made.
        insert(c, 70_000 + 20_000 * k, 20_000)
        c.close()

    pids = [run_child(lambda k=k: child(k)) for k in range(readers)]
    for _ in pids:
        assert os.read(to_parent_r, 1) == b"r"
    conn = orvane.connect(path)
    insert(conn, 1000, 69_000)
    grown = os.path.getsize(path)
    assert grown > 64 * MIB
    os.write(to_child_w, b"g" * readers)
    assert [wait_child(pid) for pid in pids] == [0] * readers
    assert os.path.getsize(path) > grown
    # This handle maps what the other processes added.
    assert totals(conn) == (130_000, 130_000_000, 0, 129_999)
    conn.close()
    again = orvane.connect(path)
    assert totals(again) == (130_000, 130_000_000, 0, 129_999)
    again.close()


@pytest.mark.parametrize("mode", ["none", "commit", "async", "wal"])
def test_a_file_grows_past_its_configured_size_and_reopens(tmp_path, mode):
    doc = tmp_path / "db.toml"
    doc.write_text(f'[database]\npath = "{tmp_path / "db.data"}"\nsize_mb = 2\ndurability = "{mode}"\n')
    db = orvane.Database(str(doc))
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.query("CREATE INDEX tv ON t(v)")
    db.query("CREATE TABLE n (x INTEGER PRIMARY KEY)")
    db.query("INSERT INTO n VALUES " + ",".join(f"({i})" for i in range(500)))
    for start in range(0, 6000, 500):
        db.query("INSERT INTO t SELECT x + ?, printf('%0900d', x + ?) FROM n", [start, start])
    assert os.path.getsize(tmp_path / "db.data") > 2 * MIB
    db.verify()
    del db
    # The same configuration opens the larger file: the file decides.
    again = orvane.Database(str(doc))
    assert again.query("SELECT count(*), count(DISTINCT v) FROM t") == [(6000, 6000)]
    again.verify()


def test_a_full_disk_stops_growth_with_a_clear_error_and_loses_nothing(tmp_path):
    path = str(tmp_path / "full.orvane")
    conn = orvane.connect(path)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    conn.commit()

    def child():
        # Room for one doubling, not for the next.
        with no_room_past(160 * MIB):
            c = orvane.connect(path)
            committed = 0
            try:
                while True:
                    insert(c, committed, 1000)
                    committed += 1000
            except orvane.OperationalError as e:
                assert "database is out of space" in str(e), e
            c.rollback()
            assert committed > 90_000
            assert totals(c)[0] == committed
            c.close()
            with open(os.path.join(str(tmp_path), "committed"), "w") as f:
                f.write(str(committed))

    conn.close()
    assert wait_child(run_child(child)) == 0
    committed = int((tmp_path / "committed").read_text())
    assert os.path.getsize(path) == 128 * MIB
    # With room again, the same file grows on.
    conn = orvane.connect(path)
    assert totals(conn)[0] == committed
    insert(conn, committed, 30_000)
    assert totals(conn)[0] == committed + 30_000
    assert os.path.getsize(path) > 128 * MIB
    conn.close()

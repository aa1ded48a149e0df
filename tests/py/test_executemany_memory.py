"""How much memory an executemany of large values takes: the batch road
holds a bounded number of converted bytes at a time, and the rows written
must not stay resident in the process either, on a native file or on a
SQLite file through the overlay (whose delta is a native file opened
without a document). Each case runs in a forked child so that its peak
resident size is its own."""
import os
import resource
import sqlite3

import pytest

import orvane

VALUE = 256 * 1024
ROWS = 384  # 96 MiB written, several times what any stage may hold
# Peak growth allowed over the child's size before the work: the batch's
# held bytes (16 MiB), a value or two in flight and the caches.
CEILING_MIB = 48


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024


def work(path, overlay, kind):
    ddl = f"CREATE TABLE t (id INTEGER PRIMARY KEY, v {kind})"
    if overlay:
        lite = sqlite3.connect(path)
        lite.execute(ddl)
        lite.commit()
        lite.close()
    conn = orvane.connect(path)
    if not overlay:
        conn.execute(ddl)
        conn.commit()

    def rows():
        for i in range(ROWS):
            fill = bytes([i % 251]) * VALUE if kind == "BLOB" else chr(65 + i % 26) * VALUE
            yield (i, fill)

    before = peak_mib()
    conn.executemany("INSERT INTO t VALUES (?, ?)", rows())
    after_many = peak_mib()
    conn.commit()
    after_commit = peak_mib()
    count = conn.execute("SELECT count(*) FROM t").fetchone()[0]
    conn.close()
    return before, after_many, after_commit, count


def in_child(fn, *args):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            os.write(write, repr(fn(*args)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read) as r:
        text = r.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return eval(text)


@pytest.mark.parametrize("suffix,overlay", [(".orvane", False), (".db", True)])
@pytest.mark.parametrize("kind", ["TEXT", "BLOB"])
def test_large_values_do_not_stay_resident(tmp_path, suffix, overlay, kind):
    before, after_many, after_commit, count = in_child(work, str(tmp_path / f"big{suffix}"), overlay, kind)
    assert count == ROWS
    assert after_many - before < CEILING_MIB, (before, after_many)
    # The overlay's commit reads the delta's rows through its mapping, whose
    # pages count here; its own memory is held to a cap below.
    if not overlay:
        assert after_commit - before < CEILING_MIB, (before, after_commit)


def data_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmData:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmData in /proc/self/status")


def write_and_commit_under_cap(path, cap_mib, rows):
    lite = sqlite3.connect(path)
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)")
    lite.commit()
    lite.close()
    conn = orvane.connect(path)
    # The cap counts the process's own memory, not the pages of the files
    # it maps (the delta): a commit that held the rows it pushes fails.
    _, hard = resource.getrlimit(resource.RLIMIT_DATA)
    resource.setrlimit(resource.RLIMIT_DATA, ((data_mib() + cap_mib) << 20, hard))
    conn.executemany("INSERT INTO t VALUES (?, ?)", ((i, bytes([i % 251]) * VALUE) for i in range(rows)))
    conn.commit()
    conn.close()
    return True


def test_overlay_commit_of_more_than_memory_allows(tmp_path):
    path = str(tmp_path / "capped.db")
    cap_mib = 64
    rows = 4 * cap_mib * (1 << 20) // VALUE
    assert in_child(write_and_commit_under_cap, path, cap_mib, rows)
    lite = sqlite3.connect(path)
    assert lite.execute("SELECT count(*), sum(length(v)) FROM t").fetchone() == (rows, rows * VALUE)
    assert lite.execute("SELECT count(*) FROM t WHERE hex(substr(v, 1, 1)) != printf('%02X', id % 251)").fetchone() == (0,)
    lite.close()

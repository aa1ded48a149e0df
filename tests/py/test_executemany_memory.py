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
    if not overlay:
        # The overlay's commit reads the delta's rows whole to push them.
        assert after_commit - before < CEILING_MIB, (before, after_commit)

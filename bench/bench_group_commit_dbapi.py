"""Group commit through the DB-API: N Python processes, each in autocommit,
run single-row INSERTs into one `.toml` database in `commit` and in `wal`
durability for a fixed time; Python's sqlite3 in WAL mode with synchronous
FULL and NORMAL is the peer, in the same run. A DB-API connection always
has a lock deadline (its timeout), so this is the road where that deadline
meets the intent ring.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_group_commit_dbapi.py [--dir D] [--procs 8] [--seconds 2]
"""
import argparse
import multiprocessing as mp
import os
import shutil
import sqlite3
import tempfile
import time

import orvane


def orvane_doc(folder, mode):
    doc = os.path.join(folder, f"gc-{mode}.toml")
    with open(doc, "w") as f:
        f.write(f'[database]\npath = "{os.path.join(folder, "gc-" + mode + ".data")}"\nsize_mb = 256\n'
                f'max_readers = 64\ndurability = "{mode}"\n')
    return doc


def writer(kind, target, sync, seconds, start, out):
    if kind == "orvane":
        conn = orvane.connect(target, isolation_level=None)
    else:
        conn = sqlite3.connect(target, isolation_level=None, timeout=30)
        conn.execute(f"PRAGMA synchronous={sync}")
    start.wait()
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.execute("INSERT INTO t(v) VALUES (?)", (n,))
        n += 1
    conn.close()
    out.put(n)


def run(kind, target, sync, procs, seconds):
    ctx = mp.get_context("fork")
    start, out = ctx.Event(), ctx.Queue()
    kids = [ctx.Process(target=writer, args=(kind, target, sync, seconds, start, out)) for _ in range(procs)]
    for k in kids:
        k.start()
    start.set()
    total = sum(out.get() for _ in kids)
    for k in kids:
        k.join()
        if k.exitcode != 0:
            raise SystemExit(f"a {kind} writer failed")
    return total / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=None, help="a directory on a real disk (not tmpfs)")
    ap.add_argument("--procs", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=2.0)
    a = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="bench-gc-dbapi-", dir=a.dir)
    try:
        peers = {}
        for sync in ("FULL", "NORMAL"):
            path = os.path.join(folder, f"peer-{sync}.sqlite")
            c = sqlite3.connect(path)
            c.execute("PRAGMA journal_mode=WAL")
            c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)")
            c.close()
            peers[sync] = run("sqlite", path, sync, a.procs, a.seconds)
        print(f"{a.procs} Python processes, autocommit single-row INSERT, {a.seconds:.1f} s per run")
        print(f"  sqlite3 WAL/FULL {peers['FULL']:.0f}/s, WAL/NORMAL {peers['NORMAL']:.0f}/s")
        for mode in ("commit", "wal"):
            doc = orvane_doc(folder, mode)
            c = orvane.connect(doc)
            c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)")
            c.commit()
            c.close()
            rate = run("orvane", doc, None, a.procs, a.seconds)
            print(f"  orvane {mode:6s} {rate:7.0f}/s  {rate / peers['FULL']:5.2f}x WAL/FULL  "
                  f"{rate / peers['NORMAL']:5.2f}x WAL/NORMAL")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

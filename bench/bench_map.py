"""Map sync beside Python's sqlite3 doing the same comparison by hand.

Two tables (int64 key, text, int64) of N rows are kept in step by a stream
map; then 1% of the source rows change. Measured, interleaved in one
process and repeated for several rounds (the median reported):

  (a) rretl_map_sync against sqlite3 reading `a FULL OUTER JOIN b USING (id)`
      and comparing the mapped columns in Python (ratio sqlite3 / orvane,
      above 1: orvane is faster);
  (b) rretl_map_run(max_rows=50000) until the backlog is empty and the
      changed rows are in step, as a share of the sync's time;
  (c) a whole round by runs of max_rows=100000, as a multiple of the sync's time.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_map.py [--rows 1000000] [--rounds 3]
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

import orvane

SPEC = {"name": "m", "stream": True,
        "tables": [{"source": "a", "target": "b",
                    "columns": [{"source": "s", "target": "s"}, {"source": "q", "target": "q"}]}]}


def base_rows(n):
    return [(i, f"name-{i}", i % 97) for i in range(1, n + 1)]


def open_orvane(folder, n):
    doc = os.path.join(folder, "o.toml")
    with open(doc, "w") as f:
        f.write(f'[database]\npath = "{os.path.join(folder, "o.data")}"\nsize_mb = {max(64, n // 1000 * 2)}\n'
                'durability = "none"\n')
    con = orvane.connect(doc)
    for t in ("a", "b"):
        con.execute(f"CREATE TABLE {t} (id int64 PRIMARY KEY, s text, q int64)")
        con.executemany(f"INSERT INTO {t} VALUES (?, ?, ?)", base_rows(n))
    con.commit()
    con.close()
    db = orvane.Database(doc)
    db.rretl_map_define(SPEC)
    db.rretl_map_sync("m")
    return db


def open_sqlite(folder, n):
    con = sqlite3.connect(os.path.join(folder, "s.sqlite"))
    for t in ("a", "b"):
        con.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, s TEXT, q INTEGER)")
        con.executemany(f"INSERT INTO {t} VALUES (?, ?, ?)", base_rows(n))
    con.commit()
    return con


def change(run_sql, n, round_no):
    run_sql(f"UPDATE a SET q = q + {1000 + round_no} WHERE id % 100 = 0")


def sqlite_sync(con):
    start = time.perf_counter()
    differ = 0
    for _id, s1, q1, s2, q2 in con.execute("SELECT id, a.s, a.q, b.s, b.q FROM a FULL OUTER JOIN b USING (id)"):
        if s1 != s2 or q1 != q2:
            differ += 1
    return time.perf_counter() - start, differ


def until_backlog_empty(db, max_rows):
    """The time taken, and what the runs handled: (runs, commits, journal entries, rows)."""
    start = time.perf_counter()
    work = [0, 0, 0, 0]
    while True:
        got = db.rretl_map_run("m", max_rows=max_rows)
        for i, k in enumerate(("commits", "streamed", "rows")):
            work[i + 1] += got[k]
        work[0] += 1
        if not db.rretl_map_backlog("m"):
            return time.perf_counter() - start, work


def whole_round(db, max_rows):
    start = time.perf_counter()
    while not db.rretl_map_run("m", max_rows=max_rows)["round_complete"]:
        pass
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    n = args.rows
    folder = tempfile.mkdtemp(prefix="bench_map_")
    try:
        db = open_orvane(folder, n)
        con = open_sqlite(folder, n)
        # Any round left over from the initial sync's own writes.
        whole_round(db, 100_000)
        syncs, oracles, runs, rounds = [], [], [], []
        for r in range(args.rounds):
            change(lambda q: db.query(q), n, 3 * r)
            change(lambda q: (con.execute(q), con.commit()), n, 3 * r)
            t, differ = sqlite_sync(con)
            oracles.append(t)
            con.execute("UPDATE b SET q = (SELECT q FROM a WHERE a.id = b.id) WHERE id % 100 = 0")
            con.commit()
            start = time.perf_counter()
            got = db.rretl_map_sync("m")
            syncs.append(time.perf_counter() - start)
            assert got["a_to_b"] == differ == n // 100, (got, differ)
            change(lambda q: db.query(q), n, 3 * r + 1)
            took, work = until_backlog_empty(db, 50_000)
            runs.append(took)
            assert db.query("SELECT count(*) FROM a JOIN b USING (id) WHERE a.q <> b.q")[0][0] == 0
            whole_round(db, 100_000)
            change(lambda q: db.query(q), n, 3 * r + 2)
            rounds.append(whole_round(db, 100_000))
        sync, oracle, run, rnd = (statistics.median(x) for x in (syncs, oracles, runs, rounds))
        print(f"rows={n}")
        print(f"(a) rretl_map_sync {n / sync:,.0f} rows/s, sqlite3 full outer join {n / oracle:,.0f} rows/s, "
              f"ratio sqlite3/orvane time {oracle / sync:.2f} (target >= 1.0)")
        print(f"(b) runs of 50000 until the backlog is empty: {run:.3f}s = {run / sync:.1%} of the sync (target < 5%); "
              f"last: {work[0]} run(s), {work[1]} commit(s), {work[2]} journal entries, {work[3]} rows examined")
        print(f"(c) a whole round by runs of 100000: {rnd:.3f}s = {rnd / sync:.2f}x the sync (target <= 1.5x)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

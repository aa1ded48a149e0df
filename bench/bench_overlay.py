"""A SQLite `.db` file through orvane's overlay beside Python's sqlite3 on the
same file contents.

Workloads: 10,000 inserts in one transaction (the statements, then the
commit that writes them into the file), a one-row commit, point SELECTs by
key, point SELECTs by an indexed column with the value bound, the same by a
column declared COLLATE NOCASE through its index (the value in another
letter case), a two-table join, 1,000 inserts into a table with a UNIQUE column
(each checked against the file's rows through its index for the constraint),
the first ten rows by an indexed column, ascending and descending, the
last ten rows by key (one query a row in these two), a count over a range
of an indexed column a tenth of the table wide, the same over the NOCASE
column's index, and whole-table reads:
a scan with a filter and an aggregate over every row (counted in the rows
read). Each runs on both in turn (interleaved), several
rounds; the median is reported as rows/s with the ratio orvane / sqlite3
(above 1: orvane is faster). Targets: reads and the join at least 1.0x,
inserts at least 0.5x, the 10,000-row commit at most 2x sqlite3's
executemany plus commit (ratio at least 0.5), a one-row commit at most 3x
sqlite3's (ratio at least 0.33); sqlite3 commits with synchronous FULL.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_overlay.py [--rows N] [--points P] [--rounds R]
"""
import argparse
import os
import random
import shutil
import sqlite3
import tempfile
import time

import orvane
from bench_dbapi import print_rates, w_join, w_point

SCHEMA = """
CREATE TABLE item (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, qty INTEGER NOT NULL, price REAL NOT NULL);
CREATE TABLE grp (id INTEGER PRIMARY KEY, label TEXT NOT NULL);
CREATE TABLE tag (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE);
CREATE TABLE event (id INTEGER PRIMARY KEY, at INTEGER, note TEXT);
CREATE INDEX event_at ON event(at);
CREATE TABLE person (id INTEGER PRIMARY KEY, name COLLATE NOCASE);
CREATE INDEX person_name ON person(name);
"""


def make_base(path, n):
    rng = random.Random(11)
    con = sqlite3.connect(path)
    con.executescript(SCHEMA)
    con.executemany("INSERT INTO item VALUES (?, ?, ?, ?)",
                    [(i, rng.randrange(100), rng.randrange(1, 50), rng.uniform(1, 100)) for i in range(1, n + 1)])
    con.executemany("INSERT INTO grp VALUES (?, ?)", [(g, f"group-{g:03d}") for g in range(100)])
    con.executemany("INSERT INTO tag VALUES (?, ?)", [(i, f"c{i * 7919 % n:08d}") for i in range(1, n + 1)])
    con.executemany("INSERT INTO event VALUES (?, ?, ?)",
                    [(i, rng.choice([None, rng.randrange(n)]), "e") for i in range(1, n + 1)])
    con.executemany("INSERT INTO person VALUES (?, ?)", [(i, person_name(i)) for i in range(1, n + 1)])
    con.commit()
    con.close()


def person_name(i, upper=False):
    name = f"Person-{i:08d}"
    return name.upper() if upper else name


def connect(mod, path):
    if mod is sqlite3:
        conn = sqlite3.connect(path)
        conn.execute("PRAGMA synchronous=FULL")
        return conn
    return orvane.connect(path)


def w_insert(conn, rows):
    start = time.perf_counter()
    conn.executemany("INSERT INTO item VALUES (?, ?, ?, ?)", rows)
    middle = time.perf_counter()
    conn.commit()
    end = time.perf_counter()
    return (middle - start, len(rows)), (end - start, len(rows))


def w_unique_insert(conn, rows):
    start = time.perf_counter()
    conn.executemany("INSERT INTO tag VALUES (?, ?)", rows)
    conn.commit()
    return time.perf_counter() - start, len(rows)


def w_ordered(conn, queries):
    start = time.perf_counter()
    for i in range(queries):
        order = "DESC" if i % 2 else "ASC"
        conn.execute(f"SELECT id, at FROM event ORDER BY at {order} LIMIT 10").fetchall()
    return time.perf_counter() - start, queries


def w_index_point(conn, values):
    start = time.perf_counter()
    cur = conn.cursor()
    for v in values:
        cur.execute("SELECT id, note FROM event WHERE at = ?", (v,)).fetchall()
    return time.perf_counter() - start, len(values)


def w_nocase_point(conn, values):
    start = time.perf_counter()
    cur = conn.cursor()
    for v in values:
        cur.execute("SELECT id FROM person WHERE name = ?", (person_name(v, upper=True),)).fetchall()
    return time.perf_counter() - start, len(values)


def w_nocase_range_count(conn, lows, width):
    start = time.perf_counter()
    for lo in lows:
        conn.execute("SELECT count(*) FROM person WHERE name BETWEEN ? AND ?",
                     (person_name(lo, upper=True), person_name(lo + width))).fetchall()
    return time.perf_counter() - start, len(lows)


def w_range_count(conn, lows, width):
    start = time.perf_counter()
    for lo in lows:
        conn.execute("SELECT count(*) FROM event WHERE at BETWEEN ? AND ?", (lo, lo + width)).fetchall()
    return time.perf_counter() - start, len(lows)


def w_latest(conn, queries):
    start = time.perf_counter()
    for _ in range(queries):
        conn.execute("SELECT id, at FROM event ORDER BY id DESC LIMIT 10").fetchall()
    return time.perf_counter() - start, queries


def w_scan(sql, rows):
    def run(conn, queries):
        start = time.perf_counter()
        for _ in range(queries):
            conn.execute(sql).fetchall()
        return time.perf_counter() - start, queries * rows
    return run


def w_one_row(conn, key):
    start = time.perf_counter()
    conn.execute("INSERT INTO item VALUES (?, 1, 1, 1.0)", (key,))
    conn.commit()
    return time.perf_counter() - start, 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--inserts", type=int, default=10_000)
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--unique-inserts", type=int, default=1_000)
    ap.add_argument("--index-points", type=int, default=20_000)
    ap.add_argument("--ordered", type=int, default=200)
    ap.add_argument("--scans", type=int, default=5)
    ap.add_argument("--ranges", type=int, default=50)
    args = ap.parse_args()
    names = ("insert statements", "10,000-row commit", "one-row commit", "point SELECT", "point SELECT by index",
             "point SELECT by NOCASE index", "two-table join",
             "UNIQUE inserts", "ORDER BY index LIMIT", "ORDER BY key DESC LIMIT", "range count by index",
             "range count by NOCASE index", "scan with a filter",
             "aggregate of every row")
    timings = {name: {m: [] for m in ("orvane", "sqlite3")} for name in names}
    keys = random.Random(5).choices(range(1, args.rows + 1), k=args.points)
    ats = random.Random(6).choices(range(args.rows), k=args.index_points)
    with tempfile.TemporaryDirectory(prefix="bench-overlay-") as folder:
        seed = os.path.join(folder, "seed.db")
        make_base(seed, args.rows)
        for r in range(args.rounds):
            conns = {}
            for mod, label in ((orvane, "orvane"), (sqlite3, "sqlite3")):
                path = os.path.join(folder, f"r{r}-{label}.db")
                shutil.copy(seed, path)
                conns[label] = connect(mod, path)
            fresh = [(args.rows + 1 + i, i % 100, 1, 1.0) for i in range(args.inserts)]
            for label in ("orvane", "sqlite3"):
                statements, whole = w_insert(conns[label], fresh)
                timings["insert statements"][label].append(statements)
                timings["10,000-row commit"][label].append(whole)
            for label in ("orvane", "sqlite3"):
                timings["one-row commit"][label].append(w_one_row(conns[label], 10 * args.rows + r))
            for name, fn in (("point SELECT", lambda c: w_point(c, keys)),
                             ("point SELECT by index", lambda c: w_index_point(c, ats)),
                             ("point SELECT by NOCASE index", lambda c: w_nocase_point(c, ats)),
                             ("two-table join", lambda c: w_join(c, args.rows + args.inserts + 1))):
                for label in ("orvane", "sqlite3"):
                    timings[name][label].append(fn(conns[label]))
            tagged = [(args.rows + 1 + i, f"n{i:08d}") for i in range(args.unique_inserts)]
            for label in ("orvane", "sqlite3"):
                timings["UNIQUE inserts"][label].append(w_unique_insert(conns[label], tagged))
            for label in ("orvane", "sqlite3"):
                timings["ORDER BY index LIMIT"][label].append(w_ordered(conns[label], args.ordered))
            for label in ("orvane", "sqlite3"):
                timings["ORDER BY key DESC LIMIT"][label].append(w_latest(conns[label], args.ordered))
            lows = random.Random(7).choices(range(args.rows), k=args.ranges)
            for label in ("orvane", "sqlite3"):
                timings["range count by index"][label].append(w_range_count(conns[label], lows, args.rows // 10))
            for label in ("orvane", "sqlite3"):
                timings["range count by NOCASE index"][label].append(
                    w_nocase_range_count(conns[label], lows, args.rows // 10))
            read = args.rows + args.inserts + 1
            for name, sql in (("scan with a filter", "SELECT id, price FROM item WHERE qty = 7 AND grp < 50"),
                              ("aggregate of every row", "SELECT count(*), sum(qty), max(price) FROM item")):
                for label in ("orvane", "sqlite3"):
                    timings[name][label].append(w_scan(sql, read)(conns[label], args.scans))
            for conn in conns.values():
                conn.close()
    print_rates(timings)


if __name__ == "__main__":
    main()

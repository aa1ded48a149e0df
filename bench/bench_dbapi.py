"""The DB-API layer beside Python's sqlite3 on the same data and files.

Workloads: executemany insert in one transaction, point SELECT by key, the
same with every text new (the key written inline), a two-table join, GROUP BY into 100 groups, and a script of single-row INSERTs
through executescript (whose cost must grow with the script, not its square). Each is run on both engines in
turn (interleaved), several rounds; the median is reported as rows/s with
the ratio orvane / sqlite3 (above 1: orvane is faster).

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_dbapi.py [--rows N] [--rounds R]
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

import orvane

SCHEMA = [
    "CREATE TABLE item (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, qty INTEGER NOT NULL, price REAL NOT NULL)",
    "CREATE TABLE grp (id INTEGER PRIMARY KEY, label TEXT NOT NULL)",
]


def make_data(n):
    rng = random.Random(11)
    items = [(i, rng.randrange(100), rng.randrange(1, 50), rng.uniform(1, 100)) for i in range(1, n + 1)]
    groups = [(g, f"group-{g:03d}") for g in range(100)]
    return items, groups


def open_db(mod, folder, tag):
    path = os.path.join(folder, f"{tag}.{'orvane' if mod is orvane else 'sqlite'}")
    conn = mod.connect(path)
    for sql in SCHEMA:
        conn.execute(sql)
    conn.commit()
    return conn


def w_insert(conn, items, groups):
    start = time.perf_counter()
    conn.executemany("INSERT INTO item VALUES (?, ?, ?, ?)", items)
    conn.executemany("INSERT INTO grp VALUES (?, ?)", groups)
    conn.commit()
    return time.perf_counter() - start, len(items) + len(groups)


def w_point(conn, keys):
    start = time.perf_counter()
    for k in keys:
        conn.execute("SELECT qty, price FROM item WHERE id = ?", (k,)).fetchone()
    return time.perf_counter() - start, len(keys)


def w_first_seen(conn, keys):
    # Every text is new: the routing's and the plan cache's (and sqlite3's
    # statement cache's) misses, each statement scanned and compiled.
    start = time.perf_counter()
    for k in keys:
        conn.execute(f"SELECT qty, price FROM item WHERE id = {k}").fetchone()
    return time.perf_counter() - start, len(keys)


def w_join(conn, n):
    start = time.perf_counter()
    rows = conn.execute("SELECT i.id, g.label, i.qty FROM item i JOIN grp g ON g.id = i.grp").fetchall()
    assert len(rows) == n, len(rows)
    return time.perf_counter() - start, n


def w_group(conn, n):
    start = time.perf_counter()
    rows = conn.execute("SELECT grp, count(*), sum(qty), avg(price) FROM item GROUP BY grp").fetchall()
    assert len(rows) == 100, len(rows)
    return time.perf_counter() - start, n


def w_script(conn, n):
    script = "".join(f"INSERT INTO grp VALUES ({1000 + i}, 'script-{i}');\n" for i in range(n))
    start = time.perf_counter()
    conn.executescript(script)
    return time.perf_counter() - start, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--points", type=int, default=20_000)
    ap.add_argument("--script", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    items, groups = make_data(args.rows)
    keys = random.Random(5).choices(range(1, args.rows + 1), k=args.points)
    new_keys = random.Random(6).sample(range(1, args.rows + 1), k=min(args.points, args.rows))
    names = ("executemany insert", "point SELECT", "first-seen SELECT", "two-table join", "GROUP BY 100",
             "executescript")
    timings = {name: {m: [] for m in ("orvane", "sqlite3")} for name in names}
    with tempfile.TemporaryDirectory(prefix="bench-dbapi-") as folder:
        for r in range(args.rounds):
            conns = {}
            for mod, label in ((orvane, "orvane"), (sqlite3, "sqlite3")):
                conn = open_db(mod, folder, f"r{r}")
                conns[label] = conn
                timings["executemany insert"][label].append(w_insert(conn, items, groups))
            for name, fn in (("point SELECT", lambda c: w_point(c, keys)),
                             ("first-seen SELECT", lambda c: w_first_seen(c, new_keys)),
                             ("two-table join", lambda c: w_join(c, args.rows)),
                             ("GROUP BY 100", lambda c: w_group(c, args.rows)),
                             ("executescript", lambda c: w_script(c, args.script))):
                for label in ("orvane", "sqlite3"):
                    timings[name][label].append(fn(conns[label]))
            for conn in conns.values():
                conn.close()
    print_rates(timings)


def print_rates(timings):
    """One line per workload: the median rows/s of each engine and their ratio."""
    print(f"{'workload':<20} {'orvane rows/s':>15} {'sqlite3 rows/s':>15} {'ratio':>7}")
    for name, per in timings.items():
        rate = {m: statistics.median(n / t for t, n in runs) for m, runs in per.items()}
        print(f"{name:<20} {rate['orvane']:>15,.0f} {rate['sqlite3']:>15,.0f} {rate['orvane'] / rate['sqlite3']:>6.2f}x")


if __name__ == "__main__":
    main()

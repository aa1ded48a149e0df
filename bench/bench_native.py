"""The native handle's ways to run a point SELECT by key, beside Python's
sqlite3 on the same rows: `Database.query`, `execute` by hash,
`Session.run` and `Transaction.query`. Prints the median time per call of
each and its ratio to sqlite3's (above 1: orvane is slower).

Then a scan calling a function on every row: `SELECT f(x)` with f stored by
`Database.define_function`, beside the same expression written inline and
beside sqlite3 with f registered by `create_function` (the answers as
lists, and folded by sum() so the rows' conversion to Python is not timed).

    PYTHONPATH=build/pypkg python bench/bench_native.py [--rows N] [--calls C] [--rounds R] [--fn-rows M]
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import textwrap
import time

import orvane

SELECT = "SELECT label FROM item WHERE id = ?"


def open_native(folder, rows):
    doc = os.path.join(folder, "bench.toml")
    with open(doc, "w") as f:
        f.write(textwrap.dedent(f"""\
            [database]
            path = "{os.path.join(folder, 'bench.data')}"
            size_mb = 256

            [[table]]
            name = "item"
            primary_key = ["id"]
            [[table.column]]
            name = "id"
            type = "int64"
            [[table.column]]
            name = "label"
            type = "string"
            """))
    db = orvane.Database(doc)
    with db.begin() as txn:
        for row in rows:
            txn.query("INSERT INTO item (id, label) VALUES (?, ?)", row)
    return db


def open_sqlite(folder, rows):
    conn = sqlite3.connect(os.path.join(folder, "bench.sqlite"))
    conn.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, label TEXT NOT NULL)")
    conn.executemany("INSERT INTO item VALUES (?, ?)", rows)
    conn.commit()
    return conn


def per_call(fn, keys):
    start = time.perf_counter()
    for k in keys:
        fn(k)
    return (time.perf_counter() - start) / len(keys)


F_SOURCE = "def f(x):\n    return x * 2 + 1\n"


def best_of(rounds, fn):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        t = time.perf_counter() - start
        best = t if best is None else min(best, t)
    return best


def function_scan(folder, n, rounds):
    doc = os.path.join(folder, "fn.toml")
    with open(doc, "w") as f:
        f.write(f'[database]\npath = "{os.path.join(folder, "fn.data")}"\nsize_mb = 1024\ndurability = "none"\n')
    rows = [(i, i % 1000) for i in range(n)]
    loader = orvane.connect(doc)
    loader.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    loader.executemany("INSERT INTO t (id, x) VALUES (?, ?)", rows)
    loader.commit()
    loader.close()
    db = orvane.Database(doc)
    db.define_function(F_SOURCE)
    conn = sqlite3.connect(os.path.join(folder, "fn.sqlite"))
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    conn.executemany("INSERT INTO t VALUES (?, ?)", rows)
    conn.commit()
    scope = {}
    exec(F_SOURCE, scope)
    conn.create_function("f", 1, scope["f"], deterministic=True)
    expected = sum(x * 2 + 1 for _, x in rows)
    for shape, sql_of in (("rows", "SELECT {} FROM t"), ("sum()", "SELECT sum({}) FROM t")):
        stored, inline = sql_of.format("f(x)"), sql_of.format("x * 2 + 1")
        if shape == "sum()":
            assert db.query(stored) == db.query(inline) == conn.execute(stored).fetchall() == [(expected,)]
        times = {
            "orvane stored f": best_of(rounds, lambda: db.query(stored)),
            "orvane inline": best_of(rounds, lambda: db.query(inline)),
            "sqlite3 create_function": best_of(rounds, lambda: conn.execute(stored).fetchall()),
            "sqlite3 inline": best_of(rounds, lambda: conn.execute(inline).fetchall()),
        }
        base = times["orvane stored f"]
        print(f"SELECT {shape} of f(x) over {n:,} rows, f(x) = x * 2 + 1 (best of {rounds})")
        for name, t in times.items():
            print(f"  {name:24s} {n / t:14,.0f} rows/s   stored f runs at x{t / base:5.2f} of this")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--calls", type=int, default=5_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--fn-rows", type=int, default=1_000_000)
    args = ap.parse_args()
    rows = [(i, f"label-{i}") for i in range(1, args.rows + 1)]
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as folder:
        db = open_native(folder, rows)
        conn = open_sqlite(folder, rows)
        plan = db.prepare(SELECT)
        session = db.session()
        ways = {
            "sqlite3 execute": lambda k: conn.execute(SELECT, (k,)).fetchall(),
            "Database.query": lambda k: db.query(SELECT, (k,)),
            "Database.execute": lambda k: db.execute(plan, (k,)),
            "Session.run": lambda k: session.run(SELECT, (k,)),
        }
        times = {name: [] for name in ways}
        times["Transaction.query"] = []
        for _ in range(args.rounds):
            keys = [rng.randrange(1, args.rows + 1) for _ in range(args.calls)]
            for name, fn in ways.items():
                times[name].append(per_call(fn, keys))
            txn = db.begin()
            times["Transaction.query"].append(per_call(lambda k: txn.query(SELECT, (k,)), keys))
            txn.rollback()
        base = statistics.median(times["sqlite3 execute"])
        for name, samples in times.items():
            t = statistics.median(samples)
            print(f"{name:20s} {t * 1e6:9.2f} us/call   x{t / base:6.2f} of sqlite3")
    if args.fn_rows > 0:
        with tempfile.TemporaryDirectory() as folder:
            function_scan(folder, args.fn_rows, min(args.rounds, 3))


if __name__ == "__main__":
    main()

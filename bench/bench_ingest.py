"""A dump receipt beside Python's sqlite3 doing the same diff by hand.

A table (int64 key, text, int64, float64) holds N rows; the dump carries
1% new rows, 10% changed rows and leaves 1% out. orvane takes it as
ingest_begin + ingest_rows in chunks of 10,000 + ingest_finish; sqlite3 loads
the dump into a temp table and runs INSERT ... WHERE NOT EXISTS, UPDATE ...
FROM and DELETE ... WHERE NOT EXISTS in one transaction. Both run on the
same rows, interleaved, several rounds; the median is reported as rows/s
with the ratio orvane / sqlite3 (above 1: orvane is faster), at each size.
Both must end with the same table and the same counts.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_ingest.py [--sizes 100000,1000000] [--rounds 3]
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

import orvane

CHUNK = 10_000


def base_rows(n):
    return [(i, f"name-{i}", i % 97, i * 0.5) for i in range(1, n + 1)]


def dump_rows(n, seed):
    rng = random.Random(seed)
    rows = {}
    for (i, s, q, p) in base_rows(n):
        roll = rng.random()
        if roll < 0.01:
            continue  # vanished
        if roll < 0.11:
            q = q + 1000  # changed
        rows[i] = (i, s, q, p)
    for j in range(n // 100):
        k = n + 1 + j
        rows[k] = (k, f"new-{k}", 7, 1.25)
    return list(rows.values())


def run_orvane(folder, n, dump):
    doc = os.path.join(folder, f"o{n}.toml")
    with open(doc, "w") as f:
        f.write(f'[database]\npath = "{os.path.join(folder, f"o{n}.data")}"\nsize_mb = {max(64, n // 2000 * 4)}\n'
                'durability = "none"\n')
    db = orvane.Database(doc)
    db.query("CREATE TABLE t (id int64 PRIMARY KEY, s text, q int64, p float64)")
    db.ingest_define({"name": "src", "edges": [{"name": "t_dump", "table": "t", "strategy": "dump"}]})
    base = base_rows(n)
    db.ingest_dump("src", "t", [list(r) for r in base], columns=["id", "s", "q", "p"])
    t0 = time.perf_counter()
    run = db.ingest_begin("src", "t", "dump")
    for at in range(0, len(dump), CHUNK):
        db.ingest_rows(run, [list(r) for r in dump[at:at + CHUNK]], columns=["id", "s", "q", "p"])
    report = db.ingest_finish(run)
    elapsed = time.perf_counter() - t0
    table = db.query("SELECT id, s, q, p FROM t ORDER BY id")
    counts = (report["inserted"], report["updated"], report["deleted"], report["unchanged"])
    del db
    for suffix in (".toml", ".data"):
        try:
            os.remove(os.path.join(folder, f"o{n}{suffix}"))
        except FileNotFoundError:
            pass
    return elapsed, counts, [tuple(r) for r in table]


def run_sqlite(folder, n, dump):
    path = os.path.join(folder, f"s{n}.sqlite")
    if os.path.exists(path):
        os.remove(path)
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA synchronous = OFF")
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, q INTEGER, p REAL)")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", base_rows(n))
    conn.execute("COMMIT")
    t0 = time.perf_counter()
    conn.execute("BEGIN")
    conn.execute("CREATE TEMP TABLE d (id INTEGER PRIMARY KEY, s TEXT, q INTEGER, p REAL)")
    for at in range(0, len(dump), CHUNK):
        conn.executemany("INSERT INTO d VALUES (?, ?, ?, ?)", dump[at:at + CHUNK])
    ins = conn.execute("INSERT INTO t SELECT * FROM d WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = d.id)").rowcount
    upd = conn.execute("UPDATE t SET s = d.s, q = d.q, p = d.p FROM d WHERE t.id = d.id AND "
                       "(t.s IS NOT d.s OR t.q IS NOT d.q OR t.p IS NOT d.p)").rowcount
    dele = conn.execute("DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM d WHERE d.id = t.id)").rowcount
    conn.execute("DROP TABLE d")
    conn.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    table = conn.execute("SELECT id, s, q, p FROM t ORDER BY id").fetchall()
    conn.close()
    os.remove(path)
    unchanged = len(dump) - ins - upd
    return elapsed, (ins, upd, dele, unchanged), table


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    per_row = {}
    with tempfile.TemporaryDirectory() as folder:
        for n in [int(s) for s in args.sizes.split(",")]:
            dump = dump_rows(n, seed=n)
            o_times, s_times = [], []
            for _ in range(args.rounds):
                ot, oc, otable = run_orvane(folder, n, dump)
                st, sc, stable = run_sqlite(folder, n, dump)
                if oc != sc or otable != stable:
                    raise SystemExit(f"results differ at {n} rows: orvane {oc} vs sqlite3 {sc}")
                o_times.append(ot)
                s_times.append(st)
            o, s = statistics.median(o_times), statistics.median(s_times)
            per_row[n] = o / len(dump)
            print(f"{n:>9} rows  orvane {len(dump) / o:12.0f} rows/s  sqlite3 {len(dump) / s:12.0f} rows/s  "
                  f"ratio {s / o:5.2f}x")
    sizes = sorted(per_row)
    if len(sizes) >= 2:
        print(f"per-row cost {sizes[-1]} vs {sizes[0]}: {per_row[sizes[-1]] / per_row[sizes[0]]:.2f}x")


if __name__ == "__main__":
    main()

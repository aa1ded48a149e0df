"""Replication sync beside plain writes of the same rows.

Figures, each the median of several interleaved rounds:
  - push + pull of K changed rows (half written on each side) of an N-row
    table, in rows/s, beside executemany("INSERT OR REPLACE ...") plus
    commit of the same rows through the DB-API on an N-row table (ratio
    sync / executemany; the goal is at least 1);
  - a sync with nothing changed on the N-row table against sync_seed of that
    table into an empty replica (the goal is under 1%);
  - a sync of 1k changed rows of N rows against 1k of 10k rows (the goal is
    within 2x), the two alternated over --pair-rounds rounds: the sync is some
    10 ms, and three rounds of it on a shared machine give a ratio that moves
    by a third from run to run; the median of each round's ratio is printed
    too, the two syncs of a round meeting the same load. Beside the wall
    time, the process's user and system time and its minor faults per sync,
    so that a change in kind (faults, kernel time) shows apart from one in
    user time.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_sync.py [--rows N] [--changed K] [--rounds R]
        [--pair-rounds P]
"""
import argparse
import os
import random
import resource
import statistics
import tempfile
import time

import orvane
from orvane._native import Database


def open_pair(folder, tag, rows, size_mb):
    """Upstream `b` holding `rows` rows, replica `a` seeded from it; the seed time."""
    handles = {}
    for name in ("a", "b"):
        doc = os.path.join(folder, f"{tag}-{name}.toml")
        data = os.path.join(folder, f"{tag}-{name}.data")
        with open(doc, "w") as f:
            f.write(f'[database]\npath = "{data}"\nsize_mb = {size_mb}\ndurability = "none"\n')
        db = Database(doc)
        db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
        handles[name] = (db, orvane.connect(data))
    (a, conn_a), (b, conn_b) = handles["a"], handles["b"]
    conn_b.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"row {i}") for i in range(rows)])
    conn_b.commit()
    a.sync_enable(b, ["t"])
    start = time.perf_counter()
    copied = a.sync_seed(b, ["t"])
    seed = time.perf_counter() - start
    assert copied == rows
    return a, b, conn_a, conn_b, seed


def change(conn_a, conn_b, rng, rows, k, stamp):
    keys = rng.sample(range(rows), k)
    half = k // 2
    conn_a.executemany("UPDATE t SET v = ? WHERE id = ?", [(f"a{stamp} {i}", i) for i in keys[:half]])
    conn_a.commit()
    conn_b.executemany("UPDATE t SET v = ? WHERE id = ?", [(f"b{stamp} {i}", i) for i in keys[half:]])
    conn_b.commit()


def timed_sync(a, b):
    start = time.perf_counter()
    got = a.sync(b, ["t"])
    return time.perf_counter() - start, got


def measured_sync(a, b):
    """(wall s, user s, system s, minor faults) of one sync."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    took, _ = timed_sync(a, b)
    after = resource.getrusage(resource.RUSAGE_SELF)
    return (took, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime,
            after.ru_minflt - before.ru_minflt)


def medians(runs):
    return [statistics.median(r[i] for r in runs) for i in range(len(runs[0]))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--changed", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pair-rounds", type=int, default=21)
    args = ap.parse_args()
    n, k = args.rows, args.changed
    size_mb = max(64, n // 1000)
    rng = random.Random(44)
    with tempfile.TemporaryDirectory(prefix="bench-sync-") as folder:
        a, b, conn_a, conn_b, seed = open_pair(folder, "big", n, size_mb)

        # The peer: the same rows written through the DB-API on an N-row table.
        peer_doc = os.path.join(folder, "peer.toml")
        with open(peer_doc, "w") as f:
            f.write(f'[database]\npath = "{os.path.join(folder, "peer.data")}"\nsize_mb = {size_mb}\n'
                    'durability = "none"\n')
        peer = orvane.connect(peer_doc)
        peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
        peer.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"row {i}") for i in range(n)])
        peer.commit()

        idle, moved, plain = [], [], []
        for r in range(args.rounds):
            idle.append(timed_sync(a, b)[0])
            change(conn_a, conn_b, rng, n, k, r)
            took, got = timed_sync(a, b)
            assert got["pushed"] + got["pulled"] == k, got
            moved.append(k / took)
            batch = [(i, f"p{r} {i}") for i in rng.sample(range(n), k)]
            start = time.perf_counter()
            peer.executemany("INSERT OR REPLACE INTO t VALUES (?, ?)", batch)
            peer.commit()
            plain.append(k / (time.perf_counter() - start))
        assert a.fingerprint(["t"]) == b.fingerprint(["t"])

        small = open_pair(folder, "small", 10_000, 64)
        big_1k, small_1k = [], []
        for r in range(args.pair_rounds):
            change(conn_a, conn_b, rng, n, 1000, f"k{r}")
            big_1k.append(measured_sync(a, b))
            change(small[2], small[3], rng, 10_000, 1000, f"k{r}")
            small_1k.append(measured_sync(small[0], small[1]))

    sync_rate, plain_rate = statistics.median(moved), statistics.median(plain)
    idle_t = statistics.median(idle)
    big_t, big_user, big_sys, big_flt = medians(big_1k)
    small_t, small_user, small_sys, small_flt = medians(small_1k)
    # The two of a round ran back to back, under the same load.
    paired = statistics.median(big[0] / small[0] for big, small in zip(big_1k, small_1k))
    print(f"rows {n}, changed {k}, rounds {args.rounds}")
    print(f"push+pull of {k} changed rows     {sync_rate:12.0f} rows/s")
    print(f"executemany INSERT OR REPLACE     {plain_rate:12.0f} rows/s   ratio {sync_rate / plain_rate:.2f} (goal >= 1)")
    print(f"sync_seed of {n} rows            {seed * 1000:12.1f} ms")
    print(f"sync with nothing changed         {idle_t * 1000:12.3f} ms     ratio {idle_t / seed:.4%} (goal < 1%)")
    print(f"1k changed of {n} rows           {big_t * 1000:12.2f} ms"
          f"     user {big_user * 1000:.2f} ms, system {big_sys * 1000:.2f} ms, {big_flt:.0f} minor faults")
    print(f"1k changed of 10000 rows          {small_t * 1000:12.2f} ms     ratio {big_t / small_t:.2f} (goal <= 2)"
          f"     user {small_user * 1000:.2f} ms, system {small_sys * 1000:.2f} ms, {small_flt:.0f} minor faults")
    print(f"1k changed, round by round        ratio {paired:.2f} (median of each round's N-row / 10k-row wall)")


if __name__ == "__main__":
    main()

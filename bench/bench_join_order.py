"""Many-table equality joins beside Python's sqlite3, in one process.

Nine tables t1..t9 of 100-1,000 rows, columns a<i>..e<i> (integers 1-1000),
each column with its own index plus two multi-column indexes per table. The
workload is N random SELECTs over 4 to 8 of them: a random spanning tree of
equalities between the chosen tables (`d6 = d1 AND a1 = b6`), per-table
filters (`a3 IN (41, 822, 929)`, `(966 = b4 OR 469 = b4)`, `914 = d2`, a
range), the tables written in random order. Each statement runs on both
engines in turn; answers are compared as sorted row lists (a mismatch is
printed and counted). Prints the total ratio, the median and worst statement
ratios, how many statements are over 3x, and the worst few texts; then the
same statements run a second time (plans cached: the running alone). The
ratio is orvane's time / sqlite3's time (below 1: orvane is faster).

With --rounds R the whole workload runs R times, each round on new
databases of the same rows, and each statement's time on each engine is
the least of its R runs: a statement once preempted on a loaded machine
no longer counts as slow. One round (the default) times each statement
once.

Planning time of 8- and 16-table joins is printed by the C++ program of the
same name (bench_join_order).

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_join_order.py [--queries N] [--seed S] [--rounds R] 2>/dev/null

(stderr carries the engine's work-budget warnings for the slow plans.)
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

import orvane

TABLES = 9
COLS = "abcde"


def schema(rng):
    ddl, rows = [], {}
    for t in range(1, TABLES + 1):
        cols = [f"{c}{t}" for c in COLS]
        ddl.append(f"CREATE TABLE t{t} ({', '.join(c + ' INTEGER' for c in cols)})")
        for c in cols:
            ddl.append(f"CREATE INDEX t{t}_{c} ON t{t}({c})")
        ddl.append(f"CREATE INDEX t{t}_ab ON t{t}(a{t}, b{t})")
        ddl.append(f"CREATE INDEX t{t}_cde ON t{t}(c{t}, d{t}, e{t})")
        n = rng.randrange(100, 1001)
        rows[t] = [tuple(rng.randrange(1, 1001) for _ in COLS) for _ in range(n)]
    return ddl, rows


def one_filter(rng, t):
    col = f"{rng.choice(COLS)}{t}"
    kind = rng.randrange(4)
    if kind == 0:
        return f"{col} IN ({', '.join(str(rng.randrange(1, 1001)) for _ in range(rng.randrange(2, 7)))})"
    if kind == 1:
        return "(" + " OR ".join(f"{rng.randrange(1, 1001)} = {col}" for _ in range(rng.randrange(2, 4))) + ")"
    if kind == 2:
        return f"{rng.randrange(1, 1001)} = {col}" if rng.random() < 0.5 else f"{col} = {rng.randrange(1, 1001)}"
    lo = rng.randrange(1, 1001)
    return f"{col} BETWEEN {lo} AND {lo + rng.randrange(20, 200)}"


def one_query(rng):
    chosen = rng.sample(range(1, TABLES + 1), rng.randrange(4, 9))
    terms = []
    for i in range(1, len(chosen)):
        u, v = chosen[i], rng.choice(chosen[:i])
        for _ in range(rng.randrange(1, 3)):
            terms.append(f"{rng.choice(COLS)}{u} = {rng.choice(COLS)}{v}")
    filtered = 0
    for t in chosen:
        if rng.random() < 0.6:
            terms.append(one_filter(rng, t))
            filtered += 1
    if filtered == 0:
        terms.append(one_filter(rng, chosen[0]))
    rng.shuffle(terms)
    order = chosen[:]
    rng.shuffle(order)
    out = ", ".join(f"{rng.choice(COLS)}{t}" for t in rng.sample(chosen, 3))
    return f"SELECT {out} FROM {', '.join(f't{t}' for t in order)} WHERE {' AND '.join(terms)}"


def load(conn, ddl, rows):
    for sql in ddl:
        conn.execute(sql)
    for t, rs in rows.items():
        conn.executemany(f"INSERT INTO t{t} VALUES (?, ?, ?, ?, ?)", rs)
    conn.commit()


def timed(conn, sql):
    start = time.perf_counter()
    rows = conn.execute(sql).fetchall()
    return time.perf_counter() - start, sorted(rows, key=repr)


def both(ours, peer, sql, i):
    """Times the statement on both engines, the first one alternating."""
    if i % 2:
        theirs = timed(peer, sql)
        return timed(ours, sql), theirs
    mine = timed(ours, sql)
    return mine, timed(peer, sql)


def one_round(ddl, rows, queries):
    """Both engines on new databases: each statement's (time, answer) pair
    for orvane and sqlite3, run first, then again with plans cached."""
    first, again = [], []
    with tempfile.TemporaryDirectory() as folder:
        ours = orvane.connect(os.path.join(folder, "join.orvane"))
        # Both engines keep every plan, so the second round runs them alone.
        peer = sqlite3.connect(os.path.join(folder, "join.sqlite"), cached_statements=2 * len(queries) + 16)
        load(ours, ddl, rows)
        load(peer, ddl, rows)
        peer.execute("ANALYZE")
        for i, sql in enumerate(queries):
            first.append(both(ours, peer, sql, i))
        # The same statements again: plans are cached by then, so this is
        # the running alone, without planning and publishing.
        for i, sql in enumerate(queries):
            again.append(both(ours, peer, sql, i))
        ours.close()
        peer.close()
    return first, again


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--seed", type=int, default=51)
    ap.add_argument("--worst", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    ddl, rows = schema(rng)
    queries = [one_query(rng) for _ in range(args.queries)]
    # Per statement: the least time of each engine over the rounds.
    best_first = [[float("inf"), float("inf")] for _ in queries]
    best_again = [[float("inf"), float("inf")] for _ in queries]
    differing = set()  # statements whose answers differed in some round
    for _ in range(max(args.rounds, 1)):
        first, again = one_round(ddl, rows, queries)
        for i, ((t_ours, a_ours), (t_peer, a_peer)) in enumerate(first):
            if a_ours != a_peer and i not in differing:
                differing.add(i)
                print(f"MISMATCH ({len(a_ours)} vs {len(a_peer)} rows): {queries[i]}")
            best_first[i] = [min(best_first[i][0], t_ours), min(best_first[i][1], t_peer)]
        for i, ((t_ours, _), (t_peer, _)) in enumerate(again):
            best_again[i] = [min(best_again[i][0], t_ours), min(best_again[i][1], t_peer)]
    results = [(o / max(p, 1e-9), o, p, sql) for (o, p), sql in zip(best_first, queries)]
    again = [(o / max(p, 1e-9), o, p) for o, p in best_again]
    total_ours = sum(r[1] for r in results)
    total_peer = sum(r[2] for r in results)
    ratios = [r[0] for r in results]
    rounds = f", least of {args.rounds} rounds" if args.rounds > 1 else ""
    print(f"{len(queries)} joins of 4-8 tables (seed {args.seed}{rounds}); ratio = orvane time / sqlite3 time")
    print(f"total   orvane {total_ours * 1e3:10.1f} ms   sqlite3 {total_peer * 1e3:10.1f} ms   ratio {total_ours / total_peer:8.2f}")
    print(f"median statement ratio {statistics.median(ratios):8.2f}   worst {max(ratios):10.2f}   "
          f"over 3x: {sum(r > 3 for r in ratios)}   answers differing: {len(differing)}")
    again_ours = sum(r[1] for r in again)
    again_peer = sum(r[2] for r in again)
    print(f"again   orvane {again_ours * 1e3:10.1f} ms   sqlite3 {again_peer * 1e3:10.1f} ms   ratio "
          f"{again_ours / again_peer:8.2f}   median {statistics.median(r[0] for r in again):8.2f}   "
          f"over 3x: {sum(r[0] > 3 for r in again)}   (cached plans: running alone)")
    for ratio, t_ours, t_peer, sql in sorted(results, reverse=True)[: args.worst]:
        print(f"  {ratio:9.2f}x  {t_ours * 1e3:9.2f} ms vs {t_peer * 1e3:7.2f} ms  {sql}")


if __name__ == "__main__":
    main()

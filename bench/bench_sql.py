"""Common SQL shapes through the DB-API, orvane beside Python's sqlite3.

Both engines get the same star schema on file databases: `sales` (ROWS rows:
key, customer, product, group of 100, a tag of ROWS/10 values, quantity,
price, an unindexed score, a short note; an index on price and one on the
customer), `cust` (ROWS/50 rows, a region), `prod` (ROWS/500 rows, a
category), two unindexed tables for a two-column join and a 300-row table
that fans `sales` out into three times its rows. sqlite3 runs in WAL mode
with `synchronous = OFF` and a page cache as large as our file: a commit of
either survives the program crashing, not a power loss (orvane's default
durability `none` for a database opened by its path).

Every shape runs on both engines in turn (which goes first alternates by
round), ROUNDS rounds on fresh files. A read shape that takes less than
REPEAT_S is run over and over in a round, as many times on each engine as
the first engine's runs of the first round took to fill REPEAT_S: one run of
a shape of 100-300 us is mostly the noise of a loaded machine. Each round's
time of a shape is the median of its runs (the time of the first, a new text
on the connection, is noted beside it); the median of the rounds' times is
reported
with the ratio sqlite3 / orvane (above 1: orvane is faster) and their
geometric mean. Answers are compared (rows, with a relative tolerance on
reals; unordered answers as sorted lists) and a difference is printed. Peak
RSS of each read shape is measured apart: a child process opens the last
round's file with one engine and runs the shape once; how much of orvane's
is pages of its mapped file is noted. File sizes after the load are printed
too.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_sql.py [--rows N] [--rounds R] [--only SUBSTR,...]
                                                               [--no-rss]
"""
import argparse
import json
import math
import os
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import orvane

ENGINES = ("orvane", "sqlite3")


def sizes(n):
    """Row counts of every table for a fact table of n rows."""
    return {"cust": max(10, n // 50), "prod": max(10, n // 500), "tags": max(10, n // 10),
            "pair_a": max(10, n // 500), "pair_b": max(10, n // 50)}


SCHEMA = [
    "CREATE TABLE sales (id INTEGER PRIMARY KEY, cust INTEGER NOT NULL, prod INTEGER NOT NULL, "
    "grp INTEGER NOT NULL, tag INTEGER NOT NULL, qty INTEGER NOT NULL, price REAL NOT NULL, "
    "score REAL NOT NULL, note TEXT NOT NULL)",
    "CREATE TABLE cust (id INTEGER PRIMARY KEY, name TEXT NOT NULL, region INTEGER NOT NULL)",
    "CREATE TABLE prod (id INTEGER PRIMARY KEY, name TEXT NOT NULL, cat INTEGER NOT NULL)",
    "CREATE TABLE pair_a (x INTEGER NOT NULL, y INTEGER NOT NULL, v INTEGER NOT NULL)",
    "CREATE TABLE pair_b (x INTEGER NOT NULL, y INTEGER NOT NULL, w INTEGER NOT NULL)",
    "CREATE TABLE fan (k INTEGER NOT NULL, w INTEGER NOT NULL)",
    "CREATE TABLE shuffled (id INTEGER PRIMARY KEY, cust INTEGER NOT NULL, qty INTEGER NOT NULL, note TEXT NOT NULL)",
    "CREATE TABLE loop (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b TEXT NOT NULL)",
]


def make_data(n):
    rng = random.Random(40)
    s = sizes(n)
    sales = [(i, rng.randrange(s["cust"]), rng.randrange(s["prod"]), rng.randrange(100), rng.randrange(s["tags"]),
              rng.randrange(1, 51), round(rng.uniform(1, 1000), 2), rng.random(), f"note-{rng.randrange(10**6):06d}")
             for i in range(1, n + 1)]
    cust = [(i, f"customer-{i}", rng.randrange(50)) for i in range(s["cust"])]
    prod = [(i, f"product-{i}", rng.randrange(20)) for i in range(s["prod"])]
    pair_a = [(rng.randrange(s["pair_a"]), rng.randrange(10), rng.randrange(100)) for _ in range(s["pair_a"])]
    pair_b = [(rng.randrange(s["pair_a"]), rng.randrange(10), rng.randrange(100)) for _ in range(s["pair_b"])]
    fan = [(k, j) for k in range(100) for j in range(3)]
    shuffled = [(r[0], r[1], r[5], r[8]) for r in sales]
    rng.shuffle(shuffled)
    return {"sales": sales, "cust": cust, "prod": prod, "pair_a": pair_a, "pair_b": pair_b, "fan": fan,
            "shuffled": shuffled}


def read_shapes(n):
    """(name, SQL, parameters, answer is ordered) of every read; none writes. An
    int for ordered: ordered by that column, ties in any order."""
    lo, hi = n // 4, 3 * n // 4
    return [
        ("range COUNT/SUM by key", "SELECT count(*), sum(qty), sum(price) FROM sales WHERE id BETWEEN ? AND ?",
         (lo, hi), False),
        ("full scan, filter", "SELECT id, price FROM sales WHERE qty = 7 AND price < 500", (), False),
        ("full scan, aggregate expr", "SELECT sum(qty * price), max(score), min(note) FROM sales", (), False),
        ("count(*) with filter", "SELECT count(*) FROM sales WHERE grp < 50 AND qty > 10", (), False),
        ("GROUP BY 100", "SELECT grp, count(*), sum(qty), avg(price) FROM sales GROUP BY grp", (), False),
        ("GROUP BY 100k", "SELECT tag, count(*), sum(qty) FROM sales GROUP BY tag", (), False),
        ("count DISTINCT", "SELECT count(DISTINCT cust) FROM sales", (), False),
        ("ORDER BY indexed LIMIT 10", "SELECT id, price FROM sales ORDER BY price LIMIT 10", (), True),
        ("ORDER BY indexed, range, LIMIT 10",
         "SELECT id, price FROM sales WHERE price > 500 ORDER BY price LIMIT 10", (), True),
        # Equal prices come in key order here and in rowid-descending order
        # from sqlite3: the answers may differ in the order of ties alone, so
        # rows are compared in the order of the price column (1) only.
        ("ORDER BY indexed DESC LIMIT 10", "SELECT id, price FROM sales ORDER BY price DESC LIMIT 10", (), 1),
        ("ORDER BY indexed, other filter, LIMIT 10",
         "SELECT id, price FROM sales WHERE qty = 7 ORDER BY price LIMIT 10", (), True),
        ("ORDER BY key DESC LIMIT 10", "SELECT id, qty FROM sales ORDER BY id DESC LIMIT 10", (), True),
        ("ORDER BY unindexed LIMIT 10", "SELECT id, score FROM sales ORDER BY score DESC LIMIT 10", (), True),
        ("key range open above, LIMIT 10", "SELECT id FROM sales WHERE id > ? LIMIT 10", (n // 2,), True),
        ("key range open above, ORDER BY key LIMIT 10", "SELECT * FROM sales WHERE id > ? ORDER BY id LIMIT 10",
         (n // 2,), True),
        ("key range, ORDER BY indexed LIMIT 10", "SELECT id, price FROM sales WHERE id > 0 ORDER BY price LIMIT 10",
         (), True),
        ("ORDER BY unindexed, all rows", "SELECT id, qty, score FROM sales WHERE grp = 3 ORDER BY qty, score",
         (), True),
        ("LIKE on text", "SELECT count(*) FROM sales WHERE note LIKE '%77%'", (), False),
        ("IN (subquery)", "SELECT count(*), sum(qty) FROM sales WHERE cust IN (SELECT id FROM cust WHERE region = 3)",
         (), False),
        ("IS on an indexed column", "SELECT count(*), sum(qty) FROM sales WHERE cust IS ?", (7,), False),
        ("correlated subquery",
         "SELECT sum((SELECT c.region FROM cust c WHERE c.id = s.cust)) FROM sales s WHERE s.id <= ?",
         (max(1, n // 10),), False),
        ("join one column", "SELECT count(*), sum(c.region), sum(s.qty) FROM sales s JOIN cust c ON c.id = s.cust",
         (), False),
        ("join one column, other order",
         "SELECT count(*), sum(c.region), sum(s.qty) FROM cust c JOIN sales s ON s.cust = c.id", (), False),
        ("join two columns, no index",
         "SELECT count(*), sum(a.v + b.w) FROM pair_a a JOIN pair_b b ON a.x = b.x AND a.y = b.y", (), False),
        ("3-table star join",
         "SELECT p.cat, c.region, count(*), sum(s.qty) FROM sales s JOIN cust c ON c.id = s.cust "
         "JOIN prod p ON p.id = s.prod GROUP BY p.cat, c.region", (), False),
        ("aggregate over 3x fan-out join",
         "SELECT count(*), sum(s.qty * f.w) FROM sales s JOIN fan f ON f.k = s.grp", (), False),
        ("window row_number",
         "SELECT id, row_number() OVER (PARTITION BY grp ORDER BY price, id) FROM sales", (), False),
        ("window running sum", "SELECT id, sum(qty) OVER (ORDER BY id) FROM sales", (), False),
        ("recursive CTE count",
         f"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < {n}) SELECT count(*), sum(n) FROM c",
         (), False),
        ("point SELECT x20k", None, None, False),
    ]


def point_reads(conn, n):
    keys = random.Random(5).choices(range(1, n + 1), k=20_000)
    out = []
    for k in keys:
        out.append(conn.execute("SELECT qty, price FROM sales WHERE id = ?", (k,)).fetchone())
    return out


def open_engine(engine, path, cache_kib=None):
    if engine == "orvane":
        return orvane.connect(path)
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("PRAGMA synchronous = OFF")
    if cache_kib:
        conn.execute(f"PRAGMA cache_size = -{cache_kib}")
    return conn


def timed(fn):
    start = time.perf_counter()
    try:
        result = fn()
    except Exception as exc:  # an engine's refusal is reported, not fatal
        return time.perf_counter() - start, f"error: {type(exc).__name__}: {str(exc)[:90]}"
    return time.perf_counter() - start, result


def run_read(conn, shape, n):
    name, sql, params, _ = shape
    if sql is None:
        return point_reads(conn, n)
    return conn.execute(sql, params).fetchall()


# A read shape is run over at least this long a round on each engine.
REPEAT_S = 0.02
MAX_REPEATS = 2000


def timed_repeats(conn, shape, n, repeats):
    """((median time of a run, answer), time of the first run, runs) over `repeats` runs of the shape; when
    `repeats` is None, as many runs as fill REPEAT_S (at most MAX_REPEATS)."""
    first = timed(lambda: run_read(conn, shape, n))
    elapsed, result = first
    if isinstance(result, str):
        return first, elapsed, repeats or 1
    runs = [elapsed]
    spent = elapsed
    while (len(runs) < repeats) if repeats is not None else (spent < REPEAT_S and len(runs) < MAX_REPEATS):
        elapsed, result = timed(lambda: run_read(conn, shape, n))
        if isinstance(result, str):
            return (elapsed, result), first[0], len(runs) + 1
        runs.append(elapsed)
        spent += elapsed
    return (statistics.median(runs), result), first[0], len(runs)


def load(conn, data, chosen=lambda name: True):
    """Times of the load steps: the sales rows in key order, the same in shuffled order, a loop of execute,
    the dimension tables and CREATE INDEX; the shuffled rows and the loop only when chosen (nothing reads
    them)."""
    for sql in SCHEMA:
        conn.execute(sql)
    conn.commit()
    out = {}
    out["INSERT all, keys in order"] = timed(lambda: (
        conn.executemany("INSERT INTO sales VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", data["sales"]), conn.commit()))
    if chosen("INSERT all, keys shuffled"):
        out["INSERT all, keys shuffled"] = timed(lambda: (
            conn.executemany("INSERT INTO shuffled VALUES (?, ?, ?, ?)", data["shuffled"]), conn.commit()))

    def loop():
        for i in range(len(data["sales"]) // 10):
            conn.execute("INSERT INTO loop VALUES (?, ?, ?)", (i, i * 7, "x"))
        conn.commit()
    if chosen("loop of execute INSERT"):
        out["loop of execute INSERT"] = timed(loop)
    for table in ("cust", "prod", "pair_a", "pair_b", "fan"):
        marks = ", ".join("?" * len(data[table][0]))
        conn.executemany(f"INSERT INTO {table} VALUES ({marks})", data[table])
    conn.commit()
    out["CREATE INDEX"] = timed(lambda: (conn.execute("CREATE INDEX sales_price ON sales(price)"), conn.commit()))
    conn.execute("CREATE INDEX sales_cust ON sales(cust)")
    conn.commit()
    return out


def write_shapes(conn, n):
    s = sizes(n)
    out = {}
    out["UPDATE 10% via index"] = timed(lambda: (
        conn.execute("UPDATE sales SET qty = qty + 1 WHERE cust < ?", (s["cust"] // 10,)), conn.commit()))
    out["DELETE 10%"] = timed(lambda: (conn.execute("DELETE FROM sales WHERE grp < 10"), conn.commit()))
    return out


def norm(value):
    if isinstance(value, float):
        return value
    if isinstance(value, (list, tuple)):
        return tuple(norm(v) for v in value)
    return value


def same(a, b, ordered):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        a, b = [norm(r) for r in a], [norm(r) for r in b]
        if len(a) != len(b):
            return False
        if ordered is not True and ordered is not False:
            # Ordered by one column: that column's sequence must agree; rows
            # tied on it may come in any order, and a LIMIT may cut the last
            # tie at other rows.
            if not all(close(x[ordered], y[ordered]) for x, y in zip(a, b)):
                return False
            last = a[-1][ordered] if a else None
            a = sorted((r for r in a if r[ordered] != last), key=lambda r: (r[ordered], repr(r)))
            b = sorted((r for r in b if r[ordered] != last), key=lambda r: (r[ordered], repr(r)))
            if len(a) != len(b):
                return False
        elif not ordered:
            a, b = sorted(a, key=repr), sorted(b, key=repr)
        return all(close(x, y) for x, y in zip(a, b))
    return close(a, b)


def close(x, y):
    if isinstance(x, tuple) and isinstance(y, tuple):
        return len(x) == len(y) and all(close(p, q) for p, q in zip(x, y))
    if isinstance(x, float) or isinstance(y, float):
        return isinstance(x, (int, float)) and isinstance(y, (int, float)) and math.isclose(x, y, rel_tol=1e-9)
    return x == y


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def high_water_kib():
    # VmHWM starts afresh at exec; ru_maxrss would carry the parent's.
    peak = status_kib("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(engine, path, index, n):
    shape = read_shapes(n)[index]
    conn = open_engine(engine, path, cache_kib=int(os.path.getsize(path.replace(".sqlite", ".orvane")) / 1024) + 1)
    base = high_water_kib()
    file_before = status_kib("RssFile") or 0
    _, result = timed(lambda: run_read(conn, shape, n))
    peak = high_water_kib()
    # Pages of a mapped database file count in the RSS while mapped: the
    # kernel maps the cached neighbours of each page a read faults in (64 KiB
    # around it), so a mapped file's share follows the pages near those
    # read, where a copying page cache holds only the pages read.
    mapped = (status_kib("RssFile") or 0) - file_before
    print(json.dumps({"base_kib": base, "peak_kib": peak, "mapped_kib": mapped, "error": isinstance(result, str)}))


def peak_rss(engine, path, index, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", engine, path, str(index), str(n)],
                         capture_output=True, text=True, env=os.environ)
    if out.returncode != 0:
        return None
    got = json.loads(out.stdout.strip().splitlines()[-1])
    return got["peak_kib"] / 1024, got["mapped_kib"] / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated substrings of the shape names to run")
    ap.add_argument("--no-rss", action="store_true", help="skip the peak-RSS children")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        engine, path, index, n = args.child
        child(engine, path, int(index), int(n))
        return
    n = args.rows
    wanted = [w.strip().lower() for w in args.only.split(",") if w.strip()]

    def chosen(name):
        return not wanted or any(w in name.lower() for w in wanted)

    data = make_data(n)
    shapes = [(i, s) for i, s in enumerate(read_shapes(n)) if chosen(s[0])]
    times = {}
    answers_differ = {}
    errors = {}
    file_sizes = {}
    rss = {}
    repeats = {}  # runs of a read shape a round, the same on both engines
    first_runs = {}  # the time of a read shape's first run a round, on each engine

    def record(name, engine, elapsed_result):
        elapsed, result = elapsed_result
        if isinstance(result, str) and result.startswith("error:"):
            errors.setdefault(name, {})[engine] = result
        else:
            times.setdefault(name, {e: [] for e in ENGINES})[engine].append(elapsed)
        return result

    with tempfile.TemporaryDirectory(prefix="bench-sql-", dir=os.environ.get("BENCH_DIR")) as folder:
        last_paths = {}
        for r in range(args.rounds):
            order = ENGINES if r % 2 == 0 else ENGINES[::-1]
            paths = {e: os.path.join(folder, f"r{r}.{'orvane' if e == 'orvane' else 'sqlite'}") for e in ENGINES}
            conns = {}
            for engine in ("orvane", "sqlite3"):  # our file first: sqlite3's cache is sized from it
                conn = open_engine(engine, paths[engine])
                if engine == "sqlite3":
                    conn.execute(f"PRAGMA cache_size = -{os.path.getsize(paths['orvane']) // 1024 + 1}")
                conns[engine] = conn
                for name, res in load(conn, data, chosen).items():
                    if chosen(name):
                        record(name, engine, res)
            if r == 0:
                conns["orvane"].commit()
                file_sizes = {e: os.path.getsize(paths[e]) + (os.path.getsize(paths[e] + "-wal")
                                                            if os.path.exists(paths[e] + "-wal") else 0)
                              for e in ENGINES}
            for index, shape in shapes:
                got = {}
                for engine in order:
                    run, first, repeats[shape[0]] = timed_repeats(conns[engine], shape, n, repeats.get(shape[0]))
                    got[engine] = record(shape[0], engine, run)
                    first_runs.setdefault(shape[0], {e: [] for e in ENGINES})[engine].append(first)
                if not any(isinstance(g, str) for g in got.values()) and not same(got["orvane"], got["sqlite3"],
                                                                                    shape[3]):
                    answers_differ[shape[0]] = True
            for engine in order:
                for name, res in write_shapes(conns[engine], n).items():
                    if chosen(name):
                        record(name, engine, res)
            for conn in conns.values():
                conn.close()
            if r + 1 < args.rounds:
                for e in ENGINES:
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(paths[e] + suffix):
                            os.remove(paths[e] + suffix)
            last_paths = paths
        if not args.no_rss:
            # The last round's files had rows deleted; reload a fresh pair for the children.
            for e in ENGINES:
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(last_paths[e] + suffix):
                        os.remove(last_paths[e] + suffix)
            for engine in ("orvane", "sqlite3"):
                conn = open_engine(engine, last_paths[engine])
                load(conn, data, chosen)
                conn.close()
            for index, shape in shapes:
                rss[shape[0]] = {e: peak_rss(e, last_paths[e], index, n) for e in ENGINES}
    report(times, answers_differ, errors, file_sizes, rss, repeats, first_runs)


def report(times, answers_differ, errors, file_sizes, rss, repeats, first_runs):
    print(f"{'shape':<36} {'orvane s':>9} {'sqlite3 s':>9} {'ratio':>7} {'RSS MB ov/sq':>14}  note")
    ratios = []
    names = list(times) + [n for n in errors if n not in times]
    for name in names:
        per = times.get(name, {})
        note = []
        if name in answers_differ:
            note.append("ANSWERS DIFFER")
        for engine, msg in errors.get(name, {}).items():
            note.append(f"{engine} {msg}")
        med = {e: statistics.median(per[e]) if per.get(e) else None for e in ENGINES}
        ratio = med["sqlite3"] / med["orvane"] if med["orvane"] and med["sqlite3"] else None
        if ratio is not None and name not in answers_differ:
            ratios.append(ratio)
        mem = rss.get(name, {})
        mem_text = (f"{mem['orvane'][0]:.0f}/{mem['sqlite3'][0]:.0f}"
                    if mem.get("orvane") is not None and mem.get("sqlite3") is not None else "")
        if repeats.get(name, 1) > 1:
            first = {e: statistics.median(first_runs[name][e]) for e in ENGINES}
            note.append(f"median of {repeats[name]} runs a round; the first run "
                        f"{first['orvane'] * 1e6:.0f}/{first['sqlite3'] * 1e6:.0f} us, "
                        f"{first['sqlite3'] / first['orvane']:.2f}x")
        if mem_text and mem["orvane"][1] >= 1:
            note.append(f"orvane RSS holds {mem['orvane'][1]:.0f} MB of mapped file pages")
        cell = lambda v: f"{v:9.6f}" if v is not None else f"{'-':>9}"
        print(f"{name:<36} {cell(med['orvane'])} {cell(med['sqlite3'])} "
              f"{(f'{ratio:6.2f}x' if ratio is not None else '      -'):>7} {mem_text:>14}  {'; '.join(note)}")
    if ratios:
        print(f"geometric mean of sqlite3/orvane over {len(ratios)} shapes: "
              f"{math.exp(sum(math.log(r) for r in ratios) / len(ratios)):.2f}x")
    if file_sizes:
        print(f"file after load: orvane {file_sizes['orvane'] / 2**20:.1f} MiB, "
              f"sqlite3 {file_sizes['sqlite3'] / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()

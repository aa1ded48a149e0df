"""The main job of orvane: a file database through the DB-API.

Creates two tables, loads them with executemany inside one transaction,
then answers a join with GROUP BY and ORDER BY, printing results and timings.
The purchases carry a note each, so the file grows past the 64 MiB it starts
with; the reopened file reports its size.
"""

import os
import random
import shutil
import tempfile
import time

import orvane

CUSTOMERS = 2_000
ORDERS = 200_000
NOTE = 400  # characters of note on each purchase
REGIONS = ["north", "south", "east", "west", "centre"]


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    print(f"{label:<44} {elapsed * 1000:9.1f} ms")
    return result, elapsed


def main():
    folder = tempfile.mkdtemp(prefix="orvane-quickstart-")
    path = os.path.join(folder, "shop.orvane")
    print(f"orvane {orvane.sqlite_version=} {orvane.paramstyle=}; database file {path}")
    conn = orvane.connect(path)

    conn.execute("CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT NOT NULL, region TEXT NOT NULL)")
    conn.execute("CREATE TABLE purchase (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, amount REAL NOT NULL, "
                 "note TEXT NOT NULL)")

    rng = random.Random(7)
    customers = [(i, f"customer-{i:05d}", REGIONS[i % len(REGIONS)]) for i in range(1, CUSTOMERS + 1)]
    purchases = [(i, rng.randint(1, CUSTOMERS), round(rng.uniform(1, 500), 2), f"order {i:07d} ".ljust(NOTE, "."))
                 for i in range(1, ORDERS + 1)]

    def load():
        with conn:  # one transaction: committed on leaving the block
            conn.executemany("INSERT INTO customer VALUES (?, ?, ?)", customers)
            conn.executemany("INSERT INTO purchase VALUES (?, ?, ?, ?)", purchases)

    _, load_s = timed(f"load {CUSTOMERS + ORDERS:,} rows (executemany, 1 txn)", load)
    print(f"{'':<44} {(CUSTOMERS + ORDERS) / load_s:12,.0f} rows/s")

    report_sql = """
        SELECT c.region, count(*) AS purchases, sum(p.amount) AS total, max(p.amount) AS biggest
        FROM purchase p JOIN customer c ON c.id = p.customer_id
        GROUP BY c.region
        ORDER BY total DESC
    """
    rows, _ = timed("join + GROUP BY + ORDER BY", lambda: conn.execute(report_sql).fetchall())
    print(f"\n{'region':<8} {'purchases':>10} {'total':>14} {'biggest':>9}")
    for region, count, total, biggest in rows:
        print(f"{region:<8} {count:>10,} {total:>14,.2f} {biggest:>9.2f}")
    print()

    top_sql = """
        SELECT c.name, count(*) AS n, sum(p.amount) AS spent
        FROM customer c JOIN purchase p ON p.customer_id = c.id
        WHERE c.region = ?
        GROUP BY c.name
        ORDER BY spent DESC, c.name
        LIMIT 3
    """
    top, _ = timed("top customers of one region", lambda: conn.execute(top_sql, ("north",)).fetchall())
    for name, n, spent in top:
        print(f"  {name}: {n} purchases, {spent:,.2f}")

    one, _ = timed("1,000 point SELECTs by key",
                   lambda: [conn.execute("SELECT amount FROM purchase WHERE id = ?", (k,)).fetchone()
                            for k in range(1, ORDERS + 1, ORDERS // 1000)])
    assert all(r is not None for r in one)

    conn.close()
    again = orvane.connect(path)
    (count,) = again.execute("SELECT count(*) FROM purchase").fetchone()
    size_mib = os.path.getsize(path) / 2**20
    print(f"\nreopened: {count:,} purchases on disk; file size {size_mib:.1f} MiB (it started at 64 MiB)")
    assert count == ORDERS and size_mib > 64
    again.close()
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()

"""Write src/py/hot_text.txt: the module's functions that common SQL runs, to be placed together.

The kernel maps a shared object's text in 64 KiB runs around every page a
process touches, so a statement that runs 1 MB of functions scattered over
the whole text keeps most of the text resident. This script runs the SQL
bench's load, writes and each read shape, and a round of new many-table
joins (bench_join_order's), under callgrind (each in its own process,
through the DB-API, on a small database), gathers which of the
module's functions ran, and writes their names, the functions most runs
share first, for the module's link to place ahead of the rest of the text
(src/py/CMakeLists.txt), so that one statement touches few runs of pages.
Nothing in the code changes, only where the linker puts it; a function
renamed since the list was made falls back to its ordinary place. Run it
again after large changes to the engine.

    PYTHONPATH=build/pypkg .venv/bin/python scripts/hot_text.py [--rows N]

Needs valgrind and a module built with function sections (the default build).
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "py", "hot_text.txt")
BENCH = os.path.join(ROOT, "bench", "bench_sql.py")
JOIN_BENCH = os.path.join(ROOT, "bench", "bench_join_order.py")

LOAD = """
import sys
sys.path.insert(0, {bench_dir!r})
import bench_sql
conn = bench_sql.open_engine("orvane", {path!r})
bench_sql.load(conn, bench_sql.make_data({rows}))
bench_sql.write_shapes(conn, {rows})
conn.close()
"""

# New joins of many tables with per-table filters, each planned afresh: the
# join-order search, the join planner and the keyed inner reads.
JOINS = """
import random
import sys
sys.path.insert(0, {bench_dir!r})
import bench_join_order as bench
import orvane
rng = random.Random(51)
ddl, rows = bench.schema(rng)
conn = orvane.connect({path!r})
bench.load(conn, ddl, rows)
for _ in range({queries}):
    conn.execute(bench.one_query(rng)).fetchall()
conn.close()
"""


def module_functions(callgrind_out):
    """Names of the functions callgrind saw run inside the module."""
    objects, functions, ran = {}, {}, set()
    current = None
    with open(callgrind_out, errors="replace") as f:
        for line in f:
            m = re.match(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not m:
                continue
            called, kind, ident, name = m.groups()
            table = objects if kind == "ob" else functions
            if name:
                table[ident] = name
            if called:
                continue
            if kind == "ob":
                current = objects.get(ident, "")
            elif "_native" in (current or ""):
                # callgrind marks a recursion's deeper levels with 'N; an
                # address stands for code without a symbol.
                name = functions[ident].split("'")[0]
                if not name.startswith("0x"):
                    ran.add(name)
    return ran


def under_callgrind(argv, out, env):
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", *argv],
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return module_functions(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20_000)
    args = ap.parse_args()
    sys.path.insert(0, os.path.dirname(BENCH))
    import bench_sql
    import orvane._native

    env = dict(os.environ)
    runs = []
    with tempfile.TemporaryDirectory(prefix="hot-text-") as folder:
        path = os.path.join(folder, "bench.orvane")
        conn = bench_sql.open_engine("orvane", path)
        bench_sql.load(conn, bench_sql.make_data(args.rows))
        conn.close()
        scratch = os.path.join(folder, "scratch.orvane")
        code = LOAD.format(bench_dir=os.path.dirname(BENCH), path=scratch, rows=args.rows)
        runs.append(under_callgrind([sys.executable, "-c", code], os.path.join(folder, "cg.load"), env))
        for suffix in ("", "-wal", "-shm", ".wlock"):
            if os.path.exists(scratch + suffix):
                os.remove(scratch + suffix)
        print("  many-table joins", file=sys.stderr)
        joins = os.path.join(folder, "joins.orvane")
        code = JOINS.format(bench_dir=os.path.dirname(JOIN_BENCH), path=joins, queries=20)
        runs.append(under_callgrind([sys.executable, "-c", code], os.path.join(folder, "cg.joins"), env))
        for index, shape in enumerate(bench_sql.read_shapes(args.rows)):
            print(f"  {shape[0]}", file=sys.stderr)
            argv = [sys.executable, BENCH, "--child", "orvane", path, str(index), str(args.rows)]
            runs.append(under_callgrind(argv, os.path.join(folder, f"cg.{index}"), env))

    shared = collections.Counter(name for ran in runs for name in ran)
    # Most shared first; the name keeps neighbours of one unit together and
    # the file the same from run to run.
    order = sorted(shared, key=lambda name: (-shared[name], name))
    # A function's section is named after the symbol its body was emitted
    # under; callgrind may report another name at the same address (a
    # complete-object constructor is an alias of the base-object one), so
    # every name at a listed function's address is listed beside it.
    at, names_at = {}, collections.defaultdict(list)
    listing = subprocess.run(["nm", "--defined-only", orvane._native.__file__], capture_output=True, text=True,
                             check=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            address = int(parts[0], 16)
            at[parts[2]] = address
            names_at[address].append(parts[2])
    listed = []
    for name in order:
        listed.append(name)
        listed.extend(sorted(alias for alias in names_at.get(at.get(name), ()) if alias != name))
    order = list(dict.fromkeys(listed))
    with open(OUT, "w") as out:
        out.write("".join(name + "\n" for name in order))
    print(f"{len(order)} functions over {len(runs)} runs -> {os.path.relpath(OUT, ROOT)}", file=sys.stderr)


if __name__ == "__main__":
    main()

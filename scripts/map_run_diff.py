"""Map syncs and runs on many small random cases, everything they leave
written out as text: run under two builds, the two outputs must be equal.

Each case makes two to four tables, a map of one or two pairs (mostly a
stream map), then a random series of edits on both sides, syncs, runs of
random row budgets, checks and backlogs, all in one process so that what a
process keeps between runs is used as it would be. After every step the
step's answer (or error) and the tables (the sides, the state rows without
their ts_micros, the cursors, the journal, the run rows) are written.

    PYTHONPATH=<build>/pypkg python scripts/map_run_diff.py --out old.txt
    diff old.txt new.txt
"""
import argparse
import os
import random
import re
import shutil
import tempfile

import orvane

TABLES = ("a", "b", "c", "d")


def config(folder):
    doc = os.path.join(folder, "o.toml")
    with open(doc, "w") as f:
        f.write(f'[database]\npath = "{os.path.join(folder, "o.data")}"\nsize_mb = 16\ndurability = "none"\n')
    return doc


def dump(db, out):
    for t in TABLES:
        try:
            out.append(f"  {t}: {[tuple(r) for r in db.query(f'SELECT * FROM {t} ORDER BY 1')]}")
        except Exception as e:  # noqa: BLE001
            out.append(f"  {t}: error {type(e).__name__}")
    for name, sql in (("state", "SELECT map, tbl, pk_enc, k, a_hash, b_hash FROM rretl_map_state ORDER BY tbl, pk_enc"),
                      ("cursor", "SELECT * FROM rretl_map_cursor ORDER BY map, tbl"),
                      ("dirty", "SELECT * FROM rretl_map_dirty ORDER BY seq"),
                      ("run", "SELECT map, runner, round, lease_owner, lease_until, note FROM rretl_map_run")):
        try:
            rows = [tuple(r) for r in db.query(sql)]
        except Exception as e:  # noqa: BLE001
            rows = f"error {type(e).__name__}"
        out.append(f"  {name}: {rows}")


def norm(x):
    return re.sub(r"pid:\d+", "pid:N", repr(x))


def one_case(seed, out):
    rnd = random.Random(seed)
    os.environ["ORVANE_RRETL_CHUNK"] = str(rnd.choice([1, 2, 3, 5, 8, 64]))
    folder = tempfile.mkdtemp(prefix="map_diff_")
    try:
        db = orvane.Database(config(folder))
        keys = rnd.choice([20, 60, 300])
        text_keys = rnd.random() < 0.15
        kt = "text" if text_keys else "int64"
        # Sometimes the q column goes through a lens, into a float64 target
        # column now and then (the engine converts the lens's integers).
        lens = rnd.random() < 0.25
        float_target = lens and rnd.random() < 0.4
        if lens:
            db.define_function("def neg(x):\n    return -x\n")
            db.create_lens("neg", "neg", "neg")
        for t in TABLES:
            qt = "float64" if float_target and t in ("b", "d") else "int64"
            db.query(f"CREATE TABLE {t} (id {kt} PRIMARY KEY, s text, q {qt})")

        def key(i):
            return f"k{i:04d}" if text_keys else i

        base = {}
        for i in range(1, keys + 1):
            if rnd.random() < 0.7:
                base[i] = (f"s{rnd.randrange(5)}", rnd.randrange(4))
        for t in TABLES:
            for i, (s, q) in base.items():
                r = rnd.random()
                if r < 0.08:
                    continue
                if r < 0.12:
                    q += 1
                db.query(f"INSERT INTO {t} VALUES ($1, $2, $3)", [key(i), s, q])
        pairs = [("a", "b")] if rnd.random() < 0.6 else [("a", "b"), ("c", "d")]
        if len(pairs) == 1 and rnd.random() < 0.2:
            pairs = [("a", "b"), ("a", "c")]
        spec = {"name": "m", "stream": rnd.random() < 0.85,
                "tables": [{"source": s, "target": t,
                            "columns": [{"source": "s", "target": "s"},
                                        dict({"source": "q", "target": "q"}, **({"pair": "neg"} if lens else {}))]}
                           for s, t in pairs]}
        out.append(f"case {seed} chunk={os.environ['ORVANE_RRETL_CHUNK']} keys={keys} text={text_keys} "
                   f"pairs={pairs} stream={spec['stream']} lens={lens} float={float_target}")
        db.rretl_map_define(spec)
        mapped = sorted({x for p in pairs for x in p})
        for step in range(rnd.randrange(8, 25)):
            op = rnd.random()
            try:
                if op < 0.35:
                    t = rnd.choice(mapped)
                    what = []
                    for _ in range(rnd.choice([1, 1, 2, 5, 20])):
                        i = rnd.randrange(1, keys + 30)
                        e = rnd.random()
                        if e < 0.5:
                            sql, p = f"UPDATE {t} SET q = q + 1 WHERE id = $1", [key(i)]
                        elif e < 0.75:
                            sql, p = f"INSERT OR REPLACE INTO {t} VALUES ($1, $2, $3)", [key(i), f"n{rnd.randrange(3)}", rnd.randrange(3)]
                        else:
                            sql, p = f"DELETE FROM {t} WHERE id = $1", [key(i)]
                        db.query(sql, p)
                        what.append((sql.split()[0], i))
                    if rnd.random() < 0.1:
                        db.query(f"UPDATE {t} SET s = s || 'x' WHERE q % 3 = 0")
                        what.append("bulk")
                    res = ("edit", t, what)
                elif op < 0.5:
                    res = ("sync", db.rretl_map_sync("m"))
                elif op < 0.9:
                    mr = rnd.choice([None, 1, 2, 3, 5, 8, 13, 40, 100, 1000])
                    res = ("run", mr, db.rretl_map_run("m", max_rows=mr))
                elif op < 0.95:
                    res = ("check", db.rretl_map_check("m"))
                else:
                    res = ("backlog", db.rretl_map_backlog("m"), db.rretl_map_status("m"))
            except Exception as e:  # noqa: BLE001
                res = ("error", type(e).__name__, str(e))
            out.append(f" step {step}: {norm(res)}")
            dump(db, out)
        del db
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=200)
    args = ap.parse_args()
    out = []
    for c in range(args.cases):
        one_case(args.seed * 100_000 + c, out)
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

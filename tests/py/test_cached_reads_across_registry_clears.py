"""Read texts a handle cached before a change that empties its plan registry
alone (a lens, a map or an ingest source written, a stored function defined)
answer after it as a handle opened afresh does, and are served only where a
fresh compile gives the very plan the cache holds.

Those changes leave the handle's text cache alone: a read's entry there holds
its plan itself, so the registry's clear does not reach it. That is sound
while the records they write are no compile input, or their commit moves the
schema epoch. The served plans are checked in a child process with
ORVANE_VERIFY_PLAN_MEMO set (read once per process): there every cache hit
is compiled afresh and a stale one is refused with an internal error."""
import os
import subprocess
import sys

import pytest

NEG = "def neg(x):\n    return -x\n"
KEEP = "def keep(x):\n    return x\n"
SETUP = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, w TEXT)",
    "CREATE VIEW low AS SELECT id FROM t WHERE n < 5",
]
READS = [
    "SELECT id, n FROM t WHERE id = $1",
    "SELECT t.id, u.w FROM t JOIN u ON u.id = t.id WHERE t.n > $1 ORDER BY t.id",
    "SELECT id FROM low WHERE id > $1 ORDER BY id",
    "SELECT neg(n) FROM t WHERE id = $1",
]
MAP = {"name": "m", "tables": [{"source": "t", "target": "t_copy", "columns": [{"source": "n", "target": "n"}]}]}
INGEST = {"name": "feed", "edges": [{"name": "t_dump", "table": "t", "strategy": "dump"}]}

# name: the change, as Python run on the handle `d`
CHANGES = {
    "lens created": "d.create_lens('flip', 'neg', 'neg')",
    "lens replaced": "d.create_lens('same', 'keep', 'keep')",
    "lossy lens created": "d.create_lens('loose', 'neg', 'keep', 'lossy')",
    "map defined and dropped": f"d.rretl_map_define({MAP!r}); d.rretl_map_drop('m')",
    "ingest source defined and dropped": f"d.ingest_define({INGEST!r}); d.ingest_drop('feed')",
    "stored function redefined": "d.define_function('def neg(x):\\n    return x * 10\\n')",
}

CHILD = """
import pathlib, sys
import native_config, orvane
folder = pathlib.Path(sys.argv[1])
config = str(native_config.write_config(folder))
d = orvane.Database(config)
for source in ({neg!r}, {keep!r}):
    d.define_function(source)
d.create_lens('same', 'neg', 'neg')
for sql in {setup!r}:
    d.query(sql)
for i in range(1, 9):
    d.query("INSERT INTO t VALUES ($1, $2)", [i, i])
    d.query("INSERT INTO u VALUES ($1, $2)", [i, "w" + str(i)])
for _ in range(2):  # compiled, then served from the cache
    for sql in {reads!r}:
        d.query(sql, [3])
{change}
fresh = orvane.Database(config)
for sql in {reads!r}:
    got = d.query(sql, [3])
    want = fresh.query(sql, [3])
    assert got == want, (sql, got, want)
"""


@pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
def test_a_cached_read_answers_as_a_fresh_handle_after_the_change(tmp_path, change):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, ORVANE_VERIFY_PLAN_MEMO="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    script = CHILD.format(neg=NEG, keep=KEEP, setup=SETUP, reads=READS, change=change)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr

"""The host process outlives whatever SQL and stored functions ask of it:
deep and long expressions on small thread stacks, allocation failures under
an address-space limit, and Ctrl-C during a long statement. Each case runs
in a child process, so a crash shows as the child's signal instead of taking
the test run with it."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

CHILD_PRELUDE = textwrap.dedent("""
    import json, os, resource, sys, threading
    import orvane

    def outcome(fn):
        try:
            return ["ok", fn()]
        except orvane.Error as e:
            return [type(e).__name__, str(e)]

    def on_stack(kib, fn):
        # Runs fn on a fresh thread with a stack of `kib` KiB.
        box = []
        threading.stack_size(kib * 1024)
        t = threading.Thread(target=lambda: box.append(fn()))
        t.start()
        t.join()
        threading.stack_size(0)
        return box[0]

    def limit_memory(nbytes):
        resource.setrlimit(resource.RLIMIT_AS, (nbytes, nbytes))
""")


def run_child(body, timeout=300, **popen):
    """Runs the prelude and `body` in a fresh interpreter; returns its stdout
    lines parsed as JSON. A child killed by a signal fails the test."""
    code = CHILD_PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ), **popen)
    assert proc.returncode == 0, (
        f"child ended with {proc.returncode} "
        f"({signal.Signals(-proc.returncode).name if proc.returncode < 0 else 'exit'})\n{proc.stderr[-3000:]}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith(("[", "{"))]


TOO_DEEP = "nested too deeply"


def chain(term, op, n):
    return (" %s " % op).join([term] * n)


# (name, setup statements, statement with {chain}, the chain's term and operator)
CHAIN_SHAPES = [
    ("plain +", [], "SELECT {chain}", "1", "+"),
    ("OR in WHERE", ["CREATE TABLE t(a)", "INSERT INTO t VALUES (1)"], "SELECT a FROM t WHERE {chain}", "a = 1", "OR"),
    ("concatenation", [], "SELECT length({chain})", "'x'", "||"),
    ("AND", [], "SELECT {chain}", "1", "AND"),
    ("through a view", ["CREATE TABLE t(a)", "INSERT INTO t VALUES (1)", "CREATE VIEW v AS SELECT a FROM t"],
     "SELECT v.a FROM v WHERE {chain}", "v.a = 1", "OR"),
    ("grouped", ["CREATE TABLE t(a)", "INSERT INTO t VALUES (1)"], "SELECT a, {chain} FROM t GROUP BY a", "a", "+"),
    ("windowed", ["CREATE TABLE t(a)", "INSERT INTO t VALUES (1)"],
     "SELECT sum(a) OVER (), {chain} FROM t", "a", "+"),
    ("trigger body", ["CREATE TABLE t(a)", "CREATE TABLE u(b)"],
     "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES ({chain}); END", "NEW.a", "+"),
]


@pytest.mark.parametrize("terms", [15_000, 30_000])
@pytest.mark.parametrize("stack_kib", [0, 256])
def test_long_chains_are_answered_or_refused_never_fatal(terms, stack_kib):
    # Every shape either runs or is refused with the nesting error, on the
    # main thread and on a thread with a small stack alike.
    shapes = [[name, setup, sql.format(chain=chain(term, op, terms))] for name, setup, sql, term, op in CHAIN_SHAPES]
    got = run_child(f"""
        shapes = json.loads(sys.stdin.read())
        def run_all():
            out = []
            for name, setup, sql in shapes:
                con = orvane.connect(":memory:")
                for s in setup:
                    con.execute(s)
                def go():
                    rows = con.execute(sql).fetchall()
                    if sql.startswith("CREATE TRIGGER"):
                        con.execute("INSERT INTO t VALUES (1)")
                        rows = con.execute("SELECT b FROM u").fetchall()
                    return [list(r) for r in rows]
                out.append([name, outcome(go)])
                con.close()
            return out
        res = on_stack({stack_kib}, run_all) if {stack_kib} else run_all()
        for r in res:
            print(json.dumps(r))
    """, input=json.dumps(shapes))
    assert len(got) == len(CHAIN_SHAPES)
    for name, (status, value) in got:
        if status != "ok":
            assert TOO_DEEP in value, (name, status, value)


@pytest.mark.parametrize("stack_kib", [256, 512])
def test_deep_nesting_on_a_small_stack_is_refused(stack_kib):
    texts = [
        "SELECT " + "(" * 200 + "1" + ")" * 200,
        "SELECT " + "NOT " * 900 + "1",
        "SELECT " + "(SELECT " * 200 + "1" + ")" * 200,
        "SELECT " + "abs(" * 200 + "1" + ")" * 200,
        "SELECT " + "CASE WHEN 1 THEN " * 200 + "1" + " END" * 200,
    ]
    got = run_child(f"""
        texts = json.loads(sys.stdin.read())
        def run_all():
            con = orvane.connect(":memory:")
            return [outcome(lambda: [list(r) for r in con.execute(t).fetchall()]) for t in texts]
        for r in on_stack({stack_kib}, run_all):
            print(json.dumps(r))
    """, input=json.dumps(texts))
    assert len(got) == len(texts)
    for text, (status, value) in zip(texts, got):
        if status != "ok":
            assert TOO_DEEP in value, (text[:40], status, value)


def test_allocation_failures_under_an_address_space_limit_are_out_of_memory(tmp_path):
    # A string doubled by a recursive CTE, a stored function whose twenty
    # locals each hold a 64 MiB text, and a 50 MB expression, all past what
    # the address space allows: each is an OperationalError and the process
    # goes on working.
    got = run_child(f"""
        folder = {str(tmp_path)!r}
        doc = os.path.join(folder, "oom.toml")
        with open(doc, "w") as f:
            f.write('[database]\\npath = "%s"\\nsize_mb = 16\\n' % os.path.join(folder, "oom.data"))
        db = orvane.Database(doc)
        db.define_function("def hold(s):\\n" + "".join("    v%d = s\\n" % i for i in range(20))
                           + "    return len(" + " + ".join("v%d" % i for i in range(20)) + ")\\n")
        con = orvane.connect(":memory:")
        big = "x" * (64 << 20)
        long_text = "SELECT " + "+".join(["1"] * 25_000_000)
        limit_memory(900_000 * 1024)
        doubling = ("WITH RECURSIVE r(s, n) AS (SELECT 'x', 0 UNION ALL SELECT s || s, n + 1 FROM r WHERE n < 40) "
                    "SELECT n, length(s) FROM r ORDER BY n DESC LIMIT 1")
        print(json.dumps(outcome(lambda: con.execute(doubling).fetchall())))
        print(json.dumps(outcome(lambda: db.query("SELECT hold(?)", (big,)))))
        print(json.dumps(outcome(lambda: con.execute(long_text).fetchall())))
        print(json.dumps(outcome(lambda: con.execute("SELECT 1 + 1").fetchall())))
        print(json.dumps(outcome(lambda: db.query("SELECT length(?)", ("abc",)))))
    """)
    assert [g[0] for g in got] == ["OperationalError"] * 3 + ["ok", "ok"], got
    assert all(g[1].startswith("out of memory: ") for g in got[:3]), got
    assert got[3][1] == [[2]] and got[4][1] == [[3]]


# started() runs once, as the statement begins; the rest is the engine's own
# loop (a recursive CTE with no end, a cross join of 10^9 rows).
INTERRUPTED = [
    ("a read", "WITH RECURSIVE r(n) AS (SELECT started() UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r"),
    ("a write", "INSERT INTO t SELECT a.n FROM k a, k b, k c WHERE (SELECT started()) = 0"),
]


@pytest.mark.parametrize("isolation_level", [None, ""])
@pytest.mark.parametrize("name,sql", INTERRUPTED, ids=[n for n, _ in INTERRUPTED])
def test_ctrl_c_stops_a_running_statement(tmp_path, isolation_level, name, sql):
    # The child tells through a pipe, from inside the statement, that it has
    # started; SIGINT then must end it with KeyboardInterrupt, its write
    # undone and the file free for the next statement.
    read_end, write_end = os.pipe()
    code = CHILD_PRELUDE + textwrap.dedent(f"""
        # A suite started in the background inherits SIGINT ignored, and
        # Python then installs no handler of its own: take it back.
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        path = {str(tmp_path / "int.db")!r}
        con = orvane.connect(path, engine="orvane", isolation_level={isolation_level!r})
        con.execute("CREATE TABLE t (n INTEGER)")
        con.execute("CREATE TABLE k (n INTEGER)")
        con.executemany("INSERT INTO k VALUES (?)", [(i,) for i in range(1000)])
        con.commit()
        pipe = os.fdopen({write_end}, "w")
        def started():
            pipe.write("s")
            pipe.flush()
            return 0
        con.create_function("started", 0, started)
        sql = {sql!r}
        try:
            con.execute(sql).fetchall()
            print(json.dumps(["finished"]))
        except KeyboardInterrupt:
            print(json.dumps(["interrupted"]))
        con.rollback()
        other = orvane.connect(path, engine="orvane", isolation_level=None)
        other.execute("INSERT INTO t VALUES (-1)")
        print(json.dumps(con.execute("SELECT count(*) FROM t").fetchall()))
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            pass_fds=(write_end,))
    os.close(write_end)
    try:
        assert os.read(read_end, 1) == b"s", proc.communicate()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        os.close(read_end)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    assert [json.loads(line) for line in out.splitlines()] == [["interrupted"], [[1]]], err[-3000:]


@pytest.mark.parametrize("stack_kib", [256, 512])
def test_compiling_a_deep_procedure_on_a_small_stack_is_refused(tmp_path, stack_kib):
    # Python syntax goes through CPython's parser and the engine's front end
    # on the calling thread: nesting is refused there with the positioned
    # nesting error, or compiled, never a dead process.
    sources = [
        "def f(x):\n    return " + "not " * 900 + "x\n",
        "def f(x):\n    return " + "(" * 180 + "x" + ")" * 180 + "\n",
        "def f(x):\n    return " + " + ".join(["x"] * 3000) + "\n",
    ]
    got = run_child(f"""
        sources = json.loads(sys.stdin.read())
        folder = {str(tmp_path)!r}
        doc = os.path.join(folder, "proc.toml")
        with open(doc, "w") as f:
            f.write('[database]\\npath = "%s"\\nsize_mb = 16\\n' % os.path.join(folder, "proc.data"))
        db = orvane.Database(doc)
        def run_all():
            return [outcome(lambda: db.define_function(s)[0]) for s in sources]
        for r in on_stack({stack_kib}, run_all):
            print(json.dumps(r))
    """, input=json.dumps(sources))
    assert len(got) == len(sources)
    for source, (status, value) in zip(sources, got):
        if status != "ok":
            # CPython's own parser may refuse first, with its own words.
            assert any(m in value for m in ("nesting too deep", "nested too deeply", "nesting depth", "recursion depth")), (
                source[:30], status, value)
            assert "compile error at line" in value, value

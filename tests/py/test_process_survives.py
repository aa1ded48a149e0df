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

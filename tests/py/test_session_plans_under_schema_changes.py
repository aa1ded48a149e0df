"""Threads on one native handle: schema changes through db.query while
others read the same texts through db.query and inside write sessions. A
valid statement never fails because the schema moved under a plan another
thread was filing in the handle's cache, and every answer is right."""
import collections
import threading
import time

import native_config
import orvane

SECONDS = 3.0


def test_session_statements_survive_schema_changes_on_other_threads(tmp_path):
    db = orvane.Database(str(native_config.write_config(tmp_path)))
    db.query("CREATE TABLE t(id INTEGER, v INTEGER)")
    db.query("INSERT INTO t VALUES " + ", ".join(f"({i}, {i})" for i in range(50)))
    stop = time.monotonic() + SECONDS
    faults = collections.Counter()
    session_runs = [0]

    def record(where, e):
        faults[f"{where}: {type(e).__name__} {e}"] += 1

    def changes():
        i = 0
        while time.monotonic() < stop:
            i += 1
            try:
                if i % 3 == 0 and i < 1500:
                    db.query(f"ALTER TABLE t ADD COLUMN a{i} INTEGER")
                elif i % 3 == 1:
                    db.query(f"CREATE INDEX ix{i} ON t(v)")
                elif i % 3 == 2:
                    db.query(f"DROP INDEX ix{i - 1}")
            except orvane.Error as e:
                record("ddl", e)

    def reader():
        i = 0
        while time.monotonic() < stop:
            i += 1
            try:
                rows = db.query(f"SELECT * FROM t WHERE id = {i % 7}")
                if len(rows) != 1 or rows[0][0] != i % 7:
                    faults[f"read wrong {rows[:1]}"] += 1
            except orvane.Error as e:
                record("read", e)

    def session():
        while time.monotonic() < stop:
            try:
                with db.begin() as txn:
                    for k in range(7):
                        rows = txn.query(f"SELECT * FROM t WHERE id = {k}")
                        session_runs[0] += 1
                        if len(rows) != 1 or rows[0][0] != k:
                            faults[f"session wrong {rows[:1]}"] += 1
            except orvane.Error as e:
                record("session", e)

    threads = [threading.Thread(target=f) for f in (changes, reader, reader, session)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert dict(faults) == {}
    assert session_runs[0] > 0

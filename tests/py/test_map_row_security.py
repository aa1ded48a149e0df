"""Map sync and runs over tables under row-level security: a map sees and
writes the rows of its tables through the same policies its statements do,
so a row hidden from it is never taken for a damaged one, and a write a
policy refuses fails with the policy's own error."""

import pytest

import native_config
import orvane

HIDE_SEVEN = "n IS NULL OR n <> 7"
HIDE_KEY_TWO = "k <> 2"
STARTING = [(1, 1), (2, 7), (3, 3)]
# Row 2 changed on the target, row 3 on the source.
EDITS = ["UPDATE b SET n = 1 WHERE id = 2", "UPDATE a SET n = 4 WHERE id = 3"]
NO_DELETE_CONFLICT = "deleted on the source side while the target row changed"
REFUSED = "row violates row-level security policy on a"


def spec(stream):
    return {"name": "m", "stream": stream,
            "tables": [{"source": "a", "target": "b", "columns": [{"source": "n", "target": "n"}]}]}


@pytest.fixture(params=[False, True], ids=["two_way", "stream"])
def db(request, tmp_path):
    d = orvane.Database(str(native_config.write_config(tmp_path)))
    d.query("CREATE TABLE a (id INTEGER PRIMARY KEY, n INTEGER)")
    d.query("INSERT INTO a VALUES (1, 1), (2, 7), (3, 3)")
    d.rretl_map_define(spec(request.param))
    return d


def unguarded_rows(db, table):
    for t in ("a", "b", "rretl_map_state"):
        db.query(f"ALTER TABLE {t} DISABLE ROW LEVEL SECURITY")
    return [tuple(r) for r in db.query(f"SELECT id, n FROM {table} ORDER BY id")]


def do(db, op):
    if op == "sync":
        return db.rretl_map_sync("m")
    return db.rretl_map_run("m")


def policy(table, predicate):
    return [f"CREATE POLICY p ON {table} USING ({predicate})", f"ALTER TABLE {table} ENABLE ROW LEVEL SECURITY"]


ON_A = policy("a", HIDE_SEVEN)
ON_B = policy("b", HIDE_SEVEN)
ON_STATE = policy("rretl_map_state", HIDE_KEY_TWO)
# Writes pass the check but leave the row hidden from the map's reads.
LOOSE_CHECK_ON_A = ["CREATE POLICY p ON a USING (n <> 7) WITH CHECK (true)", "ALTER TABLE a ENABLE ROW LEVEL SECURITY"]
# Row 1 is seen but may not be updated.
NO_UPDATE_OF_ONE = ["CREATE POLICY s ON a FOR SELECT USING (true)", "CREATE POLICY u ON a FOR UPDATE USING (n <> 1)",
                    "ALTER TABLE a ENABLE ROW LEVEL SECURITY"]
EDITED_A = [(1, 1), (2, 7), (3, 4)]
EDITED_B = [(1, 1), (2, 1), (3, 3)]

# (policies, edits, op, expected error fragment or None, rows of a and of b
#  afterwards, read with every policy off). A row a policy hides from the
# map reads to it as absent, as it does to its statements and to the check.
CASES = [
    # The source's row 2 is hidden: to the map it is gone while the target's
    # row changed, which a sync refuses whole and a run notes and skips.
    (ON_A, EDITS, "sync", NO_DELETE_CONFLICT, EDITED_A, EDITED_B),
    (ON_A, EDITS, "run", None, EDITED_A, [(1, 1), (2, 1), (3, 4)]),
    # The target's row 2 is hidden (the edit of it reaches nothing): to the
    # map it was deleted on the target, so the source's row goes too.
    (ON_B, EDITS, "sync", None, [(1, 1), (3, 4)], [(1, 1), (2, 7), (3, 4)]),
    (ON_B, EDITS, "run", None, [(1, 1), (3, 4)], [(1, 1), (2, 7), (3, 4)]),
    # Row 2's state is hidden from the map too: its two rows, now
    # disagreeing, have no recorded sync to arbitrate, which a sync refuses
    # whole and a run notes and skips.
    (ON_STATE, EDITS, "sync", "both sides hold the row and disagree", EDITED_A, EDITED_B),
    (ON_STATE, EDITS, "run", None, EDITED_A, [(1, 1), (2, 1), (3, 4)]),
    # A row written back to the source with a value the policy's check
    # refuses, or one it would hide once written, or one it may not
    # update: the policy's error, nothing written.
    (ON_A, ["UPDATE b SET n = 7 WHERE id = 1"], "sync", REFUSED, STARTING, [(1, 7), (2, 7), (3, 3)]),
    (ON_A, ["UPDATE b SET n = 7 WHERE id = 1"], "run", REFUSED, STARTING, [(1, 7), (2, 7), (3, 3)]),
    (LOOSE_CHECK_ON_A, ["UPDATE b SET n = 7 WHERE id = 1"], "sync", REFUSED, STARTING, [(1, 7), (2, 7), (3, 3)]),
    (LOOSE_CHECK_ON_A, ["UPDATE b SET n = 7 WHERE id = 1"], "run", REFUSED, STARTING, [(1, 7), (2, 7), (3, 3)]),
    (NO_UPDATE_OF_ONE, ["UPDATE b SET n = 5 WHERE id = 1"], "sync", REFUSED, STARTING, [(1, 5), (2, 7), (3, 3)]),
    (NO_UPDATE_OF_ONE, ["UPDATE b SET n = 5 WHERE id = 1"], "run", REFUSED, STARTING, [(1, 5), (2, 7), (3, 3)]),
    # Rows the policy lets through are kept in step as without it; the
    # hidden one reads as deleted.
    (ON_A, ["UPDATE b SET n = 5 WHERE id = 1"], "sync", None, [(1, 5), (2, 7), (3, 3)], [(1, 5), (3, 3)]),
    (ON_B, ["UPDATE a SET n = 5 WHERE id = 3"], "run", None, [(1, 1), (3, 5)], [(1, 1), (2, 7), (3, 5)]),
    (NO_UPDATE_OF_ONE, ["UPDATE b SET n = 5 WHERE id = 3"], "sync", None, [(1, 1), (2, 7), (3, 5)],
     [(1, 1), (2, 7), (3, 5)]),
]


@pytest.mark.parametrize("policies,edits,op,error,after_a,after_b", CASES)
def test_policies_after_a_sync(db, policies, edits, op, error, after_a, after_b):
    db.rretl_map_sync("m")
    for sql in policies + edits:
        db.query(sql)
    check = db.rretl_map_check("m")["tables"][0]
    if error is not None:
        with pytest.raises(orvane.Error) as e:
            do(db, op)
        assert error in str(e.value)
        assert "corrupt" not in str(e.value)
    else:
        done = do(db, op)
        if op == "run":
            assert done["round_complete"]
        else:
            # The dry check read the pair as the sync did.
            for word in ("created_a", "created_b", "deleted_a", "deleted_b"):
                assert done[word] == check["would_" + word.replace("created", "create").replace("deleted", "delete")]
        assert not db.rretl_map_check("m")["tables"][0]["pending_a2b"]
    assert unguarded_rows(db, "a") == after_a
    assert unguarded_rows(db, "b") == after_b


@pytest.mark.parametrize("op", ["sync", "run"])
def test_row_hidden_before_the_first_sync_is_not_copied(db, op):
    for sql in ON_A:
        db.query(sql)
    assert db.rretl_map_check("m")["tables"][0]["would_create_b"] == 2
    do(db, op)
    assert unguarded_rows(db, "b") == [(1, 1), (3, 3)]
    assert unguarded_rows(db, "a") == STARTING


# A policy that lets every state row of this map through.
ON_STATE_OF_OTHER_MAPS = policy("rretl_map_state", "map = 'm'")
CONFLICT = "both sides hold the row and disagree"
STATE_REFUSED = "row violates row-level security policy on rretl_map_state"
# What a sync did, under the name of the check's counter that foretells it.
FORETOLD_BY = {"a_to_b": "pending_a2b", "b_to_a": "pending_b2a", "created_b": "would_create_b",
               "created_a": "would_create_a", "deleted_a": "would_delete_a", "deleted_b": "would_delete_b"}

# (policies on the state table, edits, what the check foretells (its
# counters not named are 0), the sync's error or None, rows of a and of b
# afterwards). The map reads its own state through the policy, as the
# check's statements do: a state row hidden from it is no recorded sync.
STATE_CASES = [
    # Row 2's two rows now disagree, and no state row arbitrates: a conflict
    # that a sync refuses whole and a run counts, writing nothing.
    (ON_STATE, ["UPDATE b SET n = 1 WHERE id = 2"], {"conflicts": 1}, CONFLICT, STARTING, [(1, 1), (2, 1), (3, 3)]),
    (ON_STATE, ["UPDATE a SET n = 5 WHERE id = 2"], {"conflicts": 1}, CONFLICT, [(1, 1), (2, 5), (3, 3)], STARTING),
    # Row 2 gone from one side with no state row seen: it is created again
    # there, not deleted from the other side, and the policy refuses the
    # state row the create writes, so nothing is written.
    (ON_STATE, ["DELETE FROM b WHERE id = 2"], {"would_create_b": 1}, STATE_REFUSED, STARTING, [(1, 1), (3, 3)]),
    (ON_STATE, ["DELETE FROM a WHERE id = 2"], {"would_create_a": 1}, STATE_REFUSED, [(1, 1), (3, 3)], STARTING),
    # A policy that hides none of the map's state rows changes nothing.
    (ON_STATE_OF_OTHER_MAPS, ["UPDATE b SET n = 1 WHERE id = 2"], {"pending_b2a": 1}, None,
     [(1, 1), (2, 1), (3, 3)], [(1, 1), (2, 1), (3, 3)]),
    (ON_STATE_OF_OTHER_MAPS, ["DELETE FROM b WHERE id = 2"], {"would_delete_a": 1}, None,
     [(1, 1), (3, 3)], [(1, 1), (3, 3)]),
]


@pytest.mark.parametrize("op", ["sync", "run"])
@pytest.mark.parametrize("policies,edits,foretold,error,after_a,after_b", STATE_CASES)
def test_a_policy_on_the_state_is_read_through_alike_by_check_sync_and_run(db, op, policies, edits, foretold, error,
                                                                         after_a, after_b):
    db.rretl_map_sync("m")
    # A run after the sync, so that the map may hold state rows it read
    # before the policy came.
    db.rretl_map_run("m")
    for sql in policies + edits:
        db.query(sql)
    check = db.rretl_map_check("m")["tables"][0]
    counters = {name: check[name] for name in list(FORETOLD_BY.values()) + ["would_adopt"] if check[name]}
    if check["conflicts"]:
        counters["conflicts"] = len(check["conflicts"])
    assert counters == foretold
    if error is None:
        done = do(db, op)
        assert {FORETOLD_BY[k]: done[k] for k in FORETOLD_BY if done[k]} == foretold
    elif error == CONFLICT and op == "run":
        done = do(db, op)
        # A stream map's run meets the key in its journal and in its pass.
        assert done["round_complete"] and done["conflicts"] >= 1
        assert sum(done[k] for k in FORETOLD_BY) == 0
    else:
        with pytest.raises(orvane.Error) as e:
            do(db, op)
        assert error in str(e.value)
        if error == CONFLICT:
            assert check["conflicts"][0] in str(e.value)
    assert unguarded_rows(db, "a") == after_a
    assert unguarded_rows(db, "b") == after_b

// Versioned objects: numbering, what is stored whole, gets hash-checked at
// every step, listing, pruning, refusals and damage at rest.
#include <sys/mman.h>

#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "database/rretl/codec.h"
#include "store_fixture.h"

namespace orvane::store_test {
namespace {

using Versions = StoreDb;

// Reads the note a run left in the lineage. The run must have written a row, since the first row
// is taken without a check.
std::string lineage_error(StoreDb& t, int64_t run_id) {
  return value_as_text(t.rows("SELECT error FROM rretl_lineage WHERE run_id = $1", {Value::integer(run_id)})[0][0]);
}

// A put stores the new version whole and then turns its predecessor into a delta, except where
// that one is an anchor.
TEST_F(Versions, NineSlowVersionsKeepAnchorsAndNewestWhole) {
  for (int v = 1; v <= 9; ++v) EXPECT_EQ(put("doc", text_version(v)), v);
  auto listed = rretl_versions(*db_, "doc");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  ASSERT_EQ(listed->size(), 9u);
  for (const VersionInfo& info : *listed) {
    // Version 8 is the anchor and 9 the newest. The other seven have each been rewritten as a
    // delta by the put that followed them.
    const bool whole = info.ver == 8 || info.ver == 9;
    EXPECT_EQ(info.stored_as, whole ? "full" : "delta") << info.ver;
    // The payload inside the envelope: the object's size when whole.
    if (whole) { EXPECT_EQ(info.bytes, text_version(static_cast<int>(info.ver)).size()); }
    // Neighbouring texts differ in a single byte out of 4000, so a delta anywhere near 200 bytes
    // would mean that the text is hardly being shared.
    if (!whole) { EXPECT_LT(info.bytes, 200u); }
    // The hash covers the object's own bytes in whichever form they are stored, so turning a
    // version into a delta must leave it unchanged.
    EXPECT_EQ(info.content_hash, rretl_store::content_hash(bytes_of(text_version(static_cast<int>(info.ver)))));
  }
  // Getting version 1 is the longest walk here: it starts from the whole version 8 and applies the
  // deltas of 7 down to 1.
  for (int v = 1; v <= 9; ++v) {
    auto got = rretl_get_version(*db_, "doc", v);
    ASSERT_TRUE(got.ok()) << v << ": " << got.error().display();
    EXPECT_EQ(*got, bytes_of(text_version(v))) << v;
  }
}

TEST_F(Versions, NotesOfThePutLandInItsLineageRow) {
  put("doc", text_version(1));
  put("doc", std::string(4000, 'z'));  // nothing in common: version 1 stays whole
  // The note sits with run 2 although it speaks of version 1, because it is the second put that
  // tries to rewrite the first version and finds that a delta would not pay.
  EXPECT_EQ(lineage_error(*this, 2), "version 1 kept full: the delta would not be smaller");
  EXPECT_EQ(lineage_error(*this, 1), "");
  auto listed = rretl_versions(*db_, "doc");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0].stored_as, "full");
}

struct GetCase {
  const char* name;
  int64_t ver;
  const char* message;
};

TEST_F(Versions, MissingVersionsAreRefusedWithTheirMessages) {
  // Before any put there is no table at all: the same answer as an object
  // without versions, not an unknown-table error.
  auto fresh = rretl_get_version(*db_, "doc", 1);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().display(), "unsupported: no version 1 of `doc` \u2014 `rretl versions` lists what exists");
  for (int v = 1; v <= 4; ++v) put("doc", text_version(v));
  // The values at both ends of int64 would overflow if the search window were computed by plain
  // addition or subtraction; they must get the same ordinary refusal as 5 or 0. The comparison is
  // exact, so these messages must end without the hint about `rretl versions`.
  const GetCase cases[] = {
      {"above the newest", 5, "unsupported: no version 5 of `doc`"},
      {"zero", 0, "unsupported: no version 0 of `doc`"},
      {"negative", -3, "unsupported: no version -3 of `doc`"},
      {"largest int64", std::numeric_limits<int64_t>::max(), "unsupported: no version 9223372036854775807 of `doc`"},
      {"just under a window top that saturates", std::numeric_limits<int64_t>::max() - 3,
       "unsupported: no version 9223372036854775804 of `doc`"},
      {"smallest int64", std::numeric_limits<int64_t>::min(), "unsupported: no version -9223372036854775808 of `doc`"},
  };
  for (const GetCase& c : cases) {
    auto got = rretl_get_version(*db_, "doc", c.ver);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().display(), c.message) << c.name;
  }
  // An object without any versions gets the hint about listing, even though the table now exists
  // and holds rows of another object.
  auto other = rretl_get_version(*db_, "other", 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().display(), "unsupported: no version 1 of `other` \u2014 `rretl versions` lists what exists");
}

TEST_F(Versions, PruneKeepsTheNewestAndNumberingGoesOn) {
  // Nothing has been stored yet, and still the refusal is about the zero: the keep count is
  // checked before the object is looked up.
  auto zero = rretl_prune_versions(*db_, "doc", 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(),
            "unsupported: keeping ZERO versions is a drop, not a prune \u2014 refused; if you mean it, delete the rows "
            "from rretl_versions yourself");
  auto none = rretl_prune_versions(*db_, "doc", 2);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "unsupported: no versions of `doc` \u2014 nothing to prune");
  for (int v = 1; v <= 5; ++v) put("doc", text_version(v));
  // Five versions with two kept lose three; the same prune again finds nothing to do. The largest
  // uint64 must also delete nothing, which would go wrong if it turned negative in a signed
  // conversion.
  const std::pair<uint64_t, uint64_t> steps[] = {{2, 3}, {2, 0}, {std::numeric_limits<uint64_t>::max(), 0}};
  for (const auto& [keep, deleted] : steps) {
    auto r = rretl_prune_versions(*db_, "doc", keep);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, deleted) << keep;
  }
  EXPECT_EQ(value_as_text(rows("SELECT error FROM rretl_lineage WHERE outcome = 'pruned'")[0][0]),
            "versions 1..=3 deleted, newest 2 kept");
  // Version 4 is a delta on version 5, so the oldest one kept must still find its base after the
  // prune.
  auto oldest = rretl_get_version(*db_, "doc", 4);
  ASSERT_TRUE(oldest.ok()) << oldest.error().display();
  EXPECT_EQ(*oldest, bytes_of(text_version(4)));
  // Numbering follows the highest version present, not the number of rows: versions 4 and 5
  // remain, so the next one is 6 and no number is handed out twice.
  EXPECT_EQ(put("doc", text_version(6)), 6);
}

struct Damage {
  const char* name;
  const char* statement;  // $1 the object
  int64_t ver;            // the version whose get must fail
  const char* message_start;
};

TEST_F(Versions, DamageAtRestIsRefusedAndEverythingElseStillRebuilds) {
  // Ten versions leave 8 as the anchor and 10 as the newest whole one, and each damage sits at 8
  // or below. With version 8 deleted, the get of 2 fails although 10 is still whole: the search
  // for a base does not go past the anchor that should have been there.
  const Damage cases[] = {
      {"a delta's last byte flipped", nullptr, 3, ""},
      {"an anchor's hash changed", "UPDATE rretl_versions SET content_hash = 'x' WHERE obj = $1 AND ver = 8", 5,
       "database corrupt: version 8 of `doc` does not match its recorded hash \u2014 corruption at rest, refusing to "
       "build on it"},
      {"a delta's hash changed", "UPDATE rretl_versions SET content_hash = 'x' WHERE obj = $1 AND ver = 6", 6,
       "database corrupt: version 6 of `doc` reconstructs to the WRONG bytes \u2014 its recorded hash disagrees; "
       "refusing"},
      {"the anchor deleted", "DELETE FROM rretl_versions WHERE obj = $1 AND ver = 8", 2,
       "database corrupt: no full version at or above 2 of `doc` \u2014 the chain is broken (was an anchor deleted?)"},
      {"a payload that is null", "UPDATE rretl_versions SET payload = NULL WHERE obj = $1 AND ver = 4", 4,
       "database corrupt: rretl store: expected blob, got"},
  };
  for (const Damage& c : cases) {
    const std::string obj = "doc";
    // In the first round the table does not exist and its count is -1, so a DELETE would fail.
    // Later rounds clear the object so that numbering starts again from 1, which the puts below
    // check.
    if (counts()["rretl_versions"] >= 0) sql("DELETE FROM rretl_versions WHERE obj = $1", {Value::text(obj)});
    std::vector<std::string> versions;
    for (int v = 1; v <= 10; ++v) {
      versions.push_back(text_version(v));
      ASSERT_EQ(put(obj, versions.back()), v) << c.name;
    }
    // A case without a statement damages the payload from here, since flipping a byte means
    // reading the blob, changing it and writing it back.
    if (c.statement) {
      sql(c.statement, {Value::text(obj)});
    } else {
      Bytes payload = rows("SELECT payload FROM rretl_versions WHERE obj = 'doc' AND ver = 3")[0][0].as_blob();
      payload.back() ^= 0xFF;
      sql("UPDATE rretl_versions SET payload = $1 WHERE obj = 'doc' AND ver = 3", {Value::blob(payload)});
    }
    auto got = rretl_get_version(*db_, obj, c.ver);
    // The get must fail rather than return altered bytes, and as Corrupt, which sets damage apart
    // from a version that simply does not exist.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().display().starts_with(c.message_start)) << c.name << ": " << got.error().display();
    EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt) << c.name << ": " << got.error().display();
    // The versions above the next anchor never depend on the damage.
    for (int v = 9; v <= 10; ++v) {
      // Version 9 is a delta on 10, so neither of the two reads anything at or below version 8.
      auto ok = rretl_get_version(*db_, obj, v);
      ASSERT_TRUE(ok.ok()) << c.name << " " << v << ": " << ok.error().display();
      EXPECT_EQ(*ok, bytes_of(versions[v - 1]));
    }
  }
}

TEST_F(Versions, FailedWritesLeaveEveryCountAsItWas) {
  for (int v = 1; v <= 3; ++v) put("doc", text_version(v));
  // Version 3 damaged at rest: the rebase of the next put would launder it.
  sql("UPDATE rretl_versions SET content_hash = 'x' WHERE obj = 'doc' AND ver = 3");
  // Taken after the damage and covering all four store tables, the lineage among them, so a
  // refused put may not even leave a row about its own failure.
  const auto before = counts();
  auto refused = rretl_put_version(*db_, "doc", bytes_of(text_version(4)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "database corrupt: version 3 of `doc` does not match its recorded hash \u2014 corruption at rest; rewriting "
            "it as a delta would LAUNDER the corruption and delete the last full copy, so the whole put is refused");
  EXPECT_EQ(counts(), before);
  // The largest version number, reached by SQL: no version can follow it.
  sql("INSERT INTO rretl_versions SELECT obj, 9223372036854775807, payload, content_hash, ts_micros FROM "
      "rretl_versions WHERE obj = 'doc' AND ver = 3");
  // One row went in and one goes out, so the table is back at three rows and `before` still holds.
  // Version 9223372036854775807 is now the highest, and adding one to it would overflow int64.
  sql("DELETE FROM rretl_versions WHERE obj = 'doc' AND ver = 3");
  auto overflow = rretl_put_version(*db_, "doc", bytes_of("next"));
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::Unsupported);
  // Here only the kind and the object's name are pinned down, not the full wording.
  EXPECT_NE(overflow.error().display().find("`doc`"), std::string::npos) << overflow.error().display();
  EXPECT_EQ(counts(), before);
  auto prune_none = rretl_prune_versions(*db_, "nothing", 1);
  ASSERT_FALSE(prune_none.ok());
  EXPECT_EQ(counts(), before);
}

TEST_F(Versions, AForeignTableOfTheNameIsNeverWritten) {
  // The name and the key match the store's own table, but the remaining columns do not, so neither
  // the name nor the key alone may be taken as proof.
  sql("CREATE TABLE rretl_versions (obj text, ver int64, body blob, PRIMARY KEY (obj, ver))");
  const auto before = counts();
  const std::string put_error = rretl_put_version(*db_, "doc", bytes_of("x")).error().display();
  const std::string prune_error = rretl_prune_versions(*db_, "doc", 1).error().display();
  for (const std::string& message : {put_error, prune_error}) {
    EXPECT_NE(message.find("a table named `rretl_versions` already exists"), std::string::npos) << message;
  }
  // The foreign table stays empty and the other tables stay at -1, so the refusal comes before any
  // bookkeeping table is created beside it.
  EXPECT_EQ(counts(), before);
}

TEST_F(Versions, TheCapCountsWhatTheRowHoldsBesideThePayload) {
  // A mapping that commits no memory: the refusal reads none of it.
  const size_t cap = 4294967295ULL - 69 - 3;
  void* p = mmap(nullptr, cap + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto refused = rretl_put_version(*db_, "doc", std::span<const uint8_t>(static_cast<const uint8_t*>(p), cap + 1));
  // Unmapped before the checks, because a failed ASSERT returns from the test at once and would
  // leave the mapping behind.
  munmap(p, cap + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(refused.error().display(), "unsupported: " + std::to_string(cap + 1) + " bytes exceeds the " +
                                           std::to_string(cap) + "-byte envelope cap");
  // The count of -1 shows that the size is checked before the put creates its table.
  EXPECT_EQ(counts()["rretl_versions"], -1);
}

TEST_F(Versions, AHandleOpenedBeforeTheFirstPutSeesItsRows) {
  auto other = second_handle();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(rretl_versions(*other, "doc").ok());  // loads its schema now, without the table
  put("doc", "first");
  // Packing creates the archive tables through the first handle as well, so the other handle's
  // loaded schema is out of date for both halves of the store. Every read below has to notice that
  // and load it again.
  ASSERT_TRUE(rretl_pack_in(*db_, "z", stored_zip({{"a", "alpha"}})).ok());
  auto listed = rretl_versions(*other, "doc");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ(listed->size(), 1u);
  auto archives = rretl_archives(*other);
  ASSERT_TRUE(archives.ok()) << archives.error().display();
  EXPECT_EQ(archives->size(), 1u);
  std::vector<std::string> findings;
  ASSERT_TRUE(rretl_store::fsck_store(*other, findings).ok());
  EXPECT_TRUE(findings.empty());
  auto got = rretl_get_version(*other, "doc", 1);
  ASSERT_TRUE(got.ok()) << got.error().display();
}

TEST_F(Versions, FirstPutsOnTwoHandlesAtOnceBothLand) {
  // The other handle's schema is loaded before the table exists; its put
  // waits for the lock this session holds while the table is created.
  auto other = second_handle();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->list_tables().ok());
  // Holds the writer lock from before the thread starts until the commit, so the other put cannot
  // get in ahead of the CREATE TABLE, whenever the thread happens to run.
  auto held = db_->begin_without_context();
  ASSERT_TRUE(held.ok());
  // A placeholder error, so a put that never ran cannot pass. The thread writes it and the test
  // reads it only after the join.
  Result<int64_t> theirs = EngineError::internal("not run");
  std::thread t([&] { theirs = rretl_put_version(*other, "b", bytes_of("from the other handle")); });
  // The columns and the key are those the store expects, so the waiting put has to accept this
  // table as its own rather than create it again or refuse it.
  ASSERT_TRUE((*held)->query("CREATE TABLE rretl_versions (obj text, ver int64, payload blob, content_hash text, "
                             "ts_micros int64, PRIMARY KEY (obj, ver))",
                             {})
                  .ok());
  ASSERT_TRUE(WriteSession::commit(std::move(*held)).ok());
  t.join();
  ASSERT_TRUE(theirs.ok()) << theirs.error().display();
  // Numbers are counted per object: `a` starts at 1 although `b` already has a version 1.
  EXPECT_EQ(put("a", "mine"), 1);
}

// What the paused Database::begin runs, once: another handle's write.
std::function<void()> g_meanwhile;
[[maybe_unused]] void run_meanwhile() {
  // The function is taken out of the global before it runs. Its own write goes through
  // Database::begin and meets the same pause, and finding the global empty there keeps it from
  // calling itself without end.
  if (auto f = std::exchange(g_meanwhile, nullptr)) f();
}

template <class T>
std::string outcome_of(const Result<T>& r) {
  // Gives the number on success and the message on failure, so one expected string can describe
  // either outcome.
  return r.ok() ? std::to_string(*r) : r.error().display();
}

// Each case lets the other handle write just as this handle's write has reached Database::begin. A
// check of the table's shape made before that point would rest on an empty file, so it has to be
// made, or made again, once the lock is held.
TEST_F(Versions, ShapeChecksSeeWhatAnotherHandleMadeWhileTheWriterLockWasAwaited) {
  const std::string foreign =
      "unsupported: a table named `rretl_versions` already exists but is NOT rretl's bookkeeping table";
  const std::vector<uint8_t> zip = stored_zip({{"a", "alpha"}});
  struct Case {
    std::string name;
    std::function<std::string(Database&)> meanwhile;  // on the other handle; "" when it worked
    std::function<std::string(Database&)> op;
    std::string expected;  // a prefix of the outcome
  };
  auto run_sql = [](std::string_view s) {
    // The text is copied into the closure, because a string_view would refer to the caller's
    // argument, which need not live as long as the stored function.
    return [s = std::string(s)](Database& d) {
      auto r = d.query_without_context(s, {});
      return r.ok() ? "" : r.error().display();
    };
  };
  auto put = [](std::string obj, std::string data) {
    // Captures by value, since `obj` and `data` are parameters that are gone once the lambda has
    // been returned.
    return [=](Database& d) { return outcome_of(rretl_put_version(d, obj, bytes_of(data))); };
  };
  // The expected numbers count the other handle's work: after its put, mine becomes version 2;
  // after its three puts, keeping one deletes 2; after its pack, mine is archive 2. An answer
  // based on the earlier, empty file would be 1 or a refusal to prune.
  const std::vector<Case> cases = {
      {"the table is made",
       run_sql("CREATE TABLE rretl_versions (obj text, ver int64, payload blob, content_hash text, ts_micros int64, "
               "PRIMARY KEY (obj, ver))"),
       put("doc", "mine"), "1"},
      {"a foreign table of the name is made", run_sql("CREATE TABLE rretl_versions (obj text, body blob)"),
       put("doc", "mine"), foreign},
      {"the other puts first", [&](Database& d) { return put("doc", "theirs")(d) == "1" ? "" : "put failed"; },
       put("doc", "mine"), "2"},
      {"the other puts before a prune",
       [&](Database& d) {
         for (const char* v : {"one", "two", "three"}) {
           // The three puts answer "1", "2" and "3", each a single character, so any longer
           // outcome is an error message.
           if (put("doc", v)(d).size() != 1) return "put failed";
         }
         return "";
       },
       [](Database& d) { return outcome_of(rretl_prune_versions(d, "doc", 1)); }, "2"},
      {"the other packs first",
       [&](Database& d) { return outcome_of(rretl_pack_in(d, "theirs", zip)) == "1" ? "" : "pack-in failed"; },
       [&](Database& d) { return outcome_of(rretl_pack_in(d, "mine", zip)); }, "2"},
      {"a foreign archive table is made", run_sql("CREATE TABLE rretl_archives (x integer)"),
       [&](Database& d) { return outcome_of(rretl_pack_in(d, "mine", zip)); },
       "unsupported: a table named `rretl_archives` already exists but is NOT rretl's bookkeeping table"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A file of its own for each case, so tables made in one race are not there at the start of
    // the next.
    const std::string path = dir_.file("race" + std::to_string(i));
    auto mine = testing::open_db(path);
    auto theirs = testing::open_db(path);
    ASSERT_TRUE(mine.ok() && theirs.ok());
    // Both handles have loaded the schema of the empty file.
    ASSERT_TRUE((*mine)->list_tables().ok() && (*theirs)->list_tables().ok());
    bool ran = false;
    std::string meanwhile = "not run";
    g_meanwhile = [&] {
      ran = true;
      meanwhile = c.meanwhile(**theirs);
    };
#ifdef ORVANE_TEST_HOOKS
    // The pause is set only around the operation under test. Opening the handles and loading their
    // schemas must not use up the one run of `meanwhile`.
    set_begin_pause(&run_meanwhile);
#endif
    const std::string got = c.op(**mine);
#ifdef ORVANE_TEST_HOOKS
    set_begin_pause(nullptr);
#endif
    // The closure refers to variables of this round, so it must not outlive them if the operation
    // never reached the pause.
    g_meanwhile = nullptr;
    EXPECT_TRUE(ran) << c.name << ": the write never reached Database::begin (or the build has no ORVANE_TEST_HOOKS)";
    EXPECT_EQ(meanwhile, "") << c.name;
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST_F(Versions, TheAuditSkipsOnlyVersionsPrunedAfterItListedThem) {
  struct Case {
    std::string name, meanwhile;
    std::vector<std::string> findings;
  };
  // In the first case version 3 is the lowest one left, so 1 and 2 lie below it and are taken as
  // pruned. In the second, version 1 is still there, which makes the absent 2 a gap to report. A
  // single finding is expected, so version 1 must not need 2 to be rebuilt.
  const std::vector<Case> cases = {
      {"a prune", "DELETE FROM rretl_versions WHERE obj = 'doc' AND ver <= 2", {}},
      {"a gap above the lowest version",
       "DELETE FROM rretl_versions WHERE obj = 'doc' AND ver = 2",
       {"version 2 of `doc`: unsupported: no version 2 of `doc`"}},
  };
  for (const Case& c : cases) {
    // Dropping the table makes numbering start at 1 again, as the version numbers in the
    // statements require. IF EXISTS covers the first round, before any put.
    sql("DROP TABLE IF EXISTS rretl_versions");
    for (const char* v : {"one", "two", "three"}) put("doc", v);
    bool ran = false;
    // Runs once the audit has its list of versions but has not yet read them all, so the list
    // names rows that are gone when their turn comes.
    g_meanwhile = [&] {
      ran = true;
      auto r = second_handle()->query_without_context(c.meanwhile, {});
      EXPECT_TRUE(r.ok()) << c.meanwhile << ": " << r.error().display();
    };
#ifdef ORVANE_TEST_HOOKS
    rretl_store::set_audit_pause(&run_meanwhile);
#endif
    std::vector<std::string> findings;
    const Status audited = rretl_store::fsck_store(*db_, findings);
#ifdef ORVANE_TEST_HOOKS
    rretl_store::set_audit_pause(nullptr);
#endif
    g_meanwhile = nullptr;
    // Versions that vanish during the audit must not make it fail as a whole; they are either
    // skipped or reported.
    ASSERT_TRUE(audited.ok()) << audited.error().display();
    EXPECT_TRUE(ran) << c.name << ": the audit never listed versions (or the build has no ORVANE_TEST_HOOKS)";
    // Stops the test on a different count, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(findings.size(), c.findings.size()) << c.name << ": " << ::testing::PrintToString(findings);
    for (size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i].substr(0, c.findings[i].size()), c.findings[i]) << c.name << ": " << findings[i];
    }
  }
}

}  // namespace
}  // namespace orvane::store_test

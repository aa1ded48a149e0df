// The consistency audit: findings of maps, orphaned state and the store, in
// order, on small fixtures.
#include <gtest/gtest.h>

#include <string>

#include "database/handle/lib.h"
#include "database/map/map.h"
#include "database/rretl/store.h"
#include "rretl/run_fixture.h"

namespace orvane {
namespace {

class Audit : public rretl_test::RunDb {
 protected:
  // Findings are the successful result, not an error. A failed audit is recorded here and returned
  // as an empty list, so a caller expecting no findings still fails.
  std::vector<std::string> fsck() {
    auto r = rretl_fsck(*db_);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : std::vector<std::string>{};
  }
  // Leaves a map `m` in step, with two rows in `b` and two state rows, the "2 row(s)" of a finding
  // below. No statement here creates `b`; it comes from the map calls.
  void define_and_sync() {
    sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT)", "INSERT INTO a VALUES (1, 'p'), (2, 'q')"});
    ASSERT_TRUE(rretl_map_define_toml(*db_, "[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
                                            "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n")
                    .ok());
    ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  }
};

TEST_F(Audit, MapFindings) {
  EXPECT_TRUE(fsck().empty());
  define_and_sync();
  EXPECT_TRUE(fsck().empty());
  struct Case {
    const char* name;
    std::vector<std::string_view> damage;
    std::string finding;  // a prefix of the only finding
  };
  // In the last case only the key value changes, from 1 to 99; the key reference stored beside it
  // still stands for 1, and the audit compares the two.
  const Case cases[] = {
      {"target dropped", {"DROP TABLE b"}, "map `m`: map sync `m`: the target table `b` is GONE"},
      // Recreated empty: not GONE in words, but refused as a whole pair all the same.
      {"target recreated", {"DROP TABLE b", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT)"},
       "map `m`: map sync `m`: `b` holds no row but the map has sync state for 2 row(s)"},
      {"state row tampered", {"UPDATE rretl_map_state SET k = 99 WHERE k = 1"},
       "map `m`: `b`: a sync-state row's key value Int(99) does not match its recorded key reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's damage; the plain CREATE TABLE in define_and_sync would fail if
    // `a` were still there.
    sql({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state"});
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    define_and_sync();
    for (std::string_view s : c.damage) sql({s});
    const auto found = fsck();
    ASSERT_EQ(found.size(), 1u) << (found.empty() ? "" : found[0]);
    EXPECT_EQ(found[0].substr(0, std::string(c.finding).size()), c.finding) << found[0];
  }
}

TEST_F(Audit, StateOfADroppedMapIsOrphaned) {
  define_and_sync();
  // Overwrites the record directly instead of dropping the map, so the sync state stays behind. A
  // record that cannot be read defines no mapping, hence two findings: the record first, then its
  // orphaned state.
  ASSERT_TRUE(db_->put_system_record("rrmap", "m", "").ok());
  const auto found = fsck();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "map `m`: its stored record cannot be read (database corrupt: map `m`: empty record)");
  EXPECT_EQ(found[1],
            "sync state for map `m` target `b` belongs to no defined mapping \u2014 left over from a dropped or redefined "
            "map; no sync will clean it");
}

TEST_F(Audit, TheStoreIsAuditedWithoutALineageTable) {
  const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(rretl_put_version(*db_, "doc", data).ok());
  // The payload changes behind the store's back, and the missing lineage table must neither fail
  // the audit nor add a finding.
  sql({"UPDATE rretl_versions SET payload = x'00'", "DROP TABLE rretl_lineage"});
  const auto found = fsck();
  ASSERT_EQ(found.size(), 1u);
  // Fifteen characters reach just into the name `doc`, leaving the rest of the wording open.
  EXPECT_EQ(found[0].substr(0, 15), "version 1 of `d");
}

}  // namespace
}  // namespace orvane

// Source records: define, show, drop and list; damaged records; edges
// resolved against the schema; bookkeeping tables of a foreign shape.
#include "database/ingest/ingest.h"
#include "ingest_fixture.h"

namespace orvane {
namespace {

using testing::I;
using testing::IngestDb;
using testing::T;

// The leading comment line shows whether the text is stored as written, and `Orders` differs in
// case from the table the tests create. No policy is named, so the tests using it run under the
// default.
const std::string kSpec =
    "# shop feed\n[source]\nname = \"shop\"\n[[source.edge]]\nname = \"od\"\ntable = \"Orders\"\nstrategy = \"dump\"\n";

TEST(IngestSourceTest, DefineShowDropList) {
  IngestDb db;
  db.exec("CREATE TABLE orders (id int64 PRIMARY KEY, v text)");
  EXPECT_TRUE(ingest_sources(*db)->empty());
  ASSERT_TRUE(ingest_define(*db, kSpec).ok());
  // The text comes back byte for byte, comment included, not rebuilt from the parsed form.
  EXPECT_EQ(*ingest_show(*db, "shop"), kSpec);
  // Resolving takes names from the schema: `Orders` in the text becomes `orders`, and the key
  // column is found from the primary key.
  auto edges = resolve_ingest_edges(*db, *load_ingest_spec(*db, "shop"));
  ASSERT_TRUE(edges.ok());
  EXPECT_EQ((*edges)[0].table, "orders");
  EXPECT_EQ((*edges)[0].key_column, "id");
  // Defining a source already creates this table, still empty, but no `ingest_task`.
  EXPECT_EQ(db.dump("SELECT count(*) FROM ingest_stats"), std::vector<std::string>{"Int(0)"});
  EXPECT_FALSE(has_table(*db->list_tables(), "ingest_task"));
  ASSERT_TRUE(ingest_define(*db, "[source]\nname = \"Zed\"\n[[source.edge]]\nname = \"od\"\ntable = \"orders\"\n"
                                 "strategy = \"dump\"\n")
                  .ok());
  // In byte order, where capitals come before small letters: `Zed` is first although it was
  // defined last.
  EXPECT_EQ(*ingest_sources(*db), (std::vector<std::string>{"Zed", "shop"}));
  EXPECT_EQ(*ingest_drop(*db, "shop"), true);
  // A second drop is no error; false says there was nothing to remove.
  EXPECT_EQ(*ingest_drop(*db, "shop"), false);
  auto gone = ingest_show(*db, "shop");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(), "unsupported: no ingest source `shop`");
}

TEST(IngestSourceTest, ChangedTextStartsObservedStateAfresh) {
  IngestDb db;
  db.exec("CREATE TABLE orders (id int64 PRIMARY KEY, v text)");
  ASSERT_TRUE(ingest_define(*db, kSpec).ok());
  ASSERT_TRUE(ingest_dump(*db, "shop", "orders", {"id"}, {{I(1)}}, 1, 0).ok());
  // Defining the identical text again keeps the state row the dump left behind.
  ASSERT_TRUE(ingest_define(*db, kSpec).ok());
  EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_state")[0][0], I(1));
  // One added newline is enough to count as a change, although it alters nothing in the parsed
  // source.
  ASSERT_TRUE(ingest_define(*db, kSpec + "\n").ok());
  EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_state")[0][0], I(0));
}

TEST(IngestSourceTest, DamagedRecordsAreReportedNeverRepaired) {
  struct Case {
    std::string value;
    std::string error;
  };
  // The first byte of a record is its version, 1 here, and the source text follows. The last case
  // is a sound record stored under `s` whose text names `shop`.
  const Case cases[] = {
      {"", "database corrupt: ingest source `s`: empty record"},
      {"\x02x", "unsupported: ingest source `s` uses record version 2; this build reads 1"},
      {std::string("\x01\xff\xfe", 3), "database corrupt: ingest source `s`: not UTF-8"},
      {"\x01" + kSpec, "database corrupt: ingest record `s` contains a source named `shop`"},
  };
  for (const Case& c : cases) {
    IngestDb db;
    db.exec("CREATE TABLE orders (id int64 PRIMARY KEY, v text)");
    // Written straight into the system records, since `ingest_define` would not produce such
    // values.
    ASSERT_TRUE(db->put_system_record("ingest", "s", c.value).ok());
    auto spec = load_ingest_spec(*db, "s");
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().display(), c.error);
    EXPECT_EQ(*db->get_system_record("ingest", "s"), c.value);
  }
}

TEST(IngestSourceTest, EdgesAreCheckedAgainstTheSchema) {
  IngestDb db;
  // `pair` has a two-column key and is refused. `plain` has no declared key, so its implicit rowid
  // serves as the row identity.
  db.exec("CREATE TABLE pair (a int64, b int64, PRIMARY KEY (a, b))");
  db.exec("CREATE TABLE plain (v text)");
  struct Case {
    std::string table;
    std::string cursor;
    std::string error;
  };
  // The accepted case comes last on purpose: each refused one expects an empty source list, and
  // the receipt after the loop needs the source it defines. It also shows that table and cursor
  // names match in any case.
  const Case cases[] = {
      {"missing", "", "unsupported: ingest `s`: edge `e` fills `missing`, which is not a table"},
      {"pair", "",
       "unsupported: ingest `s`: `pair` has no single row identity (one-column PK or implicit rowid) — composite PKs "
       "are refused, because the external id is what makes a re-read harmless"},
      {"plain", "w", "unsupported: ingest `s`: edge `e` names cursor `w`, which is not a column of `plain`"},
      {"PLAIN", "V", ""},
  };
  for (const Case& c : cases) {
    std::string spec = "[source]\nname = \"s\"\n[[source.edge]]\nname = \"e\"\ntable = \"" + c.table +
                       "\"\nstrategy = \"dump\"\n" + (c.cursor.empty() ? "" : "cursor = \"" + c.cursor + "\"\n");
    auto r = ingest_define(*db, spec);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_TRUE(ingest_sources(*db)->empty());
    }
  }
  // A table with an implicit rowid takes receipts keyed by it.
  auto r = ingest_dump(*db, "s", "plain", {"rowid", "v"}, {{I(5), T("x")}}, 1, 0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(db.dump("SELECT rowid, v FROM plain"), std::vector<std::string>{"Int(5) Text(\"x\")"});
}

TEST(IngestSourceTest, ABookkeepingNameOfAnotherShapeIsNeverWritten) {
  IngestDb db;
  db.exec("CREATE TABLE orders (id int64 PRIMARY KEY, v text)");
  // Has the name of a bookkeeping table but a single column `x`, as a user's own table might.
  db.exec("CREATE TABLE ingest_seen (x int64 PRIMARY KEY)");
  auto r = ingest_define(*db, kSpec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "unsupported: a table named `ingest_seen` already exists but is NOT rretl's bookkeeping table (columns "
            "[\"x\"], expected [\"source\", \"tbl\", \"pk_ref\", \"run_id\"]) — rename or drop it; rretl will not "
            "write into a shape it does not own");
  // The refusal must leave nothing half done: neither the source record nor the other bookkeeping
  // tables exist afterwards.
  EXPECT_TRUE(ingest_sources(*db)->empty());
  EXPECT_FALSE(has_table(*db->list_tables(), "ingest_stats"));
}

TEST(IngestSourceTest, ConflictsAndResolve) {
  IngestDb db;
  // No source was ever defined here. Listing conflicts and clearing them must cope with the
  // missing table, giving an empty list and a count of 0, and must not create it.
  EXPECT_TRUE(ingest_conflicts(*db, "shop")->empty());
  EXPECT_EQ(*ingest_resolve(*db, "shop", "local"), 0);
  EXPECT_FALSE(has_table(*db->list_tables(), "ingest_conflicts"));
  // The word is matched exactly: `Local` is refused, unlike table and edge names, where case is
  // ignored.
  for (const char* take : {"source", "Local", ""}) {
    auto r = ingest_resolve(*db, "shop", take);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "unsupported: ingest resolve: `" + std::string(take) +
                                       "` is not offered. `local` clears the records (the local rows already stand). "
                                       "To take the source's version, run a dump with policy `source` — replaying it "
                                       "means fetching it, and that is a call");
  }
}

}  // namespace
}  // namespace orvane

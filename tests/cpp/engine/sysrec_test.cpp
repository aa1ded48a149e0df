// System records on the write transaction, dirty-page statistics, and the
// row and index keys of the catalog's trees.
#include <gtest/gtest.h>

#include "engine/spine_fixture.h"

namespace orvane {
namespace {

using spine_test::open_engine;
using spine_test::TempDir;
using namespace std::string_literals;

// One transaction commits the records, a second changes them and aborts, and a third must see the
// committed values again.
TEST(SystemRecords, PutGetDeleteScanAndAbort) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "wal");
  ASSERT_OK(e);
  const std::string big(5000, 'v');  // an overflow chain
  {
    auto t = (*e)->begin_write();
    ASSERT_OK(t);
    // The s suffix keeps the bytes after an embedded zero, which a plain literal would lose. "cd"
    // and "cdc\x01" sort just outside the scanned group, so a bound that is off by one entry
    // shows.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"cdc\0control"s, "c"}, {"cdc\0t/1"s, "d1"}, {"cdc\0t/2"s, big}, {"cdc\x01"s, "after"},
             {"cd"s, "before"}, {"model\0current"s, "m"}}) {
      ASSERT_OK((*t)->system_record_put(k, v));
    }
    auto got = (*t)->system_record_get("cdc\0t/2"s);
    ASSERT_OK(got);
    EXPECT_EQ(*got, std::optional<std::string>(big));
    ASSERT_OK((*t)->commit());
  }
  auto t = (*e)->begin_write();
  ASSERT_OK(t);
  // The upper bound is exclusive: "cdc\x01" is a stored key and must not appear. This pair of
  // bounds covers the keys that begin with "cdc" and a zero byte.
  auto scan = (*t)->system_record_scan("cdc\0"s, "cdc\x01"s);
  ASSERT_OK(scan);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"cdc\0control"s, "c"}, {"cdc\0t/1"s, "d1"}, {"cdc\0t/2"s, big}};
  EXPECT_EQ(*scan, want);
  // A range whose start lies after its end is an empty result, not an error.
  auto empty = (*t)->system_record_scan("z", "a");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string key;
    bool removed;
  };
  // The same key is deleted twice: the second call answers false, as for a key that never existed,
  // and neither is an error.
  const Case deletes[] = {{"cdc\0t/1"s, true}, {"cdc\0t/1"s, false}, {"nope", false}};
  const uint64_t root = (*t)->catalog_root();
  for (const Case& c : deletes) {
    auto r = (*t)->system_record_delete(c.key);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.removed);
  }
  // The moved root shows that the deletes changed the catalog tree of this transaction, which
  // gives the abort below something to undo.
  EXPECT_NE((*t)->catalog_root(), root);
  ASSERT_OK((*t)->system_record_put("model\0current"s, "replaced"));
  EXPECT_EQ(*(*t)->system_record_get("model\0current"s), std::optional<std::string>("replaced"));
  (*t)->abort();

  auto again = (*e)->begin_write();
  ASSERT_OK(again);
  EXPECT_EQ(*(*again)->system_record_get("model\0current"s), std::optional<std::string>("m"));
  EXPECT_EQ(*(*again)->system_record_get("cdc\0t/1"s), std::optional<std::string>("d1"));
  // Keys live under 0x02 in the catalog, after the tree entries.
  ReadSnapshot snap = std::move((*e)->begin_read()).value();
  // Reads the tree directly, past the system record calls, to pin the stored form of the key. A
  // hex escape takes in every hex digit that follows, so a name starting with a to f would need
  // the literal split after the prefix.
  auto raw = btree::get_snap(snap.space(), snap.catalog_root(), "\x02model\0current"s);
  ASSERT_OK(raw);
  EXPECT_EQ(*raw, std::optional<std::string>("m"));
}

// Replace must hand back the whole former value, even one held in an overflow chain, and must see
// writes of its own transaction.
TEST(SystemRecords, ReplaceAnswersTheRecordItReplaced) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "wal");
  ASSERT_OK(e);
  const std::string big(5000, 'v');  // an overflow chain
  {
    auto t = (*e)->begin_write();
    ASSERT_OK(t);
    ASSERT_OK((*t)->system_record_put("small", "s1"));
    ASSERT_OK((*t)->system_record_put("big", big));
    ASSERT_OK((*t)->commit());
  }
  struct Case {
    std::string key;
    std::string value;
    std::optional<std::string> old;
  };
  // The order matters, as each old value of "small" is the one written before: s1, s2, big, s3.
  // That takes the record from a short value to a chain and back.
  const Case cases[] = {
      {"new", "n1", std::nullopt},
      {"small", "s2", "s1"},
      {"big", "b", big},
      {"small", big, "s2"},  // its own earlier write in this transaction
      {"small", "s3", big},
  };
  auto t = (*e)->begin_write();
  ASSERT_OK(t);
  for (const Case& c : cases) {
    auto old = (*t)->system_record_replace(c.key, c.value);
    ASSERT_OK(old);
    EXPECT_EQ(*old, c.old) << c.key;
    EXPECT_EQ(*(*t)->system_record_get(c.key), std::optional<std::string>(c.value)) << c.key;
  }
  ASSERT_OK((*t)->commit());
  // Only the last value of each key may remain after the commit.
  auto again = (*e)->begin_write();
  ASSERT_OK(again);
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"new", "n1"}, {"small", "s3"}, {"big", "b"}}) {
    EXPECT_EQ(*(*again)->system_record_get(k), std::optional<std::string>(v)) << k;
  }
}

// The prefix byte of system records counts towards the tree's key, so a name of 975 bytes makes a
// key of 976, the longest accepted.
TEST(SystemRecords, KeyLengthLimitOfTheTree) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto t = (*e)->begin_write();
  ASSERT_OK(t);
  ASSERT_OK((*t)->system_record_put(std::string(975, 'k'), "ok"));
  // The refused put must leave the root where it was, so this is taken after the put that
  // succeeds.
  const uint64_t root = (*t)->catalog_root();
  auto too_long = (*t)->system_record_put(std::string(976, 'k'), "no");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ((*t)->catalog_root(), root);
}

// The statistics are the number of pages and the number of unbroken runs, whatever order the pages
// were added in. 47, 43, 44, 45, 49 gives five pages in three runs: 43 to 45, 47 and 49.
TEST(SystemRecords, DirtyPageRuns) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  struct Case {
    std::vector<uint64_t> pages;
    std::pair<uint64_t, uint64_t> stats;
  };
  const Case cases[] = {{{}, {0, 0}}, {{40}, {1, 1}}, {{47, 43, 44, 45, 49}, {5, 3}}, {{50, 51, 52}, {3, 1}}};
  for (const Case& c : cases) {
    // A new transaction for each case starts with no dirty pages, as the empty case shows, so the
    // counts come from the numbers added here alone.
    auto t = (*e)->begin_write();
    ASSERT_OK(t);
    for (uint64_t p : c.pages) (*t)->add_dirty(p);
    EXPECT_EQ((*t)->dirty_page_stats(), c.stats);
    (*t)->abort();
  }
}

TEST(CatalogKeys, IndexKeyOfRow) {
  const ValueList row = {Value::integer(7), Value::text("Ab"), Value::null(), Value::real(2.0)};
  // These bytes needn't be a real key: they are appended as they stand.
  const Bytes pk = {0xAA, 0xBB};
  // Builds the expected key by joining the encoded parts in order, all under one collation.
  auto plain = [](std::initializer_list<Value> vs, Collation c = Collation::Binary) {
    Bytes out;
    for (const Value& v : vs) EXPECT_TRUE(keycode::encode_collated_value(out, v, c).ok());
    return out;
  };
  Bytes with_pk = plain({Value::text("Ab")});
  with_pk.insert(with_pk.end(), pk.begin(), pk.end());
  Bytes nocase = plain({Value::text("Ab")}, Collation::NoCase);
  Bytes group;
  // In class form the real 2.0 and the integer 2 must give the same bytes, so that equal numbers
  // of different types meet in an index.
  ASSERT_TRUE(keycode::encode_group_value(group, Value::real(2.0), Collation::Binary).ok());
  Bytes group_int;
  ASSERT_TRUE(keycode::encode_group_value(group_int, Value::integer(2), Collation::Binary).ok());
  EXPECT_EQ(group, group_int);  // the class form of an `any` part

  struct Case {
    const char* what;
    bool unique;
    std::vector<uint16_t> columns;
    std::vector<keycode::KeyPartSpec> spec;
    std::optional<Bytes> key;
  };
  // A NULL in one part suppresses the entry even when the other part has a value, so such rows
  // can't collide in a unique index. Parts beyond the end of the spec are encoded as plain binary.
  const std::vector<Case> cases = {
      {"non-unique appends the primary key", false, {1}, {}, with_pk},
      {"unique is the parts alone", true, {1}, {}, plain({Value::text("Ab")})},
      {"a NULL part gives no entry", true, {1, 2}, {}, std::nullopt},
      {"collation of the key part", true, {1}, {{false, Collation::NoCase}}, nocase},
      {"any part in class form", true, {3}, {{true, Collation::Binary}}, group},
      {"spec shorter than the parts", true, {0, 1}, {{false, Collation::Binary}},
       plain({Value::integer(7), Value::text("Ab")})},
  };
  for (const Case& c : cases) {
    auto got = index_key_of_row(c.unique, c.columns, row, pk, c.spec);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.key) << c.what;
  }
  // The row has four values, so column 9 must come back as an error instead of a read past the
  // end.
  auto beyond = index_key_of_row(true, std::vector<uint16_t>{9}, row, pk, {});
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind(), ErrorKind::Internal);
}

// Only the id of the "items" row enters the key; its other values play no part.
TEST(CatalogKeys, PrimaryKeyOfRowAndScanLabel) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto bundle = (*e)->bundle();
  const ValueList row = {Value::integer(-3), Value::text("x"), Value::real(1.5)};
  auto key = primary_key_of_row(*bundle, 0, row);
  ASSERT_OK(key);
  Bytes want;
  ASSERT_TRUE(keycode::encode_index_key(want, std::vector<Value>{Value::integer(-3)}, {}).ok());
  EXPECT_EQ(*key, want);
  // The schema has two tables. An unknown id is an error for a key, while the scan label falls
  // back to the bare number.
  auto unknown = primary_key_of_row(*bundle, 5, row);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no table id 5");
  EXPECT_EQ(table_scan_label(bundle->schema.tables, 1), "scan of table \"notes\"");
  EXPECT_EQ(table_scan_label(bundle->schema.tables, 9), "scan of table #9");
}

}  // namespace
}  // namespace orvane

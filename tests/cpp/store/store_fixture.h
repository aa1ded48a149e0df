// A small database for the content-store tests: SQL helpers, row counts of
// every table the store writes, and zip files of stored members built by
// hand.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/session.h"
#include "database/rretl/store.h"
#include "handle/handle_fixture.h"
#include "types/bytes.h"

namespace orvane::store_test {

using orvane::testing::TempDir;

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A zip of stored (method 0) members with zero CRCs: the store never reads
// them.
inline std::vector<uint8_t> stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  // Local headers with their data collect in `file` and the matching directory entries in
  // `central`. The directory can only be appended once the last member is in place, and the end
  // record follows it.
  std::string file, central;
  for (const auto& [name, data] : members) {
    // Taken before the header is appended, so it points at the header's first byte. With a.txt
    // holding "alpha alpha", the second member starts at 30 + 5 + 11 = 46.
    const auto offset = static_cast<uint32_t>(file.size());
    append_le32(file, 0x04034b50);
    append_le16(file, 10);
    append_le16(file, 0);
    append_le16(file, 0);
    append_le32(file, 0);
    append_le32(file, 0);
    // Compressed and uncompressed size are the same number, since a stored member is not
    // compressed.
    append_le32(file, static_cast<uint32_t>(data.size()));
    append_le32(file, static_cast<uint32_t>(data.size()));
    append_le16(file, static_cast<uint16_t>(name.size()));
    append_le16(file, 0);
    file += name;
    file += data;
    append_le32(central, 0x02014b50);
    append_le16(central, 20);
    append_le16(central, 10);
    append_le16(central, 0);
    append_le16(central, 0);
    append_le32(central, 0);
    append_le32(central, 0);
    append_le32(central, static_cast<uint32_t>(data.size()));
    append_le32(central, static_cast<uint32_t>(data.size()));
    append_le16(central, static_cast<uint16_t>(name.size()));
    append_le16(central, 0);
    append_le16(central, 0);
    append_le16(central, 0);
    append_le16(central, 0);
    append_le32(central, 0);
    append_le32(central, offset);
    central += name;
  }
  // Has to be read before the directory is appended, because the end record needs the place where
  // the directory starts, not where it ends.
  const auto cd_start = static_cast<uint32_t>(file.size());
  file += central;
  append_le32(file, 0x06054b50);
  append_le16(file, 0);
  append_le16(file, 0);
  // The entry count appears twice, for this disk and for the whole archive; in a single-file zip
  // the two are equal.
  append_le16(file, static_cast<uint16_t>(members.size()));
  append_le16(file, static_cast<uint16_t>(members.size()));
  append_le32(file, static_cast<uint32_t>(central.size()));
  append_le32(file, cd_start);
  append_le16(file, 0);
  return bytes_of(file);
}

class StoreDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_db(dir_.file("db"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = std::move(opened).value();
  }


 public:
  // Opens the same file again as a separate handle, to show what one handle sees of another's
  // writes. A failed open gives null, so callers check before use.
  std::shared_ptr<Database> second_handle() {
    auto opened = testing::open_db(dir_.file("db"));
    EXPECT_TRUE(opened.ok()) << opened.error().display();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // A failed ASSERT here leaves only this helper; the test is marked as failed but carries on with
  // its next statement.
  void sql(std::string_view statement, std::vector<Value> params = {}) {
    auto r = db_->query_without_context(statement, params);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error().display();
  }

  // A failed query is recorded and gives no rows, so callers that index [0][0] depend on the
  // statement having worked and matched something.
  Rows rows(std::string_view select, std::vector<Value> params = {}) {
    auto r = db_->query_without_context(select, params);
    EXPECT_TRUE(r.ok()) << select << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value().rows : Rows{};
  }

  // Rows of every store table that exists, by name; absent tables are -1.
  std::map<std::string, int64_t> counts() {
    std::map<std::string, int64_t> out;
    auto tables = db_->list_tables();
    EXPECT_TRUE(tables.ok());
    for (const char* name : {"rretl_versions", "rretl_archives", "rretl_archive_members", "rretl_lineage"}) {
      // Set before the search, so an absent table stays at -1 and differs from an existing empty
      // one, which counts 0.
      out[name] = -1;
      for (const auto& t : *tables) {
        if (t.first == name) out[name] = rows("SELECT count(*) FROM " + std::string(name))[0][0].as_int();
      }
    }
    return out;
  }

  int64_t put(std::string_view obj, std::string_view data) {
    auto r = rretl_put_version(*db_, obj, bytes_of(data));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : -1;
  }

  // Declared before the handle and therefore destroyed after it, so the database is let go before
  // its directory is removed.
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

// `n` bytes of slowly varying text: version `v` differs from v - 1 in a few
// places, so deltas between neighbours are small.
inline std::string text_version(int v, size_t n = 4000) {
  std::string s(n, ' ');
  // The seed is fixed, so the same `v` and `n` give the same bytes in every call. Tests rely on
  // this to rebuild the expected content instead of keeping it.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top five bits give 0 to 31, and the remainder by 26 brings that into 'a' to 'z'.
    c = static_cast<char>('a' + (x >> 59) % 26);
  }
  // Version v repeats all the edits of v - 1 and adds one. Edit 1 puts 'B' at 131 and edit 2 'C'
  // at 262; at 4000 bytes, edit 31 wraps round to 61. Upper case over lower case makes each a real
  // change.
  for (int k = 1; k <= v; ++k) s[(static_cast<size_t>(k) * 131) % n] = static_cast<char>('A' + k % 26);
  return s;
}

}  // namespace orvane::store_test

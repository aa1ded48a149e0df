// Archives in the store and the audit over versions and archives.
#include "rretl/huge_zeros.h"
#include "store_fixture.h"

namespace orvane::store_test {
namespace {

using Archives = StoreDb;

// Damage is no failure of the audit: fsck_store returns ok and puts what it found into the list. A
// file without any store tables passes as well and adds nothing.
TEST_F(Archives, TheAuditReportsVersionsThenArchivesAndNothingOnAFreshFile) {
  std::vector<std::string> findings;
  ASSERT_TRUE(rretl_store::fsck_store(*db_, findings).ok());
  EXPECT_TRUE(findings.empty());
  for (int v = 1; v <= 5; ++v) put("doc", text_version(v));
  const auto zip = stored_zip({{"a.txt", "alpha alpha"}, {"b.txt", "beta"}});
  ASSERT_EQ(*rretl_pack_in(*db_, "one", zip), 1);
  ASSERT_EQ(*rretl_pack_in(*db_, "two", zip), 2);
  Bytes payload = rows("SELECT payload FROM rretl_versions WHERE obj = 'doc' AND ver = 3")[0][0].as_blob();
  // Of five versions only the newest is whole, so version 3 is a delta. One flipped bit spoils it,
  // while 4 and 5, which lie above it in the chain, stay readable.
  payload.back() ^= 0x01;
  sql("UPDATE rretl_versions SET payload = $1 WHERE obj = 'doc' AND ver = 3", {Value::blob(payload)});
  sql("DELETE FROM rretl_archive_members WHERE archive_id = 2 AND member_no = 1");
  ASSERT_TRUE(rretl_store::fsck_store(*db_, findings).ok());
  // Versions 1 and 2 are rebuilt through version 3's delta.
  ASSERT_EQ(findings.size(), 4u);
  for (int v = 1; v <= 3; ++v) {
    EXPECT_TRUE(findings[v - 1].starts_with("version " + std::to_string(v) + " of `doc`: database corrupt: "))
        << findings[v - 1];
  }
  EXPECT_EQ(findings[3],
            "archive 2: database corrupt: archive 2: member 1's data row is MISSING \u2014 the archive cannot be "
            "reconstructed");
  // Both archives were packed from the same bytes, yet the row missing from archive 2 must not
  // touch archive 1, which still comes out byte for byte.
  auto first = rretl_pack_out(*db_, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, zip);
}

TEST_F(Archives, RefusedFilesLeaveNoTablesAndNoRows) {
  // On a fresh file each count is -1, meaning no table. Comparing with this after a refusal
  // therefore also catches a table created and left empty.
  const auto before = counts();
  HugeZeros huge;
  ASSERT_NE(huge.p, MAP_FAILED);
  struct Case {
    const char* name;
    std::span<const uint8_t> data;
    ErrorKind kind;
  };
  const auto junk = bytes_of(std::string(100, 'j'));
  const Case cases[] = {
      {"not a zip", junk, ErrorKind::Unsupported},
      {"four GiB", huge.span(), ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    auto r = rretl_pack_in(*db_, "x", c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    EXPECT_EQ(counts(), before) << c.name;
  }
  // A zip without members is just its 22-byte end record. It is valid and gets stored, with zero
  // members and a hash like any other.
  auto empty = rretl_pack_in(*db_, "empty", stored_zip({}));
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  auto listed = rretl_archives(*db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].members, 0);
  EXPECT_EQ((*listed)[0].content_hash, rretl_store::content_hash(stored_zip({})));
}

}  // namespace
}  // namespace orvane::store_test

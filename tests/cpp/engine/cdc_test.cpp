// Change capture: control-record and dirty-entry bytes, and the entries the
// row writes leave.
#include <xxhash.h>

#include <map>

#include "row_fixture.h"

namespace orvane::rowtest {
namespace {

Bytes hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(Cdc, ControlRecordBytes) {
  CdcControlRecord rec;
  rec.version = 1;
  rec.captured = TableSet{3, 7};
  // The version takes 8 bytes, low byte first, then each table set is a 2-byte count followed by
  // 4-byte ids. Here that is 8 + 2 + 4 + 4 for the set {3, 7} and 2 for the empty second set, 20
  // bytes in all.
  const Bytes want = hex({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0});
  EXPECT_EQ(cdc::encode_control(rec), want);
  ASSERT_OK_AND_ASSIGN(auto back, cdc::decode_control(want));
  EXPECT_EQ(back, rec);
  // Fills both sets, and uses 4095, the largest id allowed; 4096 is refused below.
  CdcControlRecord both{9, TableSet{1}, TableSet{2, 4095}};
  ASSERT_OK_AND_ASSIGN(auto both_back, cdc::decode_control(cdc::encode_control(both)));
  EXPECT_EQ(both_back, both);

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  Bytes trailing = want;
  trailing.push_back(0);
  // Each input stops at a different check. Seven bytes are too few for the version, eight leave no
  // room for a set, the id bytes 0, 0x10, 0, 0 read as 4096, and the pair 5, 5 shows that a
  // repeated id counts as not ascending.
  const Case cases[] = {
      {"short", hex({1, 0, 0, 0, 0, 0, 0}), "database corrupt: truncated cdc control record"},
      {"trailing byte", trailing, "database corrupt: cdc control record has 1 trailing bytes"},
      {"no sets", hex({1, 0, 0, 0, 0, 0, 0, 0}), "database corrupt: truncated table set"},
      {"id out of range", hex({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 0, 0}),
       "database corrupt: table id 4096 out of range"},
      {"not ascending", hex({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 5, 0, 0, 0, 5, 0, 0, 0, 0, 0}),
       "database corrupt: table set ids must be strictly ascending"},
  };
  for (const Case& c : cases) {
    auto r = cdc::decode_control(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // Every truncation of a valid record is an error, never a crash; a flipped
  // byte either decodes to a well-formed record or is refused.
  for (size_t n = 0; n < want.size(); ++n) {
    EXPECT_FALSE(cdc::decode_control(std::span<const uint8_t>(want.data(), n)).ok()) << n;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes b = want;
      b[i] ^= flip;
      auto r = cdc::decode_control(b);
      // A record that is accepted must encode back to the very same bytes, so no two byte strings
      // stand for one record. Flipping the lowest bit of byte 0, for example, gives version 0,
      // which is valid and round-trips.
      if (r.ok()) { EXPECT_EQ(cdc::encode_control(*r), b) << i; }
    }
  }
}

TEST(Cdc, DirtyEntryBytes) {
  CdcDirtyEntry e{CdcOp::Delete, 0x0102030405060708ull, 0x1112131415161718ull, hex({0xAA, 0xBB})};
  // One byte for the operation, 8 for the epoch and 8 for the time, both high byte first, then the
  // primary key up to the end. The key has no length field, so anything after byte 17 belongs to
  // it.
  const Bytes want = hex({2, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xAA, 0xBB});
  Bytes got;
  cdc::encode_dirty_entry_into(got, e.op, e.epoch, e.time_us, e.primary_key);
  EXPECT_EQ(got, want);
  ASSERT_OK_AND_ASSIGN(auto back, cdc::decode_dirty_entry(want));
  EXPECT_EQ(back, e);
  // Read in place, the key is the entry's own tail, not a copy.
  ASSERT_OK_AND_ASSIGN(auto seen, cdc::view_dirty_entry(want));
  EXPECT_EQ(seen.op, e.op);
  EXPECT_EQ(seen.epoch, e.epoch);
  EXPECT_EQ(seen.time_us, e.time_us);
  EXPECT_EQ(seen.primary_key.data(), want.data() + 17);
  EXPECT_EQ(seen.primary_key.size(), 2u);
  // Seventeen bytes are just the fixed part, which is accepted with an empty key; one byte less is
  // refused below.
  ASSERT_OK_AND_ASSIGN(auto empty_pk, cdc::decode_dirty_entry(std::span<const uint8_t>(want.data(), 17)));
  EXPECT_TRUE(empty_pk.primary_key.empty());

  Bytes bad_op = want;
  bad_op[0] = 3;
  expect_error(cdc::decode_dirty_entry(std::span<const uint8_t>(want.data(), 16)), ErrorKind::Corrupt,
               "database corrupt: cdc dirty entry is 16 bytes (need >= 17)");
  expect_error(cdc::decode_dirty_entry(bad_op), ErrorKind::Corrupt, "database corrupt: bad cdc dirty op 3");
}

TEST(Cdc, KeyDigest) {
  const Bytes pk = hex({1, 0x80, 0, 0, 0, 0, 0, 0, 5});
  const Bytes key = cdc::key_digest(0x01020304, pk);
  // 26 bytes are a 6-byte prefix, a 4-byte table id with the high byte first, and a 16-byte hash.
  ASSERT_EQ(key.size(), 26u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 10), hex({'c', 'd', 'c', 0, 'd', '/', 1, 2, 3, 4}));
  // The hash is the canonical (big-endian) form of XXH3-128 of the key alone.
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, XXH3_128bits(pk.data(), pk.size()));
  EXPECT_EQ(Bytes(key.begin() + 10, key.end()), Bytes(canon.digest, canon.digest + 16));
  // The hash does not cover the table id, so the same primary key in table 9 ends in the same 16
  // bytes. Only the id in front keeps the two entries apart.
  const Bytes other = cdc::key_digest(9, pk);
  EXPECT_EQ(Bytes(key.begin() + 10, key.end()), Bytes(other.begin() + 10, other.end()));
  EXPECT_NE(key, other);
}

class CdcWrites : public ::testing::Test {
 protected:
  CdcWrites() : db({table("cap", {col("id"), col("v", ColumnType::Text, true)}),
                    table("free", {col("id"), col("v", ColumnType::Text, true)})}) {
    MemTxn txn(db);
    // Captures table 0 and leaves table 1 out, so a test can write to both and see entries from
    // the first alone. The record is committed before the test body runs, so its transactions find
    // it.
    CdcControlRecord ctl{1, TableSet{0}, {}};
    EXPECT_TRUE(txn.system_record_put(cdc::kControlKey, view(cdc::encode_control(ctl))).ok());
    EXPECT_TRUE(txn.commit().ok());
  }

  std::vector<std::pair<std::string, CdcDirtyEntry>> entries() {
    auto r = db.reader();
    // The character '0' directly follows '/', so this end bound takes in the keys that start with
    // the dirty prefix and stops right after them. The length 6 is given because the zero byte
    // inside would otherwise end the string early.
    auto all = r->system_record_scan(std::string(cdc::kDirtyPrefix), std::string("cdc\0d0", 6));
    EXPECT_TRUE(all.ok());
    std::vector<std::pair<std::string, CdcDirtyEntry>> out;
    for (auto& [k, v] : *all) {
      auto e = cdc::decode_dirty_entry(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
      EXPECT_TRUE(e.ok());
      out.emplace_back(k, *e);
    }
    return out;
  }

  MemDb db;
};

TEST_F(CdcWrites, OneEntryPerRowHoldingItsLatestWrite) {
  const uint64_t before = cdc::now_micros();
  {
    MemTxn txn(db);
    // Three writes to row 1 leave one entry, a Delete, because the last write wins. Row 2 adds an
    // Upsert and the write to table 1 adds nothing, which makes two entries.
    ASSERT_OK(insert_row(txn, 0, ValueList{I(1), T("a")}));
    ASSERT_OK(update_row(txn, 0, ValueList{I(1), T("b")}));
    const Value k[] = {I(1)};
    ASSERT_OK(delete_row(txn, 0, k));
    ASSERT_OK(insert_row(txn, 0, ValueList{I(2), T("x")}));
    ASSERT_OK(insert_row(txn, 1, ValueList{I(1), T("not captured")}));
    ASSERT_OK(txn.commit());
  }
  auto first = entries();
  ASSERT_EQ(first.size(), 2u);
  const Bytes pk1 = db.bundle->encode_primary_key(0, ValueList{I(1)}).value();
  const Bytes pk2 = db.bundle->encode_primary_key(0, ValueList{I(2)}).value();
  for (const auto& [k, e] : first) {
    const bool is1 = e.primary_key == pk1;
    EXPECT_EQ(view(cdc::key_digest(0, e.primary_key)), k);
    EXPECT_EQ(e.op, is1 ? CdcOp::Delete : CdcOp::Upsert);
    EXPECT_EQ(e.epoch, db.meta.epoch);  // begin epoch + 1 = the committed epoch
    EXPECT_GE(e.time_us, before);
    EXPECT_LE(e.time_us, cdc::now_micros());
    EXPECT_TRUE(is1 || e.primary_key == pk2);
  }
  // A later transaction writing row 2 replaces its entry with its own epoch;
  // writes with capture off leave nothing.
  {
    MemTxn txn(db);
    ASSERT_OK(update_row(txn, 0, ValueList{I(2), T("y")}));
    ASSERT_OK(txn.commit());
  }
  {
    MemTxn txn(db);
    // Capture is switched off before the insert, as the entries are left by the row writes
    // themselves.
    txn.capture = false;
    ASSERT_OK(insert_row(txn, 0, ValueList{I(3), T("quiet")}));
    ASSERT_OK(txn.commit());
  }
  auto second = entries();
  ASSERT_EQ(second.size(), 2u);
  for (const auto& [k, e] : second) {
    // The quiet commit raised the epoch once more without leaving an entry, so the entry of row 2
    // lies one epoch behind the current one.
    if (e.primary_key == pk2) { EXPECT_EQ(e.epoch, db.meta.epoch - 1); }
  }
}

// Every dirty entry has exactly one sequence entry: same value, keyed by its
// table, epoch and digest; a rewrite in a later transaction moves it.
TEST_F(CdcWrites, SequenceEntriesFollowTheDirtyEntries) {
  auto seq_entries = [&] {
    auto r = db.reader();
    auto all = r->system_record_scan(std::string(cdc::kSeqPrefix), std::string("cdc\0q0", 6));
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<std::pair<std::string, std::string>>{};
  };
  // Builds the sequence entry each dirty entry calls for and compares. Equal sizes, together with
  // finding each stored key among the wanted ones, rule out both missing and stray entries.
  auto check = [&] {
    auto dirty = entries();
    auto seqs = seq_entries();
    ASSERT_EQ(seqs.size(), dirty.size());
    std::map<std::string, std::string> want;
    for (const auto& [k, e] : dirty) {
      const Bytes dk(k.begin(), k.end());
      Bytes seq, value;
      cdc::seq_key_into(seq, dk, e.epoch);
      cdc::encode_dirty_entry_into(value, e.op, e.epoch, e.time_us, e.primary_key);
      want[view(seq)] = view(value);
    }
    for (const auto& [k, v] : seqs) {
      ASSERT_TRUE(want.count(k)) << "a sequence entry without its dirty entry";
      EXPECT_EQ(want[k], v);
      EXPECT_EQ(k.size(), cdc::kSeqKeyLen);
    }
  };
  struct Step {
    const char* what;
    std::vector<int64_t> upserts;
    std::vector<int64_t> deletes;
    size_t entries;
  };
  // The steps run on one database, so the counts build on each other. Rewriting or deleting a row
  // reuses its entry and keeps the count at 2; only the new row 3 raises it.
  const Step steps[] = {
      {"two rows", {1, 2}, {}, 2},
      {"rewrite one in a later transaction", {2}, {}, 2},
      {"rewrite twice in one transaction", {1, 1}, {}, 2},
      {"delete one", {}, {1}, 2},
      {"a third row", {3}, {}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    MemTxn txn(db);
    for (int64_t id : s.upserts) {
      // update_row reports whether the row existed, and the insert follows only when it did not,
      // so a step can name new and old ids alike.
      ASSERT_OK_AND_ASSIGN(bool had, update_row(txn, 0, ValueList{I(id), T("v")}));
      if (!had) ASSERT_OK(insert_row(txn, 0, ValueList{I(id), T("v")}));
    }
    for (int64_t id : s.deletes) {
      const Value k[] = {I(id)};
      ASSERT_OK(delete_row(txn, 0, k));
    }
    ASSERT_OK(txn.commit());
    check();
    EXPECT_EQ(seq_entries().size(), s.entries);
  }
  // The range from an epoch onwards holds exactly the rows written since.
  auto r = db.reader();
  // The last step wrote only row 3, so a scan starting at the current epoch finds one entry; those
  // of rows 1 and 2 carry lower epochs and sort before the start.
  ASSERT_OK_AND_ASSIGN(auto recent, r->system_record_scan(cdc::seq_scan_start(0, db.meta.epoch),
                                                          cdc::seq_scan_end(0)));
  EXPECT_EQ(recent.size(), 1u);
}

TEST_F(CdcWrites, RawWritesRecordOnlyRealChanges) {
  MemTxn txn(db);
  const std::string key = view(db.bundle->encode_primary_key(0, ValueList{I(5)}).value());
  // Deleting a missing key is not an error; it answers false, and so does inserting a key that
  // exists. In both cases the write counter must stay where it was.
  ASSERT_OK_AND_ASSIGN(bool missing, delete_raw(txn, 0, key));
  EXPECT_FALSE(missing);
  EXPECT_EQ(txn.sysrec_writes, 0) << "a failed delete_raw records nothing";
  ASSERT_OK(insert_raw(txn, 0, key, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 17)));
  EXPECT_EQ(txn.sysrec_writes, 2) << "the dirty entry and its sequence entry";
  ASSERT_OK_AND_ASSIGN(bool again, insert_raw(txn, 0, key, "x"));
  EXPECT_FALSE(again);
  EXPECT_EQ(txn.sysrec_writes, 2) << "an existing key records nothing";
}

TEST_F(CdcWrites, CorruptControlRecordFailsEveryWrite) {
  MemTxn txn(db);
  ASSERT_OK(txn.system_record_put(cdc::kControlKey, "bad"));
  // The write goes to table 1, which is not captured, and fails all the same: the record must be
  // decoded before anyone can tell which tables are captured. Its three bytes are too short for
  // the 8-byte version.
  expect_error(insert_row(txn, 1, ValueList{I(1), N()}), ErrorKind::Corrupt,
               "database corrupt: truncated cdc control record");
  EXPECT_FALSE(txn.state().cdc_control.has_value()) << "a failed load is not cached";
}

}  // namespace
}  // namespace orvane::rowtest

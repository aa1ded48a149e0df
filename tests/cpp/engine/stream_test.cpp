// Streaming insert and the segment-watermark upkeep of row writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "row_fixture.h"
#include "types/keycode.h"

namespace orvane::rowtest {
namespace stream_test {

// The threshold applies to the whole encoded row, so a test that wants a row of N bytes streams N
// - 17 bytes of body: a row of 32768 takes 32751.
constexpr size_t kPrefix = 17;  // bitmap 1, id slot 8, body slot 8

// Gives the tree key of a row, so that a test can look up the stored entry itself or place a
// watermark between two ids.
std::string pk_of(int64_t id) {
  Bytes b;
  EXPECT_TRUE(keycode::encode_value(b, I(id)).ok());
  return view(b);
}

// The period of 23 shares no factor with a power of two, so blocks of such a size that are swapped
// or repeated show up as a mismatch. pattern(25) ends in "wab".
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A source that announces `announced` bytes and reads them from a file by
// position (the file may hold fewer).
class FileSource : public StreamSource {
 public:
  // left_ keeps the announced length and is not lowered by reading, so a file that is too short
  // can be noticed only by the reads themselves. The descriptor is borrowed; the test closes it.
  FileSource(int fd, uint64_t announced) : fd_(fd), left_(announced) {}
  uint64_t remaining() const override { return left_; }
  bool exhausted() const override { return left_ == 0; }
  // An insert that pulled its bytes through this call would fail, so one that succeeds must have
  // read from fd().
  Status fill_exact(uint8_t*, size_t) override { return EngineError::internal("read by position only"); }
  int fd() const override { return fd_; }

 private:
  int fd_;
  uint64_t left_;
};

// Table 0 has no secondary index and accepts streamed rows. Table 1 differs by its index on k,
// which is what the refusal test needs.
std::vector<TableDef> tables() {
  TableDef s = table("s", {col("id"), col("body", ColumnType::Blob)});
  TableDef ix = table("sx", {col("id"), col("k"), col("body", ColumnType::Blob)});
  ix.indexes = {index_on({1})};
  return {s, ix};
}

// The comparison with the threshold is strict: a row of exactly 32768 bytes stays in an overflow
// chain, and one byte more moves it to an extent.
TEST(Stream, OverflowChainOrExtentByThreshold) {
  MemDb db(tables());
  db.extent_threshold = 32768;
  struct Case {
    int64_t id;
    size_t total;
    bool extent;
  };
  const Case cases[] = {{1, 32768, false}, {2, 32769, true}, {3, 100, false}};
  for (const Case& c : cases) {
    MemTxn txn(db);
    StringSource src(pattern(c.total - kPrefix));
    // The empty blob only fills the place of the body; the 1 is the position of the column whose
    // bytes come from src.
    ASSERT_OK(insert_row_streaming(txn, 0, ValueList{I(c.id), Value::blob(std::string_view())}, 1, src));
    ASSERT_OK(txn.commit());
  }
  auto r = db.reader();
  ASSERT_OK_AND_ASSIGN(auto root, r->tree_root(0, 0));
  EXPECT_EQ(root.count, 3u);
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto ref, btree::get_ref_snap(db.space, root.root, pk_of(c.id)));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->kind == btree::StoredRef::Kind::Extent, c.extent) << c.total;
    const Value k[] = {I(c.id)};
    ASSERT_OK_AND_ASSIGN(auto row, r->get_row(0, k));
    ASSERT_TRUE(row);
    const Bytes& body = (*row)[1].as_blob();
    EXPECT_EQ(std::string(body.begin(), body.end()), pattern(c.total - kPrefix)) << c.total;
    // Length and tail are checked for the extent case alone. With pages of 4096 bytes, 32769 is
    // one byte more than eight pages hold, hence the nine pages below.
    if (!c.extent) continue;
    EXPECT_EQ(ref->length, c.total);
    const uint8_t* base = db.space.base() + ref->first_page * kPageSize;
    size_t nonzero = 0;
    for (size_t i = c.total; i < 9 * kPageSize; ++i) nonzero += base[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "the run is zero after the value";
  }
}

// Both sources are above the threshold and take the extent path. The first announces 10000 bytes
// over a file of 9000, and its failure must leave the transaction fit for the next insert.
TEST(Stream, ShortSourceFileFailsWithoutInserting) {
  char path[] = "/tmp/orvane-stream-XXXXXX";
  // mkstemp writes the final name into path, so this must be a writable array; unlink uses the
  // same name at the end.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string bytes = pattern(9000);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  MemDb db(tables());
  db.extent_threshold = 4096;
  MemTxn txn(db);
  FileSource short_src(fd, 10000);
  auto s = insert_row_streaming(txn, 0, ValueList{I(1), Value::blob(std::string_view())}, 1, short_src);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  // The count kept beside the root and the entries in the tree are separate, so both are checked.
  EXPECT_EQ(txn.tree_root(0, 0)->count, 0u);
  EXPECT_TRUE(tree_entries(txn, 0, 0).empty());
  // The write left the file offset at 9000 and nothing rewinds it. This works because the source
  // is read by position; a plain sequential read would find the end of the file at once.
  FileSource whole(fd, 9000);
  ASSERT_OK(insert_row_streaming(txn, 0, ValueList{I(2), Value::blob(std::string_view())}, 1, whole));
  const Value k[] = {I(2)};
  ASSERT_OK_AND_ASSIGN(auto row, get_row(txn, 0, k));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[1].as_blob().size(), 9000u);
  ::close(fd);
  ::unlink(path);
}

// A source whose length moves between calls (or that announces another
// length than it yields). The length is taken once: the row holds exactly
// the announced bytes, or the insert fails; nothing is written past the
// pages allocated for it.
class DriftingSource : public StreamSource {
 public:
  DriftingSource(std::string bytes, int64_t announced_extra, uint64_t drift)
      : held_(std::move(bytes)), extra_(announced_extra), drift_(drift) {}
  uint64_t remaining() const override {
    // The drift is added after the result is formed, so the first call gives the plain
    // announcement. With 9000 held and a drift of 5000, a second call before any read would answer
    // 14000.
    const uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(held_.remaining()) + extra_) + grown_;
    grown_ += drift_;
    return r;
  }
  // This follows the bytes held, not those announced: after 8900 of 9000 bytes it still answers
  // false, which lets an insert notice the surplus.
  bool exhausted() const override { return held_.exhausted(); }
  Status fill_exact(uint8_t* dst, size_t n) override { return held_.fill_exact(dst, n); }

 private:
  StringSource held_;
  int64_t extra_;
  uint64_t drift_;
  mutable uint64_t grown_ = 0;
};

// With the threshold at 4096, bodies of 9000 bytes take the extent path and those of 2000 the
// overflow path, so each kind of mismatch is tried on both.
TEST(Stream, SourceLengthIsReadOnceAndMustMatch) {
  struct Case {
    const char* what;
    size_t len;
    int64_t announced_extra;  // announced minus held
    uint64_t drift;           // added to the announcement after every call
    bool ok;
  };
  const Case cases[] = {
      {"extent, length grows after the first call", 9000, 0, 5000, true},
      {"overflow chain, length grows after the first call", 2000, 0, 3000, true},
      {"extent, source holds fewer bytes", 9000, 100, 0, false},
      {"overflow chain, source holds fewer bytes", 2000, 100, 0, false},
      {"extent, source holds more bytes", 9000, -100, 0, false},
      {"overflow chain, source holds more bytes", 2000, -100, 0, false},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemDb db(tables());
    db.extent_threshold = 4096;
    MemTxn txn(db);
    DriftingSource src(pattern(c.len), c.announced_extra, c.drift);
    const Status st = insert_row_streaming(txn, 0, ValueList{I(++id), Value::blob(std::string_view())}, 1, src);
    ASSERT_EQ(st.ok(), c.ok) << (st.ok() ? std::string("inserted") : st.error().display());
    if (!c.ok) {
      EXPECT_EQ(st.error().kind(), ErrorKind::Io);
      continue;
    }
    const Value k[] = {I(id)};
    ASSERT_OK_AND_ASSIGN(auto row, get_row(txn, 0, k));
    ASSERT_TRUE(row);
    const Bytes& body = (*row)[1].as_blob();
    EXPECT_EQ(std::string(body.begin(), body.end()), pattern(c.len));
    ASSERT_OK(txn.commit());
  }
}

// All refusals share one transaction, and the count at the end shows that none of them left a row
// behind.
TEST(Stream, Refusals) {
  MemDb db(tables());
  db.extent_threshold = 4096;
  MemTxn txn(db);
  StringSource first(pattern(10000));
  ASSERT_OK(insert_row_streaming(txn, 0, ValueList{I(1), Value::blob(std::string_view())}, 1, first));
  // Taken after the first row is stored, so any later rise comes from the duplicate. The key must
  // therefore be checked before a run is allocated.
  const uint64_t pages = txn.pages().pages_allocated();
  StringSource dup(pattern(10000));
  expect_error(insert_row_streaming(txn, 0, ValueList{I(1), Value::blob(std::string_view())}, 1, dup),
               ErrorKind::PrimaryKey, "PRIMARY KEY violation in s.id");
  EXPECT_EQ(txn.pages().pages_allocated(), pages) << "an extent-sized duplicate allocates nothing";
  // This row is only 19 bytes long, so the duplicate is met on the path for small rows.
  StringSource small_dup("xy");
  expect_error(insert_row_streaming(txn, 0, ValueList{I(1), Value::blob(std::string_view())}, 1, small_dup),
               ErrorKind::PrimaryKey, "PRIMARY KEY violation in s.id");
  StringSource indexed("xy");
  expect_error(insert_row_streaming(txn, 1, ValueList{I(1), I(2), Value::blob(std::string_view())}, 2, indexed),
               ErrorKind::Unsupported, "unsupported: streaming insert into a table with a secondary UNIQUE index");
  // Marked only now, because the earlier inserts into table 0 had to get past this check. Id 5 is
  // unused, so the refusal can't come from a duplicate key.
  db.fulltext.insert(0);
  StringSource fts("xy");
  expect_error(insert_row_streaming(txn, 0, ValueList{I(5), Value::blob(std::string_view())}, 1, fts),
               ErrorKind::Unsupported,
               "unsupported: streaming insert into an FTS table (tokenization needs the full text resident)");
  EXPECT_EQ(txn.tree_root(0, 0)->count, 1u);
}

// A record survives only while each written key is above its mark. Encoded keys sort like their
// ids, so a mark at 5 outlives writes of 6 and 9.
TEST(Stream, WatermarkUpkeep) {
  const std::string k5 = pk_of(5);
  struct Case {
    const char* name;
    std::optional<std::string> mark;  // the watermark key, none: no record
    std::vector<int64_t> writes;
    bool record_left;
  };
  // In {9, 5} the harmless first write must not end the checking for the transaction. The empty
  // key is the exception to the comparison: 100 sorts above it, yet the record goes.
  const Case cases[] = {
      {"writes above the key leave it", k5, {6, 9}, true},
      {"a write at the key deletes it", k5, {9, 5}, false},
      {"a write below the key deletes it", k5, {2}, false},
      {"an empty key goes with the first write", std::string(), {100}, false},
  };
  for (const Case& c : cases) {
    MemDb db(tables());
    {
      MemTxn setup(db);
      // The watermark key starts after a head of 16 bytes, filled with zeros here.
      if (c.mark) ASSERT_OK(setup.system_record_put(segment_watermark_key(0), std::string(16, '\0') + *c.mark));
      ASSERT_OK(setup.commit());
    }
    MemTxn txn(db);
    for (int64_t id : c.writes) ASSERT_OK(insert_row(txn, 0, ValueList{I(id), Value::blob(std::string_view("v"))}));
    ASSERT_OK(txn.commit());
    ASSERT_OK_AND_ASSIGN(auto left, db.reader()->segment_watermark(0));
    EXPECT_EQ(left.has_value(), c.record_left) << c.name;
  }
  // Without a record the watermark is read once per transaction, and every
  // kind of write keeps it in step.
  MemDb db(tables());
  MemTxn txn(db);
  const int reads_before = txn.sysrec_reads;
  for (int64_t id = 1; id <= 5; ++id) ASSERT_OK(insert_row(txn, 0, ValueList{I(id), Value::blob(std::string_view("v"))}));
  const int control_and_mark = 2;
  // Five inserts cost two reads in all, not two each, so the absence of a record has to be
  // remembered as well.
  EXPECT_EQ(txn.sysrec_reads - reads_before, control_and_mark);
  EXPECT_EQ(txn.sysrec_deletes, 0);
  // Dropping a record that doesn't exist must succeed, both for a table already written to and for
  // one not yet touched.
  ASSERT_OK(drop_segment_watermark(txn, 0));
  ASSERT_OK(drop_segment_watermark(txn, 1));
}

// Each operation writes an id below the mark at 5, so the record must be gone after every one of
// them.
TEST(Stream, EveryWriteKindTouchesTheWatermark) {
  const std::string k5 = pk_of(5);
  MemDb db(tables());
  {
    MemTxn setup(db);
    // Row 1 is there for the update and the deletes; ids 2 and 3 stay free for the streamed and
    // the raw insert.
    for (int64_t id : {1, 7}) ASSERT_OK(insert_row(setup, 0, ValueList{I(id), Value::blob(std::string_view("v"))}));
    ASSERT_OK(setup.commit());
  }
  const std::vector<std::pair<const char*, std::function<Status(MemTxn&)>>> writes = {
      {"update", [](MemTxn& t) -> Status { ORV_TRY(update_row(t, 0, ValueList{I(1), Value::blob(std::string_view("w"))})); return ok_status(); }},
      {"delete", [](MemTxn& t) -> Status { const Value k[] = {I(1)}; ORV_TRY(delete_row(t, 0, k)); return ok_status(); }},
      {"put_raw", [&](MemTxn& t) { return put_raw(t, 0, pk_of(3), "raw"); }},
      {"delete_raw", [&](MemTxn& t) -> Status { ORV_TRY(delete_raw(t, 0, pk_of(1))); return ok_status(); }},
      {"streaming", [](MemTxn& t) { StringSource s("x"); return insert_row_streaming(t, 0, ValueList{I(2), Value::blob(std::string_view())}, 1, s); }},
  };
  for (const auto& [name, op] : writes) {
    // These transactions are never committed, so each operation starts from the setup rows:
    // "delete" removes row 1, and "delete_raw" still finds it.
    MemTxn txn(db);
    ASSERT_OK(txn.system_record_put(segment_watermark_key(0), std::string(16, '\0') + k5));
    ASSERT_OK(op(txn));
    ASSERT_OK_AND_ASSIGN(auto left, txn.system_record_get(segment_watermark_key(0)));
    EXPECT_FALSE(left) << name;
  }
}

}  // namespace
}  // namespace orvane::rowtest

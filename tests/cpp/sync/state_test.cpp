// Keys, cursors, bases, row hashes, change lists and name resolution.
#include "core/engine/cdc.h"
#include "database/sync/sync_internal.h"
#include "sync_fixture.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/keycode.h"

namespace orvane::synctest {
namespace {

// Takes the length from the view, so keys with zero bytes inside are printed whole, and a mismatch
// shows as readable digits.
std::string hex(std::string_view s) { return to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(SyncKeys, CursorAndBaseLayouts) {
  // The explicit length of 18 is needed because the literal holds zero bytes, which would
  // otherwise end the string early: 5 for "pull/", 8 for the link, 1 for the slash, 4 for the
  // table.
  EXPECT_EQ(hex(sync::cursor_key(sync::kPull, 1, 7)), hex(std::string("pull/\0\0\0\0\0\0\0\x01/\0\0\0\x07", 18)));
  // Each byte of both numbers differs, so a swapped byte order or a dropped byte can't pass
  // unnoticed. The high byte comes first.
  EXPECT_EQ(hex(sync::cursor_key(sync::kPush, 0x0102030405060708, 0x0A0B0C0D)),
            hex(std::string("push/\x01\x02\x03\x04\x05\x06\x07\x08/\x0A\x0B\x0C\x0D", 18)));
  EXPECT_NE(sync::cursor_key(sync::kPull, 1, 7), sync::cursor_key(sync::kPull, 2, 7)) << "links keep apart";

  const Bytes row_key{0x01, 0x80, 0, 0, 0, 0, 0, 0, 0x05};
  const std::string k = sync::base_key(3, 9, row_key);
  // 30 is 2 bytes of "b/", 8 of link, 4 of table and the first 16 bytes of the row key's BLAKE3
  // digest. The key length therefore doesn't depend on the length of the row key.
  ASSERT_EQ(k.size(), 30u);
  const Blake3Digest d = blake3(as_view(row_key));
  EXPECT_EQ(hex(k), hex(std::string("b/\0\0\0\0\0\0\0\x03\0\0\0\x09", 14)) + to_hex(d.data(), 16));

  // Made for many changes at once (eight side by side): each as base_key
  // makes it alone, over row keys of many lengths.
  std::vector<sync::SyncChange> changes(21);
  // The product is taken before the remainder, so lengths run from 1 (i = 0) through 38 (i = 1) to
  // 90 (i = 17), on both sides of BLAKE3's 64-byte block. With 21 changes, two groups of eight
  // leave five over.
  for (size_t i = 0; i < changes.size(); ++i) changes[i].row_key = std::string(1 + i * 37 % 90, static_cast<char>(i));
  const sync::BaseKeys keys(3, 9, changes);
  ASSERT_EQ(keys.size(), changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string one = sync::base_key(3, 9, as_bytes(changes[i].row_key));
    EXPECT_EQ(keys.key(i), one) << i;
    EXPECT_EQ(keys.record(i), sync::sync_record(one)) << i;
    EXPECT_EQ(keys.records()[i], keys.record(i)) << i;
  }
}

TEST_F(SyncPair, CursorValues) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<uint64_t> cursor;
    const char* error;
  };
  // A missing record reads as 0, the start of the sequence, while a record of any size but eight
  // bytes is an error even when its bytes are all zero. The good value is read high byte first: 01
  // 02 gives 0x102.
  const Case cases[] = {
      {"absent", std::nullopt, 0, nullptr},
      {"eight bytes", std::string("\0\0\0\0\0\0\x01\x02", 8), 0x102, nullptr},
      {"seven bytes", std::string(7, '\0'), std::nullopt, "database corrupt: sync cursor is 7 bytes (need 8)"},
      {"nine bytes", std::string(9, '\0'), std::nullopt, "database corrupt: sync cursor is 9 bytes (need 8)"},
  };
  uint32_t table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a table number of its own, so no case reads a record stored by an earlier
    // one.
    const std::string key = sync::cursor_key(sync::kPull, 1, table++);
    // The absent case writes nothing at all, which is different from storing an empty value.
    if (c.stored) SYNC_OK(local->put_system_record("sync", key, *c.stored));
    auto r = sync::read_cursor(*local, key);
    if (c.error) {
      expect_refused(r, ErrorKind::Corrupt, c.error);
    } else {
      SYNC_OK(r);
      EXPECT_EQ(*r, *c.cursor);
    }
  }
}

TEST(SyncBase, ValuesReadBack) {
  EXPECT_EQ(sync::encode_base(std::nullopt), std::string(1, '\0'));
  // A present hash is the byte 01 followed by the eight bytes of the hash, high byte first; an
  // absent one is a single zero byte.
  EXPECT_EQ(hex(sync::encode_base(0x0102030405060708)), "010102030405060708");
  struct Case {
    std::optional<std::string> stored;
    std::optional<uint64_t> base;
  };
  // Unlike a cursor, a base that can't be read gives no error: one byte short or an unknown first
  // byte decodes as no base, just like a missing record.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(1, '\0'), std::nullopt},
      {std::string("\x01\0\0\0\0\0\0\0", 8), std::nullopt},
      {std::string("\x02\0\0\0\0\0\0\0\x05", 9), std::nullopt},
      {sync::encode_base(5), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::decode_base(c.stored), c.base);
}

TEST(SyncHash, AnyDifferingValueHashesApart) {
  struct Case {
    const char* what;
    ValueList a;
    ValueList b;
  };
  // The hash must cover the type and the bounds of each value as well as its bytes. In the last
  // case, joining the bare texts would give "ab" on both sides.
  const Case cases[] = {
      {"text against blob of the same bytes", {Value::integer(1), Value::text("abc")},
       {Value::integer(1), Value::blob(std::string_view("abc"))}},
      {"int against timestamp", {Value::integer(1), Value::integer(5)}, {Value::integer(1), Value::timestamp(5)}},
      {"NULL against empty text", {Value::integer(1), Value()}, {Value::integer(1), Value::text("")}},
      {"int against float", {Value::integer(1), Value::integer(2)}, {Value::integer(1), Value::real(2.0)}},
      {"columns swapped", {Value::text("a"), Value::text("b")}, {Value::text("b"), Value::text("a")}},
      {"value split across columns", {Value::text("ab"), Value::text("")}, {Value::text("a"), Value::text("b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(sync::row_hash(c.a), sync::row_hash(c.b));
    // Hashing a separate copy shows that the result depends on the contents alone.
    EXPECT_EQ(sync::row_hash(c.a), sync::row_hash(ValueList(c.a)));
  }
  // An absent row has no hash, while a row without columns does, so the two stay distinguishable.
  EXPECT_EQ(sync::row_hash(std::nullopt), std::nullopt);
  EXPECT_TRUE(sync::row_hash(ValueList{}).has_value()) << "a row of no columns is present";
}

TEST(SyncHash, RowHashIsTheBlake3OfTheTypedEncodingsInTurn) {
  // The stored bases and the fingerprints hold this hash: it must not move
  // with how the encodings are gathered before hashing.
  const std::string chunk(1500, 'x');
  struct Case {
    const char* what;
    ValueList row;
  };
  // A BLAKE3 chunk is 1024 bytes. The 1500-byte value passes it alone; the two 600-byte texts pass
  // it only together.
  const Case cases[] = {
      {"no columns", {}},
      {"short values", {Value::integer(7), Value::text("abc"), Value(), Value::real(1.5)}},
      {"a value past a chunk, then short ones", {Value::text(chunk), Value::integer(1), Value::text("z")}},
      {"short values, then one past a chunk", {Value::integer(1), Value::blob(std::string_view(chunk))}},
      {"values that pass a chunk together", {Value::text(std::string(600, 'a')), Value::text(std::string(600, 'b')),
                                             Value::integer(3)}},
  };
  std::vector<uint64_t> wants;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected hash is built the plain way, one encoding at a time. BLAKE3 gives the same
    // digest however its input is split, so row_hash_of may gather the bytes differently.
    Blake3 h;
    for (const Value& v : c.row) {
      Bytes one;
      ASSERT_TRUE(keycode::encode_typed_key(one, std::span<const Value>(&v, 1)).ok());
      h.update(one.data(), one.size());
    }
    const Blake3Digest d = h.digest();
    uint64_t want = 0;
    // Packs the first eight digest bytes with d[0] ending up highest: 0x12 then 0x34 makes 0x1234
    // after two steps.
    for (int i = 0; i < 8; ++i) want = (want << 8) | d[i];
    EXPECT_EQ(sync::row_hash_of(c.row), want);
    wants.push_back(want);
  }

  // The batched hashes: the same cases in turn and absent rows between,
  // enough of them to fill the hasher's lanes and its groups several times.
  std::vector<std::optional<ValueList>> rows;
  std::vector<std::optional<uint64_t>> want;
  for (size_t i = 0; i < 150; ++i) {
    // Rows 3, 10, 17 and so on are absent. As 7 and the five cases share no factor, the gaps fall
    // on different cases in turn.
    if (i % 7 == 3) {
      rows.emplace_back();
      want.emplace_back();
      continue;
    }
    const size_t c = i % std::size(cases);
    rows.emplace_back(cases[c].row);
    want.emplace_back(wants[c]);
  }
  // An absent row must keep its place in the result. The first nine rows, for example, hold eight
  // present ones and a gap at index 3.
  for (size_t n : {size_t{0}, size_t{1}, size_t{9}, rows.size()}) {
    SCOPED_TRACE(n);
    const std::span<const std::optional<ValueList>> some(rows.data(), n);
    EXPECT_EQ(sync::row_hashes(some), std::vector<std::optional<uint64_t>>(want.begin(), want.begin() + n));
  }
}

// Change entries written by hand with chosen sequences, beside entries of
// another table and the control record of the namespace.
TEST_F(SyncPair, ReadChangesAfterACursor) {
  exec(*local, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec(*local, "CREATE TABLE other (id INTEGER PRIMARY KEY, v TEXT)");
  SYNC_ASSIGN(auto ids, sync::resolve_tables(*local, std::vector<std::string>{"t", "other"}));
  // Stores the same value under two keys, one from the digest of table and primary key, the other
  // from that digest and the sequence. The namespace is passed on its own, so the first four bytes
  // of each built key are cut off. The lambda must return void, as ASSERT_TRUE needs it.
  auto put_entry = [&](uint32_t table, int64_t id, uint64_t seq, CdcOp op) {
    Bytes pk;
    ASSERT_TRUE(keycode::encode_value(pk, Value::integer(id)).ok());
    const Bytes dkey = cdc::key_digest(table, pk);
    Bytes value, skey;
    cdc::encode_dirty_entry_into(value, op, seq, 0, pk);
    cdc::seq_key_into(skey, dkey, seq);
    SYNC_OK(local->put_system_record("cdc", as_view(dkey).substr(4), as_view(value)));
    SYNC_OK(local->put_system_record("cdc", as_view(skey).substr(4), as_view(value)));
  };
  put_entry(ids[0], 1, 5, CdcOp::Upsert);
  put_entry(ids[0], 2, 7, CdcOp::Delete);
  // Sequence 6 lies between the two changes of the first table, so a read that ignores the table
  // would show it.
  put_entry(ids[1], 3, 6, CdcOp::Upsert);
  SYNC_OK(local->put_system_record("cdc", "tabs", as_view(cdc::encode_control(CdcControlRecord{1, {}, {}}))));

  struct Case {
    uint32_t table;
    uint64_t cursor;
    std::vector<std::pair<uint64_t, int64_t>> want;  // (seq, id)
  };
  // The cursor itself is excluded: after 5 only 7 is left. The largest cursor must give nothing,
  // where a start computed as cursor + 1 would wrap to 0 and return everything.
  const Case cases[] = {
      {ids[0], 0, {{5, 1}, {7, 2}}},
      {ids[0], 5, {{7, 2}}},
      {ids[0], 7, {}},
      {ids[0], UINT64_MAX, {}},
      {ids[1], 0, {{6, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("table " + std::to_string(c.table) + " cursor " + std::to_string(c.cursor));
    SYNC_ASSIGN(auto changes, sync::read_changes(*local, c.table, c.cursor));
    ASSERT_EQ(changes.size(), c.want.size());
    for (size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].seq, c.want[i].first);
      EXPECT_EQ(changes[i].table_id, c.table);
      ASSERT_EQ(changes[i].key.size(), 1u);
      EXPECT_EQ(changes[i].key[0].as_int(), c.want[i].second);
      // Only id 2 was written as a delete, which reads back as 2; upserts read back as 1.
      EXPECT_EQ(changes[i].op, c.want[i].second == 2 ? 2 : 1);
    }
  }
}

TEST_F(SyncPair, ResolveTablesByName) {
  exec(*local, "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  exec(*local, "CREATE TABLE gone (id INTEGER PRIMARY KEY)");
  exec(*local, "DROP TABLE gone");
  exec(*local, "CREATE TABLE \"my notes\" (v TEXT)");
  SYNC_ASSIGN(auto items, sync::resolve_tables(*local, std::vector<std::string>{"items"}));
  struct Case {
    std::vector<std::string> names;
    const char* error;
  };
  // Names match without regard to case but must match in full: a shorter "item", a longer "items2"
  // and the first word of "my notes" are all refused, as is a dropped table. An empty list gives
  // an empty result.
  const Case cases[] = {
      {{"ITEMS", "items", "My Notes"}, nullptr},
      {{}, nullptr},
      {{"gone"}, "unsupported: sync: no table named gone in this database"},
      {{"item"}, "unsupported: sync: no table named item in this database"},
      {{"items2"}, "unsupported: sync: no table named items2 in this database"},
      {{"my"}, "unsupported: sync: no table named my in this database"},
  };
  for (const Case& c : cases) {
    auto r = sync::resolve_tables(*local, c.names);
    if (c.error) {
      expect_refused(r, ErrorKind::Unsupported, c.error);
      continue;
    }
    SYNC_OK(r);
    ASSERT_EQ(r->size(), c.names.size());
    // The checks below index three results, so a successful case needs either no names or three in
    // this order: items twice, then another table.
    if (!c.names.empty()) {
      EXPECT_EQ((*r)[0], items[0]);
      EXPECT_EQ((*r)[1], items[0]) << "duplicates stay";
      EXPECT_NE((*r)[2], items[0]);
    }
  }
}

}  // namespace
}  // namespace orvane::synctest

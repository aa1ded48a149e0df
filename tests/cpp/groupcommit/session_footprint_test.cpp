// What write sessions record of their statements and what their commits
// publish: the read summary a batch is validated with, the written keys as
// stored (generated rowids, trigger rows and replaced rows included), the
// per-table key prefix of the notify board, the rebase of a sub-edit over
// sub-edits another process committed, and plans run by hash through the
// session's own transaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "btree/fixture.h"
#include "core/engine/read.h"
#include "core/shm/commit_ring.h"
#include "core/shm/layout.h"
#include "database/handle/lib.h"
#include "database/handle/plan_store.h"
#include "database/handle/session.h"
#include "sharedfile/fixture.h"
#include "support/open_db.h"

namespace orvane {
namespace session_footprint_test {

using testing::run_child;
using testing::TempDir;
using St = Database::BatchStatement;

// As an expected mask it means every bit set. In read_tables it also switches the check from
// "contains these bits" to plain equality.
constexpr uint64_t kAll = ~uint64_t{0};

// Run in this order by create(), one statement at a time: the trigger needs trig and logt to
// exist, and the policy needs docs. Only docs has a policy, and only trig has a trigger at the
// start.
const char* const kSchema[] = {
    "CREATE TABLE doc(k INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT)",
    "CREATE TABLE other(k INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE TABLE r(id INTEGER PRIMARY KEY, who INTEGER)",
    "CREATE TABLE logt(id INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE TABLE trig(id INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE TRIGGER trig_log AFTER INSERT ON trig BEGIN INSERT INTO logt(v) VALUES (new.v); END",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, e TEXT UNIQUE)",
    "CREATE TABLE nc(k TEXT PRIMARY KEY COLLATE NOCASE, v INTEGER)",
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, tenant INTEGER, body TEXT)",
    "CREATE POLICY t ON docs USING (tenant = current_setting('tenant'))",
    "ALTER TABLE docs ENABLE ROW LEVEL SECURITY",
};

// Returns null only when the database can't be opened, so each test asserts the pointer first. A
// DDL statement that fails is recorded as a test failure, but the loop goes on and the handle is
// still returned.
std::shared_ptr<Database> create(const std::string& path) {
  const std::string doc = "[database]\npath = \"" + path +
                          "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"none\"\n\n"
                          "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n";
  auto db = testing::open_from_toml(doc);
  if (!db) return nullptr;
  for (const char* ddl : kSchema) {
    auto r = db->query_without_context(ddl, {});
    EXPECT_TRUE(r.ok()) << ddl << ": " << r.error().display();
  }
  return db;
}

// The fatal assertion leaves only this helper. The calling test is marked failed but continues
// with its next line.
void run(Database& db, const std::string& sql, const ValueList& params = {}) {
  auto r = db.query_without_context(sql, params);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
}

// The name must belong to the engine's current schema bundle, because the lookup result is
// dereferenced directly. A table created in a session that is still open is not a valid argument.
uint32_t table(Database& db, const char* name) { return *db.engine().bundle()->schema.table_id(name); }
// Folds a table id, column number or key hash into a 64-bit mask. Numbers that differ by a
// multiple of 64 share a bit: bit(3) and bit(67) are both 8, so a set bit means "possibly this
// one".
uint64_t bit(uint64_t n) { return uint64_t{1} << (n % 64); }

// Encodes through the schema bundle, so the bytes follow the table's own key encoding. If encoding
// fails the failure is recorded and empty bytes come back.
Bytes stored_key(Database& db, const char* name, int64_t k) {
  const Value v[] = {Value::integer(k)};
  auto key = db.engine().bundle()->encode_primary_key(table(db, name), v);
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : Bytes{};
}

// The 64-bit form in which both the read set and the commit ring list a key. The tests compare
// these hashes, not the key bytes.
uint64_t key_of(Database& db, const char* name, int64_t k) { return stored_key_hash(stored_key(db, name, k)); }

// The 128-byte commit-ring record of `epoch` as u64 words.
std::vector<uint64_t> ring_words(Database& db, uint64_t epoch) {
  SharedFile& f = db.engine().file();
  // Records are reused in a circle of kCommitRecords slots, so the record must be read before
  // enough later commits wrap round to the same slot.
  const uint8_t* r = f.base() + layout::commit_record_offset(f.max_readers(), epoch % layout::kCommitRecords);
  // Sixteen words of 8 bytes make the 128. The tests read word 1 as the record's kind (3 or 4), 2
  // as the table mask, 3 as the key mask or the session scope's hash, 4 as the column mask, 5 as
  // the number of listed keys, and the words from 6 on as their hashes.
  std::vector<uint64_t> w(16);
  std::memcpy(w.data(), r, 128);
  return w;
}

uint64_t notify_data(Database& db, uint32_t t) {
  SharedFile& f = db.engine().file();
  uint64_t d = 0;
  // The board has 64 entries of 24 bytes, and the value read sits 16 bytes into an entry. For
  // table 3 that is 24 * 3 + 16 = 88 bytes past the board's start. Tables whose ids differ by 64
  // share an entry.
  std::memcpy(&d, f.base() + layout::notify_board_offset(f.max_readers()) + 24 * (t % 64) + 16, 8);
  return d;
}

// Every statement of the case in one session (a batch one when `batch`),
// which is handed back open.
std::unique_ptr<WriteSession> run_in_session(Database& db, bool batch, const SessionContext& context,
                                             const std::vector<St>& statements) {
  // A batch session starts from an explicit base epoch and takes no context here, so `context`
  // matters only when `batch` is false.
  auto s = batch ? db.begin_batch(db.engine().current_epoch()) : db.begin(context);
  EXPECT_TRUE(s.ok()) << s.error().display();
  if (!s.ok()) return nullptr;
  for (const St& st : statements) {
    // A failing statement is reported but doesn't stop the ones after it, and the session is still
    // handed back. Null comes back only when the session could not begin.
    auto r = (*s)->query(st.sql, st.params);
    EXPECT_TRUE(r.ok()) << st.sql << ": " << r.error().display();
  }
  return std::move(*s);
}

ValueList ints(std::initializer_list<int64_t> v) {
  ValueList out;
  for (int64_t x : v) out.push_back(Value::integer(x));
  return out;
}

// Each case runs in a batch session of its own on one shared database, and the read and write
// summaries are inspected while the session is still open. Nothing is committed after the three
// doc rows, so the cases don't depend on each other's order.
TEST(SessionFootprint, EachStatementAddsWhatItReadsAndWrites) {
  TempDir dir;
  auto db = create(dir.file("fp.orvane"));
  ASSERT_TRUE(db);
  for (int k = 1; k <= 3; ++k) run(*db, "INSERT INTO doc VALUES (?, 0, 'b', 'cccccccccccccccccccc')", ints({k}));
  // The offset is a parameter, which is what makes the sub-edit eligible for the rebase. The
  // length change is the size of the text minus n.
  const auto splice = [](int64_t at, int64_t n, const char* text) {
    return St{"UPDATE doc SET c = splice(c, ?, ?, ?) WHERE k = 1",
              ValueList{Value::integer(at), Value::integer(n), Value::text(text)}};
  };
  const uint64_t h1 = key_of(*db, "doc", 1), h2 = key_of(*db, "doc", 2);
  // doc columns: k 0, a 1, b 2, c 3.
  struct Case {
    const char* name;
    std::vector<St> statements;
    std::optional<std::vector<uint64_t>> read_keys;  // none: all keys
    uint64_t read_tables;                           // kAll, or bits that must be set
    // One bit per column number, or kAll when the statement isn't narrowed to columns. The key
    // column adds no bit: the point update on b expects only bit(2), which is 4. A filter column
    // counts on both sides, so the scan, which sets a and tests b, expects bits 1 and 2 in the
    // write mask too. Zero in write_columns marks a case that writes nothing.
    uint64_t read_columns, write_columns;
    // Half-open and given as the union over the statements. A splice at 10 removing 5 covers [10,
    // 15) and one at 3 removing 9 covers [3, 12), so together they give [3, 15).
    std::optional<std::pair<uint32_t, uint32_t>> range;  // read and write range; none: invalid
    // Inserted minus removed length, summed over the sub-edits. The two splices give (3 - 5) + (0
    // - 9) = -11.
    int64_t delta;
    bool rebased;  // a sub-edit with a parameter offset went through the rebase
  };
  const uint64_t doc = bit(table(*db, "doc"));
  const Case cases[] = {
      {"point update", {{"UPDATE doc SET b = ? WHERE k = ?", {Value::text("x"), Value::integer(1)}}},
       std::vector{h1}, doc, bit(2), bit(2), std::nullopt, 0, false},
      {"two keys, one twice",
       {{"UPDATE doc SET b = 'x' WHERE k = ?", ints({1})}, {"UPDATE doc SET a = 2 WHERE k = ?", ints({2})},
        {"UPDATE doc SET b = 'y' WHERE k = ?", ints({1})}},
       std::vector{h1, h2}, doc, bit(1) | bit(2), bit(1) | bit(2), std::nullopt, 0, false},
      {"scan", {{"UPDATE doc SET a = 1 WHERE b = 'x'", {}}}, std::nullopt, doc, bit(1) | bit(2), bit(1) | bit(2),
       std::nullopt, 0, false},
      {"insert by key", {{"INSERT INTO doc(k, a) VALUES (?, 1)", ints({9})}}, std::vector{key_of(*db, "doc", 9)}, doc,
       kAll, kAll, std::nullopt, 0, false},
      // A NULL key reads no row: the insert stores a generated one.
      {"insert with a NULL key", {{"INSERT INTO r(id, who) VALUES (?, 1)", {Value::null()}}}, std::nullopt,
       bit(table(*db, "r")), kAll, kAll, std::nullopt, 0, false},
      // The key of a join's first table says nothing of the rows it joins.
      {"join", {{"SELECT doc.a, other.v FROM doc JOIN other ON other.k = doc.a WHERE doc.k = ?", ints({1})}},
       std::nullopt, doc | bit(table(*db, "other")), kAll, 0, std::nullopt, 0, false},
      // The trigger's body writes logt, which the statement never names.
      {"trigger", {{"INSERT INTO trig VALUES (?, 5)", ints({1})}}, std::nullopt, kAll, kAll, kAll, std::nullopt, 0, false},
      {"sub-edits", {splice(10, 5, "xyz"), splice(3, 9, "")}, std::vector{h1}, doc, bit(3), bit(3),
       std::pair{3u, 15u}, (3 - 5) + (0 - 9), true},
      {"a sub-edit then a statement without a range", {splice(10, 5, "xyz"), {"UPDATE doc SET b = 'q' WHERE k = 1", {}}},
       std::vector{h1}, doc, bit(2) | bit(3), bit(2) | bit(3), std::nullopt, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = run_in_session(*db, true, {}, c.statements);
    ASSERT_TRUE(s);
    const auto reads = s->txn().sets().read_set();
    ASSERT_TRUE(reads.has_value());
    // A reference into the session's transaction, so it may be used only until the rollback at the
    // end of the loop body consumes the session.
    const WriteSet& writes = s->txn().sets().write_set();
    if (c.read_keys) {
      EXPECT_FALSE(reads->keys.all);
      // Compared as a whole list, so a key read by two statements must appear once: the case that
      // updates row 1, row 2 and row 1 again expects just h1 and h2.
      EXPECT_EQ(reads->keys.keys, *c.read_keys);
    } else {
      EXPECT_TRUE(reads->keys.all);
      // When the keys can't be listed the mask must be full as well, or a check that looks only at
      // the mask would miss a conflict.
      EXPECT_EQ(reads->key_mask, kAll);
    }
    if (c.read_tables == kAll) {
      EXPECT_EQ(reads->table_mask, kAll);
    } else {
      // Only the expected bits are tested, so further table bits in the mask are tolerated.
      EXPECT_EQ(reads->table_mask & c.read_tables, c.read_tables);
    }
    EXPECT_EQ(reads->column_mask, c.read_columns);
    EXPECT_EQ(writes.column_mask, c.write_columns);
    // A statement that writes nothing leaves the write side as it was.
    for (const KeyRangeSummary* range : {&reads->range, &writes.range}) {
      // This applies to the join, the one case that only reads. The pointer comparison picks out
      // the write range, which must still equal a default-constructed summary.
      if (range == &writes.range && c.write_columns == 0) {
        EXPECT_EQ(*range, KeyRangeSummary{});
        continue;
      }
      // One statement without a range takes the range away from the whole session. The last case
      // splices [10, 15) and then updates b, and expects no valid range, while its delta of -2 and
      // its commutative flag stay.
      EXPECT_EQ(range->valid, c.range.has_value());
      if (c.range) { EXPECT_EQ(std::pair(range->low, range->high), *c.range); }
    }
    EXPECT_EQ(writes.delta_sum, c.delta);
    EXPECT_EQ(reads->commutative, c.rebased);
    // Undoes the case's rows, so the next one again finds only the three doc rows.
    WriteSession::rollback(std::move(s));
  }
}

// A session whose writes all go to a policy-bound table can be described by the session value the
// policy compares. The first half of each case checks the scope noted in the write set, the second
// half the ring record its commit leaves. One write outside the policy falls back to an ordinary
// record.
TEST(SessionFootprint, SessionScopeFollowsTheBoundSessionValues) {
  TempDir dir;
  auto db = create(dir.file("scope.orvane"));
  ASSERT_TRUE(db);
  run(*db, "INSERT INTO doc VALUES (1, 0, 'b', 'c')");
  // Neither the text nor its parameters mention the tenant. The link to the session value comes
  // only from the policy on docs.
  const std::string update_docs = "UPDATE docs SET body = ? WHERE id = ?";
  const ValueList body = {Value::text("y"), Value::integer(1)};
  struct Case {
    const char* name;
    std::vector<St> statements;
    // Bound as the session's tenant setting. The inserted docs row carries the same value, 3,
    // since the policy compares the row's tenant with the setting.
    int64_t tenant;
    bool streamed;  // a row of doc streamed in after the statements
    bool scoped;
  };
  // These cases commit to one shared database, so a key may be inserted by one case only: docs row
  // 7 by the first and doc row 5 by the last.
  const Case cases[] = {
      {"policy-bound statements", {{update_docs, body}, {"INSERT INTO docs VALUES (7, 3, 'z')", {}}}, 3, false, true},
      {"and a table without a policy", {{update_docs, body}, {"UPDATE doc SET b = 'x' WHERE k = 1", {}}}, 3, false,
       false},
      {"and a streamed row", {{update_docs, body}}, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = run_in_session(*db, false, SessionContext{{"tenant", Value::integer(c.tenant)}}, c.statements);
    ASSERT_TRUE(s);
    if (c.streamed) {
      testing::StringSource source("streamed body");
      // Column 3 is c. The row holds empty text in that place, and its content comes from the
      // source instead.
      const Value row[] = {Value::integer(5), Value::integer(0), Value::text("b"), Value::text("")};
      ASSERT_TRUE(s->insert_file("doc", row, 3, source).ok());
    }
    // Refers to state inside the session, so it must be checked before the commit below takes the
    // session.
    const SingleKey& scope = s->txn().sets().write_set().single;
    EXPECT_TRUE(scope.seen);
    EXPECT_EQ(scope.kind, c.scoped ? 1u : 0u);
    // No other writer is active, so the commit takes the epoch right after the one the session
    // began at. It has to be worked out here, because the commit consumes the session.
    const uint64_t epoch = s->txn().begin_epoch() + 1;
    ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
    const auto w = ring_words(*db, epoch);
    // Kind 4 is a record described by its session scope, kind 3 one described by tables and keys.
    EXPECT_EQ(w[1], c.scoped ? 4u : 3u);
    if (c.scoped) {
      // name 0x1F value 0x1E, the value in its wire form.
      Bytes bytes = {'t', 'e', 'n', 'a', 'n', 't', 0x1F};
      Value::integer(c.tenant).encode(bytes);
      bytes.push_back(0x1E);
      // In a scoped record this word holds the hash of the scope, not a mask of key bits.
      EXPECT_EQ(w[3], stored_key_hash(bytes));
    }
    if (c.streamed) {
      // Its columns are not the statements', and its key is listed.
      EXPECT_EQ(w[4], kAll);
      ASSERT_GE(w[5], 1u);
      // Searches only the w[5] hashes that are in use, starting at word 6. Words after them don't
      // count as listed keys.
      EXPECT_NE(std::find(w.begin() + 6, w.begin() + 6 + w[5], key_of(*db, "doc", 5)), w.begin() + 6 + w[5]);
    }
  }
}

// What a statement notes is worked out once for a text the session runs
// again; a trigger created on its table in between must show at the next
// run: its rows are no longer confined to the table, so they carry no
// session scope.
TEST(SessionFootprint, ARepeatedStatementFollowsATriggerAddedBeforeIt) {
  TempDir dir;
  auto db = create(dir.file("again.orvane"));
  ASSERT_TRUE(db);
  // The statements, the trigger's creation and the later runs all share this one session, since
  // what it remembers about a repeated text is under test.
  auto s = db->begin(SessionContext{{"tenant", Value::integer(3)}});
  ASSERT_TRUE(s.ok()) << s.error().display();
  ASSERT_TRUE((*s)->query("INSERT INTO docs VALUES (1, 3, 'a')", ValueList{}).ok());
  // Text and parameters are identical on each call, so a later call can reuse what an earlier one
  // worked out. Row 1 exists, so each update touches a row and an AFTER UPDATE trigger would fire.
  const auto update = [&] {
    auto r = (*s)->query("UPDATE docs SET body = ? WHERE id = ?", ValueList{Value::text("y"), Value::integer(1)});
    ASSERT_TRUE(r.ok()) << r.error().display();
  };
  // A live reference, not a copy: the checks below see each later statement's effect through it.
  // It ends with the rollback.
  const SingleKey& scope = (*s)->txn().sets().write_set().single;
  update();
  // The first run works out the statement's notes and this one repeats the text, so the scope is
  // checked with the remembered notes in use.
  update();
  EXPECT_EQ(scope.kind, 1u);
  auto created = (*s)->query("CREATE TRIGGER docs_log AFTER UPDATE ON docs BEGIN INSERT INTO logt(v) VALUES (1); END",
                             ValueList{});
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(scope.kind, 1u) << "the trigger's creation notes no row write";
  update();
  // The update now also inserts into logt, which has no policy, so the session value no longer
  // covers all the rows written.
  EXPECT_EQ(scope.kind, 0u);
  WriteSession::rollback(std::move(*s));
}

// The longest common prefix of `keys`, and the digest the notify board
// carries for it.
Bytes common_prefix(const std::vector<Bytes>& keys) {
  // The list must not be empty. The first key is the starting prefix and each further key can only
  // shorten it: {1, 2, 3} and {1, 2, 9} leave {1, 2}, and keys that differ in their first byte
  // leave nothing.
  Bytes prefix = keys.front();
  for (const Bytes& k : keys) {
    size_t i = 0;
    while (i < prefix.size() && i < k.size() && prefix[i] == k[i]) ++i;
    prefix.resize(i);
  }
  return prefix;
}

uint64_t digest_of(const std::vector<Bytes>& keys) {
  const Bytes prefix = common_prefix(keys);
  // Zero stands for "no common prefix". The board holds the same value after an unkeyed commit, as
  // the DDL case below expects.
  if (prefix.empty()) return 0;
  return NotifyBoard::prefix_digest(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
}

// Each case gets a fresh database, which makes the generated rowids predictable. It runs its
// statements in one session, commits, and then compares the ring record and the notify board with
// keys encoded independently of the session.
TEST(SessionFootprint, CommitsPublishTheKeysTheyStored) {
  struct Written {
    const char* table;
    int64_t key;
  };
  struct Case {
    const char* name;
    std::vector<St> setup;       // committed before
    std::vector<St> statements;  // in the session whose commit is read
    std::vector<Written> written;  // empty: unkeyed
    // The table whose notify entry is checked. Only the written keys of this table go into the
    // expected prefix, even when the commit wrote others.
    const char* prefix_table;
  };
  // Row 7 of r makes the next generated rowids 8 and 9, and the first row of an empty logt gets 1.
  // The replace publishes both the removed key 1 and the new key 2. The upsert publishes only key
  // 1, because row 3 is never stored.
  const Case cases[] = {
      {"generated rowids", {{"INSERT INTO r VALUES (7, 0)", {}}},
       {{"INSERT INTO r(who) VALUES (1)", {}}, {"INSERT INTO r(id, who) VALUES (?, 2)", {Value::null()}}},
       {{"r", 8}, {"r", 9}}, "r"},
      {"a trigger's row", {}, {{"INSERT INTO trig VALUES (5, 7)", {}}}, {{"trig", 5}, {"logt", 1}}, "logt"},
      {"a row replaced at another key", {{"INSERT INTO u VALUES (1, 'x')", {}}},
       {{"INSERT OR REPLACE INTO u VALUES (2, 'x')", {}}}, {{"u", 1}, {"u", 2}}, "u"},
      {"an upsert updating the row at another key", {{"INSERT INTO u VALUES (1, 'x')", {}}},
       {{"INSERT INTO u VALUES (3, 'x') ON CONFLICT(e) DO UPDATE SET e = 'y'", {}}}, {{"u", 1}}, "u"},
      {"DDL", {}, {{"INSERT INTO other VALUES (1, 1)", {}}, {"CREATE TABLE later(x INTEGER PRIMARY KEY)", {}}}, {},
       "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = create(dir.file("keys.orvane"));
    ASSERT_TRUE(db);
    for (const St& st : c.setup) run(*db, st.sql, st.params);
    auto s = run_in_session(*db, false, {}, c.statements);
    ASSERT_TRUE(s);
    const uint64_t epoch = s->txn().begin_epoch() + 1;
    ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
    const auto w = ring_words(*db, epoch);
    EXPECT_EQ(w[1], 3u);
    const uint32_t prefix_table = table(*db, c.prefix_table);
    // DDL makes the whole commit unkeyed, even though an insert with a known key came before it:
    // the key mask is full, no key is listed and the board carries no prefix.
    if (c.written.empty()) {
      EXPECT_EQ(w[3], kAll);
      EXPECT_EQ(w[5], 0u);
      EXPECT_EQ(notify_data(*db, prefix_table), 0u);
      continue;
    }
    // Sets, because the order in which the record lists its keys is not part of what is checked.
    std::set<uint64_t> want, got;
    uint64_t mask = 0;
    std::vector<Bytes> prefix_keys;
    for (const Written& x : c.written) {
      want.insert(key_of(*db, x.table, x.key));
      // Each key hash sets the bit of its value modulo 64, so a hash of 130 would set bit 2. The
      // record's mask must equal the union exactly, with no spare bits.
      mask |= bit(key_of(*db, x.table, x.key));
      EXPECT_NE(w[2] & bit(table(*db, x.table)), 0u) << x.table;
      if (table(*db, x.table) == prefix_table) prefix_keys.push_back(stored_key(*db, x.table, x.key));
    }
    // Checked before the loop so the index stays inside the record: eight keys end at word 13 of
    // 16.
    ASSERT_LE(w[5], 8u);
    for (uint64_t i = 0; i < w[5]; ++i) got.insert(w[6 + i]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(w[3], mask);
    EXPECT_EQ(notify_data(*db, prefix_table), digest_of(prefix_keys));
  }
}

TEST(SessionFootprint, KeyPrefixesNarrowToWhatTheRowsShare) {
  TempDir dir;
  auto db = create(dir.file("prefix.orvane"));
  ASSERT_TRUE(db);
  struct Case {
    const char* name;
    std::vector<St> statements;
    std::vector<int64_t> keys;  // rowids of r written
  };
  // The order matters, as each case commits to the same database. The first needs r to be empty to
  // be given rowid 1, and the range update finds rows 256 and 257 only because the case before it
  // stored them. Row 1 lies outside that range.
  const Case cases[] = {
      {"one generated rowid", {{"INSERT INTO r(who) VALUES (1)", {}}}, {1}},
      {"neighbouring keys", {{"INSERT INTO r VALUES (256, 0)", {}}, {"INSERT INTO r VALUES (257, 0)", {}}}, {256, 257}},
      {"a range update", {{"UPDATE r SET who = 5 WHERE id >= 256 AND id < 300", {}}}, {256, 257}},
      {"keys of both signs", {{"INSERT INTO r VALUES (-5, 0)", {}}, {"INSERT INTO r VALUES (5, 0)", {}}}, {-5, 5}},
  };
  const uint32_t r = table(*db, "r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = run_in_session(*db, false, {}, c.statements);
    ASSERT_TRUE(s);
    std::vector<Bytes> keys;
    for (int64_t k : c.keys) keys.push_back(stored_key(*db, "r", k));
    const KeyPrefixMap& prefixes = s->txn().sets().write_set().key_prefixes;
    // The entry must exist even when the keys share nothing. A missing entry would say that r was
    // not written, while an entry without a value says that it was written but has no common
    // prefix.
    ASSERT_EQ(prefixes.count(r), 1u);
    const Bytes expected = common_prefix(keys);
    if (expected.empty()) {
      EXPECT_FALSE(prefixes.at(r).has_value());
    } else {
      ASSERT_TRUE(prefixes.at(r).has_value());
      EXPECT_EQ(*prefixes.at(r), expected);
    }
    ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
    // The board is read after the commit, because the map above belongs to the open session and
    // the entry is published by the commit.
    EXPECT_EQ(notify_data(*db, r), digest_of(keys));
  }
}

// Another process commits one statement in a session after the batch's
// base; the batch then reads one key and commits, or is refused.
TEST(SessionFootprint, BatchesMeetAnotherProcesssWritesByTheKeysStored) {
  struct Case {
    const char* name;
    std::string child_sql;
    std::string batch_sql;  // one statement reading one key
    ValueList batch_params;
    bool conflict;
  };
  const std::string who = "UPDATE r SET who = 1 WHERE id = ?";
  const std::string log = "UPDATE logt SET v = 1 WHERE id = ?";
  // With rows 1 and 2 in r, the child's insert is given rowid 3, and with row 7 in logt, its
  // trigger writes row 8. A batch reading one of these keys must be refused, while one reading a
  // neighbour passes, so the check works by key and not by table.
  const Case cases[] = {
      {"the generated rowid read", "INSERT INTO r(who) VALUES (9)", who, ints({3}), true},
      {"another row than the generated one", "INSERT INTO r(who) VALUES (9)", who, ints({1}), false},
      {"a NULL key given", "INSERT INTO r(id, who) VALUES (NULL, 9)", who, ints({3}), true},
      {"a row a trigger wrote", "INSERT INTO trig VALUES (1, 4)", log, ints({8}), true},
      {"a row beside the trigger's", "INSERT INTO trig VALUES (1, 4)", log, ints({7}), false},
      {"another key updated", "UPDATE r SET who = 8 WHERE id = 2", who, ints({1}), false},
      // The key as the table stores it: 'ABC' reads the row 'abc'.
      {"a key compared without case", "UPDATE nc SET v = 2 WHERE k = 'abc'", "UPDATE nc SET v = 3 WHERE k = ?",
       {Value::text("ABC")}, true},
      {"another key without case", "UPDATE nc SET v = 2 WHERE k = 'abc'", "UPDATE nc SET v = 3 WHERE k = ?",
       {Value::text("XYZ")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("cross.orvane");
    auto db = create(path);
    ASSERT_TRUE(db);
    run(*db, "INSERT INTO r VALUES (1, 0)");
    run(*db, "INSERT INTO r VALUES (2, 0)");
    run(*db, "INSERT INTO logt VALUES (7, 0)");
    run(*db, "INSERT INTO nc VALUES ('abc', 0)");
    run(*db, "INSERT INTO nc VALUES ('xyz', 0)");
    // Taken before the child runs, so the child's commit falls between the batch's base and its
    // own commit.
    const uint64_t base = db->engine().current_epoch();
    const std::string sql = c.child_sql;
    // The captures are copies for the child, which opens the database by path on its own. Each
    // exit code from 10 to 13 names the step that failed, and 0 means that the child committed.
    ASSERT_EQ(run_child([path, sql]() -> int {
                auto other = Database::open_file(path);
                if (!other.ok()) return 10;
                auto s = (*other)->begin_without_context();
                if (!s.ok()) return 11;
                if (!(*s)->query(sql, {}).ok()) return 12;
                return WriteSession::commit(std::move(*s)).ok() ? 0 : 13;
              }),
              0);
    const std::vector<St> statements = {{c.batch_sql, c.batch_params}};
    // The session is opened at the old base and given the statement in advance. The query below
    // still has to run it.
    auto s = db->batch_write_footprint(base, statements);
    ASSERT_TRUE(s.ok()) << s.error().display();
    auto ran = (*s)->query(c.batch_sql, c.batch_params);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    // This holds for the conflicting cases too: rows 3 and 8 did not exist at the base, yet the
    // update finds them. The statement runs on the current rows, and the conflict with the base is
    // reported only by the commit.
    EXPECT_EQ(ran->affected, 1u);
    const Status committed = WriteSession::commit(std::move(*s));
    if (c.conflict) {
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().kind(), ErrorKind::WriteConflict);
    } else {
      EXPECT_TRUE(committed.ok()) << committed.error().display();
    }
  }
}

// Another process splices the text of row 1 (or 2) at [5, 10) with eight
// bytes (+3) after the batch's base; the batch's own splice of row 1,
// prepared against the base, is moved over it, or refused when it overlaps.
TEST(SessionFootprint, SubEditsRebaseOverAnotherProcesssSubEdits) {
  const std::string text(40, '.');
  struct Case {
    const char* name;
    int64_t child_row;
    std::string batch_sql;  // with parameters at, n, text unless constant
    int64_t at, n;
    bool statement_refused;  // WriteConflict from the statement itself
    bool commit_refused;
    std::string expected;  // row 1's text after both, when committed
    bool tagged = false;   // the statement's data was read after the other edit
  };
  std::string moved = text;
  // Five characters become eight, so the text grows from 40 to 43 and everything from offset 10 on
  // moves by 3.
  moved.replace(5, 5, "XXXXXXXX");
  std::string after_both = moved;
  // The batch asked for offset 30 of the base text, which is 30 + 3 = 33 once the child's edit is
  // in place.
  after_both.replace(33, 2, "yy");
  std::string other_row = text;
  other_row.replace(30, 2, "yy");
  std::string unmoved = moved;
  // The same offset without the shift: a tagged edit already counts in the text that holds the
  // child's change.
  unmoved.replace(30, 2, "yy");
  const std::string by_param = "UPDATE doc SET c = splice(c, ?, ?, ?) WHERE k = 1";
  // The child's edit covers [5, 10). Offset 30 lies behind it and can be moved, while [8, 12)
  // overlaps it and has no clear new place, so the statement itself is refused. The constant
  // offset gets through the statement and is stopped at the commit.
  const Case cases[] = {
      {"after the edit: moved by its delta", 1, by_param, 30, 2, false, false, after_both},
      {"overlapping the edit", 1, by_param, 8, 4, true, false, ""},
      {"another row's edit moves nothing", 2, by_param, 30, 2, false, false, other_row},
      // A constant offset is not rebased; the range read meets the commit.
      {"constant offset", 1, "UPDATE doc SET c = splice(c, 30, ?, ?) WHERE k = 1", 30, 2, false, true, ""},
      // Its tag says the edit was made against the text after the other one.
      {"tagged after the edit", 1, by_param, 30, 2, false, false, unmoved, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("rebase.orvane");
    auto db = create(path);
    ASSERT_TRUE(db);
    run(*db, "INSERT INTO doc VALUES (1, 0, 'b', ?)", {Value::text(text)});
    run(*db, "INSERT INTO doc VALUES (2, 0, 'b', ?)", {Value::text(text)});
    const uint64_t base = db->engine().current_epoch();
    const int64_t row = c.child_row;
    ASSERT_EQ(run_child([path, row]() -> int {
                auto other = Database::open_file(path);
                if (!other.ok()) return 10;
                auto s = (*other)->begin_without_context();
                if (!s.ok()) return 11;
                const ValueList p = {Value::integer(5), Value::integer(5), Value::text("XXXXXXXX"), Value::integer(row)};
                if (!(*s)->query("UPDATE doc SET c = splice(c, ?, ?, ?) WHERE k = ?", p).ok()) return 12;
                return WriteSession::commit(std::move(*s)).ok() ? 0 : 13;
              }),
              0);
    // The base is older than the child's commit, so the sub-edit's offset refers to a text that
    // has since changed.
    auto s = db->begin_batch(base);
    ASSERT_TRUE(s.ok());
    ValueList params;
    // The constant-offset statement has one placeholder fewer, so its parameters start with n.
    if (c.batch_sql == by_param) params.push_back(Value::integer(c.at));
    params.push_back(Value::integer(c.n));
    params.push_back(Value::text("yy"));
    // The current epoch already includes the child's commit, so a tag with this value leaves
    // nothing to rebase over. Without a tag the edit counts from the session's base.
    const std::optional<uint64_t> tag =
        c.tagged ? std::optional<uint64_t>(db->engine().current_epoch()) : std::nullopt;
    auto ran = (*s)->query(tag, c.batch_sql, params);
    if (c.statement_refused) {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error().kind(), ErrorKind::WriteConflict);
      continue;
    }
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    const Status committed = WriteSession::commit(std::move(*s));
    if (c.commit_refused) {
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().kind(), ErrorKind::WriteConflict);
      continue;
    }
    ASSERT_TRUE(committed.ok()) << committed.error().display();
    auto got = db->query_without_context("SELECT c FROM doc WHERE k = 1", {});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->rows[0][0].as_text(), c.expected);
  }
}

// An error means that the read failed, while a success holding an empty optional means that no
// record exists for the hash. It opens a new snapshot on each call and so sees what is committed
// by then, including commits of other processes.
Result<std::optional<std::string>> stored_record(Database& db, const PlanHash& hash) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  auto value = SnapshotReader(snap).system_record_get(plan_record_key(hash));
  (void)snap.release();
  return value;
}

// Shows that running by hash finds records and tables that exist only in the session's own
// uncommitted transaction, and that a hash without a record fails with UnknownPlan.
TEST(SessionPlanByHash, LoadsThroughTheSessionsTransaction) {
  TempDir dir;
  auto db = create(dir.file("hash.orvane"));
  ASSERT_TRUE(db);
  struct Case {
    const char* name;
    const char* ddl;  // run in the session first, or null
    std::string sql;
    bool store;  // the record is stored in the session (else nothing is)
    ValueList params;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"a record the session stored", nullptr, "INSERT INTO other VALUES (?, ?)", true, ints({1, 2}), std::nullopt},
      {"a plan of a table the session created", "CREATE TABLE fresh(id INTEGER PRIMARY KEY, v INTEGER)",
       "INSERT INTO fresh VALUES (?, ?)", true, ints({1, 2}), std::nullopt},
      {"no record", nullptr, "INSERT INTO other VALUES (?, 9)", false, ints({3}), ErrorKind::UnknownPlan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = db->begin_without_context();
    ASSERT_TRUE(s.ok());
    if (c.ddl) { ASSERT_TRUE((*s)->query(c.ddl, {}).ok()); }
    // Compiled against the session's bundle, not the database's, because the table fresh exists
    // only inside this session.
    auto compiled = db->compile_for_session(c.sql, (*s)->txn().bundle(), {});
    ASSERT_TRUE(compiled.ok()) << compiled.error().display();
    const PlanHash hash = plan::plan_hash(compiled->plan);
    // The plan must not be in the in-memory registry yet. If it were, execute() could succeed
    // without reading the record through the transaction.
    ASSERT_EQ(db->plan_registry().find(hash), nullptr);
    if (c.store) {
      const EncodedPlan encoded = plan::encode_plan(compiled->plan);
      // Written into the session's open transaction and never committed, so only this session can
      // find it.
      ASSERT_TRUE(store_plan_record((*s)->txn(), hash, c.sql, encoded, db->dialect()).ok());
    }
    auto ran = (*s)->execute(hash, c.params);
    if (c.error) {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(ran.ok()) << ran.error().display();
      EXPECT_EQ(ran->affected, 1u);
    }
    WriteSession::rollback(std::move(*s));
    // The rollback drops the stored record and the created table. The registry lives outside the
    // transaction, so it is emptied separately before the next case.
    db->plan_registry().clear();
  }
}

// A plan another process stored: run by hash in this process's session,
// which marks the record used at the session's epoch.
TEST(SessionPlanByHash, ARecordRunInASessionIsMarkedUsedAtItsCommit) {
  TempDir dir;
  const std::string path = dir.file("used.orvane");
  auto db = create(path);
  ASSERT_TRUE(db);
  const std::string sql = "INSERT INTO other VALUES (?, ?)";
  auto hash = db->prepare(sql);
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  // Three further commits put distance between the epoch at which the record was stored and the
  // one at which the child runs it.
  for (int i = 0; i < 3; ++i) run(*db, "INSERT INTO r(who) VALUES (0)");
  auto before = stored_record(*db, *hash);
  ASSERT_TRUE(before.ok() && before->has_value());
  const uint64_t stored_at = parse_plan_record(**before)->epoch;
  const uint64_t begin = db->engine().current_epoch();
  // The record's old epoch must differ from the one expected later, or the final check would pass
  // without any update having happened.
  ASSERT_LT(stored_at, begin + 1);
  const PlanHash h = *hash;
  ASSERT_EQ(run_child([path, h]() -> int {
              auto other = Database::open_file(path);
              if (!other.ok()) return 10;
              auto s = (*other)->begin_without_context();
              if (!s.ok()) return 11;
              // This process has never prepared the statement and knows only its hash, so the plan
              // has to come from the stored record.
              if (!(*s)->execute(h, ints({5, 6})).ok()) return 12;
              return WriteSession::commit(std::move(*s)).ok() ? 0 : 13;
            }),
            0);
  auto after = stored_record(*db, *hash);
  ASSERT_TRUE(after.ok() && after->has_value());
  const auto rec = parse_plan_record(**after);
  ASSERT_TRUE(rec.has_value());
  // The child's commit is the only one after `begin`. If `begin` is 20, the record must now carry
  // 21.
  EXPECT_EQ(rec->epoch, begin + 1);
  // Marking the record as used changes its epoch but must leave the encoded plan as it was.
  EXPECT_EQ(rec->plan, parse_plan_record(**before)->plan);
  auto row = db->query_without_context("SELECT v FROM other WHERE k = 5", {});
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->rows.size(), 1u);
  // Shows that the plan loaded by hash really ran with the child's parameters: key 5 now holds 6,
  // seen from this process.
  EXPECT_EQ(row->rows[0][0].as_int(), 6);
}

}  // namespace
}  // namespace orvane

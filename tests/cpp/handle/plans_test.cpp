// Stored plan records, detached plan blobs, the plan registry and cache,
// and plans resolved by hash in another process.
#include <sys/wait.h>

#include <thread>

#include "core/engine/ddl.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "database/handle/session.h"
#include "handle_fixture.h"
#include "types/bytes.h"

namespace orvane {
namespace plans_test {

using testing::TempDir;

struct Fixture {
  TempDir dir;
  std::shared_ptr<Database> db;
  Schema schema;

  explicit Fixture(const std::string& extra = "") {
    auto opened = testing::open_db(dir.file("db"), extra);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().display();
      return;
    }
    db = std::move(opened).value();
    schema = db->engine().bundle()->schema;
  }
  std::string path() const { return db->path(); }
};

PlanHash hash_of(const CompiledPlan& p) { return plan::plan_hash(p); }

std::span<const uint8_t> bytes_of(const EncodedPlan& e) { return e; }

uint64_t plancount(Database& db) {
  auto txn = db.engine().begin_write();
  auto v = (*txn)->system_record_get("plancount");
  (*txn)->abort();
  if (!v.ok() || !*v || (*v)->size() != 8) return UINT64_MAX;
  return load_le64(reinterpret_cast<const uint8_t*>((*v)->data()));
}

size_t stored_plan_records(Database& db) {
  auto txn = db.engine().begin_write();
  auto recs = (*txn)->system_record_scan("plan/", "plan0");
  (*txn)->abort();
  return recs.ok() ? recs->size() : 0;
}

Result<bool> store(Database& db, const PlanHash& h, std::string_view sql, const EncodedPlan& e, uint8_t dialect) {
  ORV_ASSIGN(auto txn, db.engine().begin_write());
  auto wrote = store_plan_record(*txn, h, sql, e, dialect);
  if (!wrote.ok() || !*wrote) {
    txn->abort();
    return wrote;
  }
  ORV_TRY(txn->commit());
  return wrote;
}

TEST(StoredPlanTest, PublishTwiceAndOtherDialect) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 0);
  const PlanHash h = hash_of(p);
  const EncodedPlan e = plan::encode_plan(p);
  struct Step {
    const char* what;
    std::string sql;
    uint8_t dialect;
    bool wrote;
    uint8_t stored_dialect;
  };
  const Step steps[] = {
      {"first store", "SELECT 1", 0, true, 0},
      {"identical, other text", "select 1", 0, false, 0},
      {"other dialect overwrites", "SELECT 1", 1, true, 1},
      {"back again", "SELECT 1", 0, true, 0},
  };
  for (const Step& s : steps) {
    auto wrote = store(*f.db, h, s.sql, e, s.dialect);
    ASSERT_TRUE(wrote.ok()) << s.what << ": " << wrote.error().display();
    EXPECT_EQ(*wrote, s.wrote) << s.what;
    EXPECT_EQ(plancount(*f.db), 1u) << s.what;
    auto txn = f.db->engine().begin_write();
    auto v = (*txn)->system_record_get(plan_record_key(h));
    (*txn)->abort();
    auto rec = parse_plan_record(**v);
    ASSERT_TRUE(rec.has_value()) << s.what;
    EXPECT_EQ(rec->dialect, s.stored_dialect) << s.what;
    EXPECT_EQ(rec->sql, "SELECT 1") << s.what;  // an identical store keeps the first text
  }
}

TEST(StoredPlanTest, EvictionAtTheCapByEpoch) {
  Fixture f;
  // 4,096 records with chosen epochs (one malformed, counting as epoch 0)
  // and a counter at the cap.
  const CompiledPlan p = testing::point_plan(f.schema, 0);
  const EncodedPlan e = plan::encode_plan(p);
  std::vector<std::string> keys;
  {
    auto txn = f.db->engine().begin_write();
    ASSERT_TRUE(txn.ok());
    for (uint32_t i = 0; i < kPlanRecordCap; ++i) {
      PlanHash h;
      store_le32(h.bytes.data(), i);
      h.bytes[31] = 0xAB;
      const std::string key = plan_record_key(h);
      keys.push_back(key);
      // Epochs descend with i in pairs, so ties are broken by key.
      const uint64_t epoch = 100000 - i / 2;
      const std::string value = i == 0 ? std::string("bad") : build_plan_record("s", e, 0, epoch);
      ASSERT_TRUE((*txn)->system_record_put(key, value).ok());
    }
    std::string count;
    append_le64(count, kPlanRecordCap);
    ASSERT_TRUE((*txn)->system_record_put("plancount", count).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  auto wrote = store(*f.db, hash_of(p), "SELECT", e, 0);
  ASSERT_TRUE(wrote.ok()) << wrote.error().display();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(plancount(*f.db), 3841u);
  EXPECT_EQ(stored_plan_records(*f.db), 3841u);
  // Evicted: the malformed record (epoch 0), then the 255 smallest epochs:
  // i = 4095 down to 3842, and of the tied pair 3841/3840 the smaller key,
  // which is 3840's (keys differ first in the low byte of i).
  auto txn = f.db->engine().begin_write();
  struct Expect {
    uint32_t i;
    bool kept;
  };
  for (const Expect& x : {Expect{0, false}, Expect{4095, false}, Expect{3842, false}, Expect{3840, false},
                          Expect{3841, true}, Expect{3839, true}, Expect{1, true}}) {
    EXPECT_EQ((*(*txn)->system_record_get(keys[x.i])).has_value(), x.kept) << x.i;
  }
  (*txn)->abort();
}

TEST(StoredPlanTest, MalformedCounterIsRecounted) {
  Fixture f;
  const CompiledPlan a = testing::nth_plan(f.schema, 0, 1), b = testing::nth_plan(f.schema, 0, 2),
                     c = testing::nth_plan(f.schema, 0, 3);
  ASSERT_TRUE(store(*f.db, hash_of(a), "a", plan::encode_plan(a), 0).ok());
  ASSERT_TRUE(store(*f.db, hash_of(b), "b", plan::encode_plan(b), 0).ok());
  EXPECT_EQ(plancount(*f.db), 2u);
  {
    auto txn = f.db->engine().begin_write();
    ASSERT_TRUE((*txn)->system_record_put("plancount", std::string(7, '\x09')).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  ASSERT_TRUE(store(*f.db, hash_of(c), "c", plan::encode_plan(c), 0).ok());
  EXPECT_EQ(plancount(*f.db), 3u);
}

TEST(StoredPlanTest, RecordDecodingRefusals) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 0);
  const PlanHash h = hash_of(p);
  const EncodedPlan e = plan::encode_plan(p);
  const std::string good = build_plan_record("q", e, 1, 5);
  PlanHash other = h;
  other.bytes[0] ^= 1;
  Schema changed = f.schema;
  changed.tables[1].name = "renamed";
  struct Case {
    const char* name;
    std::string value;
    PlanHash expected;
    const Schema* schema;
    uint8_t dialect;
    ErrorKind kind;
  };
  std::string bad_dialect = good;
  bad_dialect[8 + 1 + e.size()] = 2;
  // An access path of a kind a later build added reads as an unknown
  // plan (compiled again from its SQL), never as a damaged file: the tag
  // byte is where the same plan read through a scan first differs.
  CompiledPlan scanned = p;
  scanned.stmt.get<SelectPlan>()->access = AccessPath::scan();
  const EncodedPlan se = plan::encode_plan(scanned);
  size_t tag_at = 0;
  while (tag_at < e.size() && e[tag_at] == se[tag_at]) ++tag_at;
  std::string later_kind = good;
  const auto later_tag = static_cast<uint8_t>(std::variant_size_v<AccessPath::Node>);
  later_kind[8 + 1 + tag_at] = static_cast<char>(later_tag);
  EncodedPlan later_plan = e;
  later_plan[tag_at] = later_tag;
  auto refused = plan::decode_plan(later_plan, f.schema);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bad access path tag " + std::to_string(later_tag));
  const Case cases[] = {
      {"good", good, h, &f.schema, 1, ErrorKind::Internal},
      {"too short", "abc", h, &f.schema, 1, ErrorKind::UnknownPlan},
      {"extra byte", good + "x", h, &f.schema, 1, ErrorKind::UnknownPlan},
      {"dialect 2", bad_dialect, h, &f.schema, 1, ErrorKind::UnknownPlan},
      {"access path of a later kind", later_kind, h, &f.schema, 1, ErrorKind::UnknownPlan},
      {"other dialect", good, h, &f.schema, 0, ErrorKind::Unsupported},
      {"hash differs", good, other, &f.schema, 1, ErrorKind::UnknownPlan},
      {"schema changed", good, h, &changed, 1, ErrorKind::SchemaMismatch},
  };
  for (const Case& c : cases) {
    auto r = decode_plan_record(c.value, c.expected, *c.schema, c.dialect);
    if (c.kind == ErrorKind::Internal) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, p);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
  }
  auto r = decode_plan_record(good, h, f.schema, 0);
  EXPECT_EQ(r.error().message(), "plan " + h.to_hex() +
                                     " was compiled under the `postgres` dialect and this database is `sqlite` — the "
                                     "two accept different SQL, so running it here would answer a question this "
                                     "process refused to compile. Re-prepare the statement.");
}

TEST(DetachedPlanTest, BlobRefusals) {
  DetachedPlan d;
  d.plan = {1, 2, 3};
  d.sql = "SELECT ?";
  d.hash.bytes.fill(7);
  const Bytes blob = d.encode();
  ASSERT_EQ(blob.size(), 41u + 3 + 8);
  auto back = DetachedPlan::decode(blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->plan, d.plan);
  EXPECT_EQ(back->sql, d.sql);
  EXPECT_EQ(back->hash, d.hash);

  Bytes empty_both(41, 0);
  empty_both[0] = 1;
  Bytes forty(40, 0);
  forty[0] = 1;
  Bytes format2 = blob;
  format2[0] = 2;
  Bytes trailing = blob;
  trailing.push_back(0);
  Bytes bad_utf8 = blob;
  bad_utf8[41 + 3] = 0xFF;
  Bytes huge_sql = blob;
  store_le32(huge_sql.data() + 37 + 3, 0xFFFFFFFFu);
  Bytes huge_plan = blob;
  store_le32(huge_plan.data() + 33, 0xFFFFFFF0u);
  struct Case {
    const char* name;
    Bytes blob;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"empty", {}, "truncated detached plan"},
      {"format 2", format2, "unknown detached plan format 2"},
      {"36 bytes", Bytes(blob.begin(), blob.begin() + 36), "truncated detached plan"},
      {"40 bytes, plan length 0", forty, "truncated detached plan"},
      {"41 bytes, both lengths 0", empty_both, ""},
      {"one extra byte", trailing, "trailing bytes in detached plan"},
      {"sql not utf-8", bad_utf8, "invalid utf-8 in detached plan sql"},
      {"sql length past the end", huge_sql, "truncated detached plan"},
      {"plan length past the end", huge_plan, "truncated detached plan"},
  };
  for (const Case& c : cases) {
    auto r = DetachedPlan::decode(c.blob);
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Every truncation of a valid blob is refused, never read past its end.
  for (size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(DetachedPlan::decode(std::span<const uint8_t>(blob.data(), n)).ok()) << n;
  }
}

TEST(DetachedPlanTest, ChecksHashAndSchema) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 1);
  DetachedPlan d{plan::encode_plan(p), "SELECT * FROM notes WHERE id = ?", hash_of(p)};
  auto back = DetachedPlan::decode(d.encode());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(f.db->check_detached(*back).ok());
  DetachedPlan wrong = *back;
  wrong.hash.bytes[5] ^= 0x10;
  auto r = f.db->check_detached(wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "detached plan blob does not match its carried hash");
  // Another plan under the hash of one already checked is refused too.
  DetachedPlan swapped = *back;
  swapped.plan = plan::encode_plan(testing::nth_plan(f.schema, 0, 42));
  auto s = f.db->check_detached(swapped);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "detached plan blob does not match its carried hash");
  EXPECT_TRUE(f.db->check_detached(*back).ok());
  // Altering a table afterwards: the blob no longer matches the schema.
  {
    auto txn = f.db->engine().begin_write();
    ASSERT_TRUE(ddl::rename_table(**txn, 0, "things").ok());
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    ASSERT_TRUE((*txn)->commit().ok());
    ASSERT_TRUE(f.db->track_schema_epoch().ok());
  }
  EXPECT_EQ(f.db->check_detached(*back).error().kind(), ErrorKind::SchemaMismatch);
  EXPECT_EQ(f.db->run_detached(*back, {}).error().kind(), ErrorKind::SchemaMismatch);
}

// ---------------------------------------------------------------------------
// Registry and cache

Status publish_and_cache(Database& db, const std::string& sql, const CompiledPlan& p) {
  const PlanHash h = hash_of(p);
  ORV_TRY(db.track_schema_epoch());
  ORV_TRY(db.publish_plan(h, p, sql));
  return db.cache_plan(db.seen_schema_gen(), sql, p, h);
}

bool hit(Database& db, const std::string& sql) {
  auto r = db.cached_plan(sql);
  return r.ok() && r->has_value();
}

TEST(PlanCacheTest, ClockKeepsAtMost512AndGivesASecondChance) {
  Fixture f;
  std::vector<std::string> texts;
  for (int i = 0; i < 512; ++i) {
    texts.push_back("SELECT " + std::to_string(i));
    f.db->plan_cache().put(texts.back(), {}, 0, PlanHash{});
  }
  EXPECT_EQ(f.db->plan_cache().size(), 512u);
  // Every entry is marked used by its write: the hand clears them all, comes
  // round, and evicts the first.
  f.db->plan_cache().put("SELECT 512", {}, 0, PlanHash{});
  EXPECT_EQ(f.db->plan_cache().size(), 512u);
  EXPECT_FALSE(f.db->plan_cache().contains(texts[0]));
  EXPECT_TRUE(f.db->plan_cache().contains(texts[1]));
  // Texts 1.. are now unused; a lookup of text 1 saves it, so the next
  // insert evicts text 2 instead.
  EXPECT_TRUE(f.db->plan_cache().lookup(texts[1]).has_value());
  f.db->plan_cache().put("SELECT 513", {}, 0, PlanHash{});
  EXPECT_TRUE(f.db->plan_cache().contains(texts[1]));
  EXPECT_FALSE(f.db->plan_cache().contains(texts[2]));
  EXPECT_EQ(f.db->plan_cache().size(), 512u);
  // Rewriting a text keeps its place and its count.
  f.db->plan_cache().put(texts[3], {}, 7, PlanHash{});
  EXPECT_EQ(f.db->plan_cache().size(), 512u);
  EXPECT_EQ(f.db->plan_cache().lookup(texts[3])->schema_gen, 7u);
  // A round of new texts evicts the unused old ones in order; the texts
  // inserted since, and the two used again, outlive the round.
  std::vector<std::string> round;
  for (int i = 0; i < 508; ++i) {
    round.push_back("SELECT 1000 + " + std::to_string(i));
    f.db->plan_cache().put(round.back(), {}, 0, PlanHash{});
  }
  EXPECT_EQ(f.db->plan_cache().size(), 512u);
  for (int i = 4; i < 512; ++i) EXPECT_FALSE(f.db->plan_cache().contains(texts[i])) << texts[i];
  for (const std::string& kept : {texts[1], texts[3], std::string("SELECT 512"), std::string("SELECT 513")}) {
    EXPECT_TRUE(f.db->plan_cache().contains(kept)) << kept;
  }
  for (const std::string& text : round) EXPECT_TRUE(f.db->plan_cache().contains(text)) << text;
}

TEST(PlanCacheTest, ReuseChecksRowClassPolicyEpochAndSchema) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 0);
  const std::string sql = "SELECT id, qty FROM items WHERE id = ?";
  // 1,023 rows: class 10.
  {
    auto txn = f.db->engine().begin_write();
    EngineRowTxn rt(**txn);
    for (int64_t i = 0; i < 1023; ++i) {
      const std::vector<Value> row = {Value::integer(i), Value::integer(1), Value::text("r")};
      ASSERT_TRUE(insert_row(rt, 0, row).ok());
    }
    ASSERT_TRUE((*txn)->commit().ok());
  }
  auto facts = f.db->plan_table_facts(p);
  ASSERT_TRUE(facts.ok());
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ((*facts)[0], (TableFact{0, 10, 0}));

  ASSERT_TRUE(publish_and_cache(*f.db, sql, p).ok());
  EXPECT_TRUE(hit(*f.db, sql));
  EXPECT_FALSE(hit(*f.db, sql + " "));  // the text is the key, byte for byte

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"row 1,024 moves the class to 11",
       [&] {
         auto txn = f.db->engine().begin_write();
         EngineRowTxn rt(**txn);
         const std::vector<Value> row = {Value::integer(5000), Value::integer(1), Value::text("r")};
         ASSERT_TRUE(insert_row(rt, 0, row).ok());
         ASSERT_TRUE((*txn)->commit().ok());
       }},
      {"policy epoch of the table",
       [&] {
         auto txn = f.db->engine().begin_write();
         std::string epoch;
         append_le64(epoch, 3);
         ASSERT_TRUE((*txn)->system_record_put(std::string("polep/\0\0\0\0", 10), epoch).ok());
         ASSERT_TRUE((*txn)->commit().ok());
       }},
      {"schema epoch",
       [&] {
         auto txn = f.db->engine().begin_write();
         ASSERT_TRUE(ddl::rename_table(**txn, 1, "memo").ok());
         ASSERT_TRUE(ddl::reload_schema(**txn).ok());
         ASSERT_TRUE((*txn)->commit().ok());
       }},
  };
  for (const Change& c : changes) {
    c.apply();
    EXPECT_FALSE(hit(*f.db, sql)) << c.what;
    // Recompiled and cached again, it hits until the next change.
    const CompiledPlan fresh = testing::point_plan(f.db->engine().bundle()->schema, 0);
    ASSERT_TRUE(publish_and_cache(*f.db, sql, fresh).ok()) << c.what;
    EXPECT_TRUE(hit(*f.db, sql)) << c.what;
  }
  auto last = f.db->plan_table_facts(testing::point_plan(f.db->engine().bundle()->schema, 0));
  EXPECT_EQ((*last)[0], (TableFact{0, 11, 3}));
  // A commit that leaves every fact as it was keeps the hit, at its new
  // epoch as at the old one.
  {
    auto txn = f.db->engine().begin_write();
    EngineRowTxn rt(**txn);
    const std::vector<Value> row = {Value::integer(6000), Value::integer(1), Value::text("r")};
    ASSERT_TRUE(insert_row(rt, 0, row).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  EXPECT_TRUE(hit(*f.db, sql));
  EXPECT_TRUE(hit(*f.db, sql));
  // A registration clears the cache.
  f.db->register_function("f", 1, std::make_shared<const HostScalarFn>());
  EXPECT_EQ(f.db->plan_cache().size(), 0u);
  EXPECT_FALSE(hit(*f.db, sql));
}

TEST(PlanCacheTest, HostCallPlansAreNeverCachedOrStored) {
  Fixture f;
  using testing::PlanBuilder;
  using testing::SelectBuilder;
  const ExprProgram call = testing::program({Instr::u16(Op::PushCol, 1), Instr::u16x2(Op::HostCall, 0, 1)},
                                            {Value::text("twice")});
  const CompiledPlan p = PlanBuilder(f.schema).select(SelectBuilder(0).filter(call).columns({0}).build());
  const PlanHash h = hash_of(p);
  const std::string sql = "SELECT id FROM items WHERE twice(qty)";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(publish_and_cache(*f.db, sql, p).ok());
    EXPECT_FALSE(f.db->plan_cache().contains(sql)) << round;
    EXPECT_FALSE(hit(*f.db, sql)) << round;
    EXPECT_EQ(stored_plan_records(*f.db), 0u) << round;
    // Resolvable on this handle only.
    EXPECT_TRUE(f.db->plan_by_hash(h).ok()) << round;
  }
  auto other = Database::open_file(f.path());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->load_plan(h).error().kind(), ErrorKind::UnknownPlan);
}

TEST(PlanRegistryTest, PublishStoresOnceAndLoadsBack) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 1);
  const PlanHash h = hash_of(p);
  auto first = f.db->publish_plan(h, p, "q1");
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = f.db->publish_plan(h, p, "q2");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());  // the registered plan is handed out
  EXPECT_EQ(stored_plan_records(*f.db), 1u);
  EXPECT_EQ(plancount(*f.db), 1u);

  // Emptied registry: the stored record answers, into the memo.
  f.db->plan_registry().clear();
  auto loaded = f.db->plan_by_hash(h);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(**loaded, p);
  auto memo = f.db->plan_by_hash(h);
  EXPECT_EQ(loaded->get(), memo->get());

  PlanHash unknown = h;
  unknown.bytes[0] ^= 0xFF;
  auto missing = f.db->plan_by_hash(unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::UnknownPlan);
  EXPECT_EQ(missing.error().plan_hash(), unknown.bytes);
}

TEST(PlanRegistryTest, AutocommitPublishNeverWaitsForTheWriterLock) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 0);
  const PlanHash h = hash_of(p);
  // This thread holds the writer lock (its own open transaction): the
  // publish registers in memory instead of failing with the re-entry error.
  {
    auto txn = f.db->engine().begin_write();
    ASSERT_TRUE(txn.ok());
    auto own = f.db->publish_plan(h, p, "q");
    ASSERT_TRUE(own.ok()) << own.error().display();
    auto waiting = f.db->publish_plan_waiting(hash_of(testing::nth_plan(f.schema, 0, 9)),
                                              testing::nth_plan(f.schema, 0, 9), "q9");
    ASSERT_TRUE(waiting.ok()) << waiting.error().display();
    (*txn)->abort();
  }
  EXPECT_EQ(stored_plan_records(*f.db), 0u);
  // Another thread holds it: the publish returns at once.
  f.db->plan_registry().clear();
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    auto txn = f.db->engine().begin_write();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (*txn)->abort();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto busy = f.db->publish_plan(h, p, "q");
  release = true;
  holder.join();
  ASSERT_TRUE(busy.ok()) << busy.error().display();
  EXPECT_EQ(stored_plan_records(*f.db), 0u);
  // With the lock free, a later publish of a new plan stores it.
  f.db->plan_registry().clear();
  ASSERT_TRUE(f.db->publish_plan(h, p, "q").ok());
  EXPECT_EQ(stored_plan_records(*f.db), 1u);
}

// Runs `fn` in a forked child; its return value is the exit status.
int in_child(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(PlanRegistryTest, AnotherProcessLoadsByHashUntilEvicted) {
  Fixture f;
  const CompiledPlan p = testing::point_plan(f.schema, 1);
  const PlanHash h = hash_of(p);
  ASSERT_TRUE(f.db->publish_plan(h, p, "SELECT * FROM notes WHERE id = ?").ok());
  const std::string path = f.path();
  const auto load_in_child = [&] {
    return in_child([&] {
      auto db = Database::open_file(path);
      if (!db.ok()) return 2;
      auto plan = (*db)->plan_by_hash(h);
      if (plan.ok()) return **plan == p ? 0 : 3;
      return plan.error().kind() == ErrorKind::UnknownPlan ? 1 : 4;
    });
  };
  EXPECT_EQ(load_in_child(), 0);

  // Fill to the cap with newer records; the next store evicts the oldest
  // 256, the published plan among them.
  {
    auto txn = f.db->engine().begin_write();
    const EncodedPlan e = plan::encode_plan(p);
    for (uint32_t i = 1; i < kPlanRecordCap; ++i) {
      PlanHash other;
      store_le32(other.bytes.data(), i);
      other.bytes[31] = 0xCD;
      ASSERT_TRUE((*txn)->system_record_put(plan_record_key(other), build_plan_record("s", e, 0, 1000000 + i)).ok());
    }
    std::string count;
    append_le64(count, kPlanRecordCap);
    ASSERT_TRUE((*txn)->system_record_put("plancount", count).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  const CompiledPlan q = testing::nth_plan(f.schema, 0, 42);
  ASSERT_TRUE(f.db->publish_plan(hash_of(q), q, "q").ok());
  EXPECT_EQ(plancount(*f.db), 3841u);
  EXPECT_EQ(load_in_child(), 1);
  // This process still holds it in memory.
  EXPECT_TRUE(f.db->plan_by_hash(h).ok());
}

// A new read text on the autocommit road is neither hashed nor registered:
// its cache entry holds the plan. Later runs are served that plan; a session
// that finds the entry names it by the hash prepare gives the same text, and
// from then on both roads find it by that hash.
TEST(PlanCacheTest, ReadTextHoldsItsPlanUntilASessionNamesIt) {
  Fixture f;
  Database& db = *f.db;
  ASSERT_TRUE(db.query_without_context("INSERT INTO items(id, qty, name) VALUES (1, 10, 'a'), (2, 20, 'b')", {}).ok());
  const char* kRead = "SELECT qty FROM items WHERE id = ?";
  const Value two = Value::integer(2);
  const size_t registered = db.plan_registry().size();
  ASSERT_TRUE(db.query_without_context(kRead, std::span<const Value>(&two, 1)).ok());
  auto held = db.plan_cache().lookup(kRead);
  ASSERT_TRUE(held.has_value() && held->plan);
  EXPECT_EQ(db.plan_registry().size(), registered);
  auto served = db.cached_plan(kRead);
  ASSERT_TRUE(served.ok() && served->has_value());
  EXPECT_FALSE((*served)->first.has_value());
  EXPECT_EQ((*served)->second, held->plan);

  auto s = db.begin_without_context();
  ASSERT_TRUE(s.ok());
  auto in_session = (*s)->query(kRead, std::span<const Value>(&two, 1));
  ASSERT_TRUE(in_session.ok()) << in_session.error().display();
  EXPECT_EQ(testing::rendered(in_session->rows), "(Int(20) )");
  WriteSession::rollback(std::move(*s));
  auto named = db.plan_cache().lookup(kRead);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->plan, nullptr);
  auto prepared = db.prepare(kRead);
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  EXPECT_EQ(named->plan_hash, *prepared);
  EXPECT_EQ(db.plan_registry().find(*prepared), held->plan);

  const Value one = Value::integer(1);
  auto again = db.query_without_context(kRead, std::span<const Value>(&one, 1));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(testing::rendered(again->rows), "(Int(10) )");
  served = db.cached_plan(kRead);
  ASSERT_TRUE(served.ok() && served->has_value());
  EXPECT_EQ((*served)->first, std::optional<PlanHash>(*prepared));
}

TEST(PlanRegistryTest, AutocommitReadsAreKeptInMemoryAndPreparedOnesStored) {
  Fixture f;
  ASSERT_TRUE(f.db->query_without_context("INSERT INTO items(id, qty, name) VALUES (1, 10, 'a')", {}).ok());
  const size_t after_insert = stored_plan_records(*f.db);
  // A write's record is what another process's leader resolves its batched
  // intent from: still stored.
  EXPECT_EQ(after_insert, 1u);
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case reads[] = {
      {"SELECT id, qty FROM items ORDER BY id DESC LIMIT 1", "(Int(1) Int(10) )"},
      {"SELECT count(*) FROM notes", "(Int(0) )"},
      {"SELECT id FROM items UNION SELECT id FROM notes", "(Int(1) )"},
      {"WITH c(n) AS (SELECT 1) SELECT n FROM c", "(Int(1) )"},
  };
  for (const Case& c : reads) {
    auto r = f.db->query_without_context(c.sql, {});
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().display();
    if (c.rows != nullptr) { EXPECT_EQ(testing::rendered(r->rows), c.rows) << c.sql; }
    EXPECT_EQ(stored_plan_records(*f.db), after_insert) << c.sql;
  }
  // A feature operation empties the registry without touching the schema:
  // the cached text misses its plan and is compiled again, never refused.
  for (int round = 0; round < 2; ++round) {
    f.db->plan_registry().clear();
    for (const Case& c : reads) {
      auto r = f.db->query_without_context(c.sql, {});
      ASSERT_TRUE(r.ok()) << round << " " << c.sql << ": " << r.error().display();
      if (c.rows != nullptr) { EXPECT_EQ(testing::rendered(r->rows), c.rows) << c.sql; }
    }
  }
  EXPECT_EQ(stored_plan_records(*f.db), after_insert);

  // A prepared read hands its hash out: stored, and another process runs
  // it, also when the same text ran in autocommit first (its plan already
  // registered, in memory alone).
  const char* prepared = "SELECT qty FROM items WHERE id = ?";
  const Value one = Value::integer(1);
  ASSERT_TRUE(f.db->query_without_context(prepared, std::span<const Value>(&one, 1)).ok());
  EXPECT_EQ(stored_plan_records(*f.db), after_insert);
  auto hash = f.db->prepare(prepared);
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  EXPECT_EQ(stored_plan_records(*f.db), after_insert + 1);
  const std::string path = f.path();
  const int status = in_child([&] {
    auto db = Database::open_file(path);
    if (!db.ok()) return 2;
    auto plan = (*db)->plan_by_hash(*hash);
    if (!plan.ok()) return plan.error().kind() == ErrorKind::UnknownPlan ? 3 : 4;
    auto r = (*db)->execute(*plan, *hash, std::span<const Value>(&one, 1));
    if (!r.ok()) return 5;
    return testing::rendered(r->rows) == "(Int(10) )" ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orvane

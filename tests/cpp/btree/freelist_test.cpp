// Page allocation, the epoch-keyed freelist and its stored format.
#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

std::vector<std::pair<FreelistKey, std::string>> freelist_entries(Db& db) {
  std::vector<std::pair<FreelistKey, std::string>> out;
  auto cur = BTreeCursor::seek_snap(db.space, db.meta.freelist_root, KeyBound::none(), KeyBound::none()).value();
  for (;;) {
    auto e = cur.next_snap(db.space).value();
    if (!e) break;
    out.emplace_back(FreelistKey::decode(e->key).value(), e->value);
  }
  return out;
}

// Frees `n` committed pages and commits; answers the first of them.
uint64_t commit_freeing(Db& db, uint64_t n) {
  const uint64_t first = db.meta.high_water;
  db.meta.high_water += n;
  auto txn = db.begin();
  for (uint64_t p = first; p < first + n; ++p) EXPECT_TRUE(txn->free_page(p).ok());
  EXPECT_TRUE(db.commit(*txn, 0).ok());
  return first;
}

TEST(Alloc, HighWaterAndReserve) {
  Db db(100, 10);
  auto txn = db.begin();
  for (uint64_t want = 10; want < 52; ++want) {
    ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
    EXPECT_EQ(p, want);
  }
  EXPECT_EQ(txn->high_water(), 52u);
  expect_error(txn->alloc_page(), ErrorKind::DbFull, "database is out of space");
  // Runs may use the last 48 pages; single pages only with the reserve lifted.
  ASSERT_OK_AND_ASSIGN(uint64_t run, txn->alloc_run(40));
  EXPECT_EQ(run, 52u);
  {
    WriteTxn::ReserveLift lift(*txn);
    ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
    EXPECT_EQ(p, 92u);
  }
  expect_error(txn->alloc_page(), ErrorKind::DbFull, "database is out of space");
  expect_error(txn->alloc_run(8), ErrorKind::DbFull, "database is out of space");
  ASSERT_OK_AND_ASSIGN(uint64_t last, txn->alloc_run(7));
  EXPECT_EQ(last, 93u);
}

TEST(Alloc, FirstFitRuns) {
  struct Case {
    std::vector<uint32_t> allocate;  // runs allocated from page 10 on
    std::vector<size_t> release;     // indexes of the runs released
    uint32_t want;
    uint64_t start;
    std::vector<FreeRun> left;
  };
  const Case cases[] = {
      {{2, 3, 1}, {0, 1}, 4, 10, {{14, 1}}},          // (10,2)+(12,3) adjoin
      {{2, 1, 3}, {0, 2}, 4, 16, {{10, 2}, {13, 3}}},  // a gap at 12: from the high-water page
      {{2, 1, 3}, {0, 2}, 3, 13, {{10, 2}}},
      {{5}, {0}, 5, 10, {}},
  };
  for (const Case& c : cases) {
    Db db(1000, 10);
    auto txn = db.begin();
    std::vector<uint64_t> starts;
    for (uint32_t n : c.allocate) starts.push_back(txn->alloc_run(n).value());
    for (size_t i : c.release) txn->free_extent(starts[i], c.allocate[i]);
    ASSERT_OK_AND_ASSIGN(uint64_t s, txn->alloc_run(c.want));
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(txn->free_runs(), c.left);
  }
}

TEST(Freelist, ReuseWaitsForReaders) {
  Db db;
  const uint64_t first = commit_freeing(db, 5);  // epoch 2
  // A reader still on epoch 1 sees those pages.
  db.host.pinned = 1;
  {
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(bool pulled, txn->pull_free_runs());
    EXPECT_FALSE(pulled);
    ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
    EXPECT_EQ(p, db.meta.high_water);
  }
  db.host.pinned.reset();
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
  EXPECT_EQ(p, first + 4) << "the highest pulled page first";
}

// A pull that found the next entry pinned by a reader looks again once
// the shared oldest-pin word has risen past it (another process saw the
// reader go), within the same transaction; until then it stays empty.
TEST(Freelist, APullLooksAgainOnceTheOldestPinRises) {
  struct Case {
    uint64_t word_after;
    bool pulled;
  };
  const Case cases[] = {{1, false}, {2, true}, {7, true}};
  for (const Case& c : cases) {
    Db db;
    const uint64_t first = commit_freeing(db, 3);  // epoch 2
    db.host.pinned = 1;
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(bool before, txn->pull_free_runs());
    EXPECT_FALSE(before);
    db.host.pinned.reset();
    db.host.oldest_word = c.word_after;
    ASSERT_OK_AND_ASSIGN(bool after, txn->pull_free_runs());
    EXPECT_EQ(after, c.pulled) << "word " << c.word_after;
    ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
    EXPECT_EQ(p, c.pulled ? first + 2 : db.meta.high_water) << "word " << c.word_after;
  }
}

TEST(Freelist, AsyncDurabilityHoldsRunsBack) {
  Db db;
  db.host.mode = 2;
  db.meta.high_water += 10;
  {
    auto txn = db.begin();
    txn->map_extent(kFirstData + 5, 3);
    ASSERT_OK(db.commit(*txn, 0));
  }
  // One commit frees both a page list and a run list (epoch 3).
  {
    auto txn = db.begin();
    ASSERT_OK(txn->free_page(kFirstData));
    txn->free_extent(kFirstData + 5, 3);
    ASSERT_OK(db.commit(*txn, 0));
  }
  db.host.durable = 2;
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(bool pulled_pages, txn->pull_free_runs());
  EXPECT_TRUE(pulled_pages);
  EXPECT_EQ(txn->free_pages().front(), kFirstData);
  ASSERT_OK_AND_ASSIGN(bool pulled_runs, txn->pull_free_runs());
  EXPECT_FALSE(pulled_runs) << "run entry of a commit not yet durable";
  db.host.durable = 3;
  ASSERT_OK_AND_ASSIGN(bool now, txn->pull_free_runs());
  EXPECT_TRUE(now);
  EXPECT_EQ(txn->free_runs(), (std::vector<FreeRun>{{kFirstData + 5, 3}}));
}

// A pull for pages passes over a run entry held back for durability: the
// page lists behind it do not wait for the flusher, the run does.
TEST(Freelist, PageListsBehindAHeldRunAreReused) {
  Db db;
  db.host.mode = 2;
  db.meta.high_water += 10;
  {
    auto txn = db.begin();
    txn->map_extent(kFirstData + 5, 3);
    ASSERT_OK(db.commit(*txn, 0));
  }
  {
    auto txn = db.begin();
    txn->free_extent(kFirstData + 5, 3);
    ASSERT_OK(db.commit(*txn, 0));
  }
  {
    auto txn = db.begin();
    ASSERT_OK(txn->free_page(kFirstData));
    ASSERT_OK(db.commit(*txn, 0));
  }
  db.host.durable = 2;
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
  const auto& free = txn->free_pages();
  EXPECT_TRUE(p == kFirstData || std::find(free.begin(), free.end(), kFirstData) != free.end());
  EXPECT_TRUE(txn->free_runs().empty()) << "run entry of a commit not yet durable";
}

TEST(Freelist, EntriesOfOneCommit) {
  Db db;
  const uint64_t first = commit_freeing(db, 250);
  auto entries = freelist_entries(db);
  ASSERT_EQ(entries.size(), 3u);
  const size_t sizes[] = {120, 120, 10};
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].first, (FreelistKey{2, 0, i}));
    EXPECT_EQ(entries[i].second.size(), 8 * sizes[i]);
  }
  EXPECT_EQ(rd64(reinterpret_cast<const uint8_t*>(entries[0].second.data())), first);
  check_pages_accounted(db);
}

TEST(Freelist, PulledEntriesRewrittenAtCommit) {
  struct Case {
    int reuse;            // pages taken from the pulled entry
    bool entry_survives;  // under its own key
  };
  for (const Case c : {Case{3, true}, Case{10, false}}) {
    Db db;
    commit_freeing(db, 10);  // entry (2, 0, 0)
    auto txn = db.begin();
    std::vector<uint64_t> used;
    for (int i = 0; i < c.reuse; ++i) {
      ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
      used.push_back(p);
    }
    ASSERT_OK(db.commit(*txn, 0));
    auto entries = freelist_entries(db);
    bool found = false;
    for (auto& [k, v] : entries) {
      if (k == FreelistKey{2, 0, 0}) {
        found = true;
        // The freelist tree's own copies may take more of the entry's pages.
        EXPECT_GT(v.size(), 0u);
        EXPECT_LE(v.size(), 8u * (10 - c.reuse));
      }
    }
    EXPECT_EQ(found, c.entry_survives);
  }
}

// Pulls take the newest reusable entry first, down to the oldest, and never
// one above the oldest pinned snapshot; in async durability the oldest first
// (run lists there wait for durability at the newest end). Every page handed
// out comes from a reusable entry, and after the commit every page is
// accounted for.
TEST(Freelist, PullsTakeTheNewestReusableEntryFirst) {
  struct Case {
    std::optional<uint64_t> pinned;  // a reader's snapshot epoch
    uint8_t mode;                    // durability
    std::vector<uint64_t> epochs;    // of the entries pulled, in order
  };
  const Case cases[] = {
      {std::nullopt, 0, {5, 4, 3, 2}}, {4, 0, {4, 3, 2}}, {2, 3, {2}},
      {1, 1, {}},                      {std::nullopt, 2, {2, 3, 4, 5}}, {3, 2, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pin " << c.pinned.value_or(0) << " mode " << int(c.mode));
    Db db;
    db.host.mode = c.mode;
    // Lists of epochs 2 to 5, none of them reused while they are written.
    db.host.pinned = 1;
    for (int i = 0; i < 4; ++i) commit_freeing(db, 3);
    std::map<uint64_t, uint64_t> epoch_of;  // page -> epoch of the list holding it
    for (const auto& [key, value] : freelist_entries(db)) {
      const std::vector<uint64_t> pages = freelist::decode_pages(value, kFirstData, 4096).value();
      for (uint64_t p : pages) epoch_of[p] = key.epoch;
    }
    db.host.pinned = c.pinned;
    db.host.oldest_word = 0;  // no higher than any pin
    auto txn = db.begin();
    std::vector<uint64_t> pulled;
    for (;;) {
      const std::vector<uint64_t> before = txn->free_pages();
      ASSERT_OK_AND_ASSIGN(bool more, txn->pull_free_runs());
      if (!more) break;
      for (uint64_t p : txn->free_pages()) {
        if (std::find(before.begin(), before.end(), p) == before.end()) {
          ASSERT_TRUE(epoch_of.count(p)) << p;
          if (pulled.empty() || pulled.back() != epoch_of.at(p)) pulled.push_back(epoch_of.at(p));
        }
      }
    }
    EXPECT_EQ(pulled, c.epochs);
    // The pages handed out: the pulled ones, then the high-water page.
    const uint64_t reusable = txn->free_pages().size();
    for (uint64_t i = 0; i <= reusable; ++i) {
      ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
      if (i == reusable) {
        EXPECT_EQ(p, db.meta.high_water);
      } else {
        ASSERT_TRUE(epoch_of.count(p)) << p;
        EXPECT_LE(epoch_of.at(p), c.pinned.value_or(db.meta.epoch)) << "page " << p << " a reader still sees";
      }
      ASSERT_OK(txn->free_page(p));
    }
    ASSERT_OK(db.commit(*txn, 0));
    db.host.pinned.reset();
    check_pages_accounted(db);
  }
}

// A pin that rises within a transaction (its reader gone) opens the entries
// above those already pulled; each entry is still pulled once.
TEST(Freelist, APinThatRisesOpensTheEntriesAboveThoseTaken) {
  struct Case {
    uint64_t word_after;
    std::vector<uint64_t> epochs;  // of the entries pulled after the rise
  };
  const Case cases[] = {{3, {}}, {4, {4}}, {5, {4, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word_after);
    Db db;
    db.host.pinned = 1;
    for (int i = 0; i < 4; ++i) commit_freeing(db, 3);  // lists of epochs 2 to 5
    std::map<uint64_t, uint64_t> epoch_of;
    for (const auto& [key, value] : freelist_entries(db)) {
      const std::vector<uint64_t> pages = freelist::decode_pages(value, kFirstData, 4096).value();
      for (uint64_t p : pages) epoch_of[p] = key.epoch;
    }
    db.host.pinned = 3;
    db.host.oldest_word = 0;
    auto txn = db.begin();
    auto pull_all = [&]() {
      std::vector<uint64_t> epochs;
      for (;;) {
        const std::vector<uint64_t> before = txn->free_pages();
        auto more = txn->pull_free_runs();
        EXPECT_TRUE(more.ok());
        if (!more.ok() || !*more) return epochs;
        for (uint64_t p : txn->free_pages()) {
          if (std::find(before.begin(), before.end(), p) != before.end()) continue;
          if (epochs.empty() || epochs.back() != epoch_of.at(p)) epochs.push_back(epoch_of.at(p));
        }
      }
    };
    EXPECT_EQ(pull_all(), (std::vector<uint64_t>{3, 2}));
    db.host.pinned.reset();
    db.host.oldest_word = c.word_after;
    EXPECT_EQ(pull_all(), c.epochs);
    size_t listed = 0;
    for (const auto& [p, e] : epoch_of) listed += e <= c.word_after;
    EXPECT_EQ(txn->free_pages().size(), listed) << "every reusable page pulled once";
    ASSERT_OK(db.commit(*txn, 0));
    check_pages_accounted(db);
  }
}

// A commit that takes a few pages from several pulled page lists uses them
// up in the order they were pulled (the newest first): in that order the
// lists end up deleted, then at most one rewritten, then the rest as they
// were stored.
TEST(Freelist, PulledListsAreUsedUpInPullOrder) {
  for (const int taken : {1, 3, 5, 7, 12}) {
    SCOPED_TRACE(taken);
    Db db;
    for (int i = 0; i < 4; ++i) commit_freeing(db, 5);  // lists of epochs 2 to 5
    const auto before = freelist_entries(db);
    ASSERT_EQ(before.size(), 4u);
    auto txn = db.begin();
    // The pages taken are given back (they join this commit's own list), so
    // that every page stays accounted for.
    std::vector<uint64_t> pages;
    for (int i = 0; i < taken; ++i) {
      ASSERT_OK_AND_ASSIGN(uint64_t p, txn->alloc_page());
      pages.push_back(p);
    }
    for (uint64_t p : pages) ASSERT_OK(txn->free_page(p));
    ASSERT_OK(db.commit(*txn, 0));
    const auto after = freelist_entries(db);
    // 0: gone, 1: rewritten, 2: as stored; never falling back.
    int stage = 0, rewritten = 0;
    for (auto e = before.rbegin(); e != before.rend(); ++e) {
      const auto& [key, stored] = *e;
      auto it = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.first == key; });
      const int now = it == after.end() ? 0 : (it->second == stored ? 2 : 1);
      EXPECT_GE(now, stage) << "list of epoch " << key.epoch;
      stage = std::max(stage, now);
      rewritten += now == 1;
    }
    EXPECT_LE(rewritten, 1);
    check_pages_accounted(db);
  }
}

TEST(Freelist, StoredFormatErrors) {
  auto runs = [](std::vector<FreeRun> r) { return freelist::encode_runs(r); };
  struct Case {
    const char* name;
    std::string value;
    std::string error;  // empty: accepted
  };
  const Case run_cases[] = {
      {"13 bytes", std::string(13, '\0'), "bad run freelist entry"},
      {"empty", "", "bad run freelist entry"},
      {"overlap", runs({{100, 5}, {102, 1}}), "freelist runs not strictly ascending/disjoint"},
      {"adjoining", runs({{100, 5}, {105, 1}}), ""},
      {"count 0", runs({{100, 0}}), "empty run in freelist entry"},
      {"end overflows", runs({{UINT64_MAX - 1, 5}}), "run overflows the page space"},
      {"below the data region", runs({{5, 1}}), "freelist run 5+1 outside the data region"},
      {"beyond the file", runs({{999, 2}}), "freelist run 999+2 outside the data region"},
  };
  for (const Case& c : run_cases) {
    auto r = freelist::decode_runs(c.value, 80, 1000);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      expect_error(r, ErrorKind::Corrupt, "database corrupt: " + c.error);
    }
  }
  auto pages = [](std::vector<uint64_t> p) { return freelist::encode_pages(p); };
  const Case page_cases[] = {
      {"7 bytes", std::string(7, '\0'), "bad freelist entry"},
      {"outside", pages({100, 1000}), "freelist lists page 1000 outside the data region"},
      {"descending", pages({101, 100}), "freelist entry is not strictly ascending"},
      {"repeated", pages({100, 100}), "freelist entry is not strictly ascending"},
      {"valid", pages({100, 101, 500}), ""},
  };
  for (const Case& c : page_cases) {
    auto r = freelist::decode_pages(c.value, 80, 1000);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      expect_error(r, ErrorKind::Corrupt, "database corrupt: " + c.error);
    }
  }
  expect_error(FreelistKey::decode("short"), ErrorKind::Corrupt, "database corrupt: bad freelist entry");
  std::string key = FreelistKey{7, 2, 0}.encode();
  expect_error(FreelistKey::decode(key), ErrorKind::Corrupt, "database corrupt: bad freelist entry kind");
  // Keys order by epoch, then kind, then sequence.
  EXPECT_LT(FreelistKey({1, 1, 9}).encode(), FreelistKey({2, 0, 0}).encode());
  EXPECT_LT(FreelistKey({2, 0, 300}).encode(), FreelistKey({2, 1, 0}).encode());
}

// A damaged entry makes the pull fail without changing the lists.
TEST(Freelist, DamagedEntryRefusedOnPull) {
  Db db;
  auto txn = db.begin();
  const std::string bad = freelist::encode_pages({kFirstData + 1, kFirstData});
  ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, 0, FreelistKey{1, 0, 0}.encode(), ValuePayload::bytes(bad), false));
  db.meta.freelist_root = r.root;
  db.meta.high_water = txn->high_water();
  auto t2 = db.begin();
  expect_error(t2->pull_free_runs(), ErrorKind::Corrupt, "database corrupt: freelist entry is not strictly ascending");
  EXPECT_TRUE(t2->free_pages().empty());
}

// A file filled to the reserve can still delete and commit, and the space
// the delete gives back is used again afterwards.
TEST(Freelist, FullFileCanStillDelete) {
  Db db(400, 80);
  uint64_t root = 0;
  int inserted = 0;
  {
    auto txn = db.begin();
    for (;; ++inserted) {
      auto r = insert(*txn, root, named("key", inserted), ValuePayload::bytes(std::string(3000, 'v')), false);
      if (!r.ok()) {
        ASSERT_EQ(r.error().kind(), ErrorKind::DbFull);
        break;
      }
      root = r->root;
    }
    ASSERT_OK(db.commit(*txn, root));
  }
  ASSERT_GT(inserted, 100);
  {
    auto txn = db.begin();
    expect_error(insert(*txn, root, "more", ValuePayload::bytes(std::string(3000, 'v')), false), ErrorKind::DbFull,
                 "database is out of space");
  }
  {
    auto txn = db.begin();
    for (int i = 0; i < inserted; i += 2) {
      ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, root, named("key", i)));
      root = d.root;
    }
    ASSERT_OK(db.commit(*txn, root));
  }
  check_pages_accounted(db);
  {
    auto txn = db.begin();
    for (int i = 0; i < inserted / 4; ++i) {
      ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, named("again", i), ValuePayload::bytes(std::string(3000, 'w')), false));
      root = r.root;
    }
    ASSERT_OK(db.commit(*txn, root));
  }
  check_pages_accounted(db);
}

}  // namespace
}  // namespace orvane::testing

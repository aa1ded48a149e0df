// A small database over MemPageSpace for the B-tree tests: committed meta
// words, a settable reader horizon, and a commit that runs the bookkeeping
// steps of a real commit (extent map, freelist, extent buffer).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/btree/value.h"
#include "core/btree/walk.h"
#include "core/pagestore/extent.h"
#include "core/pagestore/freelist.h"
#include "core/pagestore/mem_page_space.h"
#include "core/pagestore/write_txn.h"

namespace orvane::testing {

#define ASSERT_OK(expr)                                               \
  do {                                                                \
    auto&& r_ = (expr);                                               \
    ASSERT_TRUE(r_.ok()) << r_.error().display();                     \
  } while (0)

#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                  \
  auto ORV_CONCAT_(tmp_, __LINE__) = (expr);                             \
  ASSERT_TRUE(ORV_CONCAT_(tmp_, __LINE__).ok()) << ORV_CONCAT_(tmp_, __LINE__).error().display(); \
  lhs = std::move(ORV_CONCAT_(tmp_, __LINE__)).value()

// Asserts a failed result of the given kind whose display text is `text`.
template <class R>
void expect_error(const R& r, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r.ok()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  EXPECT_EQ(r.error().display(), text);
}

// "k" and the number in six digits: keys that sort as their numbers.
inline std::string numbered_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

// prefix followed by the number in decimal.
inline std::string named(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

inline std::string corrupt_text(const std::string& detail) { return "database corrupt: btree: " + detail; }

struct FakeHost : WriterHost {
  uint64_t oldest_word = UINT64_MAX;
  std::optional<uint64_t> pinned;  // oldest snapshot a reader holds
  uint64_t durable = UINT64_MAX;
  uint8_t mode = 0;
  uint64_t oldest_pinned_word() const override { return oldest_word; }
  uint64_t oldest_pinned_snapshot(uint64_t d) override {
    const uint64_t o = pinned && *pinned < d ? *pinned : d;
    if (o > oldest_word) oldest_word = o;  // the shared word only rises
    return o;
  }
  uint64_t durable_commit_epoch() const override { return durable; }
  uint8_t durability() const override { return mode; }
};

class StringSource : public StreamSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  uint64_t remaining() const override { return s_.size() - pos_; }
  bool exhausted() const override { return pos_ == s_.size(); }
  Status fill_exact(uint8_t* dst, size_t n) override {
    if (n > remaining()) return EngineError::io("source ran dry");
    std::memcpy(dst, s_.data() + pos_, n);
    pos_ += n;
    return ok_status();
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

inline constexpr uint64_t kFirstData = 80;

struct Db {
  explicit Db(uint64_t pages = 4096, uint64_t first_data = kFirstData) : space(pages, first_data) {
    meta.epoch = 1;
    meta.high_water = first_data;
    host.oldest_word = 0;  // forces a recompute from the reader slots
  }

  std::unique_ptr<WriteTxn> begin(bool in_place = false) {
    TxnBegin b = meta;
    b.exclusive_local = in_place;
    return std::make_unique<WriteTxn>(space, host, b);
  }

  // The bookkeeping steps of a commit, then the new meta words. `data_root`
  // is kept as the catalog root word for the tests' one data tree.
  Status commit(WriteTxn& txn, uint64_t data_root) {
    ORV_TRY(txn.apply_extent_map_changes());
    const uint64_t e = meta.epoch + 1;
    ORV_TRY(txn.write_freelist(e));
    ORV_TRY(txn.flush_extent_buffer());
    meta.epoch = e;
    meta.catalog_root = data_root;
    meta.freelist_root = txn.freelist_root();
    meta.high_water = txn.high_water();
    meta.extent_root = txn.extent_root();
    return ok_status();
  }

  MemPageSpace space;
  FakeHost host;
  TxnBegin meta;
};

// Every page in [first data page, high water) is owned by exactly one of:
// the data tree, the freelist tree, the extent map, a freelist entry or an
// extent run; and the extent map lists exactly the data tree's extents.
inline void check_pages_accounted(Db& db) {
  auto txn = db.begin();
  std::set<uint64_t> owned;
  ASSERT_OK(btree::collect_pages(*txn, db.meta.catalog_root, owned));
  ASSERT_OK(btree::collect_pages(*txn, db.meta.freelist_root, owned));
  ASSERT_OK(btree::collect_pages(*txn, db.meta.extent_root, owned));
  auto claim = [&](uint64_t p) { EXPECT_TRUE(owned.insert(p).second) << "page " << p << " owned twice"; };
  ASSERT_OK_AND_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(*txn, db.meta.freelist_root, btree::KeyBound::none(),
                                                               btree::KeyBound::none()));
  for (;;) {
    ASSERT_OK_AND_ASSIGN(auto e, cur.next_txn(*txn));
    if (!e) break;
    ASSERT_OK_AND_ASSIGN(FreelistKey k, FreelistKey::decode(e->key));
    if (k.kind == 0) {
      ASSERT_OK_AND_ASSIGN(auto pages, freelist::decode_pages(e->value, db.space.first_data_page(), db.space.page_count()));
      for (uint64_t p : pages) claim(p);
    } else {
      ASSERT_OK_AND_ASSIGN(auto runs, freelist::decode_runs(e->value, db.space.first_data_page(), db.space.page_count()));
      for (auto r : runs)
        for (uint64_t p = r.start; p < r.start + r.count; ++p) claim(p);
    }
  }
  std::vector<std::pair<uint64_t, uint32_t>> mapped;
  ASSERT_OK_AND_ASSIGN(auto mc, btree::BTreeCursor::seek_txn(*txn, db.meta.extent_root, btree::KeyBound::none(),
                                                              btree::KeyBound::none()));
  for (;;) {
    ASSERT_OK_AND_ASSIGN(auto e, mc.next_txn(*txn));
    if (!e) break;
    ASSERT_EQ(e->key.size(), 8u);
    uint64_t start = 0;
    for (unsigned char c : e->key) start = (start << 8) | c;
    const uint32_t count = btree::rd32(reinterpret_cast<const uint8_t*>(e->value.data()));
    mapped.emplace_back(start, count);
    for (uint64_t p = start; p < start + count; ++p) claim(p);
  }
  std::vector<std::pair<uint64_t, uint32_t>> refs;
  ASSERT_OK(btree::collect_extent_refs(*txn, db.meta.catalog_root, refs));
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, mapped);
  for (uint64_t p : owned) {
    EXPECT_GE(p, db.space.first_data_page());
    EXPECT_LT(p, db.meta.high_water) << "owned page beyond the high-water page";
  }
  EXPECT_EQ(owned.size(), db.meta.high_water - db.space.first_data_page()) << "pages leaked";
}

// The committed tree at `root` holds exactly `model`'s keys and values, in
// key order, and every page is accounted for (check_pages_accounted).
inline void check_committed_tree(Db& db, uint64_t root, const std::map<std::string, std::string>& model) {
  auto check = db.begin();
  ASSERT_OK(btree::check_key_order(*check, root));
  ASSERT_OK_AND_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(*check, root, btree::KeyBound::none(),
                                                               btree::KeyBound::none()));
  auto it = model.begin();
  for (;;) {
    ASSERT_OK_AND_ASSIGN(auto e, cur.next_txn(*check));
    if (!e) break;
    ASSERT_NE(it, model.end());
    EXPECT_EQ(e->key, it->first);
    EXPECT_EQ(e->value, it->second);
    ++it;
  }
  EXPECT_EQ(it, model.end());
  check.reset();
  check_pages_accounted(db);
}

// Stores a value the way the row writers do: beyond `threshold` bytes as an
// extent, otherwise through the tree.
inline Result<btree::InsertResult> put(WriteTxn& txn, uint64_t root, std::string_view key, std::string_view value,
                                       uint64_t threshold = 32768) {
  if (value.size() > threshold) {
    const uint32_t pages = static_cast<uint32_t>((value.size() + 4095) / 4096);
    ORV_ASSIGN(uint64_t start, txn.alloc_run(pages));
    ORV_TRY(txn.write_extent(start, pages, {value}, value.size()));
    txn.map_extent(start, pages);
    return btree::insert(txn, root, key, btree::ValuePayload::extent(start, value.size(), pages), true);
  }
  return btree::insert(txn, root, key, btree::ValuePayload::bytes(value), true);
}

}  // namespace orvane::testing

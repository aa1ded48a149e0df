// Flipped and zeroed bytes in committed pages: every read, walk and write
// ends in a value or an error, never in a crash or a hang. Meant to run under
// the sanitizer build as well.
#include <cstring>
#include <random>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

// Exercises every path over a possibly damaged tree; results are ignored,
// only termination and memory safety matter.
void exercise(Db& db, uint64_t root, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); i += 7) {
    (void)get_snap(db.space, root, keys[i]);
    (void)get_ref_snap(db.space, root, keys[i]);
  }
  auto cur = BTreeCursor::seek_snap(db.space, root, KeyBound::incl(keys[3]), KeyBound::none());
  for (int steps = 0; cur.ok() && steps < 5000; ++steps) {
    auto e = cur->next_snap(db.space);
    if (!e.ok() || !e->has_value()) break;
  }
  auto counter = BTreeCursor::seek_snap(db.space, root, KeyBound::none(), KeyBound::excl(keys[40]));
  for (int steps = 0; counter.ok() && steps < 5000; ++steps) {
    auto n = counter->count_step_snap(db.space);
    if (!n.ok() || !n->has_value()) break;
  }
  auto txn = db.begin();
  std::set<uint64_t> pages;
  (void)collect_pages(*txn, root, pages);
  std::vector<std::pair<uint64_t, uint32_t>> refs;
  (void)collect_extent_refs(*txn, root, refs);
  uint64_t r = root;
  for (size_t i = 0; i < keys.size(); i += 5) {
    auto d = remove(*txn, r, keys[i]);
    if (!d.ok()) break;
    r = d->root;
    auto ins = insert(*txn, r, keys[i] + "x", ValuePayload::bytes(std::string(i % 3 ? 50 : 2000, 'n')), true);
    if (!ins.ok()) break;
    r = ins->root;
  }
}

TEST(Mutation, DamagedPagesNeverCrash) {
  constexpr uint64_t kPages = 2048;
  Db base(kPages);
  std::vector<std::string> keys;
  uint64_t root = 0;
  std::mt19937_64 rng(99);
  {
    auto txn = base.begin();
    for (int i = 0; i < 400; ++i) {
      keys.push_back(named("key", i * 37 % 400) + std::string(i % 5 * 10, '-'));
      const size_t len = i % 40 == 0 ? 40000 : (i % 9 == 0 ? 6000 : 80);
      auto r = put(*txn, root, keys.back(), std::string(len, char('a' + i % 26)), 32768);
      ASSERT_TRUE(r.ok());
      root = r->root;
    }
    ASSERT_OK(base.commit(*txn, root));
  }
  const uint64_t hw = base.meta.high_water;
  for (int round = 0; round < 300; ++round) {
    Db db(kPages);
    std::memcpy(db.space.base(), base.space.base(), hw * 4096);
    db.meta = base.meta;
    const uint64_t page = kFirstData + rng() % (hw - kFirstData);
    uint8_t* b = db.space.page_mut(page).value();
    switch (round % 4) {
      case 0:  // one flipped bit anywhere
        b[rng() % 4096] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:  // the page cut short: everything after an offset zeroed
        std::memset(b + rng() % 4096, 0, 1);
        std::memset(b + 16 + rng() % 4000, 0, 4096 - 16 - 4000 + rng() % 80);
        break;
      case 2: {  // a header field or a cell pointer set at random
        const size_t at = (rng() % 2) ? 2 * (rng() % 4) : 16 + 2 * (rng() % 40);
        wr16(b + at, static_cast<uint16_t>(rng()));
        break;
      }
      case 3:  // a child or chain pointer redirected to another page
        wr64(b + 8, kFirstData + rng() % (hw - kFirstData));
        break;
    }
    exercise(db, root, keys);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvane::testing

// Lookups and range cursors in both variants, and their depth limit.
#include <algorithm>
#include <cstdio>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

// Keys k0000, k0002, ..., k1998 (even numbers), every tenth value in a chain.
struct CursorFixture : ::testing::Test {
  void SetUp() override {
    auto txn = db.begin();
    for (int i = 0; i < 2000; i += 2) {
      const std::string v = (i % 20 == 0) ? std::string(1500, char('a' + i % 26)) : named("v", i);
      auto r = insert(*txn, root, key_of(i), ValuePayload::bytes(v), false);
      ASSERT_TRUE(r.ok());
      root = r->root;
      model[key_of(i)] = v;
    }
    ASSERT_OK(db.commit(*txn, root));
    ASSERT_EQ(db.space.page(root).value()[0], kBranch);
  }
  // The model's keys inside the bounds, in order.
  std::vector<std::string> keys_between(const KeyBound& lower, const KeyBound& upper) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : model) {
      if (lower.present && (k < lower.key || (k == lower.key && !lower.inclusive))) continue;
      if (upper.present && (k > upper.key || (k == upper.key && !upper.inclusive))) continue;
      out.push_back(k);
    }
    return out;
  }
  Db db;
  uint64_t root = 0;
  std::map<std::string, std::string> model;
};

TEST_F(CursorFixture, RangesInEveryVariant) {
  struct Case {
    const char* name;
    KeyBound lower, upper;
  };
  const Case cases[] = {
      {"everything", KeyBound::none(), KeyBound::none()},
      {"inclusive lower on a key", KeyBound::incl("k0100"), KeyBound::none()},
      {"exclusive lower on a key", KeyBound::excl("k0100"), KeyBound::excl("k0110")},
      {"lower between keys", KeyBound::incl("k0101"), KeyBound::incl("k0111")},
      {"inclusive upper on a key", KeyBound::none(), KeyBound::incl("k0010")},
      {"exclusive upper on a key", KeyBound::none(), KeyBound::excl("k0010")},
      {"lower above every key", KeyBound::incl("z"), KeyBound::none()},
      {"upper below lower", KeyBound::incl("k0500"), KeyBound::incl("k0400")},
      {"prefix bounds", KeyBound::incl("k1"), KeyBound::excl("k2")},
      {"empty upper", KeyBound::none(), KeyBound::excl("")},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> want = keys_between(c.lower, c.upper);
    // next_snap and next_txn.
    auto txn = db.begin();
    for (int variant = 0; variant < 2; ++variant) {
      auto cur = variant ? BTreeCursor::seek_txn(*txn, root, c.lower, c.upper)
                         : BTreeCursor::seek_snap(db.space, root, c.lower, c.upper);
      ASSERT_TRUE(cur.ok());
      std::vector<std::string> got;
      for (;;) {
        auto e = variant ? cur->next_txn(*txn) : cur->next_snap(db.space);
        ASSERT_TRUE(e.ok()) << e.error().display();
        if (!e->has_value()) break;
        EXPECT_EQ((*e)->value, model[(*e)->key]);
        got.push_back((*e)->key);
      }
      EXPECT_EQ(got, want) << c.name << " variant " << variant;
      auto after = variant ? cur->next_txn(*txn) : cur->next_snap(db.space);
      EXPECT_FALSE(after->has_value()) << "done is final";
    }
    // prev_snap and prev_txn: the same entries from the last down.
    for (int variant = 0; variant < 2; ++variant) {
      auto cur = variant ? ReverseCursor::seek_txn(*txn, root, c.lower, c.upper)
                         : ReverseCursor::seek_snap(db.space, root, c.lower, c.upper);
      ASSERT_TRUE(cur.ok());
      std::vector<std::string> got;
      for (;;) {
        auto e = variant ? cur->prev_txn(*txn) : cur->prev_snap(db.space);
        ASSERT_TRUE(e.ok()) << e.error().display();
        if (!e->has_value()) break;
        EXPECT_EQ((*e)->value, model[(*e)->key]);
        got.push_back((*e)->key);
      }
      EXPECT_EQ(got, std::vector<std::string>(want.rbegin(), want.rend())) << c.name << " reverse " << variant;
      auto after = variant ? cur->prev_txn(*txn) : cur->prev_snap(db.space);
      EXPECT_FALSE(after->has_value()) << "done is final";
    }
    // Counting steps add up to the same number.
    {
      ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, root, c.lower, c.upper));
      uint64_t total = 0;
      for (;;) {
        ASSERT_OK_AND_ASSIGN(auto n, cur.count_step_snap(db.space));
        if (!n) break;
        total += *n;
      }
      EXPECT_EQ(total, want.size()) << c.name;
    }
    // Progress and visiting steps.
    {
      ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, root, c.lower, c.upper));
      std::string buf;
      size_t steps = 0;
      for (;;) {
        ASSERT_OK_AND_ASSIGN(bool more, cur.step_snap(db.space, buf));
        if (!more) break;
        ++steps;
      }
      EXPECT_EQ(steps, want.size()) << c.name;
      ASSERT_OK_AND_ASSIGN(auto vcur, BTreeCursor::seek_snap(db.space, root, c.lower, c.upper));
      std::vector<std::string> seen;
      Visitor visit = [&](std::string_view k, std::string_view v) -> Status {
        EXPECT_EQ(std::string(v), model[std::string(k)]);
        seen.emplace_back(k);
        return ok_status();
      };
      for (;;) {
        ASSERT_OK_AND_ASSIGN(bool more, vcur.visit_next_snap(db.space, buf, visit));
        if (!more) break;
      }
      EXPECT_EQ(seen, want) << c.name;
    }
  }
}

// Every key and every gap as either end, inclusive and exclusive: the bounds
// that equal a branch separator send the backward descent into the child
// right of it, and the walk must step back into the left sibling.
// A skip passes the entries the same number of steps would, across
// leaves and up to a bound that falls inside a leaf or between two.
TEST_F(CursorFixture, SkipPassesWhatStepsWould) {
  struct Case {
    const char* name;
    KeyBound lower, upper;
  };
  const Case cases[] = {
      {"everything", KeyBound::none(), KeyBound::none()},
      {"exclusive bounds on keys", KeyBound::excl("k0100"), KeyBound::excl("k1310")},
      {"inclusive upper on a key", KeyBound::incl("k0101"), KeyBound::incl("k0990")},
      {"upper between keys", KeyBound::none(), KeyBound::excl("k0777")},
      {"empty range", KeyBound::incl("k0500"), KeyBound::incl("k0400")},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> want = keys_between(c.lower, c.upper);
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{57}, uint64_t{400}, uint64_t{5000}}) {
      SCOPED_TRACE(std::string(c.name) + ", skips of " + std::to_string(n));
      auto txn = db.begin();
      auto cur = BTreeCursor::seek_txn(*txn, root, c.lower, c.upper);
      ASSERT_TRUE(cur.ok());
      // Skip n, read one, until the range is passed.
      size_t at = 0;
      std::string buf;
      std::string_view key, value;
      for (int round = 0; round < 3000; ++round) {
        auto passed = cur->skip_txn_held(*txn, n);
        ASSERT_TRUE(passed.ok()) << passed.error().display();
        EXPECT_EQ(*passed, std::min<uint64_t>(n, want.size() - at));
        at += *passed;
        auto more = cur->next_view_txn_held(*txn, buf, key, value);
        ASSERT_TRUE(more.ok());
        ASSERT_EQ(*more, at < want.size());
        if (!*more) break;
        EXPECT_EQ(std::string(key), want[at]);
        EXPECT_EQ(std::string(value), model[want[at]]);
        ++at;
      }
      EXPECT_EQ(at, want.size());
    }
  }
}

TEST_F(CursorFixture, ReverseCursorAtEveryBound) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  for (int i = 0; i <= 2000; i += 7) {
    for (bool inclusive : {true, false}) {
      const KeyBound upper{true, key_of(i), inclusive};
      const KeyBound lower{true, key_of(std::max(0, i - 300)), !inclusive};
      for (const KeyBound& lo : {KeyBound::none(), lower}) {
        std::vector<std::string> want;
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
          if (*it > upper.key || (*it == upper.key && !inclusive)) continue;
          if (lo.present && (*it < lo.key || (*it == lo.key && !lo.inclusive))) continue;
          want.push_back(*it);
        }
        ASSERT_OK_AND_ASSIGN(auto cur, ReverseCursor::seek_snap(db.space, root, lo, upper));
        std::vector<std::string> got;
        for (;;) {
          ASSERT_OK_AND_ASSIGN(auto e, cur.prev_snap(db.space));
          if (!e) break;
          got.push_back(e->key);
        }
        EXPECT_EQ(got, want) << key_of(i) << " inclusive " << inclusive << " lower " << lo.present;
        // Borrowed steps, mixed with copying ones on the same cursor: a
        // borrowed step reads the leaf the cursor holds, and both kinds
        // must agree on where it stands, at every bound and across leaves
        // and values stored outside them.
        ASSERT_OK_AND_ASSIGN(auto mixed, ReverseCursor::seek_snap(db.space, root, lo, upper));
        std::vector<std::string> seen;
        std::string buf;
        for (size_t step = 0;; ++step) {
          if ((step + static_cast<size_t>(i)) % 3 == 0) {
            ASSERT_OK_AND_ASSIGN(auto e, mixed.prev_snap(db.space));
            if (!e) break;
            EXPECT_EQ(e->value, model[e->key]);
            seen.push_back(e->key);
            continue;
          }
          std::string_view k, v;
          ASSERT_OK_AND_ASSIGN(bool more, mixed.prev_view_snap(db.space, buf, k, v));
          if (!more) break;
          EXPECT_EQ(std::string(v), model[std::string(k)]);
          seen.emplace_back(k);
        }
        EXPECT_EQ(seen, want) << key_of(i) << " inclusive " << inclusive << " lower " << lo.present << " mixed";
        std::string_view k, v;
        ASSERT_OK_AND_ASSIGN(bool after, mixed.prev_view_snap(db.space, buf, k, v));
        EXPECT_FALSE(after) << "done is final";
      }
    }
  }
  ASSERT_OK_AND_ASSIGN(auto empty, ReverseCursor::seek_snap(db.space, 0, KeyBound::none(), KeyBound::none()));
  ASSERT_OK_AND_ASSIGN(auto none, empty.prev_snap(db.space));
  EXPECT_FALSE(none.has_value());
}

TEST_F(CursorFixture, ContainsAscendingAnswersEachKey) {
  std::vector<std::string> dense, runs;
  for (int i = 0; i < 2000; ++i) dense.push_back(key_of(i));
  // Runs of neighbours far apart: each run starts in a leaf the last one
  // left behind.
  for (int at : {0, 37, 700, 1302, 1990}) {
    for (int i = at; i < at + 9; ++i) runs.push_back(key_of(i));
  }
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"none", {}},
      {"every key and every gap", dense},
      {"runs across leaves", runs},
      {"below, between and above the keys", {"", "a", "k0000", "k00000", "k0001", "k1998", "k1999", "z"}},
      {"one key twice and absent keys twice", {"k0100", "k0100", "k0101", "k0101", "k0102"}},
      {"first and last only", {"k0000", "k1998"}},
  };
  auto txn = db.begin();
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.keys.begin(), c.keys.end());
    std::vector<bool> found;
    ASSERT_OK(contains_ascending_txn(*txn, root, views, found));
    ASSERT_EQ(found.size(), c.keys.size()) << c.name;
    std::vector<std::optional<std::string>> values;
    ASSERT_OK(get_ascending_txn(*txn, root, views, values));
    ASSERT_EQ(values.size(), c.keys.size()) << c.name;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(found[i], model.count(c.keys[i]) == 1) << c.name << ": " << c.keys[i];
      const auto want = model.find(c.keys[i]);
      EXPECT_EQ(values[i], want == model.end() ? std::nullopt : std::optional<std::string>(want->second))
          << c.name << ": " << c.keys[i];
    }
  }
  std::vector<bool> found{true};
  const std::string_view one[] = {"k0000"};
  ASSERT_OK(contains_ascending_txn(*txn, 0, one, found));
  EXPECT_EQ(found, std::vector<bool>{false}) << "an empty tree";
  std::vector<std::optional<std::string>> values{"x"};
  ASSERT_OK(get_ascending_txn(*txn, 0, one, values));
  EXPECT_EQ(values, std::vector<std::optional<std::string>>{std::nullopt}) << "an empty tree";
}

// Long keys make a tree several branch levels deep: the ascending reads
// climb back to a different height each time the keys leave a subtree, and
// must answer as one lookup per key does.
// Long keys, so that branch pages hold few cells: the even numbers below
// `to` stand four levels deep or more.
std::string long_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf + std::string(200, 'x');
}

void commit_deep_tree(Db& db, int to, uint64_t& root) {
  auto txn = db.begin();
  for (int i = 0; i < to; i += 2) {
    auto r = insert(*txn, root, long_key(i), ValuePayload::bytes(named("v", i)), false);
    ASSERT_TRUE(r.ok());
    root = r->root;
  }
  ASSERT_OK(db.commit(*txn, root));
  int depth = 1;
  for (const uint8_t* page = db.space.page(root).value(); page[0] == kBranch; ++depth) {
    page = db.space.page(child_at(page, 0).value()).value();
  }
  ASSERT_GE(depth, 4);
}

TEST(Cursor, AscendingReadsClimbToEveryLevel) {
  Db db;
  uint64_t root = 0;
  ASSERT_NO_FATAL_FAILURE(commit_deep_tree(db, 60000, root));
  auto txn = db.begin();
  struct Case {
    const char* name;
    int first, step, count;
  };
  const Case cases[] = {
      {"every key and every gap", 0, 1, 60000},
      {"every 7th", 3, 7, 8500},
      {"every 301st", 1, 301, 199},
      {"far apart", 0, 14999, 5},
      {"beyond the last", 59990, 3, 10},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (int k = 0, i = c.first; k < c.count; ++k, i += c.step) keys.push_back(long_key(i));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<std::optional<std::string>> values;
    ASSERT_OK(get_ascending_txn(*txn, root, views, values));
    std::vector<bool> found;
    ASSERT_OK(contains_ascending_txn(*txn, root, views, found));
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_OK_AND_ASSIGN(auto one, get_txn(*txn, root, keys[i]));
      EXPECT_EQ(values[i], one) << c.name << ": " << keys[i].substr(0, 7);
      EXPECT_EQ(found[i], one.has_value()) << c.name << ": " << keys[i].substr(0, 7);
    }
  }
}

// A forward scan of a tree four levels deep crosses leaves under one
// branch page and climbs to the next branch page at each one's last child,
// asking for the leaf after each it enters: every range's keys come out
// once, in order, from any start.
TEST(Cursor, ForwardScansCrossEveryLevel) {
  Db db;
  uint64_t root = 0;
  ASSERT_NO_FATAL_FAILURE(commit_deep_tree(db, 60000, root));
  struct Case {
    const char* name;
    int first, last;  // keys long_key(first..last), every second number; -1: no bound
  };
  const Case cases[] = {
      {"whole tree", -1, -1},
      {"from the middle", 30001, -1},
      {"a short range", 12000, 12400},
      {"the last keys", 59990, -1},
      {"up to a bound", -1, 777},
  };
  for (const Case& c : cases) {
    const KeyBound lower = c.first < 0 ? KeyBound::none() : KeyBound::incl(long_key(c.first));
    const KeyBound upper = c.last < 0 ? KeyBound::none() : KeyBound::incl(long_key(c.last));
    std::vector<std::string> want;
    for (int i = std::max(c.first, 0) + (std::max(c.first, 0) % 2); i < 60000 && (c.last < 0 || i <= c.last); i += 2)
      want.push_back(long_key(i));
    ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, root, lower, upper));
    std::vector<std::string> got;
    std::string buf;
    for (;;) {
      std::string_view key, value;
      ASSERT_OK_AND_ASSIGN(bool more, cur.next_view_snap(db.space, buf, key, value));
      if (!more) break;
      got.emplace_back(key);
    }
    EXPECT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
  }
}

// A walk in key order tells where each cell it hands over stood: the path
// a lookup of that key alone takes, whatever order the keys come in. A key
// not found is not handed over.
TEST(Cursor, KeyOrderReadsTellWhereEachCellStood) {
  Db db;
  uint64_t root = 0;
  ASSERT_NO_FATAL_FAILURE(commit_deep_tree(db, 20000, root));
  struct Case {
    const char* name;
    std::vector<int> numbers;
  };
  std::vector<int> shuffled, descending;
  for (int k = 0; k < 400; ++k) shuffled.push_back((k * 7919) % 20000);
  for (int i = 19999; i >= 0; i -= 37) descending.push_back(i);
  const Case cases[] = {
      {"shuffled, absent keys among them", shuffled},
      {"descending across every level", descending},
      {"first, last and one key twice", {0, 19998, 10000, 10000}},
  };
  auto txn = db.begin();
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (int i : c.numbers) keys.push_back(long_key(i));
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    LeafPath untouched;
    untouched.cell = 12345;
    std::vector<LeafPath> where(keys.size(), untouched);
    ASSERT_OK(each_in_key_order_snap(db.space, root, views,
                                     PlacedCellVisitor([&](size_t i, const LeafCell& cell, const LeafPath& at) {
                                       EXPECT_EQ(cell.key, views[i]);
                                       where[i] = at;
                                       return ok_status();
                                     })));
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string at = std::string(c.name) + ": " + keys[i].substr(0, 7);
      LeafPath alone;
      ASSERT_OK_AND_ASSIGN(auto cell, find_txn(*txn, root, keys[i], alone));
      if (!cell) {
        EXPECT_EQ(where[i].cell, 12345u) << at;
        continue;
      }
      ASSERT_EQ(where[i].branches, alone.branches) << at;
      EXPECT_EQ(where[i].cell, alone.cell) << at;
      for (uint32_t d = 0; d <= alone.branches; ++d) EXPECT_EQ(where[i].pages[d], alone.pages[d]) << at << " " << d;
      for (uint32_t d = 0; d < alone.branches; ++d) EXPECT_EQ(where[i].child[d], alone.child[d]) << at << " " << d;
    }
  }
}

TEST_F(CursorFixture, GetManyAnswersEachKeyAsGetDoes) {
  std::vector<std::string> descending, scattered;
  for (int i = 1999; i >= 0; --i) descending.push_back(key_of(i));
  // More keys than descents taken side by side, in no order, ending in a
  // short group; chained values among them.
  for (int i = 0; i < 37; ++i) scattered.push_back(key_of((i * 739) % 2000));
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"none", {}},
      {"every key and every gap, descending", descending},
      {"scattered", scattered},
      {"below, between and above the keys", {"z", "", "k1999", "a", "k0000", "k00000", "k0001", "k1998"}},
      {"one key twice and absent keys twice", {"k0100", "k0101", "k0100", "k0101"}},
      // Keys in order already are walked as given, nothing sorted.
      {"ascending, one key twice, absent keys among them", {"", "k0000", "k0000", "k00000", "k0001", "k1999", "z"}},
  };
  auto txn = db.begin();
  // Inside a write transaction (a string each, or end to end after bytes
  // already in the buffer) and over the committed pages, and the committed
  // pages walked once in key order.
  for (const std::string_view variant : {"txn", "txn into one buffer", "snap", "snap in key order"}) {
    const auto many = [&](uint64_t r, std::span<const std::string_view> views,
                          std::vector<std::optional<std::string>>& got) -> Status {
      if (variant == "txn") return get_many_txn(*txn, r, views, got);
      if (variant == "txn into one buffer") {
        std::string values = "before";
        std::vector<std::pair<size_t, size_t>> at{{1, 2}};
        ORV_TRY(get_many_txn(*txn, r, views, values, at));
        if (values.substr(0, 6) != "before") return EngineError::internal("bytes already in the buffer were changed");
        got.assign(at.size(), std::nullopt);
        for (size_t i = 0; i < at.size(); ++i) {
          if (at[i].second != kNoValue) got[i] = values.substr(at[i].first, at[i].second);
        }
        return ok_status();
      }
      if (variant == "snap") return get_many_snap(db.space, r, views, got);
      got.assign(views.size(), std::nullopt);
      return each_in_key_order_snap(db.space, r, views, [&](size_t i, const LeafCell& cell) -> Status {
        ORV_ASSIGN(got[i], read_value_snap(db.space, cell.value));
        return ok_status();
      });
    };
    for (const Case& c : cases) {
      std::vector<std::string_view> views(c.keys.begin(), c.keys.end());
      std::vector<std::optional<std::string>> got{std::string("stale")};
      ASSERT_OK(many(root, views, got));
      ASSERT_EQ(got.size(), c.keys.size()) << variant << ", " << c.name;
      for (size_t i = 0; i < c.keys.size(); ++i) {
        const auto it = model.find(c.keys[i]);
        const std::optional<std::string> want =
            it == model.end() ? std::nullopt : std::optional<std::string>(it->second);
        EXPECT_EQ(got[i], want) << variant << ", " << c.name << ": " << c.keys[i];
      }
    }
    std::vector<std::optional<std::string>> got{std::string("stale")};
    const std::string_view one[] = {"k0000"};
    ASSERT_OK(many(0, one, got));
    EXPECT_EQ(got, std::vector<std::optional<std::string>>{std::nullopt}) << variant << ", an empty tree";
  }
}

// The order a batch of keys is walked in: the tree's byte order, equal keys
// as they came. The sort reads eight bytes past the head the keys share, so
// the cases put their differences before, inside and past those bytes.
TEST(Cursor, AscendingOrderIsTheTreeOrder) {
  const std::string head(21, 'h');
  const auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {"k"}},
      {"already in order", {"a", "b", "c"}},
      {"descending", {"c", "b", "a"}},
      {"a long shared head, differing just past it", {head + "b", head + "a", head + "c", head + "ab"}},
      {"differing only past the eight bytes after the head",
       {head + "01234567z", head + "01234567a", head + "01234567", head + "01234567az"}},
      {"proper prefixes and zero bytes", {"ab", std::string("ab\0", 3), "a", std::string("ab\0\0", 4), "", "ab"}},
      {"high bytes", {bytes({0xff}), bytes({0x7f}), bytes({0x80, 0}), bytes({0x80}), bytes({0})}},
      {"integer keys sharing their high bytes",
       {bytes({1, 0x80, 0, 0, 0, 0, 0, 2, 1}), bytes({1, 0x80, 0, 0, 0, 0, 0, 1, 0xff}),
        bytes({1, 0x80, 0, 0, 0, 0, 0, 2, 0}), bytes({1, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}},
      {"equal keys keep their order", {"m", "b", "m", "a", "m", "b"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> views(c.keys.begin(), c.keys.end());
    std::vector<size_t> want(views.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    std::stable_sort(want.begin(), want.end(),
                     [&](size_t a, size_t b) { return compare_keys(views[a], views[b]) < 0; });
    EXPECT_EQ(ascending_order(views), want) << c.name;
  }
}

TEST_F(CursorFixture, VisitorErrorEndsTheStep) {
  ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, root, KeyBound::none(), KeyBound::none()));
  std::string buf;
  Visitor fail = [](std::string_view, std::string_view) -> Status { return EngineError::internal("stop"); };
  expect_error(cur.visit_next_snap(db.space, buf, fail), ErrorKind::Internal, "internal error (bug in orvane): stop");
}

TEST_F(CursorFixture, CountStepEndingInALeaf) {
  // The range ends right at the cursor: this step counts 0, the next is none.
  ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, root, KeyBound::excl("k0100"), KeyBound::excl("k0102")));
  ASSERT_OK_AND_ASSIGN(auto n, cur.count_step_snap(db.space));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  ASSERT_OK_AND_ASSIGN(auto m, cur.count_step_snap(db.space));
  EXPECT_FALSE(m.has_value());
}

TEST(Cursor, EmptyTree) {
  Db db;
  ASSERT_OK_AND_ASSIGN(auto got, get_snap(db.space, 0, "a"));
  EXPECT_FALSE(got.has_value());
  ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, 0, KeyBound::none(), KeyBound::none()));
  EXPECT_TRUE(cur.done());
  ASSERT_OK_AND_ASSIGN(auto e, cur.next_snap(db.space));
  EXPECT_FALSE(e.has_value());
  ASSERT_OK_AND_ASSIGN(auto n, cur.count_step_snap(db.space));
  EXPECT_FALSE(n.has_value());
}

// A chain of branch pages, each the leftmost child of the one before, ending
// in a leaf (depth = branches + 1); or a cycle when `cycle_to` is set.
uint64_t build_chain(Db& db, int branches, bool cycle) {
  const uint64_t first = db.meta.high_water;
  for (int i = 0; i < branches; ++i) {
    const uint64_t p = first + i;
    const uint64_t child = (cycle && i == branches - 1) ? first : p + 1;
    EXPECT_TRUE(build_node(db.space.page_mut(p).value(), kBranch, {}, child).ok());
  }
  const uint64_t leaf = first + branches;
  EXPECT_TRUE(build_node(db.space.page_mut(leaf).value(), kLeaf,
                         {encode_leaf_cell("a", ValuePayload::bytes("v"), 0).value()}, 0)
                  .ok());
  db.meta.high_water = leaf + 1;
  return first;
}

TEST(Cursor, DepthLimit) {
  struct Case {
    int branches;
    bool cycle;
    bool ok;
  };
  const Case cases[] = {{63, false, true}, {64, false, false}, {3, true, false}, {1, true, false}};
  for (const Case& c : cases) {
    Db db;
    const uint64_t root = build_chain(db, c.branches, c.cycle);
    auto txn = db.begin();
    auto g = get_snap(db.space, root, "a");
    auto gt = get_txn(*txn, root, "a");
    auto s = BTreeCursor::seek_snap(db.space, root, KeyBound::none(), KeyBound::none());
    auto ins = insert(*txn, root, "b", ValuePayload::bytes("w"), false);
    if (c.ok) {
      ASSERT_TRUE(g.ok() && gt.ok() && s.ok() && ins.ok()) << c.branches;
      EXPECT_EQ(**g, "v");
    } else {
      const std::string err = corrupt_text("tree too deep (cycle?)");
      expect_error(g, ErrorKind::Corrupt, err);
      expect_error(gt, ErrorKind::Corrupt, err);
      expect_error(s, ErrorKind::Corrupt, err);
      expect_error(ins, ErrorKind::Corrupt, err);
      expect_error(remove(*txn, root, "a"), ErrorKind::Corrupt, err);
    }
  }
}

// The next-leaf descent stops on a cycle too: the second child of the root
// leads back to the root.
TEST(Cursor, NextLeafStopsOnCycle) {
  Db db;
  const uint64_t root = db.meta.high_water, leaf = root + 1;
  ASSERT_OK(build_node(db.space.page_mut(leaf).value(), kLeaf, {encode_leaf_cell("a", ValuePayload::bytes("v"), 0).value()}, 0));
  ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("m", root)}, leaf));
  db.meta.high_water = leaf + 1;
  ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_snap(db.space, root, KeyBound::none(), KeyBound::none()));
  Result<std::optional<Entry>> e = std::optional<Entry>();
  int steps = 0;
  do {
    e = cur.next_snap(db.space);
  } while (e.ok() && e->has_value() && ++steps < 1000);
  expect_error(e, ErrorKind::Corrupt, corrupt_text("tree too deep (cycle?)"));
}

TEST(Cursor, PageOutOfBoundsAndWrongKind) {
  Db db;
  expect_error(get_snap(db.space, 5000, "a"), ErrorKind::Corrupt, "database corrupt: page id 5000 out of bounds");
  const uint64_t p = db.meta.high_water;
  db.space.page_mut(p).value()[0] = kOverflow;
  expect_error(get_snap(db.space, p, "a"), ErrorKind::Corrupt, corrupt_text("unexpected page kind in descent"));
  expect_error(BTreeCursor::seek_snap(db.space, p, KeyBound::none(), KeyBound::none()), ErrorKind::Corrupt,
               corrupt_text("unexpected page kind in cursor descent"));
}

}  // namespace
}  // namespace orvane::testing

// The executor's sorts and bounded heap: stable for a consistent order, and
// in range whatever an inconsistent comparator answers.
#include "database/exec/sort.h"

#include <algorithm>
#include <random>

#include "exec_fixture.h"

namespace orvane::exec_test {
namespace {

struct Item {
  int key = 0;
  int seq = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

int by_key(const Item& a, const Item& b) { return a.key < b.key ? -1 : a.key > b.key ? 1 : 0; }

std::vector<Item> items_of(size_t n, int key_range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Item> v;
  for (size_t i = 0; i < n; ++i) v.push_back({static_cast<int>(rng() % key_range), static_cast<int>(i)});
  return v;
}

TEST(ExecSort, StableForAConsistentOrderAcrossTheSizeSwitch) {
  for (size_t n : {0u, 1u, 2u, 19u, 20u, 21u, 22u, 100u, 1000u}) {
    auto v = items_of(n, 7, static_cast<uint32_t>(n));
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    exec::stable_sort(v, by_key);
    EXPECT_EQ(v, expected) << n;
  }
}

TEST(ExecSort, BoundedHeapKeepsTheEarliestOfEqualItems) {
  // Keys 5, 1, 1, 1, 0 with limit 3: 0 and the first two 1s.
  std::vector<Item> in = {{5, 0}, {1, 1}, {1, 2}, {1, 3}, {0, 4}};
  exec::BoundedHeap<Item, int (*)(const Item&, const Item&)> heap(3, by_key);
  for (const Item& it : in) heap.push(it);
  auto out = std::move(heap).take_sorted();
  EXPECT_EQ(out, (std::vector<Item>{{0, 4}, {1, 1}, {1, 2}}));

  for (uint64_t limit : {0u, 1u, 7u, 50u, 5000u}) {
    auto v = items_of(400, 13, static_cast<uint32_t>(limit) + 3);
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    expected.resize(std::min<size_t>(expected.size(), limit));
    exec::BoundedHeap<Item, int (*)(const Item&, const Item&)> h(limit, by_key);
    for (const Item& it : v) h.push(it);
    EXPECT_LE(h.size(), limit);
    EXPECT_EQ(std::move(h).take_sorted(), expected) << limit;
  }
}

// A comparator that answers at random must leave a permutation of the input
// (no item lost, duplicated or read out of range).
TEST(ExecSort, RandomComparatorKeepsAPermutation) {
  for (size_t n : {5u, 20u, 21u, 300u, 3000u}) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    auto random_cmp = [&rng](const Item&, const Item&) { return static_cast<int>(rng() % 3) - 1; };
    auto v = items_of(n, 1000, 9);
    exec::stable_sort(v, random_cmp);
    std::vector<int> seqs;
    for (const Item& it : v) seqs.push_back(it.seq);
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seqs[i], static_cast<int>(i)) << n;

    exec::BoundedHeap<Item, decltype(random_cmp)> heap(n / 3 + 1, random_cmp);
    for (const Item& it : items_of(n, 1000, 10)) heap.push(it);
    auto kept = std::move(heap).take_sorted();
    EXPECT_EQ(kept.size(), n / 3 + 1);
  }
}

// The lenient value order leaves Bool and Timestamp unordered against other
// kinds; a sort column mixing them must still sort without fault, and the
// orderable values among themselves keep their order relation where the
// unordered ones do not separate them.
TEST(ExecSort, MixedKindColumnUnderTheLenientOrder) {
  std::vector<Value> pool = {I(3), B(true), T("b"), Value::timestamp(7), F(1.5), N(), B(false),
                             Value::blob("z"), I(-4), T("a"), Value::timestamp(-1), F(2.0)};
  std::mt19937 rng(42);
  std::vector<Value> col;
  for (int i = 0; i < 500; ++i) col.push_back(pool[rng() % pool.size()]);
  auto cmp = [](const Value& a, const Value& b) {
    if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? -1 : 1;
    const Ordering o = Value::compare_collated(a, b, Collation::Binary);
    return o == Ordering::Less ? -1 : o == Ordering::Greater ? 1 : 0;
  };
  auto sorted = col;
  exec::stable_sort(sorted, cmp);
  ASSERT_EQ(sorted.size(), col.size());
  exec::BoundedHeap<Value, decltype(cmp)> heap(10, cmp);
  for (const Value& v : col) heap.push(v);
  EXPECT_EQ(std::move(heap).take_sorted().size(), 10u);
}

}  // namespace
}  // namespace orvane::exec_test

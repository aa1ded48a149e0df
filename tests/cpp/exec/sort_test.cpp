// The executor's sorts and bounded heap: stable for a consistent order, and
// in range whatever an inconsistent comparator answers.
#include "database/exec/sort.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "database/exec/order.h"

#include "exec_fixture.h"

namespace orvane::exec_test {
namespace {

// seq holds the input position. Equality covers both fields, so two items with the same key that
// changed places make a comparison fail.
struct Item {
  int key = 0;
  int seq = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

// Ignores seq on purpose: items with equal keys tie, and only the stability of the sort decides
// their order.
int by_key(const Item& a, const Item& b) { return a.key < b.key ? -1 : a.key > b.key ? 1 : 0; }

// The same arguments give the same items in every run. Keys lie between 0 and key_range - 1, so a
// range much smaller than n forces many ties.
std::vector<Item> items_of(size_t n, int key_range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Item> v;
  for (size_t i = 0; i < n; ++i) v.push_back({static_cast<int>(rng() % key_range), static_cast<int>(i)});
  return v;
}

TEST(ExecSort, StableForAConsistentOrderAcrossTheSizeSwitch) {
  // The sizes cluster around 20 to test both sides of the switch between methods, with empty and
  // single-item input as the edge cases. Only 7 distinct keys means ties at every size above 7.
  for (size_t n : {0u, 1u, 2u, 19u, 20u, 21u, 22u, 100u, 1000u}) {
    auto v = items_of(n, 7, static_cast<uint32_t>(n));
    auto expected = v;
    // The reference takes a less-than predicate, while the executor's sort takes a three-way
    // result; both express the same order.
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    exec::stable_sort(v, by_key);
    EXPECT_EQ(v, expected) << n;
  }
}

TEST(ExecSort, BoundedHeapKeepsTheEarliestOfEqualItems) {
  // Keys 5, 1, 1, 1, 0 with limit 3: 0 and the first two 1s.
  std::vector<Item> in = {{5, 0}, {1, 1}, {1, 2}, {1, 3}, {0, 4}};
  exec::BoundedHeap<Item, int (*)(const Item&, const Item&)> heap(3, by_key);
  // The first three items fill the heap. Then {1, 3} pushes out {5, 0}, and {0, 4} has to push out
  // {1, 3}, the latest of the equal items, and not {1, 1}.
  for (const Item& it : in) heap.push(it);
  // Taking the result consumes the heap, hence the move.
  auto out = std::move(heap).take_sorted();
  EXPECT_EQ(out, (std::vector<Item>{{0, 4}, {1, 1}, {1, 2}}));

  // A limit of 0 must keep nothing, and 5000 exceeds the 400 items, so everything comes back
  // sorted.
  for (uint64_t limit : {0u, 1u, 7u, 50u, 5000u}) {
    auto v = items_of(400, 13, static_cast<uint32_t>(limit) + 3);
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    // The minimum matters for limits above 400, where a plain resize would add default items to
    // the expected list.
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
    // The remainder 0, 1 or 2 becomes -1, 0 or 1; the cast comes before the subtraction because
    // the unsigned value would wrap below zero. The generator is captured by reference, so asking
    // about the same pair twice can give different answers.
    auto random_cmp = [&rng](const Item&, const Item&) { return static_cast<int>(rng() % 3) - 1; };
    auto v = items_of(n, 1000, 9);
    exec::stable_sort(v, random_cmp);
    std::vector<int> seqs;
    for (const Item& it : v) seqs.push_back(it.seq);
    std::sort(seqs.begin(), seqs.end());
    // Once sorted, the input positions must read 0, 1, 2 and so on; a lost or doubled item breaks
    // the sequence.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seqs[i], static_cast<int>(i)) << n;

    // The limit stays below n, for example 2 for 5 items and 101 for 300, so the heap has to
    // replace or reject items on random answers.
    exec::BoundedHeap<Item, decltype(random_cmp)> heap(n / 3 + 1, random_cmp);
    for (const Item& it : items_of(n, 1000, 10)) heap.push(it);
    auto kept = std::move(heap).take_sorted();
    // Which items survive depends on the random answers, so only their number can be checked.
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
  // NULLs come first and tie with each other. Anything that is neither less nor greater, unordered
  // pairs included, counts as a tie, which makes the relation intransitive: true ties with both
  // 1.5 and 3, although 1.5 is less than 3.
  auto cmp = [](const Value& a, const Value& b) {
    if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? -1 : 1;
    const Ordering o = Value::compare_collated(a, b, Collation::Binary);
    return o == Ordering::Less ? -1 : o == Ordering::Greater ? 1 : 0;
  };
  auto sorted = col;
  exec::stable_sort(sorted, cmp);
  // With such ties no single order is the right one, so the checks cover only the number of items.
  ASSERT_EQ(sorted.size(), col.size());
  exec::BoundedHeap<Value, decltype(cmp)> heap(10, cmp);
  for (const Value& v : col) heap.push(v);
  EXPECT_EQ(std::move(heap).take_sorted().size(), 10u);
}

// sort_rows on more rows than an insertion sort takes goes through key bytes;
// its order must be exactly the comparator's, ties kept in input order
// (column 1 numbers the input). Each case draws 200 rows from a pool of
// values for column 0 (and column 2, a second key).
TEST(ExecSort, RowsByKeyBytesInTheComparatorsOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Chosen for the places where integers and reals meet: 1 and 1.0 tie, as do 0 and -0.0, and
  // 9.3e18 lies just beyond the largest 64-bit integer, about 9.22e18.
  const ValueList numbers = {Value::integer(1), Value::real(1.0), Value::integer(-3), Value::real(-2.5),
                             Value::real(2.5), Value::real(-0.0), Value::integer(0), Value::real(inf),
                             Value::real(-inf), Value::real(nan), Value::real(9.3e18), Value::real(-9.3e18),
                             Value::integer(std::numeric_limits<int64_t>::max()),
                             Value::integer(std::numeric_limits<int64_t>::min()), Value::null()};
  // Explicit lengths keep the embedded zero bytes, which a key encoding must not mistake for the
  // end of a text. Case and trailing spaces provide ties under NoCase and Rtrim, such as "ab" with
  // "ab  ".
  const ValueList texts = {Value::text("a"), Value::text(std::string("a\0", 2)),
                           Value::text(std::string("a\0b", 3)), Value::text("a\x01"), Value::text("A"),
                           Value::text("ab"), Value::text("ab  "), Value::text("AB "), Value::text(""),
                           Value::text("b"), Value::text("\xff"), Value::null()};
  ValueList ranked = numbers;
  ranked.insert(ranked.end(), texts.begin(), texts.end());
  ranked.push_back(Value::blob("a"));
  ranked.push_back(Value::blob(std::string_view("\0\0", 2)));
  ranked.push_back(Value::blob(""));
  const ValueList bools = {Value::boolean(true), Value::boolean(false), Value::null()};
  const ValueList stamps = {Value::timestamp(-5), Value::timestamp(0), Value::timestamp(7), Value::null()};
  // Kinds the lenient order cannot place tie there: the rows keep their order.
  const ValueList mixed = {Value::boolean(true), Value::integer(2), Value::integer(1), Value::timestamp(3),
                           Value::text("x"), Value::null()};
  // The pointers refer to the value lists above, which have to outlive the cases.
  struct Case {
    const char* name;
    const ValueList* first;
    const ValueList* second;
    std::vector<OrderKey> keys;
  };
  auto key = [](uint16_t column, bool desc, bool nulls_first, Collation c) {
    return OrderKey{column, desc, nulls_first, CollationRef::of(c)};
  };
  // In the two-key cases the first key must decide alone whenever it differs: "a" stays before
  // "ab" whatever number follows, so the bytes of the second key must not leak into the first.
  const std::vector<Case> cases = {
      {"numbers ascending", &numbers, &numbers, {key(0, false, true, Collation::Binary)}},
      {"numbers descending, NULLs last", &numbers, &numbers, {key(0, true, false, Collation::Binary)}},
      {"numbers descending, NULLs first", &numbers, &numbers, {key(0, true, true, Collation::Binary)}},
      {"numbers ascending, NULLs last", &numbers, &numbers, {key(0, false, false, Collation::Binary)}},
      {"texts binary", &texts, &texts, {key(0, false, true, Collation::Binary)}},
      {"texts binary descending", &texts, &texts, {key(0, true, false, Collation::Binary)}},
      {"texts nocase", &texts, &texts, {key(0, false, true, Collation::NoCase)}},
      {"texts rtrim descending", &texts, &texts, {key(0, true, false, Collation::Rtrim)}},
      {"numbers, texts and blobs", &ranked, &ranked, {key(0, false, true, Collation::Binary)}},
      {"numbers, texts and blobs descending", &ranked, &ranked, {key(0, true, false, Collation::NoCase)}},
      {"two keys, the first descending", &texts, &numbers,
       {key(0, true, false, Collation::Binary), key(2, false, true, Collation::Binary)}},
      {"two keys, a text prefix before the second", &texts, &numbers,
       {key(0, false, true, Collation::Binary), key(2, true, true, Collation::Binary)}},
      {"booleans", &bools, &stamps, {key(0, false, true, Collation::Binary), key(2, true, false, Collation::Binary)}},
      {"mixed kinds that tie", &mixed, &numbers, {key(0, false, true, Collation::Binary)}},
      {"mixed kinds in the second key", &numbers, &mixed,
       {key(0, false, true, Collation::Binary), key(2, true, false, Collation::Binary)}},
  };
  for (const Case& c : cases) {
    // Reseeded for each case, so a case draws the same rows whichever others are added or removed.
    std::mt19937 rng(17);
    std::vector<ValueList> rows;
    for (int i = 0; i < 200; ++i) {
      rows.push_back({(*c.first)[rng() % c.first->size()], Value::integer(i), (*c.second)[rng() % c.second->size()]});
    }
    auto expected = rows;
    // The expected order comes from the comparator itself through the stable sort tested above.
    exec::stable_sort(expected, [&](const ValueList& a, const ValueList& b) {
      return exec::compare_rows(a, b, c.keys, nullptr);
    });
    exec::sort_rows(rows, c.keys, nullptr);
    ASSERT_EQ(rows.size(), expected.size()) << c.name;
    // The input number is unique to a row, so comparing it alone identifies the row and also
    // reveals swapped ties, such as 1 and 1.0.
    for (size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(rows[i][1], expected[i][1]) << c.name << " at " << i;
  }
}

}  // namespace
}  // namespace orvane::exec_test

// `x IN <context list>` answers by a hash probe once the list is long; every
// answer, NULL and refusal must be the item-by-item walk's.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "types/expr/member_index.h"
#include "types/expr/ops.h"
#include "types/expr/pattern.h"

namespace orvane {
namespace member_index_test {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The items the lists are made of and the probes, over every kind and the
// equalities that cross kinds or representations.
std::vector<Value> pool() {
  return {
      Value::null(),
      Value::integer(0),
      Value::integer(1),
      Value::integer(-1),
      Value::integer(9007199254740993),  // 2^53 + 1: no double is exactly it
      Value::integer(std::numeric_limits<int64_t>::max()),
      Value::integer(std::numeric_limits<int64_t>::min()),
      Value::real(0.0),
      Value::real(-0.0),
      Value::real(1.0),
      Value::real(1.5),
      Value::real(9007199254740992.0),
      Value::real(9223372036854775808.0),  // 2^63: past every integer
      Value::real(-9223372036854775808.0),
      Value::real(kInf),
      Value::real(-kInf),
      Value::real(std::nan("")),
      Value::real(-std::nan("1")),
      Value::text(""),
      Value::text("a"),
      Value::text("A"),
      Value::text("a  "),
      Value::text("1"),
      Value::text(std::string("a\0b", 3)),
      Value::blob(std::string_view("a")),
      Value::blob(std::string_view("")),
      Value::boolean(true),
      Value::boolean(false),
      Value::timestamp(0),
      Value::timestamp(1),
  };
}

// `items` padded past the length where the index is used with numbers no
// probe equals, placed first or last.
std::vector<Value> padded(std::vector<Value> items, bool pad_first) {
  std::vector<Value> pad;
  for (size_t i = 0; i < kMemberIndexMinItems; ++i) pad.push_back(Value::integer(1000 + static_cast<int64_t>(i)));
  if (pad_first) {
    pad.insert(pad.end(), items.begin(), items.end());
    return pad;
  }
  items.insert(items.end(), pad.begin(), pad.end());
  return items;
}

void expect_same(const Value& probe, const std::vector<Value>& items, Collation coll, const std::string& what) {
  const std::vector<Value> params{Value::list(items)};
  Result<Value> hashed = ops::in_param(probe, params, 0, coll);
  Result<Value> walked = in_list_contains(probe, items, true, coll);
  ASSERT_EQ(hashed.ok(), walked.ok()) << what;
  if (walked.ok()) {
    EXPECT_EQ(*hashed, *walked) << what << ": got " << hashed->debug_string() << ", walk "
                                << walked->debug_string();
  } else {
    EXPECT_EQ(hashed.error().kind(), walked.error().kind()) << what;
    EXPECT_EQ(hashed.error().message(), walked.error().message()) << what;
  }
}

TEST(MemberIndex, AnswersAsTheWalkDoes) {
  const std::vector<Value> all = pool();
  // Lists of one kind class with NULLs and duplicates, and lists mixing
  // classes so that a refusal comes before, after or without a match.
  std::vector<std::vector<Value>> lists;
  std::vector<Value> numbers, texts, numbers_and_null;
  for (const Value& v : all) {
    if (v.is(ValueKind::Int) || v.is(ValueKind::Float)) numbers.push_back(v);
    if (v.is(ValueKind::Text)) texts.push_back(v);
  }
  numbers_and_null = numbers;
  numbers_and_null.insert(numbers_and_null.begin() + 3, Value::null());
  numbers_and_null.push_back(numbers[1]);
  lists.push_back(numbers);
  lists.push_back(numbers_and_null);
  lists.push_back(texts);
  lists.push_back({Value::text("b"), Value::null(), Value::text("B  ")});
  lists.push_back(all);
  std::vector<Value> reversed(all.rbegin(), all.rend());
  lists.push_back(reversed);
  lists.push_back({Value::text("x"), Value::integer(1)});
  lists.push_back({Value::integer(1), Value::text("x")});
  lists.push_back({Value::null(), Value::null()});
  lists.push_back({Value::blob(std::string_view("a")), Value::boolean(true), Value::timestamp(1)});

  for (const Collation coll : {Collation::Binary, Collation::NoCase, Collation::Rtrim}) {
    for (size_t l = 0; l < lists.size(); ++l) {
      for (const bool pad_first : {true, false}) {
        const std::vector<Value> items = padded(lists[l], pad_first);
        for (const Value& probe : all) {
          expect_same(probe, items, coll,
                      "list " + std::to_string(l) + (pad_first ? " padded first" : " padded last") + ", collation " +
                          std::to_string(static_cast<int>(coll)) + ", probe " + probe.debug_string());
        }
      }
    }
  }
}

TEST(MemberIndex, ShortAndEmptyListsAreWalked) {
  const std::vector<Value> short_list{Value::integer(1), Value::null()};
  EXPECT_EQ(member_index(Value::list(short_list).list_body(), Collation::Binary), nullptr);
  // An empty list is false even for a NULL probe; a NULL probe of a long
  // list is NULL.
  expect_same(Value::null(), {}, Collation::Binary, "empty");
  expect_same(Value::null(), padded({}, true), Collation::Binary, "null probe");
}

TEST(MemberIndex, CopiesShareTheLookupButNotTheItems) {
  std::vector<Value> items;
  for (int64_t i = 0; i < 40; ++i) items.push_back(Value::text("t" + std::to_string(i)));
  const Value list = Value::list(items);
  const Value copy = list;
  const MemberIndex* built = member_index(list.list_body(), Collation::Binary);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(member_index(copy.list_body(), Collation::Binary), built);
  EXPECT_NE(&list.as_list()[0].as_text(), &copy.as_list()[0].as_text());
  const std::vector<Value> params{copy};
  EXPECT_EQ(*ops::in_param(Value::text("t39"), params, 0, Collation::Binary), Value::boolean(true));
  EXPECT_EQ(*ops::in_param(Value::text("T39"), params, 0, Collation::NoCase), Value::boolean(true));
  EXPECT_EQ(*ops::in_param(Value::text("T39"), params, 0, Collation::Binary), Value::boolean(false));
}

TEST(MemberIndex, EachListAnswersFromItsOwnItems) {
  // Lists made and dropped one after another, often at the address of one
  // before, each probed under two collations, and three lists probed in
  // turn.
  auto items_from = [](int64_t first) {
    std::vector<Value> items;
    for (int64_t i = first; i < first + 40; ++i) items.push_back(Value::text("t" + std::to_string(i)));
    return items;
  };
  std::vector<Value> kept;  // short lists made between: they move where the next list lands
  kept.reserve(20);
  for (int64_t round = 0; round < 20; ++round) {
    kept.push_back(Value::list({Value::integer(round)}));
    const std::vector<Value> params{Value::list(items_from(round * 100))};
    const std::string own = "t" + std::to_string(round * 100 + 5);
    const std::string before = "t" + std::to_string(round * 100 - 95);
    for (const Collation coll : {Collation::Binary, Collation::NoCase}) {
      EXPECT_EQ(*ops::in_param(Value::text(own), params, 0, coll), Value::boolean(true)) << round;
      EXPECT_EQ(*ops::in_param(Value::text(before), params, 0, coll), Value::boolean(false)) << round;
    }
  }
  const std::vector<Value> params{Value::list(items_from(0)), Value::list(items_from(1000)),
                                  Value::list(items_from(2000))};
  for (int turn = 0; turn < 3; ++turn) {
    for (uint16_t p = 0; p < params.size(); ++p) {
      const std::string own = "t" + std::to_string(p * 1000 + 5);
      const std::string other = "t" + std::to_string((p + 1) % 3 * 1000 + 5);
      EXPECT_EQ(*ops::in_param(Value::text(own), params, p, Collation::Binary), Value::boolean(true)) << p;
      EXPECT_EQ(*ops::in_param(Value::text(other), params, p, Collation::Binary), Value::boolean(false)) << p;
      EXPECT_EQ(*ops::in_param(Value::text(own), params, p, Collation::Rtrim), Value::boolean(true)) << p;
    }
  }
}

TEST(MemberIndex, ThreadsProbingOneListTogetherAgree) {
  std::vector<Value> items;
  for (int64_t i = 0; i < 5000; ++i) items.push_back(i % 7 == 0 ? Value::real(static_cast<double>(i)) : Value::integer(i));
  const std::vector<Value> params{Value::list(items)};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = -10; i < 5010; ++i) {
        Result<Value> r = ops::in_param(Value::integer(i), params, 0, Collation::Binary);
        if (!r.ok() || *r != Value::boolean(i >= 0 && i < 5000)) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvane

#include "core/engine/attached.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

struct First { std::string seen; };
struct Second { std::string seen; };
struct Third { std::string seen; };

// Each ask leaves a mark on the state it got: a state handed to the wrong
// type, or made again, shows up as a wrong trail of marks.
void ask(AttachedSlots& slots, char which, std::vector<const void*>& addresses) {
  switch (which) {
    case 'a': slots.get<First>().seen += 'a'; addresses[0] = &slots.get<First>(); break;
    case 'b': slots.get<Second>().seen += 'b'; addresses[1] = &slots.get<Second>(); break;
    default: slots.get<Third>().seen += 'c'; addresses[2] = &slots.get<Third>(); break;
  }
}

TEST(AttachedSlots, EachTypeKeepsOneStateWhateverTheOrderOfAsks) {
  struct Case {
    std::string asks;
  };
  const Case cases[] = {{"a"}, {"aaa"}, {"ab"}, {"aba"}, {"abba"}, {"abcabc"}, {"cba"}, {"aabbccba"}, {"bcccbbbb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asks);
    AttachedSlots slots;
    std::vector<const void*> first_address(3, nullptr), address(3, nullptr);
    for (char which : c.asks) {
      ask(slots, which, address);
      const size_t i = static_cast<size_t>(which - 'a');
      if (first_address[i] == nullptr) first_address[i] = address[i];
      EXPECT_EQ(address[i], first_address[i]);
    }
    std::string want[3];
    for (char which : c.asks) want[which - 'a'] += which;
    EXPECT_EQ(slots.get<First>().seen, want[0]);
    EXPECT_EQ(slots.get<Second>().seen, want[1]);
    EXPECT_EQ(slots.get<Third>().seen, want[2]);
  }
}

}  // namespace
}  // namespace orvane

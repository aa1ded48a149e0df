// Trees whose freed node blocks are kept for the next trees of their thread,
// handed between threads: made on one thread, freed on another and made
// again there from the blocks it was given, and the other way round.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// `make_all()` makes a vector of trees; `shapes(trees)` renders each one.
// Every round checks, against `expected`, the trees made on a second thread
// after this thread's trees were freed there, those trees' copies after they
// came back and were freed here, and trees made here again.
template <class MakeAll, class Shapes>
void check_trees_across_threads(MakeAll make_all, Shapes shapes, const std::vector<std::string>& expected) {
  using Trees = decltype(make_all());
  for (int round = 0; round < 3; ++round) {
    // Made here, freed on another thread, made again there from its blocks.
    Trees mine = make_all();
    std::vector<std::string> theirs;
    Trees from_there;
    std::thread([&] {
      mine.clear();
      Trees again = make_all();
      theirs = shapes(again);
      Trees copies(again.begin(), again.end());
      again.clear();
      from_there = std::move(copies);
    }).join();
    EXPECT_EQ(theirs, expected) << "round " << round;
    // Made there, freed here, made again here.
    const std::vector<std::string> kept = shapes(from_there);
    from_there.clear();
    EXPECT_EQ(kept, expected) << "round " << round;
    EXPECT_EQ(shapes(make_all()), expected) << "round " << round;
  }
}

}  // namespace orvane::testing

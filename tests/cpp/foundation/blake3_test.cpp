// BLAKE3 against the `blake3` Python package as an oracle, over lengths that
// cross every block, chunk and subtree boundary that matters, fed in one
// piece and in uneven pieces, with extended output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "types/blake3.h"
#include "support/oracle.h"

namespace orvane {
namespace {

std::string input_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// One line per length: "<hex of 32 bytes> <hex of 131 bytes>".
std::vector<std::string> oracle(const std::vector<size_t>& lengths) {
  std::string python = ORVANE_TEST_PYTHON;
  if (python.empty()) return {};
  std::string list;
  for (size_t n : lengths) list += std::to_string(n) + ",";
  std::string cmd = python +
                    " -c \"import blake3,sys\n"
                    "for n in [" + list + "]:\n"
                    "  d=bytes(i%251 for i in range(n))\n"
                    "  print(blake3.blake3(d).hexdigest(), blake3.blake3(d).hexdigest(length=131))\" 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::vector<std::string> lines;
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  if (pclose(p) != 0) return {};
  return lines;
}

TEST(Blake3Test, MatchesOracle) {
  const std::vector<size_t> lengths = {0,    1,    63,   64,    65,    1023,  1024,  1025,   2048,
                                       2049, 3072, 3073, 4096,  4097,  5120,  6145,  7168,   8192,
                                       8193, 9215, 9216, 9217, 16383, 16384, 16385, 24576, 24577, 31744,
                                       65536, 73733, 102400, 1048576 + 17};
  ASSERT_FALSE(std::string(ORVANE_TEST_PYTHON).empty()) << kNoOraclePython;
  std::vector<std::string> expected = oracle(lengths);
  ASSERT_FALSE(expected.empty()) << "the oracle gave no answer: is the blake3 package installed for "
                                 << ORVANE_TEST_PYTHON << "?";
  ASSERT_EQ(expected.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string data = input_of(lengths[i]);
    Blake3 whole;
    whole.update(data);
    uint8_t xof[131];
    whole.finalize(xof, sizeof xof);
    std::string got = to_hex(whole.digest()) + " " + to_hex(xof, sizeof xof);
    EXPECT_EQ(got, expected[i]) << "length " << lengths[i];

    // Uneven pieces must give the same state as one update.
    Blake3 pieces;
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
      size_t n = std::min(step, data.size() - pos);
      pieces.update(data.data() + pos, n);
      pos += n;
      step = step * 3 + 1;
    }
    EXPECT_EQ(to_hex(pieces.digest()), expected[i].substr(0, 64)) << "length " << lengths[i];
  }

  // A hash finalized along the way and then fed on: each length's digest
  // taken from one growing input, which every shorter input begins.
  const std::string longest = input_of(lengths.back());
  Blake3 growing;
  size_t fed = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    growing.update(longest.data() + fed, lengths[i] - fed);
    fed = lengths[i];
    EXPECT_EQ(to_hex(growing.digest()), expected[i].substr(0, 64)) << "digest along the way at " << lengths[i];
  }
}

// Batches hashed side by side answer each input as blake3 alone does (which
// the oracle pins): lanes of unequal block counts, inputs past one chunk
// mixed in, batches not a multiple of the lane count.
TEST(Blake3Test, ManyAnswersEachInputAsOne) {
  const std::vector<std::vector<size_t>> batches = {
      {},
      {5},
      {0, 1},
      {10, 48, 100},
      {0, 1, 63, 64, 65, 127, 128, 129},
      {1024, 1, 1025, 64, 2000, 700, 0, 63, 64, 65, 1023},
      {74, 74, 74, 74, 74, 74, 74, 74, 74, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
  };
  for (const auto& lengths : batches) {
    std::vector<std::string> data;
    for (size_t i = 0; i < lengths.size(); ++i) {
      data.push_back(input_of(lengths[i]));
      // Equal lengths must not hash alike by chance of equal contents.
      if (!data.back().empty()) data.back()[0] = static_cast<char>(i * 7 + 1);
    }
    std::vector<std::string_view> views(data.begin(), data.end());
    std::vector<Blake3Digest> got(data.size());
    blake3_many(views, got.data());
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(to_hex(got[i]), to_hex(blake3(data[i]))) << "input " << i << " of " << data.size();
    }
  }
}

TEST(Blake3Test, KnownEmptyHash) {
  // The hash of the empty input, independent of any oracle.
  EXPECT_EQ(to_hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace orvane

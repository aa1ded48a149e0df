// Values kept packed: a kind byte and an 8-byte word each, the bytes of
// texts and blobs in one buffer beside them. What a stage holds of every row
// it has seen (the window stage's results, the columns a windowed SELECT
// keeps for its projection) costs 9 bytes a value instead of a 40-byte
// `Value` and a heap block per text.
//
// A plain value; not safe to share between threads while one writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "types/value.h"

namespace orvane::exec {

class PackedValues {
 public:
  // `n` NULLs.
  void resize(size_t n);
  size_t size() const { return kinds_.size(); }
  void push_back(const Value& v);
  // Slot `i` (below size()) takes `v`; each slot is set at most once after
  // resize, since bytes a text leaves behind are not reclaimed.
  void set(size_t i, const Value& v);
  // Slot `i` as a value (a copy: texts and blobs are read from the buffer).
  Value get(size_t i) const;

 private:
  // The kind byte of a value kept whole in `others_`.
  static constexpr uint8_t kOther = 0xFF;

  std::vector<uint8_t> kinds_;
  std::vector<uint64_t> words_;  // the payload; for texts and blobs the offset of their bytes
  std::string bytes_;            // texts and blobs, each as a u32 length and its bytes
  std::vector<Value> others_;    // lists and texts too long for a u32 length; the index in the word
};

}  // namespace orvane::exec

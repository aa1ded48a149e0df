// BLAKE3 (unkeyed hash mode), portable. Used for the schema catalog hash,
// plan hashes and content fingerprints. Incremental: update() any number of
// times, then finalize() as often as wanted (the state is not consumed).
// Not thread-safe per object; independent objects need no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

using Blake3Digest = std::array<uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  void update(const void* data, size_t len) {
    // Input held ahead means wide lanes; a short piece that leaves room
    // after it only joins what is held (most updates frame one value).
    if (ahead_len_ != 0 && len < kAhead - ahead_len_) {
      std::memcpy(ahead_ + ahead_len_, data, len);
      ahead_len_ += len;
      return;
    }
    update_slow(data, len);
  }
  void update(std::string_view s) { update(s.data(), s.size()); }
  // Writes `out_len` bytes of the extendable output (the first 32 are the hash).
  void finalize(uint8_t* out, size_t out_len) const;
  Blake3Digest digest() const;

 private:
  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter;
    uint8_t block[64];
    uint8_t block_len;
    uint8_t blocks_compressed;
    size_t len() const { return 64u * blocks_compressed + block_len; }
  };
  // The hash as one chunk after another: the open chunk and the chaining
  // values of completed subtrees (at most 54 for 2^64 bytes).
  struct Tree {
    ChunkState chunk;
    uint32_t stack[54][8];
    uint8_t stack_len = 0;
    void reset_chunk(uint64_t counter);
    void push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks);
    void update(const uint8_t* in, size_t len);
    void finalize(uint8_t* out, size_t out_len) const;
  };
  static constexpr size_t kAhead = 8 * 1024;

  void update_slow(const void* data, size_t len);

  Tree tree_;
  // Input not yet in the tree, where the processor has wide lanes: eight
  // whole chunks are compressed side by side once input past them arrives
  // (the last chunk must stay open for finalize to mark it as the root).
  // Empty otherwise.
  alignas(32) uint8_t ahead_[kAhead];
  size_t ahead_len_ = 0;
};

Blake3Digest blake3(std::string_view data);
// out[i] = blake3(inputs[i]) for every i. Inputs of at most 1,024 bytes are
// hashed eight at a time in the lanes of one wide compression where the
// processor has them: a pass that hashes every row of a table spends most
// of its hashing time waiting on one short compression after another.
void blake3_many(std::span<const std::string_view> inputs, Blake3Digest* out);
// Lower-case hexadecimal of any byte string.
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const Blake3Digest& d) { return to_hex(d.data(), d.size()); }

}  // namespace orvane

// Large values: how a value is handed to the tree, written to an overflow
// chain, read back from wherever it lives and released.
//
// A value lives inline in its leaf cell (up to 1024 bytes), in an overflow
// chain (ceil(L / 4080) overflow pages in value order, every page but the last
// full; layout in node.h; owned by exactly one cell) or in an extent (a run of
// whole pages written by the extent layer, core/pagestore/extent.h; the cell
// holds only the reference). The writer decides on an extent before it
// inserts; the tree chooses between inline and a chain.
//
// All functions run on the calling thread. Payloads borrow their bytes: the
// caller keeps them alive until the call that takes the payload returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/btree/node.h"
#include "types/result.h"

namespace orvane {

class PageSpace;
class WriteTxn;

// A byte source for values streamed into the tree (bulk inserts). The
// source is borrowed by the payload that names it.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Bytes the source still holds.
  virtual uint64_t remaining() const = 0;
  virtual bool exhausted() const = 0;
  // Writes exactly the n next bytes into dst, or fails.
  virtual Status fill_exact(uint8_t* dst, size_t n) = 0;
  // A descriptor for positional reads, or -1.
  virtual int fd() const { return -1; }
};

namespace btree {

// A value given to btree::insert: one of four forms.
class ValuePayload {
 public:
  enum class Form : uint8_t { Bytes = 0, Slices = 1, Stream = 2, Extent = 3 };

  static ValuePayload bytes(std::string_view b);
  // The value is the concatenation of the slices; the list is copied, the
  // bytes are borrowed.
  static ValuePayload slices(std::vector<std::string_view> s);
  static ValuePayload stream(std::string_view head, StreamSource& source);
  // The same with the source's length as the caller read it once: exactly
  // `body_len` bytes are taken from the source.
  static ValuePayload stream(std::string_view head, StreamSource& source, uint64_t body_len);
  static ValuePayload extent(uint64_t first_page, uint64_t length, uint32_t page_count);

  Form form() const { return form_; }
  // Bytes: its length; slices: their sum; stream: head + what the source
  // held when the payload was made; extent: 20, the size of its part of the leaf cell.
  uint64_t len() const { return form_ == Form::Bytes ? head_.size() : len_of_form(); }

  std::string_view head() const { return head_; }  // Bytes and Stream
  const std::vector<std::string_view>& parts() const { return slices_; }
  StreamSource* source() const { return source_; }
  uint64_t ext_first() const { return ext_first_; }
  uint64_t ext_len() const { return ext_len_; }
  uint32_t ext_pages() const { return ext_pages_; }

 private:
  uint64_t len_of_form() const;
  Form form_ = Form::Bytes;
  std::string_view head_;
  std::vector<std::string_view> slices_;
  StreamSource* source_ = nullptr;
  uint64_t stream_len_ = 0;
  uint64_t ext_first_ = 0, ext_len_ = 0;
  uint32_t ext_pages_ = 0;
};

// Reads a byte, slice or stream payload front to back ("chunk source"). A
// stream yields its head bytes first, then its source.
class PayloadReader {
 public:
  explicit PayloadReader(const ValuePayload& payload);
  // Writes the n next bytes to dst. Slices that run out first fail with
  // "payload shorter than its own length"; a source's failure is passed on.
  Status read_into(uint8_t* dst, size_t n);

 private:
  const ValuePayload& payload_;
  std::vector<std::string_view> slices_;
  size_t slice_ = 0, pos_ = 0;
};

// Writes a byte, slice or stream payload of 1025 bytes or more to a fresh
// chain and answers its first page. A failure leaves the pages written so far
// allocated and dirty, linked to no cell.
Result<uint64_t> write_overflow_chain(WriteTxn& txn, const ValuePayload& payload);

// The whole value as owned bytes. Chains are bounded by their own length
// (T / 4080 + 3 pages) so a cyclic chain ends in an error.
//   snap:    pages and extents read from the mapped file
//   txn:     pages through the transaction; extents also from its unflushed
//            extent buffer
//   inspect: refuses extents (Unsupported "this store has no extents")
Result<std::string> read_value_snap(const PageSpace& space, const ValueRef& ref);
Result<std::string> read_value_txn(WriteTxn& txn, const ValueRef& ref);
Result<std::string> read_value_inspect(const PageSpace& space, const ValueRef& ref);

// Releases the pages of a replaced or removed value: a chain page by page
// (bounded by the chain's own length, so a cycle ends in "overflow chain
// cycle"), an extent through the transaction's extent release. A failure
// leaves the pages before the failing one freed.
Status free_overflow(WriteTxn& txn, const ValueRef& ref);

struct Entry {
  std::string key;
  std::string value;
};
Entry entry_to_owned(std::string_view key, std::string_view value);

}  // namespace btree
}  // namespace orvane

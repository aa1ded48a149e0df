/*
 * Carries large values between memory and the page store. A payload holds borrowed views,
 * PayloadReader presents them as one run of bytes, and write_overflow_chain cuts that run into
 * pages linked through the number at byte 8, with 0 ending the chain. Reading back is one template
 * over two page sources, so the snapshot, transaction and inspect entry points share the same
 * damage checks. Reading and freeing both count down from total / kChunk + 3 pages, so the two
 * bounds must change together.
 */
#include "core/btree/value.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/pagestore/extent.h"
#include "core/pagestore/page_space.h"
#include "core/pagestore/write_txn.h"

namespace orvane::btree {

ValuePayload ValuePayload::bytes(std::string_view b) {
  ValuePayload p;
  p.form_ = Form::Bytes;
  p.head_ = b;
  return p;
}

ValuePayload ValuePayload::slices(std::vector<std::string_view> s) {
  ValuePayload p;
  p.form_ = Form::Slices;
  p.slices_ = std::move(s);
  return p;
}

ValuePayload ValuePayload::stream(std::string_view head, StreamSource& source) {
  return stream(head, source, source.remaining());
}

// The length is the head plus the promised body: a 100-byte head with body_len 5000 gives 5100,
// and the reader will then ask the source for exactly 5000 bytes.
ValuePayload ValuePayload::stream(std::string_view head, StreamSource& source, uint64_t body_len) {
  ValuePayload p;
  p.form_ = Form::Stream;
  p.head_ = head;
  p.source_ = &source;
  // Fixed when the payload is made: reading the value drains the source.
  p.stream_len_ = head.size() + body_len;
  return p;
}

ValuePayload ValuePayload::extent(uint64_t first_page, uint64_t length, uint32_t page_count) {
  ValuePayload p;
  p.form_ = Form::Extent;
  p.ext_first_ = first_page;
  p.ext_len_ = length;
  p.ext_pages_ = page_count;
  return p;
}

uint64_t ValuePayload::len_of_form() const {
  switch (form_) {
    case Form::Bytes:
      return head_.size();
    case Form::Slices: {
      uint64_t n = 0;
      for (auto s : slices_) n += s.size();
      return n;
    }
    case Form::Stream:
      return stream_len_;
    case Form::Extent:
      return 20;
  }
  return 0;
}

// Bytes and Stream become a one-element list, so read_into needs a single loop. For Bytes that
// element is the whole value, for Stream only the part before the source.
PayloadReader::PayloadReader(const ValuePayload& payload) : payload_(payload) {
  if (payload.form() == ValuePayload::Form::Slices) {
    slices_ = payload.parts();
  } else {
    slices_.push_back(payload.head());
  }
}

// The position survives between calls, which lets the chain writer ask for one page at a time.
// With two slices of 3000 bytes, a read of 4080 takes 3000 and then 1080, leaving slice_ at 1 and
// pos_ at 1080; the next read continues there with the remaining 1920.
Status PayloadReader::read_into(uint8_t* dst, size_t n) {
  while (n > 0 && slice_ < slices_.size()) {
    const std::string_view s = slices_[slice_];
    const size_t take = std::min(n, s.size() - pos_);
    std::memcpy(dst, s.data() + pos_, take);
    dst += take;
    n -= take;
    pos_ += take;
    // An empty slice passes this test at once with take 0, so it is stepped over and cannot stall
    // the loop.
    if (pos_ == s.size()) {
      ++slice_;
      pos_ = 0;
    }
  }
  if (n == 0) return ok_status();
  // By now n and dst account for the head bytes already copied, so the source fills only the rest
  // of this request.
  if (payload_.form() == ValuePayload::Form::Stream) return payload_.source()->fill_exact(dst, n);
  return corrupt("payload shorter than its own length");
}

Result<uint64_t> write_overflow_chain(WriteTxn& txn, const ValuePayload& payload) {
  const uint64_t total = payload.len();
  PayloadReader reader(payload);
  uint64_t written = 0, first = 0, prev = 0;
  // An empty payload skips the loop and answers 0, the number that means "no page" in the links.
  while (written < total) {
    ORV_ASSIGN(uint64_t p, txn.alloc_page());
    txn.add_dirty(p);
    ORV_ASSIGN(uint8_t* page, txn.page_mut(p));
    const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(total - written, kChunk));
    // Clearing the header also sets the next link to 0. The last page keeps that 0, and the walks
    // stop on it.
    std::memset(page, 0, kNodeHeader);
    page[0] = kOverflow;
    wr16(page + 4, 4096);
    wr16(page + 6, static_cast<uint16_t>(c));
    ORV_TRY(reader.read_into(page + kNodeHeader, c));
    // The unused tail is zeroed. A value of 5000 bytes fills one page with 4080 and puts 920 in
    // the second, where 3160 bytes are cleared.
    std::memset(page + kNodeHeader + c, 0, kChunk - c);
    // A page learns its successor only once that successor is filled, so the link is written one
    // round late.
    if (prev != 0) {
      ORV_ASSIGN(uint8_t* prev_page, txn.page_mut(prev));
      wr64(prev_page + 8, p);
    } else {
      first = p;
    }
    prev = p;
    written += c;
  }
  return first;
}

namespace {

constexpr uint64_t kFirstReserve = 1 << 20;

struct SpaceSource {
  const PageSpace& space;
  bool extents;
  Result<const uint8_t*> page(uint64_t p) const { return space.page(p); }
  Status read_extent(uint64_t s, uint64_t n, std::string& out) const {
    if (!extents) return EngineError::unsupported("this store has no extents");
    return extent::read_pages(space, s, n, out);
  }
};

struct TxnValueSource {
  WriteTxn& txn;
  Result<const uint8_t*> page(uint64_t p) const { return txn.page(p); }
  Status read_extent(uint64_t s, uint64_t n, std::string& out) const { return txn.read_extent(s, n, out); }
};

template <class Src>
Result<std::string> read_value(const Src& src, const ValueRef& ref) {
  switch (ref.kind) {
    case ValueRef::Kind::Inline:
      return std::string(ref.bytes);
    case ValueRef::Kind::Overflow: {
      const uint64_t total = ref.total_len;
      std::string out;
      // The total comes from the page: a damaged cell must not make the
      // reader ask for gigabytes before the chain proves its length.
      out.reserve(std::min<uint64_t>(total, kFirstReserve));
      // The division rounds down and the 3 covers the rest with some slack: 10000 bytes need three
      // pages, and 10000 / 4080 + 3 allows five.
      uint64_t allowed = total / kChunk + 3;
      for (uint64_t p = ref.first_page; p != 0;) {
        if (allowed == 0) return corrupt("overflow chain too long");
        --allowed;
        ORV_ASSIGN(const uint8_t* page, src.page(p));
        // The kind is checked before the count and the link are used, since on another kind of
        // page those bytes mean something else.
        if (page[0] != kOverflow) return corrupt("bad overflow page kind");
        const uint32_t c = rd16(page + 6);
        // This bound keeps the append below from reading past the end of the page.
        if (c > kChunk) return corrupt("overflow chunk too large");
        out.append(reinterpret_cast<const char*>(page + kNodeHeader), c);
        p = rd64(page + 8);
      }
      // Catches a chain that ends early, and one that carries surplus bytes within the page
      // allowance.
      if (out.size() != total) return corrupt("overflow length mismatch");
      return out;
    }
    case ValueRef::Kind::Extent: {
      std::string out;
      out.reserve(std::min<uint64_t>(ref.ext_len, kFirstReserve));
      ORV_TRY(src.read_extent(ref.first_page, ref.ext_len, out));
      if (out.size() != ref.ext_len) return corrupt("extent read returned wrong length");
      return out;
    }
  }
  return corrupt("bad vkind");
}

}  // namespace

Result<std::string> read_value_snap(const PageSpace& space, const ValueRef& ref) {
  return read_value(SpaceSource{space, true}, ref);
}

Result<std::string> read_value_txn(WriteTxn& txn, const ValueRef& ref) { return read_value(TxnValueSource{txn}, ref); }

Result<std::string> read_value_inspect(const PageSpace& space, const ValueRef& ref) {
  return read_value(SpaceSource{space, false}, ref);
}

Status free_overflow(WriteTxn& txn, const ValueRef& ref) {
  if (ref.kind == ValueRef::Kind::Inline) return ok_status();
  if (ref.kind == ValueRef::Kind::Extent) {
    txn.free_extent(ref.first_page, ref.ext_pages);
    return ok_status();
  }
  // Bounded by the chain's own length, like the readers, so any chain that
  // reads back can be released. A page met twice is caught before it is freed
  // a second time, which would otherwise break the page map's bookkeeping.
  uint64_t allowed = uint64_t(ref.total_len) / kChunk + 3;
  std::unordered_set<uint64_t> seen;
  for (uint64_t p = ref.first_page; p != 0;) {
    if (allowed == 0 || !seen.insert(p).second) return corrupt("overflow chain cycle");
    --allowed;
    ORV_ASSIGN(const uint8_t* page, txn.page(p));
    if (page[0] != kOverflow) return corrupt("free_overflow reached a non-overflow page");
    // The link is read before the page is released, because its contents may not be relied on
    // afterwards.
    const uint64_t next = rd64(page + 8);
    ORV_TRY(txn.free_page(p));
    p = next;
  }
  return ok_status();
}

// Copies both views, so the entry outlives the pages or buffers they point into.
Entry entry_to_owned(std::string_view key, std::string_view value) {
  return Entry{std::string(key), std::string(value)};
}

}  // namespace orvane::btree

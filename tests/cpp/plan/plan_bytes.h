// Byte-level builders for plan reader tests: a little-endian byte writer and
// minimal valid bodies whose fields a test replaces one at a time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "sql/plan/codec.h"
#include "support/plan_builder.h"
#include "types/bytes.h"

namespace orvane::testing {

struct W {
  Bytes b;
  W& u8(unsigned v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
  W& u16(unsigned v) { append_le16(b, static_cast<uint16_t>(v)); return *this; }
  W& u32(uint32_t v) { append_le32(b, v); return *this; }
  W& u64(uint64_t v) { append_le64(b, v); return *this; }
  W& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  W& raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
  W& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // A plan string: u32 length and bytes.
  W& str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).text(s); }
  W& prog(const ExprProgram& p) { p.encode(b); return *this; }
  W& times(size_t n, const std::function<void(W&)>& f) {
    for (size_t i = 0; i < n; ++i) f(*this);
    return *this;
  }
  operator Bytes() const { return b; }
};

inline Bytes encoded_prog(const ExprProgram& p) {
  Bytes b;
  p.encode(b);
  return b;
}
inline Bytes col0() { return encoded_prog(col_prog(0)); }

// The fields of a SELECT body, each as its bytes; the defaults form the
// smallest valid body (FROM-less, no projection, nothing optional).
struct SelectBytes {
  Bytes table = W().u32(kFromlessTableId);
  Bytes access = W().u8(0);
  Bytes filter = W().u8(0);
  Bytes projection = W().u16(0);
  Bytes order_over = W().u8(0);
  Bytes order_by = W().u16(0);
  Bytes limit = W().u8(0);
  Bytes offset = W().u8(0);
  Bytes joins = W().u16(0);
  Bytes joined_filter = W().u8(0);
  Bytes post_filter = W().u8(0);
  Bytes distinct = W().u8(0);
  Bytes order_junk = W().u16(0);
  Bytes aggregation = W().u8(0);
  Bytes windows = W().u16(0);

  Bytes bytes() const {
    return W().raw(table).raw(access).raw(filter).raw(projection).raw(order_over).raw(order_by).raw(limit)
        .raw(offset).raw(joins).raw(joined_filter).raw(post_filter).raw(distinct).raw(order_junk)
        .raw(aggregation).raw(windows);
  }
};

inline Bytes select_with(const std::function<void(SelectBytes&)>& edit) {
  SelectBytes s;
  edit(s);
  return s.bytes();
}
inline Bytes minimal_select() { return SelectBytes().bytes(); }

// The envelope up to the subplan count, for a plan with `params` parameter
// tags, the given session keys and no stamps or constants.
// The envelope up to the parameter tags.
inline W params_head(const std::vector<uint8_t>& params) {
  W w;
  w.u8('F').raw(Bytes(32, 0)).u16(static_cast<unsigned>(params.size()));
  for (uint8_t t : params) w.u8(t);
  return w;
}
inline W envelope_head(const std::vector<uint8_t>& params, const std::vector<std::string>& keys = {}) {
  W w = params_head(params);
  w.u16(static_cast<unsigned>(keys.size()));
  for (const auto& k : keys) w.u16(static_cast<unsigned>(k.size())).text(k);
  return w;
}

inline Bytes empty_footprint() {
  Bytes b;
  Footprint{}.encode(b);
  return b;
}

// Reads with `reader` and returns the outcome; a success must consume the
// whole input.
template <class F>
Status read_all(const Bytes& bytes, F reader) {
  plan::PlanReader r(bytes);
  auto result = reader(r);
  if (!result.ok()) return result.take_error();
  if (r.remaining() != 0) return EngineError::internal("reader left " + std::to_string(r.remaining()) + " bytes");
  return ok_status();
}

struct ReadCase {
  std::string what;
  Bytes bytes;
  std::string expected;  // empty: the read succeeds
};

template <class F>
void check_cases(const std::vector<ReadCase>& cases, F reader) {
  for (const ReadCase& c : cases) {
    Status s = read_all(c.bytes, reader);
    if (c.expected.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << (s.ok() ? "" : s.error().display());
    } else if (s.ok()) {
      ADD_FAILURE() << c.what << ": read succeeded, expected " << c.expected;
    } else {
      EXPECT_EQ(s.error().kind(), ErrorKind::Corrupt) << c.what;
      EXPECT_EQ(s.error().message(), c.expected) << c.what;
    }
  }
}

}  // namespace orvane::testing

// Key encoding and comparison throughput: values per second for the plain,
// class and typed forms, for decoding, and for ordering the encoded keys
// with memcmp next to ordering the values themselves. Prints figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "types/compare.h"
#include "types/keycode.h"
#include "bench_util.h"

namespace {

using orvane::Bytes;
using orvane::Collation;
using orvane::ColumnType;
using orvane::Value;
namespace keycode = orvane::keycode;


using orvane::bench::per_second;

// Times one set of random values per kind through three encoders, then times decoding and two ways
// of ordering neighbouring items. The kinds share one generator with a constant seed, so the data
// repeats between runs as long as the kinds keep their order and size. Keys for the decode and
// comparison loops are encoded beforehand, which keeps encoding out of those figures.
std::vector<Value> make_values(const char* kind, size_t n, std::mt19937_64& rng) {
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(kind, "int") == 0) {
      out.push_back(Value::integer(static_cast<int64_t>(rng())));
    } else if (std::strcmp(kind, "float") == 0) {
      // The cast to signed comes before the subtraction, since an unsigned draw below 1000000
      // would wrap. Results run from about -142857.14 to 142857.
      out.push_back(Value::real(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 7.0));
    } else {
      // Lengths run from 8 to 31. The characters span 'A' to 'z', so both letter cases and the six
      // symbols between them occur, which gives the NoCase encoder mixed-case input.
      std::string s(8 + rng() % 24, 'a');
      for (char& c : s) c = static_cast<char>('A' + rng() % 58);
      out.push_back(Value::text(std::move(s)));
    }
  }
  return out;
}

// Must agree with make_values on each kind, including the fallback to text, because decode_value
// is told this type for the keys it reads.
ColumnType type_for(const char* kind) {
  if (std::strcmp(kind, "int") == 0) return ColumnType::Int64;
  if (std::strcmp(kind, "float") == 0) return ColumnType::Float64;
  return ColumnType::Text;
}

}  // namespace

int main() {
  constexpr size_t kN = 100000;
  std::mt19937_64 rng(1);
  std::printf("%-8s %14s %14s %14s %14s %14s %14s\n", "kind", "plain enc/s", "class enc/s", "typed enc/s",
              "decode/s", "memcmp cmp/s", "value cmp/s");
  for (const char* kind : {"int", "float", "text"}) {
    const std::vector<Value> values = make_values(kind, kN, rng);
    Bytes buf;
    // Reserved once; clear() keeps the capacity, so encodings of up to 64 bytes cause no
    // allocation in the timed loops.
    buf.reserve(64);
    size_t sink = 0;

    const double plain = per_second(kN, [&] {
      for (const Value& v : values) {
        buf.clear();
        (void)keycode::encode_value(buf, v);
        sink += buf.size();
      }
    });
    const double klass = per_second(kN, [&] {
      for (const Value& v : values) {
        buf.clear();
        (void)keycode::encode_group_value(buf, v, Collation::NoCase);
        sink += buf.size();
      }
    });
    const double typed = per_second(kN, [&] {
      for (const Value& v : values) {
        buf.clear();
        (void)keycode::encode_typed_key(buf, std::span<const Value>(&v, 1));
        sink += buf.size();
      }
    });

    std::vector<Bytes> keys(kN);
    // keys[i] encodes values[i], so the two comparison loops below order the same pairs.
    for (size_t i = 0; i < kN; ++i) (void)keycode::encode_value(keys[i], values[i]);
    const ColumnType type = type_for(kind);
    const double decode = per_second(kN, [&] {
      for (const Bytes& k : keys) {
        // Each key has its own buffer, so decoding restarts at offset 0.
        size_t pos = 0;
        auto r = keycode::decode_value(k, pos, type);
        sink += r.ok() ? pos : 0;
      }
    });

    const double key_cmp = per_second(kN - 1, [&] {
      for (size_t i = 0; i + 1 < kN; ++i) {
        const Bytes& a = keys[i];
        const Bytes& b = keys[i + 1];
        const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        // When the shared prefix is equal, the shorter key sorts first: a 3-byte key precedes a
        // 5-byte key that begins with it. memcmp alone would report a tie.
        sink += c < 0 || (c == 0 && a.size() < b.size());
      }
    });
    const double value_cmp = per_second(kN - 1, [&] {
      for (size_t i = 0; i + 1 < kN; ++i) {
        sink += Value::compare_collated(values[i], values[i + 1], Collation::Binary) == orvane::Ordering::Less;
      }
    });
    std::printf("%-8s %14.0f %14.0f %14.0f %14.0f %14.0f %14.0f\n", kind, plain, klass, typed, decode, key_cmp,
                value_cmp);
    // Output depends on sink, so the optimizer cannot discard the loops' results as unused.
    if (sink == 42) std::printf(" ");
  }
  return 0;
}

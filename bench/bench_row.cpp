// Row encoding throughput: rows per second for encode, encode_parts, full
// decode, a two-column masked decode and a single decode_column over a wide
// row, next to the value wire form (Value::encode / Value::decode) of the
// same values as the baseline. Prints figures only.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/row/row.h"
#include "bench_util.h"

namespace {

using orvane::Bytes;
using orvane::ColumnType;
using orvane::Value;
using orvane::ValueList;
namespace row = orvane::row;


using orvane::bench::per_second;

// Draws random rows for three column layouts, encodes each row once in both forms, and then times
// the loops over those prepared rows and buffers. A single generator with a fixed seed feeds
// sample for one layout after another, so the data is the same on each run, but adding a draw or
// reordering the layouts changes all that follows. The timed loops add to one shared sink, which
// is tested after printing so that their results count as used.
struct Shape {
  const char* name;
  std::vector<ColumnType> types;
};

Value sample(ColumnType t, std::mt19937_64& rng) {
  // About one value in ten is null, whatever the column type. A null uses up one random number and
  // skips the draws below.
  if (rng() % 10 == 0) return Value::null();
  switch (t) {
    case ColumnType::Int64: return Value::integer(static_cast<int64_t>(rng()));
    case ColumnType::Float64: return Value::real(static_cast<double>(rng() % 100000) / 7.0);
    case ColumnType::Bool: return Value::boolean(rng() % 2 == 0);
    // The shift leaves 56 bits, so the timestamp is never negative.
    case ColumnType::Timestamp: return Value::timestamp(static_cast<int64_t>(rng() >> 8));
    case ColumnType::Blob: return Value::blob(std::string(16 + rng() % 48, 'b'));
    case ColumnType::Any: return Value::integer(static_cast<int64_t>(rng() % 1000));
    // Text columns land here and get 8 to 47 random lowercase letters.
    default: {
      std::string s(8 + rng() % 40, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      return Value::text(std::move(s));
    }
  }
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  std::vector<Shape> shapes = {
      {"4 ints", {ColumnType::Int64, ColumnType::Int64, ColumnType::Int64, ColumnType::Int64}},
      {"mixed 8", {ColumnType::Int64, ColumnType::Text, ColumnType::Float64, ColumnType::Bool, ColumnType::Text,
                   ColumnType::Timestamp, ColumnType::Blob, ColumnType::Any}},
      {"wide 40", {}},
  };
  // Fills the layout left empty above, and must run before the loop, which indexes the first and
  // last column. Columns 0, 3, ... 39 are Text, 14 of the 40, so the last column is Text as well.
  for (int i = 0; i < 40; ++i) shapes[2].types.push_back(i % 3 == 0 ? ColumnType::Text : ColumnType::Int64);

  constexpr size_t kRows = 2000;
  std::printf("%-8s %12s %12s %12s %12s %12s | %12s %12s  (rows/s)\n", "shape", "encode", "enc_parts", "decode",
              "decode_2col", "column_last", "wire_enc", "wire_dec");
  for (const Shape& shape : shapes) {
    std::vector<ValueList> rows(kRows);
    for (auto& r : rows) {
      for (ColumnType t : shape.types) r.push_back(sample(t, rng));
    }
    std::vector<Bytes> encoded;
    std::vector<Bytes> wire;
    for (const auto& r : rows) {
      encoded.push_back(row::encode(r, shape.types).value());
      Bytes w;
      for (const Value& v : r) v.encode(w);
      wire.push_back(std::move(w));
    }
    std::vector<bool> mask(shape.types.size(), false);
    // Only the first and last columns are wanted, so a masked decode has to get past all those in
    // between. With no columns, size() - 1 would wrap round.
    mask[0] = true;
    mask[shape.types.size() - 1] = true;
    size_t sink = 0;

    double enc = per_second(kRows, [&] {
      for (const auto& r : rows) sink += row::encode(r, shape.types).value().size();
    });
    double parts = per_second(kRows, [&] {
      for (const auto& r : rows) sink += row::encode_parts(r, shape.types).value().pieces.size();
    });
    double dec = per_second(kRows, [&] {
      for (const auto& b : encoded) sink += row::decode(b, shape.types).value().size();
    });
    double masked = per_second(kRows, [&] {
      for (const auto& b : encoded) sink += row::decode(b, shape.types, mask).value().size();
    });
    double column = per_second(kRows, [&] {
      // Asks for the last column, the one with the most columns before it; ok() adds 1 to the sink
      // for each success.
      for (const auto& b : encoded) sink += row::decode_column(b, shape.types, shape.types.size() - 1).ok();
    });
    double wenc = per_second(kRows, [&] {
      for (const auto& r : rows) {
        Bytes w;
        for (const Value& v : r) v.encode(w);
        sink += w.size();
      }
    });
    double wdec = per_second(kRows, [&] {
      for (const auto& w : wire) {
        size_t pos = 0;
        // The wire form is read back with no value count: decode moves pos past each value until
        // the buffer is used up. An error breaks out, since pos might otherwise stop moving.
        while (pos < w.size()) {
          auto v = Value::decode(w, pos);
          if (!v.ok()) break;
          ++sink;
        }
      }
    });
    std::printf("%-8s %12.0f %12.0f %12.0f %12.0f %12.0f | %12.0f %12.0f\n", shape.name, enc, parts, dec, masked,
                column, wenc, wdec);
    size_t bytes_row = 0, bytes_wire = 0;
    for (const auto& b : encoded) bytes_row += b.size();
    for (const auto& w : wire) bytes_wire += w.size();
    std::printf("%-8s bytes per row: row %.1f, wire %.1f\n", "", static_cast<double>(bytes_row) / kRows,
                static_cast<double>(bytes_wire) / kRows);
    // The output depends on sink here, which keeps the timed calls from being optimised away.
    if (sink == 42) std::printf("\n");
  }
  return 0;
}

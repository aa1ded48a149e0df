// Schema catalog figures: encoding, decoding (with validation) and hashing a
// schema of many tables, the work an engine open and every DDL commit pays.
// Prints figures only; never fails.
#include <chrono>
#include <cstdio>

#include "types/schema/schema.h"

using namespace orvane;

namespace {

// Builds made-up schemas of growing size and prints the average microseconds to encode, decode and
// hash each one. Main encodes a schema once before timing, so the decode loop works on ready
// bytes. If from_tables refuses the definitions, make_schema returns an empty Schema instead.
Schema make_schema(size_t tables, size_t columns) {
  std::vector<TableDef> defs;
  for (size_t t = 0; t < tables; ++t) {
    TableDef d;
    d.name = "table_" + std::to_string(t);
    for (size_t c = 0; c < columns; ++c) {
      ColumnDef col;
      col.name = "column_" + std::to_string(c);
      col.column_type = c == 0 ? ColumnType::Int64 : ColumnType::Text;
      col.affinity = c == 0 ? Affinity::Integer : Affinity::Text;
      col.nullable = c != 0;
      // With 8 columns, the check falls on columns 1 and 5 and the index on 2 and 7. The check
      // text names column_1, which exists whenever a checked column does.
      col.check = c % 4 == 1 ? std::optional<std::string>("length(column_1) < 100") : std::nullopt;
      col.indexed = c % 5 == 2;
      d.columns.push_back(std::move(col));
    }
    // The key is given by position: column 0, the only Int64 column and the only one that is not
    // nullable.
    d.primary_key = {0};
    defs.push_back(std::move(d));
  }
  auto s = Schema::from_tables(std::move(defs));
  return s.ok() ? s.value() : Schema();
}

template <class F>
double per_op_us(int reps, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / reps;
}

}  // namespace

int main() {
  std::printf("%-8s %-8s %10s %12s %12s %12s\n", "tables", "columns", "bytes", "encode_us", "decode_us", "hash_us");
  for (auto [tables, columns] : {std::pair<size_t, size_t>{1, 4}, {100, 8}, {1000, 16}, {4000, 8}}) {
    Schema s = make_schema(tables, columns);
    Bytes b = s.encode();
    // Large schemas run 5 times and small ones 200, which keeps the total time short.
    int reps = tables >= 1000 ? 5 : 200;
    size_t sink = 0;
    double enc = per_op_us(reps, [&] { sink += s.encode().size(); });
    double dec = per_op_us(reps, [&] { sink += Schema::decode(b).ok(); });
    double hash = per_op_us(reps, [&] { sink += s.canonical_hash()[0]; });
    std::printf("%-8zu %-8zu %10zu %12.1f %12.1f %12.1f\n", tables, columns, b.size(), enc, dec, hash);
    if (sink == 42) std::printf(" ");
  }
  return 0;
}

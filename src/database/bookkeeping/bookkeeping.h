// Room database/bookkeeping: helpers for features that keep their state in
// ordinary tables. May use: results and values of the layers below; it
// calls nothing of the handle itself, its callers hand it what they read.
//
// Services shared by the features that keep their state in ordinary
// bookkeeping tables: checking an existing table's shape, typed values out
// of results, a canonical byte form of values for equality and digests, the
// stored wall-clock timestamp and the paging chunk of their scans.
//
// Canonical value bytes: a tag byte, then the payload (no length prefix):
//
//   Null 0x00 -; Bool 0x01 one byte 0/1; Int 0x02 i64 LE; Float 0x03 IEEE
//   bits LE (every NaN as 0x7FF8000000000000); Text 0x04 UTF-8 bytes;
//   Blob 0x05 bytes; Timestamp 0x06 i64 LE micros; List 0xFF the value's
//   diagnostic rendering.
//
// Pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace orvane {

using TableListing = std::vector<std::pair<std::string, std::vector<std::string>>>;

// true: a table of that name exists with exactly these columns; false: no
// table of that name; Unsupported when it exists with other columns.
Result<bool> check_system_table_shape(const TableListing& tables, std::string_view name,
                                      const std::vector<std::string>& expected);

// Corrupt "lineage: expected int, got {}" for anything but an Int.
Result<int64_t> expect_int(const Value& v);
// A Text's text; anything else its diagnostic rendering.
std::string value_as_text(const Value& v);

std::string canonical_value_bytes(const Value& v);
bool values_equal_canonical(const Value& a, const Value& b);
std::array<uint8_t, 32> value_digest(const Value& v);

// Microseconds since 1970-01-01 UTC; 0 before it.
int64_t now_micros();
// ORVANE_RRETL_CHUNK, read at every call: a positive decimal (optional "+"),
// else 4096.
uint64_t rretl_chunk_size();

}  // namespace orvane

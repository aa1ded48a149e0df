// Receipts: one fetch pushed into one table through one edge. Begin opens
// it, rows diffs each chunk against the stored table by the row identity
// (insert, update, or under policy local a conflict), finish closes it (a
// dump deletes what it did not see) and teaches the edges' observed state;
// abandon gives it up. The receipt lives in its ingest_stats row, so any
// handle may continue it.
//
//   ORV_ASSIGN(int64_t run, ingest_begin(*db, "shop", "orders", IngestMode::Dump));
//   ORV_ASSIGN(IngestReceipt part, ingest_rows(*db, run, columns, rows, 1, 0));
//   ORV_ASSIGN(IngestReceipt done, ingest_finish(*db, run));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/ingest/ingest.h"

namespace orvane {

struct IngestReceipt {
  std::string edge;
  std::string table;
  std::string mode;
  std::string cursor_state;
  Value missed_example;
  Value watermark;
  int64_t run_id = 0;
  int64_t rows_in = 0, inserted = 0, updated = 0, deleted = 0, unchanged = 0, conflicts = 0;
  int64_t calls = 0, bytes = 0, caught = 0, missed = 0;
  bool complete = false;

  std::string summary_text() const;
  std::string cursor_verdict_text() const;
};

Result<int64_t> ingest_begin(Database& db, std::string_view source, std::string_view target, IngestMode mode);
Result<IngestReceipt> ingest_rows(Database& db, int64_t run_id, const std::vector<std::string>& columns,
                                  const std::vector<ValueList>& rows, int64_t calls, int64_t bytes);
Result<IngestReceipt> ingest_finish(Database& db, int64_t run_id);
Status ingest_abandon(Database& db, int64_t run_id);
Result<IngestReceipt> ingest_dump(Database& db, std::string_view source, std::string_view target,
                                  const std::vector<std::string>& columns, const std::vector<ValueList>& rows,
                                  int64_t calls, int64_t bytes);
Result<IngestReceipt> ingest_delta(Database& db, std::string_view source, std::string_view target,
                                   const std::vector<std::string>& columns, const std::vector<ValueList>& rows,
                                   int64_t calls, int64_t bytes);

// Whether cursor value `a` lies past `b`: anything is past NULL; numbers
// by value; timestamps by microseconds; blobs by bytes; other pairs by
// their sort texts.
bool cursor_greater(const Value& a, const Value& b);
// "unsafe" when something was missed, "unknown" before anything was
// caught, else "safe".
std::string cursor_verdict(int64_t caught, int64_t missed);
// The text a cursor value sorts by when kinds differ.
std::string cursor_sort_text(const Value& v);

}  // namespace orvane

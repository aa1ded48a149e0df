// The Database methods whose names begin `ingest_`: argument conversion, the
// open-transaction refusal of the writing ones, one engine call without the
// GIL, and the results as Python objects. Beside them the three conversions
// they share: a definition dict to TOML text, row batches to a column list and
// value rows, and a receipt report to a dict.
#pragma once

#include <string>
#include <vector>

#include "database/ingest/ingest_run.h"
#include "py/pyref.h"

namespace orvane::py {

// The method table entries, in the order the class publishes them.
const std::vector<PyMethodDef>& ingest_methods();

// A str definition unchanged; a dict rendered as TOML with every text escaped and
// every value of the wrong type refused. False with an exception set.
bool ingest_spec_text(PyObject* spec, std::string* out);

struct RowBatch {
  std::vector<std::string> columns;
  std::vector<ValueList> rows;
};
// `rows` (dicts keyed by column, or lists beside `columns`) as one batch;
// a ragged batch is refused. False with an exception set.
bool ingest_rows_from_py(PyObject* rows, const std::vector<std::string>* columns, RowBatch* out);

PyObject* ingest_report_to_dict(const IngestReceipt& receipt);

}  // namespace orvane::py

#include "database/sqlite_overlay/push.h"

#include <algorithm>
#include <optional>

#include <sqlite3.h>

#include "database/sqlite_overlay/delta.h"
#include "sqlitefmt/lib.h"

namespace orvane::sqlite_overlay {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

Status prepare(LibraryConn& conn, const std::string& sql, Stmt& out) {
  if (sqlite3_prepare_v2(conn.get(), sql.c_str(), static_cast<int>(sql.size()), &out.s, nullptr) != SQLITE_OK) {
    return library_error(conn.get());
  }
  return ok_status();
}

// Text and blobs are bound where they lie: every value bound here is held
// by the caller until its statement is finalized, and each run binds every
// parameter afresh, so the library never needs a copy of its own.
Status bind(LibraryConn& conn, sqlite3_stmt* s, int at, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case ValueKind::Int: rc = sqlite3_bind_int64(s, at, v.as_int()); break;
    case ValueKind::Timestamp: rc = sqlite3_bind_int64(s, at, v.as_timestamp()); break;
    case ValueKind::Bool: rc = sqlite3_bind_int64(s, at, v.as_bool() ? 1 : 0); break;
    case ValueKind::Float: rc = sqlite3_bind_double(s, at, v.as_float()); break;
    case ValueKind::Text:
      rc = sqlite3_bind_text64(s, at, v.as_text().data(), v.as_text().size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case ValueKind::Blob:
      if (v.as_blob().empty()) {
        rc = sqlite3_bind_zeroblob(s, at, 0);
      } else {
        rc = sqlite3_bind_blob64(s, at, v.as_blob().data(), v.as_blob().size(), SQLITE_STATIC);
      }
      break;
    case ValueKind::Null:
    case ValueKind::List: rc = sqlite3_bind_null(s, at); break;
  }
  if (rc != SQLITE_OK) return library_error(conn.get());
  return ok_status();
}

// How a bound INSERT or UPDATE ended when it did not fail outright. A
// refused statement changed nothing: the library undoes it whole.
enum class Wrote : uint8_t {
  Done,        // ran; `changed` rows
  KeyTaken,    // refused: the row's key is held by another row
  ValueTaken,  // refused: another row holds a value of a UNIQUE set
};
struct WriteStep {
  Wrote how = Wrote::Done;
  int64_t changed = 0;
  std::optional<EngineError> refusal;  // the library's words, for KeyTaken and ValueTaken
};

Result<WriteStep> run_write(LibraryConn& conn, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  WriteStep out;
  if (rc == SQLITE_DONE) {
    out.changed = sqlite3_changes64(conn.get());
  } else {
    const int code = sqlite3_extended_errcode(conn.get());
    if (rc == SQLITE_ROW) {
      sqlite3_reset(s);
      return EngineError::io("sqlite checkpoint: a push statement returned rows");
    }
    if (code != SQLITE_CONSTRAINT_PRIMARYKEY && code != SQLITE_CONSTRAINT_ROWID && code != SQLITE_CONSTRAINT_UNIQUE) {
      EngineError e = library_error(conn.get());
      sqlite3_reset(s);
      return e;
    }
    out.how = code == SQLITE_CONSTRAINT_UNIQUE ? Wrote::ValueTaken : Wrote::KeyTaken;
    out.refusal = library_error(conn.get());
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return out;
}

// Runs a bound statement to completion; how many rows it changed. A refusal
// is an error like any other here.
Result<int64_t> run(LibraryConn& conn, sqlite3_stmt* s) {
  ORV_ASSIGN(WriteStep w, run_write(conn, s));
  if (w.how != Wrote::Done) return std::move(*w.refusal);
  return w.changed;
}

// Rows per multi-row INSERT of a table of `columns` columns: as many as
// the library's parameter limit allows, at most 64 (1: no batching). A
// table with fewer rows to write never fills a batch.
size_t insert_batch_rows(LibraryConn& conn, size_t columns) {
  const int limit = sqlite3_limit(conn.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  if (columns == 0 || limit <= 0) return 1;
  return std::max<size_t>(1, std::min<size_t>(64, static_cast<size_t>(limit) / columns));
}

bool only_separators(std::string_view tail) {
  for (const sqlitefmt::SqlToken& t : sqlitefmt::tokenize_sql(tail)) {
    if (!(t.kind == sqlitefmt::SqlToken::Kind::Other && t.text == ";") &&
        tail.substr(t.begin, t.end - t.begin) != ";") {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

EngineError library_error(sqlite3* db, std::string_view what) {
  const char* msg = db ? sqlite3_errmsg(db) : "out of memory";
  return EngineError::io(std::string(what) + ": " + msg);
}

Result<LibraryConn> LibraryConn::open(const std::string& path, bool create, int64_t busy_ms) {
  if (path.find('\0') != std::string::npos) return EngineError::io("file name contained an unexpected NUL byte");
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
  LibraryConn conn(db);
  if (rc != SQLITE_OK) return library_error(db);
  sqlite3_busy_timeout(db, static_cast<int>(std::min<int64_t>(busy_ms, INT32_MAX)));
  return conn;
}

LibraryConn::~LibraryConn() {
  if (db_) sqlite3_close_v2(db_);
}

Status LibraryConn::exec(std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return library_error(db_);
  return ok_status();
}

Status LibraryConn::exec_one(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  Stmt owned{s};
  if (rc != SQLITE_OK) return library_error(db_, "sqlite");
  if (!s) return EngineError::type_mismatch("no statement to run");
  const std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!only_separators(rest)) return EngineError::type_mismatch("You can only execute one statement at a time.");
  for (;;) {
    const int step = sqlite3_step(s);
    if (step == SQLITE_DONE) return ok_status();
    if (step != SQLITE_ROW) return library_error(db_, "sqlite");
  }
}

void LibraryConn::rollback() {
  if (db_ && !sqlite3_get_autocommit(db_)) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<PushOutcome> push_rows(LibraryConn& conn, const sqlite_attach::SqliteAttach& attach, const DeltaReader& read,
                              uint64_t epoch) {
  PushOutcome out;
  for (uint32_t t = 0; t < attach.schema.tables.size() && t < attach.tables.size(); ++t) {
    const TableDef& def = attach.schema.tables[t];
    const size_t key = attach.tables[t].key_position;
    const size_t n = def.columns.size();
    const std::string table = quote_identifier(def.name);
    const std::string key_name = quote_identifier(def.columns[key].name);
    std::string sets, cols, marks;
    for (size_t i = 0; i < n; ++i) {
      const std::string c = quote_identifier(def.columns[i].name);
      if (i) sets += ", ", cols += ", ", marks += ", ";
      sets += c + " = ?" + std::to_string(i + 1);
      cols += c;
      marks += "?" + std::to_string(i + 1);
    }
    // Made at the table's first row: a table without delta rows costs
    // nothing.
    Stmt update, insert, remove;
    auto prepared = [&]() -> Status {
      if (remove.s) return ok_status();
      ORV_TRY(prepare(conn,
                      "UPDATE " + table + " SET " + sets + " WHERE " + key_name + " = ?" + std::to_string(key + 1),
                      update));
      ORV_TRY(prepare(conn, "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", insert));
      return prepare(conn, "DELETE FROM " + table + " WHERE " + key_name + " = ?1", remove);
    };
    auto remove_key = [&](const ValueList& row) -> Status {
      ORV_TRY(bind(conn, remove.s, 1, row[key]));
      ORV_TRY(run(conn, remove.s));
      return ok_status();
    };
    // Every deletion goes first: a row written later may take a value of
    // a UNIQUE set that a deleted row held.
    ORV_TRY(read(t, [&](Rows& part) -> Status {
      for (const ValueList& row : part) {
        if (row.size() != n + 2) return EngineError::internal("delta row of the wrong width");
        if (!is_tombstone(row)) continue;
        ORV_TRY(prepared());
        ORV_TRY(remove_key(row));
        ++out.deleted;
      }
      return ok_status();
    }));
    // A row refused because another row holds its key or one of its
    // UNIQUE values may be written once the row holding it has moved on:
    // such rows wait, and are tried again while the retries make progress.
    std::vector<ValueList> waiting;
    auto bind_row = [&](sqlite3_stmt* st, const ValueList& row, size_t at) -> Status {
      for (size_t i = 0; i < n; ++i) ORV_TRY(bind(conn, st, static_cast<int>(at + i + 1), row[i]));
      return ok_status();
    };
    // One row whose key the file may hold: an UPDATE, then an INSERT when
    // no row changed; a fresh row tries the INSERT first. False: refused.
    auto upsert = [&](const ValueList& row, bool fresh) -> Result<bool> {
      if (fresh) {
        ORV_TRY(bind_row(insert.s, row, 0));
        ORV_ASSIGN(WriteStep put, run_write(conn, insert.s));
        if (put.how == Wrote::Done) return true;
        if (put.how == Wrote::ValueTaken) return false;
      }
      ORV_TRY(bind_row(update.s, row, 0));
      ORV_ASSIGN(WriteStep changed, run_write(conn, update.s));
      if (changed.how == Wrote::Done && changed.changed == 0) {
        ORV_TRY(bind_row(insert.s, row, 0));
        ORV_ASSIGN(changed, run_write(conn, insert.s));
      }
      return changed.how == Wrote::Done;
    };
    // Runs of rows new to the file go in `batch` at a time through one
    // multi-row INSERT: one statement and one cursor kept at the table's end
    // instead of a statement and a seek per row. A refused run is undone
    // whole by the library and written row by row. A run is held across
    // the parts it spans.
    const size_t batch = insert_batch_rows(conn, n);
    Stmt insert_many;
    std::vector<ValueList> run_of_fresh;
    auto flush = [&]() -> Status {
      bool one_by_one = true;
      if (run_of_fresh.size() == batch && batch > 1) {
        if (!insert_many.s) {
          std::string values;
          for (size_t r = 0; r < batch; ++r) {
            values += r ? ", (" : "(";
            for (size_t i = 0; i < n; ++i) values += (i ? ", ?" : "?") + std::to_string(r * n + i + 1);
            values += ")";
          }
          ORV_TRY(prepare(conn, "INSERT INTO " + table + " (" + cols + ") VALUES " + values, insert_many));
        }
        for (size_t r = 0; r < batch; ++r) ORV_TRY(bind_row(insert_many.s, run_of_fresh[r], r * n));
        ORV_ASSIGN(WriteStep put, run_write(conn, insert_many.s));
        one_by_one = put.how != Wrote::Done;
      }
      for (ValueList& row : run_of_fresh) {
        bool written = !one_by_one;
        if (one_by_one) {
          ORV_ASSIGN(written, upsert(row, true));
        }
        if (written) {
          ++out.upserted;
        } else {
          waiting.push_back(std::move(row));
        }
      }
      run_of_fresh.clear();
      return ok_status();
    };
    ORV_TRY(read(t, [&](Rows& part) -> Status {
      for (ValueList& row : part) {
        if (row.size() != n + 2) return EngineError::internal("delta row of the wrong width");
        if (is_tombstone(row)) continue;
        ORV_TRY(prepared());
        // A key the file did not hold when the overlay first wrote it is
        // most likely still new: the INSERT goes first, and only a clash on
        // the key itself (another connection of this process pushed it
        // since) turns it into the UPDATE.
        const bool fresh = row[n + 1].is(ValueKind::Blob) && row[n + 1].as_blob().size() == 1 &&
                           row[n + 1].as_blob()[0] == 0;
        if (fresh) {
          run_of_fresh.push_back(std::move(row));
          if (run_of_fresh.size() == batch) ORV_TRY(flush());
          continue;
        }
        ORV_TRY(flush());
        ORV_ASSIGN(bool written, upsert(row, false));
        if (written) {
          ++out.upserted;
        } else {
          waiting.push_back(std::move(row));
        }
      }
      return ok_status();
    }));
    ORV_TRY(flush());
    while (!waiting.empty()) {
      // Each pass goes the other way: a chain of rows each taking the value
      // the next one gives up clears in one pass of either direction.
      std::reverse(waiting.begin(), waiting.end());
      std::vector<ValueList> still;
      for (ValueList& row : waiting) {
        ORV_ASSIGN(bool written, upsert(row, false));
        if (written) {
          ++out.upserted;
        } else {
          still.push_back(std::move(row));
        }
      }
      if (still.size() == waiting.size()) {
        // Rows that trade UNIQUE values among themselves (a swap, a
        // cycle) block each other whatever the order: each is the final
        // row whole, so all of them go out by key and come back in. A row
        // still refused then clashes with the file, and the library undoes
        // the whole push.
        for (const ValueList& row : still) ORV_TRY(remove_key(row));
        for (const ValueList& row : still) {
          ORV_TRY(bind_row(insert.s, row, 0));
          ORV_ASSIGN(WriteStep put, run_write(conn, insert.s));
          if (put.how != Wrote::Done) return std::move(*put.refusal);
          ++out.upserted;
        }
        break;
      }
      waiting = std::move(still);
    }
  }
  const std::string state = quote_identifier(kStateTable);
  ORV_TRY(conn.exec("CREATE TABLE IF NOT EXISTS " + state + " (k TEXT PRIMARY KEY, v INTEGER)"));
  Stmt marker;
  ORV_TRY(prepare(conn, "INSERT OR REPLACE INTO " + state + " (k, v) VALUES ('checkpointed_epoch', ?1)", marker));
  ORV_TRY(bind(conn, marker.s, 1, Value::integer(static_cast<int64_t>(epoch))));
  ORV_TRY(run(conn, marker.s));
  return out;
}

}  // namespace orvane::sqlite_overlay

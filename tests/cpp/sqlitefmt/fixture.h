// SQLite files written by libsqlite3 (the peer) and read back by it, for
// comparing what our reader sees with what the library answers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sqlitefmt/lib.h"

namespace orvane::sqlitefmt_test {

using sqlitefmt::SqliteRow;
using sqlitefmt::SqliteValue;

// Removes the folders a test made once it ends: overlay deltas are fully
// allocated files, and a suite that leaves them behind fills the disk.
class TempDirSweeper : public ::testing::EmptyTestEventListener {
 public:
  // A function-local static gives one list for the whole test program, shared by temp_dir, which
  // adds to it, and OnTestEnd, which empties it.
  static std::vector<std::string>& dirs() {
    static std::vector<std::string> made;
    return made;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const std::string& d : dirs()) {
      // Passing an error_code keeps remove_all from throwing inside the listener. A folder that
      // cannot be removed is skipped and does not fail the test.
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
    dirs().clear();
  }
};

// A folder private to this process and test, removed when the test ends.
inline std::string temp_dir(const std::string& tag) {
  // The initializer of a local static runs once, so the listener is added on the first call and
  // not again. gtest takes ownership of it, hence the bare `new`.
  static const bool sweeping = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TempDirSweeper);
    return true;
  }();
  (void)sweeping;
  // Null when called outside a running test; the name then falls back to "x". The process id keeps
  // test programs running side by side apart, and `tag` separates several folders within one test.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = ::testing::TempDir() + "/orvane_sqlitefmt_" + std::to_string(::getpid()) + "_" + tag + "_" +
                    (info ? info->name() : "x");
  for (char& c : dir) {
    if (c == '/' && &c != &dir[0]) continue;
    // Slashes survive, so a parameterized test name such as `Read/0` becomes a nested folder. The
    // cast is needed because isalnum is undefined for negative char values.
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '.' || c == '-')) c = '_';
  }
  // Process ids are reused, so a folder left by an earlier run may have the same name; it is
  // cleared before use.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TempDirSweeper::dirs().push_back(dir);
  return dir;
}

// The ASSERT returns from this helper only. The caller carries on, so after a failed statement
// make_db still runs the rest and the test is marked as failed.
inline void exec_sql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// Creates `path` fresh and runs the statements (one string may hold many).
inline void make_db(const std::string& path, const std::vector<std::string>& statements) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Fixtures need no durability; syncing each commit would dominate the run.
  exec_sql(db, "PRAGMA synchronous=OFF");
  for (const std::string& s : statements) exec_sql(db, s);
  // Closing here ends the library's hold on the file before our reader opens it, and a close
  // refused over unfinished work shows up as a failure.
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

inline SqliteValue column_value(sqlite3_stmt* st, int i) {
  // The type must be read before any accessor, since a converting accessor may leave it undefined.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return SqliteValue::of_int(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return SqliteValue::of_real(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The byte count is asked for after the text pointer, so it describes the UTF-8 form just
      // fetched. Using the count and not the terminator keeps embedded NUL bytes.
      return SqliteValue::of_text(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      // The library returns a null pointer for a zero-length blob, and a std::string may not be
      // built from null.
      return SqliteValue::of_blob(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    default: return SqliteValue::null();
  }
}

// The rows the library gives for `query`, value and type.
inline std::vector<SqliteRow> library_rows(const std::string& path, const std::string& query) {
  std::vector<SqliteRow> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query << ": " << sqlite3_errmsg(db);
  // The EXPECTs above do not return, because ASSERT cannot be used in a function with a result. A
  // failed prepare leaves `st` null and gives no rows.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    SqliteRow row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(column_value(st, i));
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline std::string show(const SqliteValue& v) {
  switch (v.tag) {
    case SqliteValue::Tag::Null: return "NULL";
    case SqliteValue::Tag::Integer: return std::to_string(v.integer);
    // The prefix keeps a real apart from an integer of the same value: 1.0 shows as
    // `real:1.000000`, 1 as `1`. Six decimals are printed, so smaller differences do not show.
    case SqliteValue::Tag::Real: return "real:" + std::to_string(v.real);
    case SqliteValue::Tag::Text: return "'" + v.bytes + "'";
    // Only the length is shown, so two blobs of equal size look alike.
    case SqliteValue::Tag::Blob: return "blob[" + std::to_string(v.bytes.size()) + "]";
  }
  return "?";
}

inline std::string show(const SqliteRow& row) {
  std::string s = "(";
  for (size_t i = 0; i < row.size(); ++i) s += (i ? ", " : "") + show(row[i]);
  return s + ")";
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration. A file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every row of `table` through our reader, or the reader's error text.
struct Scan {
  // `rows` and `rowids` grow together, one entry each per row. After an error they keep the rows
  // delivered before it.
  std::vector<SqliteRow> rows;
  std::vector<int64_t> rowids;
  std::string error;
};
inline Scan scan(const sqlitefmt::SqliteFile& file, const sqlitefmt::SqliteTable& table) {
  Scan s;
  auto st = sqlitefmt::scan_table(file, table, [&](int64_t rowid, SqliteRow&& row) -> sqlitefmt::FmtStatus {
    s.rowids.push_back(rowid);
    s.rows.push_back(std::move(row));
    return {};
  });
  if (!st.ok()) s.error = st.error().display();
  return s;
}

// Matches the exact spelling, case included, and gives null when there is none. The pointer leads
// into `tables`, so it is valid only while that vector lives unchanged.
inline const sqlitefmt::SqliteTable* find_table(const std::vector<sqlitefmt::SqliteTable>& tables,
                                                const std::string& name) {
  for (const auto& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// A child process holding a POSIX lock (SQLite's kind) until dropped.
class ChildLock {
 public:
  ChildLock(const std::string& path, short type, off_t start, off_t len) {
    // `ready` carries the child's one-byte result to the parent; `release` carries nothing and
    // only tells the child, by being closed, to let go. A child is needed because POSIX locks
    // belong to a process and never conflict with its own.
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // If the child kept its copy of the write end, its read below would never see end of file
      // and it would wait forever.
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = len;
      // F_SETLK does not wait: if another process holds a conflicting lock the answer is 'n' at
      // once, and the constructor cannot hang on it.
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);
      // _exit skips exit handlers and the flushing of output buffers copied by fork, which would
      // otherwise print the parent's pending output twice. Ending the process also drops the lock.
      _exit(0);
    }
    // With this copy closed, a child that dies before writing gives end of file here instead of a
    // read that never returns.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 'n';
    // Blocks until the child has tried the lock, so `locked()` is settled once the constructor
    // returns.
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    locked_ = ok == 'y';
  }
  ~ChildLock() {
    // Closing comes first, since it is what ends the child; waiting before it would never finish.
    // Once waitpid returns, the lock is gone and the file is free for the next step.
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace orvane::sqlitefmt_test

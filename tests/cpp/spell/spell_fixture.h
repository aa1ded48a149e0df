// A database for the stored-function tests, procedures assembled by hand
// the way a front end emits them, and records written the way the outside
// tool writes them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/read.h"
#include "database/opdef/opdef.h"
#include "database/handle/session.h"
#include "database/spellfn/spellfn.h"
#include "handle/handle_fixture.h"
#include "spell/emit/emit.h"
#include "types/blake3.h"

namespace orvane::spell_test {

using orvane::testing::TempDir;
using spell::OpCode;
using spell::ProcOp;

// Assembles stored functions from hand-written opcodes and gives each test a database with three
// known rows. A test either goes through define(), which uses the real store path, or writes blobs
// and records directly with put_blob() and op_record(). Results come back as text from column0(),
// so a success and an error are checked by the same string comparison.
inline spell::EmittedProc assemble(std::string name, uint16_t params, uint16_t locals, std::vector<Value> constants,
                                   std::vector<ProcOp> code) {
  spell::EmittedProc e;
  e.name = std::move(name);
  e.param_count = params;
  e.local_count = locals;
  e.constants = std::move(constants);
  e.code = std::move(code);
  return e;
}

// f(x) = x * k
inline spell::EmittedProc times(std::string name, int64_t k) {
  using enum OpCode;
  return assemble(std::move(name), 1, 1, {Value::integer(k)},
                  {{LoadLocal, 0}, {LoadConst, 0}, {Mul, 0}, {Return, 0}});
}

// The first column of every row as text, joined by commas; or the error.
inline std::string column0(Database& db, std::string_view sql) {
  auto r = db.query_without_context(sql, {});
  if (!r.ok()) return r.error().display();
  std::string out;
  for (const ValueList& row : r.value().rows) {
    if (!out.empty()) out += ",";
    out += row.at(0).to_text();
  }
  return out;
}

// The raw 32 bytes, not hex: this is the key form of "funch" records.
inline std::string bytes_of(const Blake3Digest& h) { return std::string(reinterpret_cast<const char*>(h.data()), 32); }

// Inverse of the hex form. It reads two digits per byte, so "0a" gives 10, and it needs at least
// 64 digits.
inline Blake3Digest digest_of_hex(const std::string& hex) {
  Blake3Digest d{};
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

// Stores `proc`'s blob under "funch" as the outside tool would; its hash.
inline Blake3Digest put_blob(Database& db, const spell::CompiledProc& proc) {
  const Bytes blob = spell::encode_proc_blob(proc);
  const std::string bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  const Blake3Digest h = blake3(bytes);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
  // the hash.
  EXPECT_TRUE(db.put_system_record("funch", bytes_of(h), bytes).ok());
  return h;
}

// Version byte 1, the kind, 32 hash bytes, then the tail: 34 bytes before the tail starts.
inline std::string op_record(uint8_t kind, const Blake3Digest& h, std::string tail = "text") {
  std::string v;
  v.push_back(1);
  v.push_back(static_cast<char>(kind));
  v += bytes_of(h);
  return v + tail;
}

class SpellDb : public ::testing::Test {
 protected:
  // Expected results in the tests are worked out from these quantities: 3, 0 and 7 for ids 1, 2
  // and 3.
  void SetUp() override {
    auto opened = testing::open_db(dir_.file("db"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = std::move(opened).value();
    for (const char* sql : {"INSERT INTO items VALUES (1, 3, 'a')", "INSERT INTO items VALUES (2, 0, 'b')",
                            "INSERT INTO items VALUES (3, 7, 'c')"}) {
      auto r = db_->query_without_context(sql, {});
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
  }
  // Gives "name hash" on success, else the error text.
  std::string define(spell::EmittedProc e) {
    auto r = spellfn::store_function(*db_, std::move(e));
    return r.ok() ? r.value().first + " " + r.value().second : r.error().display();
  }
  template <class F>
  auto with_reader(F f) {
    auto snap = db_->engine().begin_read();
    EXPECT_TRUE(snap.ok());
    // The inner scope destroys the reader before the snapshot under it is released.
    auto out = [&] {
      SnapshotReader reader(snap.value());
      return f(reader);
    }();
    (void)snap.value().release();
    return out;
  }

  // Declared before db_, so it is destroyed after the database handle.
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

}  // namespace orvane::spell_test

// Stored SQL functions: definition, records, loading, and calls from SQL.
#include "spell/spell_fixture.h"

namespace orvane::spell_test {
namespace {

using enum OpCode;

// Exercises stored SQL functions from bytecode through their records to calls from SQL, and also
// runs compiled procedures directly. A "func" record maps a name to a blob hash and a "funch"
// record maps that hash to the blob, so names can share a blob and a redefinition only moves the
// name. An "op" record ties an operator to a blob whose text result takes the operator's place in
// the SQL. Within a test, later checks often depend on records and row changes made by earlier
// ones.
#define EXPECT_HAS(text, part) EXPECT_NE(std::string(text).find(part), std::string::npos) << (text)

// define() answers with the name, a space and the hash, so the prefix checks here prove success
// without fixing a hash.
TEST_F(SpellDb, DefinedFunctionsAreCalledFromSqlLikeBuiltins) {
  // f(x) = x*x - 1 over integers and reals; texts do not multiply.
  ASSERT_EQ(define(times("triple", 3)).substr(0, 7), "triple ");
  // The first product leaves x*x on the stack, then the constant 1 is subtracted: 3 gives 8, 0
  // gives -1 and 1.5 gives 1.25.
  ASSERT_EQ(define(assemble("sq1", 1, 1, {Value::integer(1)},
                            {{LoadLocal, 0}, {LoadLocal, 0}, {Mul, 0}, {LoadConst, 0}, {Sub, 0}, {Return, 0}}))
                .substr(0, 4),
            "sq1 ");
  // g(a, b): a when a > b else b
  ASSERT_EQ(define(assemble("bigger", 2, 2, {},
                            {{LoadLocal, 0},
                             {LoadLocal, 1},
                             {Gt, 0},
                             {JumpIfFalse, 6},
                             {LoadLocal, 0},
                             {Return, 0},
                             {LoadLocal, 1},
                             {Return, 0}}))
                .substr(0, 7),
            "bigger ");
  // Jump operands are instruction indexes: in bigger, 6 is the load of b. Its pairs (3,1), (0,2)
  // and (7,3) give 3, 2 and 7. TRIPLE in capitals finds the same function, and its filter drops
  // the row with quantity 0.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT triple(qty) FROM items ORDER BY id", "9,0,21"},
      {"SELECT TRIPLE(id) FROM items WHERE triple(qty) > 0 ORDER BY id", "3,9"},
      {"SELECT sq1(qty) FROM items ORDER BY id", "8,-1,48"},
      {"SELECT sq1(1.5)", "1.25"},
      {"SELECT triple(name) FROM items WHERE id = 1",
       "type mismatch: proc runtime: arithmetic not supported between text and int64"},
      {"SELECT bigger(qty, id) FROM items ORDER BY id", "3,2,7"},
      {"SELECT sum(triple(qty)) FROM items", "30"},
  };
  // The type mismatch case passes through the same comparison, since column0 returns the error
  // text.
  for (const Case& c : cases) EXPECT_EQ(column0(*db_, c.sql), c.expected) << c.sql;
  // Inside a write transaction the registry of the compile is the same.
  EXPECT_EQ(column0(*db_, "UPDATE items SET qty = triple(qty) WHERE id = 3"), "");
  // 7 tripled. Reading it back is needed because the empty answer of the UPDATE shows only that it
  // did not fail.
  EXPECT_EQ(column0(*db_, "SELECT qty FROM items WHERE id = 3"), "21");
}

// Each refusal must come before the first write, so after them both the name records and the blob
// records are still empty.
TEST_F(SpellDb, DefinitionRefusalsWriteNothing) {
  spell::EmittedProc runs_sql = times("q", 2);
  // Declaring a statement is enough to be refused: the code of q has no database opcode that would
  // run it.
  runs_sql.statements.push_back(spell::ProcStatement{"SELECT 1", 1, 4, spell::ProcStmtKind::Query, 0});
  EXPECT_HAS(define(std::move(runs_sql)),
             "a stored SQL function cannot run SQL \u2014 use a stored procedure (`orvane proc define`) for database "
             "work");
  // The name holds two non-ASCII letters, written as their UTF-8 bytes.
  EXPECT_HAS(define(times("d\xC3\xA9j\xC3\xA0", 2)), "stored function name `d\xC3\xA9j\xC3\xA0` is not allowed");
  auto listed = with_reader([](SnapshotReader& r) { return spellfn::load_stored_functions(r); });
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value().empty());
  // Checked apart from the names, because a blob stored without a name would not show in the
  // function list.
  auto blobs = db_->list_system_records("funch");
  ASSERT_TRUE(blobs.ok());
  EXPECT_TRUE(blobs.value().empty());
  // Python-syntax source without the extension's parser, and Rust syntax
  // in this build, are refused as Unsupported.
  auto py = db_->define_function("def f(x):\n    return x\n", false);
  ASSERT_FALSE(py.ok());
  // The kind matters as well as the failure: a syntax error would also make the call fail.
  EXPECT_EQ(py.error().kind(), ErrorKind::Unsupported);
}

// The name moves to the new hash, while the blob under the old hash stays and a plan compiled
// earlier is refused.
TEST_F(SpellDb, RedefinitionReplacesTheNameAndKeepsTheOldBlob) {
  const std::string first = define(times("f", 2));
  EXPECT_EQ(define(times("f", 2)), first);  // same body, same hash
  // "f " and the 64 hex digits of a 32-byte hash.
  ASSERT_EQ(first.size(), 2 + 64);
  ASSERT_TRUE(db_->compile("SELECT f(qty) FROM items ORDER BY id").ok());
  // Compiled while f still doubles, and held until after the redefinition.
  auto old_plan = db_->compile("SELECT f(qty) FROM items ORDER BY id");
  ASSERT_TRUE(old_plan.ok());
  EXPECT_EQ(column0(*db_, "SELECT f(qty) FROM items ORDER BY id"), "6,0,14");

  const std::string second = define(times("f", 10));
  ASSERT_NE(second, first);
  auto plan = std::make_shared<const CompiledPlan>(std::move(old_plan.value().plan));
  // The old plan must fail here, neither running the old body nor silently picking up the new one.
  auto stale = db_->execute(plan, std::nullopt, {});
  ASSERT_FALSE(stale.ok());
  EXPECT_HAS(stale.error().display(), "stored function was redefined or dropped since this plan compiled");
  // The same SQL text compiled afresh uses the new body, so 3, 0 and 7 are multiplied by 10.
  EXPECT_EQ(column0(*db_, "SELECT f(qty) FROM items ORDER BY id"), "30,0,70");

  auto listed = with_reader([](SnapshotReader& r) { return spellfn::load_stored_functions(r); });
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1u);
  // One entry for f, and its hash is the one the second define() returned after "f ".
  EXPECT_EQ(to_hex(listed.value()[0].hash), second.substr(2));
  // Blobs are keyed by raw hash bytes, so the printed hex is turned back into a digest first.
  auto old_blob = db_->get_system_record("funch", bytes_of(digest_of_hex(first.substr(2))));
  ASSERT_TRUE(old_blob.ok());
  EXPECT_TRUE(old_blob.value().has_value());
}

// A record that cannot be read is left out of the list without making the load fail, and the good
// records beside it still work.
TEST_F(SpellDb, MalformedFuncRecordsAreSkipped) {
  const std::string good = define(times("good", 2));
  // Skips "good " with its space, five characters, to reach the hex.
  const Blake3Digest h = digest_of_hex(good.substr(5));
  const std::string value = spellfn::func_record_value(h, 1);
  ASSERT_EQ(value.size(), 35u);
  // One byte less than the 35 that a full record takes.
  ASSERT_TRUE(db_->put_system_record("func", "short", value.substr(0, 34)).ok());
  std::string v2 = value;
  // The first byte is the record's version; the length and hash stay valid, so only the version
  // can cause the skip.
  v2[0] = 2;
  ASSERT_TRUE(db_->put_system_record("func", "version2", v2).ok());
  // A valid record under a second name, pointing at the blob that good already uses.
  ASSERT_TRUE(db_->put_system_record("func", "alias", value).ok());
  auto listed = with_reader([](SnapshotReader& r) { return spellfn::register_stored_functions(r); });
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& f : listed.value()) names.push_back(f.name);
  // The comparison depends on order: alias was written last but is listed first, by name.
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "good"}));
  // The name in the record decides what SQL can call, not the name the function was defined with.
  // 4 * 2 is 8.
  EXPECT_EQ(column0(*db_, "SELECT alias(4)"), "8");
  // A skipped record leaves its name unknown to SQL, and the error mentions that name.
  EXPECT_HAS(column0(*db_, "SELECT short(4)"), "short");
}

// Covers the four outcomes of loading by hash: altered bytes, forbidden opcodes, no record, and a
// good blob that is cached.
TEST_F(SpellDb, StoredBlobsAreCheckedWhenLoaded) {
  // An altered blob under its old hash.
  auto proc = spell::CompiledProc::build("bent", 1, 1, {}, {Value::integer(2)},
                                         {{LoadLocal, 0}, {LoadConst, 0}, {Mul, 0}, {Return, 0}});
  ASSERT_TRUE(proc.ok());
  const Bytes blob = spell::encode_proc_blob(*proc.value());
  std::string bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  const Blake3Digest h = blake3(bytes);
  // Flips one bit after the hash was taken, so the record's key no longer agrees with its bytes.
  bytes.back() ^= 1;
  ASSERT_TRUE(db_->put_system_record("funch", bytes_of(h), bytes).ok());
  auto bent = with_reader([&](SnapshotReader& r) { return opdef::load_spell_blob(*db_, r, h); });
  ASSERT_FALSE(bent.ok());
  EXPECT_EQ(bent.error().kind(), ErrorKind::Corrupt);
  EXPECT_HAS(bent.error().display(), "stored spell blob does not match its hash");

  // A blob whose hash matches but whose code writes to the database.
  spell::ProcPlan plan;
  // DbExec 0 refers to plan 0, so the procedure needs one plan of the Execute kind.
  plan.kind = spell::PlanKind::Execute;
  auto writer = spell::CompiledProc::build("writer", 0, 0, {plan}, {}, {{DbExec, 0}, {Return, 0}});
  // Building succeeds: database opcodes are legal in a procedure, and the refusal comes only when
  // the blob is loaded as a stored function.
  ASSERT_TRUE(writer.ok()) << writer.error().display();
  const Blake3Digest wh = put_blob(*db_, *writer.value());
  auto w = with_reader([&](SnapshotReader& r) { return opdef::load_spell_blob(*db_, r, wh); });
  ASSERT_FALSE(w.ok());
  EXPECT_HAS(w.error().display(), "stored spell blob contains database operations");

  // No record: none; a good one is cached and served again.
  Blake3Digest absent{};
  auto none = with_reader([&](SnapshotReader& r) { return opdef::load_spell_blob(*db_, r, absent); });
  ASSERT_TRUE(none.ok());
  // An absent blob is a success holding no value, so callers must test for both an error and an
  // empty result.
  EXPECT_FALSE(none.value().has_value());
  auto good = spell::CompiledProc::build("good", 0, 0, {}, {Value::integer(1)}, {{LoadConst, 0}, {Return, 0}});
  ASSERT_TRUE(good.ok());
  const Blake3Digest gh = put_blob(*db_, *good.value());
  auto a = with_reader([&](SnapshotReader& r) { return opdef::load_spell_blob(*db_, r, gh); });
  auto b = with_reader([&](SnapshotReader& r) { return opdef::load_spell_blob(*db_, r, gh); });
  ASSERT_TRUE(a.ok() && b.ok() && a.value() && b.value());
  // Compares the pointers, not the contents: the second load returns the very object of the first.
  EXPECT_EQ(a.value()->get(), b.value()->get());

  // A name whose record points at a damaged blob fails its calls with the
  // blob's error.
  ASSERT_TRUE(db_->put_system_record("func", "bent", spellfn::func_record_value(h, 1)).ok());
  // The record itself is well formed, so the name is known and the error comes from the blob
  // behind it.
  EXPECT_HAS(column0(*db_, "SELECT bent(1)"), "stored spell blob does not match its hash");
}

// Calls procedures directly, so the argument count, the database budget and the instruction budget
// are seen to hold without the checks made for SQL.
TEST_F(SpellDb, ScalarCallRefusals) {
  auto two = spell::CompiledProc::build("two", 2, 2, {}, {}, {{LoadLocal, 0}, {Return, 0}});
  ASSERT_TRUE(two.ok());
  const Value args[3] = {Value::integer(1), Value::integer(2), Value::integer(3)};
  // No binder stands in front of this call, so the call itself must count the arguments.
  auto r = spellfn::call_stored_scalar(*two.value(), args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TypeMismatch);
  EXPECT_HAS(r.error().display(), "two() takes 2 argument(s), got 3");
  // From SQL the binder refuses the same count before the call.
  ASSERT_EQ(define(assemble("two", 2, 2, {}, {{LoadLocal, 0}, {Return, 0}})).substr(0, 4), "two ");
  EXPECT_HAS(column0(*db_, "SELECT two(1, 2, 3)"), "two() takes 2 argument(s), got 3");

  // A database call never reaches the database: the budget allows none.
  spell::ProcPlan plan;
  // Building accepts the query, so the limit of 0 has to stop it at run time.
  auto reader = spell::CompiledProc::build("reader", 0, 0, {plan}, {}, {{DbQuery, 0}, {Return, 0}});
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  auto q = spellfn::call_stored_scalar(*reader.value(), {});
  ASSERT_FALSE(q.ok());
  EXPECT_HAS(q.error().display(), "db-call budget exhausted (limit 0)");

  // Out of instructions: the budget of 250000.
  auto spin = spell::CompiledProc::build("spin", 0, 0, {}, {}, {{Jump, 0}});
  ASSERT_TRUE(spin.ok()) << spin.error().display();
  auto s = spellfn::call_stored_scalar(*spin.value(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_HAS(s.error().display(), "250000");
}

// A call that hands its arguments over answers as the copying call does,
// each argument reaching the local of its position.
TEST_F(SpellDb, HandedArgumentsAnswerAsCopiedOnes) {
  // Returning only local 0 here and only local 1 in the next one makes swapped arguments visible.
  auto first = spell::CompiledProc::build("first", 2, 2, {}, {}, {{LoadLocal, 0}, {Return, 0}});
  auto second = spell::CompiledProc::build("second", 2, 2, {}, {}, {{LoadLocal, 1}, {Return, 0}});
  auto joined =
      spell::CompiledProc::build("joined", 2, 2, {}, {}, {{LoadLocal, 0}, {LoadLocal, 1}, {Add, 0}, {Return, 0}});
  auto one = spell::CompiledProc::build("one", 1, 1, {}, {}, {{LoadLocal, 0}, {Return, 0}});
  ASSERT_TRUE(first.ok() && second.ok() && joined.ok() && one.ok());
  const std::string long_text(100, 'y');
  // Each case carries its own expected text, so the two ways of calling are held to a known answer
  // and not merely to each other. The failing cases check that both give the same error too.
  struct Case {
    const spell::CompiledProc* proc;
    std::vector<Value> args;
    std::string expected;
  } cases[] = {
      {first.value().get(), {Value::text(long_text), Value::blob(std::string(40, 'b'))},
       Value::text(long_text).debug_string()},
      {second.value().get(), {Value::text(long_text), Value::blob(std::string(40, 'b'))},
       Value::blob(std::string(40, 'b')).debug_string()},
      {second.value().get(), {Value::integer(4), Value::null()}, Value::null().debug_string()},
      {joined.value().get(), {Value::text("ab"), Value::text(long_text)}, Value::text("ab" + long_text).debug_string()},
      {joined.value().get(), {Value::integer(2), Value::integer(40)}, Value::integer(42).debug_string()},
      {joined.value().get(), {Value::text("a"), Value::integer(1)},
       "type mismatch: proc runtime: arithmetic not supported between text and int64"},
      {one.value().get(), {Value::integer(1), Value::integer(2)}, "type mismatch: one() takes 1 argument(s), got 2"},
  };
  // Turns a value or an error into one string, so a single expected field serves both outcomes.
  const auto shown = [](const Result<Value>& r) { return r.ok() ? r->debug_string() : r.error().display(); };
  for (const Case& c : cases) {
    // The taking call may use up what it is given, so it gets its own copy and the case's
    // arguments stay whole.
    std::vector<Value> handed = c.args;
    EXPECT_EQ(shown(spell::call_stored_scalar(*c.proc, c.args)), c.expected) << c.expected;
    EXPECT_EQ(shown(spell::call_stored_scalar_taking(*c.proc, handed)), c.expected) << c.expected;
  }
}

// A caller kept for many calls answers each as a call of its own does: no
// value, budget use or failure of one call reaches the next.
TEST_F(SpellDb, AKeptCallerAnswersEachCallAsAFreshCall) {
  // local 1 = x when x is true; return local 1: a false x after a true one
  // must not find the value the earlier call stored.
  auto kept = spell::CompiledProc::build(
      "kept", 1, 2, {}, {},
      {{LoadLocal, 0}, {JumpIfFalse, 4}, {LoadLocal, 0}, {StoreLocal, 1}, {LoadLocal, 1}, {Return, 0}});
  // Counts x down to zero: nine instructions a step, 225000 for 25000, so a
  // second call on the budget left by the first would run out.
  auto count = spell::CompiledProc::build("count", 1, 1, {}, {Value::integer(0), Value::integer(1)},
                                          {{LoadLocal, 0},
                                           {LoadConst, 0},
                                           {Gt, 0},
                                           {JumpIfFalse, 9},
                                           {LoadLocal, 0},
                                           {LoadConst, 1},
                                           {Sub, 0},
                                           {StoreLocal, 0},
                                           {Jump, 0},
                                           {LoadLocal, 0},
                                           {Return, 0}});
  // Called once below with a single argument: the refusal must not disturb the call after it.
  auto second = spell::CompiledProc::build("second", 2, 2, {}, {}, {{LoadLocal, 1}, {Return, 0}});
  ASSERT_TRUE(kept.ok() && count.ok() && second.ok());
  const std::string long_text(100, 'y');
  // The calls of a case run in order on one caller. Each list has a failing call with a good one
  // after it: for count, 100000 steps would need 900000 instructions, then 3 steps need only 33.
  struct Case {
    const spell::CompiledProc* proc;
    std::vector<std::vector<Value>> calls;
  } cases[] = {
      {kept.value().get(),
       {{Value::text(long_text)}, {Value::boolean(false)}, {Value::integer(7)}, {Value::integer(0)}}},
      {count.value().get(), {{Value::integer(25000)}, {Value::integer(25000)}, {Value::integer(100000)},
                             {Value::integer(3)}}},
      {second.value().get(),
       {{Value::integer(1), Value::text(long_text)}, {Value::integer(1)}, {Value::null(), Value::blob("ab")}}},
  };
  const auto shown = [](const Result<Value>& r) { return r.ok() ? r->debug_string() : r.error().display(); };
  for (const Case& c : cases) {
    // Two callers, one for each way of passing arguments, both kept for the whole list so that
    // state left by one call could reach the next.
    spell::ScalarCaller caller(*c.proc);
    spell::ScalarCaller taking(*c.proc);
    for (const std::vector<Value>& args : c.calls) {
      // A one-off call has no earlier call behind it, so its answer is the reference for both kept
      // callers.
      const std::string expected = shown(spell::call_stored_scalar(*c.proc, args));
      std::vector<Value> handed = args;
      EXPECT_EQ(shown(caller.call(args)), expected) << c.proc->name();
      EXPECT_EQ(shown(taking.call_taking(handed)), expected) << c.proc->name();
    }
  }
  // The fresh calls themselves: the stale value and the spent budget show.
  spell::ScalarCaller caller(*kept.value());
  // Leaves 5 in local 1, which the next call must not find.
  ASSERT_TRUE(caller.call(std::vector<Value>{Value::integer(5)}).ok());
  // A false x jumps over the store, so local 1 has no value when it is loaded.
  EXPECT_HAS(shown(caller.call(std::vector<Value>{Value::boolean(false)})), "used before assignment");
  spell::ScalarCaller counter(*count.value());
  // 25000 steps of nine instructions and six to finish make 225006, within 250000. Two such calls
  // on one budget would need 450012.
  EXPECT_EQ(shown(counter.call(std::vector<Value>{Value::integer(25000)})), "Int(0)");
  EXPECT_EQ(shown(counter.call(std::vector<Value>{Value::integer(25000)})), "Int(0)");
  // This call is too long even with a full budget, which shows that the limit still applies to a
  // kept caller.
  EXPECT_HAS(shown(counter.call(std::vector<Value>{Value::integer(100000)})), "instruction budget exhausted");
}

// A local loaded right before the return answers as a copy of it would,
// wherever else the same local is read, and the caller's arguments keep
// their values.
TEST_F(SpellDb, ALocalLoadedForTheReturnAnswersAsACopy) {
  const std::string long_text(40, 'z');
  // In twice the same local is loaded two times before one result is returned; in kept the value
  // passes through local 1; in branch the text counts as true, so the load at index 2 is the one
  // returned.
  struct Case {
    const char* name;
    std::vector<spell::ProcOp> code;
    std::string expected;
  } cases[] = {
      {"twice", {{LoadLocal, 0}, {LoadLocal, 0}, {Add, 0}, {Return, 0}},
       Value::text(long_text + long_text).debug_string()},
      {"kept", {{LoadLocal, 0}, {StoreLocal, 1}, {LoadLocal, 1}, {Return, 0}}, Value::text(long_text).debug_string()},
      // The returning load in the first branch, the other load after it.
      {"branch",
       {{LoadLocal, 0}, {JumpIfFalse, 4}, {LoadLocal, 0}, {Return, 0}, {LoadConst, 0}, {Return, 0}},
       Value::text(long_text).debug_string()},
  };
  for (const Case& c : cases) {
    // Two locals for one parameter leave local 1 free for kept. The null constant is returned only
    // on the path branch does not take.
    auto proc = spell::CompiledProc::build(c.name, 1, 2, {}, {Value::null()}, c.code);
    ASSERT_TRUE(proc.ok()) << proc.error().display();
    const Value args[] = {Value::text(long_text)};
    // The second call uses the same arguments: had the first moved the text out of them, this
    // answer would change.
    for (int call = 0; call < 2; ++call) {
      auto r = spellfn::call_stored_scalar(*proc.value(), args);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->debug_string(), c.expected) << c.name;
      // Checks the caller's own value directly, after each call.
      EXPECT_EQ(args[0], Value::text(long_text)) << c.name;
    }
  }
}

// Memory must run out before instructions do: a round takes five instructions, so 250000 would
// allow 50000 doublings, while the one-byte name "a" reaches 1 GiB after 30.
TEST_F(SpellDb, DoublingTextFailsWithOutOfMemoryFromSql) {
  // s = x; while True: s = s + s
  ASSERT_EQ(define(assemble("grow", 1, 1, {},
                            {{LoadLocal, 0}, {LoadLocal, 0}, {Add, 0}, {StoreLocal, 0}, {Jump, 0}}))
                .substr(0, 5),
            "grow ");
  auto r = db_->query_without_context("SELECT grow(name) FROM items WHERE id = 1", {});
  ASSERT_FALSE(r.ok());
  // The kind tells this failure apart from an exhausted instruction budget, which would also end
  // the loop.
  EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory) << r.error().display();
}

// Malformed operator records are skipped, but a well-formed one whose blob is absent makes the
// whole load fail.
TEST_F(SpellDb, OperatorDefinitionsReachTheParser) {
  // Stored kinds flip the left-operand bit into the parser's reading.
  const uint8_t expected[] = {2, 3, 0, 1, 4};
  // For kinds 0 to 3 this adds or removes 2, so 0 and 2 trade places, as do 1 and 3. Kind 4 stays
  // as it is.
  for (uint8_t k = 0; k <= 4; ++k) EXPECT_EQ(opdef::parser_operator_kind(k), expected[k]) << int(k);

  // plus(a, b) = a + " + " + b, as SQL text
  auto plus = spell::CompiledProc::build(
      "plus", 2, 2, {}, {Value::text(" + ")},
      {{LoadLocal, 0}, {LoadConst, 0}, {Add, 0}, {LoadLocal, 1}, {Add, 0}, {Return, 0}});
  ASSERT_TRUE(plus.ok());
  const Blake3Digest h = put_blob(*db_, *plus.value());
  // All the operators share one blob, since only the record's kind differs between them.
  for (uint8_t k = 0; k <= 4; ++k) {
    ASSERT_TRUE(db_->put_system_record("op", "k" + std::to_string(k), op_record(k, h)).ok());
  }
  // One past the last kind, so this record must not appear in the list.
  ASSERT_TRUE(db_->put_system_record("op", "k5", op_record(5, h)).ok());
  // 33 bytes, one short of the version, kind and hash.
  ASSERT_TRUE(db_->put_system_record("op", "short", op_record(1, h).substr(0, 33)).ok());
  // Exactly 34 bytes: nothing has to follow the hash, so this record is accepted.
  ASSERT_TRUE(db_->put_system_record("op", "plus", op_record(1, h, "")).ok());
  auto defs = with_reader([&](SnapshotReader& r) { return opdef::load_operator_defs(*db_, r); });
  ASSERT_TRUE(defs.ok()) << defs.error().display();
  std::vector<std::pair<std::string, int>> got;
  for (const auto& o : defs.value().operators) got.emplace_back(o.name, o.kind);
  // k5 and short are gone, and the kinds are already in the parser's numbering: plus was stored as
  // 1 and reads 3.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"k0", 2}, {"k1", 3}, {"k2", 0}, {"k3", 1}, {"k4", 4},
                                                           {"plus", 3}}));
  // One macro for each accepted operator, even though they all name the same blob.
  EXPECT_EQ(defs.value().macros.size(), 6u);

  // The macro works on the SQL text of its operands: it returns "1 + 2", and evaluating that gives
  // 3.
  EXPECT_EQ(column0(*db_, "SELECT 1 :plus: 2"), "3");
  // Column names are passed as text too, so each row computes qty + id: 3+1, 0+2 and 7+3.
  EXPECT_EQ(column0(*db_, "SELECT qty :plus: id FROM items ORDER BY id"), "4,2,10");

  // An operator naming a blob that is not stored fails every compile.
  Blake3Digest missing{};
  // A digest under which this test stored no blob.
  missing[0] = 7;
  ASSERT_TRUE(db_->put_system_record("op", "lost", op_record(1, missing)).ok());
  auto lost = with_reader([&](SnapshotReader& r) { return opdef::load_operator_defs(*db_, r); });
  ASSERT_FALSE(lost.ok());
  EXPECT_HAS(lost.error().display(), ":lost: names a spell blob that is missing");
  // The statement uses no operator at all, yet it fails, because compiling loads every operator
  // definition first.
  EXPECT_HAS(column0(*db_, "SELECT 1"), ":lost: names a spell blob that is missing");
}

}  // namespace
}  // namespace orvane::spell_test

namespace orvane::spell_test {
namespace {

// Functions must resolve inside an open write session, and reads there must see the session's own
// changes before the commit.
TEST_F(SpellDb, CallsInsideAWriteSessionSeeTheStoredFunctions) {
  ASSERT_EQ(define(times("triple", 3)).substr(0, 7), "triple ");
  auto session = db_->begin_without_context();
  ASSERT_TRUE(session.ok()) << session.error().display();
  // Only quantity 7 passes, since 21 is above 10 while 9 and 0 are not. It becomes 21.
  auto updated = (*session)->query("UPDATE items SET qty = triple(qty) WHERE triple(qty) > 10", {});
  ASSERT_TRUE(updated.ok()) << updated.error().display();
  auto read = (*session)->query("SELECT triple(qty) FROM items ORDER BY id", {});
  ASSERT_TRUE(read.ok()) << read.error().display();
  std::string got;
  // Unlike column0, this puts a comma after every value, so the expected text ends with one.
  for (const ValueList& row : read.value().rows) got += row.at(0).to_text() + ",";
  // 63 is 21 tripled: the read sees the update that is not yet committed.
  EXPECT_EQ(got, "9,0,63,");
  // The session is moved into the commit and must not be used afterwards.
  ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
  // A query outside the session now finds the committed 21.
  EXPECT_EQ(column0(*db_, "SELECT qty FROM items ORDER BY id"), "3,0,21");
}

}  // namespace
}  // namespace orvane::spell_test

namespace orvane::spell_test {
namespace {

TEST_F(SpellDb, EachStoredOperatorKindExpandsInItsPlace) {
  // wrap(a) = prefix + a + suffix, one blob per kind.
  auto wrapper = [&](const char* name, const char* prefix, const char* suffix, uint16_t params) {
    // Builds prefix + a; the suffix and the return are appended below.
    std::vector<ProcOp> code = {{LoadConst, 0}, {LoadLocal, 0}, {Add, 0}};
    // The second operand has to go in before the suffix: mul yields "(6 * 7)". With one parameter
    // the " * " constant stays unused.
    if (params == 2) code.insert(code.end(), {{LoadConst, 2}, {Add, 0}, {LoadLocal, 1}, {Add, 0}});
    code.insert(code.end(), {{LoadConst, 1}, {Add, 0}, {Return, 0}});
    // The order of the constants is fixed by the code above: 0 is the prefix, 1 the suffix and 2
    // the separator.
    auto proc = spell::CompiledProc::build(name, params, params, {},
                                           {Value::text(prefix), Value::text(suffix), Value::text(" * ")}, code);
    EXPECT_TRUE(proc.ok());
    return put_blob(*db_, *proc.value());
  };
  // Filling this table already stores the blobs, because wrapper() returns the hash from
  // put_blob(). The operator records written next therefore name blobs that exist.
  struct Op {
    const char* name;
    uint8_t stored_kind;
    Blake3Digest hash;
  } ops[] = {
      {"sq", 0, wrapper("sq", "(", ") * 2", 1)},         // left operand only
      {"mul", 1, wrapper("mul", "(", ")", 2)},           // left and right
      {"neg", 3, wrapper("neg", "-(", ")", 1)},          // right operand only
      {"sel", 4, wrapper("sel", "SELECT 100 + ", "", 1)},  // the statement
  };
  for (const Op& o : ops) ASSERT_TRUE(db_->put_system_record("op", o.name, op_record(o.stored_kind, o.hash)).ok());
  // The expansions are (5) * 2, (6 * 7), -(4) and SELECT 100 + 1. In the last case the operator
  // supplies the SELECT itself, so the statement starts with it.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT 5 :sq:", "10"},
      {"SELECT 6 :mul: 7", "42"},
      {"SELECT :neg: 4", "-4"},
      {":sel: 1", "101"},
  };
  for (const Case& c : cases) EXPECT_EQ(column0(*db_, c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace orvane::spell_test

namespace orvane::spell_test {
namespace {

// Stored functions must also resolve in SQL that is kept in the schema and runs later: a trigger's
// condition and body, and a column default.
TEST_F(SpellDb, DefaultsAndTriggerBodiesCallStoredFunctions) {
  ASSERT_EQ(define(times("triple", 3)).substr(0, 7), "triple ");
  // Order matters: the log table and the trigger must exist before the UPDATE that fires it, and
  // table d before its INSERT.
  for (const char* sql :
       {"CREATE TABLE log (id INTEGER PRIMARY KEY, v INTEGER)",
        "CREATE TRIGGER keep AFTER UPDATE ON items WHEN (triple(NEW.qty) > 10) "
        "BEGIN INSERT INTO log (id, v) VALUES (NEW.id, triple(NEW.qty)); END",
        "CREATE TABLE d (id INTEGER PRIMARY KEY, v INTEGER DEFAULT (triple(5)))", "UPDATE items SET qty = qty + 1",
        "INSERT INTO d (id) VALUES (1)"}) {
    // None of these statements returns rows, so an empty text means success and anything else is
    // the error.
    EXPECT_EQ(column0(*db_, sql), "") << sql;
  }
  // qty 3, 0, 7 became 4, 1, 8: the trigger kept the two above 10.
  EXPECT_EQ(column0(*db_, "SELECT v FROM log ORDER BY id"), "12,24");
  // The INSERT gave no v, so the default triple(5) supplied 15.
  EXPECT_EQ(column0(*db_, "SELECT v FROM d"), "15");
}

}  // namespace
}  // namespace orvane::spell_test

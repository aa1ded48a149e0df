// Procedure blobs and validation: every decoder refusal in order, the limits
// at N and N+1, the stack-depth analysis, and damaged encodings (every
// prefix, single-byte mutations) ending in an error, never a crash.
#include <gtest/gtest.h>

#include <random>

#include "plan/plan_bytes.h"
#include "spell/ir/proc.h"

namespace orvane::spell {
namespace {

using testing::W;
using enum OpCode;

// Exercises the procedure blob decoder and the program builder mostly through tables whose rows
// pair one damaged or edge-case input with its exact error text, an empty text meaning success.
// Raw blobs are put together byte by byte from small writers for the head and tail, while builder
// cases edit one valid set of fields, so a row fails for its own reason alone. A larger sample
// program is then encoded, decoded, cut short and mutated to show that whatever decodes also
// encodes back to the same bytes. Program texts refer to constants, plans and jump targets by
// index, so inserting an instruction shifts the meaning of later targets.
ProcOp op(OpCode c, uint32_t operand = 0) { return ProcOp{c, operand}; }

// The blob head of a procedure named `name` up to the plan table.
W head(std::string_view name = "p", unsigned params = 0, unsigned locals = 0) {
  W w;
  // Field order is part of the format: magic, version 1, a one-byte name length, the name, then
  // the parameter and local counts as two bytes each. For the default name "p" that is 4 + 2 + 1 +
  // 1 + 2 + 2 = 12 bytes.
  w.text("OVRC").u16(1).u8(static_cast<unsigned>(name.size())).text(name).u16(params).u16(locals);
  return w;
}
// No plans, one Null constant, LoadConst 0; Return.
W tail() {
  W w;
  // Read in order: one constant, its tag 0 for Null, an instruction count of 2, opcode 1 with the
  // two-byte constant index 0, and opcode 29, which carries no operand. The instruction count
  // takes four bytes, unlike the two-byte table counts.
  w.u16(1).u8(0).u32(2).u8(1).u16(0).u8(29);
  return w;
}
// The zero between head and tail is the plan count, so the whole blob is 12 + 2 + 11 = 25 bytes.
// Adding a single byte to it must trip the trailing-bytes check.
Bytes minimal() { return W().raw(head()).u16(0).raw(tail()); }

// Success maps to an empty string so that good and bad blobs can share one table. Each refusal
// must also be of kind Corrupt; that check does not stop the test, so the message is still
// compared afterwards.
std::string decode_error(const Bytes& b) {
  auto r = decode_proc_blob(b);
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << r.error().display();
  return r.error().message();
}

TEST(ProcBlob, DecoderRefusalsInOrder) {
  const std::string kTrunc = "proc: truncated blob";
  const std::string kInstr = "proc: truncated instruction";
  // One complete plan entry: a 32-byte hash, kind 0 (a query plan) and zero parameters, 34 bytes
  // in all. It lets a row get past the plan table and fail on the constant count instead.
  const Bytes plan = W().raw(Bytes(32, 7)).u8(0).u8(0);
  struct Case {
    const char* what;
    Bytes blob;
    std::string message;  // empty: decodes
  };
  // Rows walk through the blob from front to back, each valid up to the field it damages.
  // Truncation has three texts, depending on whether the bytes run out in the general layout,
  // inside a constant or inside an instruction. Counts are refused before their entries are read:
  // 257 plans gives "too many plans" though no plan follows. The name rows near the end carry a
  // full program, because a name may be good UTF-8 and still break the naming rule, as "café"
  // does.
  const std::vector<Case> cases = {
      {"empty", W(), kTrunc},
      {"three bytes", W().text("OVR"), kTrunc},
      {"bad magic", W().text("OVRX"), "proc: bad magic"},
      {"bad magic wins over length", W().text("XVRC").u16(1), "proc: bad magic"},
      {"five bytes", W().text("OVRC").u8(1), kTrunc},
      {"exactly six bytes", W().text("OVRC").u16(1), kTrunc},
      {"version 2", W().text("OVRC").u16(2), "proc: format version 2 (this build understands 1)"},
      {"version 0", W().text("OVRC").u16(0).u8(1), "proc: format version 0 (this build understands 1)"},
      {"name length 129", W().text("OVRC").u16(1).u8(129), "proc: name too long"},
      {"name cut short", W().text("OVRC").u16(1).u8(3).text("ab"), kTrunc},
      {"name not utf-8", W().text("OVRC").u16(1).u8(2).u8(0xC3).u8(0x28), "proc: name is not utf-8"},
      {"counts cut short", W().raw(head()).u8(0), kTrunc},
      {"no plan count", W().text("OVRC").u16(1).u8(1).text("p").u16(0).u16(0), kTrunc},
      {"257 plans", W().raw(head()).u16(257), "proc: too many plans"},
      {"plan hash cut short", W().raw(head()).u16(1).raw(Bytes(31, 0)), kTrunc},
      {"plan kind missing", W().raw(head()).u16(1).raw(Bytes(32, 0)), kTrunc},
      {"plan kind 2", W().raw(head()).u16(1).raw(Bytes(32, 0)).u8(2).u8(0), "proc: invalid plan kind 2"},
      {"plan kind 255", W().raw(head()).u16(1).raw(Bytes(32, 0)).u8(255), "proc: invalid plan kind 255"},
      {"plan params missing", W().raw(head()).u16(1).raw(Bytes(32, 0)).u8(1), kTrunc},
      {"constant count missing", W().raw(head()).u16(1).raw(plan), kTrunc},
      {"4097 constants", W().raw(head()).u16(0).u16(4097), "proc: too many constants"},
      {"constant with bad tag", W().raw(head()).u16(0).u16(1).u8(9), "invalid value tag 9"},
      {"constant cut short", W().raw(head()).u16(0).u16(1).u8(1).u32(0), "truncated value"},
      {"instruction count missing", W().raw(head()).u16(0).u16(0).u16(0), kTrunc},
      {"1,048,577 instructions", W().raw(head()).u16(0).u16(0).u32(1048577), "proc: program too large"},
      {"no opcode byte", W().raw(head()).u16(0).u16(0).u32(1), kInstr},
      {"opcode 0", W().raw(head()).u16(0).u16(0).u32(1).u8(0), "proc: invalid opcode 0"},
      {"opcode 33", W().raw(head()).u16(0).u16(0).u32(1).u8(33), "proc: invalid opcode 33"},
      {"opcode 255", W().raw(head()).u16(0).u16(0).u32(1).u8(255), "proc: invalid opcode 255"},
      {"u16 operand cut short", W().raw(head()).u16(0).u16(1).u8(0).u32(2).u8(1).u8(0), kInstr},
      {"jump operand cut short", W().raw(head()).u16(0).u16(0).u32(1).u8(24).u8(0).u8(0).u8(0), kInstr},
      {"trailing byte", W().raw(minimal()).u8(0), "proc: trailing bytes after program"},
      {"zero instructions", W().raw(head()).u16(0).u16(0).u32(0), "proc: empty program"},
      {"empty name", W().raw(head("")).u16(0).raw(tail()), "proc: invalid procedure name \"\""},
      {"name starting with a digit", W().raw(head("1p")).u16(0).raw(tail()), "proc: invalid procedure name \"1p\""},
      {"name with a quote", W().raw(head("a\"b")).u16(0).raw(tail()), "proc: invalid procedure name \"a\\\"b\""},
      {"non-ASCII name", W().raw(head("caf\xC3\xA9")).u16(0).raw(tail()),
       "proc: invalid procedure name \"caf\xC3\xA9\""},
      {"minimal", minimal(), ""},
      {"underscore name", W().raw(head("_a9")).u16(0).raw(tail()), ""},
      {"128-byte name", W().raw(head(std::string(128, 'n'))).u16(0).raw(tail()), ""},
      {"opcode 29 is Return", W().raw(head()).u16(0).u16(1).u8(0).u32(2).u8(1).u16(0).u8(29), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.blob), c.message) << c.what;
}

TEST(ProcBlob, WireOpcodesOutOfOrderAndTextForm) {
  // CursorOpen (wire 30) over a query plan taking no parameters, advanced,
  // its result returned: the four late opcodes read as their variants.
  const Bytes blob = W().raw(head()).u16(1).raw(Bytes(32, 1)).u8(0).u8(0).u16(0).u32(3).u8(30).u16(0).u8(31).u8(29);
  auto proc = decode_proc_blob(blob);
  ASSERT_TRUE(proc.ok()) << proc.error().display();
  // The expected operations carry operand 0 where the wire has none, since that is the default in
  // the helper above; equality covers the operand as well as the opcode.
  const std::vector<ProcOp> want = {op(CursorOpen, 0), op(CursorAdvance), op(Return)};
  EXPECT_EQ((*proc)->code(), want);
  // The text form shows an operand just for operations that take one, so Return prints bare
  // although its operand field holds 0.
  EXPECT_EQ(op(Jump, 12).to_string(), "Jump(12)");
  EXPECT_EQ(op(Return).to_string(), "Return");
  EXPECT_EQ(op(LoadLocal, 3).to_string(), "LoadLocal(3)");
  // These numbers are stored in blobs, so changing one changes how existing bytes read. CursorRow
  // at 32 is the highest accepted, as the refusal of opcode 33 shows.
  EXPECT_EQ(op_info(CursorRow).wire, 32);
  EXPECT_EQ(op_info(DbExec).wire, 28);
}

// The defaults form a valid program that loads the one Null constant and returns it. An edit that
// replaces the code or the constants has to keep the rest consistent, or a different check may
// answer first.
struct Fields {
  std::string name = "p";
  uint16_t params = 0;
  uint16_t locals = 0;
  std::vector<ProcPlan> plans;
  std::vector<Value> constants = {Value::null()};
  std::vector<ProcOp> code = {op(LoadConst, 0), op(Return)};
};

// Goes straight to the builder without any bytes, so it can reach states such as 257 plans without
// writing a blob. The result follows the same convention as the decoder helper: empty for success,
// otherwise the message of a Corrupt error.
std::string build_error(const Fields& f) {
  auto r = CompiledProc::build(f.name, f.params, f.locals, f.plans, f.constants, f.code);
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  return r.error().message();
}

ProcPlan plan(PlanKind kind, uint8_t params) {
  ProcPlan p;
  // The hash is filled from the parameter count merely to have some content. Plans with equal
  // counts therefore share a hash, and the 256-plan rows show that the builder accepts repeated
  // entries.
  p.hash.fill(static_cast<uint8_t>(params));
  p.kind = kind;
  p.param_count = params;
  return p;
}

// `n` LoadConst, then `n` Pop, then the result.
std::vector<ProcOp> pushes(size_t n) {
  std::vector<ProcOp> code(n, op(LoadConst, 0));
  // The pops bring the depth back to 0 so that the closing load and Return work at depth 1. The
  // peak is thus exactly n for any n of at least 1: pushes(256) climbs to 256 and is 514
  // instructions long.
  code.insert(code.end(), n, op(Pop));
  code.push_back(op(LoadConst, 0));
  code.push_back(op(Return));
  return code;
}

TEST(ProcBuild, ValidationTable) {
  struct Case {
    const char* what;
    std::function<void(Fields&)> edit;
    std::string message;
  };
  const std::string kLocal = "proc: local index out of range";
  // Limits come in pairs, the last accepted value and the first refused one. Indexes are refused
  // when equal to the table size: with an extra Jump in front the program has three instructions,
  // 0 to 2, so target 3 is out of range. Depth is followed along reachable paths, which is why
  // pops after a Return do no harm while a Pop at the start underflows.
  const std::vector<Case> cases = {
      {"valid", [](Fields&) {}, ""},
      {"locals below params", [](Fields& f) { f.params = 2, f.locals = 1; }, "proc: bad local count"},
      {"1024 locals", [](Fields& f) { f.locals = 1024; }, ""},
      {"1025 locals", [](Fields& f) { f.locals = 1025; }, "proc: bad local count"},
      {"256 plans", [](Fields& f) { f.plans.assign(256, plan(PlanKind::Query, 0)); }, ""},
      {"257 plans", [](Fields& f) { f.plans.assign(257, plan(PlanKind::Query, 0)); }, "proc: plan/const table too large"},
      {"4096 constants", [](Fields& f) { f.constants.assign(4096, Value::integer(1)); }, ""},
      {"4097 constants", [](Fields& f) { f.constants.assign(4097, Value::integer(1)); },
       "proc: plan/const table too large"},
      {"64 plan parameters", [](Fields& f) { f.plans = {plan(PlanKind::Query, 64)}; }, ""},
      {"65 plan parameters", [](Fields& f) { f.plans = {plan(PlanKind::Query, 65)}; },
       "proc: plan takes too many parameters"},
      {"empty program", [](Fields& f) { f.code.clear(); }, "proc: empty program"},
      {"constant index", [](Fields& f) { f.code[0] = op(LoadConst, 1); }, "proc: const index out of range"},
      {"load of local 0 of 0", [](Fields& f) { f.code[0] = op(LoadLocal, 0); }, kLocal},
      {"store past locals", [](Fields& f) { f.locals = 2, f.code.insert(f.code.begin(), op(StoreLocal, 2)); }, kLocal},
      {"jump to the end", [](Fields& f) { f.code.insert(f.code.begin(), op(Jump, 3)); },
       "proc: jump target out of range"},
      {"plan index", [](Fields& f) { f.code.insert(f.code.begin(), op(DbQuery, 0)); }, "proc: plan index out of range"},
      {"cursor over execute",
       [](Fields& f) { f.plans = {plan(PlanKind::Execute, 0)}, f.code = {op(CursorOpen, 0), op(Return)}; },
       "proc: cursor over a non-Query plan"},
      {"exec with a cursor, apart",
       [](Fields& f) {
         f.plans = {plan(PlanKind::Query, 0), plan(PlanKind::Execute, 0)};
         // The CursorOpen at address 2 cannot be reached, since the Return at 1 comes first, yet
         // the program is refused. The rule looks at which operations occur in the code, not at
         // which can run.
         f.code = {op(DbExec, 1), op(Return), op(CursorOpen, 0), op(Return)};
       },
       "proc: cursors are allowed only in read-only procedures (no DbExec together with CursorOpen)"},
      {"query beside exec",
       [](Fields& f) {
         f.plans = {plan(PlanKind::Query, 0), plan(PlanKind::Execute, 0)};
         // A plain query may share a procedure with DbExec; the restriction concerns cursors. Each
         // database operation leaves one result, so the Pop is needed to drop the first before the
         // second is returned.
         f.code = {op(DbQuery, 0), op(Pop), op(DbExec, 1), op(Return)};
       },
       ""},
      // Operand checks run in address order, before the read-only rule.
      {"first operand fault wins",
       [](Fields& f) { f.code = {op(LoadLocal, 0), op(LoadConst, 9), op(Return)}; }, kLocal},
      {"pop at depth 0", [](Fields& f) { f.code.insert(f.code.begin(), op(Pop)); }, "proc: stack underflow"},
      {"return of nothing", [](Fields& f) { f.code = {op(Return)}; }, "proc: stack underflow"},
      {"query pops its parameters",
       [](Fields& f) { f.plans = {plan(PlanKind::Query, 2)}, f.code = {op(LoadConst, 0), op(DbQuery, 0), op(Return)}; },
       "proc: stack underflow"},
      {"query with its parameters",
       [](Fields& f) {
         f.plans = {plan(PlanKind::Query, 2)};
         // Two loads bring the depth to 2, DbQuery takes both as parameters and pushes one result,
         // and Return finds depth 1. The row before this has a single load and so underflows.
         f.code = {op(LoadConst, 0), op(LoadConst, 0), op(DbQuery, 0), op(Return)};
       },
       ""},
      {"256 deep", [](Fields& f) { f.code = pushes(256); }, ""},
      {"257 deep", [](Fields& f) { f.code = pushes(257); }, "proc: stack too deep"},
      {"falls off the end", [](Fields& f) { f.code = {op(LoadConst, 0)}; },
       "proc: control flow falls off the end of the program"},
      {"conditional falls off the end",
       [](Fields& f) { f.code = {op(LoadConst, 0), op(JumpIfFalse, 0)}; },
       "proc: control flow falls off the end of the program"},
      // while c: push one more — the loop head is reached at depths 0 and 1.
      {"loop leaving a value",
       [](Fields& f) {
         // Address 0 is first entered at depth 0. The load leaves 1, the conditional jump takes it
         // back to 0, the load at 2 leaves 1 again, and the Jump at 3 returns to address 0 with
         // that value still there: 1 against 0.
         f.code = {op(LoadConst, 0), op(JumpIfFalse, 4), op(LoadConst, 0), op(Jump, 0), op(LoadConst, 0), op(Return)};
       },
       "proc: inconsistent stack depth at join point"},
      {"balanced loop",
       [](Fields& f) {
         // Here the backward Jump at 2 runs at depth 0, the same depth at which address 0 was
         // first entered, so the join agrees.
         f.code = {op(LoadConst, 0), op(JumpIfFalse, 3), op(Jump, 0), op(LoadConst, 0), op(Return)};
       },
       ""},
      {"unreachable garbage after return",
       [](Fields& f) { f.code = {op(LoadConst, 0), op(Return), op(Pop), op(Pop)}; }, ""},
      {"last is a backward jump",
       [](Fields& f) { f.code = {op(LoadConst, 0), op(Pop), op(Jump, 0)}; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh set of fields for each row keeps one edit from leaking into the next.
    Fields f;
    c.edit(f);
    EXPECT_EQ(build_error(f), c.message) << c.what;
  }
}

TEST(ProcBuild, MaxStackIsTheDeepestPoint) {
  struct Case {
    std::vector<ProcOp> code;
    uint32_t max_stack;
  };
  // The third program goes 1, 2, 3 and then back to 1 through the two additions, giving 3. In the
  // last one the fall-through path needs just 1, but the branch at address 4 duplicates its value,
  // so the answer is the larger 2. Nothing is run here, so adding Null values does not matter.
  const std::vector<Case> cases = {
      {{op(LoadConst, 0), op(Return)}, 1},
      {pushes(256), 256},
      {{op(LoadConst, 0), op(Dup), op(Dup), op(Add), op(Add), op(Return)}, 3},
      {{op(LoadConst, 0), op(JumpIfTrue, 4), op(LoadConst, 0), op(Return), op(LoadConst, 0), op(Dup), op(Pop),
        op(Return)},
       2},
  };
  for (const Case& c : cases) {
    auto p = CompiledProc::build("p", 0, 0, {}, {Value::null()}, c.code);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ((*p)->max_stack(), c.max_stack);
  }
}

// A program that touches many parts of the format at once: seven kinds of constant, both plan
// kinds, a backward jump and a forward one. Its deepest point is 3, reached after DbExec's result
// and two loaded constants, just before TrueDiv. Constants that no instruction loads are there for
// the encoding alone.
ProcHandle sample() {
  std::vector<ProcPlan> plans = {plan(PlanKind::Query, 1), plan(PlanKind::Execute, 0)};
  std::vector<Value> constants = {Value::null(), Value::integer(-7), Value::real(0.5), Value::text("héllo"),
                                  Value::blob(Bytes{0, 1, 255}), Value::boolean(true), Value::timestamp(86400000000)};
  std::vector<ProcOp> code = {op(LoadLocal, 0), op(JumpIfFalse, 6), op(LoadConst, 3), op(DbQuery, 0),
                              op(StoreLocal, 1), op(Jump, 0), op(DbExec, 1), op(LoadConst, 1),
                              op(LoadConst, 2), op(TrueDiv), op(Add), op(Return)};
  auto p = CompiledProc::build("sample_proc", 1, 2, plans, constants, code);
  EXPECT_TRUE(p.ok()) << p.error().display();
  return *p;
}

TEST(ProcBlob, RoundTripKeepsFieldsAndMaxStack) {
  const ProcHandle p = sample();
  const Bytes blob = encode_proc_blob(*p);
  auto back = decode_proc_blob(blob);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ((*back)->name(), p->name());
  EXPECT_EQ((*back)->param_count(), 1);
  EXPECT_EQ((*back)->local_count(), 2);
  EXPECT_EQ((*back)->plans(), p->plans());
  EXPECT_EQ((*back)->constants(), p->constants());
  EXPECT_EQ((*back)->code(), p->code());
  // The blob has no field for the stack depth, so this value has to be worked out again while
  // decoding.
  EXPECT_EQ((*back)->max_stack(), p->max_stack());
  // Encoding the decoded procedure must give identical bytes, which a field-by-field comparison
  // alone would not prove.
  EXPECT_EQ(encode_proc_blob(**back), blob);
}

TEST(ProcBlob, LargestTablesDecode) {
  std::vector<ProcPlan> plans(256, plan(PlanKind::Query, 0));
  std::vector<Value> constants(4096, Value::integer(5));
  // Every Jump targets the LoadConst placed two from the end, so the first one leaps over all the
  // others and the stack stays shallow. The two pushes that follow bring the total to exactly the
  // instruction limit.
  std::vector<ProcOp> code(kMaxInstructions - 2, op(Jump, kMaxInstructions - 2));
  // 4095 is the last valid index of the 4096 constants.
  code.push_back(op(LoadConst, 4095));
  code.push_back(op(Return));
  code[0] = op(Jump, kMaxInstructions - 2);
  auto p = CompiledProc::build(std::string(128, 'x'), 3, 1024, plans, constants, code);
  ASSERT_TRUE(p.ok()) << p.error().display();
  Bytes blob = encode_proc_blob(**p);
  auto back = decode_proc_blob(blob);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ((*back)->code().size(), kMaxInstructions);
  EXPECT_EQ((*back)->plans().size(), 256u);
  EXPECT_EQ((*back)->constants().size(), 4096u);
}

// A forged count claims far more entries than the bytes hold: the decoder
// must fail on the missing bytes, not allocate for the count.
TEST(ProcBlob, ForgedCountsFailTruncated) {
  // 4096 is itself an allowed count, so the limit check passes and the error has to come from the
  // first missing constant.
  EXPECT_EQ(decode_error(W().raw(head()).u16(0).u16(4096)), "truncated value");
  EXPECT_EQ(decode_error(W().raw(head()).u16(0).u16(0).u32(1048576).u8(4)), "proc: truncated instruction");
  // The 34 bytes are one whole plan entry, so decoding fails at the hash of the second of the 256
  // claimed.
  EXPECT_EQ(decode_error(W().raw(head()).u16(256).raw(Bytes(34, 0))), "proc: truncated blob");
}

TEST(ProcBlob, DamagedBlobsFailCleanly) {
  const Bytes blob = encode_proc_blob(*sample());
  for (size_t n = 0; n < blob.size(); ++n) {
    // Each proper prefix must be refused; the loop stops short of the full length, which would
    // decode.
    EXPECT_FALSE(decode_proc_blob(std::span(blob.data(), n)).ok()) << "prefix " << n;
  }
  // A fixed seed makes the mutations the same in each run, so a failure can be repeated.
  std::mt19937 rng(25);
  for (int i = 0; i < 20000; ++i) {
    Bytes m = blob;
    const size_t at = rng() % m.size();
    // The new byte may happen to equal the old one, in which case the blob is unchanged and
    // decodes.
    m[at] = static_cast<uint8_t>(rng());
    auto r = decode_proc_blob(m);
    // A mutation may still be a valid blob; then it encodes back to itself.
    if (r.ok()) {
      EXPECT_EQ(encode_proc_blob(**r), m) << "byte " << at;
    }
  }
}

}  // namespace
}  // namespace orvane::spell

/*
 * Pins down the stored byte format of expression programs, their printed form, instruction
 * equality and the list of columns a program reads. Valid programs come from ProgramBuilder, are
 * encoded by appending to a byte buffer and are decoded from a position that moves forward as
 * bytes are consumed. Damaged programs are put together by hand through program_bytes, so that
 * headers can disagree with what follows them. Decoding also runs a verifier, and its refusals are
 * expected to surface as the same Corrupt error kind as malformed bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/program.h"

namespace orvane {
namespace {

using namespace exprtest;

// Bytes of a program: u16 constant count + already-encoded constants,
// u32 instruction count, then the raw instruction bytes.
Bytes program_bytes(uint16_t n_consts, const Bytes& consts, uint32_t n_instrs, const Bytes& code) {
  // Neither count is checked against the bytes supplied, which lets a test promise one instruction
  // and deliver none.
  Bytes out;
  out.push_back(static_cast<uint8_t>(n_consts));
  out.push_back(static_cast<uint8_t>(n_consts >> 8));
  for (uint8_t b : consts) out.push_back(b);
  // The count goes out low byte first, so 1048577 (0x00100001) becomes 01 00 10 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n_instrs >> (8 * i)));
  for (uint8_t b : code) out.push_back(b);
  return out;
}

Bytes encoded(const Value& v) {
  Bytes b;
  v.encode(b);
  return b;
}

// Checks the whole layout against literal bytes, so a matching mistake in encode and decode cannot
// hide. The 18 bytes are a two-byte constant count, a tag and eight payload bytes for the integer
// 7, a four-byte instruction count, and opcode 3 with constant index 0.
TEST(ProgramFormat, ByteExampleAndMaxStack) {
  ExprProgram p = ProgramBuilder().push(I(7)).build();
  Bytes out;
  p.encode(out);
  const Bytes want = {0x01, 0x00, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
  EXPECT_EQ(out, want);

  size_t pos = 0;
  auto back = ExprProgram::decode(out, pos);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(pos, out.size());
  // The stack depth has no place in the 18 bytes, so decode has to work it out again from the
  // instructions. One push gives a depth of 1.
  EXPECT_EQ(back->max_stack, 1u);
  ASSERT_EQ(back->consts.size(), 1u);
  EXPECT_EQ(back->consts[0], I(7));
}

// Operands follow the opcode tag in a fixed order, with 16-bit values low byte first: 0x1234 is
// stored as 34 12, and 258 as 02 01. CallColl stores function, argument count, then collation, so
// Max2 with two arguments under NoCase is 61, 60, 2, 1.
TEST(ProgramFormat, OperandBytesFollowTheWireOrder) {
  struct Case {
    Instr in;
    Bytes bytes;
  };
  const Case cases[] = {
      {Instr::plain(Op::IsNotDistinct), {32}},
      {Instr::u16(Op::PushCol, 0x1234), {1, 0x34, 0x12}},
      {Instr::aff(Op::Cast, Affinity::Numeric), {30, 5}},
      {Instr::call(ScalarFn::Substr, 3), {29, 7, 3}},
      {Instr::call_coll(ScalarFn::Max2, 2, Collation::NoCase), {61, 60, 2, 1}},
      {Instr::cmp(Op::CmpColl, CmpOp::Ge, Collation::Rtrim), {36, 5, 2}},
      {Instr::cmp(Op::CmpClass, CmpOp::Lt, Collation::Binary), {43, 2, 0}},
      {Instr::u16_coll(Op::InListColl, 0x0102, Collation::NoCase), {37, 0x02, 0x01, 1}},
      {Instr::u16_coll(Op::InParamColl, 7, Collation::Rtrim), {63, 7, 0, 2}},
      {Instr::u16x2(Op::LikeEsc, 1, 2), {41, 1, 0, 2, 0}},
      {Instr::u16x2(Op::HostCall, 3, 258), {39, 3, 0, 2, 1}},
      {Instr::u16(Op::LikeCsDynEsc, 9), {59, 9, 0}},
      {Instr::u16(Op::ConcatN, 4), {64, 4, 0}},
      {Instr::plain(Op::GlobDyn), {60}},
  };
  for (const Case& c : cases) {
    ExprProgram p;  // encoding does not verify
    // Filling instrs directly bypasses the builder, so an instruction can be encoded alone even
    // when it would need operands on the stack to run.
    p.instrs = {c.in};
    Bytes out;
    p.encode(out);
    const Bytes want = program_bytes(0, {}, 1, c.bytes);
    EXPECT_EQ(out, want) << c.in.to_string();
  }
}

// An opcode's enum position and its wire tag are separate numbers: position 20 has tag 32, while
// tag 21 sits at position 22. Reordering the enum must therefore not change the tags. An opcode
// added without an entry here leaves a zero in the array, and the comparison fails unless its tag
// is zero.
TEST(ProgramFormat, WireTagsArePinned) {
  // The stored format: wire tag of every opcode, in declaration order.
  const uint8_t tags[kOpCount] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                  32, 33, 21, 30, 31, 22, 38, 41, 42, 34, 35, 23, 63, 64, 24, 25, 26, 27, 28, 29,
                                  61, 36, 37, 39, 62, 40, 43, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 65};
  for (int i = 0; i < kOpCount; ++i) {
    EXPECT_EQ(op_info(static_cast<Op>(i)).wire_tag, tags[i]) << op_info(static_cast<Op>(i)).name;
  }
}

// Several rows contain two faults at once, and the expected message fixes which is reported first.
// In {36, 6, 9} both the comparison and the collation are bad, and the comparison wins. In {61,
// 59, 1, 3} the collation wins although the function byte comes earlier, so CallColl reads all its
// operands before looking up the function.
TEST(ProgramFormat, DecodeRefusesDamageInOrder) {
  struct Case {
    std::string label;
    Bytes bytes;
    std::string message;
  };
  const Bytes seven = encoded(I(7));
  // Wraps code in a header that declares no constants and one instruction, leaving the instruction
  // bytes as the only possible fault.
  auto one = [](Bytes code) { return program_bytes(0, {}, 1, code); };
  // The limit row declares 1048577 instructions but supplies none, so the size check must come
  // before any instruction is read, or the message would be about truncation. The row {30, 9}
  // declares two instructions and must fail on the first one's operand before the missing second
  // is noticed. Values such as affinity 0 and 6 or collation 3 lie just outside the accepted tags.
  const std::vector<Case> cases = {
      {"empty input", {}, "truncated expression program"},
      {"half a constant count", {0x00}, "truncated expression program"},
      {"no instruction count", {0x00, 0x00}, "truncated expression program"},
      {"short instruction count", {0x00, 0x00, 0x01, 0x00, 0x00}, "truncated expression program"},
      {"bad constant tag", {0x01, 0x00, 0x08}, "invalid value tag 8"},
      {"truncated constant", {0x01, 0x00, 0x04, 0x05, 0, 0, 0, 0x61}, "truncated value"},
      {"too many instructions", program_bytes(0, {}, 1048577, {}), "expression too large"},
      {"no instructions", program_bytes(0, {}, 0, {}), "empty expression program"},
      {"instruction missing", program_bytes(0, {}, 1, {}), "truncated expression program"},
      {"inside a u16 operand", one({1, 0}), "truncated expression program"},
      {"inside CallColl operands", one({61, 1, 1}), "truncated expression program"},
      {"tag 0", one({0}), "invalid opcode 0"},
      {"tag 44", one({44}), "invalid opcode 44"},
      {"tag 47", one({47}), "invalid opcode 47"},
      {"tag 49", one({49}), "invalid opcode 49"},
      {"tag 66", one({66}), "invalid opcode 66"},
      {"tag 255", one({255}), "invalid opcode 255"},
      {"cast affinity 0", one({30, 0}), "bad CAST affinity tag"},
      {"cast affinity 6", one({30, 6}), "bad CAST affinity tag"},
      {"affinity 0", one({40, 0}), "bad affinity tag"},
      {"IN affinity 6", one({65, 6}), "bad affinity tag"},
      {"cmpcoll op before collation", one({36, 6, 9}), "bad collated-compare op tag"},
      {"cmpcoll collation", one({36, 0, 3}), "bad collation tag"},
      {"cmpclass op", one({43, 6, 0}), "bad class-compare op tag"},
      {"cmpclass collation", one({43, 5, 3}), "bad collation tag"},
      {"inparamcoll collation", one({63, 0, 0, 3}), "bad collation tag"},
      {"inlistcoll collation", one({37, 0, 0, 3}), "bad collation tag"},
      {"call 59", one({29, 59, 1}), "unknown scalar function 59"},
      {"call 0", one({29, 0, 1}), "unknown scalar function 0"},
      {"call 70", one({29, 70, 1}), "unknown scalar function 70"},
      {"callcoll collation before func", one({61, 59, 1, 3}), "bad collation tag"},
      {"callcoll func", one({61, 59, 1, 0}), "unknown scalar function 59"},
      {"concatn 1", one({64, 1, 0}), "ConcatN arity below 2"},
      {"concatn 0", one({64, 0, 0}), "ConcatN arity below 2"},
      {"operand checks precede later truncation", program_bytes(0, {}, 2, {30, 9}), "bad CAST affinity tag"},
      {"verifier error passes through", one({3, 0, 0}), "const index out of range"},
      {"verifier sees decoded constants", program_bytes(1, seven, 2, {3, 0, 0, 3, 1, 0}), "const index out of range"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    auto r = ExprProgram::decode(c.bytes, pos);
    // An unexpected success ends the test here, because the checks below need an error to read.
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
  }
}

TEST(ProgramFormat, DecodeStopsAfterTheProgram) {
  ExprProgram p = ProgramBuilder().push(T("a")).push(I(2)).op(Instr::plain(Op::Concat)).build();
  Bytes bytes = {0xAA};  // the program starts mid-buffer
  p.encode(bytes);
  const size_t end = bytes.size();
  bytes.push_back(0xFF);
  bytes.push_back(0xEE);
  // Decoding starts past the 0xAA byte and must leave pos at the end of the program, not of the
  // buffer. The two trailing bytes belong to whoever reads next and must cause no error.
  size_t pos = 1;
  auto r = ExprProgram::decode(bytes, pos);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(pos, end);
  EXPECT_EQ(r->instrs, p.instrs);
  // Both pushes are live before Concat joins them, so the peak is 2 even though one value remains.
  EXPECT_EQ(r->max_stack, 2u);
}

TEST(ProgramFormat, RoundTripKeepsEveryOperand) {
  ProgramBuilder b;
  // These constants are registered first because the instructions below refer to them by index.
  const uint16_t pat = b.constant(T("a%"));
  const uint16_t esc = b.constant(T("\\"));
  const uint16_t host = b.constant(T("f"));
  const uint16_t hash = b.constant(Value::blob(Bytes(32, 0x5A)));
  // Jump operands are absolute instruction indexes. Counting from zero, 15 is the final And, so
  // the jump skips BitNot. Adding or removing an instruction before the And means adjusting that
  // operand.
  b.op(Instr::u16(Op::PushCol, 2))
      .op(Instr::u16x2(Op::LikeCsEsc, pat, esc))
      .op(Instr::u16(Op::PushParam, 1))
      .op(Instr::u16_coll(Op::InParamColl, 0, Collation::NoCase))
      .op(Instr::cmp(Op::CmpClass, CmpOp::Ne, Collation::Rtrim))
      .push(F(-0.0))
      .push(N())
      .op(Instr::call_coll(ScalarFn::Min2, 2, Collation::NoCase))
      .op(Instr::u16x2(Op::HostCall, host, 1))
      .op(Instr::u16x2(Op::SpellCall, hash, 1))
      .op(Instr::aff(Op::Affinity, Affinity::Real))
      .push(L({I(1), T("x")}))
      .op(Instr::u16_coll(Op::InListColl, 1, Collation::Binary))
      .op(Instr::u16(Op::JumpIfNotNull, 15))
      .op(Instr::plain(Op::BitNot))
      .op(Instr::plain(Op::And));
  ExprProgram p = b.build();
  Bytes bytes;
  p.encode(bytes);
  size_t pos = 0;
  auto r = ExprProgram::decode(bytes, pos);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->instrs, p.instrs);
  ASSERT_EQ(r->consts.size(), p.consts.size());
  for (size_t i = 0; i < p.consts.size(); ++i) EXPECT_TRUE(same_value(r->consts[i], p.consts[i])) << i;
  EXPECT_EQ(r->max_stack, p.max_stack);
  // Encoding the decoded program again compares raw bytes, which does not depend on how values or
  // instructions define equality.
  Bytes again;
  r->encode(again);
  EXPECT_EQ(again, bytes);
}

TEST(ProgramFormat, TruncatedOrFlippedBytesNeverCrash) {
  ProgramBuilder b;
  const uint16_t pat = b.constant(T("x%"));
  // The jump target 15 is one past the last instruction, so a non-null value skips straight to the
  // end with one value on the stack, the same depth that Or leaves.
  b.op(Instr::u16(Op::PushCol, 0))
      .push(I(2))
      .op(Instr::plain(Op::Add))
      .op(Instr::u16(Op::PushCol, 1))
      .op(Instr::plain(Op::Gt))
      .op(Instr::u16(Op::PushCol, 2))
      .op(Instr::u16(Op::Like, pat))
      .op(Instr::plain(Op::And))
      .push(T("héllo"))
      .push(X("\x01\x02"))
      .op(Instr::call(ScalarFn::Max2, 2))
      .op(Instr::plain(Op::Pop))
      .op(Instr::u16(Op::JumpIfNotNull, 15))
      .push(B(true))
      .op(Instr::plain(Op::Or));
  Bytes bytes;
  b.build().encode(bytes);

  // Every strict prefix must be refused, including the empty one, because the counts at the front
  // promise more than a shortened buffer holds.
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::span<const uint8_t> cut(bytes.data(), len);
    size_t pos = 0;
    auto r = ExprProgram::decode(cut, pos);
    ASSERT_FALSE(r.ok()) << "prefix of " << len << " bytes decoded";
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << len;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The masks flip a low bit, a middle bit, the top bit and all eight bits of each byte in turn.
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes flipped = bytes;
      flipped[i] ^= mask;
      size_t pos = 0;
      auto r = ExprProgram::decode(flipped, pos);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << "byte " << i << " mask " << int(mask);
        // Refusal is a fine outcome, but so is success: a flip inside the integer constant 2 can
        // simply give another valid number.
        continue;
      }
      // Whatever still decodes is canonical: it re-encodes to what was read.
      Bytes again;
      r->encode(again);
      // A changed count can make decode stop early, so the comparison covers only the bytes up to
      // pos.
      EXPECT_EQ(again, Bytes(flipped.begin(), flipped.begin() + static_cast<ptrdiff_t>(pos)))
          << "byte " << i << " mask " << int(mask);
    }
  }
}

// Operands print in wire order, with enums by name and indexes or counts as numbers. An opcode
// without operands prints without parentheses.
TEST(ProgramText, InstructionDiagnostics) {
  struct Case {
    Instr in;
    std::string text;
  };
  const Case cases[] = {
      {Instr::plain(Op::Pop), "Pop"},
      {Instr::u16(Op::PushCol, 3), "PushCol(3)"},
      {Instr::aff(Op::Cast, Affinity::Integer), "Cast(Integer)"},
      {Instr::aff(Op::Affinity, Affinity::Numeric), "Affinity(Numeric)"},
      {Instr::cmp(Op::CmpColl, CmpOp::Lt, Collation::NoCase), "CmpColl(Lt, NoCase)"},
      {Instr::call(ScalarFn::Lower, 1), "Call(Lower, 1)"},
      {Instr::call_coll(ScalarFn::Max2, 2, Collation::Rtrim), "CallColl(Max2, 2, Rtrim)"},
      {Instr::u16x2(Op::LikeEsc, 0, 1), "LikeEsc(0, 1)"},
      {Instr::u16_coll(Op::InListColl, 3, Collation::Binary), "InListColl(3, Binary)"},
      {Instr::u16x2(Op::SpellCall, 4, 2), "SpellCall(4, 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.to_string(), c.text);
}

// Pop declares no operands, so a stray value in field a must not matter. After that, each unequal
// pair differs in a single respect: argument count, function, opcode or collation.
TEST(ProgramText, EqualityIgnoresUndeclaredFields) {
  Instr pop_with_noise = Instr::plain(Op::Pop);
  pop_with_noise.a = 9;
  EXPECT_EQ(pop_with_noise, Instr::plain(Op::Pop));
  EXPECT_NE(Instr::call(ScalarFn::Lower, 1), Instr::call(ScalarFn::Lower, 2));
  EXPECT_NE(Instr::call(ScalarFn::Lower, 1), Instr::call(ScalarFn::Upper, 1));
  EXPECT_NE(Instr::u16(Op::PushCol, 1), Instr::u16(Op::PushParam, 1));
  EXPECT_NE(Instr::call_coll(ScalarFn::Max2, 2, Collation::Binary), Instr::call_coll(ScalarFn::Max2, 2, Collation::NoCase));
}

// Columns are pushed as 4, 1, 4 and must come back as 1, 4. A program that reads no column gives
// an empty list.
TEST(ProgramColumns, SortedWithoutDuplicates) {
  ExprProgram p = ProgramBuilder()
                      .op(Instr::u16(Op::PushCol, 4))
                      .op(Instr::u16(Op::PushCol, 1))
                      .op(Instr::plain(Op::Add))
                      .op(Instr::u16(Op::PushCol, 4))
                      .op(Instr::plain(Op::Add))
                      .build();
  // The parentheses around the vector stop the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(p.read_columns(), (std::vector<uint16_t>{1, 4}));
  EXPECT_TRUE(ProgramBuilder().push(I(1)).build().read_columns().empty());
}

}  // namespace
}  // namespace orvane

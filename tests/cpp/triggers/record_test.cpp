// Trigger records: round trips of both body kinds, every decoder refusal in
// order, the worked example, and damaged encodings ending in an error.
#include <gtest/gtest.h>

#include <random>

#include "database/trigger/record.h"
#include "plan/plan_bytes.h"

namespace orvane::trigger {
namespace {

using testing::W;

// Each record starts as a copy of the one before, so b and c keep table 3 and c also keeps b's
// name, timing, procedure name and hash. Between them they hold both body kinds, optional fields
// set and unset, a two-byte character in a name and an empty argument.
std::vector<TriggerRecord> samples() {
  TriggerRecord a;
  a.name = "audit_ins";
  a.table_id = 3;
  a.timing = TriggerTiming::After;
  a.event = TriggerEvent::Insert;
  a.body = StatementsBody{"INSERT INTO log VALUES (NEW.id)"};
  TriggerRecord b = a;
  b.name = "Upd\xC3\xA9";
  b.event = TriggerEvent::Update;
  b.timing = TriggerTiming::Before;
  // Out of order and with a repeat on purpose: RoundTrips compares whole records, so an encoder
  // that sorted or dropped duplicates would fail.
  b.update_of = {2, 0, 2};
  b.when = "NEW.qty > OLD.qty";
  ProcedureBody p;
  p.proc_name = "on_change";
  p.proc_hash.fill(0xAB);
  p.args = {"NEW.id", "'x'", ""};
  b.body = p;
  TriggerRecord c = b;
  c.event = TriggerEvent::Delete;
  c.update_of.clear();
  c.when.reset();
  std::get<ProcedureBody>(c.body).args.clear();
  return {a, b, c};
}

TEST(TriggerRecord, RoundTrips) {
  for (const TriggerRecord& r : samples()) {
    const Bytes bytes = encode_record(r);
    auto back = decode_record(bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, r) << r.name;
  }
  // The key keeps the case of the name, so a search that ignores case cannot rely on one exact
  // key.
  EXPECT_EQ(record_key("Ab"), "trigger/Ab");
}

TEST(TriggerRecord, WorkedExample) {
  TriggerRecord r;
  r.name = "t_audit";
  r.table_id = 3;
  r.timing = TriggerTiming::After;
  r.body = StatementsBody{std::string(38, 's')};
  // The fixed part is 4 + 2 + 4 + 1 + 1 + 2 = 14 bytes. The name adds a 4-byte length and 7
  // characters, the two tags add 2, and the text adds 4 + 38, which makes 69. The event is left at
  // its default and must be written as 0.
  const Bytes want = W().text("OTRG").u16(1).u32(3).u8(1).u8(0).u16(0).str("t_audit").u8(0).u8(0).str(
      std::string(38, 's'));
  EXPECT_EQ(encode_record(r), want);
  EXPECT_EQ(want.size(), 69u);
}

TEST(TriggerRecord, DecoderRefusals) {
  const std::string kTrunc = "trigger record: truncated";
  // The fixed header of a Before Insert record on table 1.
  const Bytes header = W().text("OTRG").u16(1).u32(1).u8(0).u8(0);
  // Ends right after the name, so the next byte the decoder wants is the when tag.
  const Bytes named = W().raw(header).u16(0).str("t");
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // Fields are checked as they are read, so the earliest problem decides the message: "timing 2"
  // also lacks its event byte, yet the timing is reported. An empty message marks an encoding that
  // must be accepted.
  const std::vector<Case> cases = {
      {"empty", W(), kTrunc},
      {"three bytes", W().text("OTR"), kTrunc},
      {"bad magic", W().text("OTRX"), "trigger record: bad magic"},
      {"four bytes", W().text("OTRG"), kTrunc},
      {"five bytes", W().text("OTRG").u8(1), kTrunc},
      {"format 2", W().text("OTRG").u16(2), "trigger record: unknown TRIGGER_FORMAT 2"},
      {"format 0 with more", W().text("OTRG").u16(0).u32(0), "trigger record: unknown TRIGGER_FORMAT 0"},
      {"ten bytes", W().text("OTRG").u16(1).u32(1), kTrunc},
      {"timing 2", W().text("OTRG").u16(1).u32(1).u8(2), "trigger record: bad timing 2"},
      {"eleven bytes, no event", W().text("OTRG").u16(1).u32(1).u8(1), kTrunc},
      {"event 3", W().text("OTRG").u16(1).u32(1).u8(1).u8(3), "trigger record: bad event 3"},
      {"no ordinal count", header, kTrunc},
      {"60000 ordinals claimed, two there", W().raw(header).u16(60000).u16(1).u16(2), kTrunc},
      {"name cut short", W().raw(header).u16(0).u32(5).text("ab"), kTrunc},
      {"name not utf-8", W().raw(header).u16(0).u32(1).u8(0xFF), "trigger record: invalid utf-8"},
      {"no when tag", named, kTrunc},
      {"when tag 2", W().raw(named).u8(2), "trigger record: bad when tag 2"},
      {"when not utf-8", W().raw(named).u8(1).u32(1).u8(0xC0), "trigger record: invalid utf-8"},
      {"no body tag", W().raw(named).u8(0), kTrunc},
      {"body tag 7", W().raw(named).u8(0).u8(7), "trigger record: unknown body tag 7"},
      {"statements not utf-8", W().raw(named).u8(0).u8(0).u32(1).u8(0x80), "trigger record: invalid utf-8"},
      {"statements", W().raw(named).u8(0).u8(0).str("SELECT 1"), ""},
      {"trailing byte", W().raw(named).u8(0).u8(0).str("SELECT 1").u8(0), "trigger record: trailing bytes"},
      {"procedure name not utf-8", W().raw(named).u8(0).u8(1).u32(1).u8(0xFE), "trigger record: invalid utf-8"},
      {"hash cut short", W().raw(named).u8(0).u8(1).str("p").raw(Bytes(31, 0)), kTrunc},
      {"no argument count", W().raw(named).u8(0).u8(1).str("p").raw(Bytes(32, 0)), kTrunc},
      {"argument not utf-8", W().raw(named).u8(0).u8(1).str("p").raw(Bytes(32, 0)).u16(1).u32(1).u8(0xFF),
       "trigger record: invalid utf-8"},
      {"arguments claimed, missing", W().raw(named).u8(0).u8(1).str("p").raw(Bytes(32, 0)).u16(65535), kTrunc},
      {"procedure", W().raw(named).u8(0).u8(1).str("p").raw(Bytes(32, 0)).u16(1).str("NEW.a"), ""},
      // Relations between fields are not the decoder's business.
      {"UPDATE OF on an insert record", W().raw(header).u16(1).u16(9).str("t").u8(0).u8(0).str("x"), ""},
  };
  for (const Case& c : cases) {
    auto r = decode_record(c.bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().display(), "database corrupt: " + c.message) << c.what;
  }
}

TEST(TriggerRecord, DamagedRecordsFailCleanly) {
  // A fixed seed repeats the same damage on every run.
  std::mt19937 rng(14);
  for (const TriggerRecord& r : samples()) {
    const Bytes bytes = encode_record(r);
    // Stops one short of the full size, because the whole encoding does decode.
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(decode_record(std::span(bytes.data(), n)).ok()) << r.name << " prefix " << n;
    }
    for (int i = 0; i < 5000; ++i) {
      Bytes m = bytes;
      // The new byte may equal the old one or give another valid record, such as table 4 in place
      // of 3, so success is allowed here.
      m[rng() % m.size()] = static_cast<uint8_t>(rng());
      auto back = decode_record(m);
      if (back.ok()) {
        // Whatever decodes must encode back to the same bytes, so no record has two accepted
        // spellings.
        EXPECT_EQ(encode_record(*back), m);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::trigger

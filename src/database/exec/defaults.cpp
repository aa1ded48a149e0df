/*
 * Computes column defaults from an instant the caller passes in, never reading a clock here.
 * Separately, it gathers foreign-key obligations on the transaction, where successive calls add to
 * one list until it is taken.
 */
#include "database/exec/defaults.h"

#include "types/expr/datetime.h"

namespace orvane::exec {
namespace {

// The transaction-attached pending list.
struct PendingFk {
  std::vector<FkObligation> list;
};

}  // namespace

// The result is not fitted to the column's type here; Inserter::run coerces the whole row
// afterwards.
Result<Value> eval_column_default(const DefaultValue& def, int64_t instant, CallEnv* env) {
  using Tag = DefaultValue::Tag;
  switch (def.tag) {
    case Tag::None:
      return Value::null();
    case Tag::Literal:
      return def.literal;
    case Tag::Now:
      return Value::timestamp(instant);
    case Tag::CurrentTimestamp:
    case Tag::CurrentDate:
    case Tag::CurrentTime: {
      // One rendering supplies all three texts, so date and time columns of a row agree even near
      // midnight.
      const auto texts = datetime::format_datetime(instant);
      if (def.tag == Tag::CurrentTimestamp) return Value::text(texts.datetime);
      if (def.tag == Tag::CurrentDate) return Value::text(texts.date);
      return Value::text(texts.time);
    }
    case Tag::Expr: {
      const Value params[] = {Value::text(datetime::format_timestamp(instant))};
      return def.program.eval({}, params, env);
    }
  }
  return Value::null();
}

void defer_fk_checks(EngineTxn& txn, std::vector<FkObligation> obligations) {
  if (obligations.empty()) return;
  auto& pending = txn.attached<PendingFk>().list;
  for (FkObligation& o : obligations) pending.push_back(std::move(o));
}

// Move construction empties the attached vector, so a second take returns nothing unless more
// obligations were deferred in between.
std::vector<FkObligation> take_deferred_fk(EngineTxn& txn) { return std::move(txn.attached<PendingFk>().list); }

}  // namespace orvane::exec

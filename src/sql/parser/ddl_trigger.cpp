// CREATE TRIGGER.
#include "sql/parser/ddl_internal.h"

namespace orvane::sql::ddl {

Result<DdlStatement> create_trigger(Parser& p) {
  DdlStatement::CreateTrigger tr;
  ORV_ASSIGN(tr.if_not_exists, if_not_exists(p));
  ORV_ASSIGN(tr.trigger_name, p.expect_ident("trigger name"));

  if (p.eat_word("AFTER")) {
    tr.after = true;
  } else if (p.eat_word("INSTEAD")) {
    p.eat_word("OF");
    return p.error("INSTEAD OF triggers are not supported (they need updatable views)");
  } else {
    // BEFORE is optional and stores nothing, so writing it and leaving out the timing both keep
    // the initial value of `after`.
    p.eat_word("BEFORE");
  }

  if (p.eat_keyword(Keyword::Insert)) {
    tr.event.v = TriggerEvent::Insert{};
  } else if (p.eat_keyword(Keyword::Delete)) {
    tr.event.v = TriggerEvent::Delete{};
  } else if (p.eat_keyword(Keyword::Update)) {
    TriggerEvent::Update update;
    if (p.eat_word("OF")) {
      // At least one column must follow OF. An UPDATE without OF leaves the list empty.
      do {
        ORV_ASSIGN(std::string column, p.expect_ident("column name"));
        update.columns.push_back(std::move(column));
      } while (p.eat(TokenTag::Comma));
    }
    tr.event.v = std::move(update);
  } else {
    return p.error("expected INSERT, UPDATE, or DELETE");
  }

  ORV_TRY(p.expect_keyword(Keyword::On, "ON"));
  ORV_ASSIGN(tr.table, p.expect_ident("table name"));

  // The clause is optional and records nothing, since row-level triggers are the only kind
  // accepted.
  if (p.eat_word("FOR")) {
    ORV_TRY(p.expect_word("EACH"));
    if (p.at_word("STATEMENT")) {
      ++p.pos;
      return p.error("FOR EACH STATEMENT triggers are not supported (orvane has no set-level trigger)");
    }
    if (!p.eat_word("ROW")) return p.error("expected ROW or STATEMENT after FOR EACH");
  }

  if (p.eat_keyword(Keyword::When)) {
    ORV_ASSIGN(tr.when, p.paren_text());
  }

  if (p.eat_word("EXECUTE")) {
    ORV_TRY(p.expect_word("PROCEDURE"));
    TriggerBody::ExecuteProcedure call;
    ORV_ASSIGN(call.name, p.expect_ident("procedure name"));
    ORV_ASSIGN(call.args, procedure_args(p));
    tr.body.v = std::move(call);
  } else if (p.eat_keyword(Keyword::Begin)) {
    // BEGIN has just been consumed, as trigger_body_text requires, and that call also steps over
    // END. The body is stored as source text, not as parsed statements.
    ORV_ASSIGN(std::string text, trigger_body_text(p));
    tr.body.v = TriggerBody::Block{std::move(text)};
  } else {
    return p.error("expected BEGIN … END (or EXECUTE PROCEDURE) for the trigger body");
  }
  return DdlStatement{std::move(tr)};
}

Result<std::vector<std::string>> procedure_args(Parser& p) {
  ORV_TRY(p.expect(TokenTag::LParen, "`(` after the procedure name"));
  std::vector<std::string> args;
  // The opening `(` of the list is not counted, so a `)` met at depth 0 is the one that closes the
  // list.
  uint64_t depth = 0;
  uint64_t arg_start = p.offset();
  // Commas split arguments only outside nested parentheses: f(a, b) is one.
  for (; !p.at_end(); ++p.pos) {
    const Token& t = p.tokens[p.pos];
    if (t.kind.tag == TokenTag::LParen) {
      ++depth;
    } else if (t.kind.tag == TokenTag::RParen && depth > 0) {
      --depth;
    } else if (t.kind.tag == TokenTag::Comma && depth == 0) {
      // In `(a, f(b, c))` only the first comma is at depth 0, so the arguments are `a` and `f(b,
      // c)`.
      std::optional<std::string> arg = trimmed_source_text(p, arg_start, t.start);
      // Start of the token after the comma, or the text length when there is none. It serves both
      // as the error position and as the start of the next argument.
      const uint64_t next = p.pos + 1 < p.tokens.size() ? p.tokens[p.pos + 1].start : p.text.size();
      if (!arg) return p.error_at("empty procedure argument", next);
      args.push_back(std::move(*arg));
      arg_start = next;
    } else if (t.kind.tag == TokenTag::RParen) {
      std::optional<std::string> arg = trimmed_source_text(p, arg_start, t.start);
      ++p.pos;
      // `()` is a valid empty list, but `(a, )` fails: nothing remains after the comma although an
      // argument was already stored. The `)` has been stepped over, so that error points past it.
      if (arg) {
        args.push_back(std::move(*arg));
      } else if (!args.empty()) {
        return p.error("empty procedure argument");
      }
      return args;
    }
  }
  // Reached only when the tokens run out before the closing parenthesis.
  return p.error_at("unterminated procedure argument list", p.text.size());
}

}  // namespace orvane::sql::ddl

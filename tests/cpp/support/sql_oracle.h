// Statement scripts answered by Python's sqlite3 and by this engine in one
// rendering, so a test compares answers statement by statement: rows as
// "i:1|t:a|n" lines, "ok" for a statement that returns no rows, "E" for a
// refused one (messages differ between the two and are not compared).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "database/exec/select.h"
#include "support/oracle.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

inline std::string render_value(const Value& v) {
  char buf[64];
  switch (v.kind()) {
    case Value::Kind::Null: return "n";
    case Value::Kind::Int: return "i:" + std::to_string(v.as_int());
    case Value::Kind::Float:
      std::snprintf(buf, sizeof buf, "r:%.15g", v.as_float());
      return buf;
    case Value::Kind::Text: return "t:" + v.as_text();
    default: return "?:" + v.to_sql_literal();
  }
}

inline std::string render_rows(const Rows& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + render_value(r[i]);
    out += "\n";
  }
  return out;
}

inline std::string render_answer(const Result<StatementResult>& r) {
  if (!r.ok()) return "E";
  if (r->kind == StatementResult::Kind::Rows) return render_rows(r->rows);
  return "ok";
}

// Runs `statements` in order on one sqlite3 database in memory (autocommit,
// so BEGIN/COMMIT/ROLLBACK texts work as written) and returns one answer
// per statement.
inline std::vector<std::string> sqlite_answers(const std::string& tag, const std::vector<std::string>& statements) {
  const std::string python = ORVANE_TEST_PYTHON;
  EXPECT_FALSE(python.empty()) << kNoOraclePython;
  if (python.empty()) return {};
  const std::string dir = oracle_dir(tag);
  const std::string in_path = dir + "/" + tag + "_in.sql";
  const std::string out_path = dir + "/" + tag + "_out.txt";
  {
    std::ofstream in(in_path);
    for (const auto& s : statements) in << "--Q\n" << s << "\n";
  }
  const std::string script =
      "import sqlite3,sys\n"
      "qs=open(sys.argv[1]).read().split('--Q\\n')[1:]\n"
      "c=sqlite3.connect(':memory:',isolation_level=None)\n"
      "def r(v):\n"
      "  if v is None: return 'n'\n"
      "  if isinstance(v,int): return 'i:%d'%v\n"
      "  if isinstance(v,float): return 'r:%.15g'%v\n"
      "  return 't:'+v\n"
      "out=open(sys.argv[2],'w')\n"
      "for q in qs:\n"
      "  try:\n"
      "    cur=c.execute(q)\n"
      "    rows=cur.fetchall()\n"
      "    a='ok' if cur.description is None else ''.join('|'.join(r(v) for v in row)+'\\n' for row in rows)\n"
      "  except Exception as x:\n"
      "    a='E'\n"
      "  out.write(a.encode().hex()+'\\n')\n";
  std::vector<std::string> theirs;
  for (const std::string& line : run_oracle_script(dir, tag + "_oracle.py", script, in_path, out_path)) {
    std::string decoded;
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      decoded += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    theirs.push_back(decoded);
  }
  EXPECT_EQ(theirs.size(), statements.size());
  return theirs;
}

}  // namespace orvane

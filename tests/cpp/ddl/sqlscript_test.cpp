// Cutting scripts into statements: the hand cases pin the quoting, comment
// and trigger-body rules; generated scripts are checked against Python's
// sqlite3.complete_statement, which must call every cut piece a whole
// statement once its ";" is put back, and never before.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/ddl/sqlscript.h"
#include "support/oracle.h"

namespace orvane {
namespace {

// One script and the two halves split_sql_script must give for it: the statement without its
// separator, and the rest from just after that separator. `SELECT 1; SELECT 2` therefore leaves a
// rest that still starts with a space.
struct SplitCase {
  const char* name;
  std::string script;
  std::string statement;
  std::string rest;
};

// The statement half keeps its own leading white space and its comments; only white space between
// a trigger's END and the separator is dropped. An unterminated quote, comment or bracket takes
// everything up to the end of the text, so the rest is empty.
TEST(SqlScriptTest, SplitCutsAtTheRightSeparator) {
  // The trigger rows turn on which END closes the body. In "trigger with case" the END after `THEN
  // 1` pairs with CASE, so the cut waits for the next one, while in "second begin opens no level"
  // a single END is enough for two BEGINs.
  const std::vector<SplitCase> cases = {
      {"empty", "", "", ""},
      {"two statements", "SELECT 1; SELECT 2", "SELECT 1", " SELECT 2"},
      {"last statement", " SELECT 2", " SELECT 2", ""},
      {"quoted semicolon", "SELECT 'a;b'; SELECT 2", "SELECT 'a;b'", " SELECT 2"},
      {"doubled quote", "SELECT 'it''s; x'; SELECT 2", "SELECT 'it''s; x'", " SELECT 2"},
      {"double quotes and backquotes", "SELECT \"a;\"\"b\", `c;`; x", "SELECT \"a;\"\"b\", `c;`", " x"},
      {"line comment", "SELECT 1 -- a;b\n, 2; x", "SELECT 1 -- a;b\n, 2", " x"},
      {"line comment to the end", "SELECT 1 -- ;", "SELECT 1 -- ;", ""},
      {"block comment", "SELECT /* ; */ 1; x", "SELECT /* ; */ 1", " x"},
      {"slash star slash does not close", "SELECT /*/ ; */ 1; x", "SELECT /*/ ; */ 1", " x"},
      {"bracketed name", "SELECT [a;b]; x", "SELECT [a;b]", " x"},
      {"unterminated quote", "SELECT 'a; b", "SELECT 'a; b", ""},
      {"unterminated comment", "SELECT /* a; b", "SELECT /* a; b", ""},
      {"unterminated bracket", "SELECT [a; b", "SELECT [a; b", ""},
      {"lone hyphen and slash are ordinary", "SELECT 1-2/3; x", "SELECT 1-2/3", " x"},
      {"trigger with case",
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN INSERT INTO y VALUES (1); UPDATE z SET a = CASE WHEN b THEN 1 "
       "END; END; SELECT 1",
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN INSERT INTO y VALUES (1); UPDATE z SET a = CASE WHEN b THEN 1 "
       "END; END",
       " SELECT 1"},
      {"white space before the trigger's semicolon", "CREATE TRIGGER t BEGIN x; END \n\t ;  SELECT 1",
       "CREATE TRIGGER t BEGIN x; END", "  SELECT 1"},
      {"trigger without semicolon after end", "CREATE TRIGGER t BEGIN x; END SELECT 1",
       "CREATE TRIGGER t BEGIN x; END", "SELECT 1"},
      {"trigger followed by white space only", "CREATE TRIGGER t BEGIN x; END  \n", "CREATE TRIGGER t BEGIN x; END",
       ""},
      {"unicode space after end", "CREATE TRIGGER t BEGIN x; END\xC2\xA0; y", "CREATE TRIGGER t BEGIN x; END", " y"},
      {"temporary trigger", "create temporary trigger t begin x; end; y", "create temporary trigger t begin x; end",
       " y"},
      {"temp trigger", "CREATE TEMP TRIGGER t BEGIN x; END; y", "CREATE TEMP TRIGGER t BEGIN x; END", " y"},
      {"temp table is no trigger", "CREATE TEMP TABLE begin_(a); END", "CREATE TEMP TABLE begin_(a)", " END"},
      {"trigger without begin", "CREATE TRIGGER t; SELECT 1", "CREATE TRIGGER t", " SELECT 1"},
      {"unclosed trigger body", "CREATE TRIGGER t BEGIN x; y; z", "CREATE TRIGGER t BEGIN x; y; z", ""},
      {"second begin opens no level", "CREATE TRIGGER t BEGIN BEGIN; END; y", "CREATE TRIGGER t BEGIN BEGIN; END",
       " y"},
      {"words that contain begin and end",
       "CREATE TRIGGER t BEGIN SELECT begin_at, weekend; END; y", "CREATE TRIGGER t BEGIN SELECT begin_at, weekend; END",
       " y"},
      {"begin and end in quotes, comments, brackets",
       "CREATE TRIGGER t BEGIN SELECT 'end', [end] /* end */ -- end\n; END; y",
       "CREATE TRIGGER t BEGIN SELECT 'end', [end] /* end */ -- end\n; END", " y"},
      // A procedure trigger has no body: a later transaction's BEGIN … END
      // must stay separate statements.
      {"execute procedure before begin", "CREATE TRIGGER t AFTER INSERT ON x EXECUTE PROCEDURE p(); BEGIN; END",
       "CREATE TRIGGER t AFTER INSERT ON x EXECUTE PROCEDURE p()", " BEGIN; END"},
      {"execute procedure, case-folded", "create trigger t execute procedure p(); begin; select 1; end;",
       "create trigger t execute procedure p()", " begin; select 1; end;"},
  };
  for (const auto& c : cases) {
    const ScriptSplit got = split_sql_script(c.script);
    EXPECT_EQ(got.statement, c.statement) << c.name;
    EXPECT_EQ(got.rest, c.rest) << c.name;
  }
}

// Quoted and bracketed text counts as blank, but a lone ";" does not. The no-break space is not
// blank here, although the splitter skips it between a trigger's END and its semicolon.
TEST(SqlScriptTest, BlankText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \t\n\r\f", true},
      {"-- only a comment", true},
      {"/* a */ -- b\n  /* unterminated", true},
      {"'quoted'", true},
      {"[bracketed]", true},
      {"\"x\" `y`", true},
      {";", false},
      {"\v", false},
      {"  x", false},
      {"- -", false},
      {"\xC2\xA0", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(sqlscript::is_blank(text), blank) << text;
}

// A small deterministic generator of statements mixing the awkward lexical
// forms.
class ScriptGen {
 public:
  // The seed is the whole state, so the seed printed by a failing check is enough to build the
  // same script again.
  explicit ScriptGen(uint64_t seed) : state_(seed) {}

  // Answers a statement without a closing separator: a trigger when next(5) gives 0, otherwise a
  // SELECT of one to four terms. The caller puts the ";" between statements.
  std::string statement() {
    std::string s;
    if (next(5) == 0) return trigger();
    s = "SELECT " + term();
    const size_t n = next(4);
    for (size_t i = 0; i < n; ++i) s += ", " + term();
    return s;
  }

 private:
  // A linear congruential step that relies on unsigned wrap-around at 64 bits. The low bits of
  // such a generator repeat quickly, so the result is taken from bit 33 upwards. The bound must
  // not be zero.
  size_t next(size_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state_ >> 33) % bound);
  }

  // A semicolon in a term sits inside quotes, brackets or a comment, so none of them may cut. The
  // term with a line comment brings its own line feed, without which the comment would swallow the
  // text added after it, the next separator included.
  std::string term() {
    static const char* terms[] = {
        "'a;b'",      "'it''s; fine'", "\"c;\"\"d\"", "`e;f`",       "[g;h]",  "1 /* ; */",    "2 -- ;\n",
        "x /*/;*/",   "'begin end'",   "begin_at",    "weekend",     "3-4/5",  "'-- no'",      "\"/* no */\"",
        "CASE WHEN 1 THEN 'end;' END", "[end]",       "'x'';'",      "7",      "/**/8"};
    return terms[next(sizeof(terms) / sizeof(terms[0]))];
  }

  // The one to three body statements end in semicolons that must not cut, and the UPDATE form adds
  // a CASE whose END must not be taken for the trigger's. The final END is upper case even after
  // the lower-case opening, which mixes the case within one trigger.
  std::string trigger() {
    std::string s = next(2) ? "CREATE TRIGGER tr AFTER INSERT ON x BEGIN " : "create temp trigger tr before delete on x begin ";
    const size_t n = 1 + next(3);
    for (size_t i = 0; i < n; ++i) {
      switch (next(3)) {
        case 0: s += "INSERT INTO y VALUES (" + term() + "); "; break;
        case 1: s += "UPDATE z SET a = CASE WHEN " + term() + " THEN 1 ELSE 2 END; "; break;
        default: s += "SELECT " + term() + "; "; break;
      }
    }
    return s + "END";
  }

  uint64_t state_;
};

// Two digits for a byte keep a piece with line feeds on one line of the oracle's input, and
// bytes.fromhex turns it back.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a negative char would make `c >> 4` index before the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Works in two stages: cutting must first give back the generated statements, then the pieces of
// all 60 seeds, 360 in number, go to Python in one run.
TEST(SqlScriptTest, GeneratedScriptsCutWhereSqliteSeesStatementEnds) {
  const std::string python = ORVANE_TEST_PYTHON;
  ASSERT_FALSE(python.empty()) << kNoOraclePython;
  std::vector<std::string> pieces;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    ScriptGen gen(seed);
    std::vector<std::string> stmts;
    std::string script;
    for (int i = 0; i < 6; ++i) {
      stmts.push_back(gen.statement());
      // The separator goes before every statement but the first, so the script ends without one
      // and the last piece has to be cut by the end of the text.
      script += (i ? ";\n" : "") + stmts.back();
    }
    std::vector<std::string> got;
    std::string_view rest = script;
    while (!sqlscript::is_blank(rest)) {
      const ScriptSplit cut = split_sql_script(rest);
      // A splitter that handed back its whole input as the rest would otherwise keep this loop
      // running forever.
      ASSERT_LT(cut.rest.size(), rest.size()) << "no progress on seed " << seed;
      got.emplace_back(cut.statement);
      rest = cut.rest;
    }
    // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(got.size(), stmts.size()) << "seed " << seed << ": " << script;
    for (size_t i = 0; i < got.size(); ++i) {
      // Cuts keep the text between statements; only the line feed is ours.
      std::string_view piece = got[i];
      if (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
      EXPECT_EQ(piece, stmts[i]) << "seed " << seed;
      // The piece is stored with its leading line feed, so the oracle judges exactly what the
      // splitter returned.
      pieces.emplace_back(got[i]);
    }
  }
  const std::string dir = oracle_dir("sqlscript");
  const std::string in_path = dir + "/sqlscript_in.txt", out_path = dir + "/sqlscript_out.txt";
  {
    // The braces close the stream, which flushes the file before Python opens it.
    std::ofstream in(in_path);
    for (const auto& p : pieces) in << hex(p) << "\n";
  }
  const std::string script_path = dir + "/sqlscript.py";
  {
    std::ofstream f(script_path);
    // Each output line holds two digits: whether the piece is complete as it stands, and whether
    // it is with ";" added. Only 01 is right; 11 would mean the cut came too late.
    f << "import sqlite3,sys\n"
         "out=open(sys.argv[2],'w')\n"
         "for line in open(sys.argv[1]):\n"
         "  p=bytes.fromhex(line.strip()).decode()\n"
         "  out.write('%d%d\\n'%(sqlite3.complete_statement(p),sqlite3.complete_statement(p+';')))\n";
  }
  const std::string cmd = python + " " + script_path + " " + in_path + " " + out_path + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(out_path);
  size_t i = 0;
  for (std::string line; std::getline(out, line); ++i) {
    ASSERT_LT(i, pieces.size());
    EXPECT_EQ(line, "01") << "sqlite3 disagrees on the piece: " << pieces[i];
  }
  // Catches output that is too short: with an empty file the loop above would check nothing and
  // pass.
  EXPECT_EQ(i, pieces.size());
}

}  // namespace
}  // namespace orvane

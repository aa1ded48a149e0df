// The Python-syntax parser as the tests run it: the same flattening module
// the extension uses, run by the test interpreter in a process of its own.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "spell/py/tree.h"
#include "support/oracle.h"

namespace orvane::spell_test {

class ScriptParser final : public spell::py::SourceParser {
 public:
  Result<spell::py::ParsedModule> parse(std::string_view source) const override {
    const std::string dir = oracle_dir("pyproc");
    const std::string in = dir + "/src.py", out = dir + "/tree.txt";
    std::ofstream(in, std::ios::binary) << source;
    const std::string script =
        "import sys\n"
        "sys.path.insert(0, '" ORVANE_SOURCE_DIR "/python/orvane')\n"
        "import _proc_ast\n"
        "src = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
        "open(sys.argv[2], 'w', encoding='utf-8', newline='').write(_proc_ast.flatten(src))\n";
    (void)run_oracle_script(dir, "flatten.py", script, in, out);
    std::ifstream f(out, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return spell::py::decode_tree(text.str());
  }
};

}  // namespace orvane::spell_test

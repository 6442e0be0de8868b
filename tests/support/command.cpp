#include "tests/support/command.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace nimbo::test_support {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Result run_captured(const std::string& program, const std::vector<std::string>& args,
                    const fs::path& dir) {
    std::string cmd = quote(program);
    for (const auto& a : args) {
        cmd += " " + quote(a);
    }
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    cmd += " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

}  // namespace nimbo::test_support

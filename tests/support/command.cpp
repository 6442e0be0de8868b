/*
 * Runs shell commands for tests, either with the two output streams in separate files that are
 * read back afterwards, or with both joined in one pipe. Arguments and paths pass through quote()
 * before they join a command line.
 */
#include "tests/support/command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace nimbo::test_support {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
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

std::string run_or_throw(const std::string& cmd) {
    FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + cmd);
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    // The pipe is drained first, so the command cannot block on a full one.
    if (pclose(pipe) != 0) {
        throw std::runtime_error(cmd + " failed: " + out);
    }
    return out;
}

}  // namespace nimbo::test_support

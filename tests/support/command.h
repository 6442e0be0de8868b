// Running a program from a test: its exit status and output, and the file helpers around it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nimbo::test_support {

// `s` as one word for /bin/sh, in single quotes.
std::string quote(const std::string& s);

// The whole file, byte for byte; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

struct Result {
    int status;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` through /bin/sh, standard input from /dev/null, its standard output
// and error captured in `dir`.
Result run_captured(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& dir);

// Runs the shell command `cmd` with its standard error joined to its output and returns that
// output; throws std::runtime_error with the output when the command fails or cannot be started.
std::string run_or_throw(const std::string& cmd);

}  // namespace nimbo::test_support

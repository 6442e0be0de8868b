// A program running beside a test (nimbo-sim in a live session): started in the background with
// its standard output and error in files, watched, signalled, waited for with a limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nimbo::test_support {

class Process {
  public:
    // Starts `program` with `args`, standard input from /dev/null, standard output and error to
    // `dir`/stdout and `dir`/stderr.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::filesystem::path& dir);
    // Kills the program if it still runs.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The first line of standard error that contains `needle`, waiting for it at most `limit`;
    // std::runtime_error with what the program wrote when it does not come or the program ends.
    std::string wait_for_line(const std::string& needle,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
    void signal(int number);
    // The exit status (-1 for a signal), waiting at most `limit`; after that the program is killed
    // and std::runtime_error thrown.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

// The word after `marker` in `line` ("... on 127.0.0.1:4000 (...)" with marker "on " gives
// "127.0.0.1:4000").
std::string word_after(const std::string& line, const std::string& marker);

}  // namespace nimbo::test_support

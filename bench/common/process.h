// Whole nimbo-sim processes for the benches that measure the program as users run it: a run with
// its wall time, CPU time, peak resident memory and standard error.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/errors.h"

namespace nimbo::bench {

struct Process {
    double seconds = 0;  // wall time, start to exit
    double cpu = 0;      // user and system time
    long rss_kib = 0;    // peak resident memory
    int status = -1;
    std::string stats;  // standard error (--stats)
};

inline std::string command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        line += (line.empty() ? "" : " ") + a;
    }
    return line;
}

// Runs `args` with standard output to /dev/null and standard error captured. A program that cannot
// be run is the command line's fault (InputError); a run that fails, the board's, unless
// `may_fail`.
inline Process spawn(const std::vector<std::string>& args, bool may_fail = false) {
    char path[] = "/tmp/engine-bench-XXXXXX";
    const int err = mkostemp(path, O_CLOEXEC);  // the child gets it as its standard error only
    if (err < 0) {
        throw std::runtime_error(std::string("cannot make a temporary file: ") +
                                 std::strerror(errno));
    }
    unlink(path);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        close(err);
        throw InputError("cannot run nimbo-sim " + quote_excerpt(args[0]) + ": " +
                         std::strerror(spawned));
    }
    Process p;
    rusage usage{};
    wait4(pid, &p.status, 0, &usage);
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.rss_kib = usage.ru_maxrss;
    p.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    lseek(err, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) {
        p.stats.append(buf, static_cast<std::size_t>(n));
    }
    close(err);
    if (!may_fail && (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0)) {
        const std::string how = WIFEXITED(p.status)
                                    ? "exited with status " + std::to_string(WEXITSTATUS(p.status))
                                    : "was killed by signal " + std::to_string(WTERMSIG(p.status));
        throw std::runtime_error(command_line(args) + " " + how +
                                 (p.stats.empty() ? "" : ":\n" + p.stats));
    }
    return p;
}

}  // namespace nimbo::bench

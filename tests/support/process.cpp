/*
 * Starts a child process whose output goes to files and follows it by polling, both those files
 * and the child's state. The member pid_ carries the state between calls: it is positive while the
 * child has not been reaped and -1 afterwards. Whichever call reaps the child resets it, so no
 * later call signals or waits for a process id that the system may have reused.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/command.h"

namespace nimbo::test_support {

namespace fs = std::filesystem;

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& dir)
    : dir_(dir) {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    pid_ = ::fork();
    // In the child, a failed exec ends in exit status 127, which the parent sees through wait()
    // and not as an exception from the constructor.
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The pointers refer to the strings in argv_s, which must stay unchanged until the exec;
        // the list has to end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

Process::~Process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Process::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The whole file is read again on each pass, so a line written before the call is found
        // too.
        std::istringstream lines(err());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(needle) != std::string::npos) {
                return line;
            }
        }
        int status = 0;
        const bool ended = pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_;
        // This uses up the exit status, so a later wait() throws instead of returning it.
        if (ended) {
            pid_ = -1;
        }
        if (ended || pid_ < 0 || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no line with '" + needle + "' from the program; it wrote:\n" +
                                     err());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::signal(int number) {
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

int Process::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Checked after the poll, so a child that has already ended gives its status even past the
        // deadline.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("the program did not end in time; it wrote:\n" + err());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the program was waited for already");
}

std::string Process::out() const {
    return slurp(dir_ / "stdout");
}

std::string Process::err() const {
    return slurp(dir_ / "stderr");
}

std::string word_after(const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + marker.size();
    const std::size_t end = line.find(' ', start);
    // Without a following space the word runs to the end of the line.
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace nimbo::test_support

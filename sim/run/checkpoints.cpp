#include "sim/run/checkpoints.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

namespace nimbo::run {

struct Checkpoints::Shared {
    std::atomic<int> live{0};  // the process that runs the board now
};

namespace {

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};
Checkpoints::Shared* g_shared = nullptr;  // for the waiting process's signal handler

// The process that started the run: passes a signal on to the live process.
void pass_on(int signal) {
    const int live = g_shared->live.load();
    if (live > 0) {
        ::kill(live, signal);
    }
}

// The process that started the run, once it handed the run to a child: waits for whichever
// process is live to end and ends as it did.
[[noreturn]] void wait_for_live(Checkpoints::Shared* shared, const std::string& dir) {
    g_shared = shared;
    for (const int s : kPassedOn) {
        struct sigaction a {};
        a.sa_handler = pass_on;
        a.sa_flags = SA_RESTART;
        sigemptyset(&a.sa_mask);
        ::sigaction(s, &a, nullptr);
    }
    int status = 0;
    for (;;) {
        const pid_t p = ::waitpid(-1, &status, 0);
        if (p < 0 && errno == EINTR) {
            continue;
        }
        if (p < 0 || p == shared->live.load()) {
            break;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
        ::_exit(128 + WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A file open for reading, at its offset: a copy reopens it there, so it reads on its own.
struct OpenInput {
    int fd;
    off_t at;
    int fd_flags;
};

std::vector<OpenInput> open_inputs() {
    std::vector<OpenInput> inputs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
            continue;
        }
        inputs.push_back({fd, ::lseek(fd, 0, SEEK_CUR), ::fcntl(fd, F_GETFD)});
    }
    return inputs;
}

void reopen(const std::vector<OpenInput>& inputs) {
    for (const OpenInput& in : inputs) {
        const std::string self = "/proc/self/fd/" + std::to_string(in.fd);
        const int fresh = ::open(self.c_str(), O_RDONLY);
        if (fresh < 0) {
            continue;
        }
        ::lseek(fresh, in.at, SEEK_SET);
        ::dup2(fresh, in.fd);
        ::close(fresh);
        ::fcntl(in.fd, F_SETFD, in.fd_flags);
    }
}

// A sleeping copy ignores the signals meant for the live process (it dies with the run's first
// process instead); woken, it has the dispositions back.
class Asleep {
  public:
    Asleep() {
        for (std::size_t i = 0; i < std::size(kPassedOn); ++i) {
            struct sigaction a {};
            a.sa_handler = SIG_IGN;
            sigemptyset(&a.sa_mask);
            ::sigaction(kPassedOn[i], &a, &saved_[i]);
        }
    }
    ~Asleep() {
        for (std::size_t i = 0; i < std::size(kPassedOn); ++i) {
            ::sigaction(kPassedOn[i], &saved_[i], nullptr);
        }
    }
    Asleep(const Asleep&) = delete;
    Asleep& operator=(const Asleep&) = delete;

  private:
    struct sigaction saved_[std::size(kPassedOn)]{};
};

// Blocks until a package arrives on the FIFO at `path` (a writer that gives up leaves nothing).
std::string wait_for_package(const std::string& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::_exit(0);  // the FIFO went: this mark was dropped
        }
        std::string package;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                package.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(fd);
        if (!package.empty()) {
            return package;
        }
    }
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Checkpoints::Checkpoints(std::size_t most) : most_(std::max<std::size_t>(most, 2)) {}

Checkpoints::~Checkpoints() {
    for (const Mark& m : marks_) {
        end(m);
    }
    if (shared_ != nullptr && ::getppid() != root_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);  // the first process is gone: none else will
    }
}

// The live process ends its run (SIGTERM: the outputs are put in place) when the first process
// is killed; the sleeping copies just die with it.
void Checkpoints::live_until_root_ends() const {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != root_) {
        ::_exit(1);
    }
}

const Checkpoints::Mark* Checkpoints::before(SimTime time, std::uint64_t instructions) const {
    const Mark* best = nullptr;
    for (const Mark& m : marks_) {
        if (m.time <= time && m.instructions <= instructions) {
            best = &m;
        }
    }
    return best;
}

const Checkpoints::Mark* Checkpoints::previous(const Mark& mark) const {
    const Mark* best = nullptr;
    for (const Mark& m : marks_) {
        if (m.time < mark.time) {
            best = &m;
        }
    }
    return best;
}

std::string Checkpoints::path(unsigned id) const {
    return dir_ + "/" + std::to_string(id);
}

// The first mark: the process that started the run stays behind to wait, a child goes on.
void Checkpoints::start() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nimbo-checkpoints-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for checkpoints: " +
                                 std::string(std::strerror(errno)));
    }
    void* page =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        ::rmdir(dir.c_str());
        throw std::runtime_error("cannot share a page for checkpoints: " +
                                 std::string(std::strerror(errno)));
    }
    dir_ = dir;
    shared_ = new (page) Shared;
    root_ = ::getpid();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork for checkpoints: " +
                                 std::string(std::strerror(errno)));
    }
    if (child > 0) {
        shared_->live.store(child);
        wait_for_live(shared_, dir_);
    }
    live_until_root_ends();
    shared_->live.store(::getpid());
}

std::optional<std::string> Checkpoints::freeze(SimTime time, std::uint64_t instructions) {
    const unsigned id = next_id_++;
    const std::string fifo = path(id);
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        return std::nullopt;  // no mark this time
    }
    const std::vector<OpenInput> inputs = open_inputs();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A sibling, not a child: every copy is a child of the process that started the run.
    const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid < 0) {
        ::unlink(fifo.c_str());
        return std::nullopt;
    }
    if (pid > 0) {
        const Mark m{time, instructions, static_cast<int>(pid), id};
        marks_.insert(std::upper_bound(marks_.begin(), marks_.end(), m,
                                       [](const Mark& a, const Mark& b) {
                                           return a.instructions < b.instructions;
                                       }),
                      m);
        return std::nullopt;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != root_) {
        ::_exit(0);
    }
    reopen(inputs);
    std::string package;
    {
        const Asleep asleep;
        package = wait_for_package(fifo);
    }
    ::unlink(fifo.c_str());
    return package;
}

std::optional<std::string> Checkpoints::take(SimTime time, std::uint64_t instructions) {
    if (shared_ == nullptr) {
        start();
    }
    std::optional<std::string> woken = freeze(time, instructions);
    while (woken) {
        Unpack u(*woken);
        const auto count = u.get<std::uint64_t>();
        marks_.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            marks_.push_back(u.get<Mark>());
        }
        next_id_ = u.get<unsigned>();
        std::string payload = u.get_string();
        // This mark serves again: a copy of the woken process stays at it.
        woken = freeze(time, instructions);
        if (!woken) {
            live_until_root_ends();
            thin(time);
            return payload;
        }
    }
    thin(time);
    return std::nullopt;
}

void Checkpoints::hand_over(const Mark& mark, const std::string& payload) {
    const Mark to = mark;
    Pack p;
    p.put<std::uint64_t>(marks_.size() - 1);
    for (const Mark& m : marks_) {
        if (m.id != to.id) {
            p.put(m);
        }
    }
    p.put(next_id_).put_string(payload);
    marks_.erase(
        std::remove_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.id == to.id; }),
        marks_.end());
    const int self = ::getpid();
    shared_->live.store(to.pid);
    const int fd = ::open(path(to.id).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
        const bool sent = write_all(fd, p.bytes());
        ::close(fd);
        if (sent) {
            ::_exit(0);
        }
    }
    shared_->live.store(self);  // that copy is gone: this process goes on without its mark
    ::kill(to.pid, SIGKILL);
    ::unlink(path(to.id).c_str());
}

void Checkpoints::end(const Mark& mark) {
    ::kill(mark.pid, SIGKILL);
    ::unlink(path(mark.id).c_str());
}

void Checkpoints::drop_from(SimTime time) {
    const auto first =
        std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.time >= time; });
    std::for_each(first, marks_.end(), [&](const Mark& m) { end(m); });
    marks_.erase(first, marks_.end());
}

// More marks than kept: the one whose going leaves the smallest gap for its distance from `now`
// goes, so marks lie close around where the run is and further apart the further back they are.
void Checkpoints::thin(SimTime now) {
    while (marks_.size() > most_) {
        std::size_t worst = 0;
        double least = 0;
        for (std::size_t i = 0; i + 1 < marks_.size(); ++i) {
            const SimTime prev = i == 0 ? 0 : marks_[i - 1].time;
            const auto gap = static_cast<double>(marks_[i + 1].time - prev);
            const SimTime t = marks_[i].time;
            const auto distance = static_cast<double>(now > t ? now - t : t - now) + 1;
            const double score = gap / distance;
            if (i == 0 || score < least) {
                worst = i;
                least = score;
            }
        }
        end(marks_[worst]);
        marks_.erase(marks_.begin() + static_cast<std::ptrdiff_t>(worst));
    }
}

std::uint64_t Checkpoints::memory() const {
    std::uint64_t total = 0;
    for (const Mark& m : marks_) {
        std::ifstream in("/proc/" + std::to_string(m.pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            std::uint64_t kib = 0;
            if (fields >> name >> kib && name == "Private_Dirty:") {
                total += kib * 1024;
            }
        }
    }
    return total;
}

}  // namespace nimbo::run

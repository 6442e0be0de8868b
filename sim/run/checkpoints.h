// Checkpoints of a run: frozen copies of the whole process, each made (fork) where a forward run
// passed, so that going back replays from the nearest one instead of from power-on.
//
// A copy holds the board as it was, and everything else as it was too; it sleeps until it is
// woken with a package: the run's record as it is now (the timeline's inputs, points, frontier,
// what the front ends carry) and what to do. The woken copy becomes the live process (it serves
// the debugger on the same connection, writes the same outputs after flushing left them at their
// ends) and the process that woke it ends. The copy that was woken leaves a copy of itself at the
// same mark, so a mark serves any number of times.
//
// The process that started the run stays as the one its caller waits for: at the first mark it
// hands the run to a child and waits, passes SIGINT, SIGTERM and SIGHUP on to whichever process is
// live, and ends with the live process's exit status. Every copy is a child of it and dies with it.
//
// Files open for reading (an injected log) are reopened in each copy at the offset they had, so
// that a copy reads them from where its board was; files open for writing are shared, and written
// only by the live process.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/core/time.h"

namespace nimbo::run {

// A byte string of plain values and strings, as the package carries them.
class Pack {
  public:
    template <typename T>
    Pack& put(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    Pack& put_string(const std::string& s) {
        put<std::uint64_t>(s.size());
        bytes_ += s;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

class Unpack {
  public:
    explicit Unpack(const std::string& bytes) : bytes_(bytes) {}
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        take(&v, sizeof v);
        return v;
    }
    std::string get_string() {
        const auto n = get<std::uint64_t>();
        if (n > bytes_.size() - at_) {
            throw std::runtime_error("checkpoint package cut short");
        }
        std::string s = bytes_.substr(at_, n);
        at_ += n;
        return s;
    }

  private:
    void take(void* to, std::size_t n) {
        if (n > bytes_.size() - at_) {
            throw std::runtime_error("checkpoint package cut short");
        }
        std::memcpy(to, bytes_.data() + at_, n);
        at_ += n;
    }
    const std::string& bytes_;
    std::size_t at_ = 0;
};

class Checkpoints {
  public:
    struct Mark {
        SimTime time = 0;
        std::uint64_t instructions = 0;
        int pid = 0;
        unsigned id = 0;
    };

    // `most`: how many marks are kept at once (each a sleeping process).
    explicit Checkpoints(std::size_t most);
    // In the live process: every copy ends.
    ~Checkpoints();
    Checkpoints(const Checkpoints&) = delete;
    Checkpoints& operator=(const Checkpoints&) = delete;

    const std::vector<Mark>& marks() const { return marks_; }
    // The latest mark at or before `time` with at most `instructions` run; nullptr if none.
    const Mark* before(SimTime time, std::uint64_t instructions) const;
    // The latest mark strictly before `mark`; nullptr if none.
    const Mark* previous(const Mark& mark) const;

    // Freezes a copy of this process at the board's position (time, instructions). Here: nullopt,
    // and the mark is kept (thinned, with `now` the position that matters most, when there are
    // more than `most`). In the copy, once it is woken: what it was woken with.
    std::optional<std::string> take(SimTime time, std::uint64_t instructions);
    // Hands the run to the copy at `mark` with `payload` and ends this process; returns only when
    // that copy is gone (its mark is then dropped), so the caller goes on without it.
    void hand_over(const Mark& mark, const std::string& payload);

    // Ends the copies of every mark at or after `time` (their future changed).
    void drop_from(SimTime time);
    // The private memory of the sleeping copies (what they do not share with the live process
    // any more), in bytes.
    std::uint64_t memory() const;

    // The page every process of the run shares (which one is live).
    struct Shared;

  private:
    void start();
    void live_until_root_ends() const;
    std::optional<std::string> freeze(SimTime time, std::uint64_t instructions);
    std::string path(unsigned id) const;
    void end(const Mark& mark);
    void thin(SimTime now);

    std::size_t most_;
    std::vector<Mark> marks_;  // in time order
    unsigned next_id_ = 0;
    std::string dir_;           // the marks' wake-up pipes (FIFOs)
    Shared* shared_ = nullptr;  // a page every process of the run shares
    int root_ = 0;              // the process that started the run
};

}  // namespace nimbo::run

// What the GDB protocol layer needs of a target: registers by GDB number, memory, flash,
// breakpoints and watchpoints, resuming forwards and backwards, and monitor commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::gdb {

enum class PointKind { kSoftware, kHardware, kWrite, kRead, kAccess };

enum class ResumeKind { kContinue, kStep, kReverseContinue, kReverseStep };

// GDB's numbers for the signals of stop replies.
constexpr unsigned kSigInt = 2;
constexpr unsigned kSigIll = 4;
constexpr unsigned kSigTrap = 5;
constexpr unsigned kSigAbrt = 6;
constexpr unsigned kSigSegv = 11;

struct StopInfo {
    enum class Kind {
        kStep,          // a step ended, or the debugger attached
        kBreakpoint,    // pc is at a breakpoint, not yet executed
        kWatchpoint,    // an instruction is about to access a watched address
        kInterrupt,     // the debugger asked to stop (0x03)
        kHalt,          // the firmware stopped in a stop handler, faulted or locked up
        kLimit,         // the firmware used something the board does not model
        kHistoryBegin,  // going backwards reached power-on reset
        kHistoryEnd,    // going forwards reached the end of the run's time
        kExited,        // the program exited; `exit_code` is its exit status
    };
    Kind kind = Kind::kStep;
    unsigned signal = kSigTrap;
    std::uint32_t address = 0;  // the accessed address of a watchpoint stop
    PointKind watch = PointKind::kWrite;
    int exit_code = 0;
    std::string reason;  // what led to a halt or limit, for `monitor why`
};

class DebugTarget {
  public:
    virtual ~DebugTarget() = default;

    // Registers by the numbers of the target description (see registers()); nullopt when the
    // number names no register.
    virtual std::optional<std::uint64_t> read_register(unsigned regno) = 0;
    virtual bool write_register(unsigned regno, std::uint64_t value) = 0;
    // Reads as many bytes as are readable from `address` on, at most `size`.
    virtual std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t size) = 0;
    virtual bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) = 0;
    // Flash programming (`load`): erase sets the range to 0xFF and needs whole pages of flash,
    // write needs it inside flash.
    virtual bool flash_erase(std::uint32_t address, std::uint32_t size) = 0;
    virtual bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) = 0;

    virtual bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) = 0;
    virtual bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) = 0;

    // Runs until a stop. `interrupted` is asked between pieces of the run; true ends it with a
    // kInterrupt stop.
    virtual StopInfo resume(ResumeKind kind, const std::function<bool()>& interrupted) = 0;

    // The answer to `monitor COMMAND`; nullopt for a command the target does not know.
    virtual std::optional<std::string> monitor(std::string_view command) = 0;

    // Starts the program again from power-on (`run` of extended-remote); false when it cannot.
    virtual bool restart() { return false; }
    // After a monitor command: true (once) when it asked the board to run on while GDB believes
    // it halted (`monitor resume`), until the debugger's next packet.
    virtual bool take_run_request() { return false; }
};

}  // namespace nimbo::gdb

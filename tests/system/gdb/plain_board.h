// What the GDB tests expect, read from the image and from runs of the board without a debugger:
// addresses by symbol name, the reset vector from the vector table, times, counts and registers at
// the points where a debugger stops. A change of the firmware's layout or timing moves the
// expectations with it; a debugger that stops anywhere else, or at another time, still fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/core/time.h"
#include "sim/cpu/elf_image.h"

namespace nimbo::gdb_test {

// Nothing of the chip's memory map is at this address: every access to it faults.
constexpr std::uint32_t kUnmapped = 0x30000000;

// The little-endian word of the image at `address`, from the section whose bytes hold it.
inline std::uint32_t image_word(const ElfImage& image, std::uint32_t address) {
    for (const auto& s : image.sections()) {
        if (s.has_bits && address >= s.address && address - s.address + 4 <= s.bytes.size()) {
            const std::size_t i = address - s.address;
            return static_cast<std::uint32_t>(s.bytes[i]) |
                   static_cast<std::uint32_t>(s.bytes[i + 1]) << 8 |
                   static_cast<std::uint32_t>(s.bytes[i + 2]) << 16 |
                   static_cast<std::uint32_t>(s.bytes[i + 3]) << 24;
        }
    }
    ADD_FAILURE() << "no section of the image holds address " << address;
    return 0;
}

// The reset vector as the vector table holds it (with its Thumb bit).
inline std::uint32_t reset_vector(const ElfImage& image) {
    return image_word(image, 4);
}

// A 32-bit value as the GDB protocol sends registers and memory: its bytes in target order, hex.
inline std::string target_hex(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFFu, (v >> 8) & 0xFFu,
                  (v >> 16) & 0xFFu, v >> 24);
    return buf;
}

// "3b8": a number as the GDB protocol writes it, and GDB after "0x".
inline std::string hex_digits(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// The one function whose symbol name contains `part` (for one in an anonymous namespace, whose
// mangled name holds the plain one).
inline std::uint32_t function_named_like(const ElfImage& image, const std::string& part) {
    std::vector<const ElfImage::Symbol*> found;
    for (const auto& s : image.symbols()) {
        if (s.kind == ElfImage::SymbolKind::kFunction && s.name.find(part) != std::string::npos) {
            found.push_back(&s);
        }
    }
    EXPECT_EQ(found.size(), 1u) << "functions named like " << part;
    return found.empty() ? 0 : found.front()->value;
}

// The core where it stopped.
struct Point {
    SimTime time = 0;
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint32_t pc = 0;
    std::uint32_t sp = 0;
};

// What `monitor time` answers at `p`.
inline std::string monitor_time(const Point& p) {
    return "simulated time " + format_time(p.time) + ", " + std::to_string(p.cycles) + " cycles, " +
           std::to_string(p.instructions) + " instructions";
}

// A store that changed a watched byte: the core at the store, and just after it.
struct Store {
    Point at, after;
};

// The board as nimbo-sim builds it for a run with no other options: the image with its CAN half.
// Every run is bounded; a point that is not reached fails the test.
class PlainBoard {
  public:
    explicit PlainBoard(const std::string& image) : board_(image) { board_.add_part<CanHalf>(); }

    Board& board() { return board_; }
    Cpu& cpu() { return board_.cpu(); }
    std::uint32_t address_of(const std::string& name) const {
        return board_.image().address_of(name);
    }

    Point point() {
        Cpu& c = board_.cpu();
        return {board_.now(), c.cycles(), c.instructions(), c.reg(15), c.reg(13)};
    }

    // Runs to the next time the core is about to run the instruction at `address`.
    Point run_to(std::uint32_t address) {
        cpu().add_breakpoint(address);
        const Cpu::Stop stop = board_.run_for(kLimit);
        cpu().remove_breakpoint(address);
        EXPECT_EQ(stop, Cpu::Stop::kBreakpoint) << "never reached 0x" << hex_digits(address);
        return point();
    }
    Point run_to(const std::string& function) { return run_to(address_of(function)); }

    // Runs `count` instructions.
    Point step(std::uint64_t count = 1) {
        cpu().step(count);
        return point();
    }

    // Runs to the next store that changes the byte at `address`, as a write watchpoint of GDB
    // reports it (GDB passes over writes that leave the value as it was).
    Store next_change(std::uint32_t address) {
        for (;;) {
            // Read before the run: the engine stops at the store with its value already written
            // (the store runs again, whole, on resume).
            const std::uint8_t old = cpu().read8(address);
            cpu().add_watchpoint(address, 1, Cpu::WatchKind::kWrite);
            const Cpu::Stop stop = board_.run_for(kLimit);
            cpu().remove_watchpoint(address, 1, Cpu::WatchKind::kWrite);
            if (stop != Cpu::Stop::kWatchpoint) {
                ADD_FAILURE() << "no store to 0x" << hex_digits(address) << " changed it";
                return {};
            }
            const Point at = point();
            const Point after = step();
            if (cpu().read8(address) != old) {
                return {at, after};
            }
        }
    }

    // Runs on to the halt and returns its time.
    SimTime run_to_halt() {
        EXPECT_EQ(board_.run_for(kLimit), Cpu::Stop::kHalted);
        return cpu().halt() ? cpu().halt()->time : 0;
    }

  private:
    // Long enough for the slowest task (once a second) to run, and a bound on every run.
    static constexpr SimTime kLimit = 2 * kSecond;
    Board board_;
};

}  // namespace nimbo::gdb_test

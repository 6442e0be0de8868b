// Small stand-ins for the CPU side, shared by the peripheral and ROM model tests.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/core/event_queue.h"
#include "sim/core/guest_memory.h"
#include "sim/core/irq.h"
#include "sim/core/spi.h"
#include "sim/core/time.h"

namespace nimbo::test {

// Records when each exception became pending and each interrupt line's changes.
class RecordingSink : public ExceptionSink {
  public:
    explicit RecordingSink(const EventQueue& queue) : queue_(queue) {}
    void set_pending(unsigned number) override { pending.push_back({number, queue_.now()}); }
    void set_line(unsigned number, bool asserted) override {
        lines.push_back({number, asserted, queue_.now()});
        level[number] = asserted;
    }
    // The line of exception `number` now.
    bool asserted(unsigned number) const {
        const auto it = level.find(number);
        return it != level.end() && it->second;
    }

    struct Pending {
        unsigned number;
        SimTime time;
        bool operator==(const Pending&) const = default;
    };
    std::vector<Pending> pending;
    struct Line {
        unsigned number;
        bool asserted;
        SimTime time;
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;
    std::map<unsigned, bool> level;

  private:
    const EventQueue& queue_;
};

// An SPI slave that answers each byte with a function of it and logs what it saw.
class RecordingSlave : public SpiSlave {
  public:
    explicit RecordingSlave(const EventQueue& queue, std::uint8_t xor_mask = 0xFF)
        : queue_(queue), xor_mask_(xor_mask) {}
    void chip_select(bool selected) override { selects.push_back({selected, queue_.now()}); }
    std::uint8_t transfer(std::uint8_t mosi) override {
        received.push_back(mosi);
        times.push_back(queue_.now());
        return static_cast<std::uint8_t>(mosi ^ xor_mask_);
    }

    struct Select {
        bool selected;
        SimTime time;
        bool operator==(const Select&) const = default;
    };
    std::vector<Select> selects;
    std::vector<std::uint8_t> received;
    std::vector<SimTime> times;

  private:
    const EventQueue& queue_;
    std::uint8_t xor_mask_;
};

// Firmware memory as a map of words; any address at or above `limit` faults.
class FakeMemory : public GuestMemory {
  public:
    std::uint32_t limit = 0x20008000;
    std::map<std::uint32_t, std::uint32_t> words;

    std::uint8_t read8(std::uint32_t a) override {
        check(a);
        return static_cast<std::uint8_t>(words[a & ~3u] >> (8 * (a & 3)));
    }
    std::uint32_t read32(std::uint32_t a) override {
        check(a);
        return words[a];
    }
    void write8(std::uint32_t a, std::uint8_t v) override {
        check(a);
        const unsigned shift = 8 * (a & 3);
        auto& w = words[a & ~3u];
        w = (w & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(v) << shift);
    }
    void write32(std::uint32_t a, std::uint32_t v) override {
        check(a);
        words[a] = v;
    }

  private:
    void check(std::uint32_t a) const {
        if (a >= limit) {
            throw GuestFault("no memory at this address", a);
        }
    }
};

}  // namespace nimbo::test

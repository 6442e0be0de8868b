// A fresh chip and ROM per test, with calls built from the ROM header's constants.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "ROM_Api.h"
#include "sim/rom/rom_api.h"
#include "test_support.h"

namespace nimbo::test {

class RomTest : public ::testing::Test {
  protected:
    EventQueue queue;
    RecordingSink sink{queue};
    Tm4c123 chip{queue, sink};
    RomApi rom{chip};
    FakeMemory memory;

    static RomCall make(std::uint32_t group, std::uint32_t slot,
                        std::initializer_list<std::uint32_t> args = {}) {
        RomCall c;
        c.group = group;
        c.slot = slot;
        std::size_t i = 0;
        for (std::uint32_t a : args) {
            c.args[i++] = a;
        }
        return c;
    }
    RomOutcome call(std::uint32_t group, std::uint32_t slot,
                    std::initializer_list<std::uint32_t> args = {}) {
        return rom.call(make(group, slot, args), memory);
    }
    // Issues a call the way the CPU does: while it waits, time advances to the time it names.
    RomOutcome call_to_end(std::uint32_t group, std::uint32_t slot,
                           std::initializer_list<std::uint32_t> args = {}) {
        for (;;) {
            RomOutcome out = call(group, slot, args);
            if (out.kind != RomOutcome::Kind::kWait) {
                return out;
            }
            EXPECT_NE(out.until, kWaitForever);
            if (out.until == kWaitForever) {
                return out;
            }
            queue.run_until(out.until);
        }
    }
    void enable(std::uint32_t id) {
        ASSERT_EQ(call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {id}).kind,
                  RomOutcome::Kind::kReturn);
    }
};

}  // namespace nimbo::test

// A stand-in for the MCP2515 on SSI2 that answers scripted bytes, and a fixture that attaches it
// to the recording ROM fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ROM_Api.h"
#include "sim/core/spi.h"
#include "tests/fakes/rom_fake.h"

namespace nimbo::test {

using Bytes = std::vector<std::uint8_t>;

// Answers `answers[i][j]` on SO for the j-th byte of the i-th chip-select cycle; bytes and cycles
// beyond the script read 0x00. It gives up (throws) after `max_cycles` cycles, so a driver that
// never stops polling fails the test instead of hanging it.
class ScriptedSlave : public SpiSlave {
  public:
    // Starts the script over: the next chip-select cycle is answered with `answers[0]`.
    void script(std::vector<Bytes> answers) {
        answers_ = std::move(answers);
        cycle_ = 0;
        pos_ = 0;
    }

    void chip_select(bool selected) override {
        if (!selected) {
            return;
        }
        ++cycle_;
        pos_ = 0;
        if (cycle_ > max_cycles) {
            throw std::runtime_error("the driver went on selecting the chip past " +
                                     std::to_string(max_cycles) + " cycles");
        }
    }

    std::uint8_t transfer(std::uint8_t /*mosi*/) override {
        const std::size_t c = cycle_ - 1;
        const std::size_t p = pos_++;
        if (c < answers_.size() && p < answers_[c].size()) {
            return answers_[c][p];
        }
        return 0x00;
    }

    std::size_t max_cycles = 1000;

  private:
    std::vector<Bytes> answers_;
    std::size_t cycle_ = 0;
    std::size_t pos_ = 0;
};

inline std::string hex(const std::vector<Bytes>& cycles) {
    std::ostringstream os;
    for (const Bytes& c : cycles) {
        os << "[";
        for (std::size_t i = 0; i < c.size(); ++i) {
            os << (i ? " " : "") << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
               << unsigned{c[i]};
        }
        os << "]";
    }
    return os.str();
}

// The MOSI bytes of every chip-select cycle seen so far.
inline std::vector<Bytes> mosi_cycles() {
    std::vector<Bytes> out;
    for (const auto& c : fake::rom().spi_cycles()) {
        out.push_back(c.mosi);
    }
    return out;
}

// Fresh fake with the scripted chip on port A pin mask `pin` (0x08, PA3, on the CAN bridge).
class SpiScriptTest : public fake::RomFakeTest {
  protected:
    void attach(std::uint8_t pin) {
        pin_ = pin;
        fake::rom().attach_spi(&slave_, pin);
        // A driver stuck in a loop (polling a chip that is never selected, say) fails the test
        // instead of filling memory with recorded calls.
        fake::rom().on_call = [calls = std::size_t{0}](const fake::RomCall& c) mutable {
            if (++calls > kMaxCalls) {
                throw std::runtime_error("more than " + std::to_string(kMaxCalls) +
                                         " ROM calls; last " + c.name);
            }
        };
    }
    static constexpr std::size_t kMaxCalls = 200000;
    // A fresh fake and a silent chip on the same pin, for tests that loop over many calls.
    void restart() {
        fake::rom().reset();
        slave_.script({});
        attach(pin_);
    }
    void SetUp() override {
        fake::RomFakeTest::SetUp();
        attach(0x08);
    }

    // How every operation must use the link: chip select is driven only on port A through the
    // given pin, low then high, never nested; every byte goes out while the chip is selected, as a
    // put, busy polls, then a get on SSI2.
    void expect_framing(std::uint8_t pin) const {
        bool low = false;
        enum { kIdle, kPut, kBusy } step = kIdle;
        for (const fake::RomCall& c : fake::rom().calls()) {
            if (c.name == "ROM_GPIOPinWrite") {
                ASSERT_EQ(c.args,
                          (std::vector<std::uint64_t>{GPIO_PORTA_BASE, pin, low ? 0xFFu : 0x00u}))
                    << "chip select driven out of turn: " << c;
                ASSERT_EQ(step, kIdle) << "chip select changed in the middle of a byte";
                low = !low;
                continue;
            }
            ASSERT_TRUE(c.name.rfind("ROM_SSI", 0) == 0) << "unexpected call " << c;
            ASSERT_EQ(c.args.at(0), SSI2_BASE) << c;
            ASSERT_TRUE(low) << "byte exchanged while the chip is not selected: " << c;
            if (c.name == "ROM_SSIDataPut") {
                ASSERT_EQ(step, kIdle) << "second byte put before the first was taken";
                step = kPut;
            } else if (c.name == "ROM_SSIBusy") {
                ASSERT_NE(step, kIdle) << c;
                step = kBusy;
            } else if (c.name == "ROM_SSIDataGet") {
                ASSERT_EQ(step, kBusy) << "byte taken without waiting for the port to finish";
                step = kIdle;
            } else {
                FAIL() << "unexpected call " << c;
            }
        }
        EXPECT_FALSE(low) << "chip left selected";
        EXPECT_EQ(step, kIdle) << "byte left in flight";
    }

    ScriptedSlave slave_;
    std::uint8_t pin_ = 0x08;
};

}  // namespace nimbo::test

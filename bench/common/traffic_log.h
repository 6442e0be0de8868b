// Seeded random CAN traffic near full bus load as candump text, made a line at a time as a reader
// asks for it (standard, extended and remote frames, length codes 0-15 on can0), for the benches
// that replay a full bus.
#pragma once

#include <cstdint>
#include <random>
#include <streambuf>
#include <string>

#include "sim/bus/can_frame.h"
#include "sim/core/time.h"
#include "sim/formats/candump.h"

namespace nimbo::bench {

// candump text of random frames, made a line at a time as the reader asks for it. Each frame is
// stamped at the time the one before ends at 500 kbit/s with the worst bit stuffing, so the bus
// stays busy without the log running late; `overfull` stamps it at the end of the one before
// without stuffing or intermission, more than the bus carries.
class TrafficLog : public std::streambuf {
  public:
    TrafficLog(unsigned seed, bool overfull) : rng_(seed), overfull_(overfull) {}

  protected:
    int_type underflow() override {
        line_ = next_line();
        setg(line_.data(), line_.data(), line_.data() + line_.size());
        return traits_type::to_int_type(line_[0]);
    }

  private:
    std::string next_line() {
        CanFrame f;
        f.extended = rng_() % 2 == 0;
        f.remote = rng_() % 8 == 0;
        f.dlc = static_cast<std::uint8_t>(rng_() % 16);
        f.id = static_cast<std::uint32_t>(rng_()) & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        for (unsigned i = 0; i < f.data_len(); ++i) {
            f.data[i] = static_cast<std::uint8_t>(rng_());
        }
        const unsigned bits = (f.extended ? 64 : 44) + 8 * f.data_len();
        const SimTime at = time_;
        time_ += SimTime{overfull_ ? bits : bits + bits / 4 + 3} * 2 * kMicrosecond;
        return format_candump_line(at, "can0", f, CandumpLongDlc::kSuffix) + "\n";
    }

    std::mt19937 rng_;
    bool overfull_;
    SimTime time_ = 0;
    std::string line_;
};

}  // namespace nimbo::bench

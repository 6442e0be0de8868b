// The fuzzer's bytes taken as a script: small numbers, choices and strings, read front to back.
// Past the end every read gives 0, so every input is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/bus/can_frame.h"

namespace nimbo::fuzz {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }

    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | std::uint32_t{u16()} << 16; }
    bool flag() { return (u8() & 1) != 0; }

    // One of `n` choices (n > 0).
    std::size_t pick(std::size_t n) { return u8() % n; }
    template <typename T, std::size_t N>
    const T& pick(const T (&choices)[N]) {
        return choices[pick(N)];
    }

    // Up to `max` bytes, as long as the next byte says.
    std::string text(std::size_t max) {
        std::size_t n = u8() % (max + 1);
        std::string s;
        while (n-- > 0 && !empty()) {
            s.push_back(static_cast<char>(u8()));
        }
        return s;
    }

    // A CAN frame of any kind: standard or extended, data or remote, length code 0-15.
    CanFrame frame() {
        CanFrame f;
        const std::uint8_t head = u8();
        f.extended = (head & 0x10) != 0;
        f.remote = (head & 0x20) != 0;
        f.dlc = head & 0x0F;
        f.id = u32() & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        for (unsigned i = 0; i < f.data_len(); ++i) {
            f.data[i] = u8();
        }
        return f;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace nimbo::fuzz

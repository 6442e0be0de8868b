#include "sim/gdb/packet.h"

#include "sim/core/hex.h"

namespace nimbo::gdb {

std::optional<PacketEvent> PacketReader::feed(char c) {
    switch (state_) {
        case State::kIdle:
            if (c == '$') {
                state_ = State::kBody;
                body_.clear();
                overlong_ = false;
                sum_ = 0;
            } else if (c == '\x03') {
                return PacketEvent{PacketEvent::Kind::kInterrupt, {}};
            } else if (c == '+') {
                return PacketEvent{PacketEvent::Kind::kAck, {}};
            } else if (c == '-') {
                return PacketEvent{PacketEvent::Kind::kNack, {}};
            }
            return std::nullopt;
        case State::kBody:
            if (c == '#') {
                state_ = State::kCheck1;
            } else if (c == '$') {
                body_.clear();
                overlong_ = false;
                sum_ = 0;
            } else {
                // The sum wraps modulo 256 and covers the bytes as sent, escapes included. Bytes
                // past the size limit are still consumed up to the `#`, so the reader stays in
                // step with the stream.
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                if (body_.size() < kMaxPacket) {
                    body_.push_back(c);
                } else {
                    overlong_ = true;
                }
            }
            return std::nullopt;
        case State::kCheck1:
            check_ = hex_digit(c);
            state_ = State::kCheck2;
            return std::nullopt;
        case State::kCheck2: {
            const int low = hex_digit(c);
            state_ = State::kIdle;
            // Tested before the checksum, so an overlong body is reported as such even when its
            // digits are wrong.
            if (overlong_) {
                body_.clear();
                return PacketEvent{PacketEvent::Kind::kOverlong, {}};
            }
            // For the body `OK` the sum is 0x4F + 0x4B = 0x9A, so the digits `9a` give 9 * 16 + 10
            // = 154 and match. A negative value marks a character that is not a hex digit.
            if (check_ < 0 || low < 0 || check_ * 16 + low != sum_) {
                body_.clear();
                return PacketEvent{PacketEvent::Kind::kBadChecksum, {}};
            }
            PacketEvent e{PacketEvent::Kind::kPacket, std::move(body_)};
            // A moved-from string has an unspecified value, so it is emptied explicitly.
            body_.clear();
            return e;
        }
    }
    return std::nullopt;
}

std::string frame(std::string_view data) {
    std::string out = "$";
    std::uint8_t sum = 0;
    auto put = [&](char c) {
        out.push_back(c);
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    };
    for (char c : data) {
        // `*` would start a run-length repeat in a reply. The checksum counts the escaped form:
        // `#` (0x23) goes out as 0x7D 0x03 and adds 0x80 to the sum.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            put('}');
            put(static_cast<char>(c ^ 0x20));
        } else {
            put(c);
        }
    }
    out.push_back('#');
    out += hex_byte(sum);
    return out;
}

std::optional<std::vector<std::uint8_t>> unescape(std::string_view data) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
            // Steps onto the escaped byte, so the loop's own increment then moves past the pair.
            if (++i == data.size()) {
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(data[i] ^ 0x20));
        } else {
            out.push_back(static_cast<std::uint8_t>(data[i]));
        }
    }
    return out;
}

}  // namespace nimbo::gdb

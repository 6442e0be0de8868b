#include "sim/live/slcan_session.h"

#include <algorithm>

#include "sim/core/hex.h"
#include "sim/live/frame_text.h"

namespace nimbo::live {
namespace {

constexpr char kOk[] = "\r";
constexpr char kError[] = "\a";

}  // namespace

void SlcanSession::feed(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            // CR LF gives one reply, not two: the CR clears both line_ and too_long_, so the LF
            // finds nothing to answer.
            if (too_long_) {
                out += kError;
            } else if (!line_.empty()) {
                out += command(line_);
            }
            line_.clear();
            too_long_ = false;
            continue;
        }
        // The 33rd character sets the flag and the rest is discarded up to the line end, so that a
        // tail is not run as a command. The longest valid command, T with 8 data bytes, needs only
        // 1 + 8 + 1 + 16 = 26.
        if (line_.size() >= kMaxLine) {
            too_long_ = true;
            continue;
        }
        line_ += c;
    }
}

// Opening, closing and the bit rate: O, L, C, S and s.
std::string SlcanSession::channel_command(char c, std::string_view arg) {
    switch (c) {
        case 'O':
        case 'L':
            if (!arg.empty() || state_ != State::kClosed) {
                return kError;
            }
            if (!rate_set_) {
                refused_open_ = true;
                return kError;
            }
            state_ = c == 'O' ? State::kOpen : State::kListenOnly;
            return kOk;
        case 'C':
            if (!arg.empty() || state_ == State::kClosed) {
                return kError;
            }
            state_ = State::kClosed;
            return kOk;
        default:
            // The board's buses run at 500 kbit/s: only that rate can be chosen. Asking for any
            // other forgets the choice, so that the next O is refused too.
            if (state_ != State::kClosed) {
                return kError;
            }
            rate_set_ = c == 'S' && arg == "6";
            return rate_set_ ? kOk : kError;
    }
}

std::string SlcanSession::command(std::string_view line) {
    const char c = line[0];
    const std::string_view arg = line.substr(1);
    switch (c) {
        case 'O':
        case 'L':
        case 'C':
        case 'S':
        case 's':
            return channel_command(c, arg);
        case 'Z':
            if ((arg != "0" && arg != "1") || state_ != State::kClosed) {
                return kError;
            }
            timestamps_ = arg == "1";
            return kOk;
        case 'V':
            return arg.empty() ? "V0101\r" : kError;
        case 'N':
            return arg.empty() ? "NNIMB\r" : kError;
        case 'F': {
            if (!arg.empty() || state_ == State::kClosed) {
                return kError;
            }
            std::string reply =
                "F" + format_hex(overrun_ ? 0x08u : 0x00u, 2, HexCase::kUpper) + "\r";
            overrun_ = false;
            return reply;
        }
        case 't':
        case 'T':
        case 'r':
        case 'R':
            return send_frame(line);
        default:
            return kError;
    }
}

std::string SlcanSession::send_frame(std::string_view line) {
    if (state_ != State::kOpen) {
        return kError;
    }
    CanFrame f;
    f.extended = line[0] == 'T' || line[0] == 'R';
    f.remote = line[0] == 'r' || line[0] == 'R';
    const std::size_t id_len = f.extended ? 8 : 3;
    if (line.size() < 1 + id_len + 1) {
        return kError;
    }
    const auto id = parse_hex32(line.substr(1, id_len));
    if (!id || *id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) {
        return kError;
    }
    f.id = *id;
    const char dlc = line[1 + id_len];
    if (dlc < '0' || dlc > '8') {
        return kError;
    }
    f.dlc = static_cast<std::uint8_t>(dlc - '0');
    const std::string_view data = line.substr(2 + id_len);
    if (data.size() != (f.remote ? 0u : 2u * f.dlc)) {
        return kError;
    }
    for (unsigned i = 0; i < f.data_len(); ++i) {
        const auto b = parse_hex32(data.substr(std::size_t{2} * i, 2));
        if (!b) {
            return kError;
        }
        f.data[i] = static_cast<std::uint8_t>(*b);
    }
    if (!host_.send(f)) {
        overrun_ = true;
        return kError;
    }
    return f.extended ? "Z\r" : "z\r";
}

std::string SlcanSession::frame_line(const CanBusFrame& f) const {
    const HexFrame hex = hex_frame(f.frame);
    const char kind =
        f.frame.remote ? (f.frame.extended ? 'R' : 'r') : (f.frame.extended ? 'T' : 't');
    std::string s =
        kind + hex.id + static_cast<char>('0' + std::min<unsigned>(f.frame.dlc, 8)) + hex.data;
    if (timestamps_) {
        append_hex(s, static_cast<unsigned>((f.end / kMillisecond) % 60000), 4, HexCase::kUpper);
    }
    s += '\r';
    return s;
}

}  // namespace nimbo::live

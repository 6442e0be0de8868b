#include "sim/live/socketcand_session.h"

#include <cstdio>

#include "sim/core/hex.h"
#include "sim/live/frame_text.h"

namespace nimbo::live {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The words are views into `text`, which must stay unchanged while they are in use; command()
// finishes with them before feed() clears message_.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) {
            ++i;
        }
        // Trailing blanks leave i equal to start, which would otherwise add an empty word.
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

std::string error(const std::string& text) {
    return "< error " + text + " >";
}

}  // namespace

SocketcandSession::Parsed SocketcandSession::parse_send(
    const std::vector<std::string_view>& words) {
    if (words.size() < 2) {
        return {std::nullopt, "send needs an identifier and a length"};
    }
    const std::string_view id_text = words[0];
    const auto id = parse_hex32(id_text, 8);
    if (!id) {
        return {std::nullopt, "bad identifier"};
    }
    CanFrame f;
    f.extended = id_text.size() == 8;
    if (*id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) {
        return {std::nullopt, f.extended ? "extended identifier above 1FFFFFFF"
                                         : "standard identifier above 7FF"};
    }
    f.id = *id;
    const std::string_view dlc = words[1];
    if (dlc.size() != 1 || dlc[0] < '0' || dlc[0] > '8') {
        return {std::nullopt, "bad length (0 to 8)"};
    }
    f.dlc = static_cast<std::uint8_t>(dlc[0] - '0');
    if (words.size() - 2 != f.dlc) {
        return {std::nullopt, "the number of data bytes differs from the length"};
    }
    for (unsigned i = 0; i < f.dlc; ++i) {
        const auto b = parse_hex32(words[2 + i], 2);
        if (!b) {
            return {std::nullopt, "bad data byte"};
        }
        f.data[i] = static_cast<std::uint8_t>(*b);
    }
    return {f, {}};
}

std::optional<std::string> SocketcandSession::frame_message(const CanBusFrame& f) {
    if (f.frame.remote) {
        return std::nullopt;
    }
    const SimTime us = f.end / kMicrosecond;
    const HexFrame hex = hex_frame(f.frame);
    char time[48];
    // The fraction is padded to six digits: 1000042 us reads 1.000042, not 1.42. The blanks around
    // the time separate it from the identifier and the data.
    std::snprintf(time, sizeof time, " %llu.%06llu ",
                  static_cast<unsigned long long>(us / 1'000'000),
                  static_cast<unsigned long long>(us % 1'000'000));
    std::string m = "< frame " + hex.id + time + hex.data;
    m += " >";
    return m;
}

bool SocketcandSession::feed(std::string_view bytes, std::vector<std::string>& replies) {
    for (char c : bytes) {
        if (!inside_) {
            if (c == '<') {
                inside_ = true;
                garbage_ = false;
                message_.clear();
            } else if (!blank(c) && !garbage_) {
                garbage_ = true;
                replies.push_back(error("text outside a message"));
            }
            continue;
        }
        if (c == '>') {
            inside_ = false;
            if (!command(message_, replies)) {
                return false;
            }
            continue;
        }
        // `>` is tested first, so a body of exactly 256 bytes can still be closed; the 257th ends
        // the conversation.
        if (message_.size() >= kMaxMessage) {
            replies.push_back(error("message too long"));
            return false;
        }
        message_ += c;
    }
    return true;
}

bool SocketcandSession::command(std::string_view body, std::vector<std::string>& replies) {
    const std::vector<std::string_view> words = words_of(body);
    const std::string_view name = words.empty() ? std::string_view() : words[0];
    // An empty body, as in `< >`, has no first word to step over, so both iterators are the end;
    // it is answered as an unknown command.
    const std::vector<std::string_view> args(words.empty() ? words.end() : words.begin() + 1,
                                             words.end());
    if (name == "echo" && args.empty()) {
        replies.push_back("< echo >");
        return true;
    }
    if (name == "open" && args.size() == 1) {
        // A second open is refused but not fatal: the client keeps its bus and its mode.
        if (mode_ != Mode::kNoBus) {
            replies.push_back(error("a bus is open already"));
            return true;
        }
        if (!host_.open(std::string(args[0]))) {
            replies.push_back(error("could not open bus"));
            return false;
        }
        mode_ = Mode::kBcm;
        replies.push_back("< ok >");
        return true;
    }
    struct ModeWord {
        std::string_view word;
        Mode mode;
    };
    static constexpr ModeWord kModes[] = {{"rawmode", Mode::kRaw},
                                          {"bcmmode", Mode::kBcm},
                                          {"controlmode", Mode::kControl},
                                          {"isotpmode", Mode::kIsotp}};
    for (const ModeWord& m : kModes) {
        if (name == m.word && args.empty()) {
            // Only open leads out of kNoBus; after it, each mode can be reached from every other,
            // and none leads back.
            if (mode_ == Mode::kNoBus) {
                replies.push_back(error("no bus open"));
                return true;
            }
            mode_ = m.mode;
            replies.push_back("< ok >");
            return true;
        }
    }
    // A frame that is accepted gets no reply; only failures are answered, and the client stays
    // connected.
    if (name == "send" && (mode_ == Mode::kRaw || mode_ == Mode::kBcm)) {
        const Parsed p = parse_send(args);
        if (!p.frame) {
            replies.push_back(error(p.error));
        } else if (!host_.send(*p.frame)) {
            replies.push_back(error("transmit queue full"));
        }
        return true;
    }
    if (name == "send" && mode_ == Mode::kNoBus) {
        replies.push_back(error("no bus open"));
        return true;
    }
    // Known names with the wrong number of words end here too, such as `< open >`, as does send in
    // control or ISO-TP mode.
    replies.push_back(error("unknown command"));
    return true;
}

}  // namespace nimbo::live

#include "sim/formats/candump.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "sim/core/errors.h"
#include "sim/core/hex.h"
#include "sim/core/input_file.h"

namespace nimbo {
namespace {

// What is wrong with a line, before the file name and line number are put in front.
struct LineError {
    std::string what;
};

// Throws LineError, which must not escape parse_candump_line: that is where it is caught and
// becomes an InputError, so call the helpers using this only from inside its try block.
[[noreturn]] void bad(std::string what) {
    throw LineError{std::move(what)};
}

std::string quoted(std::string_view s) {
    return quote_excerpt(s);
}

// The first fields of a line (a line has at most four; the fifth is only named in the message),
// and how many there are.
struct Fields {
    std::array<std::string_view, 5> at;
    std::size_t size = 0;
    std::string_view operator[](std::size_t i) const { return at[i]; }
};

Fields split_fields(std::string_view line) {
    Fields fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            if (fields.size < fields.at.size()) {
                fields.at[fields.size] = line.substr(start, i - start);
            }
            ++fields.size;
        }
    }
    return fields;
}

// "(SECONDS.FRACTION)" with 1-12 digits of seconds and 1-6 decimals.
std::uint64_t parse_timestamp(std::string_view field) {
    // The shortest accepted form, "(0.0)", has 5 characters.
    if (field.size() < 5 || field.front() != '(' || field.back() != ')') {
        bad("bad timestamp " + quoted(field) + " (expected '(seconds.microseconds)')");
    }
    const std::string_view inside = field.substr(1, field.size() - 2);
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos) {
        bad("bad timestamp " + quoted(field) + " (expected '(seconds.microseconds)')");
    }
    const std::string_view whole = inside.substr(0, dot);
    const std::string_view frac = inside.substr(dot + 1);
    auto digits = [](std::string_view s) {
        for (char c : s) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return !s.empty();
    };
    if (!digits(whole) || !digits(frac)) {
        bad("bad timestamp " + quoted(field) + " (expected '(seconds.microseconds)')");
    }
    // Twelve digits of seconds times 1'000'000 stays below 10^18, so the sum at the end cannot
    // overflow 64 bits. More than 6 decimals are refused rather than silently cut.
    if (whole.size() > 12 || frac.size() > 6) {
        bad("timestamp " + quoted(field) +
            " out of range (at most 12 digits of seconds and 6 decimals)");
    }
    std::uint64_t us = 0;
    for (char c : whole) {
        us = us * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::uint64_t fraction = 0;
    // Missing decimals count as zeros on the right, so the result is in microseconds whatever the
    // number of digits: ".5" gives 500000 and ".000125" gives 125.
    for (std::size_t i = 0; i < 6; ++i) {
        fraction =
            fraction * 10 + (i < frac.size() ? static_cast<std::uint64_t>(frac[i] - '0') : 0);
    }
    return us * 1'000'000 + fraction;
}

// The identifier before the '#': 3 hex digits for a standard one, 8 for an extended one.
void parse_identifier(std::string_view id, std::string_view text, CanFrame& frame) {
    const std::optional<std::uint32_t> value = parse_hex32(id);
    if (!value || (id.size() != 3 && id.size() != 8)) {
        bad("bad identifier " + quoted(id));
    }
    frame.id = *value;
    frame.extended = id.size() == 8;
    if (frame.extended && (frame.id & 0x20000000) != 0) {
        bad("error frame " + quoted(text) + " is not supported");
    }
    if (frame.extended ? frame.id > 0x1FFFFFFF : frame.id > 0x7FF) {
        bad("identifier " + quoted(id) + " above " + (frame.extended ? "1FFFFFFF" : "7FF"));
    }
}

// A length code above 8, after exactly 8 bytes (or `R8`): "_9" to "_F".
std::uint8_t parse_long_dlc(std::string_view suffix) {
    if (suffix.size() != 2 || suffix[0] != '_' || hex_digit(suffix[1]) < 9) {
        bad("bad length code " + quoted(suffix) + " (expected '_9' to '_F')");
    }
    return static_cast<std::uint8_t>(hex_digit(suffix[1]));
}

// What follows "#R": nothing, or a length 0-8, then a long length code after R8.
void parse_remote(std::string_view length, CanFrame& frame) {
    frame.remote = true;
    if (length.empty()) {
        return;
    }
    if (length[0] < '0' || length[0] > '8') {
        bad("bad remote frame length " + quoted(length) + " (expected 0-8)");
    }
    frame.dlc = static_cast<std::uint8_t>(length[0] - '0');
    if (length.size() > 1) {
        if (frame.dlc != 8) {
            bad("bad remote frame length " + quoted(length) +
                " (a length code above 8 follows R8)");
        }
        frame.dlc = parse_long_dlc(length.substr(1));
    }
}

// Up to 8 bytes in hex pairs, which a single '.' may separate, then a long length code after 8.
void parse_data(std::string_view data, CanFrame& frame) {
    unsigned n = 0;
    std::size_t i = 0;
    while (i < data.size() && data[i] != '_') {
        if (data[i] == '.' && n > 0 && i + 1 < data.size() && data[i + 1] != '.' &&
            data[i + 1] != '_') {
            ++i;
            continue;
        }
        const std::optional<std::uint32_t> byte =
            i + 1 < data.size() ? parse_hex32(data.substr(i, 2)) : std::nullopt;
        if (!byte) {
            bad("bad data " + quoted(data) + " (expected hex byte pairs)");
        }
        if (n == 8) {
            bad("more than 8 data bytes in " + quoted(data));
        }
        frame.data[n++] = static_cast<std::uint8_t>(*byte);
        i += 2;
    }
    frame.dlc = static_cast<std::uint8_t>(n);
    if (i < data.size()) {
        if (n != 8) {
            bad("bad length code " + quoted(data.substr(i)) + " (only after 8 data bytes)");
        }
        frame.dlc = parse_long_dlc(data.substr(i));
    }
}

// "ID#DATA" or "ID#R[LENGTH]".
CanFrame parse_frame(std::string_view text) {
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        bad("bad frame " + quoted(text) + " (expected 'ID#DATA')");
    }
    const std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && rest.front() == '#') {
        bad("CAN FD frame " + quoted(text) + " is not supported");
    }
    CanFrame frame;
    parse_identifier(text.substr(0, hash), text, frame);
    if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
        parse_remote(rest.substr(1), frame);
    } else {
        parse_data(rest, frame);
    }
    return frame;
}

}  // namespace

std::optional<CandumpRecord> parse_candump_line(std::string_view text, std::string_view name,
                                                std::size_t line) {
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    const Fields fields = split_fields(text);
    if (fields.size == 0) {
        return std::nullopt;
    }
    try {
        if (fields.size < 3) {
            bad("expected '(seconds) interface frame', found " + quoted(text));
        }
        CandumpRecord r;
        r.line = line;
        r.time_us = parse_timestamp(fields[0]);
        r.interface = std::string(fields[1]);
        r.frame = parse_frame(fields[2]);
        if (fields.size >= 4) {
            if (fields[3] != "R" && fields[3] != "T") {
                bad("bad direction " + quoted(fields[3]) + " (expected R or T)");
            }
            r.direction = fields[3][0];
        }
        if (fields.size > 4) {
            bad("unexpected " + quoted(fields[4]) + " after the frame");
        }
        return r;
    } catch (const LineError& e) {
        throw InputError(std::string(name) + ":" + std::to_string(line) + ": " + e.what);
    }
}

// Fills text_ with the next line without its LF. False means the end was reached with nothing
// read; an empty line gives true with empty text, and a last line without LF still counts as a
// line.
bool CandumpReader::read_line() {
    text_.clear();
    std::streambuf* buf = in_.rdbuf();
    try {
        for (;;) {
            // Kept as an int so that a byte of 0xFF stays distinct from end of file.
            const int c = buf->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                if (text_.empty()) {
                    in_.setstate(std::ios::eofbit);
                    return false;
                }
                break;
            }
            if (c == '\n') {
                break;
            }
            // Tested before the byte is added: 4096 bytes, a CR included, are accepted and the
            // next one throws. The number is line_ + 1 because line_ counts only finished lines.
            if (text_.size() == kCandumpMaxLine) {
                throw InputError(name_ + ":" + std::to_string(line_ + 1) + ": line longer than " +
                                 std::to_string(kCandumpMaxLine) + " bytes, starting '" +
                                 excerpt(text_) + "' (not a candump log?)");
            }
            text_.push_back(static_cast<char>(c));
        }
    } catch (const std::ios_base::failure&) {
        in_.setstate(std::ios::badbit);  // libstdc++ reports some read errors this way
        throw InputError(name_ + ": read error after line " + std::to_string(line_));
    }
    ++line_;
    return true;
}

// Blank lines are passed over here but still counted in line_, so messages give the line number an
// editor shows.
std::optional<CandumpRecord> CandumpReader::next() {
    while (read_line()) {
        if (auto r = parse_candump_line(text_, name_, line_)) {
            return r;
        }
    }
    // Keeps a stream marked bad from looking like a normal end of the log.
    if (in_.bad()) {
        throw InputError(name_ + ": read error after line " + std::to_string(line_));
    }
    return std::nullopt;
}

std::vector<CandumpRecord> read_candump(std::istream& in, std::string_view name) {
    CandumpReader reader(in, std::string(name));
    std::vector<CandumpRecord> records;
    while (auto r = reader.next()) {
        records.push_back(std::move(*r));
    }
    return records;
}

std::vector<CandumpRecord> read_candump_file(const std::string& path) {
    const std::unique_ptr<std::istream> in = open_input_file(path, "candump log");
    return read_candump(*in, path);
}

std::string format_candump_frame(const CanFrame& frame, CandumpLongDlc long_dlc) {
    std::string out = frame.extended ? format_hex(frame.id & 0x1FFFFFFF, 8, HexCase::kUpper)
                                     : format_hex(frame.id & 0x7FF, 3, HexCase::kUpper);
    out += '#';
    const unsigned dlc = frame.dlc & 0xFu;
    if (frame.remote) {
        out += 'R';
        if (dlc > 0) {
            out += static_cast<char>('0' + (dlc > 8 ? 8 : dlc));
        }
    } else {
        for (unsigned i = 0; i < frame.data_len(); ++i) {
            append_hex(out, frame.data[i], 2, HexCase::kUpper);
        }
    }
    if (dlc > 8 && long_dlc == CandumpLongDlc::kSuffix) {
        out += '_';
        append_hex(out, dlc, 1, HexCase::kUpper);
    }
    return out;
}

std::string format_candump_line(SimTime time, std::string_view interface, const CanFrame& frame,
                                CandumpLongDlc long_dlc) {
    char stamp[48];
    // Integer division cuts off anything below a microsecond. 1000125 microseconds then split into
    // 1 and 125, printed as "(0000000001.000125)".
    const SimTime us = time / kMicrosecond;
    std::snprintf(stamp, sizeof stamp, "(%010llu.%06llu) ",
                  static_cast<unsigned long long>(us / 1'000'000),
                  static_cast<unsigned long long>(us % 1'000'000));
    std::string line = stamp;
    line += interface;
    line += ' ';
    line += format_candump_frame(frame, long_dlc);
    return line;
}

CandumpWriter::CandumpWriter(std::ostream& out, std::string interface, CandumpLongDlc long_dlc)
    : out_(out), interface_(std::move(interface)), long_dlc_(long_dlc) {
    if (interface_.empty()) {
        throw std::invalid_argument("a candump interface name must not be empty");
    }
    // A blank in the name would split it into two fields when the line is read back, and the frame
    // would no longer be the third.
    for (char c : interface_) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
            throw std::invalid_argument("bad candump interface name '" + interface_ + "'");
        }
    }
}

void CandumpWriter::write(const CanFrame& frame, SimTime time) {
    out_ << format_candump_line(time, interface_, frame, long_dlc_) << '\n';
    ++lines_;
}

SimTime candump_replay_time(const CandumpRecord& r, std::uint64_t first_us, std::uint64_t last_us,
                            SimTime first_at, std::string_view name) {
    const auto where = [&] { return std::string(name) + ":" + std::to_string(r.line) + ": "; };
    if (r.time_us < last_us) {
        throw InputError(where() + "timestamp earlier than the frame before");
    }
    const std::uint64_t limit_us = (std::numeric_limits<SimTime>::max() - first_at) / kMicrosecond;
    if (r.time_us - first_us > limit_us) {
        throw InputError(where() + "frame too far after the first one to replay");
    }
    return first_at + (r.time_us - first_us) * kMicrosecond;
}

CandumpReplay::CandumpReplay(std::istream& in, std::string name, SimTime first_at)
    : reader_(in, std::move(name)), first_at_(first_at) {}

// reader_ refers to *owned_, so owned_ must be declared before reader_ in the class: members are
// initialized in declaration order and destroyed in reverse.
CandumpReplay::CandumpReplay(std::unique_ptr<std::istream> in, std::string name, SimTime first_at)
    : owned_(std::move(in)), reader_(*owned_, std::move(name)), first_at_(first_at) {}

std::unique_ptr<CandumpReplay> CandumpReplay::open(const std::string& path, SimTime first_at) {
    if (path == "-") {
        return std::make_unique<CandumpReplay>(std::cin, "standard input", first_at);
    }
    return std::make_unique<CandumpReplay>(open_input_file(path, "candump log"), path, first_at);
}

std::optional<TimedFrame> CandumpReplay::next() {
    std::optional<CandumpRecord> r = reader_.next();
    if (!r) {
        return std::nullopt;
    }
    // The first record serves as its own predecessor, so it passes the order check with a gap of 0
    // and lands exactly on first_at_. With a first stamp of 1700000000.123456, one of
    // 1700000000.123956 comes 500 microseconds later.
    if (!first_us_) {
        first_us_ = r->time_us;
        last_us_ = r->time_us;
    }
    TimedFrame f;
    f.at = candump_replay_time(*r, *first_us_, last_us_, first_at_, reader_.name());
    last_us_ = r->time_us;
    f.interface = std::move(r->interface);
    f.frame = r->frame;
    f.origin = reader_.name() + ":" + std::to_string(r->line);
    return f;
}

// Copies out of records_ instead of moving, because the next call still needs the previous
// record's timestamp and every call needs the first one's.
std::optional<TimedFrame> CandumpRecordReplay::next() {
    if (next_ == records_.size()) {
        return std::nullopt;
    }
    const CandumpRecord& r = records_[next_];
    TimedFrame f;
    f.at =
        candump_replay_time(r, records_.front().time_us,
                            next_ > 0 ? records_[next_ - 1].time_us : r.time_us, first_at_, name_);
    f.interface = r.interface;
    f.frame = r.frame;
    f.origin = name_ + ":" + std::to_string(r.line);
    // Reached only if the time was accepted; after an InputError the same record is tried again on
    // the next call.
    ++next_;
    return f;
}

}  // namespace nimbo

// candump log files (can-utils `candump -l` / `-L`): reading them for replay, writing the frames
// the bus carries.
//
// A line is `(SECONDS.MICROSECONDS) INTERFACE FRAME [R|T]`, e.g. `(1700000000.123456) can0
// 123#DEADBEEF`. FRAME is an identifier of exactly 3 hex digits (standard, up to 7FF) or exactly
// 8 (extended, up to 1FFFFFFF), `#`, then the data as 0-8 hex byte pairs (a `.` may stand between
// two bytes), or `R` with an optional length 0-8 for a remote frame. A length code of 9-15 with 8
// data bytes is written `123#1122334455667788_E` (`123#R8_E` for a remote frame).
//
// Reading: blank lines are skipped; any other line that is not such a frame is an InputError
// naming the file, the line and what is wrong ("frames.log:7: bad identifier 'XYZ'"). CAN FD
// frames (`##`) and error frames (identifier flag 0x20000000) are refused by name. The timestamp
// may have 1 to 6 decimals. A line ends at LF (a CR before it is dropped) and may be at most
// kCandumpMaxLine bytes long: a file with CR-only line ends, or none, is refused at its first
// line rather than read whole. Messages quote at most a short prefix of the offending text, with
// control bytes escaped, whatever the file holds.
//
// Writing: timestamps are simulated time since reset, 10 digits before the point as candump writes
// them and exactly 6 after (time cut down to the microsecond): `(0000000001.000125) can0
// 0A0#4E6174697665`. No direction field. A frame with a length code of 9-15 is written by default
// as a plain frame with its 8 data bytes (`123#1122334455667788`, and a remote one as `R8`):
// python-can 4.1, Debian's, refuses the `_E` suffix, and the bytes on the bus are the same; only
// the length code's value above 8 is lost. CandumpLongDlc::kSuffix writes the suffix instead, for
// tools of can-utils 2021 and later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_frame.h"
#include "sim/bus/frame_feed.h"
#include "sim/core/time.h"

namespace nimbo {

struct CandumpRecord {
    std::uint64_t time_us = 0;  // the timestamp as written, in microseconds
    std::string interface;
    CanFrame frame;
    char direction = 0;    // 'R' or 'T' from the optional fourth field; 0 without it
    std::size_t line = 0;  // line number in its file, from 1
    bool operator==(const CandumpRecord&) const = default;
};

// A candump line is under 100 bytes; anything much longer is not a candump log.
constexpr std::size_t kCandumpMaxLine = 4096;

// One line; nullopt for a blank one. `name` and `line` only go into the error message.
std::optional<CandumpRecord> parse_candump_line(std::string_view text, std::string_view name,
                                                std::size_t line);

// Reads a log one record at a time: a line is read only when the next record is asked for, so a
// log of any length costs the memory of one line.
class CandumpReader {
  public:
    // `in` must outlive the reader; `name` goes into messages.
    CandumpReader(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {}

    // The next record; nullopt at the end of the log. InputError naming the file and the line
    // for a bad or overlong line and for a read error.
    std::optional<CandumpRecord> next();

    const std::string& name() const { return name_; }

  private:
    bool read_line();

    std::istream& in_;
    std::string name_;
    std::string text_;
    std::size_t line_ = 0;
};

// The whole log at once (for tests and small logs; a replay streams it with CandumpReplay).
std::vector<CandumpRecord> read_candump(std::istream& in, std::string_view name);
// The file at `path` (a missing file or a directory is an InputError too); messages name it as
// given.
std::vector<CandumpRecord> read_candump_file(const std::string& path);

// Replay timing shared by the sources below: the time of `r` given the first record's and the one
// before's timestamps. InputError naming `name` and the line for a timestamp earlier than the one
// before and for one too far after the first to fall inside SimTime.
SimTime candump_replay_time(const CandumpRecord& r, std::uint64_t first_us, std::uint64_t last_us,
                            SimTime first_at, std::string_view name);

// A log replayed as a TimedFrameSource: the first record at `first_at`, each later one keeping
// its gap to the first (a log's timestamps are usually wall-clock seconds, so only their
// differences count), on the bus its interface names. Read as the feed pulls it. InputError
// naming the file and the line for a bad line, a timestamp earlier than the line before, and a
// frame too far after the first to fall inside SimTime.
class CandumpReplay final : public TimedFrameSource {
  public:
    // Reads `in`, which must outlive the replay (standard input, say).
    CandumpReplay(std::istream& in, std::string name, SimTime first_at);
    // Reads and owns `in`.
    CandumpReplay(std::unique_ptr<std::istream> in, std::string name, SimTime first_at);
    // Opens the file at `path`, or standard input for "-" (named "standard input" in messages);
    // InputError for a file that is missing, a directory or unreadable.
    static std::unique_ptr<CandumpReplay> open(const std::string& path, SimTime first_at);

    std::optional<TimedFrame> next() override;

  private:
    std::unique_ptr<std::istream> owned_;
    CandumpReader reader_;
    SimTime first_at_;
    std::optional<std::uint64_t> first_us_;
    std::uint64_t last_us_ = 0;
};

// Records already read (a small log held in memory), replayed with the timing of CandumpReplay.
class CandumpRecordReplay final : public TimedFrameSource {
  public:
    CandumpRecordReplay(std::vector<CandumpRecord> records, std::string name, SimTime first_at)
        : records_(std::move(records)), name_(std::move(name)), first_at_(first_at) {}

    std::optional<TimedFrame> next() override;

  private:
    std::vector<CandumpRecord> records_;
    std::string name_;
    SimTime first_at_;
    std::size_t next_ = 0;
};

enum class CandumpLongDlc {
    kPlain,   // length code 9-15 written as 8: every reader takes it
    kSuffix,  // `_E` after the data (`R8_E` remote): exact, for can-utils 2021 and later
};

// "123#1122", "1F334455#R3".
std::string format_candump_frame(const CanFrame& frame, CandumpLongDlc long_dlc);
// "(0000000001.000125) can0 0A0#4E6174697665" (no line feed).
std::string format_candump_line(SimTime time, std::string_view interface, const CanFrame& frame,
                                CandumpLongDlc long_dlc = CandumpLongDlc::kPlain);

// Writes one line per frame; add it as a frame observer of the bus.
class CandumpWriter {
  public:
    // `interface` must be a non-empty word (std::invalid_argument otherwise).
    explicit CandumpWriter(std::ostream& out, std::string interface = "can0",
                           CandumpLongDlc long_dlc = CandumpLongDlc::kPlain);

    void write(const CanFrame& frame, SimTime time);
    // A completed bus frame, at the end of its end of frame.
    void write(const CanBusFrame& frame) { write(frame.frame, frame.end); }
    std::size_t lines() const { return lines_; }

  private:
    std::ostream& out_;
    std::string interface_;
    CandumpLongDlc long_dlc_;
    std::size_t lines_ = 0;
};

}  // namespace nimbo

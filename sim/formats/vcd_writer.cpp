/*
 * Turns level changes of 1-bit wires into VCD text, written to the stream as they come in. The
 * constructor writes the header and the levels at time 0, after which change() compares each new
 * level with levels_ so that only real transitions appear. change() and finish() keep time from
 * running backwards by means of last_ns_.
 */
#include "sim/formats/vcd_writer.h"

#include <algorithm>
#include <stdexcept>

namespace nimbo {

VcdWriter::VcdWriter(std::ostream& out, const std::vector<std::string>& wires,
                     const std::vector<bool>& initial, const std::string& scope)
    : out_(out), levels_(initial) {
    if (wires.empty() || wires.size() > kMaxWires) {
        throw std::invalid_argument("a VCD trace needs 1 to 64 wires");
    }
    if (initial.size() != wires.size()) {
        throw std::invalid_argument("a VCD trace needs one initial value per wire");
    }
    out_ << "$version nimbo-sim $end\n$timescale 1ns $end\n$scope module " << scope << " $end\n";
    for (std::size_t i = 0; i < wires.size(); ++i) {
        out_ << "$var wire 1 " << id(i) << ' ' << wires[i] << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < wires.size(); ++i) {
        out_ << (levels_[i] ? '1' : '0') << id(i) << '\n';
    }
    out_ << "$end\n";
    stamped_ = true;
}

void VcdWriter::change(std::size_t wire, bool level, SimTime t) {
    if (finished_ || wire >= levels_.size() || levels_[wire] == level) {
        return;
    }
    levels_[wire] = level;
    // An earlier time is raised to the last stamp: 5999 ps gives 5, or 7 if #7 is already written.
    // Changes in the same nanosecond share one time line.
    const std::uint64_t ns = std::max<std::uint64_t>(t / kNanosecond, last_ns_);
    if (!stamped_ || ns != last_ns_) {
        out_ << '#' << ns << '\n';
        last_ns_ = ns;
        stamped_ = true;
    }
    out_ << (level ? '1' : '0') << id(wire) << '\n';
    ++changes_;
}

void VcdWriter::finish(SimTime end) {
    if (finished_) {
        return;
    }
    finished_ = true;
    out_ << '#' << std::max<std::uint64_t>(end / kNanosecond, last_ns_) << '\n';
    out_.flush();
}

}  // namespace nimbo

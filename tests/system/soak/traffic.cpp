#include "tests/system/soak/traffic.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include "sim/bus/can_bits.h"
#include "sim/bus/can_bus.h"
#include "sim/formats/candump.h"

namespace nimbo::soak {

TrafficGenerator::TrafficGenerator(std::uint64_t seed, double load, double bit_rate)
    : state_(seed), load_(load), bit_rate_(bit_rate) {
    // Written as a negated range test so that NaN is refused too; a load of 0 would make spacing()
    // divide by zero.
    if (!(load > 0 && load <= 1)) {
        throw std::invalid_argument("bus load " + std::to_string(load * 100) +
                                    " % is outside 0-100 %");
    }
}

std::uint64_t TrafficGenerator::random() {
    // SplitMix64 (Steele, Lea, Flood 2014).
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

CanFrame TrafficGenerator::next() {
    // One draw fills several fields from separate bits: low bits 0001011 give an extended data
    // frame with length code 1, and the upper 32 bits give the identifier.
    const std::uint64_t kind = random();
    CanFrame f;
    f.extended = (kind & 1u) != 0;
    f.remote = ((kind >> 1) & 3u) == 0;
    f.dlc = static_cast<std::uint8_t>((kind >> 3) & 15u);
    f.id = static_cast<std::uint32_t>(kind >> 32) & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
    // Drawn even for a frame without data, so each frame uses exactly two draws.
    const std::uint64_t bytes = random();
    for (unsigned i = 0; i < f.data_len(); ++i) {
        f.data[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
    }
    return f;
}

SimTime TrafficGenerator::spacing(unsigned bits) const {
    return static_cast<SimTime>(static_cast<double>(CanBus::bit_time(bits, bit_rate_)) / load_);
}

TrafficFeeder::TrafficFeeder(EventQueue& queue, CanExternalNode& node, TrafficGenerator generator,
                             SimTime start)
    : queue_(queue), node_(node), generator_(generator), bit_rate_(node.bit_rate()) {
    node_.on_sent([this](const CanFrame& f, SimTime end) { sent_one(f, end); });
    send_when(start, generator_.next());
}

void TrafficFeeder::send_when(SimTime due, const CanFrame& frame) {
    if (due <= queue_.now()) {
        node_.send(frame);
        return;
    }
    due_frame_ = frame;
    due_.arm_at(due);
}

void TrafficFeeder::sent_one(const CanFrame& frame, SimTime end) {
    ++sent_;
    const CanFrameLayout layout = can_frame_layout(frame);
    busy_ += CanBus::bit_time(layout.total, bit_rate_);
    const SimTime start = end - CanBus::bit_time(layout.eof_end, bit_rate_);
    const SimTime idle = end + CanBus::bit_time(kCanIntermissionBits, bit_rate_);
    const SimTime due = start + generator_.spacing(layout.total);
    const CanFrame next = generator_.next();
    // Due by the time the bus is idle: queued now, so it takes part in the next arbitration.
    if (due <= idle) {
        node_.send(next);
    } else {
        send_when(due, next);
    }
}

std::uint64_t bus_seed(std::uint64_t seed, unsigned index) {
    // Doubling leaves the low bit for the index: seed 7 gives 14 and 15, seed 8 gives 16 and 17,
    // so neighbouring seeds share no stream.
    return seed * 2 + index;
}

void write_traffic(std::ostream& out, std::uint64_t seed, double load, SimTime duration,
                   bool split) {
    struct Stream {
        const char* interface;
        TrafficGenerator generator;
        SimTime at = 0;
        CanFrame frame;
    };
    std::vector<Stream> streams;
    for (unsigned bus = 0; bus < (split ? 2u : 1u); ++bus) {
        TrafficGenerator generator(bus_seed(seed, bus), load);
        const CanFrame first = generator.next();
        streams.push_back({bus == 0 ? "can0" : "can1", generator, 0, first});
    }
    for (;;) {
        Stream* first = &streams.front();
        for (Stream& s : streams) {
            if (s.at < first->at) {
                first = &s;
            }
        }
        if (first->at >= duration) {
            return;
        }
        out << format_candump_line(first->at, first->interface, first->frame,
                                   CandumpLongDlc::kSuffix)
            << '\n';
        first->at += first->generator.spacing(can_frame_bit_length(first->frame));
        first->frame = first->generator.next();
    }
}

}  // namespace nimbo::soak

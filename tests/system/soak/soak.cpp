#include "tests/system/soak/soak.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>

#include "sim/bus/can_bits.h"

namespace nimbo::soak {

// The first two fields of statm are total and resident size in pages: 2560 resident pages of 4096
// bytes give 10240 KiB. If the file cannot be read, the result is 0.
std::uint64_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Linux gives ru_maxrss in KiB, so both values share a unit. Taking the larger keeps the peak from
// being printed below the current size.
std::uint64_t peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss leaves out pages that the resident count of statm includes.
    return std::max(static_cast<std::uint64_t>(usage.ru_maxrss), resident_kib());
}

SoakRun::SoakRun(const SoakConfig& config)
    : config_(config),
      board_(config.image, EngineChoice{config.engine}),
      can_(board_.add_part<CanHalf>(CanHalfConfig{config.buses})),
      checker_(board_, can_) {
    const std::vector<CanBus*> buses = can_.buses();
    busy_.assign(buses.size(), 0);
    for (unsigned i = 0; i < buses.size(); ++i) {
        feeders_.push_back(std::make_unique<TrafficFeeder>(
            board_.queue(), *can_.external_node(*buses[i]),
            TrafficGenerator(bus_seed(config.seed, i), config.load), config.traffic_start));
        buses[i]->add_frame_observer([this, i](const CanBusFrame& f) {
            busy_[i] += f.end - f.start +
                        CanBus::bit_time(kCanIntermissionBits, CanHalf::kExternalNodeBitRate);
        });
    }
}

// Divides by the time since the traffic started, not since reset: 1.475 s busy in a 3 s run with a
// 50 ms start is 0.5. Up to the start the load is 0, which also avoids dividing by zero.
std::vector<double> SoakRun::bus_load() const {
    std::vector<double> load;
    const SimTime now = board_.now();
    for (SimTime busy : busy_) {
        load.push_back(now > config_.traffic_start
                           ? static_cast<double>(busy) /
                                 static_cast<double>(now - config_.traffic_start)
                           : 0.0);
    }
    return load;
}

void SoakRun::progress_line(std::ostream& out) {
    char buf[200];
    const double sim = to_seconds(board_.now());
    std::snprintf(buf, sizeof buf,
                  "%10.1f s simulated  %9.1f s host  %6.3f host s per s  reports %llu + %llu  "
                  "failures %llu  memory %llu KiB\n",
                  sim, host_seconds_, sim > 0 ? host_seconds_ / sim : 0.0,
                  static_cast<unsigned long long>(checker_.reports(BridgeChecker::kCan0)),
                  static_cast<unsigned long long>(checker_.reports(BridgeChecker::kMcp2515)),
                  static_cast<unsigned long long>(checker_.failures()),
                  static_cast<unsigned long long>(resident_kib()));
    out << buf << std::flush;
}

// With a duration of 25 s and progress every 10 s the board stops at 10, 20 and 25 s. Without
// progress lines it runs in a single step. Any stop other than kTime ends the loop early.
void SoakRun::run(std::ostream* progress) {
    const auto t0 = std::chrono::steady_clock::now();
    Cpu::Stop stop = Cpu::Stop::kTime;
    const SimTime step = config_.progress > 0 && progress ? config_.progress : config_.duration;
    while (board_.now() < config_.duration && stop == Cpu::Stop::kTime) {
        const SimTime to = std::min(config_.duration, board_.now() + step);
        stop = board_.run_until(to);
        // Updated before the progress line, which prints it.
        host_seconds_ =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (progress && config_.progress > 0) {
            progress_line(*progress);
        }
    }
    // Gets the reason for the last stop, so that a halt is counted as a failure.
    checker_.finish(stop);
}

void SoakRun::print(std::ostream& out) const {
    const BoardStats s = board_.stats();
    const double sim = to_seconds(s.sim_time);
    char buf[160];
    out << "soak of " << config_.image << "\n";
    std::snprintf(buf, sizeof buf, "  run                   %.3f s simulated, %s bus, seed %llu, ",
                  sim, config_.buses == CanBusLayout::kShared ? "shared" : "split",
                  static_cast<unsigned long long>(config_.seed));
    out << buf;
    out << "load " << config_.load * 100 << " % asked, measured";
    for (double l : bus_load()) {
        std::snprintf(buf, sizeof buf, " %.1f %%", l * 100);
        out << buf;
    }
    out << "\n";
    checker_.print(out);
    std::snprintf(buf, sizeof buf, "  stack high-water      %u of %u bytes\n", s.stack_high_water,
                  s.stack_size);
    out << buf;
    std::snprintf(buf, sizeof buf, "  host                  %.1f s, %.3f host s per simulated s\n",
                  host_seconds_, sim > 0 ? host_seconds_ / sim : 0.0);
    out << buf;
    out << "  memory                " << resident_kib() << " KiB resident at the end, peak "
        << peak_resident_kib() << " KiB\n";
    out << (passed() ? "PASS" : "FAIL") << "\n";
}

}  // namespace nimbo::soak

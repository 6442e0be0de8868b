// The GDB server's commands on the real debug board: arbitrary packets from a peer reach the
// run's timeline of the pin toggle image (registers, memory, flash, breakpoints and watchpoints,
// runs forwards and backwards, monitor commands). Every packet gets a reply that fits the packet
// size and nothing escapes; every run is bounded by the run's short time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sim/cpu/elf_image.h"
#include "sim/gdb/packet.h"
#include "sim/gdb/session.h"
#include "sim/gdb/timeline_target.h"
#include "tests/support/plain_builder.h"

namespace {

using namespace nimbo;

// Long enough for the start-up and the first ticks, short enough for many runs per second.
constexpr SimTime kRunTime = 3 * kMillisecond;

const ElfImage& image() {
    static const std::unique_ptr<ElfImage> loaded = [] {
        try {
            return std::make_unique<ElfImage>(ElfImage::load_file(PIN_TOGGLE_IMAGE));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "gdb_board fuzz: build the arm preset first: %s\n", e.what());
            std::exit(1);
        }
    }();
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    test_support::PlainBuilder builder(image());
    run::Timeline timeline(builder, kRunTime);
    gdb::TimelineTarget target(timeline);
    gdb::Session session(target);
    gdb::PacketReader reader;
    for (std::size_t i = 0; i < size; ++i) {
        const auto event = reader.feed(static_cast<char>(data[i]));
        if (!event || event->kind != gdb::PacketEvent::Kind::kPacket) {
            continue;
        }
        const gdb::Session::Output out = session.handle(event->data);
        for (const auto& reply : out.replies) {
            if (gdb::frame(reply).size() > 2 * gdb::kMaxPacket + 4) {
                std::abort();  // a reply GDB could not take
            }
        }
        if (out.kill || out.detach) {
            return 0;
        }
        if (out.resume) {
            (void)session.stop_reply(target.resume(*out.resume, [] { return false; }));
        }
    }
    return 0;
}

// Bytes typed at the slcan adapter, in pieces whose sizes come from the input: nothing may escape
// or crash; every reply is CR-terminated or a BEL; a frame put on the bus is in range; the frame
// lines the adapter writes (timestamp taken off) parse back to the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/live/slcan_session.h"

namespace {

struct Host : nimbo::live::SlcanSession::Host {
    bool send(const nimbo::CanFrame& f) override {
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu) || f.dlc > 8) {
            std::abort();
        }
        last = f;
        return ++sent % 5 != 0;
    }
    unsigned sent = 0;
    nimbo::CanFrame last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Host host;
    nimbo::live::SlcanSession session(host);
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string out;
        const unsigned before = host.sent;
        session.feed(bytes.substr(at, piece), out);
        for (char c : out) {
            if (c != '\r' && c != '\a' && (c < '0' || c > 'z')) {
                std::abort();
            }
        }
        if (host.sent != before && session.open()) {
            // What the adapter would write for that frame, typed back in, gives the same frame.
            const nimbo::CanBusFrame f{host.last, 0, 0, 0};
            std::string line = session.frame_line(f);
            // Without its CR and, with Z1, its 4-digit timestamp.
            line.resize((host.last.extended ? 10 : 5) + 2 * host.last.data_len());
            Host again;
            nimbo::live::SlcanSession echo(again);
            std::string ignored;
            echo.feed("S6\rO\r" + line + "\r", ignored);
            if (again.sent != 1 || !(again.last == host.last)) {
                std::abort();
            }
        }
    }
    return 0;
}

// A socketcand client's bytes, fed to one conversation in pieces whose sizes come from the input:
// nothing may escape or crash; every reply is one well-formed message; a frame put on the bus has
// an identifier and a length in range; the conversation ends only when the protocol says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/live/socketcand_session.h"

namespace {

struct Host : nimbo::live::SocketcandSession::Host {
    bool open(const std::string& channel) override { return channel == "can0"; }
    bool send(const nimbo::CanFrame& f) override {
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu) || f.dlc > 8 || f.remote) {
            std::abort();
        }
        return ++sent % 7 != 0;  // now and then a full transmit queue
    }
    unsigned sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Host host;
    nimbo::live::SocketcandSession session(host);
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> replies;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const bool keep = session.feed(bytes.substr(at, piece), replies);
        for (const std::string& r : replies) {
            if (r.size() < 4 || r.substr(0, 2) != "< " || r.substr(r.size() - 2) != " >" ||
                r.find('>') != r.size() - 1) {
                std::abort();
            }
        }
        if (!keep) {
            const std::string& last = replies.back();
            if (last != "< error could not open bus >" && last != "< error message too long >") {
                std::abort();
            }
            break;
        }
        replies.clear();
    }
    return 0;
}

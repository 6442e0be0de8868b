// The GDB server's packet decoder and command dispatcher on arbitrary bytes from a peer: every
// packet gets a reply that fits the packet size, nothing escapes, nothing grows without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "sim/gdb/description.h"
#include "sim/gdb/packet.h"
#include "sim/gdb/session.h"

namespace {

using namespace nimbo::gdb;

// A target of 64 KiB of memory at 0x20000000 and the described registers.
class MemoryTarget final : public DebugTarget {
  public:
    // A described register that was never written reads as 0. Unknown numbers are turned away
    // before the map is touched, so packets cannot make it grow without bound.
    std::optional<std::uint64_t> read_register(unsigned regno) override {
        if (find_register(regno) == nullptr) {
            return std::nullopt;
        }
        return regs_[regno];
    }
    bool write_register(unsigned regno, std::uint64_t value) override {
        if (find_register(regno) == nullptr) {
            return false;
        }
        regs_[regno] = value;
        return true;
    }
    // Stops at the first address outside memory, so a read may come back short: 8 bytes at
    // 0x2000FFFE give 2, and a start outside gives none.
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t size) override {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < size && inside(address + i); ++i) {
            out.push_back(ram_[address + i - kBase]);
        }
        return out;
    }
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override {
        // Both ends are checked before the first byte is stored, so a refused write changes
        // nothing.
        if (!inside(address) || !inside(address + bytes.size() - 1)) {
            return false;
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            ram_[address + i - kBase] = bytes[i];
        }
        return true;
    }
    // Flash requests store nothing; the size limit lets the input reach both the accepted and the
    // refused reply.
    bool flash_erase(std::uint32_t, std::uint32_t size) override { return size < 0x40000; }
    bool flash_write(std::uint32_t, const std::vector<std::uint8_t>& bytes) override {
        return bytes.size() < 0x40000;
    }
    bool insert_point(PointKind, std::uint32_t, std::uint32_t) override { return true; }
    bool remove_point(PointKind, std::uint32_t, std::uint32_t) override { return true; }
    // Returns at once with a default stop, so a resume packet cannot hold up the run.
    StopInfo resume(ResumeKind, const std::function<bool()>& interrupted) override {
        (void)interrupted();
        return StopInfo{};
    }
    std::optional<std::string> monitor(std::string_view command) override {
        if (command == "time") {
            return std::string(3000, 't');  // longer than one O packet
        }
        return std::nullopt;
    }

  private:
    static constexpr std::uint32_t kBase = 0x20000000;
    // Takes 64 bits so that an address plus an offset past 0xFFFFFFFF is not cut back to a low
    // address.
    static bool inside(std::uint64_t a) { return a >= kBase && a < kBase + 0x10000; }
    std::map<unsigned, std::uint64_t> regs_;
    std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(0x10000);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Target and session are new for each input but last through all its packets, so later packets
    // act on state left by earlier ones.
    MemoryTarget target;
    Session session(target);
    PacketReader reader;
    for (std::size_t i = 0; i < size; ++i) {
        const auto event = reader.feed(static_cast<char>(data[i]));
        if (!event || event->kind != PacketEvent::Kind::kPacket) {
            continue;
        }
        if (event->data.size() > kMaxPacket) {
            std::abort();  // the reader's bound
        }
        const Session::Output out = session.handle(event->data);
        for (const auto& reply : out.replies) {
            // The worst case has every byte escaped into two, plus four for the dollar sign, the
            // hash and two checksum digits.
            if (frame(reply).size() > 2 * kMaxPacket + 4) {
                std::abort();  // a reply GDB could not take
            }
        }
        // The session only asks for a resume; the caller runs the target and passes the stop back
        // to get its reply.
        if (out.resume) {
            (void)session.stop_reply(target.resume(*out.resume, [] { return false; }));
        }
    }
    return 0;
}

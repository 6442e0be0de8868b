// The command side of the GDB remote protocol: one packet body in, the replies out, against a
// DebugTarget. Resuming is handed back to the caller (the server), which runs the target while it
// watches the connection, then asks for the stop reply.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/gdb/target.h"

namespace nimbo::gdb {

// Error replies.
inline constexpr const char* kErrMemory = "E01";     // no such memory, or not writable
inline constexpr const char* kErrMalformed = "E02";  // a packet we cannot parse, or too long
inline constexpr const char* kErrRegister = "E03";   // no such register
inline constexpr const char* kErrState = "E04";      // not possible now (e.g. after the run ended)

class Session {
  public:
    explicit Session(DebugTarget& target) : target_(target) {}

    struct Output {
        std::vector<std::string> replies;  // packet bodies, in order
        std::optional<ResumeKind> resume;  // run the target, then send stop_reply()
        bool run_on = false;  // after the replies: the board runs until the next packet
        bool detach = false;  // after the replies: let the board run on alone
        bool kill = false;    // end the run now
    };
    Output handle(std::string_view packet);

    // The stop reply for `stop`, remembered for `?`.
    std::string stop_reply(const StopInfo& stop);
    // Both sides dropped the `+`/`-` acknowledgements (QStartNoAckMode).
    bool no_ack() const { return no_ack_; }
    // The program exited (a W reply was sent): nothing can resume any more.
    bool exited() const { return exited_; }
    // GDB asked for extended-remote (`!`): `kill` leaves the server up for a `run`.
    bool extended() const { return extended_; }

  private:
    std::optional<Output> command(std::string_view packet);
    Output query(std::string_view packet);
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(std::string_view args, bool insert);
    std::string xfer(std::string_view args);
    Output monitor(std::string_view hex);
    std::string flash(std::string_view packet);
    Output resume_packet(std::string_view packet);

    DebugTarget& target_;
    std::string last_stop_ = "T05thread:01;";
    std::set<std::uint32_t> hw_breaks_;  // Z1 addresses: their stops say hwbreak
    bool no_ack_ = false;
    bool exited_ = false;
    bool extended_ = false;
};

}  // namespace nimbo::gdb

// One socketcand client's conversation, without the socket: bytes in, replies and actions out.
// The server (socketcand_server.h) owns the socket; the fuzz target drives this class alone.
//
// The protocol (ASCII over TCP, every message `< ... >`):
// - the server greets `< hi >`; `< open CHANNEL >` opens a bus and answers `< ok >` (BCM mode), or
//   `< error could not open bus >` and the client is disconnected;
// - `< rawmode >`, `< bcmmode >`, `< controlmode >`, `< isotpmode >` switch modes, each `< ok >`;
//   only raw mode forwards the bus's frames, as `< frame ID SECS.USECS DATA >` (identifier 3 hex
//   digits, or 8 when extended; data bytes run together in hex; remote frames are not forwarded);
// - `< send ID DLC B0 B1 ... >` (raw or BCM mode) puts a frame on the bus: ID in hex, extended
//   when written with exactly 8 characters; DLC decimal 0-8; DLC bytes of 1-2 hex digits each;
// - `< echo >` is echoed in every state.
// Errors are `< error ... >` replies and the client stays connected, except for the two that end
// the conversation: a bus that cannot be opened, and a message longer than kMaxMessage (its end
// cannot be found safely). Text outside `< >` other than blanks is answered once per stretch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_frame.h"

namespace nimbo::live {

class SocketcandSession {
  public:
    static constexpr std::size_t kMaxMessage = 256;  // bytes between '<' and '>'

    enum class Mode { kNoBus, kBcm, kRaw, kControl, kIsotp };

    // What the conversation asks of the server.
    class Host {
      public:
        virtual ~Host() = default;
        // Opens bus `channel` for this client; false when there is no such bus.
        virtual bool open(const std::string& channel) = 0;
        // Puts a frame on the open bus; false when it cannot be queued.
        virtual bool send(const CanFrame& frame) = 0;
    };

    explicit SocketcandSession(Host& host) : host_(host) {}

    // The greeting, to be sent first.
    static std::string greeting() { return "< hi >"; }

    // Bytes from the client. Replies go to `replies`, one message each. Returns false when the
    // client is to be disconnected (after its replies are sent).
    bool feed(std::string_view bytes, std::vector<std::string>& replies);

    Mode mode() const { return mode_; }
    // The message for a frame on the bus, for a client in raw mode; none for a remote frame.
    static std::optional<std::string> frame_message(const CanBusFrame& f);

    // `< send ... >`'s words after "send": the frame, or the error message.
    struct Parsed {
        std::optional<CanFrame> frame;
        std::string error;
    };
    static Parsed parse_send(const std::vector<std::string_view>& words);

  private:
    bool command(std::string_view body, std::vector<std::string>& replies);

    Host& host_;
    Mode mode_ = Mode::kNoBus;
    bool inside_ = false;   // between '<' and '>'
    bool garbage_ = false;  // in a stretch of text outside a message, already answered
    std::string message_;   // the message so far, without '<'
};

}  // namespace nimbo::live

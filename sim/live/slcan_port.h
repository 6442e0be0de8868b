// The board's bus as a USB-CAN adapter speaking slcan on a pseudo-terminal (python-can's `slcan`
// interface, slcand, any terminal program). See slcan_session.h for the protocol. At most
// kQueueBytes of replies and frames wait for a reader; beyond that the oldest frame lines are
// dropped, counted, and flagged in the next F reply. The first time the channel is refused for want
// of the buses' bit rate, a notice says so (a client such as python-can does not show the BEL).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "sim/live/can_port.h"
#include "sim/live/io.h"
#include "sim/live/run_loop.h"
#include "sim/live/slcan_session.h"

namespace nimbo::live {

class SlcanPort final : public Endpoint, public CanPeer, public SlcanSession::Host {
  public:
    static constexpr std::size_t kQueueBytes = std::size_t{64} * 1024;
    static constexpr std::size_t kReadBytes = 4096;

    // `name` is the bus's interface name for messages; `notices` takes the notice above.
    // InputError when no terminal can be had.
    SlcanPort(std::string name, std::ostream& notices);
    ~SlcanPort() override;

    // The bus from now on, or none (frames typed are then refused): a board's bus goes with it.
    void attach(LiveCanBus* bus);

    const std::string& path() const { return pty_.path; }

    void watch(PollSet& set) override;
    void serve(const PollSet& set) override;
    std::string stats() const override;
    std::string stats_json() const override;
    bool pending() const override { return !out_.empty(); }

    void frame(const CanBusFrame& f, bool own) override;
    bool send(const CanFrame& frame) override;

  private:
    LiveCanBus* bus_ = nullptr;
    std::string name_;
    std::ostream& notices_;
    bool told_rate_ = false;
    Pty pty_;
    SlcanSession session_;
    MessageQueue out_;
    std::size_t slot_ = 0;
    std::uint64_t frames_in_ = 0;
    std::uint64_t frames_refused_ = 0;
};

}  // namespace nimbo::live

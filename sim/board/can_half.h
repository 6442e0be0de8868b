// The CAN half of the emulated board: the TM4C123's CAN0 controller behind the ROM's CAN
// operations, the MCP2515 on SSI2 with its chip select on PA3, the CAN bus (or buses) they sit on,
// and an external node on each bus that acknowledges frames.
//
// Wiring:
// - CAN0 runs from the system clock (its bit timing follows ROM_SysCtlClockSet); the ROM's CAN
//   group (ROM_CANBitRateSet, ROM_CANEnable, ROM_CANMessageSet/Get, ROM_CANStatusGet) acts on it.
// - The MCP2515 has a 16 MHz oscillator, so its bit rate comes from CNF1..CNF3 at 16 MHz (row 11
//   of the driver's table gives 500 kbit/s). It sits on SSI2 behind a chip select wired to PA3
//   (a connection of the pin, GpioPort::connect), active low; while PA3 is not an output driven
//   low the chip is deselected.
// - Buses: kShared puts CAN0 and the MCP2515 on one bus (each receives the other's frames);
//   kSplit gives each its own bus. Nodes are attached in the order CAN0, MCP2515, external node.
// - External node: one per bus at 500 kbit/s. It acknowledges every frame and is the node that
//   replays injected candump frames. Without it (ack_node = false) a controller alone on its bus
//   gets no acknowledgement: it retransmits, climbs to error passive and stays there.
//
// The MCP2515's wiring, for troubleshooting:
// - kOk: the chip answers on SO.
// - kAbsent: no chip at all, neither on SSI2 nor on the CAN bus. MISO then reads 0xFF: the board
//   takes the undriven line as pulled up (a floating input has no defined level; a high one is
//   what the SSI reads with nothing attached, and it keeps runs deterministic).
// - kSoStuckHigh / kSoStuckLow: the chip is there and executes everything it receives on SI, but
//   SO reads 0xFF / 0x00 (a broken or shorted MISO line, or an unpowered chip whose pin is held
//   at one level). Its CAN side stays as the commands leave it.
// In all three faulty cases CANSTAT never reads 0x80 after RESET, and the MCP2515 driver waits for
// it without a limit: the firmware stays in MCP2515_Init.
//
// Frame log: log_frames() writes every frame completed on the bus(es) as a candump log line at the
// end of its end of frame, in simulated seconds since reset. Interface `can0` is CAN0's bus and
// `can1` the MCP2515's; on the shared bus every frame is written as `can0`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/periph/can_module.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/bus/frame_feed.h"
#include "sim/formats/candump.h"
#include "sim/core/time.h"
#include "sim/devices/mcp2515.h"
#include "sim/periph/spi_chip_select.h"

namespace nimbo {

enum class CanBusLayout { kShared, kSplit };
enum class Mcp2515Wiring { kOk, kAbsent, kSoStuckHigh, kSoStuckLow };

struct CanHalfConfig {
    CanBusLayout buses = CanBusLayout::kShared;
    bool ack_node = true;  // an acknowledging external node on each bus
    Mcp2515Wiring mcp2515 = Mcp2515Wiring::kOk;
};

class CanHalf final : public BoardPart {
  public:
    static constexpr std::uint32_t kMcp2515OscHz = 16'000'000;
    static constexpr double kExternalNodeBitRate = 500'000;
    static constexpr unsigned kChipSelectPin = 3;  // PA3

    CanHalf(Board& board, CanHalfConfig config = {});
    ~CanHalf() override;
    CanHalf(const CanHalf&) = delete;
    CanHalf& operator=(const CanHalf&) = delete;

    const CanHalfConfig& config() const { return config_; }

    CanModule& can0() { return board_.chip().can0; }
    // nullptr when the MCP2515 is absent.
    Mcp2515* mcp2515() { return mcp2515_.get(); }

    CanBus& can0_bus() { return *buses_.front(); }
    // The same bus as can0_bus() when shared.
    CanBus& mcp2515_bus() { return *buses_.back(); }
    // One bus when shared, CAN0's and the MCP2515's when split.
    std::vector<CanBus*> buses();

    // The external node on `bus`; nullptr when it was removed.
    CanExternalNode* external_node(const CanBus& bus);
    // The bus of a candump interface name: `can0` CAN0's, `can1` the MCP2515's; nullptr for any
    // other name.
    CanBus* bus_of(std::string_view interface);

    // Sends the frames of `source` through the external nodes, each on the bus its interface
    // names, pulled as simulated time reaches them (see FrameFeed). Several sources (a log and a
    // live peer) may feed at once. InputError naming the frame's
    // origin for an unknown interface or a bus without its external node; the source's own
    // errors pass through. Such an error surfaces when the frame is reached: from this call for
    // the first frame, from the run for later ones.
    void inject(std::unique_ptr<TimedFrameSource> source);
    // A log already in memory: the first record at `first_at`, each later one keeping its gap to
    // the first. Nothing is sent unless every record is good (InputError naming `name` and the
    // line otherwise).
    void inject(const std::vector<CandumpRecord>& records, SimTime first_at, std::string_view name);
    // Reads `source` to its end and sends nothing: the errors inject() would meet, found before
    // a run (for a log in a file, which can be read twice).
    void check_injection(TimedFrameSource& source);
    // Frames injected so far.
    std::size_t injected() const;
    // Of those, the ones that went after their time because their node was still busy (the bus
    // could not carry the log as fast as it offered frames), and the most that one was behind.
    std::size_t injected_late() const;
    SimTime injected_most_behind() const;

    // Writes every completed frame on every bus to `out` (which must outlive this part).
    void log_frames(std::ostream& out, CandumpLongDlc long_dlc = CandumpLongDlc::kPlain);

  private:
    std::size_t index_of(const CanBus& bus) const;
    // The external node that sends `f`; InputError naming its origin when there is none.
    CanExternalNode& injection_node(const TimedFrame& f);

    Board& board_;
    CanHalfConfig config_;
    std::unique_ptr<Mcp2515> mcp2515_;
    std::unique_ptr<SpiChipSelect> chip_select_;
    std::vector<std::unique_ptr<CanBus>> buses_;           // CAN0's first
    std::vector<std::unique_ptr<CanExternalNode>> nodes_;  // per bus; null when removed
    std::vector<std::unique_ptr<CandumpWriter>> writers_;
    std::vector<std::unique_ptr<FrameFeed>> feeds_;
};

}  // namespace nimbo

// The board's ROM: performs each ROM operation that the firmware calls, as the chip's ROM would,
// on the peripheral models.
//
// The CPU traps a call through the ROM API table and hands it over as a RomCall (group-table
// pointer, slot, r0-r3 and the two stacked argument words). call() acts at the event queue's
// now(), so the CPU brings the queue up to its own time first. What comes back:
// - RomOutcome::ret: done, with the operation's result.
// - RomOutcome::wait: the operation blocks as on the chip (a full FIFO, no received frame yet, a
//   transmitter still busy). The CPU advances time to `until` or to the next event, takes any
//   interrupt that falls due, and issues the same call again. `until` is kWaitForever when no
//   model will end the wait (e.g. a character put to a disabled UART whose FIFO is full): the
//   firmware hangs there as it would on the chip, until an interrupt or the end of the run.
// - RomOutcome::fault: the chip would fault (bus fault of the ROM's register access, escalated to
//   HardFault): the peripheral's clock is not enabled, or the base (or pin-config port) is none of
//   the chip's peripherals of that kind. The reason names the peripheral and ends with the
//   operation: "UART0 is not clocked (ROM_SysCtlPeripheralEnable(0xF0001800) has not been
//   called), in ROM_UARTCharPut".
// - GuestFault (thrown by GuestMemory, passed on): a pointer argument is not writable memory.
// - EmulatorLimit (thrown): the firmware asked for what the board does not model: a slot the
//   board does not provide ("ROM slot 27 of the GPIO group is not provided by the emulated
//   board"), a peripheral of the chip that the board does not model (UART1, GPIO port C, ...), an
//   argument value outside the modelled behaviour. The message starts with the operation's name.
//
// Every operation of the ROM map (sim/chip/rom_map.h) is provided except those of the CAN group,
// which the CAN0 controller model adds through provide().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip/rom_map.h"
#include "sim/core/guest_memory.h"
#include "sim/periph/tm4c123.h"
#include "sim/core/rom_call.h"

namespace nimbo {

// "UART", "SSI", "GPIO", "SysTick", "SysCtl", "CAN" for the group-table pointers of the ROM API
// table; nullptr for any other address.
const char* rom_group_name(std::uint32_t group);

class RomApi {
  public:
    // One ROM operation. It reads its arguments from the call, acts on the models and says how
    // the call ends; it may throw EmulatorLimit or let GuestFault through.
    using Operation = std::function<RomOutcome(const RomCall&, GuestMemory&)>;

    explicit RomApi(Tm4c123& chip);
    RomApi(const RomApi&) = delete;
    RomApi& operator=(const RomApi&) = delete;

    RomOutcome call(const RomCall& call, GuestMemory& memory);

    // Provides (or replaces) the operation in `slot` of the group at `group`, under its ROM name
    // ("ROM_CANEnable"), used in messages.
    void provide(std::uint32_t group, std::uint32_t slot, std::string name, Operation op);
    // The same for an operation of the ROM map.
    void provide(const chip::RomOperation& operation, Operation op);
    bool provides(std::uint32_t group, std::uint32_t slot) const;
    // Every provided (group, slot), in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> provided() const;
    // The ROM name of a provided slot; empty for one that is not provided.
    std::string operation_name(std::uint32_t group, std::uint32_t slot) const;

    Tm4c123& chip() { return chip_; }

    // Hears every call that returned, after the operation acted, with its outcome (r0 in
    // `value`); waits, faults and limits are not reported. For traces and test harnesses.
    using CallObserver = std::function<void(const RomCall&, const RomOutcome&)>;
    void add_call_observer(CallObserver observer) {
        call_observers_.push_back(std::move(observer));
    }

  private:
    struct Entry {
        std::string name;
        Operation op;
    };

    Tm4c123& chip_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> table_;
    std::vector<CallObserver> call_observers_;
};

}  // namespace nimbo

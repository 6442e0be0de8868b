#include "sim/devices/mcp2515.h"

#include <algorithm>
#include <string>

#include "MCP2515_Regs.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {

namespace {

// Access rules of a register beside its writable bits.
constexpr std::uint8_t kConfigOnly = 0x01;  // writes have no effect outside configuration mode
constexpr std::uint8_t kBitModify = 0x02;   // BIT MODIFY honours the mask (else taken as FF)

// The filter registers' first addresses, RXF0 to RXF5.
constexpr std::array<std::uint8_t, 6> kFilterBase = {MCP2515_RXF0SIDH, MCP2515_RXF1SIDH,
                                                     MCP2515_RXF2SIDH, MCP2515_RXF3SIDH,
                                                     MCP2515_RXF4SIDH, MCP2515_RXF5SIDH};
constexpr std::array<std::uint8_t, 2> kMaskBase = {MCP2515_RXM0SIDH, MCP2515_RXM1SIDH};

// Interrupt sources in CANSTAT.ICOD priority order, with their codes.
struct IcodSource {
    std::uint8_t flag;
    std::uint8_t code;
};
constexpr std::array<IcodSource, 7> kIcodOrder = {{{MCP2515_INT_ERR, 1},
                                                   {MCP2515_INT_WAK, 2},
                                                   {MCP2515_INT_TX0, 3},
                                                   {MCP2515_INT_TX1, 4},
                                                   {MCP2515_INT_TX2, 5},
                                                   {MCP2515_INT_RX0, 6},
                                                   {MCP2515_INT_RX1, 7}}};

std::string hex(unsigned value) {
    return "0x" + format_hex(value, 2, HexCase::kUpper);
}

[[noreturn]] void limit(const std::string& what) {
    throw EmulatorLimit("MCP2515: " + what);
}

// CANSTAT and CANCTRL answer at every address xE and xF.
constexpr std::uint8_t canonical(unsigned address) {
    const unsigned low = address & 0x0Fu;
    return static_cast<std::uint8_t>(low >= 0x0Eu ? low : address);
}

constexpr std::uint8_t tx_ctrl(unsigned buffer) {
    return static_cast<std::uint8_t>(MCP2515_TXB0CTRL + buffer * MCP2515_BUF_STRIDE);
}
constexpr std::uint8_t rx_ctrl(unsigned buffer) {
    return static_cast<std::uint8_t>(MCP2515_RXB0CTRL + buffer * MCP2515_BUF_STRIDE);
}
constexpr std::uint8_t tx_if(unsigned buffer) {
    return static_cast<std::uint8_t>(MCP2515_INT_TX0 << buffer);
}
constexpr std::uint8_t rx_if(unsigned buffer) {
    return static_cast<std::uint8_t>(MCP2515_INT_RX0 << buffer);
}

// Bit timing as CNF1-CNF3 give it, in time quanta.
struct BitTiming {
    unsigned brp, sjw, prop, ps1, ps2;
    unsigned quanta() const { return 1 + prop + ps1 + ps2; }
    // Oscillator cycles per bit: TQ = 2 (BRP + 1) / Fosc.
    std::uint64_t cycles_per_bit() const { return 2ull * (brp + 1) * quanta(); }
};

BitTiming bit_timing(std::uint8_t cnf1, std::uint8_t cnf2, std::uint8_t cnf3) {
    BitTiming t{};
    t.brp = (cnf1 & MCP2515_CNF1_BRP_MASK) >> MCP2515_CNF1_BRP_POS;
    t.sjw = ((cnf1 & MCP2515_CNF1_SJW_MASK) >> MCP2515_CNF1_SJW_POS) + 1;
    t.prop = ((cnf2 & MCP2515_CNF2_PRSEG_MASK) >> MCP2515_CNF2_PRSEG_POS) + 1;
    t.ps1 = ((cnf2 & MCP2515_CNF2_PHSEG1_MASK) >> MCP2515_CNF2_PHSEG1_POS) + 1;
    // BTLMODE = 0: PS2 is the greater of PS1 and the information processing time (2 quanta).
    t.ps2 = (cnf2 & MCP2515_CNF2_BTLMODE)
                ? ((cnf3 & MCP2515_CNF3_PHSEG2_MASK) >> MCP2515_CNF3_PHSEG2_POS) + 1
                : std::max(t.ps1, 2u);
    return t;
}

// Length of a frame from SOF through intermission without stuff bits.
unsigned unstuffed_bits(const CanFrame& frame) {
    return (frame.extended ? 67u : 47u) + 8u * frame.data_len();
}

}  // namespace

// One register as the datasheet declares it.
struct Mcp2515::RegisterDefinition {
    std::string name;           // empty: no register here (a mirror of CANSTAT/CANCTRL)
    std::uint8_t reset = 0;     // value after power-on and RESET
    std::uint8_t writable = 0;  // bits that WRITE and BIT MODIFY can change
    std::uint8_t access = 0;    // kConfigOnly, kBitModify
    void (Mcp2515::*changed)(std::uint8_t address, std::uint8_t old_value) = nullptr;
};

// A table, not logic: longer than a function may be (see .clang-tidy).
// NOLINTNEXTLINE(readability-function-size)
const std::array<Mcp2515::RegisterDefinition, 128>& Mcp2515::register_map() {
    static const std::array<RegisterDefinition, 128> map = [] {
        std::array<RegisterDefinition, 128> m{};
        auto def = [&m](unsigned address, std::string name, std::uint8_t reset,
                        std::uint8_t writable, std::uint8_t access,
                        void (Mcp2515::*changed)(std::uint8_t, std::uint8_t) = nullptr) {
            m[address] = RegisterDefinition{std::move(name), reset, writable, access, changed};
        };
        // Acceptance filters and masks: SIDH, SIDL, EID8, EID0. SIDL holds SID2:0, EXIDE (filters
        // only) and EID17:16. Their reset contents are undefined: 0x00 here.
        for (unsigned f = 0; f < kFilterBase.size(); ++f) {
            const std::string n = "RXF" + std::to_string(f);
            def(kFilterBase[f] + MCP2515_SIDH_OFF, n + "SIDH", 0x00, 0xFF, kConfigOnly);
            def(kFilterBase[f] + MCP2515_SIDL_OFF, n + "SIDL", 0x00,
                MCP2515_SIDL_SID_MASK | MCP2515_SIDL_EXIDE | MCP2515_SIDL_EID_MASK, kConfigOnly);
            def(kFilterBase[f] + MCP2515_EID8_OFF, n + "EID8", 0x00, 0xFF, kConfigOnly);
            def(kFilterBase[f] + MCP2515_EID0_OFF, n + "EID0", 0x00, 0xFF, kConfigOnly);
        }
        for (unsigned k = 0; k < kMaskBase.size(); ++k) {
            const std::string n = "RXM" + std::to_string(k);
            def(kMaskBase[k] + MCP2515_SIDH_OFF, n + "SIDH", 0x00, 0xFF, kConfigOnly);
            def(kMaskBase[k] + MCP2515_SIDL_OFF, n + "SIDL", 0x00,
                MCP2515_SIDL_SID_MASK | MCP2515_SIDL_EID_MASK, kConfigOnly);
            def(kMaskBase[k] + MCP2515_EID8_OFF, n + "EID8", 0x00, 0xFF, kConfigOnly);
            def(kMaskBase[k] + MCP2515_EID0_OFF, n + "EID0", 0x00, 0xFF, kConfigOnly);
        }
        def(MCP2515_BFPCTRL, "BFPCTRL", 0x00, 0x3F, kBitModify);
        // Bits 5:3 are the TXnRTS pin states (read-only, computed on read).
        def(MCP2515_TXRTSCTRL, "TXRTSCTRL", 0x00, 0x07, kConfigOnly | kBitModify);
        def(MCP2515_CANSTAT, "CANSTAT", MCP2515_CANSTAT_RESET, 0x00, kBitModify);
        def(MCP2515_CANCTRL, "CANCTRL", 0x87, 0xFF, kBitModify, &Mcp2515::canctrl_changed);
        def(MCP2515_TEC, "TEC", 0x00, 0x00, 0);  // from the bus link
        def(MCP2515_REC, "REC", 0x00, 0x00, 0);  // from the bus link
        def(MCP2515_CNF3, "CNF3", 0x00,
            MCP2515_CNF3_SOF | MCP2515_CNF3_WAKFIL | MCP2515_CNF3_PHSEG2_MASK,
            kConfigOnly | kBitModify);
        def(MCP2515_CNF2, "CNF2", 0x00, 0xFF, kConfigOnly | kBitModify);
        def(MCP2515_CNF1, "CNF1", 0x00, 0xFF, kConfigOnly | kBitModify);
        def(MCP2515_CANINTE, "CANINTE", 0x00, 0xFF, kBitModify);
        def(MCP2515_CANINTF, "CANINTF", 0x00, 0xFF, kBitModify, &Mcp2515::canintf_changed);
        // Only the overflow flags are the MCU's; the error-state bits come from the counters.
        def(MCP2515_EFLG, "EFLG", 0x00, MCP2515_EFLG_RX1OVR | MCP2515_EFLG_RX0OVR, kBitModify);
        for (unsigned b = 0; b < 3; ++b) {
            const std::string n = "TXB" + std::to_string(b);
            const unsigned base = MCP2515_TXB0SIDH + b * MCP2515_BUF_STRIDE;
            // ABTF, MLOA and TXERR are the chip's.
            def(tx_ctrl(b), n + "CTRL", 0x00, MCP2515_TXBCTRL_TXREQ | MCP2515_TXBCTRL_TXP_MASK,
                kBitModify, &Mcp2515::txbctrl_changed);
            def(base + MCP2515_SIDH_OFF, n + "SIDH", 0x00, 0xFF, 0);
            def(base + MCP2515_SIDL_OFF, n + "SIDL", 0x00,
                MCP2515_SIDL_SID_MASK | MCP2515_SIDL_EXIDE | MCP2515_SIDL_EID_MASK, 0);
            def(base + MCP2515_EID8_OFF, n + "EID8", 0x00, 0xFF, 0);
            def(base + MCP2515_EID0_OFF, n + "EID0", 0x00, 0xFF, 0);
            def(base + MCP2515_DLC_OFF, n + "DLC", 0x00, MCP2515_DLC_RTR | MCP2515_DLC_DLC_MASK, 0);
            for (unsigned d = 0; d < MCP2515_DATA_LEN; ++d) {
                def(base + MCP2515_D0_OFF + d, n + "D" + std::to_string(d), 0x00, 0xFF, 0);
            }
        }
        for (unsigned b = 0; b < 2; ++b) {
            const std::string n = "RXB" + std::to_string(b);
            const unsigned base = MCP2515_RXB0SIDH + b * MCP2515_BUF_STRIDE;
            // RXM (and BUKT in RXB0) are the MCU's; RXRTR, BUKT1 and FILHIT the chip's.
            def(rx_ctrl(b), n + "CTRL", 0x00,
                b == 0 ? MCP2515_RXBCTRL_RXM_MASK | MCP2515_RXB0CTRL_BUKT
                       : MCP2515_RXBCTRL_RXM_MASK,
                kBitModify, b == 0 ? &Mcp2515::rxb0ctrl_changed : nullptr);
            def(base + MCP2515_SIDH_OFF, n + "SIDH", 0x00, 0x00, 0);
            def(base + MCP2515_SIDL_OFF, n + "SIDL", 0x00, 0x00, 0);
            def(base + MCP2515_EID8_OFF, n + "EID8", 0x00, 0x00, 0);
            def(base + MCP2515_EID0_OFF, n + "EID0", 0x00, 0x00, 0);
            def(base + MCP2515_DLC_OFF, n + "DLC", 0x00, 0x00, 0);
            for (unsigned d = 0; d < MCP2515_DATA_LEN; ++d) {
                def(base + MCP2515_D0_OFF + d, n + "D" + std::to_string(d), 0x00, 0x00, 0);
            }
        }
        return m;
    }();
    return map;
}

// The steps of an SPI instruction: what the next byte on SI means.
enum class Mcp2515::Step : std::uint8_t {
    kInstruction,    // first byte of the cycle
    kIgnore,         // the chip is in reset: nothing more in this cycle counts
    kReadAddress,    // READ: address byte next
    kRead,           // READ, READ RX BUFFER: data out from address_
    kWriteAddress,   // WRITE: address byte next
    kWrite,          // WRITE, LOAD TX BUFFER: data in to address_
    kModifyAddress,  // BIT MODIFY: address, mask, data
    kModifyMask,
    kModifyData,
    kReadStatus,  // READ STATUS: the status byte repeats
    kRxStatus,    // RX STATUS: the status byte repeats
    kComplete,    // RTS, BIT MODIFY done: a further byte is not modelled
};

Mcp2515::Mcp2515(EventQueue& queue, std::uint32_t osc_hz) : queue_(queue), osc_hz_(osc_hz) {
    if (osc_hz_ == 0) {
        limit("an oscillator of 0 Hz does not run");
    }
    power_up();
}

void Mcp2515::attach(CanBusLink* link) {
    link_ = link;
    last_error_bits_ = error_flags();
    notify_bus();
    flush_bus_notice(false);
}

void Mcp2515::reset() {
    power_up();
    flush_bus_notice(false);
}

// RESET: every register to its reset value, configuration mode, the start-up timer running.
// Whatever was being sent is dropped.
void Mcp2515::power_up() {
    for (unsigned a = 0; a < regs_.size(); ++a) {
        regs_[a] = register_map()[a].reset;
    }
    startup_end_ = queue_.now() + cycles_to_time(kStartupCycles, osc_hz_);
    in_flight_.reset();
    abort_after_ = {};
    loopback_timer_.cancel();
    if (link_) {
        link_->reset_error_counters();  // TEC and REC reset to 0, as in configuration mode
    }
    last_error_bits_ = error_flags();
    if (selected_) {
        step_ = Step::kIgnore;
    }
    rx_buffer_read_.reset();
    update_interrupts();
    notify_bus();
}

bool Mcp2515::starting_up() const {
    return queue_.now() < startup_end_;
}

std::uint8_t Mcp2515::mode() const {
    return (regs_[MCP2515_CANSTAT] & MCP2515_CANSTAT_OPMOD_MASK) >> MCP2515_CANSTAT_OPMOD_POS;
}

// ---------------------------------------------------------------------------------------------
// SPI

void Mcp2515::chip_select(bool selected) {
    if (selected == selected_) {
        return;
    }
    selected_ = selected;
    if (selected) {
        cycle_ = {};
        rx_buffer_read_.reset();
        step_ = starting_up() ? Step::kIgnore : Step::kInstruction;
    } else {
        end_cycle();
    }
    flush_bus_notice(false);
}

void Mcp2515::end_cycle() {
    // The chip clears the buffer's RXnIF itself when CS rises after READ RX BUFFER, so the
    // buffer is free for the next frame only once the MCU has read it.
    if (rx_buffer_read_) {
        regs_[MCP2515_CANINTF] &= static_cast<std::uint8_t>(~rx_if(*rx_buffer_read_));
        rx_buffer_read_.reset();
        update_interrupts();
    }
    if (spi_observer_) {
        spi_observer_(cycle_);
    }
}

std::uint8_t Mcp2515::transfer(std::uint8_t mosi) {
    std::uint8_t out = kHighZ;
    if (selected_) {
        out = answer_for_next_byte();
        take_byte(mosi);
    }
    switch (so_fault_) {
        case SoFault::kNone:
            break;
        case SoFault::kStuckHigh:
            out = 0xFF;
            break;
        case SoFault::kStuckLow:
            out = 0x00;
            break;
    }
    if (selected_) {
        cycle_.mosi.push_back(mosi);
        cycle_.miso.push_back(out);
    }
    flush_bus_notice(false);
    return out;
}

// What SO carries during the next exchange; decided by the bytes before it, as the chip shifts
// the answer out while the next byte comes in.
std::uint8_t Mcp2515::answer_for_next_byte() {
    switch (step_) {
        case Step::kRead:
            if (address_ > 0x7F) {
                limit("READ past address 0x7F (the address wrap is not documented)");
            }
            return read_register(static_cast<std::uint8_t>(address_));
        case Step::kReadStatus:
            return read_status();
        case Step::kRxStatus:
            return rx_status();
        default:
            return kHighZ;
    }
}

void Mcp2515::take_byte(std::uint8_t mosi) {
    switch (step_) {
        case Step::kInstruction:
            start_instruction(mosi);
            break;
        case Step::kIgnore:
        case Step::kReadStatus:
        case Step::kRxStatus:
            break;
        case Step::kReadAddress:
        case Step::kWriteAddress:
        case Step::kModifyAddress:
            if (mosi > 0x7F) {
                limit("address byte " + hex(mosi) + " is outside the register space 0x00-0x7F");
            }
            address_ = mosi;
            step_ = step_ == Step::kReadAddress    ? Step::kRead
                    : step_ == Step::kWriteAddress ? Step::kWrite
                                                   : Step::kModifyMask;
            break;
        case Step::kRead:
            ++address_;
            break;
        case Step::kWrite:
            if (address_ > 0x7F) {
                limit("WRITE past address 0x7F (the address wrap is not documented)");
            }
            write_register(static_cast<std::uint8_t>(address_), mosi, 0xFF);
            ++address_;
            break;
        case Step::kModifyMask:
            bit_mask_ = mosi;
            step_ = Step::kModifyData;
            break;
        case Step::kModifyData:
            write_register(static_cast<std::uint8_t>(address_), mosi, bit_mask_);
            step_ = Step::kComplete;
            break;
        case Step::kComplete:
            limit("byte " + hex(mosi) + " after a complete RTS or BIT MODIFY in one cycle");
    }
}

void Mcp2515::start_instruction(std::uint8_t instruction) {
    const std::uint8_t low = instruction & 0x07u;
    if (instruction == MCP2515_INSTR_RESET) {
        power_up();  // also ignores the rest of this cycle
    } else if (instruction == MCP2515_INSTR_READ) {
        step_ = Step::kReadAddress;
    } else if (instruction == MCP2515_INSTR_WRITE) {
        step_ = Step::kWriteAddress;
    } else if (instruction == MCP2515_INSTR_BIT_MODIFY) {
        step_ = Step::kModifyAddress;
    } else if (instruction == MCP2515_INSTR_READ_STATUS) {
        step_ = Step::kReadStatus;
    } else if (instruction == MCP2515_INSTR_RX_STATUS) {
        step_ = Step::kRxStatus;
    } else if ((instruction & 0xF9u) == MCP2515_INSTR_READ_RX_BUFFER) {
        // 1001 0nm0: n the buffer, m = 1 to start at D0 instead of SIDH.
        const unsigned buffer = (instruction >> 2) & 1u;
        address_ = MCP2515_RXB0SIDH + buffer * MCP2515_BUF_STRIDE +
                   ((instruction & 0x02u) ? MCP2515_D0_OFF : 0u);
        rx_buffer_read_ = buffer;
        step_ = Step::kRead;
    } else if ((instruction & 0xF8u) == MCP2515_INSTR_LOAD_TX_BUFFER && low <= 5) {
        // 0100 0abc: ab the buffer, c = 1 to start at D0 instead of SIDH.
        const unsigned buffer = low >> 1;
        address_ = MCP2515_TXB0SIDH + buffer * MCP2515_BUF_STRIDE +
                   ((instruction & 0x01u) ? MCP2515_D0_OFF : 0u);
        step_ = Step::kWrite;
    } else if ((instruction & 0xF8u) == MCP2515_INSTR_RTS) {
        request_to_send(instruction);
        step_ = Step::kComplete;
    } else {
        limit("SPI byte " + hex(instruction) + " is not an instruction of the chip");
    }
}

// RTS 1000 0nnn: the named buffers are requested together, so the priority among them decides
// which goes first.
void Mcp2515::request_to_send(std::uint8_t instruction) {
    std::array<bool, 3> requested{};
    for (unsigned b = 0; b < 3; ++b) {
        std::uint8_t& ctrl = regs_[tx_ctrl(b)];
        if ((instruction & (1u << b)) && !(ctrl & MCP2515_TXBCTRL_TXREQ)) {
            ctrl |= MCP2515_TXBCTRL_TXREQ;
            requested[b] = true;
        }
    }
    for (unsigned b = 0; b < 3; ++b) {
        if (requested[b]) {
            request_transmit(b);
        }
    }
    update_interrupts();
}

// ---------------------------------------------------------------------------------------------
// Registers

std::uint8_t Mcp2515::peek(std::uint8_t address) const {
    if (address > 0x7F) {
        limit("peek at " + hex(address) + ", outside the register space 0x00-0x7F");
    }
    return read_register(address);
}

const std::string& Mcp2515::register_name(std::uint8_t address) {
    if (address > 0x7F) {
        limit("no register at " + hex(address) + ", outside the register space 0x00-0x7F");
    }
    return register_map()[canonical(address)].name;
}

std::uint8_t Mcp2515::read_register(std::uint8_t address) const {
    const std::uint8_t a = canonical(address);
    switch (a) {
        case MCP2515_TEC:
            return link_ ? static_cast<std::uint8_t>(std::min(link_->errors().tec, 255u)) : 0;
        case MCP2515_REC:
            return link_ ? static_cast<std::uint8_t>(std::min(link_->errors().rec, 255u)) : 0;
        case MCP2515_EFLG:
            return static_cast<std::uint8_t>(regs_[a] | error_flags());
        case MCP2515_BFPCTRL: {
            // BnBFS reads 0 while its pin is the buffer-full interrupt.
            std::uint8_t v = regs_[a];
            for (unsigned b = 0; b < 2; ++b) {
                const unsigned interrupt = (MCP2515_BFPCTRL_B0BFE | MCP2515_BFPCTRL_B0BFM) << b;
                if ((v & interrupt) == interrupt) {
                    v &= static_cast<std::uint8_t>(~(MCP2515_BFPCTRL_B0BFS << b));
                }
            }
            return v;
        }
        case MCP2515_TXRTSCTRL: {
            // Pin states: the unconnected TXnRTS pins are pulled high; in request-to-send mode
            // the bit reads 0.
            std::uint8_t v = regs_[a];
            for (unsigned b = 0; b < 3; ++b) {
                if (!(v & (1u << b))) {
                    v |= static_cast<std::uint8_t>(0x08u << b);
                }
            }
            return v;
        }
        default:
            return regs_[a];
    }
}

void Mcp2515::write_register(std::uint8_t address, std::uint8_t value, std::uint8_t mask) {
    const std::uint8_t a = canonical(address);
    const RegisterDefinition& reg = register_map()[a];
    if ((reg.access & kConfigOnly) && mode() != MCP2515_MODE_CONFIG) {
        return;
    }
    if (!(reg.access & kBitModify)) {
        mask = 0xFF;
    }
    const std::uint8_t effective = mask & reg.writable;
    const std::uint8_t old_value = regs_[a];
    regs_[a] = static_cast<std::uint8_t>((old_value & ~effective) | (value & effective));
    if (reg.changed) {
        (this->*reg.changed)(a, old_value);
    }
    update_interrupts();
}

void Mcp2515::canctrl_changed(std::uint8_t, std::uint8_t) {
    if (regs_[MCP2515_CANCTRL] & MCP2515_CANCTRL_ABAT) {
        abort_all();
    }
    const unsigned reqop =
        (regs_[MCP2515_CANCTRL] & MCP2515_CANCTRL_REQOP_MASK) >> MCP2515_CANCTRL_REQOP_POS;
    if (reqop > MCP2515_MODE_CONFIG) {
        limit("REQOP " + std::to_string(reqop) + " in CANCTRL is not a valid operating mode");
    }
    update_mode();
}

void Mcp2515::txbctrl_changed(std::uint8_t address, std::uint8_t old_value) {
    const unsigned buffer = (address - MCP2515_TXB0CTRL) / MCP2515_BUF_STRIDE;
    const bool was = old_value & MCP2515_TXBCTRL_TXREQ;
    const bool now = regs_[address] & MCP2515_TXBCTRL_TXREQ;
    if (!was && now) {
        request_transmit(buffer);
    } else if (was && !now) {
        abort_transmit(buffer, Abort::kTxreqCleared);
    }
}

// Setting WAKIF over SPI is the MCU's way to wake a sleeping chip.
void Mcp2515::canintf_changed(std::uint8_t, std::uint8_t old_value) {
    if (mode() == MCP2515_MODE_SLEEP && (regs_[MCP2515_CANINTF] & MCP2515_INT_WAK) &&
        !(old_value & MCP2515_INT_WAK)) {
        wake_up();
    }
}

void Mcp2515::rxb0ctrl_changed(std::uint8_t, std::uint8_t) {
    // BUKT1 is a read-only copy of BUKT.
    std::uint8_t& ctrl = regs_[MCP2515_RXB0CTRL];
    ctrl = static_cast<std::uint8_t>((ctrl & ~MCP2515_RXB0CTRL_BUKT1) |
                                     ((ctrl & MCP2515_RXB0CTRL_BUKT) ? MCP2515_RXB0CTRL_BUKT1 : 0));
}

// ---------------------------------------------------------------------------------------------
// Modes and bit timing

void Mcp2515::update_mode() {
    const std::uint8_t requested =
        (regs_[MCP2515_CANCTRL] & MCP2515_CANCTRL_REQOP_MASK) >> MCP2515_CANCTRL_REQOP_POS;
    const std::uint8_t current = mode();
    if (requested == current) {
        return;
    }
    if (current == MCP2515_MODE_SLEEP) {
        return;  // asleep until woken (WAKIF, or bus activity with WAKIE), whatever REQOP says
    }
    // A mode change waits until pending transmissions are complete.
    if ((current == MCP2515_MODE_NORMAL || current == MCP2515_MODE_LOOPBACK) &&
        transmission_pending()) {
        return;
    }
    enter_mode(requested);
}

// The chip wakes into listen-only mode; REQOP follows, so that the mode stays until the MCU asks
// for another.
void Mcp2515::wake_up() {
    regs_[MCP2515_CANCTRL] =
        static_cast<std::uint8_t>((regs_[MCP2515_CANCTRL] & ~MCP2515_CANCTRL_REQOP_MASK) |
                                  (MCP2515_MODE_LISTEN_ONLY << MCP2515_CANCTRL_REQOP_POS));
    enter_mode(MCP2515_MODE_LISTEN_ONLY);
}

bool Mcp2515::transmission_pending() const {
    return in_flight_.has_value() || highest_pending().has_value();
}

void Mcp2515::enter_mode(std::uint8_t next) {
    if (next == MCP2515_MODE_NORMAL || next == MCP2515_MODE_LISTEN_ONLY ||
        next == MCP2515_MODE_LOOPBACK) {
        check_bit_timing();
    }
    regs_[MCP2515_CANSTAT] =
        static_cast<std::uint8_t>((regs_[MCP2515_CANSTAT] & ~MCP2515_CANSTAT_OPMOD_MASK) |
                                  (next << MCP2515_CANSTAT_OPMOD_POS));
    // Both modes reset TEC and REC; listen-only keeps them at 0, as the bus does not count them.
    if ((next == MCP2515_MODE_CONFIG || next == MCP2515_MODE_LISTEN_ONLY) && link_) {
        link_->reset_error_counters();
        last_error_bits_ = error_flags();
    }
    notify_bus();
    if (next == MCP2515_MODE_LOOPBACK) {
        start_loopback();
    }
}

void Mcp2515::check_bit_timing() const {
    const BitTiming t = bit_timing(regs_[MCP2515_CNF1], regs_[MCP2515_CNF2], regs_[MCP2515_CNF3]);
    std::string broken;
    if (t.ps2 < 2) {
        broken = "PS2 of " + std::to_string(t.ps2) + " quantum is below 2";
    } else if (t.prop + t.ps1 < t.ps2) {
        broken = "PropSeg + PS1 (" + std::to_string(t.prop + t.ps1) + ") is below PS2 (" +
                 std::to_string(t.ps2) + ")";
    } else if (t.ps2 <= t.sjw) {
        broken =
            "PS2 (" + std::to_string(t.ps2) + ") is not above SJW (" + std::to_string(t.sjw) + ")";
    }
    if (!broken.empty()) {
        limit("bit timing CNF1 " + hex(regs_[MCP2515_CNF1]) + ", CNF2 " + hex(regs_[MCP2515_CNF2]) +
              ", CNF3 " + hex(regs_[MCP2515_CNF3]) + " breaks the datasheet's rules: " + broken);
    }
}

double Mcp2515::nominal_bit_rate() const {
    const BitTiming t = bit_timing(regs_[MCP2515_CNF1], regs_[MCP2515_CNF2], regs_[MCP2515_CNF3]);
    return static_cast<double>(osc_hz_) / static_cast<double>(t.cycles_per_bit());
}

double Mcp2515::bit_rate() const {
    return on_bus() ? nominal_bit_rate() : 0.0;
}

bool Mcp2515::on_bus() const {
    const std::uint8_t m = mode();
    return m == MCP2515_MODE_NORMAL || m == MCP2515_MODE_LISTEN_ONLY;
}

bool Mcp2515::acknowledges() const {
    return mode() == MCP2515_MODE_NORMAL;
}

bool Mcp2515::listens_only() const {
    return mode() == MCP2515_MODE_LISTEN_ONLY;
}

SimTime Mcp2515::frame_time(const CanFrame& frame) const {
    const BitTiming t = bit_timing(regs_[MCP2515_CNF1], regs_[MCP2515_CNF2], regs_[MCP2515_CNF3]);
    return cycles_to_time(unstuffed_bits(frame) * t.cycles_per_bit(), osc_hz_);
}

// ---------------------------------------------------------------------------------------------
// Transmit path

void Mcp2515::request_transmit(unsigned buffer) {
    std::uint8_t& ctrl = regs_[tx_ctrl(buffer)];
    ctrl &= static_cast<std::uint8_t>(
        ~(MCP2515_TXBCTRL_ABTF | MCP2515_TXBCTRL_MLOA | MCP2515_TXBCTRL_TXERR));
    abort_after_[buffer] = Abort::kNone;
    // While ABAT stays set nothing is sent: the MCU must clear it to transmit again.
    if (regs_[MCP2515_CANCTRL] & MCP2515_CANCTRL_ABAT) {
        abort_transmit(buffer, Abort::kAbat);
        return;
    }
    if (mode() == MCP2515_MODE_NORMAL) {
        notify_bus();
    } else if (mode() == MCP2515_MODE_LOOPBACK) {
        start_loopback();
    }
}

// The request of `buffer` is withdrawn (TXREQ cleared by the MCU, or ABAT). A frame already on
// the bus finishes; only if it fails is it aborted. ABTF tells of an abort through ABAT only.
void Mcp2515::abort_transmit(unsigned buffer, Abort how) {
    if (in_flight_ == buffer) {
        abort_after_[buffer] = std::max(abort_after_[buffer], how);
        return;
    }
    std::uint8_t& ctrl = regs_[tx_ctrl(buffer)];
    ctrl &= static_cast<std::uint8_t>(~MCP2515_TXBCTRL_TXREQ);
    if (how == Abort::kAbat) {
        ctrl |= MCP2515_TXBCTRL_ABTF;
    }
    update_mode();
}

void Mcp2515::abort_all() {
    for (unsigned b = 0; b < 3; ++b) {
        if (regs_[tx_ctrl(b)] & MCP2515_TXBCTRL_TXREQ) {
            abort_transmit(b, Abort::kAbat);
        }
    }
}

// An attempt that failed or lost arbitration: one-shot mode or an abort asked for meanwhile ends
// the request; otherwise it stays for the retry.
void Mcp2515::end_failed_attempt(unsigned buffer) {
    std::uint8_t& ctrl = regs_[tx_ctrl(buffer)];
    if (abort_after_[buffer] == Abort::kAbat) {
        ctrl |= MCP2515_TXBCTRL_ABTF;
    }
    if ((regs_[MCP2515_CANCTRL] & MCP2515_CANCTRL_OSM) || abort_after_[buffer] != Abort::kNone) {
        ctrl &= static_cast<std::uint8_t>(~MCP2515_TXBCTRL_TXREQ);
    }
    abort_after_[buffer] = Abort::kNone;
}

// The pending buffer that goes next: the highest TXP; with equal TXP the higher buffer number.
std::optional<unsigned> Mcp2515::highest_pending() const {
    std::optional<unsigned> best;
    unsigned best_txp = 0;
    for (unsigned b = 3; b-- > 0;) {
        const std::uint8_t ctrl = regs_[tx_ctrl(b)];
        if (!(ctrl & MCP2515_TXBCTRL_TXREQ) || in_flight_ == b) {
            continue;
        }
        const unsigned txp = (ctrl & MCP2515_TXBCTRL_TXP_MASK) >> MCP2515_TXBCTRL_TXP_POS;
        if (!best || txp > best_txp) {
            best = b;
            best_txp = txp;
        }
    }
    return best;
}

CanFrame Mcp2515::frame_from_tx_buffer(unsigned buffer) const {
    const std::uint8_t* header = &regs_[MCP2515_TXB0SIDH + buffer * MCP2515_BUF_STRIDE];
    const std::uint8_t dlc = header[MCP2515_DLC_OFF];
    CanFrame f;
    f.extended = header[MCP2515_SIDL_OFF] & MCP2515_SIDL_EXIDE;
    f.id = f.extended ? MCP2515_HeaderExtId(header) : MCP2515_HeaderStdId(header);
    f.remote = dlc & MCP2515_DLC_RTR;
    f.dlc = dlc & MCP2515_DLC_DLC_MASK;
    for (unsigned i = 0; i < f.data_len(); ++i) {
        f.data[i] = header[MCP2515_D0_OFF + i];
    }
    return f;
}

std::optional<CanFrame> Mcp2515::next_tx() {
    in_flight_.reset();
    if (mode() != MCP2515_MODE_NORMAL) {
        return std::nullopt;
    }
    const auto buffer = highest_pending();
    if (!buffer) {
        return std::nullopt;
    }
    in_flight_ = buffer;
    abort_after_[*buffer] = Abort::kNone;
    return frame_from_tx_buffer(*buffer);
}

void Mcp2515::tx_arbitration_lost() {
    if (!in_flight_) {
        return;
    }
    const unsigned buffer = *in_flight_;
    in_flight_.reset();
    regs_[tx_ctrl(buffer)] |= MCP2515_TXBCTRL_MLOA;
    end_failed_attempt(buffer);
    update_mode();
    update_interrupts();
    flush_bus_notice(true);
}

void Mcp2515::tx_done(CanTxResult result) {
    if (!in_flight_) {
        return;
    }
    finish_transmit(result == CanTxResult::kOk);
    refresh_error_flags();
    update_interrupts();
    flush_bus_notice(true);
}

void Mcp2515::finish_transmit(bool success) {
    const unsigned buffer = *in_flight_;
    in_flight_.reset();
    std::uint8_t& ctrl = regs_[tx_ctrl(buffer)];
    if (success) {
        ctrl &= static_cast<std::uint8_t>(~MCP2515_TXBCTRL_TXREQ);
        regs_[MCP2515_CANINTF] |= tx_if(buffer);
        abort_after_[buffer] = Abort::kNone;
    } else {
        ctrl |= MCP2515_TXBCTRL_TXERR;
        regs_[MCP2515_CANINTF] |= MCP2515_INT_MERR;
        end_failed_attempt(buffer);
    }
    if (highest_pending()) {
        notify_bus();
    }
    update_mode();
}

void Mcp2515::start_loopback() {
    if (mode() != MCP2515_MODE_LOOPBACK || in_flight_) {
        return;
    }
    const auto buffer = highest_pending();
    if (!buffer) {
        return;
    }
    in_flight_ = buffer;
    abort_after_[*buffer] = Abort::kNone;
    looped_ = frame_from_tx_buffer(*buffer);
    loopback_timer_.arm_in(frame_time(looped_));
}

void Mcp2515::loopback_done(const CanFrame& frame) {
    receive(frame);
    finish_transmit(true);
    start_loopback();
    update_interrupts();
    flush_bus_notice(false);
}

// ---------------------------------------------------------------------------------------------
// Receive path

void Mcp2515::rx(const CanFrame& frame) {
    if (on_bus()) {
        receive(frame);
    }
    flush_bus_notice(true);
}

void Mcp2515::rx_error() {
    if (on_bus()) {
        regs_[MCP2515_CANINTF] |= MCP2515_INT_MERR;
        refresh_error_flags();
        update_interrupts();
    }
}

void Mcp2515::rx_error_frame(const CanFrame& assembled) {
    if (on_bus()) {
        receive(assembled, true);
    }
    flush_bus_notice(true);
}

// A sleeping chip with WAKIE set wakes at the start of a frame; that frame is lost to it.
void Mcp2515::bus_activity() {
    if (mode() == MCP2515_MODE_SLEEP && (regs_[MCP2515_CANINTE] & MCP2515_INT_WAK)) {
        regs_[MCP2515_CANINTF] |= MCP2515_INT_WAK;
        wake_up();
        update_interrupts();
    }
    flush_bus_notice(true);
}

// `erroneous`: the frame ended in an error; only a buffer with filters off (RXM 11) takes it.
void Mcp2515::receive(const CanFrame& frame, bool erroneous) {
    if (const auto filter = accepting_filter(0, frame, erroneous)) {
        if (!(regs_[MCP2515_CANINTF] & MCP2515_INT_RX0)) {
            store_frame(0, frame, *filter);
        } else if (regs_[MCP2515_RXB0CTRL] & MCP2515_RXB0CTRL_BUKT) {
            // Rollover keeps the RXB0 filter number (FILHIT 000 or 001 in RXB1).
            if (!(regs_[MCP2515_CANINTF] & MCP2515_INT_RX1)) {
                store_frame(1, frame, *filter);
            } else {
                set_overflow(MCP2515_EFLG_RX1OVR);
            }
        } else {
            set_overflow(MCP2515_EFLG_RX0OVR);
        }
    } else if (const auto filter1 = accepting_filter(1, frame, erroneous)) {
        if (!(regs_[MCP2515_CANINTF] & MCP2515_INT_RX1)) {
            store_frame(1, frame, *filter1);
        } else {
            set_overflow(MCP2515_EFLG_RX1OVR);
        }
    }
    refresh_error_flags();
    update_interrupts();
}

void Mcp2515::set_overflow(std::uint8_t flag) {
    if (!(regs_[MCP2515_EFLG] & flag)) {
        regs_[MCP2515_EFLG] |= flag;
        regs_[MCP2515_CANINTF] |= MCP2515_INT_ERR;
    }
}

// The filter through which `buffer` takes `frame`, or none. With filters off (RXM 11) the
// buffer's first filter is reported: RXF0 for RXB0, RXF2 for RXB1.
std::optional<unsigned> Mcp2515::accepting_filter(unsigned buffer, const CanFrame& frame,
                                                  bool erroneous) const {
    const unsigned rxm =
        (regs_[rx_ctrl(buffer)] & MCP2515_RXBCTRL_RXM_MASK) >> MCP2515_RXBCTRL_RXM_POS;
    if (rxm == 3) {
        return buffer == 0 ? 0u : 2u;
    }
    if (rxm != 0) {
        limit("RXB" + std::to_string(buffer) + "CTRL.RXM " + std::to_string(rxm) +
              " is reserved in the datasheet");
    }
    if (erroneous) {
        return std::nullopt;
    }
    const unsigned first = buffer == 0 ? 0 : 2;
    const unsigned last = buffer == 0 ? 1 : 5;
    for (unsigned f = first; f <= last; ++f) {
        if (filter_matches(f, buffer, frame)) {
            return f;
        }
    }
    return std::nullopt;
}

bool Mcp2515::filter_matches(unsigned filter, unsigned mask, const CanFrame& frame) const {
    const std::uint8_t* f = &regs_[kFilterBase[filter]];
    const std::uint8_t* m = &regs_[kMaskBase[mask]];
    const bool filter_extended = f[MCP2515_SIDL_OFF] & MCP2515_SIDL_EXIDE;
    if (filter_extended != frame.extended) {
        return false;
    }
    if (frame.extended) {
        return ((frame.id ^ MCP2515_HeaderExtId(f)) & MCP2515_HeaderExtId(m) &
                MCP2515_EXT_ID_MASK) == 0;
    }
    if (((frame.id ^ MCP2515_HeaderStdId(f)) & MCP2515_HeaderStdId(m) & MCP2515_STD_ID_MASK) != 0) {
        return false;
    }
    // EID8 and EID0 apply to data bytes 0 and 1; a byte the frame lacks fails every mask bit.
    constexpr std::array<std::uint8_t, 2> kDataByteOff = {MCP2515_EID8_OFF, MCP2515_EID0_OFF};
    for (unsigned i = 0; i < kDataByteOff.size(); ++i) {
        const std::uint8_t mask_bits = m[kDataByteOff[i]];
        if (mask_bits == 0) {
            continue;
        }
        if (i >= frame.data_len() || ((frame.data[i] ^ f[kDataByteOff[i]]) & mask_bits) != 0) {
            return false;
        }
    }
    return true;
}

void Mcp2515::store_frame(unsigned buffer, const CanFrame& frame, unsigned filhit) {
    std::uint8_t* header = &regs_[MCP2515_RXB0SIDH + buffer * MCP2515_BUF_STRIDE];
    // The remote request is SIDL.SRR in a standard frame and DLC.RTR in an extended one.
    std::uint8_t rtr = 0;
    if (frame.extended) {
        MCP2515_ExtIdToHeader(frame.id, header);
        rtr = frame.remote ? MCP2515_DLC_RTR : 0;
    } else {
        MCP2515_StdIdToHeader(frame.id, header);
        header[MCP2515_SIDL_OFF] |= frame.remote ? MCP2515_SIDL_SRR : 0;
    }
    header[MCP2515_DLC_OFF] = static_cast<std::uint8_t>(rtr | (frame.dlc & MCP2515_DLC_DLC_MASK));
    for (unsigned i = 0; i < MCP2515_DATA_LEN; ++i) {
        header[MCP2515_D0_OFF + i] = i < frame.data_len() ? frame.data[i] : 0;
    }
    std::uint8_t& ctrl = regs_[rx_ctrl(buffer)];
    const std::uint8_t kept =
        buffer == 0 ? MCP2515_RXBCTRL_RXM_MASK | MCP2515_RXB0CTRL_BUKT | MCP2515_RXB0CTRL_BUKT1
                    : MCP2515_RXBCTRL_RXM_MASK;
    const std::uint8_t hit =
        buffer == 0 ? (filhit & MCP2515_RXB0CTRL_FILHIT0) : (filhit & MCP2515_RXB1CTRL_FILHIT_MASK);
    ctrl =
        static_cast<std::uint8_t>((ctrl & kept) | (frame.remote ? MCP2515_RXBCTRL_RXRTR : 0) | hit);
    regs_[MCP2515_CANINTF] |= rx_if(buffer);
}

// ---------------------------------------------------------------------------------------------
// Status, flags and the INT pin

std::uint8_t Mcp2515::error_flags() const {
    if (!link_) {
        return 0;
    }
    const CanErrorCounters& e = link_->errors();
    std::uint8_t bits = 0;
    if (e.tec >= 96) {
        bits |= MCP2515_EFLG_TXWAR;
    }
    if (e.rec >= 96) {
        bits |= MCP2515_EFLG_RXWAR;
    }
    if (bits) {
        bits |= MCP2515_EFLG_EWARN;
    }
    if (e.tec >= 128) {
        bits |= MCP2515_EFLG_TXEP;
    }
    if (e.rec >= 128) {
        bits |= MCP2515_EFLG_RXEP;
    }
    if (e.bus_off()) {
        bits |= MCP2515_EFLG_TXBO;
    }
    return bits;
}

void Mcp2515::refresh_error_flags() {
    const std::uint8_t bits = error_flags();
    if (bits & ~last_error_bits_) {
        regs_[MCP2515_CANINTF] |= MCP2515_INT_ERR;
    }
    last_error_bits_ = bits;
    if ((bits & MCP2515_EFLG_TXBO) && link_) {
        link_->recover_from_bus_off();
    }
}

std::uint8_t Mcp2515::read_status() const {
    const std::uint8_t intf = regs_[MCP2515_CANINTF];
    std::uint8_t s = intf & (MCP2515_INT_RX0 | MCP2515_INT_RX1);
    constexpr std::array<std::uint8_t, 3> kReq = {MCP2515_STATUS_TX0REQ, MCP2515_STATUS_TX1REQ,
                                                  MCP2515_STATUS_TX2REQ};
    constexpr std::array<std::uint8_t, 3> kIf = {MCP2515_STATUS_TX0IF, MCP2515_STATUS_TX1IF,
                                                 MCP2515_STATUS_TX2IF};
    for (unsigned b = 0; b < 3; ++b) {
        if (regs_[tx_ctrl(b)] & MCP2515_TXBCTRL_TXREQ) {
            s |= kReq[b];
        }
        if (intf & tx_if(b)) {
            s |= kIf[b];
        }
    }
    return s;
}

// RX STATUS: bits 7:6 which buffers hold a frame; bits 4:0 describe RXB0 if it holds one, else
// RXB1 (0 when neither does): bit 4 extended, bit 3 remote, bits 2:0 the filter (110/111 for a
// frame that rolled over into RXB1 through RXF0/RXF1).
std::uint8_t Mcp2515::rx_status() const {
    const std::uint8_t full = regs_[MCP2515_CANINTF] & (MCP2515_INT_RX0 | MCP2515_INT_RX1);
    if (!full) {
        return 0;
    }
    const unsigned buffer = (full & MCP2515_INT_RX0) ? 0 : 1;
    const std::uint8_t ctrl = regs_[rx_ctrl(buffer)];
    const std::uint8_t sidl =
        regs_[MCP2515_RXB0SIDH + buffer * MCP2515_BUF_STRIDE + MCP2515_SIDL_OFF];
    unsigned filter =
        buffer == 0 ? (ctrl & MCP2515_RXB0CTRL_FILHIT0) : (ctrl & MCP2515_RXB1CTRL_FILHIT_MASK);
    if (buffer == 1 && filter < 2) {
        filter += 6;
    }
    return static_cast<std::uint8_t>((full << 6) | ((sidl & MCP2515_SIDL_EXIDE) ? 0x10 : 0) |
                                     ((ctrl & MCP2515_RXBCTRL_RXRTR) ? 0x08 : 0) | filter);
}

// The one place that derives CANSTAT.ICOD and the INT pin from CANINTF and CANINTE, and the RXnBF
// pins from BFPCTRL and CANINTF.
void Mcp2515::update_interrupts() {
    const std::uint8_t pending = regs_[MCP2515_CANINTF] & regs_[MCP2515_CANINTE];
    std::uint8_t icod = 0;
    for (const IcodSource& s : kIcodOrder) {
        if (pending & s.flag) {
            icod = s.code;
            break;
        }
    }
    regs_[MCP2515_CANSTAT] = static_cast<std::uint8_t>(
        (regs_[MCP2515_CANSTAT] & ~MCP2515_CANSTAT_ICOD_MASK) | (icod << MCP2515_CANSTAT_ICOD_POS));
    const bool level = pending == 0;
    if (level != int_level_) {
        int_level_ = level;
        if (int_observer_) {
            int_observer_(level);
        }
    }
    const std::uint8_t bfp = regs_[MCP2515_BFPCTRL];
    for (unsigned b = 0; b < rxbf_levels_.size(); ++b) {
        PinLevel pin = PinLevel::kHighZ;
        if (bfp & (MCP2515_BFPCTRL_B0BFE << b)) {
            const bool high = (bfp & (MCP2515_BFPCTRL_B0BFM << b))
                                  ? !(regs_[MCP2515_CANINTF] & rx_if(b))
                                  : (bfp & (MCP2515_BFPCTRL_B0BFS << b)) != 0;
            pin = high ? PinLevel::kHigh : PinLevel::kLow;
        }
        if (pin != rxbf_levels_[b]) {
            rxbf_levels_[b] = pin;
            if (rxbf_observer_) {
                rxbf_observer_(b, pin);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bus notices

void Mcp2515::notify_bus() {
    bus_notice_ = true;
}

// Tells the link that something changed once the current step is complete. Within the bus's own
// callbacks the notice goes through the event queue (at the same time), so the bus is never
// re-entered.
void Mcp2515::flush_bus_notice(bool deferred) {
    if (!bus_notice_) {
        return;
    }
    bus_notice_ = false;
    if (!link_) {
        return;
    }
    if (!deferred) {
        link_->tx_pending();
        return;
    }
    if (!notice_timer_.armed()) {
        notice_timer_.arm_in(0);
    }
}

void Mcp2515::notice_due() {
    if (link_) {
        link_->tx_pending();
    }
}

}  // namespace nimbo

/*
 * Stands in for the ROM driver library by logging each ROM call and giving scripted results back.
 * The C functions at the end hand their arguments to one shared object, which appends them to the
 * log and runs the test's hook; only then does any effect or answer follow. Port A writes drive a
 * chip-select line, that line decides whether SSI bytes reach the attached slave, and each byte
 * put queues one byte to get. All state lives in that shared object until it is reset.
 */
#include "tests/fakes/rom_fake.h"

#include <ostream>

#include "ROM_Api.h"

namespace nimbo::fake {

// Arguments print in hex, so {8, 255} gives "(0x8, 0xff)". The stream is set back to decimal after
// each one, so numbers printed later are not in hex.
std::ostream& operator<<(std::ostream& os, const RomCall& call) {
    os << call.name << "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        os << (i ? ", " : "") << "0x" << std::hex << call.args[i] << std::dec;
    }
    return os << ")";
}

// Built on first use. Until the first reset() there are no defaults, so every unscripted answer is
// 0.
RomFake& rom() {
    static RomFake fake;
    return fake;
}

// The slave is dropped without a final chip_select(false), and it is not owned here.
void RomFake::reset() {
    calls_.clear();
    answers_.clear();
    defaults_ = {
        {"ROM_SysCtlClockGet", 80000000u},
        {"ROM_SSIBusy", 0u},
        {"ROM_CANStatusGet", 0u},
        {"ROM_CANBitRateSet", 500000u},
    };
    on_can_message_get = nullptr;
    on_call = nullptr;
    slave_ = nullptr;
    cs_mask_ = 0;
    selected_ = false;
    // All pins high matches selected_ being false, because chip select is active low.
    port_a_ = 0xFF;
    ssi_rx_.clear();
    spi_cycles_.clear();
    uart_.clear();
}

std::vector<RomCall> RomFake::calls_named(const std::string& name) const {
    std::vector<RomCall> out;
    for (const auto& c : calls_) {
        if (c.name == name) {
            out.push_back(c);
        }
    }
    return out;
}

// Appends to what is still queued: {1, 2} followed by {3} answers 1, 2, 3.
void RomFake::script(const std::string& name, std::vector<std::uint32_t> answers) {
    auto& q = answers_[name];
    q.insert(q.end(), answers.begin(), answers.end());
}

void RomFake::set_default(const std::string& name, std::uint32_t fallback) {
    defaults_[name] = fallback;
}

// Leaves port_a_ as it is; the line's level is next looked at on a port A write.
void RomFake::attach_spi(SpiSlave* slave, std::uint8_t cs_mask) {
    slave_ = slave;
    cs_mask_ = cs_mask;
    selected_ = false;
}

// The hook runs before the caller takes its answer, so it can still script the result of the very
// call it sees. Its reference points into calls_ and may stop being valid once another call is
// logged.
void RomFake::record(std::string name, std::vector<std::uint64_t> args) {
    calls_.push_back(RomCall{std::move(name), std::move(args)});
    if (on_call) {
        on_call(calls_.back());
    }
}

// Scripted answers are used up from the front; an emptied queue falls through to the default, and
// a name without one gives 0.
std::uint32_t RomFake::answer(const std::string& name) {
    auto it = answers_.find(name);
    if (it != answers_.end() && !it->second.empty()) {
        const std::uint32_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    auto d = defaults_.find(name);
    return d == defaults_.end() ? 0u : d->second;
}

void RomFake::gpio_write(std::uint32_t port, std::uint8_t mask, std::uint8_t value) {
    if (port != GPIO_PORTA_BASE) {
        return;
    }
    // Only pins in the mask change: 0xFF with mask 0x08 and value 0 becomes 0xF7, which selects a
    // slave whose cs_mask is 0x08.
    port_a_ = static_cast<std::uint8_t>((port_a_ & ~mask) | (value & mask));
    // With no pins in the mask, the test below would always read as selected.
    if (cs_mask_ == 0) {
        return;
    }
    const bool selected = (port_a_ & cs_mask_) == 0;
    // Only edges count, so writing the same level again neither starts a new cycle nor tells the
    // slave.
    if (selected != selected_) {
        selected_ = selected;
        if (selected) {
            // The cycle must exist before any byte is put, since ssi_put() writes to the last one.
            spi_cycles_.push_back({});
        }
        if (slave_) {
            slave_->chip_select(selected);
        }
    }
}

void RomFake::ssi_put(std::uint32_t data) {
    const auto mosi = static_cast<std::uint8_t>(data);
    std::uint8_t miso = 0xFF;
    if (selected_) {
        if (slave_) {
            miso = slave_->transfer(mosi);
        }
        spi_cycles_.back().mosi.push_back(mosi);
        spi_cycles_.back().miso.push_back(miso);
    }
    // A byte goes in even when nothing is selected, so every put can be matched by one get.
    ssi_rx_.push_back(miso);
}

std::uint32_t RomFake::ssi_get() {
    if (ssi_rx_.empty()) {
        // Fails the test but lets it run on with 0, where real code would hang.
        ADD_FAILURE() << "ROM_SSIDataGet with an empty receive FIFO would wait for ever";
        return 0;
    }
    const std::uint32_t v = ssi_rx_.front();
    ssi_rx_.pop_front();
    return v;
}

}  // namespace nimbo::fake

using nimbo::fake::rom;

namespace {
std::uint64_t ptr(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}
}  // namespace

extern "C" {
void ROM_SysCtlClockSet(uint32 ui32Config) {
    rom().record("ROM_SysCtlClockSet", {ui32Config});
}
uint32 ROM_SysCtlClockGet(void) {
    rom().record("ROM_SysCtlClockGet", {});
    return rom().answer("ROM_SysCtlClockGet");
}
void ROM_SysCtlPeripheralEnable(uint32 p) {
    rom().record("ROM_SysCtlPeripheralEnable", {p});
}

// The call is logged before the pin moves, so on_call still sees the old chip-select state.
void ROM_GPIOPinWrite(uint32 port, uint8 pins, uint8 val) {
    rom().record("ROM_GPIOPinWrite", {port, pins, val});
    rom().gpio_write(port, pins, val);
}
void ROM_GPIOPinTypeGPIOOutput(uint32 port, uint8 pins) {
    rom().record("ROM_GPIOPinTypeGPIOOutput", {port, pins});
}
void ROM_GPIOPinTypeUART(uint32 port, uint8 pins) {
    rom().record("ROM_GPIOPinTypeUART", {port, pins});
}
void ROM_GPIOPinTypeSSI(uint32 port, uint8 pins) {
    rom().record("ROM_GPIOPinTypeSSI", {port, pins});
}
void ROM_GPIOPinTypeCAN(uint32 port, uint8 pins) {
    rom().record("ROM_GPIOPinTypeCAN", {port, pins});
}
void ROM_GPIOPinConfigure(uint32 cfg) {
    rom().record("ROM_GPIOPinConfigure", {cfg});
}

void ROM_UARTClockSourceSet(uint32 base, uint32 src) {
    rom().record("ROM_UARTClockSourceSet", {base, src});
}
void ROM_UARTConfigSetExpClk(uint32 base, uint32 clk, uint32 baud, uint32 cfg) {
    rom().record("ROM_UARTConfigSetExpClk", {base, clk, baud, cfg});
}
void ROM_UARTEnable(uint32 base) {
    rom().record("ROM_UARTEnable", {base});
}
void ROM_UARTCharPut(uint32 base, uint8 data) {
    rom().record("ROM_UARTCharPut", {base, data});
    rom().uart_put(data);
}

void ROM_SSIClockSourceSet(uint32 base, uint32 src) {
    rom().record("ROM_SSIClockSourceSet", {base, src});
}
void ROM_SSIConfigSetExpClk(uint32 base, uint32 clk, uint32 proto, uint32 mode, uint32 rate,
                            uint32 width) {
    rom().record("ROM_SSIConfigSetExpClk", {base, clk, proto, mode, rate, width});
}
void ROM_SSIEnable(uint32 base) {
    rom().record("ROM_SSIEnable", {base});
}
void ROM_SSIDataPut(uint32 base, uint32 data) {
    rom().record("ROM_SSIDataPut", {base, data});
    rom().ssi_put(data);
}
// Idle by default, so a polling loop ends at once; scripting {1, 1} makes it wait for two polls.
boolean ROM_SSIBusy(uint32 base) {
    rom().record("ROM_SSIBusy", {base});
    return static_cast<boolean>(rom().answer("ROM_SSIBusy"));
}
void ROM_SSIDataGet(uint32 base, uint32* data) {
    rom().record("ROM_SSIDataGet", {base, ptr(data)});
    *data = rom().ssi_get();
}

void ROM_SysTickPeriodSet(uint32 period) {
    rom().record("ROM_SysTickPeriodSet", {period});
}
void ROM_SysTickIntEnable(void) {
    rom().record("ROM_SysTickIntEnable", {});
}
void ROM_SysTickEnable(void) {
    rom().record("ROM_SysTickEnable", {});
}

// Returns the scripted or default rate, whatever rate was asked for.
uint32 ROM_CANBitRateSet(uint32 base, uint32 clk, uint32 rate) {
    rom().record("ROM_CANBitRateSet", {base, clk, rate});
    return rom().answer("ROM_CANBitRateSet");
}
void ROM_CANEnable(uint32 base) {
    rom().record("ROM_CANEnable", {base});
}
// Only the record's address is logged; a test that needs the contents must read them in on_call,
// while the caller's record still exists.
void ROM_CANMessageSet(uint32 base, uint32 obj, strCANMsgObject* msg, enMsgObjType type) {
    rom().record("ROM_CANMessageSet", {base, obj, ptr(msg), type});
}
// Without a hook the caller's record is left untouched.
void ROM_CANMessageGet(uint32 base, uint32 obj, strCANMsgObject* msg, boolean clr) {
    rom().record("ROM_CANMessageGet", {base, obj, ptr(msg), clr});
    if (rom().on_can_message_get) {
        rom().on_can_message_get(obj, msg);
    }
}
uint32 ROM_CANStatusGet(uint32 base, enCANStsReg reg) {
    rom().record("ROM_CANStatusGet", {base, reg});
    return rom().answer("ROM_CANStatusGet");
}
}

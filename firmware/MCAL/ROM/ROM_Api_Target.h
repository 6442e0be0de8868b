/*
 * Target side of the ROM layer: each operation loads its group table from the group-table pointer
 * and calls the function in its slot. Static inline, so a module that calls an operation carries
 * the two loads and the call itself, no module has to provide the layer, and a copy the compiler
 * keeps out of line is local to its module: the image exports none of these names. C linkage
 * keeps their plain names in the symbol table for the debugger.
 */
#ifndef ROM_API_TARGET_H
#define ROM_API_TARGET_H

#ifndef ROM_API_H
#error "include ROM_Api.h"
#endif

namespace rom_detail {
/* The function in slot `slot` of the group table that `group` points to. */
template <typename Fn>
inline Fn fn(uint32 group, uint32 slot) {
    // The group address holds a pointer to the table, not the table itself, so this load fetches
    // the table's location and the next indexes it. For ROM_SysCtlClockSet, the word at 0x01000044
    // gives the table and slot 23 is the word 92 bytes into it.
    const uint32* table = *reinterpret_cast<const uint32* const*>(group);
    // Fn is taken on trust: a slot number or signature that does not match the ROM function still
    // compiles and goes wrong only at the call. The entry is used unchanged, because its low bit
    // tells the Cortex-M core to stay in Thumb state.
    return reinterpret_cast<Fn>(table[slot]);
}
}  // namespace rom_detail

extern "C" {
static inline void ROM_SysCtlClockSet(uint32 ui32Config) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET)(ui32Config);
}
// UART0, SSI2 and CAN0 bring-up each pass this result on as their source clock, so
// ROM_SysCtlClockSet has to come first; a later clock change would leave their dividers wrong.
static inline uint32 ROM_SysCtlClockGet(void) {
    return rom_detail::fn<uint32 (*)(void)>(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET)();
}
// Takes a SYSCTL_PERIPH_ identifier, not a base address; both are uint32, so the compiler cannot
// catch a mix-up.
static inline void ROM_SysCtlPeripheralEnable(uint32 ui32Peripheral) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_SYSCTL,
                                     ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE)(ui32Peripheral);
}

// ui8Val is a bit mask laid out like ui8Pins, not a 0 or 1 level. For PA3, ui8Pins is 0x08: the
// value 0x08 drives it high, while 1 would drive it low. Pins outside ui8Pins keep their level.
static inline void ROM_GPIOPinWrite(uint32 ui32Port, uint8 ui8Pins, uint8 ui8Val) {
    rom_detail::fn<void (*)(uint32, uint8, uint8)>(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE)(
        ui32Port, ui8Pins, ui8Val);
}
static inline void ROM_GPIOPinTypeGPIOOutput(uint32 ui32Port, uint8 ui8Pins) {
    rom_detail::fn<void (*)(uint32, uint8)>(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT)(
        ui32Port, ui8Pins);
}
static inline void ROM_GPIOPinTypeUART(uint32 ui32Port, uint8 ui8Pins) {
    rom_detail::fn<void (*)(uint32, uint8)>(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_UART)(
        ui32Port, ui8Pins);
}
static inline void ROM_GPIOPinTypeSSI(uint32 ui32Port, uint8 ui8Pins) {
    rom_detail::fn<void (*)(uint32, uint8)>(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_SSI)(ui32Port,
                                                                                           ui8Pins);
}
static inline void ROM_GPIOPinTypeCAN(uint32 ui32Port, uint8 ui8Pins) {
    rom_detail::fn<void (*)(uint32, uint8)>(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_CAN)(ui32Port,
                                                                                           ui8Pins);
}
// No port argument is needed because the word carries it: GPIO_PE5_CAN0TX, 0x00041408, splits into
// port index 4 (E), 0x14 = 4 * 5 for pin 5, and function 8.
static inline void ROM_GPIOPinConfigure(uint32 ui32PinConfig) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE)(ui32PinConfig);
}

static inline void ROM_UARTClockSourceSet(uint32 ui32Base, uint32 ui32Source) {
    rom_detail::fn<void (*)(uint32, uint32)>(ROM_APITABLE_UART, ROM_SLOT_UART_CLOCK_SOURCE_SET)(
        ui32Base, ui32Source);
}
// The divisor comes from ui32UARTClk as passed: 80 MHz at 115200 baud gives 80000000 / (16 *
// 115200), about 43.40, set as 43 and 26/64.
static inline void ROM_UARTConfigSetExpClk(uint32 ui32Base, uint32 ui32UARTClk, uint32 ui32Baud,
                                           uint32 ui32Config) {
    rom_detail::fn<void (*)(uint32, uint32, uint32, uint32)>(
        ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK)(ui32Base, ui32UARTClk, ui32Baud,
                                                             ui32Config);
}
static inline void ROM_UARTEnable(uint32 ui32Base) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE)(ui32Base);
}
// Blocks while the transmit queue is full, so the UART must already be enabled or a long text
// would never finish.
static inline void ROM_UARTCharPut(uint32 ui32Base, uint8 ui8Data) {
    rom_detail::fn<void (*)(uint32, uint8)>(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT)(ui32Base,
                                                                                       ui8Data);
}

static inline void ROM_SSIClockSourceSet(uint32 ui32Base, uint32 ui32Source) {
    rom_detail::fn<void (*)(uint32, uint32)>(ROM_APITABLE_SSI, ROM_SLOT_SSI_CLOCK_SOURCE_SET)(
        ui32Base, ui32Source);
}
static inline void ROM_SSIConfigSetExpClk(uint32 ui32Base, uint32 ui32SSIClk, uint32 ui32Protocol,
                                          uint32 ui32Mode, uint32 ui32BitRate,
                                          uint32 ui32DataWidth) {
    // Six arguments exceed the four core registers of the ARM calling convention, so ui32BitRate
    // and ui32DataWidth travel on the stack; the type must list all six for the ROM to find them.
    rom_detail::fn<void (*)(uint32, uint32, uint32, uint32, uint32, uint32)>(
        ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK)(ui32Base, ui32SSIClk, ui32Protocol,
                                                           ui32Mode, ui32BitRate, ui32DataWidth);
}
static inline void ROM_SSIEnable(uint32 ui32Base) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_SSI, ROM_SLOT_SSI_ENABLE)(ui32Base);
}
static inline void ROM_SSIDataPut(uint32 ui32Base, uint32 ui32Data) {
    rom_detail::fn<void (*)(uint32, uint32)>(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT)(ui32Base,
                                                                                      ui32Data);
}
// Data accepted by ROM_SSIDataPut may still be shifting out; raising a chip select while this is
// true would cut the transfer short.
static inline boolean ROM_SSIBusy(uint32 ui32Base) {
    return rom_detail::fn<boolean (*)(uint32)>(ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY)(ui32Base);
}
// Waits for a received word. As SPI master, the SSI receives one only for each word sent, so a get
// without a matching put never returns.
static inline void ROM_SSIDataGet(uint32 ui32Base, uint32* pui32Data) {
    rom_detail::fn<void (*)(uint32, uint32*)>(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET)(ui32Base,
                                                                                       pui32Data);
}

// The period counts clocks of a 24-bit counter: 1 ms at 80 MHz is 80000, and the longest possible
// is about 0.2 s.
static inline void ROM_SysTickPeriodSet(uint32 ui32Period) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_PERIOD_SET)(ui32Period);
}
static inline void ROM_SysTickIntEnable(void) {
    rom_detail::fn<void (*)(void)>(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_INT_ENABLE)();
}
static inline void ROM_SysTickEnable(void) {
    rom_detail::fn<void (*)(void)>(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_ENABLE)();
}

// Both rates are in Hz, so kbit/s must be scaled first: 500000 from 80 MHz leaves 160 clocks per
// bit.
static inline uint32 ROM_CANBitRateSet(uint32 ui32Base, uint32 ui32SourceClock,
                                       uint32 ui32BitRate) {
    return rom_detail::fn<uint32 (*)(uint32, uint32, uint32)>(
        ROM_APITABLE_CAN, ROM_SLOT_CAN_BIT_RATE_SET)(ui32Base, ui32SourceClock, ui32BitRate);
}
static inline void ROM_CANEnable(uint32 ui32Base) {
    rom_detail::fn<void (*)(uint32)>(ROM_APITABLE_CAN, ROM_SLOT_CAN_ENABLE)(ui32Base);
}
static inline void ROM_CANMessageSet(uint32 ui32Base, uint32 ui32ObjID,
                                     strCANMsgObject* psMsgObject, enMsgObjType eMsgType) {
    // The enum is passed as a full uint32, so the ROM function receives a whole register whatever
    // size the compiler gives the enum.
    rom_detail::fn<void (*)(uint32, uint32, strCANMsgObject*, uint32)>(
        ROM_APITABLE_CAN, ROM_SLOT_CAN_MESSAGE_SET)(ui32Base, ui32ObjID, psMsgObject, eMsgType);
}
// Received bytes are stored through the record's own pui8MsgData, so that pointer must lead to
// room for a full data field before the call.
static inline void ROM_CANMessageGet(uint32 ui32Base, uint32 ui32ObjID,
                                     strCANMsgObject* psMsgObject, boolean bClrPendingInt) {
    rom_detail::fn<void (*)(uint32, uint32, strCANMsgObject*, uint32)>(
        ROM_APITABLE_CAN, ROM_SLOT_CAN_MESSAGE_GET)(ui32Base, ui32ObjID, psMsgObject,
                                                    bClrPendingInt);
}
static inline uint32 ROM_CANStatusGet(uint32 ui32Base, enCANStsReg eStatusReg) {
    return rom_detail::fn<uint32 (*)(uint32, uint32)>(ROM_APITABLE_CAN, ROM_SLOT_CAN_STATUS_GET)(
        ui32Base, eStatusReg);
}
}

#endif /* ROM_API_TARGET_H */

// The chip's facts as the board states them (sim/chip, and the CAN0 model's record values) side by
// side with the firmware's own headers: both are written from the datasheet, so a value that is
// wrong on one side fails here instead of agreeing with itself on the board. The MCP2515's header
// is the one register map the driver and the model share; its addresses are held against the
// datasheet's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "MCP2515_Regs.h"
#include "ROM_Api.h"
#include "sim/chip/memory_map.h"
#include "sim/chip/rom_map.h"
#include "sim/periph/can_module.h"

namespace nimbo {
namespace {

struct Fact {
    const char* name;
    std::uint64_t firmware;
    std::uint64_t board;
};

template <typename E>
constexpr std::uint64_t value(E e) {
    return static_cast<std::uint64_t>(e);
}

TEST(ChipData, BasesIdentifiersAndRecords_AreTheFirmwaresValues) {
    const Fact facts[] = {
        {"ROM_APITABLE_UART", ROM_APITABLE_UART, chip::kRomUart.pointer},
        {"ROM_APITABLE_SSI", ROM_APITABLE_SSI, chip::kRomSsi.pointer},
        {"ROM_APITABLE_GPIO", ROM_APITABLE_GPIO, chip::kRomGpio.pointer},
        {"ROM_APITABLE_SYSTICK", ROM_APITABLE_SYSTICK, chip::kRomSysTick.pointer},
        {"ROM_APITABLE_SYSCTL", ROM_APITABLE_SYSCTL, chip::kRomSysCtl.pointer},
        {"ROM_APITABLE_CAN", ROM_APITABLE_CAN, chip::kRomCan.pointer},
        {"GPIO_PORTA_BASE", GPIO_PORTA_BASE, chip::kGpioPortABase},
        {"GPIO_PORTB_BASE", GPIO_PORTB_BASE, chip::kGpioPortBBase},
        {"GPIO_PORTE_BASE", GPIO_PORTE_BASE, chip::kGpioPortEBase},
        {"GPIO_PORTF_BASE", GPIO_PORTF_BASE, chip::kGpioPortFBase},
        {"SSI2_BASE", SSI2_BASE, chip::kSsi2Base},
        {"UART0_BASE", UART0_BASE, chip::kUart0Base},
        {"CAN0_BASE", CAN0_BASE, chip::kCan0Base},
        {"SYSCTL_PERIPH_GPIOA", SYSCTL_PERIPH_GPIOA, chip::kPeriphGpioA},
        {"SYSCTL_PERIPH_GPIOB", SYSCTL_PERIPH_GPIOB, chip::kPeriphGpioB},
        {"SYSCTL_PERIPH_GPIOE", SYSCTL_PERIPH_GPIOE, chip::kPeriphGpioE},
        {"SYSCTL_PERIPH_GPIOF", SYSCTL_PERIPH_GPIOF, chip::kPeriphGpioF},
        {"SYSCTL_PERIPH_UART0", SYSCTL_PERIPH_UART0, chip::kPeriphUart0},
        {"SYSCTL_PERIPH_SSI2", SYSCTL_PERIPH_SSI2, chip::kPeriphSsi2},
        {"SYSCTL_PERIPH_CAN0", SYSCTL_PERIPH_CAN0, chip::kPeriphCan0},
        {"ui32MsgID", offsetof(strCANMsgObject, ui32MsgID), chip::kCanRecordId},
        {"ui32MsgIDMask", offsetof(strCANMsgObject, ui32MsgIDMask), chip::kCanRecordMask},
        {"ui32Flags", offsetof(strCANMsgObject, ui32Flags), chip::kCanRecordFlags},
        {"ui32MsgLen", offsetof(strCANMsgObject, ui32MsgLen), chip::kCanRecordLength},
        {"pui8MsgData", offsetof(strCANMsgObject, pui8MsgData), chip::kCanRecordData},
        {"MSG_OBJ_RX_INT_ENABLE", MSG_OBJ_RX_INT_ENABLE, can_msg_flags::kRxIntEnable},
        {"MSG_OBJ_EXTENDED_ID", MSG_OBJ_EXTENDED_ID, can_msg_flags::kExtendedId},
        {"MSG_OBJ_USE_ID_FILTER", MSG_OBJ_USE_ID_FILTER, can_msg_flags::kUseIdFilter},
        {"MSG_OBJ_REMOTE_FRAME", MSG_OBJ_REMOTE_FRAME, can_msg_flags::kRemoteFrame},
        {"MSG_OBJ_TYPE_TX", value(MSG_OBJ_TYPE_TX), value(CanMsgType::kTx)},
        {"MSG_OBJ_TYPE_TX_REMOTE", value(MSG_OBJ_TYPE_TX_REMOTE), value(CanMsgType::kTxRemote)},
        {"MSG_OBJ_TYPE_RX", value(MSG_OBJ_TYPE_RX), value(CanMsgType::kRx)},
        {"MSG_OBJ_TYPE_RX_REMOTE", value(MSG_OBJ_TYPE_RX_REMOTE), value(CanMsgType::kRxRemote)},
        {"MSG_OBJ_TYPE_RXTX_REMOTE", value(MSG_OBJ_TYPE_RXTX_REMOTE),
         value(CanMsgType::kRxTxRemote)},
        {"CAN_STS_CONTROL", value(CAN_STS_CONTROL), value(CanStatusReg::kControl)},
        {"CAN_STS_TXREQUEST", value(CAN_STS_TXREQUEST), value(CanStatusReg::kTxRequest)},
        {"CAN_STS_NEWDAT", value(CAN_STS_NEWDAT), value(CanStatusReg::kNewData)},
        {"CAN_STS_MSGVAL", value(CAN_STS_MSGVAL), value(CanStatusReg::kMsgVal)},
    };
    for (const Fact& f : facts) {
        EXPECT_EQ(f.firmware, f.board) << f.name;
    }
}

// Every operation the firmware can call is at the board's group and slot under the same name, and
// no two of the board's operations share a slot (the second would silently replace the first).
TEST(ChipData, RomOperations_HaveTheFirmwaresGroupsAndSlots) {
    struct Operation {
        const char* name;
        std::uint32_t group;
        std::uint32_t slot;
    };
    const Operation firmware[] = {
        {"ROM_SysCtlPeripheralEnable", ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE},
        {"ROM_SysCtlClockSet", ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET},
        {"ROM_SysCtlClockGet", ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET},
        {"ROM_GPIOPinWrite", ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE},
        {"ROM_GPIOPinTypeCAN", ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_CAN},
        {"ROM_GPIOPinTypeGPIOOutput", ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT},
        {"ROM_GPIOPinTypeSSI", ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_SSI},
        {"ROM_GPIOPinTypeUART", ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_UART},
        {"ROM_GPIOPinConfigure", ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE},
        {"ROM_UARTCharPut", ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT},
        {"ROM_UARTConfigSetExpClk", ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK},
        {"ROM_UARTEnable", ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE},
        {"ROM_UARTClockSourceSet", ROM_APITABLE_UART, ROM_SLOT_UART_CLOCK_SOURCE_SET},
        {"ROM_SSIDataPut", ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT},
        {"ROM_SSIConfigSetExpClk", ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK},
        {"ROM_SSIEnable", ROM_APITABLE_SSI, ROM_SLOT_SSI_ENABLE},
        {"ROM_SSIDataGet", ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET},
        {"ROM_SSIBusy", ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY},
        {"ROM_SSIClockSourceSet", ROM_APITABLE_SSI, ROM_SLOT_SSI_CLOCK_SOURCE_SET},
        {"ROM_SysTickEnable", ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_ENABLE},
        {"ROM_SysTickIntEnable", ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_INT_ENABLE},
        {"ROM_SysTickPeriodSet", ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_PERIOD_SET},
        {"ROM_CANEnable", ROM_APITABLE_CAN, ROM_SLOT_CAN_ENABLE},
        {"ROM_CANMessageSet", ROM_APITABLE_CAN, ROM_SLOT_CAN_MESSAGE_SET},
        {"ROM_CANMessageGet", ROM_APITABLE_CAN, ROM_SLOT_CAN_MESSAGE_GET},
        {"ROM_CANStatusGet", ROM_APITABLE_CAN, ROM_SLOT_CAN_STATUS_GET},
        {"ROM_CANBitRateSet", ROM_APITABLE_CAN, ROM_SLOT_CAN_BIT_RATE_SET},
    };
    EXPECT_EQ(std::size(firmware), chip::kRomOperations.size());
    for (const Operation& want : firmware) {
        const chip::RomOperation* board = nullptr;
        for (const chip::RomOperation& op : chip::kRomOperations) {
            if (std::string(op.name) == want.name) {
                board = &op;
            }
        }
        ASSERT_NE(board, nullptr) << want.name << " is not in the board's ROM map";
        EXPECT_EQ(board->group, want.group) << want.name;
        EXPECT_EQ(board->slot, want.slot) << want.name;
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> slots;
    for (const chip::RomOperation& op : chip::kRomOperations) {
        EXPECT_TRUE(slots.insert({op.group, op.slot}).second) << op.name << " shares its slot";
    }
}

TEST(ChipData, Mcp2515InstructionsAndRegisters_AreTheDatasheets) {
    const Fact facts[] = {
        {"RESET", MCP2515_INSTR_RESET, 0xC0},
        {"READ", MCP2515_INSTR_READ, 0x03},
        {"READ RX BUFFER", MCP2515_INSTR_READ_RX_BUFFER, 0x90},
        {"WRITE", MCP2515_INSTR_WRITE, 0x02},
        {"LOAD TX BUFFER", MCP2515_INSTR_LOAD_TX_BUFFER, 0x40},
        {"RTS", MCP2515_INSTR_RTS, 0x80},
        {"READ STATUS", MCP2515_INSTR_READ_STATUS, 0xA0},
        {"RX STATUS", MCP2515_INSTR_RX_STATUS, 0xB0},
        {"BIT MODIFY", MCP2515_INSTR_BIT_MODIFY, 0x05},
        {"RXF0SIDH", MCP2515_RXF0SIDH, 0x00},
        {"RXF1SIDH", MCP2515_RXF1SIDH, 0x04},
        {"RXF2SIDH", MCP2515_RXF2SIDH, 0x08},
        {"RXF3SIDH", MCP2515_RXF3SIDH, 0x10},
        {"RXF4SIDH", MCP2515_RXF4SIDH, 0x14},
        {"RXF5SIDH", MCP2515_RXF5SIDH, 0x18},
        {"RXM0SIDH", MCP2515_RXM0SIDH, 0x20},
        {"RXM1SIDH", MCP2515_RXM1SIDH, 0x24},
        {"BFPCTRL", MCP2515_BFPCTRL, 0x0C},
        {"TXRTSCTRL", MCP2515_TXRTSCTRL, 0x0D},
        {"CANSTAT", MCP2515_CANSTAT, 0x0E},
        {"CANCTRL", MCP2515_CANCTRL, 0x0F},
        {"TEC", MCP2515_TEC, 0x1C},
        {"REC", MCP2515_REC, 0x1D},
        {"CNF3", MCP2515_CNF3, 0x28},
        {"CNF2", MCP2515_CNF2, 0x29},
        {"CNF1", MCP2515_CNF1, 0x2A},
        {"CANINTE", MCP2515_CANINTE, 0x2B},
        {"CANINTF", MCP2515_CANINTF, 0x2C},
        {"EFLG", MCP2515_EFLG, 0x2D},
        {"TXB0CTRL", MCP2515_TXB0CTRL, 0x30},
        {"TXB1CTRL", MCP2515_TXB1CTRL, 0x40},
        {"TXB2CTRL", MCP2515_TXB2CTRL, 0x50},
        {"RXB0CTRL", MCP2515_RXB0CTRL, 0x60},
        {"RXB1CTRL", MCP2515_RXB1CTRL, 0x70},
        {"TXB0SIDH", MCP2515_TXB0SIDH, 0x31},
        {"TXB1SIDH", MCP2515_TXB1SIDH, 0x41},
        {"TXB2SIDH", MCP2515_TXB2SIDH, 0x51},
        {"RXB0SIDH", MCP2515_RXB0SIDH, 0x61},
        {"RXB1SIDH", MCP2515_RXB1SIDH, 0x71},
    };
    for (const Fact& f : facts) {
        EXPECT_EQ(f.firmware, f.board) << f.name;
    }
}

}  // namespace
}  // namespace nimbo

/*
 * The microcontroller's ROM driver library, as the firmware uses it.
 *
 * Every peripheral access of the firmware goes through these operations. On the chip each one
 * calls through the ROM API table: a group-table pointer at a fixed address in ROM, then one slot
 * per operation (ROM_Api_Target.h). Host unit tests link a recording fake in their place.
 *
 * No operation reports failure; a peripheral must be enabled with ROM_SysCtlPeripheralEnable
 * before any other operation touches it.
 */
#ifndef ROM_API_H
#define ROM_API_H

#include "Platform_Types.h"
#include "CAN.h"

/* Group-table pointers of the ROM API table. */
constexpr uint32 ROM_APITABLE_UART = 0x01000014u;
constexpr uint32 ROM_APITABLE_SSI = 0x01000018u;
constexpr uint32 ROM_APITABLE_GPIO = 0x01000020u;
constexpr uint32 ROM_APITABLE_SYSTICK = 0x01000038u;
constexpr uint32 ROM_APITABLE_SYSCTL = 0x01000044u;
constexpr uint32 ROM_APITABLE_CAN = 0x01000058u;

/* Slots within each group table. */
constexpr uint32 ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE = 6u;
constexpr uint32 ROM_SLOT_SYSCTL_CLOCK_SET = 23u;
constexpr uint32 ROM_SLOT_SYSCTL_CLOCK_GET = 24u;
constexpr uint32 ROM_SLOT_GPIO_PIN_WRITE = 0u;
constexpr uint32 ROM_SLOT_GPIO_PIN_TYPE_CAN = 12u;
constexpr uint32 ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT = 15u;
constexpr uint32 ROM_SLOT_GPIO_PIN_TYPE_SSI = 19u;
constexpr uint32 ROM_SLOT_GPIO_PIN_TYPE_UART = 21u;
constexpr uint32 ROM_SLOT_GPIO_PIN_CONFIGURE = 26u;
constexpr uint32 ROM_SLOT_UART_CHAR_PUT = 0u;
constexpr uint32 ROM_SLOT_UART_CONFIG_SET_EXP_CLK = 5u;
constexpr uint32 ROM_SLOT_UART_ENABLE = 7u;
constexpr uint32 ROM_SLOT_UART_CLOCK_SOURCE_SET = 31u;
constexpr uint32 ROM_SLOT_SSI_DATA_PUT = 0u;
constexpr uint32 ROM_SLOT_SSI_CONFIG_SET_EXP_CLK = 1u;
constexpr uint32 ROM_SLOT_SSI_ENABLE = 2u;
constexpr uint32 ROM_SLOT_SSI_DATA_GET = 9u;
constexpr uint32 ROM_SLOT_SSI_BUSY = 14u;
constexpr uint32 ROM_SLOT_SSI_CLOCK_SOURCE_SET = 16u;
constexpr uint32 ROM_SLOT_SYSTICK_ENABLE = 1u;
constexpr uint32 ROM_SLOT_SYSTICK_INT_ENABLE = 3u;
constexpr uint32 ROM_SLOT_SYSTICK_PERIOD_SET = 5u;
constexpr uint32 ROM_SLOT_CAN_ENABLE = 2u;
constexpr uint32 ROM_SLOT_CAN_MESSAGE_SET = 6u;
constexpr uint32 ROM_SLOT_CAN_MESSAGE_GET = 7u;
constexpr uint32 ROM_SLOT_CAN_STATUS_GET = 8u;
constexpr uint32 ROM_SLOT_CAN_BIT_RATE_SET = 16u;

/* Peripheral bases. */
constexpr uint32 GPIO_PORTA_BASE = 0x40004000u;
constexpr uint32 GPIO_PORTB_BASE = 0x40005000u;
constexpr uint32 GPIO_PORTE_BASE = 0x40024000u;
constexpr uint32 GPIO_PORTF_BASE = 0x40025000u;
constexpr uint32 SSI2_BASE = 0x4000A000u;
constexpr uint32 UART0_BASE = 0x4000C000u;
constexpr uint32 CAN0_BASE = 0x40040000u;

/* Peripheral identifiers for ROM_SysCtlPeripheralEnable. */
constexpr uint32 SYSCTL_PERIPH_GPIOA = 0xF0000800u;
constexpr uint32 SYSCTL_PERIPH_GPIOB = 0xF0000801u;
constexpr uint32 SYSCTL_PERIPH_GPIOE = 0xF0000804u;
constexpr uint32 SYSCTL_PERIPH_GPIOF = 0xF0000805u;
constexpr uint32 SYSCTL_PERIPH_UART0 = 0xF0001800u;
constexpr uint32 SYSCTL_PERIPH_SSI2 = 0xF0001C02u;
constexpr uint32 SYSCTL_PERIPH_CAN0 = 0xF0003400u;

/* Clock configuration: 80 MHz from the PLL, 16 MHz main crystal. */
constexpr uint32 SYSCTL_SYSDIV_2_5 = 0xC1000000u;
constexpr uint32 SYSCTL_USE_PLL = 0x00000000u;
constexpr uint32 SYSCTL_OSC_MAIN = 0x00000000u;
constexpr uint32 SYSCTL_XTAL_16MHZ = 0x00000540u;

/* Pin-function words for ROM_GPIOPinConfigure: port index << 16 | 4 * pin << 8 | function. */
constexpr uint32 GPIO_PA0_U0RX = 0x00000001u;
constexpr uint32 GPIO_PA1_U0TX = 0x00000401u;
constexpr uint32 GPIO_PB4_SSI2CLK = 0x00011002u;
constexpr uint32 GPIO_PB6_SSI2RX = 0x00011802u;
constexpr uint32 GPIO_PB7_SSI2TX = 0x00011C02u;
constexpr uint32 GPIO_PE4_CAN0RX = 0x00041008u;
constexpr uint32 GPIO_PE5_CAN0TX = 0x00041408u;

constexpr uint32 UART_CLOCK_SYSTEM = 0u;
constexpr uint32 UART_CONFIG_WLEN_8 = 0x60u;
constexpr uint32 UART_CONFIG_STOP_ONE = 0x00u;
constexpr uint32 UART_CONFIG_PAR_NONE = 0x00u;
constexpr uint32 SSI_CLOCK_SYSTEM = 0u;
constexpr uint32 SSI_FRF_MOTO_MODE_0 = 0u;
constexpr uint32 SSI_MODE_MASTER = 0u;

#if defined(__arm__)
#include "ROM_Api_Target.h"
#else
extern "C" {
void ROM_SysCtlClockSet(uint32 ui32Config);
uint32 ROM_SysCtlClockGet(void);
void ROM_SysCtlPeripheralEnable(uint32 ui32Peripheral);

void ROM_GPIOPinWrite(uint32 ui32Port, uint8 ui8Pins, uint8 ui8Val);
void ROM_GPIOPinTypeGPIOOutput(uint32 ui32Port, uint8 ui8Pins);
void ROM_GPIOPinTypeUART(uint32 ui32Port, uint8 ui8Pins);
void ROM_GPIOPinTypeSSI(uint32 ui32Port, uint8 ui8Pins);
void ROM_GPIOPinTypeCAN(uint32 ui32Port, uint8 ui8Pins);
void ROM_GPIOPinConfigure(uint32 ui32PinConfig);

void ROM_UARTClockSourceSet(uint32 ui32Base, uint32 ui32Source);
void ROM_UARTConfigSetExpClk(uint32 ui32Base, uint32 ui32UARTClk, uint32 ui32Baud,
                             uint32 ui32Config);
void ROM_UARTEnable(uint32 ui32Base);
void ROM_UARTCharPut(uint32 ui32Base, uint8 ui8Data);

void ROM_SSIClockSourceSet(uint32 ui32Base, uint32 ui32Source);
void ROM_SSIConfigSetExpClk(uint32 ui32Base, uint32 ui32SSIClk, uint32 ui32Protocol,
                            uint32 ui32Mode, uint32 ui32BitRate, uint32 ui32DataWidth);
void ROM_SSIEnable(uint32 ui32Base);
void ROM_SSIDataPut(uint32 ui32Base, uint32 ui32Data);
boolean ROM_SSIBusy(uint32 ui32Base);
void ROM_SSIDataGet(uint32 ui32Base, uint32* pui32Data);

void ROM_SysTickPeriodSet(uint32 ui32Period);
void ROM_SysTickIntEnable(void);
void ROM_SysTickEnable(void);

uint32 ROM_CANBitRateSet(uint32 ui32Base, uint32 ui32SourceClock, uint32 ui32BitRate);
void ROM_CANEnable(uint32 ui32Base);
void ROM_CANMessageSet(uint32 ui32Base, uint32 ui32ObjID, strCANMsgObject* psMsgObject,
                       enMsgObjType eMsgType);
void ROM_CANMessageGet(uint32 ui32Base, uint32 ui32ObjID, strCANMsgObject* psMsgObject,
                       boolean bClrPendingInt);
uint32 ROM_CANStatusGet(uint32 ui32Base, enCANStsReg eStatusReg);
}
#endif

#endif /* ROM_API_H */

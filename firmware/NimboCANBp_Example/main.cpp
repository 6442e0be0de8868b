/*
 * NimboCANBp_Example: a CAN bridge between the on-chip CAN0 controller and an MCP2515 on SSI2.
 *
 * main sets the 80 MHz clock, brings up both controllers and the serial console, prints the banner
 * and hands over to the kernel, whose tasks (NimboOS_App) send a frame on each controller once a
 * second and report every received frame on UART0 at 115200 baud.
 */
#include "main.h"

#include "CAN.h"
#include "MCP2515.h"
#include "NimboOS.h"
#include "NimboOS_App.h"
#include "ROM_Api.h"

namespace {

/* Board wiring (pin n of a port is bit n). */
constexpr uint8 PINS_PF1_PF2 = 0x06u;
constexpr uint8 PINS_UART0 = 0x03u; /* PA0 U0RX, PA1 U0TX */
constexpr uint8 PINS_SSI2 = 0xD0u;  /* PB4 clock, PB6 receive, PB7 transmit */
constexpr uint8 PINS_CAN0 = 0x30u;  /* PE4 receive, PE5 transmit */

constexpr uint32 SYSTEM_CLOCK_CONFIG =
    SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ; /* 80 MHz */
constexpr uint32 UART0_FRAME_8N1 = UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE;
constexpr uint32 SSI2_BIT_RATE = 10000000u; /* one eighth of the 80 MHz clock */
constexpr uint32 SSI2_DATA_WIDTH = 8u;

constexpr uint16 CAN0_RATE_KBIT = 500u;
constexpr uint16 MCP2515_RATE_ROW = 11u; /* 500 kbit/s with the 16 MHz oscillator */
constexpr uint32 UART0_BAUD = 115200u;

/*
 * The console's text pieces. Each is sent as a counted run of its visible bytes; the terminator
 * that the literal carries is never sent.
 */
constexpr uint8 HEX_DIGITS[] = "0123456789ABCDEF";
constexpr uint8 BANNER[] = "Start connection:\n";
constexpr uint8 SEPARATOR[] =
    "*****************************************************************************\n";
constexpr uint8 HEADING_CAN0[] = "RX from CAN0\n";
constexpr uint8 HEADING_CAN1[] = "RX from CAN1\n";
constexpr uint8 ID_PREFIX[] = "CANID : 0x";
constexpr uint8 DATA_PREFIX[] = "\nCANData : ";
constexpr uint8 BYTE_PREFIX[] = " 0x";
constexpr uint8 LINE_FEED = 0x0Au;

static_assert(sizeof(SEPARATOR) - 1u == 78u, "77 asterisks and a line feed");
static_assert(sizeof(BANNER) - 1u == 18u && sizeof(HEADING_CAN0) - 1u == 13u &&
                  sizeof(HEADING_CAN1) - 1u == 13u && sizeof(ID_PREFIX) - 1u == 10u &&
                  sizeof(DATA_PREFIX) - 1u == 11u && sizeof(BYTE_PREFIX) - 1u == 3u,
              "report layout");

/* Sends a text piece without its terminator. */
template <uint32 N>
void send_text(const uint8 (&text)[N]) {
    static_assert(N >= 1u && N - 1u <= 255u, "one counted run holds at most 255 bytes");
    UART0_SendString_Blocking(text, static_cast<uint8>(N - 1u));
}

void send_digit(uint32 u32Nibble) {
    const uint8 ConvVal = u8HexValues[u32Nibble & 0xFu];
    ROM_UARTCharPut(UART0_BASE, ConvVal);
}

}  // namespace

extern "C" {

constinit const uint8* u8HexValues = HEX_DIGITS;

void UART0_Init(uint32 u32Baudrate) {
    /* The pins are handed to the UART and multiplexed before the UART itself is clocked. */
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    ROM_GPIOPinTypeUART(GPIO_PORTA_BASE, PINS_UART0);
    ROM_GPIOPinConfigure(GPIO_PA0_U0RX);
    ROM_GPIOPinConfigure(GPIO_PA1_U0TX);
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    ROM_UARTClockSourceSet(UART0_BASE, UART_CLOCK_SYSTEM);
    const uint32 u32Clock = ROM_SysCtlClockGet();
    ROM_UARTConfigSetExpClk(UART0_BASE, u32Clock, u32Baudrate, UART0_FRAME_8N1);
    ROM_UARTEnable(UART0_BASE);
}

void UART0_SendString_Blocking(const uint8* u8Data, const uint8 u8Data_Len) {
    /* Each byte waits, without a limit, for room in the UART's transmit queue. */
    for (uint8 u8counter = 0u; u8Data_Len > u8counter; ++u8counter) {
        ROM_UARTCharPut(UART0_BASE, u8Data[u8counter]);
    }
}

void UART0_Write_CAN_Msg(const uint8 u8CANCntID, uint32 u32MsgID, uint8* u8MsgData,
                         uint8 u8MsgLen) {
    send_text(SEPARATOR);
    if (u8CANCntID == BRIDGE_CTRL_CAN0) {
        send_text(HEADING_CAN0);
    } else {
        send_text(HEADING_CAN1);
    }

    /* All 32 bits of the identifier, most significant digit first, with leading zeros. */
    send_text(ID_PREFIX);
    for (sint8 counter = 7; counter >= 0; --counter) {
        const uint32 u32temp = (u32MsgID >> (4u * static_cast<uint32>(counter))) & 0xFu;
        send_digit(u32temp);
    }

    /* The prefix ends in a blank and every group starts with one: two blanks before the first
     * "0x", and a line that ends in a blank when there is no data. The counter is unsigned and as
     * wide as the length, so exactly u8MsgLen bytes are read for every length up to 255 (a signed
     * 8-bit counter would turn negative at 128 and index before the caller's data). */
    send_text(DATA_PREFIX);
    for (uint8 u8Index = 0u; u8MsgLen > u8Index; ++u8Index) {
        const uint8 u8Byte = u8MsgData[u8Index];
        send_text(BYTE_PREFIX);
        send_digit(static_cast<uint32>(u8Byte) >> 4u);
        send_digit(u8Byte);
    }
    ROM_UARTCharPut(UART0_BASE, LINE_FEED);
    send_text(SEPARATOR);
}

void NimboNativeCANBp_Init(uint16 u16BaudRate) {
    const uint32 u32AbsBaudRate = static_cast<uint32>(u16BaudRate) * 1000u;
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOE);
    ROM_GPIOPinTypeCAN(GPIO_PORTE_BASE, PINS_CAN0);
    ROM_GPIOPinConfigure(GPIO_PE4_CAN0RX);
    ROM_GPIOPinConfigure(GPIO_PE5_CAN0TX);
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_CAN0);
    const uint32 u32Clock = ROM_SysCtlClockGet();
    /* The bit timing the ROM found is not examined: the bring-up reports nothing. */
    (void)ROM_CANBitRateSet(CAN0_BASE, u32Clock, u32AbsBaudRate);
    /* No message object is cleared first: the program configures objects 1 and 3 only. */
    ROM_CANEnable(CAN0_BASE);
}

void NimboExternalCANBp_Init(uint8 u8CSPin, uint16 u16BaudRate) {
    /* The chip-select line's level is left to the driver, which drives it around every command. */
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    ROM_GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, u8CSPin);
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    ROM_GPIOPinTypeSSI(GPIO_PORTB_BASE, PINS_SSI2);
    ROM_GPIOPinConfigure(GPIO_PB4_SSI2CLK);
    ROM_GPIOPinConfigure(GPIO_PB6_SSI2RX);
    ROM_GPIOPinConfigure(GPIO_PB7_SSI2TX);
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI2);
    ROM_SSIClockSourceSet(SSI2_BASE, SSI_CLOCK_SYSTEM);
    const uint32 u32Clock = ROM_SysCtlClockGet();
    ROM_SSIConfigSetExpClk(SSI2_BASE, u32Clock, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, SSI2_BIT_RATE,
                           SSI2_DATA_WIDTH);
    ROM_SSIEnable(SSI2_BASE);
    /* Despite its name the second argument is a row of the driver's bit-rate table. */
    MCP2515_Init(u8CSPin, static_cast<uint8>(u16BaudRate));
    MCP2515_Enable(u8CSPin);
}

}  // extern "C"

int main(void) {
    ROM_SysCtlClockSet(SYSTEM_CLOCK_CONFIG);
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    ROM_GPIOPinTypeGPIOOutput(GPIO_PORTF_BASE, PINS_PF1_PF2);

    /* CAN0 is enabled before its receive object is written. This is the object's only
     * configuration; later receives into RXCAN_Msg do not reach it. */
    NimboNativeCANBp_Init(CAN0_RATE_KBIT);
    ROM_CANMessageSet(CAN0_BASE, BRIDGE_CAN0_RX_OBJ, &RXCAN_Msg, MSG_OBJ_TYPE_RX);
    NimboExternalCANBp_Init(BRIDGE_MCP2515_CS_PIN, MCP2515_RATE_ROW);

    /* The console exists only once both controllers are up, so nothing is sent while the driver
     * still waits for the chip after its reset; the banner goes out before the tick starts, so no
     * task can run before it. */
    UART0_Init(UART0_BAUD);
    send_text(BANNER);

    NimboOS_Init();
    NimboOS_StartOS(OS_NORMAL_MODE);
    /* Not reached: the kernel's background loop never ends. */
    return 0;
}

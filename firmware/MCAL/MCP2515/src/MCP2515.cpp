/*
 * MCP2515 driver: SPI instructions, header-image converters, then the public operations.
 *
 * Every instruction is one chip-select cycle on SSI2: the chip-select pin goes low, the bytes of
 * the instruction go out one at a time, the pin goes high again. Two instructions never share a
 * cycle. The driver keeps one piece of state, MCP2515_CS, the pin of the chip it last addressed.
 */
#include "MCP2515.h"

#include "MCP2515_Regs.h"
#include "ROM_Api.h"

/* Values written through the chip-select pin mask: the line is active low. */
static constexpr uint8 MCP2515_CS_SELECT = 0x00u;
static constexpr uint8 MCP2515_CS_DESELECT = 0xFFu;

/* Sent while the chip answers; SO is what counts then. */
static constexpr uint8 MCP2515_SPI_DUMMY = 0x00u;

/* BIT MODIFY data: the masked bits take these values. */
static constexpr uint8 MCP2515_BITS_CLEAR = 0x00u;
static constexpr uint8 MCP2515_BITS_SET = 0xFFu;

/* Buffer numbers and where they sit in the buffer instructions. */
static constexpr uint8 MCP2515_TX_BUFFERS = 3u;
static constexpr uint8 MCP2515_RX_BUFFERS = 2u;
static constexpr uint8 MCP2515_LOAD_TX_BUFFER_ID_POS = 1u;
static constexpr uint8 MCP2515_READ_RX_BUFFER_ID_POS = 2u;

/* RXM = 11 in both receive buffers: masks and filters off, every frame is taken. BUKT lets a frame
 * for a full receive buffer 0 roll over into buffer 1. */
static constexpr uint8 MCP2515_RXB0CTRL_SETUP = MCP2515_RXBCTRL_RXM_MASK | MCP2515_RXB0CTRL_BUKT;
static constexpr uint8 MCP2515_RXB1CTRL_SETUP = MCP2515_RXBCTRL_RXM_MASK;

/* CANCTRL for normal and sleep mode: no abort, one-shot off, clock output off, prescaler 1. */
static constexpr uint8 MCP2515_CANCTRL_NORMAL = MCP2515_MODE_NORMAL << MCP2515_CANCTRL_REQOP_POS;
static constexpr uint8 MCP2515_CANCTRL_SLEEP = MCP2515_MODE_SLEEP << MCP2515_CANCTRL_REQOP_POS;

/* One row of the bit-timing table: the values of CNF1, CNF2 and CNF3. */
typedef struct {
    uint8 CFG1;
    uint8 CFG2;
    uint8 CFG3;
} MCP2515_BitRate_T;

/*
 * Bit timing for a 16 MHz oscillator (another oscillator scales every rate by f / 16 MHz). Every
 * row has BTLMODE = 1 (phase 2 from CNF3), SAM = 1 (three samples), SOF = 1, WAKFIL = 0. Rows are
 * addressed by number only; they are not in order of rate.
 *
 *  row  rate          SJW BRP prop ph1 ph2  quanta  sample
 */
static constexpr MCP2515_BitRate_T MCP2515_BitRate[] = {
    {0x3Fu, 0xFFu, 0x87u}, /*  0    5 kbit/s   1  63  8  8  8  25  68 %    */
    {0x1Fu, 0xFFu, 0x87u}, /*  1   10 kbit/s   1  31  8  8  8  25  68 %    */
    {0x0Fu, 0xFFu, 0x87u}, /*  2   20 kbit/s   1  15  8  8  8  25  68 %    */
    {0x85u, 0xF1u, 0x85u}, /*  3   83.333 k    3   5  2  7  6  16  62.5 %  */
    {0x07u, 0xFFu, 0x87u}, /*  4   40 kbit/s   1   7  8  8  8  25  68 %    */
    {0x07u, 0xFAu, 0x87u}, /*  5   50 kbit/s   1   7  3  8  8  20  60 %    */
    {0x03u, 0xFFu, 0x87u}, /*  6   80 kbit/s   1   3  8  8  8  25  68 %    */
    {0x03u, 0xFAu, 0x87u}, /*  7  100 kbit/s   1   3  3  8  8  20  60 %    */
    {0x03u, 0xF0u, 0x86u}, /*  8  125 kbit/s   1   3  1  7  7  16  56.25 % */
    {0x01u, 0xFAu, 0x87u}, /*  9  200 kbit/s   1   1  3  8  8  20  60 %    */
    {0x41u, 0xF1u, 0x85u}, /* 10  250 kbit/s   2   1  2  7  6  16  62.5 %  */
    {0x00u, 0xF0u, 0x86u}, /* 11  500 kbit/s   1   0  1  7  7  16  56.25 % */
    {0x00u, 0xD0u, 0x82u}, /* 12    1 Mbit/s   1   0  1  3  3   8  62.5 %  */
};
static constexpr uint8 MCP2515_BITRATE_ROWS = sizeof(MCP2515_BitRate) / sizeof(MCP2515_BitRate[0]);
static_assert(MCP2515_BITRATE_ROWS == 13u, "13 bit-timing rows");

/* Chip-select pin of the chip being addressed; stored by every public operation but the status
 * read. */
static constinit uint8 MCP2515_CS = 0u;

/* ---- SPI link ------------------------------------------------------------------------------ */

/*
 * One byte each way. SSIBusy is asked until the port has shifted all 8 bits, so that chip select
 * never rises in the middle of a byte; with one byte in flight the receive queue holds exactly the
 * answer to it.
 */
static uint8 SPI_transfer(uint8 u8Data) {
    uint32 u32ret_Val = 0u;
    ROM_SSIDataPut(SSI2_BASE, u8Data);
    while (ROM_SSIBusy(SSI2_BASE) == 1u) {
    }
    ROM_SSIDataGet(SSI2_BASE, &u32ret_Val);
    return static_cast<uint8>(u32ret_Val & MCP2515_BYTE_MASK);
}

static void MCP2515_Select(uint8 u8CSPin) {
    ROM_GPIOPinWrite(GPIO_PORTA_BASE, u8CSPin, MCP2515_CS_SELECT);
}

static void MCP2515_Deselect(uint8 u8CSPin) {
    ROM_GPIOPinWrite(GPIO_PORTA_BASE, u8CSPin, MCP2515_CS_DESELECT);
}

/* ---- One function per instruction ---------------------------------------------------------- */

static void MCP2515_SendReset(void) {
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(MCP2515_INSTR_RESET);
    MCP2515_Deselect(MCP2515_CS);
}

static void MCP2515_WriteReg(uint8 u8address, uint8 u8data) {
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(MCP2515_INSTR_WRITE);
    SPI_transfer(u8address);
    SPI_transfer(u8data);
    MCP2515_Deselect(MCP2515_CS);
}

static uint8 MCP2515_ReadReg(uint8 u8address) {
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(MCP2515_INSTR_READ);
    SPI_transfer(u8address);
    const uint8 u8retval = SPI_transfer(MCP2515_SPI_DUMMY);
    MCP2515_Deselect(MCP2515_CS);
    return u8retval;
}

/* Only the bits that are 1 in the mask take the value of the data byte's bits. */
static void MCP2515_BitModify(uint8 u8address, uint8 u8Mask, uint8 u8Data) {
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(MCP2515_INSTR_BIT_MODIFY);
    SPI_transfer(u8address);
    SPI_transfer(u8Mask);
    SPI_transfer(u8Data);
    MCP2515_Deselect(MCP2515_CS);
}

static void MCP2515_ClearBits(uint8 u8address, uint8 u8Bits) {
    MCP2515_BitModify(u8address, u8Bits, MCP2515_BITS_CLEAR);
}

static void MCP2515_SetBits(uint8 u8address, uint8 u8Bits) {
    MCP2515_BitModify(u8address, u8Bits, MCP2515_BITS_SET);
}

/*
 * RTS for one transmit buffer. A number above 2 sends nothing: 0x80 with a higher bit is no request
 * to send for any buffer the chip has.
 */
static void MCP2515_RequestSend(uint8 tx_Buff_id) {
    if (tx_Buff_id >= MCP2515_TX_BUFFERS) {
        return;
    }
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(static_cast<uint8>(MCP2515_INSTR_RTS | (1u << tx_Buff_id)));
    MCP2515_Deselect(MCP2515_CS);
}

static uint8 MCP2515_ReadStatus(uint8 u8CSPin) {
    MCP2515_Select(u8CSPin);
    SPI_transfer(MCP2515_INSTR_READ_STATUS);
    const uint8 u8Status = SPI_transfer(MCP2515_SPI_DUMMY);
    MCP2515_Deselect(u8CSPin);
    return u8Status;
}

/* ---- Header image <-> record --------------------------------------------------------------- */

/* A length above 8 is sent as 8: no more data registers exist, and the bytes after TXBnD7 in the
 * chip's address space are another buffer's control register and the CANSTAT/CANCTRL mirrors. */
static uint8 MCP2515_TxDataLen(const strCANMsgObject* psMsgObject) {
    return psMsgObject->ui32MsgLen < MCP2515_DATA_LEN ? static_cast<uint8>(psMsgObject->ui32MsgLen)
                                                      : MCP2515_DATA_LEN;
}

static void MCP2515_EncodeHeader(const strCANMsgObject* psMsgObject, uint8* Reg_Buff) {
    if ((psMsgObject->ui32Flags & MSG_OBJ_EXTENDED_ID) != 0u) {
        MCP2515_ExtIdToHeader(psMsgObject->ui32MsgID, Reg_Buff);
    } else {
        MCP2515_StdIdToHeader(psMsgObject->ui32MsgID, Reg_Buff);
    }
    const uint8 u8Rtr =
        (psMsgObject->ui32Flags & MSG_OBJ_REMOTE_FRAME) != 0u ? MCP2515_DLC_RTR : 0u;
    Reg_Buff[MCP2515_DLC_OFF] = static_cast<uint8>(MCP2515_TxDataLen(psMsgObject) | u8Rtr);
}

/*
 * The flag word is replaced whole: afterwards it holds only the extended and remote bits. The chip
 * reports a remote frame in SIDL.SRR for a standard frame and in DLC.RTR for an extended one; the
 * other bit is not defined for that kind of frame and is not looked at.
 */
static void MCP2515_DecodeHeader(const uint8* Reg_Buff, strCANMsgObject* psMsgObject) {
    const uint8 u8Dlc = Reg_Buff[MCP2515_DLC_OFF];
    const uint8 u8Sidl = Reg_Buff[MCP2515_SIDL_OFF];
    psMsgObject->ui32MsgLen = u8Dlc & MCP2515_DLC_DLC_MASK;
    if ((u8Sidl & MCP2515_SIDL_EXIDE) != 0u) {
        psMsgObject->ui32MsgID = MCP2515_HeaderExtId(Reg_Buff);
        psMsgObject->ui32Flags = MSG_OBJ_EXTENDED_ID;
        if ((u8Dlc & MCP2515_DLC_RTR) != 0u) {
            psMsgObject->ui32Flags |= MSG_OBJ_REMOTE_FRAME;
        }
    } else {
        psMsgObject->ui32MsgID = MCP2515_HeaderStdId(Reg_Buff);
        psMsgObject->ui32Flags = (u8Sidl & MCP2515_SIDL_SRR) != 0u ? MSG_OBJ_REMOTE_FRAME : 0u;
    }
}

/* ---- Buffer instructions ------------------------------------------------------------------- */

/* LOAD TX BUFFER at the buffer's SIDH: header image and data in one cycle. */
static void MCP2515_LoadTxBuffer(uint8 u8BuffId, const uint8* Reg_Buff, const uint8* pui8Data,
                                 uint8 u8DataLen) {
    const uint8 u8TX_Write_CMD = static_cast<uint8>(MCP2515_INSTR_LOAD_TX_BUFFER |
                                                    (u8BuffId << MCP2515_LOAD_TX_BUFFER_ID_POS));
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(u8TX_Write_CMD);
    for (uint8 i = 0u; i < MCP2515_HEADER_LEN; ++i) {
        SPI_transfer(Reg_Buff[i]);
    }
    for (uint8 i = 0u; i < u8DataLen; ++i) {
        SPI_transfer(pui8Data[i]);
    }
    MCP2515_Deselect(MCP2515_CS);
}

/*
 * READ RX BUFFER at the buffer's SIDH: header image and all 8 data registers in one cycle, whatever
 * the length code says. The chip clears the buffer's RXnIF itself when chip select rises.
 */
static void MCP2515_ReadRxBuffer(uint8 u8BuffId, uint8* Reg_Buff, uint8* pui8Data) {
    const uint8 u8RX_Read_CMD = static_cast<uint8>(MCP2515_INSTR_READ_RX_BUFFER |
                                                   (u8BuffId << MCP2515_READ_RX_BUFFER_ID_POS));
    MCP2515_Select(MCP2515_CS);
    SPI_transfer(u8RX_Read_CMD);
    for (uint8 i = 0u; i < MCP2515_HEADER_LEN; ++i) {
        Reg_Buff[i] = SPI_transfer(MCP2515_SPI_DUMMY);
    }
    for (uint8 i = 0u; i < MCP2515_DATA_LEN; ++i) {
        pui8Data[i] = SPI_transfer(MCP2515_SPI_DUMMY);
    }
    MCP2515_Deselect(MCP2515_CS);
}

/* ---- Set-up steps -------------------------------------------------------------------------- */

/* CNF1..CNF3 accept writes in configuration mode only, which the chip is in right after RESET. */
static void MCP2515_WriteBitTiming(const MCP2515_BitRate_T* psRow) {
    MCP2515_WriteReg(MCP2515_CNF1, psRow->CFG1);
    MCP2515_WriteReg(MCP2515_CNF2, psRow->CFG2);
    MCP2515_WriteReg(MCP2515_CNF3, psRow->CFG3);
}

static void MCP2515_SetupReceive(void) {
    MCP2515_WriteReg(MCP2515_RXB0CTRL, MCP2515_RXB0CTRL_SETUP);
    MCP2515_WriteReg(MCP2515_RXB1CTRL, MCP2515_RXB1CTRL_SETUP);
}

/* ---- Public operations --------------------------------------------------------------------- */

extern "C" {

void MCP2515_SW_Reset(uint8 u8CSPin) {
    MCP2515_CS = u8CSPin;
    MCP2515_SendReset();
    /*
     * No time limit, by design: the RESET instruction is followed at once by CANSTAT reads, and the
     * repeated read is the only wait for the chip to leave reset in configuration mode (0x80). A
     * chip that is absent, unpowered or miswired keeps the caller here; the CAN bridge then never
     * reaches its banner, which is how such a board shows itself.
     */
    while (MCP2515_ReadReg(MCP2515_CANSTAT) != MCP2515_CANSTAT_RESET) {
    }
}

void MCP2515_Init(uint8 u8CSPin, uint8 u8BitRate) {
    MCP2515_CS = u8CSPin;
    /* No such row: nothing is sent, so the chip keeps whatever timing it has instead of being reset
     * to CNF registers of zero. */
    if (u8BitRate >= MCP2515_BITRATE_ROWS) {
        return;
    }
    MCP2515_SW_Reset(u8CSPin);
    MCP2515_WriteBitTiming(&MCP2515_BitRate[u8BitRate]);
    MCP2515_SetupReceive();
}

/* Neither mode request waits for CANSTAT to confirm it. */
void MCP2515_Enable(uint8 u8CSPin) {
    MCP2515_CS = u8CSPin;
    MCP2515_WriteReg(MCP2515_CANCTRL, MCP2515_CANCTRL_NORMAL);
}

void MCP2515_Disable(uint8 u8CSPin) {
    MCP2515_CS = u8CSPin;
    MCP2515_WriteReg(MCP2515_CANCTRL, MCP2515_CANCTRL_SLEEP);
}

/* Addresses the given pin directly and leaves MCP2515_CS alone, so it can sit between other
 * operations without changing which chip they address. */
uint8 MCP2515_CANStatusGet(uint8 u8CSPin) {
    return MCP2515_ReadStatus(u8CSPin);
}

void MCP2515_CANIntEnable(uint8 u8CSPin, uint8 u8IntFlags) {
    MCP2515_CS = u8CSPin;
    MCP2515_SetBits(MCP2515_CANINTE, u8IntFlags);
}

void MCP2515_CANIntDisable(uint8 u8CSPin, uint8 u8IntFlags) {
    MCP2515_CS = u8CSPin;
    MCP2515_ClearBits(MCP2515_CANINTE, u8IntFlags);
}

void MCP2515_CANIntClear(uint8 u8CSPin, uint8 u8IntFlags) {
    MCP2515_CS = u8CSPin;
    MCP2515_ClearBits(MCP2515_CANINTF, u8IntFlags);
}

/* Enables first, then flags: two READ cycles in this order. */
uint8 MCP2515_CANIntStatus(uint8 u8CSPin) {
    MCP2515_CS = u8CSPin;
    const uint8 u8IntMask = MCP2515_ReadReg(MCP2515_CANINTE);
    const uint8 u8retval = MCP2515_ReadReg(MCP2515_CANINTF);
    return u8IntMask & u8retval;
}

/*
 * Loads the frame and requests its transmission, without looking at the buffer's TXREQ: the caller
 * knows the buffer is free. A buffer number above 2 sends nothing (its instruction byte would load
 * into another buffer's data registers).
 */
void MCP2515_CANMessageSet(uint8 u8CSPin, uint8 u8BuffId, strCANMsgObject* psMsgObject) {
    MCP2515_CS = u8CSPin;
    if (u8BuffId >= MCP2515_TX_BUFFERS) {
        return;
    }
    uint8 Reg_Buff[MCP2515_HEADER_LEN];
    MCP2515_EncodeHeader(psMsgObject, Reg_Buff);
    MCP2515_LoadTxBuffer(u8BuffId, Reg_Buff, psMsgObject->pui8MsgData,
                         MCP2515_TxDataLen(psMsgObject));
    MCP2515_RequestSend(u8BuffId);
}

/*
 * Reads a receive buffer into the record: 8 data bytes while the chip is selected, the header
 * fields after chip select has risen. A buffer number above 1 reads nothing and leaves the record
 * as it was.
 */
void MCP2515_CANMessageGet(uint8 u8CSPin, uint8 u8BuffId, strCANMsgObject* psMsgObject) {
    MCP2515_CS = u8CSPin;
    if (u8BuffId >= MCP2515_RX_BUFFERS) {
        return;
    }
    uint8 Reg_Buff[MCP2515_HEADER_LEN];
    MCP2515_ReadRxBuffer(u8BuffId, Reg_Buff, psMsgObject->pui8MsgData);
    MCP2515_DecodeHeader(Reg_Buff, psMsgObject);
}

}  // extern "C"

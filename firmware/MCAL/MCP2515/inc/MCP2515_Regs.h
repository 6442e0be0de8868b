/*
 * MCP2515 register map, instruction bytes and bit fields (Microchip DS20001801).
 *
 * The one place where MCP2515 addresses and bits are written down: the driver and the emulated
 * chip both include it. Multi-bit fields have _POS and _MASK; single bits are masks.
 */
#ifndef MCP2515_REGS_H
#define MCP2515_REGS_H

#include "Platform_Types.h"

/* SPI instructions. */
constexpr uint8 MCP2515_INSTR_RESET = 0xC0u;
constexpr uint8 MCP2515_INSTR_READ = 0x03u;
constexpr uint8 MCP2515_INSTR_READ_RX_BUFFER = 0x90u; /* | n << 2 (buffer) | 0x02 (start at D0) */
constexpr uint8 MCP2515_INSTR_WRITE = 0x02u;
constexpr uint8 MCP2515_INSTR_LOAD_TX_BUFFER = 0x40u; /* | n << 1 (buffer) | 0x01 (start at D0) */
constexpr uint8 MCP2515_INSTR_RTS = 0x80u;            /* | 1 << n for each transmit buffer */
constexpr uint8 MCP2515_INSTR_READ_STATUS = 0xA0u;
constexpr uint8 MCP2515_INSTR_RX_STATUS = 0xB0u;
constexpr uint8 MCP2515_INSTR_BIT_MODIFY = 0x05u;

/* Filter and mask registers (configuration mode only). */
constexpr uint8 MCP2515_RXF0SIDH = 0x00u;
constexpr uint8 MCP2515_RXF1SIDH = 0x04u;
constexpr uint8 MCP2515_RXF2SIDH = 0x08u;
constexpr uint8 MCP2515_RXF3SIDH = 0x10u;
constexpr uint8 MCP2515_RXF4SIDH = 0x14u;
constexpr uint8 MCP2515_RXF5SIDH = 0x18u;
constexpr uint8 MCP2515_RXM0SIDH = 0x20u;
constexpr uint8 MCP2515_RXM1SIDH = 0x24u;

/* Control and status registers. */
constexpr uint8 MCP2515_BFPCTRL = 0x0Cu;
constexpr uint8 MCP2515_TXRTSCTRL = 0x0Du;
constexpr uint8 MCP2515_CANSTAT = 0x0Eu; /* mirrored at 0xXE */
constexpr uint8 MCP2515_CANCTRL = 0x0Fu; /* mirrored at 0xXF */
constexpr uint8 MCP2515_TEC = 0x1Cu;
constexpr uint8 MCP2515_REC = 0x1Du;
constexpr uint8 MCP2515_CNF3 = 0x28u;
constexpr uint8 MCP2515_CNF2 = 0x29u;
constexpr uint8 MCP2515_CNF1 = 0x2Au;
constexpr uint8 MCP2515_CANINTE = 0x2Bu;
constexpr uint8 MCP2515_CANINTF = 0x2Cu;
constexpr uint8 MCP2515_EFLG = 0x2Du;

/* Transmit and receive buffers: control register, then the header and data registers. */
constexpr uint8 MCP2515_TXB0CTRL = 0x30u;
constexpr uint8 MCP2515_TXB1CTRL = 0x40u;
constexpr uint8 MCP2515_TXB2CTRL = 0x50u;
constexpr uint8 MCP2515_RXB0CTRL = 0x60u;
constexpr uint8 MCP2515_RXB1CTRL = 0x70u;
constexpr uint8 MCP2515_TXB0SIDH = 0x31u;
constexpr uint8 MCP2515_TXB1SIDH = 0x41u;
constexpr uint8 MCP2515_TXB2SIDH = 0x51u;
constexpr uint8 MCP2515_RXB0SIDH = 0x61u;
constexpr uint8 MCP2515_RXB1SIDH = 0x71u;
constexpr uint8 MCP2515_BUF_STRIDE = 0x10u; /* TXBn = TXB0 + n * stride, RXBn alike */

/*
 * Offsets within a buffer's header, from its SIDH register. They index both the registers
 * (TXB0SIDH + MCP2515_DLC_OFF) and the header image that a buffer instruction moves over SPI.
 */
constexpr uint8 MCP2515_SIDH_OFF = 0u;
constexpr uint8 MCP2515_SIDL_OFF = 1u;
constexpr uint8 MCP2515_EID8_OFF = 2u;
constexpr uint8 MCP2515_EID0_OFF = 3u;
constexpr uint8 MCP2515_DLC_OFF = 4u;
constexpr uint8 MCP2515_D0_OFF = 5u;
constexpr uint8 MCP2515_HEADER_LEN = 5u;
constexpr uint8 MCP2515_DATA_LEN = 8u;

/* SIDL */
constexpr uint8 MCP2515_SIDL_SID_POS = 5u; /* SID2:0 */
constexpr uint8 MCP2515_SIDL_SID_MASK = 0xE0u;
constexpr uint8 MCP2515_SIDL_SRR = 0x10u;      /* receive: standard remote frame (IDE = 0) */
constexpr uint8 MCP2515_SIDL_EXIDE = 0x08u;    /* transmit: extended; receive: IDE */
constexpr uint8 MCP2515_SIDL_EID_MASK = 0x03u; /* EID17:16 */
/* DLC */
constexpr uint8 MCP2515_DLC_RTR = 0x40u; /* transmit: remote; receive: remote (IDE = 1 only) */
constexpr uint8 MCP2515_DLC_DLC_MASK = 0x0Fu;

/*
 * Identifier layout in SIDH, SIDL, EID8, EID0, the same in buffers, filters and masks:
 *
 *   standard  ID 10..3 -> SIDH 7..0   ID 2..0 -> SIDL 7..5
 *   extended  ID 28..21 -> SIDH 7..0  ID 20..18 -> SIDL 7..5  ID 17..16 -> SIDL 1..0
 *             ID 15..8 -> EID8        ID 7..0 -> EID0         SIDL.EXIDE set
 *
 * An extended identifier is thus its top 11 bits laid out as a standard one, followed by 18 more.
 * For a standard frame, filters and masks apply EID8 to data byte 0 and EID0 to data byte 1.
 */
constexpr uint32 MCP2515_STD_ID_MASK = 0x000007FFu;
constexpr uint32 MCP2515_EXT_ID_MASK = 0x1FFFFFFFu;
constexpr uint32 MCP2515_SID_BITS_IN_SIDL = 8u - MCP2515_SIDL_SID_POS;
constexpr uint32 MCP2515_EID_BITS = 18u;     /* ID 17..0 below the standard part */
constexpr uint32 MCP2515_EID_HIGH_POS = 16u; /* EID17:16 in SIDL 1..0 */
constexpr uint32 MCP2515_EID8_POS = 8u;
constexpr uint32 MCP2515_BYTE_MASK = 0xFFu;

/* The 11-bit value of SIDH and SIDL 7..5: a standard identifier, or the top of an extended one. */
static constexpr uint32 MCP2515_HeaderStdId(const uint8* pu8Header) {
    return (static_cast<uint32>(pu8Header[MCP2515_SIDH_OFF]) << MCP2515_SID_BITS_IN_SIDL) |
           (static_cast<uint32>(pu8Header[MCP2515_SIDL_OFF]) >> MCP2515_SIDL_SID_POS);
}

/* The 29 bits of SIDH, SIDL, EID8 and EID0, whatever EXIDE says. */
static constexpr uint32 MCP2515_HeaderExtId(const uint8* pu8Header) {
    return (MCP2515_HeaderStdId(pu8Header) << MCP2515_EID_BITS) |
           (static_cast<uint32>(pu8Header[MCP2515_SIDL_OFF] & MCP2515_SIDL_EID_MASK)
            << MCP2515_EID_HIGH_POS) |
           (static_cast<uint32>(pu8Header[MCP2515_EID8_OFF]) << MCP2515_EID8_POS) |
           static_cast<uint32>(pu8Header[MCP2515_EID0_OFF]);
}

/* SIDH..EID0 for a standard identifier (its bits 10..0): every other bit 0. */
static constexpr void MCP2515_StdIdToHeader(uint32 u32Id, uint8* pu8Header) {
    const uint32 u32Std = u32Id & MCP2515_STD_ID_MASK;
    pu8Header[MCP2515_SIDH_OFF] = static_cast<uint8>(u32Std >> MCP2515_SID_BITS_IN_SIDL);
    pu8Header[MCP2515_SIDL_OFF] =
        static_cast<uint8>((u32Std << MCP2515_SIDL_SID_POS) & MCP2515_SIDL_SID_MASK);
    pu8Header[MCP2515_EID8_OFF] = 0u;
    pu8Header[MCP2515_EID0_OFF] = 0u;
}

/* SIDH..EID0 for an extended identifier (its bits 28..0), EXIDE set. */
static constexpr void MCP2515_ExtIdToHeader(uint32 u32Id, uint8* pu8Header) {
    const uint32 u32Ext = u32Id & MCP2515_EXT_ID_MASK;
    MCP2515_StdIdToHeader(u32Ext >> MCP2515_EID_BITS, pu8Header);
    pu8Header[MCP2515_SIDL_OFF] |= static_cast<uint8>(
        MCP2515_SIDL_EXIDE | ((u32Ext >> MCP2515_EID_HIGH_POS) & MCP2515_SIDL_EID_MASK));
    pu8Header[MCP2515_EID8_OFF] =
        static_cast<uint8>((u32Ext >> MCP2515_EID8_POS) & MCP2515_BYTE_MASK);
    pu8Header[MCP2515_EID0_OFF] = static_cast<uint8>(u32Ext & MCP2515_BYTE_MASK);
}

/* BFPCTRL: RXnBF pin state (digital output), enable, mode (1: buffer-full interrupt) */
constexpr uint8 MCP2515_BFPCTRL_B1BFS = 0x20u;
constexpr uint8 MCP2515_BFPCTRL_B0BFS = 0x10u;
constexpr uint8 MCP2515_BFPCTRL_B1BFE = 0x08u;
constexpr uint8 MCP2515_BFPCTRL_B0BFE = 0x04u;
constexpr uint8 MCP2515_BFPCTRL_B1BFM = 0x02u;
constexpr uint8 MCP2515_BFPCTRL_B0BFM = 0x01u;

/* CANSTAT */
constexpr uint8 MCP2515_CANSTAT_OPMOD_POS = 5u;
constexpr uint8 MCP2515_CANSTAT_OPMOD_MASK = 0xE0u;
constexpr uint8 MCP2515_CANSTAT_ICOD_POS = 1u;
constexpr uint8 MCP2515_CANSTAT_ICOD_MASK = 0x0Eu;
/* CANCTRL */
constexpr uint8 MCP2515_CANCTRL_REQOP_POS = 5u;
constexpr uint8 MCP2515_CANCTRL_REQOP_MASK = 0xE0u;
constexpr uint8 MCP2515_CANCTRL_ABAT = 0x10u;
constexpr uint8 MCP2515_CANCTRL_OSM = 0x08u;
constexpr uint8 MCP2515_CANCTRL_CLKEN = 0x04u;
constexpr uint8 MCP2515_CANCTRL_CLKPRE_MASK = 0x03u;
/* Operating modes, as REQOP and OPMOD values. */
constexpr uint8 MCP2515_MODE_NORMAL = 0u;
constexpr uint8 MCP2515_MODE_SLEEP = 1u;
constexpr uint8 MCP2515_MODE_LOOPBACK = 2u;
constexpr uint8 MCP2515_MODE_LISTEN_ONLY = 3u;
constexpr uint8 MCP2515_MODE_CONFIG = 4u;
/* CANSTAT after RESET: configuration mode, no interrupt pending. */
constexpr uint8 MCP2515_CANSTAT_RESET = 0x80u;

/* CNF1 */
constexpr uint8 MCP2515_CNF1_SJW_POS = 6u;
constexpr uint8 MCP2515_CNF1_SJW_MASK = 0xC0u;
constexpr uint8 MCP2515_CNF1_BRP_POS = 0u;
constexpr uint8 MCP2515_CNF1_BRP_MASK = 0x3Fu;
/* CNF2 */
constexpr uint8 MCP2515_CNF2_BTLMODE = 0x80u;
constexpr uint8 MCP2515_CNF2_SAM = 0x40u;
constexpr uint8 MCP2515_CNF2_PHSEG1_POS = 3u;
constexpr uint8 MCP2515_CNF2_PHSEG1_MASK = 0x38u;
constexpr uint8 MCP2515_CNF2_PRSEG_POS = 0u;
constexpr uint8 MCP2515_CNF2_PRSEG_MASK = 0x07u;
/* CNF3 */
constexpr uint8 MCP2515_CNF3_SOF = 0x80u;
constexpr uint8 MCP2515_CNF3_WAKFIL = 0x40u;
constexpr uint8 MCP2515_CNF3_PHSEG2_POS = 0u;
constexpr uint8 MCP2515_CNF3_PHSEG2_MASK = 0x07u;

/* CANINTE / CANINTF */
constexpr uint8 MCP2515_INT_MERR = 0x80u;
constexpr uint8 MCP2515_INT_WAK = 0x40u;
constexpr uint8 MCP2515_INT_ERR = 0x20u;
constexpr uint8 MCP2515_INT_TX2 = 0x10u;
constexpr uint8 MCP2515_INT_TX1 = 0x08u;
constexpr uint8 MCP2515_INT_TX0 = 0x04u;
constexpr uint8 MCP2515_INT_RX1 = 0x02u;
constexpr uint8 MCP2515_INT_RX0 = 0x01u;

/* EFLG */
constexpr uint8 MCP2515_EFLG_RX1OVR = 0x80u;
constexpr uint8 MCP2515_EFLG_RX0OVR = 0x40u;
constexpr uint8 MCP2515_EFLG_TXBO = 0x20u;
constexpr uint8 MCP2515_EFLG_TXEP = 0x10u;
constexpr uint8 MCP2515_EFLG_RXEP = 0x08u;
constexpr uint8 MCP2515_EFLG_TXWAR = 0x04u;
constexpr uint8 MCP2515_EFLG_RXWAR = 0x02u;
constexpr uint8 MCP2515_EFLG_EWARN = 0x01u;

/* TXBnCTRL */
constexpr uint8 MCP2515_TXBCTRL_ABTF = 0x40u;
constexpr uint8 MCP2515_TXBCTRL_MLOA = 0x20u;
constexpr uint8 MCP2515_TXBCTRL_TXERR = 0x10u;
constexpr uint8 MCP2515_TXBCTRL_TXREQ = 0x08u;
constexpr uint8 MCP2515_TXBCTRL_TXP_POS = 0u;
constexpr uint8 MCP2515_TXBCTRL_TXP_MASK = 0x03u;

/* RXBnCTRL */
constexpr uint8 MCP2515_RXBCTRL_RXM_POS = 5u;
constexpr uint8 MCP2515_RXBCTRL_RXM_MASK = 0x60u;
constexpr uint8 MCP2515_RXBCTRL_RXRTR = 0x08u;
constexpr uint8 MCP2515_RXB0CTRL_BUKT = 0x04u;
constexpr uint8 MCP2515_RXB0CTRL_BUKT1 = 0x02u;
constexpr uint8 MCP2515_RXB0CTRL_FILHIT0 = 0x01u;
constexpr uint8 MCP2515_RXB1CTRL_FILHIT_MASK = 0x07u;

/* READ STATUS byte */
constexpr uint8 MCP2515_STATUS_RX0IF = 0x01u;
constexpr uint8 MCP2515_STATUS_RX1IF = 0x02u;
constexpr uint8 MCP2515_STATUS_TX0REQ = 0x04u;
constexpr uint8 MCP2515_STATUS_TX0IF = 0x08u;
constexpr uint8 MCP2515_STATUS_TX1REQ = 0x10u;
constexpr uint8 MCP2515_STATUS_TX1IF = 0x20u;
constexpr uint8 MCP2515_STATUS_TX2REQ = 0x40u;
constexpr uint8 MCP2515_STATUS_TX2IF = 0x80u;

/* Oscillator of the boards this firmware is built for. */
constexpr uint32 MCP2515_OSC_HZ = 16000000u;

#endif /* MCP2515_REGS_H */

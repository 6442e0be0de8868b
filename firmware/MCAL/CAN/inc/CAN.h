/*
 * The CAN message record shared by the on-chip CAN0 controller (through the ROM's CAN operations)
 * and the MCP2515 driver. The ROM takes this very record, so its members, their order and widths
 * are those of the ROM library's message object: five 32-bit words.
 */
#ifndef CAN_H
#define CAN_H

#include "Platform_Types.h"

/* Flag bits of strCANMsgObject.ui32Flags (values of the ROM library). */
constexpr uint32 MSG_OBJ_RX_INT_ENABLE = 0x02u;
constexpr uint32 MSG_OBJ_EXTENDED_ID = 0x04u;
constexpr uint32 MSG_OBJ_USE_ID_FILTER = 0x08u;
constexpr uint32 MSG_OBJ_REMOTE_FRAME = 0x40u;

typedef struct {
    uint32 ui32MsgID;     /* identifier, right-aligned: 11 bits, or 29 with MSG_OBJ_EXTENDED_ID */
    uint32 ui32MsgIDMask; /* acceptance mask of an on-chip receive object */
    uint32 ui32Flags;     /* MSG_OBJ_* bits */
    uint32 ui32MsgLen;    /* data bytes to send (0..8); after an MCP2515 receive the DLC (0..15) */
    uint8* pui8MsgData;   /* the frame's data bytes, owned by whoever owns the record */
} strCANMsgObject;

typedef struct {
    uint32 ui32SyncPropPhase1Seg;
    uint32 ui32Phase2Seg;
    uint32 ui32SJW;
    uint32 ui32QuantumPrescaler;
} strCANBitClkParms;

typedef enum : uint8 {
    MSG_OBJ_TYPE_TX = 0,
    MSG_OBJ_TYPE_TX_REMOTE = 1,
    MSG_OBJ_TYPE_RX = 2,
    MSG_OBJ_TYPE_RX_REMOTE = 3,
    MSG_OBJ_TYPE_RXTX_REMOTE = 4,
} enMsgObjType;

typedef enum : uint8 {
    CAN_STS_CONTROL = 0,
    CAN_STS_TXREQUEST = 1,
    CAN_STS_NEWDAT = 2,
    CAN_STS_MSGVAL = 3,
} enCANStsReg;

typedef enum : uint8 {
    CAN_INT_STS_CAUSE = 0,
    CAN_INT_STS_OBJECT = 1,
} enCANIntStsReg;

#if defined(__arm__)
/* The ROM reads the record as five words; nothing may be added or reordered. */
static_assert(sizeof(strCANMsgObject) == 20, "strCANMsgObject is five 32-bit words");
static_assert(__builtin_offsetof(strCANMsgObject, ui32MsgID) == 0, "layout");
static_assert(__builtin_offsetof(strCANMsgObject, ui32MsgIDMask) == 4, "layout");
static_assert(__builtin_offsetof(strCANMsgObject, ui32Flags) == 8, "layout");
static_assert(__builtin_offsetof(strCANMsgObject, ui32MsgLen) == 12, "layout");
static_assert(__builtin_offsetof(strCANMsgObject, pui8MsgData) == 16, "layout");
static_assert(sizeof(strCANBitClkParms) == 16, "four 32-bit words");
#endif

#endif /* CAN_H */

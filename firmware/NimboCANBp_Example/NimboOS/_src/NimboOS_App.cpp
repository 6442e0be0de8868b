/*
 * The CAN bridge's tasks and kernel tables.
 *
 * Once a second TASK_1000ms queues one fixed frame on each controller; every 100 ms TASK_100ms
 * takes at most one received frame from each controller and reports it on UART0. CAN0 is reached
 * through the ROM, the MCP2515 through its driver with chip select PA3.
 */
#include "NimboOS_App.h"

#include "MCP2515.h"
#include "MCP2515_Regs.h"
#include "NimboOS.h"
#include "ROM_Api.h"
#include "main.h"

namespace {
/* CAN_STS_NEWDAT has bit n-1 set for object n: the receive object alone holds new data. */
constexpr uint32 CAN0_NEWDAT_RX_OBJ_ONLY = 1u << (BRIDGE_CAN0_RX_OBJ - 1u);

/*
 * A received length code can be 9 to 15 (the length field has four bits). The data area holds 8
 * bytes and the receive paths store 8, so the report never shows more than that and never reads
 * past RXCAN_Msg_Data; ui32MsgLen itself keeps the code as received.
 */
uint8 report_len(uint32 ui32MsgLen) {
    return static_cast<uint8>(ui32MsgLen < RXCAN_MSG_DATA_SIZE ? ui32MsgLen : RXCAN_MSG_DATA_SIZE);
}

void report_rx(uint8 u8CANCntID) {
    UART0_Write_CAN_Msg(u8CANCntID, RXCAN_Msg.ui32MsgID, RXCAN_Msg.pui8MsgData,
                        report_len(RXCAN_Msg.ui32MsgLen));
}
}  // namespace

extern "C" {

constinit uint8 RXCAN_Msg_Data[RXCAN_MSG_DATA_SIZE] = {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
/* "Native" and "External", without terminator. */
constinit uint8 TXCAN_Msg_Data[6] = {0x4Eu, 0x61u, 0x74u, 0x69u, 0x76u, 0x65u};
constinit uint8 TXCAN_Msg1_Data[8] = {0x45u, 0x78u, 0x74u, 0x65u, 0x72u, 0x6Eu, 0x61u, 0x6Cu};

/* Mask 0 with the filter flag: CAN0's object 3 takes every data frame. The receive-interrupt flag
 * only marks the object's interrupt pending; the CAN0 interrupt stays off and TASK_100ms polls. */
constinit strCANMsgObject RXCAN_Msg = {0u, 0u, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_ID_FILTER, 0u,
                                       RXCAN_Msg_Data};
constinit strCANMsgObject TXCAN_Msg = {0xA0u, 0u, 0u, sizeof(TXCAN_Msg_Data), TXCAN_Msg_Data};
constinit strCANMsgObject TXCAN_Msg1 = {0xC0u, 0u, 0u, sizeof(TXCAN_Msg1_Data), TXCAN_Msg1_Data};

/* Task states and alarm counters are changed in place by the kernel (background and tick
 * interrupt); this module only gives their values at reset. */
constinit TaskObject Tasks[MAX_NUM_OF_TASKS] = {
    {TASK_100ms, TASK_SUSPENDED},
    {TASK_1000ms, TASK_SUSPENDED},
};
constinit AlarmObject Alarms[MAX_NUM_OF_ALARMS] = {
    {100u, 100u, Task_100ms_ID},
    {1000u, 1000u, Task_1000ms_ID},
};

/*
 * At a whole second both alarms expire in the same tick and the scheduler runs this task first, so
 * a frame caused by this second's transmissions is reported at the earliest 100 ms later. The
 * CAN0 frame is reported before the MCP2515's overwrites RXCAN_Msg.
 */
void TASK_100ms(void) {
    uint32 u32CANStatus = ROM_CANStatusGet(CAN0_BASE, CAN_STS_NEWDAT);
    /* Equality, not bit 2 alone: with any other object's new-data bit also set (object 1 while its
     * frame still waits, say), CAN0 is left for a later activation. */
    if (u32CANStatus == CAN0_NEWDAT_RX_OBJ_ONLY) {
        /* Reading the object clears its new data, so each frame is taken once. */
        ROM_CANMessageGet(CAN0_BASE, BRIDGE_CAN0_RX_OBJ, &RXCAN_Msg, 0u);
        report_rx(BRIDGE_CTRL_CAN0);
    }

    u32CANStatus = MCP2515_CANStatusGet(BRIDGE_MCP2515_CS_PIN);
    /* Only receive buffer 0 is read; a frame in buffer 1 stays there with its flag set. */
    if ((u32CANStatus & MCP2515_STATUS_RX0IF) != 0u) {
        /*
         * No BIT MODIFY of RX0IF first: the chip never writes RXB0 while RX0IF is set, and READ RX
         * BUFFER clears RX0IF itself when chip select rises at its end. So the buffer holds still
         * for the whole read, and a frame that arrives meanwhile goes where any frame goes while
         * RXB0 is full (RXB1, or lost with RX0OVR). Clearing RX0IF before the read would let the
         * chip store the next frame into RXB0 while it is being clocked out: a report mixing two
         * frames, or the newer one with the older lost.
         */
        MCP2515_CANMessageGet(BRIDGE_MCP2515_CS_PIN, BRIDGE_MCP2515_RX_BUF, &RXCAN_Msg);
        report_rx(BRIDGE_CTRL_MCP2515);
    }

    (void)TerminateTask();
}

/* Neither transmission is waited for, nor is the previous one checked: each second's two requests
 * are made regardless. */
void TASK_1000ms(void) {
    ROM_CANMessageSet(CAN0_BASE, BRIDGE_CAN0_TX_OBJ, &TXCAN_Msg, MSG_OBJ_TYPE_TX);
    MCP2515_CANMessageSet(BRIDGE_MCP2515_CS_PIN, BRIDGE_MCP2515_TX_BUF, &TXCAN_Msg1);
    (void)TerminateTask();
}

}  // extern "C"

/*
 * Kernel configuration of the CAN bridge: two periodic tasks on two alarms, and the CAN message
 * records that the tasks and the bring-up share.
 *
 * The kernel is built against this header; MAX_NUM_OF_TASKS and MAX_NUM_OF_ALARMS size its tables
 * and bound every scan and range test.
 */
#ifndef NIMBOOS_APP_H
#define NIMBOOS_APP_H

#include "Platform_Types.h"
#include "CAN.h"

typedef enum : uint8 {
    Task_100ms_ID = 0,
    Task_1000ms_ID = 1,
    MAX_NUM_OF_TASKS = 2,
} task_id;

typedef enum : uint8 {
    Task_100ms_ALARM = 0,
    Task_1000ms_ALARM = 1,
    MAX_NUM_OF_ALARMS = 2,
} alarm_id;

/* Bus wiring of the bridge board. */
constexpr uint8 BRIDGE_MCP2515_CS_PIN = 0x08u; /* PA3 selects the MCP2515 */
constexpr uint32 BRIDGE_CAN0_TX_OBJ = 1u;      /* CAN0 message object that sends */
constexpr uint32 BRIDGE_CAN0_RX_OBJ = 3u;      /* CAN0 message object that receives */
constexpr uint8 BRIDGE_MCP2515_TX_BUF = 0u;
constexpr uint8 BRIDGE_MCP2515_RX_BUF = 0u;
/* Controller numbers in the frame report: 0 is CAN0, any other is the MCP2515 ("CAN1"). */
constexpr uint8 BRIDGE_CTRL_CAN0 = 0u;
constexpr uint8 BRIDGE_CTRL_MCP2515 = 1u;

/* Size of the receive data area: the 8 bytes a CAN data field holds at most. */
constexpr uint32 RXCAN_MSG_DATA_SIZE = 8u;

extern "C" {
/* Task bodies, run by the kernel's scheduler; each ends with TerminateTask. */
void TASK_100ms(void);
void TASK_1000ms(void);

/*
 * The one receive record of both controllers (written once into CAN0's object 3 at bring-up,
 * overwritten by every receive) and the two fixed transmit records. Touched only by the tasks and,
 * before the kernel starts, by main: background context only, no protection needed.
 */
extern strCANMsgObject RXCAN_Msg;
extern strCANMsgObject TXCAN_Msg;
extern strCANMsgObject TXCAN_Msg1;
extern uint8 RXCAN_Msg_Data[RXCAN_MSG_DATA_SIZE];
extern uint8 TXCAN_Msg_Data[6];
extern uint8 TXCAN_Msg1_Data[8];
}

#endif /* NIMBOOS_APP_H */

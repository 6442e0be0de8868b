# Sends COUNT frames with python-can over socketcand, each at a random moment, and prints the
# wall-clock time from each send until its report on the UART terminal has come up to the
# identifier line:
#   latency.py PORT UART_PTY COUNT
import os
import random
import sys
import time

import can

port, pty, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
uart = os.open(pty, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
bus = can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=port)
text = b""
random.seed(1)
for i in range(count):
    time.sleep(random.uniform(0.15, 0.35))
    ident = 0x200 + i
    needle = b"RX from CAN0\nCANID : 0x%08X" % ident
    seen = len(text)
    bus.send(can.Message(arbitration_id=ident, data=b"\x01", is_extended_id=False))
    sent = time.time()
    while needle not in text[seen:] and time.time() - sent < 2:
        try:
            text += os.read(uart, 65536)
        except BlockingIOError:
            time.sleep(0.0005)
    if needle in text[seen:]:
        print(f"LATENCY {time.time() - sent:.6f}", flush=True)
    else:
        print("MISSING", flush=True)
bus.shutdown()

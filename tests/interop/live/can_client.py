# A python-can peer of a live nimbo-sim, for the tests: receives frames for a while, sends frames
# in the middle of the bridge's quiet time and watches the UART terminal for their reports.
#
#   can_client.py socketcand PORT CHANNEL [--uart PTY] [--seconds S] [--send ID[x]#HEX ...]
#   can_client.py slcan PTY [--bitrate B] [--uart PTY] [--seconds S] [--send ...]
#
# Prints one line per event:
#   RX WALL STAMP ID EXT DATA      a frame received (WALL: time.time(); STAMP: its timestamp)
#   REPORT ID LATENCY              the UART reported the frame sent with ID, LATENCY s after send
#   MISSING ID                     no report within 1.5 s
# Every wait is bounded; the script ends by itself.
import argparse
import os
import time

import can

p = argparse.ArgumentParser()
p.add_argument("interface", choices=["socketcand", "slcan"])
p.add_argument("where")
p.add_argument("channel", nargs="?", default="can0")
p.add_argument("--uart")
p.add_argument("--bitrate", type=int, default=500000)
p.add_argument("--seconds", type=float, default=2.0)
p.add_argument("--send", nargs="*", default=[])
a = p.parse_args()

uart = os.open(a.uart, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY) if a.uart else None
uart_text = b""

if a.interface == "socketcand":
    bus = can.Bus(interface="socketcand", channel=a.channel, host="127.0.0.1", port=int(a.where))
else:
    bus = can.Bus(interface="slcan", channel=a.where, bitrate=a.bitrate, sleep_after_open=0)

start = time.time()
first_rx = None


def step():
    global uart_text, first_rx
    m = bus.recv(0.005)
    if m is not None:
        first_rx = first_rx or time.time()
        print(
            f"RX {time.time():.6f} {m.timestamp:.6f} {m.arbitration_id:X} "
            f"{int(m.is_extended_id)} {bytes(m.data).hex().upper() or '-'}",
            flush=True,
        )
    if uart is not None:
        try:
            uart_text += os.read(uart, 65536)
        except BlockingIOError:
            pass


def wait(seconds):
    end = time.time() + seconds
    while time.time() < end:
        step()


# The bridge sends at every whole second; send each frame 0.3 s after the frames of a second,
# well clear of them, and wait for its report before the next.
while first_rx is None and time.time() - start < 5:
    step()
for wanted in a.send:
    ident, data = wanted.split("#")
    extended = ident.endswith("x")
    ident = int(ident.rstrip("x"), 16)
    wait(0.3)
    seen = len(uart_text)
    bus.send(can.Message(arbitration_id=ident, data=bytes.fromhex(data), is_extended_id=extended))
    sent = time.time()
    needle = f"CANID : 0x{ident:08X}".encode()
    while needle not in uart_text[seen:] and time.time() - sent < 1.5:
        step()
    if needle in uart_text[seen:]:
        print(f"REPORT {ident:X} {time.time() - sent:.6f}", flush=True)
    else:
        print(f"MISSING {ident:X}", flush=True)
wait(max(0.0, a.seconds - (time.time() - start)))
bus.shutdown()

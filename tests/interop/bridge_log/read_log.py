# Prints each message that python-can's CanutilsLogReader reads from a candump log, one a line:
# timestamp, channel, identifier, extended, remote, length code, data.
import sys

import can

for msg in can.CanutilsLogReader(sys.argv[1]):
    data = bytes(msg.data).hex().upper() if msg.data else "-"
    print(
        f"{msg.timestamp:.6f} {msg.channel} {msg.arbitration_id:X} "
        f"{int(msg.is_extended_id)} {int(msg.is_remote_frame)} {msg.dlc} {data}"
    )

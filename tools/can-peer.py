import can, sys
bus = can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=int((sys.argv[1:] or [29536])[0]))
bus.send(can.Message(arbitration_id=0x123, data=b"Hello", is_extended_id=False))
for _ in range(4):
    print(bus.recv(2.0))

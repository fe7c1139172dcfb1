#!/usr/bin/env python3
"""A real pointer click in a wlroots compositor, for the tray tests.

A headless compositor has no input devices, so its seat offers clients no
pointer at all. This client speaks the Wayland wire protocol directly and
creates a virtual pointer (zwlr_virtual_pointer_v1), which the compositor
treats as a device of the seat: it moves to a point of the output, presses
and releases a button there, and the compositor delivers the events to
whichever surface is under it, exactly as for a mouse.

    virtual-pointer.py click X Y left|right [WIDTH HEIGHT]

X and Y are layout pixels; WIDTH and HEIGHT the size of the output
(default 1280x800). The pointer stays a while after the click, so that a
menu the click opened is not closed by the device going away. Exit status
0 on success, 1 with a message when the compositor lacks the protocol.
"""
import os
import socket
import struct
import sys
import time

BUTTONS = {"left": 0x110, "right": 0x111}  # BTN_LEFT, BTN_RIGHT


class Wire:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2  # 1 is wl_display
        self.buffer = b""

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        data += b"\0" * (-len(data) % 4)
        return struct.pack("<I", len(text) + 1) + data

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def read_event(self):
        while len(self.buffer) < 8:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the compositor closed the connection")
            self.buffer += chunk
        obj, word = struct.unpack("<II", self.buffer[:8])
        size = word >> 16
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the compositor closed the connection")
            self.buffer += chunk
        payload, self.buffer = self.buffer[8:size], self.buffer[size:]
        return obj, word & 0xFFFF, payload

    def roundtrip(self, on_event=lambda *event: None):
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        while True:
            obj, opcode, payload = self.read_event()
            if obj == callback:
                return
            if obj == 1 and opcode == 0:  # wl_display.error
                _, code = struct.unpack("<II", payload[:8])
                raise ConnectionError(f"protocol error {code}")
            on_event(obj, opcode, payload)


def main(argv):
    if len(argv) not in (5, 7) or argv[1] != "click" or argv[4] not in BUTTONS:
        print("usage: virtual-pointer.py click X Y left|right [WIDTH HEIGHT]", file=sys.stderr)
        return 2
    x, y = int(argv[2]), int(argv[3])
    width, height = (int(argv[5]), int(argv[6])) if len(argv) == 7 else (1280, 800)
    display = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
    path = display if display.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], display)
    wire = Wire(path)

    registry = wire.new_id()
    wire.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
    globals_ = {}

    def on_global(obj, opcode, payload):
        if obj == registry and opcode == 0:
            name, length = struct.unpack("<II", payload[:8])
            interface = payload[8 : 8 + length - 1].decode()
            globals_[interface] = name

    wire.roundtrip(on_global)
    if "zwlr_virtual_pointer_manager_v1" not in globals_:
        print("virtual-pointer: the compositor offers no zwlr_virtual_pointer_manager_v1", file=sys.stderr)
        return 1

    manager = wire.new_id()
    wire.send(registry, 0, struct.pack("<I", globals_["zwlr_virtual_pointer_manager_v1"])
              + Wire.string("zwlr_virtual_pointer_manager_v1") + struct.pack("<II", 1, manager))
    pointer = wire.new_id()
    wire.send(manager, 0, struct.pack("<II", 0, pointer))  # create_virtual_pointer(seat: default)
    wire.roundtrip()
    # Clients learn of the new pointer through the seat's capabilities and
    # bind it; give them that moment before the first motion.
    time.sleep(0.5)

    def stamp():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    wire.send(pointer, 1, struct.pack("<IIIII", stamp(), x, y, width, height))  # motion_absolute
    wire.send(pointer, 4)  # frame
    wire.roundtrip()
    time.sleep(0.3)
    for state in (1, 0):  # pressed, released
        wire.send(pointer, 2, struct.pack("<III", stamp(), BUTTONS[argv[4]], state))  # button
        wire.send(pointer, 4)
        wire.roundtrip()
        time.sleep(0.1)
    time.sleep(float(os.environ.get("VIRTUAL_POINTER_HOLD", "1.5")))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ConnectionError, KeyError) as error:
        print(f"virtual-pointer: {error}", file=sys.stderr)
        sys.exit(1)

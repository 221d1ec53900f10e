#!/usr/bin/env python3
"""A DevTools endpoint of a browser that has no context at all, which no real
Chromium can be made to show: /json/version, then a WebSocket on which
Target.getBrowserContexts answers with no ids and every other method fails.

Run: fake_devtools.py --dir DIR (the port is written to DIR/port once it listens).
"""

import argparse
import base64
import hashlib
import json
import os
import socketserver
import struct
import uuid

WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Its own id, as each real browser has: workers take their run lock by it.
BROWSER_PATH = f"/devtools/browser/{uuid.uuid4()}"


def read_head(stream):
    lines = []
    while True:
        line = stream.readline(65536)
        if not line or line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_frame(stream):
    """One client frame: (opcode, payload), or None when the peer is gone."""
    head = stream.read(2)
    if len(head) < 2:
        return None
    opcode = head[0] & 0x0F
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", stream.read(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", stream.read(8))[0]
    mask = stream.read(4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = bytearray(stream.read(length))
    for i in range(len(payload)):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def frame(opcode, payload):
    length = len(payload)
    if length < 126:
        header = struct.pack(">BB", 0x80 | opcode, length)
    elif length < 65536:
        header = struct.pack(">BBH", 0x80 | opcode, 126, length)
    else:
        header = struct.pack(">BBQ", 0x80 | opcode, 127, length)
    return header + payload


def answer(message):
    reply = {"id": message.get("id")}
    if "sessionId" in message:
        reply["sessionId"] = message["sessionId"]
    if message.get("method") == "Target.getBrowserContexts":
        reply["result"] = {"browserContextIds": []}
    else:
        reply["error"] = {"code": -32601, "message": f"'{message.get('method')}' wasn't found"}
    return reply


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        lines = read_head(self.rfile)
        if not lines:
            return
        path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if path == "/json/version":
            port = self.server.server_address[1]
            body = json.dumps({"Browser": "FakeBrowser/1.0",
                               "webSocketDebuggerUrl": f"ws://127.0.0.1:{port}{BROWSER_PATH}"}).encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                             + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
            return
        if path != BROWSER_PATH or "sec-websocket-key" not in headers:
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WEBSOCKET_GUID).encode()).digest())
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.wfile.flush()
        while True:
            received = read_frame(self.rfile)
            if received is None:
                return
            opcode, payload = received
            if opcode == 0x8:
                self.wfile.write(frame(0x8, payload[:2]))
                return
            if opcode == 0x9:
                self.wfile.write(frame(0xA, payload))
                continue
            if opcode != 0x1:
                continue
            try:
                message = json.loads(payload.decode("utf-8"))
            except ValueError:
                continue
            self.wfile.write(frame(0x1, json.dumps(answer(message)).encode()))
            self.wfile.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""dap_session.py - a scripted Debug Adapter Protocol session against the mod
debugger, printing every message sent (->) and received (<-).

  dap_session.py MODS_ROOT FILE LINE

Waits for MODS_ROOT/modapi_debug.json, attaches with its token, sets a breakpoint
at FILE:LINE (FILE relative to MODS_ROOT), waits for the stop, shows the stack,
the locals and the upvalues of the top frame, steps over once, continues and
disconnects.
"""
import json
import os
import socket
import sys
import time


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""
        self.seq = 0

    def send(self, command, arguments=None):
        self.seq += 1
        msg = {"seq": self.seq, "type": "request", "command": command, "arguments": arguments or {}}
        shown = json.loads(json.dumps(msg))
        if "token" in shown["arguments"]:
            shown["arguments"]["token"] = "<64 hex digits from modapi_debug.json>"
        print("-> " + json.dumps(shown))
        body = json.dumps(msg).encode()
        self.sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return self.seq

    def read(self):
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        length = int(head.split(b":")[1])
        while len(rest) < length:
            rest += self.sock.recv(65536)
        self.buf = rest[length:]
        msg = json.loads(rest[:length])
        print("<- " + json.dumps(msg))
        return msg

    def until(self, pred):
        while True:
            msg = self.read()
            if pred(msg):
                return msg

    def call(self, command, arguments=None):
        seq = self.send(command, arguments)
        msg = self.until(lambda m: m["type"] == "response" and m["request_seq"] == seq)
        return msg.get("body", {})

    def stopped(self):
        return self.until(lambda m: m["type"] == "event" and m["event"] == "stopped")["body"]


def main():
    root, path, line = sys.argv[1], sys.argv[2], int(sys.argv[3])
    session_path = os.path.join(root, "modapi_debug.json")
    for _ in range(600):  # the game may still be starting
        if os.path.exists(session_path):
            break
        time.sleep(0.05)
    with open(session_path) as f:
        session = json.load(f)
    c = Client(session["port"])
    c.call("initialize", {"adapterID": "quorvan-mods", "linesStartAt1": True, "pathFormat": "path"})
    c.call("attach", {"token": session["token"]})
    c.call("setBreakpoints", {"source": {"path": path}, "breakpoints": [{"line": line}]})
    c.call("configurationDone")
    thread = c.stopped()["threadId"]
    top = c.call("stackTrace", {"threadId": thread, "levels": 5})["stackFrames"][0]
    scopes = c.call("scopes", {"frameId": top["id"]})["scopes"]
    for scope in scopes[:2]:
        c.call("variables", {"variablesReference": scope["variablesReference"]})
    c.call("next", {"threadId": thread})
    c.stopped()
    c.call("stackTrace", {"threadId": thread, "levels": 1})
    c.call("setBreakpoints", {"source": {"path": path}, "breakpoints": []})
    c.call("continue", {"threadId": thread})
    c.call("disconnect")


if __name__ == "__main__":
    main()

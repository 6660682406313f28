#!/usr/bin/env python3
"""A small crash-report receiver for tests and the demo.

Speaks the envelope endpoint of the Sentry protocol:
  POST /api/<project>/envelope/   stores the envelope
  GET  /received                  every envelope received so far, parsed, as JSON
  DELETE /received                forgets them
Usage: crash_receiver.py [--port N] [--store DIR]
Prints "listening on <port>" once it accepts connections. Envelopes are also
written to DIR (one file each) when --store is given.
"""
import argparse
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECEIVED = []
LOCK = threading.Lock()


def parse_envelope(data: bytes):
    """Splits an envelope into its header and items (header + payload)."""
    head, _, rest = data.partition(b"\n")
    envelope = {"header": json.loads(head), "items": []}
    while rest:
        line, _, rest = rest.partition(b"\n")
        if not line.strip():
            continue
        item_header = json.loads(line)
        length = item_header.get("length")
        if length is None:
            payload, _, rest = rest.partition(b"\n")
        else:
            payload, rest = rest[:length], rest[length + 1:]
        if item_header.get("type") in ("event", "transaction"):
            body = json.loads(payload)
        else:
            body = payload.decode("utf-8", "replace")
        envelope["items"].append({"header": item_header, "payload": body})
    return envelope


class Handler(BaseHTTPRequestHandler):
    store = None

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"{}"):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if not (self.path.startswith("/api/") and self.path.endswith("/envelope/")):
            return self.reply(404)
        data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            envelope = parse_envelope(data)
        except (ValueError, KeyError) as err:
            return self.reply(400, json.dumps({"detail": str(err)}).encode())
        envelope["auth"] = self.headers.get("X-Sentry-Auth", "")
        with LOCK:
            RECEIVED.append(envelope)
            count = len(RECEIVED)
        if self.store:
            with open(os.path.join(self.store, f"envelope-{count}.json"), "w") as f:
                json.dump(envelope, f, indent=1)
        self.reply(200, json.dumps({"id": envelope["header"].get("event_id")}).encode())

    def do_GET(self):
        if self.path != "/received":
            return self.reply(404)
        with LOCK:
            body = json.dumps(RECEIVED).encode()
        self.reply(200, body)

    def do_DELETE(self):
        if self.path != "/received":
            return self.reply(404)
        with LOCK:
            RECEIVED.clear()
        self.reply(204, b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--store")
    args = parser.parse_args()
    Handler.store = args.store
    if args.store:
        os.makedirs(args.store, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

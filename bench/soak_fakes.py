#!/usr/bin/env python3
"""A Bot API on loopback for the mixed soak of bench/bursts.sh: guests who
write "/start" at RATE updates per second between them, for ever.

Usage: soak_fakes.py PORT_FILE RATE GUEST_ID...

getUpdates answers the updates due since the start that lie past its offset
(waiting up to a second for the next one when none is due); every other
method succeeds with a small message. Request bodies are read and dropped.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

port_file, rate, guests = sys.argv[1], float(sys.argv[2]), [int(g) for g in sys.argv[3:]]
started = time.time()


def due():
    return int((time.time() - started) * rate)


def update(n):
    guest = guests[n % len(guests)]
    return {"update_id": n + 1,
            "message": {"message_id": n + 1, "from": {"id": guest, "is_bot": False, "first_name": "гость"},
                        "chat": {"id": guest, "type": "private"}, "date": int(time.time()), "text": "/start"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, result):
        body = json.dumps({"ok": True, "result": result}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def params(self):
        q = {k: v[-1] for k, v in parse_qs(urlparse(self.path).query).items()}
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if body and self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            q.update({k: v[-1] for k, v in parse_qs(body.decode()).items()})
        elif body and self.headers.get("Content-Type", "").startswith("application/json"):
            try:
                q.update({k: str(v) for k, v in json.loads(body).items()})
            except ValueError:
                pass
        return q

    def handle_any(self):
        method = urlparse(self.path).path.rsplit("/", 1)[-1]
        q = self.params()
        if method == "getUpdates":
            first = max(int(q.get("offset", "0")) - 1, 0)
            deadline = time.time() + 1
            while due() <= first and time.time() < deadline:
                time.sleep(0.05)
            self.reply([update(n) for n in range(first, min(due(), first + 100))])
        elif method == "getMe":
            self.reply({"id": 1, "is_bot": True, "first_name": "бот", "username": "bench_bot"})
        else:
            self.reply({"message_id": 1, "chat": {"id": 1, "type": "private"}, "date": int(time.time())})

    do_GET = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-reply (the daemon stopping) is nothing to report


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()

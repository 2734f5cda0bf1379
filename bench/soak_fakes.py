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
from urllib.parse import parse_qs, urlparse

from bot_fake import BotHandler, serve, update

port_file, rate, guests = sys.argv[1], float(sys.argv[2]), [int(g) for g in sys.argv[3:]]
started = time.time()


def due():
    return int((time.time() - started) * rate)


class Handler(BotHandler):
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
            self.reply([update(n, guests) for n in range(first, min(due(), first + 100))])
        elif method == "getMe":
            self.reply({"id": 1, "is_bot": True, "first_name": "бот", "username": "bench_bot"})
        else:
            self.reply({"message_id": 1, "chat": {"id": 1, "type": "private"}, "date": int(time.time())})

    do_GET = handle_any
    do_POST = handle_any


serve(Handler, port_file)

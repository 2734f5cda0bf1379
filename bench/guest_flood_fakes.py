#!/usr/bin/env python3
"""A Bot API on loopback for the guest flood of bench/bursts.sh: UPDATES
updates ("/start") from the GUEST_ID guests in turn, all there once GO_FILE
exists, handed out a hundred per getUpdates (before that, and after the last,
a poll waits a second and gets none); every other method answers after
REPLY_MS milliseconds, as a distant Bot API does.

Usage: guest_flood_fakes.py PORT_FILE GO_FILE DONE_FILE UPDATES REPLY_MS GUEST_ID...

Once the last update has been handed out, DONE_FILE is written. Request
bodies are read and dropped.
"""
import os
import sys
import time
from urllib.parse import parse_qs, urlparse

from bot_fake import BotHandler, serve, update

port_file, go_file, done_file = sys.argv[1], sys.argv[2], sys.argv[3]
total, reply_ms = int(sys.argv[4]), int(sys.argv[5])
guests = [int(g) for g in sys.argv[6:]]


class Handler(BotHandler):
    def handle_any(self):
        url = urlparse(self.path)
        method = url.path.rsplit("/", 1)[-1]
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        if method == "getUpdates":
            first = max(int(parse_qs(url.query).get("offset", ["0"])[-1]) - 1, 0)
            batch = [update(i, guests) for i in range(first, min(total, first + 100))] if os.path.exists(go_file) else []
            if not batch:
                time.sleep(1)
            elif first + len(batch) >= total and not os.path.exists(done_file):
                with open(done_file, "w") as f:
                    f.write(str(time.time()))
            self.reply(batch)
        else:
            time.sleep(reply_ms / 1000)
            self.reply({"message_id": 1, "chat": {"id": 1, "type": "private"}, "date": int(time.time())})

    do_GET = handle_any
    do_POST = handle_any


serve(Handler, port_file)

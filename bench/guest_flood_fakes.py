#!/usr/bin/env python3
"""A Bot API on loopback for the guest flood of bench/bursts.sh: UPDATES
updates ("/start") from the GUEST_ID guests in turn, all there once GO_FILE
exists, handed out a hundred per getUpdates (before that, and after the last,
a poll waits a second and gets none); every other method answers after
REPLY_MS milliseconds, as a distant Bot API does.

Usage: guest_flood_fakes.py PORT_FILE GO_FILE DONE_FILE REPLIED_FILE UPDATES REPLY_MS GUEST_ID...

Once the last update has been handed out, DONE_FILE is written. After each
answer to a call other than getUpdates, REPLIED_FILE holds how many went out
and the time of the last (seconds since the epoch). Request bodies are read
and dropped.
"""
import os
import sys
import threading
import time
from urllib.parse import parse_qs, urlparse

from bot_fake import BotHandler, serve, update

port_file, go_file, done_file, replied_file = sys.argv[1:5]
total, reply_ms = int(sys.argv[5]), int(sys.argv[6])
guests = [int(g) for g in sys.argv[7:]]
replied = 0
replied_lock = threading.Lock()


def note_reply():
    global replied
    with replied_lock:
        replied += 1
        with open(replied_file + ".part", "w") as f:
            f.write(f"{replied} {time.time()}\n")
        os.rename(replied_file + ".part", replied_file)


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
            note_reply()

    do_GET = handle_any
    do_POST = handle_any


serve(Handler, port_file)

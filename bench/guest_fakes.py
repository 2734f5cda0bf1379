"""Telegram, fal and Anthropic faked on one loopback port for bench/guest_job.sh.

Usage: guest_fakes.py WORK PORT_FILE

Telegram: getUpdates answers nothing until the file WORK/go exists, then once
the guest's two updates (the remake button and the video with its caption),
then nothing again; getFile and the download give WORK/guest.mp4; every
message text is appended to WORK/said (one per line), and "WORK/done" is
written when the review question or a failure comes. fal: every submission
is completed at once with WORK/remade.mp4 as its video. Anthropic: a short
instruction for every planning question. Request bodies are read and dropped.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

work = sys.argv[1]
served = threading.Event()


def path_of(name):
    return os.path.join(work, name)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        # Only the start is kept: a 27 MB submission is read and dropped.
        n = int(self.headers.get("Content-Length") or 0)
        kept, got = b"", 0
        while got < n:
            chunk = self.rfile.read(min(1 << 20, n - got))
            if not chunk:
                break
            got += len(chunk)
            if len(kept) < (1 << 16):
                kept += chunk
        return kept

    def reply(self, obj=None, raw=None, status=200):
        data = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if raw is None else "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def base(self):
        return "http://%s:%d" % self.server.server_address

    def do_GET(self):
        p = self.path.split("?")[0]
        if p.startswith("/file/bot"):
            with open(path_of("guest.mp4"), "rb") as f:
                return self.reply(raw=f.read())
        if p.startswith("/bot") and p.endswith("/getUpdates"):
            if os.path.exists(path_of("go")) and not served.is_set():
                served.set()
                who = {"id": 7}
                return self.reply({"ok": True, "result": [
                    {"update_id": 1, "callback_query": {"id": "c1", "from": who, "message": {"chat": who},
                                                        "data": "job:переделка"}},
                    {"update_id": 2, "message": {"from": who, "chat": who, "caption": "в акварель",
                                                 "video": {"file_id": "v1"}}},
                ]})
            time.sleep(1)
            return self.reply({"ok": True, "result": []})
        if p.startswith("/bot") and p.endswith("/getFile"):
            return self.reply({"ok": True, "result": {"file_path": "videos/guest.mp4"}})
        if p.startswith("/requests/") and p.endswith("/status"):
            return self.reply({"status": "COMPLETED"})
        if p.startswith("/requests/"):
            return self.reply({"video": {"url": self.base() + "/files/remade.mp4"}})
        if p == "/files/remade.mp4":
            with open(path_of("remade.mp4"), "rb") as f:
                return self.reply(raw=f.read())
        self.reply({"ok": False}, status=404)

    def do_POST(self):
        p = self.path.split("?")[0]
        data = self.body()
        if p.startswith("/bot"):
            if p.endswith("/sendMessage"):
                text = json.loads(data).get("text", "")
                with open(path_of("said"), "a", encoding="utf-8") as f:
                    f.write(text.replace("\n", " ") + "\n")
                if text == "Как получилось?" or text.startswith("Не вышло") or text.startswith("Готово, но"):
                    open(path_of("done"), "w").close()
            return self.reply({"ok": True, "result": True})
        if p == "/v1/messages":
            answer = '{"instruction": "turn it into a watercolour painting"}'
            return self.reply({"content": [{"type": "text", "text": answer}],
                               "usage": {"input_tokens": 10, "output_tokens": 10}})
        base = self.base() + "/requests/req-1"
        self.reply({"request_id": "req-1", "status_url": base + "/status", "response_url": base})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()

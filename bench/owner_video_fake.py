"""The Bot API faked on a loopback port for bench/owner_video.sh.

Usage: owner_video_fake.py PORT_FILE LOG

Every request body is read in 1 MiB pieces and dropped; its method and
length are appended to LOG, one request a line. The first sendVideo is
refused with 400 once its body is read; everything else is accepted.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log = sys.argv[1], sys.argv[2]
lock = threading.Lock()
refused = False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global refused
        n = int(self.headers.get("Content-Length") or 0)
        got = 0
        while got < n:
            chunk = self.rfile.read(min(1 << 20, n - got))
            if not chunk:
                break
            got += len(chunk)
        method = self.path.rsplit("/", 1)[-1]
        with lock:
            refuse = method == "sendVideo" and not refused
            refused = refused or refuse
            with open(log, "a") as f:
                f.write("%s %d\n" % (method, got))
        if refuse:
            self.reply({"ok": False, "error_code": 400, "description": "Bad Request: VIDEO_INVALID"}, 400)
        else:
            self.reply({"ok": True, "result": {"message_id": 1}})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()

"""What the Bot API fakes of bench/bursts.sh share: a guest's "/start"
update, a handler that answers {"ok": true, "result": …}, a threading server
that stays quiet when the daemon goes away mid-reply, and the port file
written whole before anyone reads it."""
import json
import os
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def update(n, guests):
    guest = guests[n % len(guests)]
    return {"update_id": n + 1,
            "message": {"message_id": n + 1, "from": {"id": guest, "is_bot": False, "first_name": "гость"},
                        "chat": {"id": guest, "type": "private"}, "date": int(time.time()), "text": "/start"}}


class BotHandler(BaseHTTPRequestHandler):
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


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-reply (the daemon stopping) is nothing to report


def serve(handler, port_file):
    """Serves `handler` on a free loopback port, named in `port_file` once whole."""
    server = Server(("127.0.0.1", 0), handler)
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".part", port_file)
    server.serve_forever()

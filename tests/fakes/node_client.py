#!/usr/bin/python3
"""A node of the device link, written apart from the brain, for tests and benchmarks.

It speaks the link as a node program would: TLS (the brain's certificate must
carry the brain's key), WebSocket, the brain's challenge answered with a signed
`auth`, the brain's `welcome` checked, then JSON frames and binary upload
chunks. A test drives it one operation at a time: each line on standard input
is a JSON object {"op": ..., ...}; each answer is one JSON line on standard
output, always with "at", the client's monotonic clock in seconds.

Operations:
  connect  {seed, role, sign: "own"|"other", before: ["ping"|"binary:N"...], first: frame}
           -> {"welcome": device} or {"closed": true}
  send     {frame}             -> {"ok": true} or {"closed": true}
  binary   {hex} or {size}     -> {"ok": true} or {"closed": true}
  raw      {opcode, hex}       one WebSocket frame as given (say a text frame that is not UTF-8)
                               -> {"ok": true} or {"closed": true}
  recv     {timeout}           -> {"frame": ...}, {"closed": true, "code": the close frame's code or
                                  null when none came} or {"timeout": true}
  ping     {}                  -> {"pong": true}, {"closed": true} or {"timeout": true}
  upload   {path, name, chunk, stop_at}
           -> {"resume": reply, "stored": outcome, "seconds": from offer to stored}
              when the upload was completed,
              {"resume": reply, "sent_to": offset} when it stopped at stop_at
              (after a state round trip, so the brain has taken every chunk)
  drop     {}                  -> the TCP connection is cut without a close
  close    {}                  -> a WebSocket close
  loris    {tcp, auth}         starts connections that never finish TLS (tcp) or
                               never send auth (auth), in the background
  loris_wait {}                -> {"tcp": [[start, closed]...], "auth": [[start, challenge, closed]...]}
Arguments: --port P --seed HEX (the node's Ed25519 seed) --brain HEX (the brain's key) [--name N]
"""

import argparse
import asyncio
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import time

import nacl.signing
import websockets

LINK_LABEL = b"ambrel-link-sig"
# An Ed25519 SubjectPublicKeyInfo starts with these bytes; the key follows.
ED25519_SPKI = bytes.fromhex("302a300506032b6570032100")


def now():
    return time.monotonic()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


_tls = None


def tls_context():
    # The brain's certificate is self-signed; what proves the brain is its key
    # (checked after the handshake). Made once: loading the defaults is slow.
    global _tls
    if _tls is None:
        _tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        _tls.check_hostname = False
        _tls.verify_mode = ssl.CERT_NONE
    return _tls


class Node:
    def __init__(self, args):
        self.port = args.port
        self.seed = bytes.fromhex(args.seed)
        self.brain = bytes.fromhex(args.brain)
        self.name = args.name
        self.ws = None
        self.loris_tasks = {"tcp": [], "auth": []}

    def uri(self):
        return f"wss://127.0.0.1:{self.port}/link"

    async def open(self):
        return await websockets.connect(
            self.uri(), ssl=tls_context(), ping_interval=None, open_timeout=None, max_size=2**27, close_timeout=2
        )

    def check_certificate(self, ws):
        der = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
        at = der.find(ED25519_SPKI)
        if at < 0 or der[at + len(ED25519_SPKI) : at + len(ED25519_SPKI) + 32] != self.brain:
            raise RuntimeError("the TLS certificate does not carry the brain's key")

    async def connect(self, op):
        try:
            ws = await self.open()
        except (OSError, websockets.exceptions.WebSocketException, asyncio.IncompleteReadError):
            return {"closed": True}
        self.ws = ws
        self.check_certificate(ws)
        mine = os.urandom(32)
        try:
            challenge = json.loads(await ws.recv())
            if challenge.get("frame") != "challenge" or len(bytes.fromhex(challenge["nonce"])) != 32:
                raise RuntimeError(f"not a challenge: {challenge}")
            for extra in op.get("before", []):
                if extra == "ping":
                    await ws.ping()
                elif extra.startswith("binary:"):
                    await ws.send(bytes(int(extra.split(":")[1])))
            if "first" in op:
                await ws.send(compact(op["first"]))
            else:
                seed = bytes.fromhex(op["seed"]) if "seed" in op else self.seed
                signer = nacl.signing.SigningKey(seed if op.get("sign", "own") == "own" else os.urandom(32))
                key = nacl.signing.SigningKey(seed).verify_key.encode()
                auth = {
                    "frame": "auth",
                    "device": {"name": self.name, "key": key.hex(), "role": op.get("role", "node")},
                    "nonce": mine.hex(),
                    "signature": signer.sign(LINK_LABEL + bytes.fromhex(challenge["nonce"])).signature.hex(),
                }
                await ws.send(compact(auth))
            welcome = json.loads(await ws.recv())
        except websockets.exceptions.ConnectionClosed:
            return {"closed": True}
        if welcome.get("frame") != "welcome":
            raise RuntimeError(f"not a welcome: {welcome}")
        device = welcome["device"]
        if bytes.fromhex(device["key"]) != self.brain or device["role"] != "brain":
            raise RuntimeError(f"welcome from another device: {device}")
        nacl.signing.VerifyKey(self.brain).verify(LINK_LABEL + mine, bytes.fromhex(welcome["signature"]))
        return {"welcome": device}

    async def send(self, op):
        try:
            await self.ws.send(compact(op["frame"]))
            return {"ok": True}
        except websockets.exceptions.ConnectionClosed:
            return {"closed": True}

    async def binary(self, op):
        data = bytes.fromhex(op["hex"]) if "hex" in op else bytes(op["size"])
        try:
            await self.ws.send(data)
            return {"ok": True}
        except websockets.exceptions.ConnectionClosed:
            return {"closed": True}

    async def raw(self, op):
        try:
            await self.ws.write_frame(True, op["opcode"], bytes.fromhex(op["hex"]))
            return {"ok": True}
        except websockets.exceptions.ConnectionClosed:
            return {"closed": True}

    async def recv(self, op):
        try:
            message = await asyncio.wait_for(self.ws.recv(), op.get("timeout", 10))
        except asyncio.TimeoutError:
            return {"timeout": True}
        except websockets.exceptions.ConnectionClosed as e:
            return {"closed": True, "code": e.rcvd.code if e.rcvd is not None else None}
        return {"frame": json.loads(message)}

    async def ping(self, op):
        try:
            waiter = await self.ws.ping()
            await asyncio.wait_for(waiter, op.get("timeout", 10))
            return {"pong": True}
        except asyncio.TimeoutError:
            return {"timeout": True}
        except websockets.exceptions.ConnectionClosed:
            return {"closed": True}

    async def expect(self, kind):
        frame = json.loads(await self.ws.recv())
        if frame.get("frame") != kind:
            raise RuntimeError(f"expected {kind}, got {frame}")
        return frame

    async def upload(self, op):
        path = op["path"]
        size = os.path.getsize(path)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        sha = digest.hexdigest()
        chunk = op.get("chunk", 1 << 20)
        stop_at = op.get("stop_at", size)
        start = now()
        try:
            await self.ws.send(compact({"frame": "offer", "artifact": {"sha256": sha, "name": op["name"], "size": size}}))
            resume = await self.expect("resume")
            reply = resume["reply"]
            if reply["reply"] == "have":
                return {"resume": reply}
            at = reply["from"]
            with open(path, "rb") as f:
                f.seek(at)
                while at < stop_at:
                    data = f.read(min(chunk, stop_at - at))
                    await self.ws.send(struct.pack(">Q", at) + data)
                    at += len(data)
            if at < size:
                await self.ws.send(compact({"frame": "state", "what": "upload-sync"}))
                await self.expect("state-is")
                return {"resume": reply, "sent_to": at}
            await self.ws.send(compact({"frame": "complete", "sha256": sha}))
            stored = await self.expect("stored")
            return {
                "resume": reply,
                "stored": stored["outcome"],
                "sha256": stored["sha256"],
                "seconds": now() - start,
            }
        except websockets.exceptions.ConnectionClosed:
            return {"closed": True}

    async def drop(self, op):
        self.ws.transport.abort()
        self.ws = None
        return {"ok": True}

    async def close(self, op):
        await self.ws.close()
        self.ws = None
        return {"ok": True}

    # ---- connections that hold the brain without ever proving anything ----

    async def loris_tcp(self, connected):
        start = now()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        except OSError:
            connected.release()
            return [start, now()]
        connected.release()
        try:
            await reader.read()  # the brain's close ends it
            writer.close()
        except OSError:
            pass
        return [start, now()]

    async def loris_auth(self, connected):
        start = now()
        challenge = None
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", self.port))
        except OSError:
            connected.release()
            sock.close()
            return [start, challenge, now()]
        connected.release()
        try:
            ws = await websockets.connect(
                self.uri(),
                sock=sock,
                ssl=tls_context(),
                server_hostname="ambrel-brain1",
                ping_interval=None,
                open_timeout=None,
                close_timeout=2,
            )
            await ws.recv()
            challenge = now()
            await ws.wait_closed()
        except (OSError, websockets.exceptions.WebSocketException) as e:
            print("loris:", repr(e), now() - start, file=sys.stderr)
        return [start, challenge, now()]

    async def loris(self, op):
        # Returns once every connection is established at the TCP level, so a
        # connection made after this one queues behind them.
        connected = asyncio.Semaphore(0)
        count = 0
        for _ in range(op.get("tcp", 0)):
            self.loris_tasks["tcp"].append(asyncio.create_task(self.loris_tcp(connected)))
            count += 1
        for _ in range(op.get("auth", 0)):
            self.loris_tasks["auth"].append(asyncio.create_task(self.loris_auth(connected)))
            count += 1
        for _ in range(count):
            await connected.acquire()
        return {"ok": True}

    async def loris_wait(self, op):
        out = {k: [await t for t in tasks] for k, tasks in self.loris_tasks.items()}
        self.loris_tasks = {"tcp": [], "auth": []}
        return out


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--brain", required=True)
    parser.add_argument("--name", default="test-node")
    node = Node(parser.parse_args())
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            if node.ws is not None:
                node.ws.transport.abort()  # the test is over: no closing handshake to wait for
            break
        op = json.loads(line)
        answer = await getattr(node, op["op"])(op)
        answer["at"] = now()
        sys.stdout.write(compact(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main())

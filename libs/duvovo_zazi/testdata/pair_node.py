#!/usr/bin/python3
"""A PC's side of code pairing for tests: SPAKE2 side B over a plain WebSocket,
written from the protocol's description with PyNaCl's low-level edwards25519
operations. Nothing here is shared with the brain's code.

  pair_node.py host PORT CODE STEPS      talk to a pairing listener on 127.0.0.1:PORT
  pair_node.py command VIREZOV STEPS     run `VIREZOV pair`, read its code and port
                                         from its output, then talk to it

STEPS is a JSON list; each step is one connection:
  {"code": "123456" | "right" | "wrong", "mode": MODE, "name": "...", "role": "node", "seed": HEX}
SEED (32 bytes in hex) makes the node's key from that Ed25519 seed; without it the key is new.
MODE: normal (Hello, then Confirm even when the brain's tag does not check),
  ping (a ping frame between Hello and Confirm), close (connect, then close),
  binary (a binary frame, then close), text (a non-JSON text frame),
  short (a Hello cut short), silent (TCP only; wait until the brain hangs up).
One JSON line per step goes to standard output; in `command` mode a last line
holds the command's exit status and output.
"""
import asyncio
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time

import websockets
from nacl import bindings as nb

PAIR_LABEL = b"ambrel-pair-tag"
BRAIN = b"ambrel-brain1"
NODE = b"ambrel-node1"
M = bytes.fromhex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312")
N = bytes.fromhex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3")
ORDER = 2**252 + 27742317777372353535851937790883648493


def sha256(data):
    return hashlib.sha256(data).digest()


def hkdf_sha256(ikm, info, length):
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def password_scalar(code):
    w = int.from_bytes(hkdf_sha256(code, b"SPAKE2 pw", 48), "big") % ORDER
    return w.to_bytes(32, "little")


class Node:
    def __init__(self, code, name, role, seed=None):
        self.code = code.encode()
        pk, _ = nb.crypto_sign_seed_keypair(bytes.fromhex(seed)) if seed else nb.crypto_sign_keypair()
        self.device = {"name": name, "key": pk.hex(), "role": role}
        self.w = password_scalar(self.code)
        self.y = nb.crypto_core_ed25519_scalar_reduce(os.urandom(64))
        big_y = nb.crypto_core_ed25519_add(
            nb.crypto_scalarmult_ed25519_base_noclamp(self.y), nb.crypto_scalarmult_ed25519_noclamp(self.w, N))
        self.message = b"B" + big_y

    def finish(self, brain_message):
        assert len(brain_message) == 33 and brain_message[0:1] == b"A", brain_message.hex()
        x = brain_message[1:]
        k = nb.crypto_scalarmult_ed25519_noclamp(
            self.y, nb.crypto_core_ed25519_sub(x, nb.crypto_scalarmult_ed25519_noclamp(self.w, M)))
        self.key = sha256(sha256(self.code) + sha256(BRAIN) + sha256(NODE) + x + self.message[1:] + k)
        self.transcript = self.message + brain_message

    def tag(self, side, device):
        data = PAIR_LABEL + side + self.transcript + bytes.fromhex(device["key"]) + device["name"].encode()
        return hmac.new(self.key, data, hashlib.sha256).digest()


async def until_dropped(ws):
    """Waits for the brain to hang up; returns how it did."""
    try:
        await asyncio.wait_for(ws.recv(), 20)
        return "sent more"
    except websockets.ConnectionClosed as e:
        return "no close frame" if e.rcvd is None else "close frame"


async def step(port, code, plan):
    mode = plan.get("mode", "normal")
    result = {"mode": mode}
    started = time.monotonic()
    if mode == "silent":
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        data = await asyncio.wait_for(reader.read(), 60)
        result.update(dropped_after=round(time.monotonic() - started, 1), got=len(data))
        writer.close()
        return result
    uri = f"ws://127.0.0.1:{port}/pair"
    async with websockets.connect(uri, open_timeout=10, close_timeout=1, ping_interval=None, max_size=None) as ws:
        if mode == "close":
            return result
        if mode == "binary":
            await ws.send(b"\x01\x02")
            return result
        if mode == "text":
            await ws.send("hello")
            result["dropped"] = await until_dropped(ws)
            return result
        node = Node(code, plan.get("name", "ПК в кухне"), plan.get("role", "node"), plan.get("seed"))
        hello = node.message[:-1] if mode == "short" else node.message
        await ws.send(json.dumps({"spake": hello.hex()}, separators=(",", ":")))
        try:
            brain_hello = json.loads(await asyncio.wait_for(ws.recv(), 10))
            brain_confirm = json.loads(await asyncio.wait_for(ws.recv(), 10))
        except websockets.ConnectionClosed:
            result["dropped"] = "before answering"
            return result
        node.finish(bytes.fromhex(brain_hello["spake"]))
        result["brain"] = brain_confirm["device"]
        result["brain_tag_ok"] = hmac.compare_digest(node.tag(BRAIN, brain_confirm["device"]),
                                                     bytes.fromhex(brain_confirm["tag"]))
        if mode == "ping":
            await ws.ping(b"still here")
        tag = node.tag(NODE, node.device)
        await ws.send(json.dumps({"device": node.device, "tag": tag.hex()}, separators=(",", ":")))
        result["node"] = node.device
        result["dropped"] = await until_dropped(ws)
        return result


async def run_steps(port, code, steps):
    for plan in steps:
        c = plan.get("code", "right")
        if c == "right":
            c = code
        elif c == "wrong":
            c = code[:5] + ("1" if code[5] == "0" else "0")
        try:
            result = await step(port, c, plan)
        except Exception as e:  # reported, the next step still runs
            result = {"mode": plan.get("mode", "normal"), "error": f"{type(e).__name__}: {e}"}
        print(json.dumps(result, ensure_ascii=False), flush=True)


def command(virezov, steps):
    proc = subprocess.Popen([virezov, "pair"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    head = []
    code = port = None
    while True:
        line = proc.stdout.readline()
        if not line:
            break
        head.append(line)
        if line.startswith("код сопряжения: "):
            code = line.split(": ", 1)[1].strip().replace(" ", "")
        if line.startswith("введите его на ПК; порт "):
            port = int(line.split("порт ", 1)[1].split(",")[0])
        if line == "\n":
            break
    if code and port:
        asyncio.run(run_steps(port, code, steps))
    try:
        rest, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, err = proc.communicate()
    print(json.dumps({"status": proc.returncode, "stdout": "".join(head) + rest, "stderr": err, "code": code},
                     ensure_ascii=False), flush=True)


def main():
    if sys.argv[1] == "host":
        asyncio.run(run_steps(int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])))
    elif sys.argv[1] == "command":
        command(sys.argv[2], json.loads(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a spending ledger of N lines of the current month to PATH, as the
spending benchmarks read it: one compact JSON object per line over the last
hour, of every source and provider; one fal submission in ten with its result
line, all but one in a hundred of them resolved; a damaged line in a thousand.

Usage: ledger.py PATH N
"""
import json
import sys
import time


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    now = int(time.time())
    sources = ["chat", "jobs", "meetings", "video", "images", "footage", "text", "panels"]
    providers = ["fal", "elevenlabs", "anthropic", "openai"]
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            at = now - (i % 3600)
            if i % 1000 == 999:
                f.write('{"at":%d,"source":"chat","provider":"fal"\n' % at)  # damaged
                continue
            if i % 10 == 0:
                e = {"at": at, "source": "images", "provider": "fal", "model": "fal-ai/flux/dev", "usd": 0.025,
                     "note": "картинка", "state": "unknown", "request": "req-%d" % i}
            elif i % 10 == 1 and i % 1000 != 11:  # one submission in a hundred stays open
                e = {"at": at, "source": "images", "provider": "fal", "model": "fal-ai/flux/dev", "usd": 0,
                     "note": "результат получен", "state": "confirmed", "request": "req-%d" % (i - 1)}
            else:
                e = {"at": at, "source": sources[i % 8], "provider": providers[i % 4], "model": "m-%d" % (i % 7),
                     "usd": 0.001 * (i % 13), "note": "", "state": "confirmed", "request": None}
            f.write(json.dumps(e, ensure_ascii=False, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()

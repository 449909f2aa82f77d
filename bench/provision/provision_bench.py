#!/usr/bin/env python3
"""Soft-AP provisioning timings in the device simulator (root), figures only.

For each run a fresh simulated device boots without a stored network; a phone
inside the sandbox writes the key 103 release into /dev/input/event0 and then
measures
  release -> listening: until a TCP connect to port 3308 succeeds (1 ms polls),
  request -> reply:     from sending the request to the end of the device's reply.

usage: bench/provision/provision_bench.py [RUNS]   (DEVICE_AGENT_BIN as for the scenarios)
"""
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "sim"))
import devsim  # noqa: E402

PHONE = r"""
import json, socket, struct, sys, time
size = int(sys.argv[1])
fmt = "<iiHHi" if size == 16 else "<qqHHi"
def event(code, value):
    now = time.time()
    return struct.pack(fmt, int(now), int(now % 1 * 1e6), 1, code, value)
request = json.dumps({"header": {}, "body": {"type": "wpa2", "ssid": "home",
                                              "password": "secret123"}}).encode()
with open("/dev/input/event0", "wb", buffering=0) as f:
    f.write(event(103, 1))
    f.write(event(103, 0))
released = time.monotonic()
while True:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", 3308))
        break
    except OSError:
        s.close()
        time.sleep(0.001)
listening = time.monotonic()
sent = time.monotonic()
s.sendall(request)
reply = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
answered = time.monotonic()
print(json.dumps({"listen_ms": (listening - released) * 1e3, "reply_ms": (answered - sent) * 1e3,
                  "reply_ok": b'"result_code": "0"' in reply}))
"""


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    reason = devsim.missing_prerequisite()
    if reason:
        print("provision_bench: skipped: %s" % reason)
        return 0
    listen, reply = [], []
    for _ in range(runs):
        sim = devsim.Sandbox(config=devsim.settings_file(stored=False),
                             air=[devsim.Network("home", "secret123")])
        try:
            sim.start()
            sim.wait_for_prompt(devsim.PROMPT_NOT_JOINED, timeout=20)
            r = sim.run([sys.executable, "-c", PHONE, str(sim.event_size)], timeout=60)
            seen = json.loads(r.stdout)
            if not seen["reply_ok"]:
                print("provision_bench: run without the success reply:\n" + sim.account(30))
                return 1
            listen.append(seen["listen_ms"])
            reply.append(seen["reply_ms"])
        finally:
            sim.cleanup()
    for name, values in (("key release -> server listening", listen),
                         ("phone request -> device reply", reply)):
        print("%-34s runs %d  median %.1f ms  min %.1f ms  max %.1f ms"
              % (name, len(values), statistics.median(values), min(values), max(values)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

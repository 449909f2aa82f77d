"""Phones that misbehave on TCP 3308 during one soft-AP provisioning run: a
thousand connections opened and dropped (some with a reset), half requests,
requests of 1024 bytes and longer, deeply nested JSON, garbage and requests of
the wrong shape. The server keeps serving: a valid request afterwards gets the
exact reply and the network is joined. Nothing of the abuse is stored, and the
agent holds as many descriptors afterwards as before."""
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_fault_cloud as fault  # noqa: E402
from test_fault_cloud import devsim  # noqa: E402
from devsim import KEY_SOFTAP, PROMPT_NOT_JOINED, Network, settings_file  # noqa: E402
from test_provision_softap import AP_ADDRESS, SUCCESS_REPLY, request  # noqa: E402

ABUSE_PASSWORD = "abuse-pass-77"  # sent only in refused requests: never stored or shown
HOSTILE_SSID = "$(touch /tmp/pwned)`touch pwned`"


def padded(text, size):
    """A request refused for its password's length, exactly size bytes long."""
    head = '{"header":{"msg_id":"1"},"body":{"type":"wpa2","ssid":"x","password":"'
    return (head + "p" * (size - len(head) - 3) + '"}}').encode()


def garbage(n, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


# Each text is sent on a connection of its own, which is then closed.
BAD_TEXTS = {
    "half request": request("home", ABUSE_PASSWORD)[:40],
    "request cut before its end": request("home", ABUSE_PASSWORD)[:-2],
    "1024 bytes": padded(None, 1024),
    "1023 bytes": padded(None, 1023),
    "4096 bytes": padded(None, 4096),
    "deep arrays": b"[" * 1024,
    "deep objects": b'{"header":' * 100 + b"{}" + b"}" * 100,
    "deep body": b'{"header":{},"body":' + b'{"a":' * 150 + b"1" + b"}" * 151,
    "garbage": garbage(700, 1),
    "garbage with NUL first": b"\0" + garbage(300, 2),
    "JSON array": b'[{"header":{},"body":{}}]',
    "body not an object": b'{"header":{},"body":["wpa2","home","pw"]}',
    "no header": json.dumps({"body": {"type": "wpa2", "ssid": "home",
                                      "password": ABUSE_PASSWORD}}).encode(),
    "type null": json.dumps({"header": {}, "body": {"type": None, "ssid": "home",
                                                    "password": ABUSE_PASSWORD}}).encode(),
    "password with NUL": json.dumps({"header": {}, "body": {"type": "wpa2", "ssid": "home",
                                                            "password": "abuse\u0000pass"}}).encode(),
    "hostile ssid, password too long": json.dumps(
        {"header": {}, "body": {"type": "wpa2", "ssid": HOSTILE_SSID,
                                "password": ABUSE_PASSWORD * 10}}).encode(),
}

# The phone, inside the sandbox: argv[1] is a JSON plan; prints what it saw.
PHONE = r"""
import json, socket, struct, sys, time
plan = json.loads(sys.argv[1])
addr = (plan["host"], 3308)
def connect():
    deadline = time.monotonic() + 20
    while True:
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect(addr)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
seen = {"connected": 0}
if plan["kind"] == "abuse":
    # One after another, paced: a listen backlog of 5 that overflows costs the
    # phone a SYN retry of a second.
    for i in range(plan["churn"]):
        s = connect()
        seen["connected"] += 1
        if i % 3 == 0:  # a reset instead of a close
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        time.sleep(0.01)
    for text in plan["texts"]:
        s = connect()
        s.sendall(bytes.fromhex(text))
        time.sleep(0.05)
        s.close()
else:
    s = connect()
    s.sendall(bytes.fromhex(plan["text"]))
    out = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    seen["reply"] = out.hex()
print(json.dumps(seen))
"""


def phone(sim, plan):
    r = sim.run([sys.executable, "-c", PHONE, json.dumps(dict(plan, host=AP_ADDRESS))],
                timeout=120)
    if r.returncode != 0:
        raise AssertionError("phone failed: %s" % r.stderr.decode())
    return json.loads(r.stdout)


class PhoneAbuse(devsim.SimTestCase):
    def test_server_survives_abuse_then_serves_a_valid_request(self):
        sim = self.boot(config=settings_file(stored=False), air=[Network("home", "secret123")])
        sim.add_secret(ABUSE_PASSWORD, "password a phone sent")
        sim.add_secret("abuse\0pass", "password a phone sent")
        sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=20)
        sim.wait_for(lambda: "/dev/input/event0" in fault.agent_fds(sim), 10, "the key loop")
        before = fault.agent_fds(sim)

        sim.press_key(KEY_SOFTAP)
        started = time.monotonic()
        seen = phone(sim, {"kind": "abuse", "churn": 1000,
                           "texts": [t.hex() for t in BAD_TEXTS.values()]})
        abused = time.monotonic() - started
        self.assertEqual(seen["connected"], 1000)
        # Every dropped connection is closed: only the listening socket is added.
        sim.wait_for(lambda: fault.agent_fds(sim) == sorted(before + ["socket:"]), 10,
                     "only the listening socket open")
        self.assertTrue(sim.agent_alive(), sim.agent_exit())

        seen = phone(sim, {"kind": "valid", "text": request("home", "secret123").hex()})
        self.assertEqual(bytes.fromhex(seen["reply"]), SUCCESS_REPLY)
        sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "the new network joined")
        sim.wait_for_log(r"get image fail!", 60)  # no cloud here: the run is over

        saves = [c.args for c in sim.calls_this_boot("save.sh")]
        self.assertEqual(saves[:3], [[b"3"], [b"1", b"unknown", b"home", b"secret123"], [b"4"]])
        self.assertTrue(all(a in ([b"1", b"unknown", b"home", b"secret123"], [b"4"])
                            for a in saves[3:]), saves)
        self.assertEqual(sim.count_log(r"ret = 0"), 1)
        self.assertGreaterEqual(sim.count_log(r"ret = -1"), len(BAD_TEXTS))
        sim.wait_for(lambda: fault.agent_fds(sim) == before, 10,
                     "the descriptors of before the run")
        sys.stdout.write("\n1000 connections and %d bad requests in %.1f s; run over after %.1f s\n"
                         % (len(BAD_TEXTS), abused, time.monotonic() - started))


if __name__ == "__main__":
    devsim.main()

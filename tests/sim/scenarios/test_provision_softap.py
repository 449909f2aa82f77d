"""Soft-AP provisioning end to end: key 103, the access point, a phone handing
over credentials on TCP 3308, the join of the new network."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import KEY_SOFTAP, PROMPT_NOT_JOINED, Network, settings_file  # noqa: E402

AP_ADDRESS = "192.168.4.1"
SUCCESS_REPLY = (b'{ "header": { "msg_id": "12345", "action": "put", "dev_id": "FFFFFF" }, '
                 b'"body": { "result_code": "0", "result_msg": "0" } }')


def phone_provision_binary():
    return os.path.abspath(os.environ.get("PHONE_PROVISION_BIN")
                           or os.path.join(os.path.dirname(devsim.agent_binary()),
                                           "phone-provision"))


def request(ssid, password, type_="wpa2"):
    return json.dumps({"header": {"msg_id": "1"},
                       "body": {"type": type_, "ssid": ssid, "password": password}}).encode()


# A phone inside the sandbox: argv[1] is a JSON plan. It waits until the device
# listens, runs the plan and prints what it saw as JSON.
PHONE = r"""
import json, socket, struct, sys, time
plan = json.loads(sys.argv[1])
def connect():
    deadline = time.monotonic() + 20
    while True:
        s = socket.socket()
        try:
            s.connect((plan["host"], 3308))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
def read_to_close(s, timeout):
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return out.hex(), True
            out += chunk
    except socket.timeout:
        return out.hex(), False
    except ConnectionResetError:
        return out.hex(), True
result = {}
kind = plan["kind"]
if kind == "sequence":
    s = connect()
    for text in plan["texts"][:-1]:
        s.sendall(bytes.fromhex(text))
        time.sleep(0.5)
    s.sendall(bytes.fromhex(plan["texts"][-1]))
    result["reply"], result["closed"] = read_to_close(s, 10)
elif kind == "crowd":
    socks = [connect()]
    time.sleep(0.3)
    for _ in range(plan["count"] - 1):
        socks.append(connect())
    result["closed_at_once"] = []
    for i, s in enumerate(socks):
        data, closed = read_to_close(s, 5 if i >= 20 else 0.05)
        if closed:
            result["closed_at_once"].append(i)
    s = socks[plan["sender"]]
    s.sendall(bytes.fromhex(plan["text"]))
    result["reply"], result["closed"] = read_to_close(s, 10)
    result["closed_after"] = [i for i, s in enumerate(socks) if read_to_close(s, 5)[1]]
elif kind == "reset":
    s = connect()
    s.sendall(bytes.fromhex(plan["text"]))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print(json.dumps(result))
"""


def run_phone(sim, plan):
    plan = dict(plan, host=AP_ADDRESS)
    r = sim.run([sys.executable, "-c", PHONE, json.dumps(plan)], timeout=90)
    if r.returncode != 0:
        raise AssertionError("phone failed: %s" % r.stderr.decode())
    return json.loads(r.stdout)


def run_phone_provision(sim, ssid, password, *extra):
    """phone-provision (beside the agent binary) inside the sandbox, retried until the
    device listens."""
    deadline = time.monotonic() + 20
    while True:
        # Built with the agent: for the device's processor too, so run it the same way.
        r = sim.run(sim.wrapper + [phone_provision_binary(), AP_ADDRESS, ssid, password]
                    + list(extra))
        if r.returncode != 2 or time.monotonic() > deadline:  # 2: no connection (yet)
            return r
        time.sleep(0.1)


def boot_unprovisioned(test, air=(), ap_ssid="DeviceAP", ap_password="12345678"):
    sim = test.boot(config=settings_file(stored=False, ap_ssid=ap_ssid, ap_password=ap_password),
                    air=list(air))
    sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=20)
    return sim


def args_of(sim, prog):
    return [c.args for c in sim.calls_this_boot(prog)]


class SoftApProvisioning(devsim.SimTestCase):
    def test_phone_provision_end_to_end(self):
        sim = boot_unprovisioned(self, air=[Network("home", "secret123", polls=2)])
        sim.press_key(KEY_SOFTAP)
        r = run_phone_provision(sim, "home", "secret123")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, SUCCESS_REPLY + b"\n")
        sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "the new network joined")

        self.assertEqual(args_of(sim, "softap.sh"), [[b"0", b"DeviceAP", b"12345678"]])
        saves = args_of(sim, "save.sh")
        self.assertEqual(saves[:3], [[b"3"], [b"1", b"unknown", b"home", b"secret123"], [b"4"]])
        self.assertIn([b"1", b"unknown", b"home", b"secret123"], saves[3:],
                      "the association stores the credentials again")
        self.assertEqual(sim.prompts(), [PROMPT_NOT_JOINED])
        log = sim.log()
        self.assertIn("key code:103 value:1\n", log)
        self.assertIn("key code:103 value:0\n", log)
        self.assertNotIn("key code:0 value:0", log, "synchronisation reports are not printed")
        self.assertIn("ap_info:[home:******:wpa2]", log)
        self.assertIn("ready to send back " + SUCCESS_REPLY.decode(), log)
        self.assertNotIn("secret123", log)
        self.assertNotIn("12345678", log)

    def test_hostile_ssid_and_password(self):
        # No blanks: the settings file keeps a value's first word only.
        ssid = "it's\"my\"net;$(reboot)`id`|x&y>z"
        password = "pa'\";rm${IFS}-rf${IFS}/;$(touch${IFS}/tmp/p)"
        ap_ssid = "ap;$(reboot)`id`'\"|"
        sim = boot_unprovisioned(self, air=[Network(ssid, password)], ap_ssid=ap_ssid,
                                 ap_password="pw;$(reboot)")
        sim.press_key(KEY_SOFTAP)
        r = run_phone_provision(sim, ssid, password)
        self.assertEqual(r.returncode, 0, r.stderr)
        sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "the new network joined")
        self.assertEqual(args_of(sim, "softap.sh"),
                         [[b"0", ap_ssid.encode(), b"pw;$(reboot)"]])
        self.assertEqual(args_of(sim, "save.sh")[1],
                         [b"1", b"unknown", ssid.encode(), password.encode()])
        self.assertFalse(sim.exists("/tmp/p"))
        self.assertEqual(sim.reboots(), 0)
        self.assertNotIn("touch", sim.log())

    def test_not_json_then_valid_request_on_one_connection(self):
        sim = boot_unprovisioned(self, air=[Network("home", "secret123")])
        sim.press_key(KEY_SOFTAP)
        seen = run_phone(sim, {"kind": "sequence",
                               "texts": [b"hello device".hex(), request("home", "secret123").hex()]})
        self.assertEqual(bytes.fromhex(seen["reply"]), SUCCESS_REPLY)
        self.assertTrue(seen["closed"])
        sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "the new network joined")
        self.assertEqual(sim.count_log(r"ret = -1"), 1)
        self.assertEqual(sim.count_log(r"ret = 0"), 1)

    def test_twenty_five_phones_at_once(self):
        sim = boot_unprovisioned(self, air=[Network("home", "secret123")])
        sim.press_key(KEY_SOFTAP)
        seen = run_phone(sim, {"kind": "crowd", "count": 25, "sender": 7,
                               "text": request("home", "secret123").hex()})
        self.assertEqual(seen["closed_at_once"], [20, 21, 22, 23, 24])
        self.assertEqual(bytes.fromhex(seen["reply"]), SUCCESS_REPLY)
        self.assertEqual(seen["closed_after"], list(range(25)),
                         "every connection is closed once the server returns")
        self.assertEqual(sim.count_log(r"Too many clients"), 5)
        self.assertEqual(sim.count_log(r"Add a new connection:s_clientx\[19\]"), 1)
        sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "the new network joined")

    def test_phone_resets_before_the_reply(self):
        sim = boot_unprovisioned(self, air=[Network("home", "secret123")])
        sim.press_key(KEY_SOFTAP)
        run_phone(sim, {"kind": "reset", "text": request("home", "secret123").hex()})
        sim.wait_for_log(r"ret = ", 10)
        time.sleep(1)
        self.assertTrue(sim.agent_alive(), sim.agent_exit())
        if sim.count_log(r"ret = 0"):
            sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "the network joined")

    def test_refused_request_reported_by_phone_provision(self):
        sim = boot_unprovisioned(self)
        sim.press_key(KEY_SOFTAP)
        # A password too long for the device: refused whole, nothing stored or sent.
        r = run_phone_provision(sim, "home", "p" * 128)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"no complete reply", r.stderr)
        self.assertEqual(args_of(sim, "save.sh"), [[b"3"]])


if __name__ == "__main__":
    devsim.main()

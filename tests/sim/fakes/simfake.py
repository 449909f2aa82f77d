#!/usr/bin/env python3
"""What the simulator's fake device tools share: the call record, the simulated
air, the fake wpa_supplicant's state and the settings file layout.

Installed as /run/simlib/simfake.py inside the sandbox only.
"""

import fcntl
import json
import os
import sys

SIM = "/run/sim"
CALLS = SIM + "/calls.log"
AIR = SIM + "/air.json"
WPA_STATE = SIM + "/wpa.json"
WPA_LOCK = SIM + "/wpa.lock"
SETTINGS = "/tmp/conf/config.dat"
SETTINGS_COPY = SIM + "/persist/config.dat"   # what survives a reboot
SETTINGS_LINES = 15

sys.dont_write_bytecode = True


def require_sandbox():
    """Refuses to run anywhere but inside a simulated device: several fakes signal
    process 1 or rewrite files, which must never happen on a real machine."""
    try:
        with open("/proc/1/cmdline", "rb") as f:
            inside = b"sandbox_init.py" in f.read() and os.path.isfile(SIM + "/layout.json")
    except OSError:
        inside = False
    if not inside:
        sys.stderr.write("%s: this fake only runs inside the device simulator\n"
                         % os.path.basename(sys.argv[0]))
        sys.exit(2)


def argv_bytes():
    return [os.fsencode(a) for a in sys.argv[1:]]


def record_call(prog, args):
    """Appends one record: '== <prog> <count>' then '<length>:<bytes>' per
    argument, so any byte, a newline included, reads back unambiguously."""
    out = [b"== %s %d\n" % (prog.encode(), len(args))]
    for a in args:
        a = a if isinstance(a, bytes) else os.fsencode(a)
        out.append(b"%d:%s\n" % (len(a), a))
    fd = os.open(CALLS, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, b"".join(out))
    finally:
        os.close(fd)


def air():
    """The networks in range: dicts with ssid_hex, password_hex (None: open),
    dhcp, polls, address, dhcp_delay."""
    try:
        with open(AIR) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


class WpaState:
    """The fake wpa_supplicant's state, read and written under a lock."""

    def __enter__(self):
        self.lock = open(WPA_LOCK, "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            with open(WPA_STATE) as f:
                self.data = json.load(f)
        except (OSError, ValueError):
            self.data = {}
        return self

    def save(self):
        tmp = WPA_STATE + ".new"
        with open(tmp, "w") as f:
            json.dump(self.data, f)
        os.replace(tmp, WPA_STATE)

    def __exit__(self, *exc):
        self.lock.close()


def process_alive(pid, name):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    comm = stat[stat.index("(") + 1:stat.rindex(")")]
    state = stat[stat.rindex(")") + 2]
    return comm == name and state not in "ZX"


def supplicant_alive(data):
    return bool(data.get("pid")) and process_alive(data["pid"], "wpa_supplicant")


def matching_network(data):
    """The network in range that the running supplicant is configured for, and
    whether its credentials are right: (network or None, credentials_ok)."""
    if not supplicant_alive(data):
        return None, False
    for net in air():
        if net["ssid_hex"] != data.get("ssid_hex"):
            continue
        want = net["password_hex"]
        if want is None or want == "":
            return net, data.get("open", False)
        if data.get("open", False):
            return net, False
        if data.get("raw_psk"):
            import hashlib  # only here: it is slow to load
            psk = hashlib.pbkdf2_hmac("sha1", bytes.fromhex(want), bytes.fromhex(net["ssid_hex"]),
                                      4096, 32)
            return net, psk.hex() == data["raw_psk"].lower()
        return net, data.get("psk_hex") == want
    return None, False


def read_settings():
    try:
        with open(SETTINGS, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        lines = []
    if lines and lines[-1] == b"":
        lines.pop()
    return lines + [b""] * (SETTINGS_LINES - len(lines))


def write_settings(lines):
    """Writes the settings file whole (and its copy in the simulated flash)."""
    data = b"".join(line + b"\n" for line in lines)
    for path in (SETTINGS, SETTINGS_COPY):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".new"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)


def layout():
    with open(SIM + "/layout.json") as f:
        return json.load(f)


def flash_size(device):
    """The size of a simulated flash partition (the shell's '>' truncates the
    regular file that stands in for it, a real partition keeps its size)."""
    return layout()["flash_sizes"].get(os.path.basename(os.fsdecode(device)), 0)

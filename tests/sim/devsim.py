"""The device simulator: runs the unmodified agent binary in a sandbox that plays
the device (private mount, PID and network namespaces with fake device tools).

    from devsim import Network, Sandbox, SimTestCase, settings_file

    class Boot(SimTestCase):
        def test_joins(self):
            sim = self.boot(config=settings_file(ssid="home", password="secret123"),
                            air=[Network("home", "secret123")])
            sim.wait_for_log(r"\\[CONNECT_AP\\]|Getting IP", timeout=20)
            ...

See README.md in this folder for the sandbox's layout and every call.
Needs root (mount and network namespaces); scenarios skip themselves otherwise.
"""

import ctypes
import dataclasses
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(SIM_DIR))

PROMPT_FILES = ("weilianwang.wav", "lianwangshibai.wav", "xitongshengji.wav",
                "shengjiwancheng.wav")
PROMPT_NOT_JOINED = "/home/ad/weilianwang.wav"
PROMPT_PROVISION_FAILED = "/home/ad/lianwangshibai.wav"
PROMPT_UPDATE_OFFERED = "/home/ad/xitongshengji.wav"
PROMPT_UPDATE_DONE = "/home/ad/shengjiwancheng.wav"

KEY_SOUND_WAVE = 139
KEY_SOFTAP = 103
EV_SYN, EV_KEY = 0, 1

# The sandbox covers these with its own mounts, so its state directory must live
# elsewhere on the host.
_COVERED = ("/tmp", "/run", "/home", "/dev", "/proc", "/sys", "/usr/sbin")


def _b(value):
    if value is None or isinstance(value, bytes):
        return value
    return value.encode("utf-8", "surrogateescape")


def show(value):
    """A readable, unambiguous form of bytes for messages."""
    return repr(value.decode("utf-8", "backslashreplace")) if isinstance(value, bytes) else repr(value)


# ---------------------------------------------------------------- scenario data

@dataclasses.dataclass
class Network:
    """One network in the simulated air.

    password None (or empty) makes it open. polls: the wpa_cli status query on
    which association completes (1: the first). dhcp: whether a DHCP server
    answers; address: what it hands out, after dhcp_delay seconds."""
    ssid: object
    password: object = None
    dhcp: bool = True
    polls: int = 2
    address: str = "192.168.43.100/24"
    dhcp_delay: float = 0.5

    def to_json(self):
        pw = _b(self.password)
        return {"ssid_hex": _b(self.ssid).hex(), "password_hex": None if pw is None else pw.hex(),
                "dhcp": self.dhcp, "polls": self.polls, "address": self.address,
                "dhcp_delay": self.dhcp_delay}


def settings_file(stored=True, ssid="", password="", tag="home", ap_ssid="DeviceAP",
                  ap_password="12345678", version="1.0.0", extra=None):
    """The 15-line settings file /tmp/conf/config.dat as bytes.

    Line 1 the stored-network flag, 2 and 3 the soft-AP SSID and password, 4 to 6
    the credential tag, station SSID and password, 7 the network mode, 8 to 14
    empty, 15 the firmware version. extra: {line number: value} overrides."""
    lines = [b"1" if stored else b"0", _b(ap_ssid), _b(ap_password), _b(tag), _b(ssid),
             _b(password), b"sta"] + [b""] * 7 + [_b(version)]
    for n, value in (extra or {}).items():
        lines[n - 1] = _b(value)
    return b"".join(line + b"\n" for line in lines)


WPA_CONF_HEADER = (b"ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=wheel\n"
                   b"update_config=1\neapol_version=1\nfast_reauth=1\n")


def expected_wpa_conf(ssid, password):
    """/tmp/wpa_conf as the agent must write it for one network. An SSID holding a
    double quote, a backslash or a control character goes in hex form."""
    ssid, password = _b(ssid), _b(password) or b""
    if any(c < 0x20 or c in (0x7f, 0x22, 0x5c) for c in ssid):
        ssid_line = b"\tssid=" + ssid.hex().encode() + b"\n"
    else:
        ssid_line = b'\tssid="' + ssid + b'"\n'
    if password:
        block = b"network={\n" + ssid_line + b'\tscan_ssid=1\n\tpsk="' + password + b'"\n}\n'
    else:
        block = b"network={\n" + ssid_line + b"\tkey_mgmt=NONE\n\tscan_ssid=1\n}\n"
    return WPA_CONF_HEADER + b"ap_scan=1\n" + block


@dataclasses.dataclass
class Service:
    """A command started inside the sandbox before the agent, e.g. a fake cloud.

    The agent starts once ready_port accepts TCP connections on ready_host, or
    ready_file exists (or at once when neither is given). Output goes to
    service-<n>.log in the state directory."""
    argv: list
    ready_port: int = None
    ready_host: str = "127.0.0.1"
    ready_file: str = None
    ready_timeout: float = 15
    env: dict = None
    cwd: str = None

    def to_json(self):
        return {"argv": [str(a) for a in self.argv], "ready_port": self.ready_port,
                "ready_host": self.ready_host, "ready_file": self.ready_file,
                "ready_timeout": self.ready_timeout, "env": self.env or {}, "cwd": self.cwd}


@dataclasses.dataclass
class Call:
    """One recorded run of a fake tool: prog ('save.sh', 'tinyplay', 'reboot',
    'wpa_supplicant', '[boot]', ...) and its arguments as the exact bytes."""
    prog: str
    args: list

    @property
    def text(self):
        return [a.decode("utf-8", "surrogateescape") for a in self.args]

    # Arguments that are passwords: masked when a call is shown.
    SECRET_ARG = {"save.sh": (b"1", 4), "softap.sh": (b"0", 3)}

    def __str__(self):
        mode, secret = self.SECRET_ARG.get(self.prog, (None, None))
        masked = self.args[:1] == [mode]
        return " ".join([self.prog] + ["********" if masked and i == secret else show(a)
                                       for i, a in enumerate(self.args, 1)])


def parse_calls(data):
    calls, pos = [], 0
    while pos < len(data):
        end = data.index(b"\n", pos)
        marker, prog, count = data[pos:end].split(b" ")
        assert marker == b"==", "bad call record at %d" % pos
        pos, args = end + 1, []
        for _ in range(int(count)):
            colon = data.index(b":", pos)
            length = int(data[pos:colon])
            args.append(data[colon + 1:colon + 1 + length])
            pos = colon + 1 + length
            assert data[pos:pos + 1] == b"\n", "bad argument record at %d" % pos
            pos += 1
        calls.append(Call(prog.decode(), args))
    return calls


# ---------------------------------------------------------------- environment

def agent_binary():
    """DEVICE_AGENT_BIN, else the binary of the build tree that runs the scenario
    (ctest passes DEVICE_SIM_BUILT_BIN), else build/device-agent."""
    return os.path.abspath(os.environ.get("DEVICE_AGENT_BIN")
                           or os.environ.get("DEVICE_SIM_BUILT_BIN")
                           or os.path.join(REPO, "build", "device-agent"))


def agent_wrapper():
    """Command the agent runs under, e.g. "qemu-arm-static":
    DEVICE_AGENT_WRAPPER (even empty), else the build's cross-compiling emulator."""
    if "DEVICE_AGENT_WRAPPER" in os.environ:
        return shlex.split(os.environ["DEVICE_AGENT_WRAPPER"])
    return shlex.split(os.environ.get("DEVICE_SIM_BUILT_WRAPPER", ""))


def time_scale():
    """DEVICE_SIM_TIME_SCALE (default 1): factor on every wait's time-out, for an
    agent that runs slower than usual (e.g. under valgrind)."""
    return float(os.environ.get("DEVICE_SIM_TIME_SCALE") or 1)


def agent_extra_env():
    """DEVICE_SIM_AGENT_ENV: NAME=VALUE words (shell quoting) added to the agent's
    environment inside the sandbox, e.g. sanitizer options."""
    words = shlex.split(os.environ.get("DEVICE_SIM_AGENT_ENV", ""))
    bad = [w for w in words if "=" not in w]
    if bad:
        raise RuntimeError("DEVICE_SIM_AGENT_ENV: not NAME=VALUE: %s" % bad)
    return dict(w.split("=", 1) for w in words)


def boot_check():
    """DEVICE_SIM_CHECK: a command run at the end of every boot, before the
    sandbox is stopped, as `<command> <state dir> <host pid of the sandbox's
    process 1, or 0 once the device is down>`. A non-zero status is a finding
    (e.g. a sanitizer report among the state directory's files) that fails the
    test, with the command's output."""
    return shlex.split(os.environ.get("DEVICE_SIM_CHECK", ""))


def event_size(binary):
    """Size of struct input_event for the agent: DEVICE_AGENT_EVENT_SIZE, else 16
    for a 32-bit ELF and 24 for a 64-bit one."""
    if os.environ.get("DEVICE_AGENT_EVENT_SIZE"):
        return int(os.environ["DEVICE_AGENT_EVENT_SIZE"])
    try:
        with open(binary, "rb") as f:
            ident = f.read(5)
    except OSError:
        ident = b""
    return 16 if ident[:4] == b"\x7fELF" and ident[4] == 1 else 24


def missing_prerequisite():
    """Why the simulator cannot run here, or None."""
    if os.geteuid() != 0:
        return "the device simulator needs root (mount and network namespaces)"
    for tool in ("unshare", "nsenter", "mount", "ip"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    r = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--net", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        return "unshare cannot make namespaces here: %s" % r.stderr.decode().strip()
    if not os.path.isfile(agent_binary()):
        return "no agent binary at %s (build first, or set DEVICE_AGENT_BIN)" % agent_binary()
    return None


def _state_base():
    base = os.path.abspath(os.environ.get("DEVICE_SIM_TMPDIR", "/var/tmp"))
    if any(base == c or base.startswith(c + "/") for c in _COVERED):
        raise RuntimeError("DEVICE_SIM_TMPDIR=%s lies under a directory the sandbox covers" % base)
    return base


def _sweep_stale(base):
    """Removes state directories whose harness died without cleaning up (killed
    by a time-out, say); kept ones (DEVICE_SIM_KEEP) have no owner file."""
    for entry in os.listdir(base):
        path = os.path.join(base, entry)
        if not entry.startswith("devsim-"):
            continue
        try:
            with open(os.path.join(path, "owner")) as f:
                owner = int(f.read())
            os.kill(owner, 0)
        except ProcessLookupError:
            shutil.rmtree(path, ignore_errors=True)
        except (OSError, ValueError):
            pass


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: the harness dies, the device dies


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def _proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.strip()
    except OSError:
        pass
    return out


# ---------------------------------------------------------------- the sandbox

class SandboxError(AssertionError):
    pass


class Sandbox:
    """One simulated device. Construct, then start() (or use `with`); stop() tears
    it down (also on a failing test, through SimTestCase or the `with` block).

    config: bytes of /tmp/conf/config.dat (None: no file). air: Network list.
    files: {absolute path: bytes | str | (bytes, mode)} placed in the sandbox.
    services: Service (or argv list) started before the agent. agent_cwd: the
    agent's working directory inside (persistent across boot_again()).
    flash_sizes: {"mtd1": bytes, "mtd2": bytes}. ap_address: what the fake
    softap.sh puts on wlan0."""

    def __init__(self, config=None, air=(), files=None, services=(), agent_cwd="/home/agent",
                 flash_sizes=None, ap_address="192.168.4.1/24", boot_timeout=30):
        self.config = _b(config) if isinstance(config, str) else config
        self.air = list(air)
        self.files = dict(files or {})
        self.services = [s if isinstance(s, Service) else Service(list(s)) for s in services]
        self.agent_cwd = agent_cwd
        self.flash_sizes = flash_sizes or {"mtd1": 1 << 20, "mtd2": 1 << 20}
        self.ap_address = ap_address
        self.boot_timeout = boot_timeout * time_scale()
        self.binary = agent_binary()
        self.wrapper = agent_wrapper()
        self.event_size = event_size(self.binary)
        self.state = None
        self.boots = 0
        self._unshare = None
        self._init_pid = None
        self._agent_pid = None
        self._spawned = []
        self._keep = os.environ.get("DEVICE_SIM_KEEP") == "1"
        self.secrets = {}  # value -> kind: what the agent's output must never hold
        self.leaked, self.canary = set(), set()  # see _check_secrecy()
        self.findings = []  # what the boot check reported, see boot_check()

    # ---- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        """Boots the device: builds the sandbox, starts the services and the agent."""
        if self.state is None:
            base = _state_base()
            _sweep_stale(base)
            self.state = tempfile.mkdtemp(prefix="devsim-", dir=base)
            if not self._keep:
                with open(os.path.join(self.state, "owner"), "w") as f:
                    f.write(str(os.getpid()))
            os.makedirs(os.path.join(self.state, "work"))
            os.makedirs(os.path.join(self.state, "persist"))
            os.makedirs(os.path.join(self.state, "flash"))
            for name, size in self.flash_sizes.items():
                with open(os.path.join(self.state, "flash", name), "wb") as f:
                    f.truncate(size)
        self.boots += 1
        self.set_air(self.air)
        for name in ("agent.log", "agent.pid", "agent.exit", "init-error", "wpa.json", "ap.json"):
            path = os.path.join(self.state, name)
            if os.path.exists(path):
                os.rename(path, path + ".boot%d" % (self.boots - 1))
        self._log_offset = 0
        files = []
        for path, value in self.files.items():
            data, mode = (value if isinstance(value, tuple) else (value, 0o644))
            files.append({"path": os.path.abspath(path), "hex": _b(data).hex(), "mode": mode})
        layout = {
            "sim_dir": SIM_DIR, "python": sys.executable, "state_dir": self.state,
            "boot": self.boots, "config_hex": None if self.config is None else self.config.hex(),
            "files": files, "services": [s.to_json() for s in self.services],
            "agent_cwd": self.agent_cwd, "agent_argv": self.wrapper + [self.binary],
            "agent_env": agent_extra_env(),
            "prompts": list(PROMPT_FILES), "air_ifname": "air0", "ap_address": self.ap_address,
            "flash_sizes": self.flash_sizes,
        }
        layout_path = os.path.join(self.state, "layout.json")
        with open(layout_path, "w") as f:
            json.dump(layout, f, indent=1)
        init_log = open(os.path.join(self.state, "init.log"), "ab")
        self._unshare = subprocess.Popen(
            ["unshare", "--mount", "--pid", "--fork", "--net", "--mount-proc",
             "--propagation", "private", "--kill-child",
             sys.executable, os.path.join(SIM_DIR, "sandbox_init.py"), layout_path],
            stdin=subprocess.DEVNULL, stdout=init_log, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent, start_new_session=True)
        init_log.close()
        deadline = time.monotonic() + self.boot_timeout
        while True:
            if self._init_pid is None:
                kids = _children(self._unshare.pid)
                self._init_pid = kids[0] if kids else None
            if os.path.exists(os.path.join(self.state, "init-error")):
                self.stop()
                raise SandboxError("the sandbox could not be built:\n"
                                   + self._read("init-error").decode() + self._read("init.log").decode())
            if os.path.exists(os.path.join(self.state, "agent.pid")) and self._init_pid:
                break
            if self._unshare.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise SandboxError("the sandbox did not come up:\n" + self._read("init.log").decode())
            time.sleep(0.02)
        ns_pid = int(self._read("agent.pid"))
        self._agent_pid = None
        for child in _children(self._init_pid):
            if _proc_status(child).get("NSpid", "").split()[-1:] == [str(ns_pid)]:
                self._agent_pid = child
        return self

    def stop(self):
        """Tears the device down: ending process 1 of the PID namespace ends every
        process in it, and the mount and network namespaces go with them."""
        if self._unshare is not None:
            self._check_boot()
            if self._unshare.poll() is None:
                target = self._init_pid if self._init_pid and _children(self._unshare.pid) else None
                os.kill(target or self._unshare.pid, signal.SIGKILL)
                try:
                    self._unshare.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self._unshare.kill()
                    self._unshare.wait()
            self._unshare = None
        for proc in self._spawned:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self._spawned = []
        self._init_pid = self._agent_pid = None

    def _check_boot(self):
        check = boot_check()
        if not check or not self.state:
            return
        pid = self._init_pid if self.running() and self._init_pid else 0
        r = subprocess.run(check + [self.state, str(pid)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            self.findings.append("boot %d: %s (status %d):\n%s"
                                 % (self.boots, " ".join(check), r.returncode,
                                    r.stdout.decode("utf-8", "backslashreplace")))

    def cleanup(self):
        """stop(), then removes the state directory (kept with DEVICE_SIM_KEEP=1).
        Fails (SandboxError) when the boot check reported findings."""
        self._check_secrecy()
        self.stop()
        if self.state and not self._keep:
            shutil.rmtree(self.state, ignore_errors=True)
        elif self.state:
            sys.stderr.write("devsim: state kept in %s\n" % self.state)
        if self.findings:
            findings, self.findings = self.findings, []
            raise SandboxError("the boot check reported findings:\n" + "\n".join(findings))

    def boot_again(self, config=None):
        """The next boot of the same device after it went down (reboot) or was
        stopped: the working directory, the flash partitions and the call record
        stay; /tmp starts empty again except for the settings file, which is the
        one save.sh last stored (or config when given, or the previous one)."""
        self.wait_down(timeout=10) if self.running() else None
        self.stop()
        saved = os.path.join(self.state, "persist", "config.dat")
        if config is not None:
            self.config = _b(config)
        elif os.path.exists(saved):
            with open(saved, "rb") as f:
                self.config = f.read()
        return self.start()

    def running(self):
        return self._unshare is not None and self._unshare.poll() is None

    def wait_down(self, timeout):
        """Waits until the device went down (a reboot ends the sandbox)."""
        self.wait_for(lambda: not self.running(), timeout, "the device to go down")

    # ---- the agent

    @property
    def agent_pid(self):
        """The agent's pid as the host sees it (or the wrapper's, e.g. qemu)."""
        return self._agent_pid

    @property
    def init_pid(self):
        return self._init_pid

    def agent_exit(self):
        """None while the agent runs, else 'exit N' or 'signal N'."""
        data = self._read("agent.exit")
        return data.decode().strip() or None

    def agent_alive(self):
        return self.running() and self.agent_exit() is None

    def agent_cpu_seconds(self):
        """utime + stime of the agent process so far (all its threads)."""
        with open("/proc/%d/stat" % self._agent_pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def agent_status(self, key):
        """A field of /proc/<agent>/status, e.g. 'VmHWM', 'State', 'Threads'."""
        return _proc_status(self._agent_pid).get(key)

    def log_bytes(self):
        return self._read("agent.log")

    def log(self):
        """The agent's standard output and error of this boot, as text."""
        return self.log_bytes().decode("utf-8", "backslashreplace")

    def wait_for_log(self, pattern, timeout, after=0):
        """Waits for a regular expression in the agent's log (from offset `after`)
        and returns the match; fails with the log's tail when it does not come."""
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        found = []

        def seen():
            m = rx.search(self.log_bytes(), after)
            if m:
                found.append(m)
            return bool(m)
        self.wait_for(seen, timeout, "log pattern %r" % pattern)
        return found[0]

    def count_log(self, pattern):
        return len(re.findall(pattern.encode() if isinstance(pattern, str) else pattern,
                              self.log_bytes()))

    def wait_for(self, predicate, timeout, what="a condition"):
        timeout *= time_scale()
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return
            if time.monotonic() > deadline:
                raise SandboxError("timed out after %ss waiting for %s\n%s"
                                   % (timeout, what, self.account(tail=40)))
            time.sleep(0.1)

    # ---- what the fake tools recorded

    def calls(self, prog=None):
        """Every recorded tool run across all boots, in order (optionally of one
        program): save.sh, softap.sh, tinyplay, wpa_supplicant, udhcpc, reboot,
        flash_eraseall, and a '[boot]' marker at each boot."""
        calls = parse_calls(self._read("calls.log"))
        return [c for c in calls if prog is None or c.prog == prog]

    def calls_this_boot(self, prog=None):
        calls = parse_calls(self._read("calls.log"))
        starts = [i for i, c in enumerate(calls) if c.prog == "[boot]"]
        calls = calls[starts[-1] + 1:] if starts else calls
        return [c for c in calls if prog is None or c.prog == prog]

    def prompts(self):
        """The prompt files tinyplay played this boot, as text."""
        return [c.text[0] if c.args else "" for c in self.calls_this_boot("tinyplay")]

    def wait_for_prompt(self, prompt, timeout):
        self.wait_for(lambda: prompt in self.prompts(), timeout, "prompt %s" % prompt)

    def reboots(self):
        return len(self.calls("reboot"))

    def wpa_state(self):
        """The fake wpa_supplicant's state: ssid_hex, psk_hex or open, polls,
        completed, queries (wpa_cli runs), pid."""
        data = self._read("wpa.json")
        return json.loads(data) if data else {}

    def set_air(self, networks):
        """Changes the networks in range, also while the device runs."""
        self.air = list(networks)
        tmp = os.path.join(self.state, "air.json.new")
        with open(tmp, "w") as f:
            json.dump([n.to_json() for n in self.air], f)
        os.replace(tmp, os.path.join(self.state, "air.json"))
        self._collect_secrets()

    def flash(self, name):
        """The contents of a simulated flash partition ('mtd1', 'mtd2')."""
        return self._read(os.path.join("flash", name))

    def stored_settings(self):
        """The settings file as save.sh last stored it (None: never written)."""
        path = os.path.join(self.state, "persist", "config.dat")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def work_path(self, name=""):
        """Host path of a file in the agent's working directory."""
        return os.path.join(self.state, "work", name)

    def service_log(self, index=0):
        return self._read("service-%d.log" % index).decode("utf-8", "backslashreplace")

    # ---- inside the running sandbox

    def path(self, inside):
        """Host path of a file as the running sandbox sees it."""
        return "/proc/%d/root%s" % (self._init_pid, os.path.abspath(inside))

    def read(self, inside):
        with open(self.path(inside), "rb") as f:
            return f.read()

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def _nsenter(self, argv):
        return ["nsenter", "--target", str(self._init_pid), "--mount", "--pid", "--net",
                "--root", "--wd=/", "--"] + [a if isinstance(a, bytes) else str(a) for a in argv]

    DEVICE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "LC_ALL": "C"}

    def run(self, argv, **kwargs):
        """Runs a command inside the sandbox's namespaces and waits for it
        (subprocess.run arguments; stdout captured unless told otherwise; the
        device's PATH unless env is given)."""
        kwargs.setdefault("env", dict(self.DEVICE_ENV))
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("timeout", 60)
        return subprocess.run(self._nsenter(argv), **kwargs)

    def popen(self, argv, **kwargs):
        """Starts a command inside the sandbox's namespaces (e.g. a phone client);
        it ends with the device at the latest."""
        kwargs.setdefault("env", dict(self.DEVICE_ENV))
        proc = subprocess.Popen(self._nsenter(argv), **kwargs)
        self._spawned.append(proc)
        return proc

    def addresses(self, ifname="wlan0"):
        """IPv4 addresses (with prefix) on an interface of the sandbox."""
        r = self.run(["ip", "-4", "-o", "addr", "show", "dev", ifname])
        return re.findall(r"inet (\S+)", r.stdout.decode())

    def processes(self):
        """(pid, name) of every process in the sandbox."""
        out = []
        proc = "/proc/%d/root/proc" % self._init_pid
        for entry in os.listdir(proc):
            if entry.isdigit():
                try:
                    with open(os.path.join(proc, entry, "comm")) as f:
                        out.append((int(entry), f.read().strip()))
                except OSError:
                    pass
        return sorted(out)

    def key_event(self, type_, code, value):
        """Writes one struct input_event into /dev/input/event0."""
        now = time.time()
        sec, usec = int(now), int((now % 1) * 1e6)
        fmt = "<iiHHi" if self.event_size == 16 else "<qqHHi"
        record = struct.pack(fmt, sec, usec, type_, code, value)
        with open(self.path("/dev/input/event0"), "wb", buffering=0) as f:
            f.write(record)

    def press_key(self, code, hold=0.05):
        """Press and release of a key, each followed by a synchronisation report."""
        self.key_event(EV_KEY, code, 1)
        self.key_event(EV_SYN, 0, 0)
        time.sleep(hold)
        self.key_event(EV_KEY, code, 0)
        self.key_event(EV_SYN, 0, 0)

    # ---- secrets and the injection canary

    MIN_SECRET = 4  # shorter values turn up by chance

    def add_secret(self, value, kind="secret"):
        """Registers a value no output of the agent may hold, e.g. a password a
        phone or a sound sends. Checked by SimTestCase after the test."""
        value = _b(value)
        if value and len(value) >= self.MIN_SECRET:
            self.secrets.setdefault(value, kind)

    def _collect_secrets(self):
        """The passwords of the settings file and of the air, and the signing
        secret of any cloud.conf placed."""
        lines = (self.config or b"").split(b"\n")
        for n, kind in ((3, "soft-AP password (settings line 3)"),
                        (6, "Wi-Fi password (settings line 6)")):
            if len(lines) >= n:
                self.add_secret(lines[n - 1], kind)
        for net in self.air:
            self.add_secret(net.password, "Wi-Fi password of a network in the air")
        for path, value in self.files.items():
            if os.path.basename(path) == "cloud.conf":
                for line in _b(value[0] if isinstance(value, tuple) else value).splitlines():
                    key, eq, secret = line.partition(b"=")
                    if eq and key.strip() == b"signing_secret":
                        self.add_secret(secret.strip(), "signing secret (cloud.conf)")

    def _check_secrecy(self):
        """Before the state goes: notes in self.leaked the kinds of registered
        secrets that the agent's output of any boot holds, and in self.canary
        where the canary appeared."""
        if not self.state or not os.path.isdir(self.state):
            return
        logs = [self._read(n) for n in os.listdir(self.state) if n.startswith("agent.log")]
        # A value the scenario also hands over as plain data (a guid in a cloud
        # script, say) may show up through that data: it cannot be judged.
        plain = [_b(v[0] if isinstance(v, tuple) else v) for path, v in self.files.items()
                 if os.path.basename(path) != "cloud.conf"]
        self.leaked.update(kind for value, kind in self.secrets.items()
                           if any(value in log for log in logs)
                           and not any(value in data for data in plain))
        try:
            self.canary.update(self.canary_found())
        except OSError:  # the device went down meanwhile
            pass

    # Scenarios put commands that make this name into hostile values, e.g.
    # "$(touch /tmp/pwned)" or "`touch pwned`" (the agent's working directory).
    CANARY = "pwned"

    def canary_found(self):
        """Where the canary appeared: the working directory, or /tmp while the
        device runs."""
        found = [p for p in (self.work_path(self.CANARY),) if os.path.lexists(p)]
        if self.running() and self._init_pid and self.exists("/tmp/" + self.CANARY):
            found.append("/tmp/" + self.CANARY)
        return found

    def _masked(self, text):
        for value in self.secrets:
            text = text.replace(value.decode("utf-8", "backslashreplace"), "********")
        return text

    # ---- reporting

    def _read(self, name):
        try:
            with open(os.path.join(self.state, name), "rb") as f:
                return f.read()
        except OSError:
            return b""

    def account(self, tail=None):
        """A readable account of what the device did this boot, then its log."""
        lines = ["--- device (boot %d, state %s)" % (self.boots, self.state)]
        for c in self.calls_this_boot():
            lines.append("  ran %s" % c)
        if self.running():
            try:
                lines.append("  wlan0: %s" % (", ".join(self.addresses()) or "no IPv4 address"))
            except Exception:  # the device may be going down
                pass
        lines.append("  agent: %s" % (self.agent_exit() or ("running" if self.running() else "down")))
        log = self.log().splitlines()
        if tail is not None:
            log = log[-tail:]
        lines.append("--- agent log%s" % ("" if tail is None else " (last %d lines)" % tail))
        lines += log
        return self._masked("\n".join(lines))


# ---------------------------------------------------------------- unittest glue

class SimTestCase(unittest.TestCase):
    """Base of the scenarios: boot() makes a Sandbox that is torn down after the
    test, and whose account is printed when the test fails."""

    def boot(self, **kwargs):
        sim = Sandbox(**kwargs)
        self.addCleanup(self._teardown, sim)
        return sim.start()

    def _teardown(self, sim):
        outcome = getattr(self, "_outcome", None)
        if outcome is None or not getattr(outcome, "success", True):
            try:
                sys.stdout.write("\n" + sim.account() + "\n")
            except Exception as e:  # never hide the test's own failure
                sys.stdout.write("devsim: no account: %s\n" % e)
        sim.cleanup()
        # Every scenario: no secret in the agent's output, no injected command ran.
        if sim.leaked:
            raise AssertionError("the agent's output holds a secret: %s"
                                 % ", ".join(sorted(sim.leaked)))
        if sim.canary:
            raise AssertionError("an injected command ran: %s exists"
                                 % ", ".join(sorted(sim.canary)))


SKIP_CODE = 77


def main():
    """Entry point of a scenario file: skips (exit 77) where the simulator cannot
    run, else runs the file's tests."""
    reason = missing_prerequisite()
    if reason:
        print("SKIPPED: %s" % reason)
        sys.exit(SKIP_CODE)
    unittest.main(verbosity=2)

"""Process 1 of a simulated device.

Started by devsim.Sandbox through
  unshare --mount --pid --fork --net --mount-proc --propagation private --kill-child
with the path of a JSON layout. It turns its private mount and network namespaces
into the device (see README.md in this folder), starts the scenario's services,
then the agent, and reaps every orphan until it is told to stop: SIGTERM (what the
fake reboot sends), or SIGKILL from the harness. When it ends, the kernel kills
every other process of the PID namespace, and the mount namespace goes with them.

Everything the harness reads back lives in the per-sandbox directory, seen here
as /run/sim (records, logs, flash, the agent's working directory).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import traceback

SIM = "/run/sim"          # the harness's state directory, bind-mounted
PRIVATE = "/run/.sim"     # scratch of this init (overlay layers, file sources)
# Directories that get a fresh tmpfs (or a rebuilt tree) in the sandbox.
COVERED = ("/proc", "/sys", "/dev", "/run", "/tmp", "/home")
DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")


def sh(*argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stdout.decode(errors="replace")))
    return r


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


# The source tree, the agent binary and the Python that runs the fakes may live in
# a directory the sandbox covers (a clone under /tmp, a home directory). They are
# held by a read-only bind mount in the state directory before the covering, and
# bound back at their own path on top of it.
HOLD_TOPS = ("/run", "/tmp", "/home")


def hold_host_paths(paths, state):
    held = []
    for path in sorted(set(paths)):
        if not any(under(path, top) for top in HOLD_TOPS) or not os.path.isdir(path):
            continue
        if any(under(path, other) for _, other in held):
            continue
        holder = os.path.join(state, "hold", str(len(held)))
        os.makedirs(holder, exist_ok=True)
        sh("mount", "--rbind", path, holder)
        sh("mount", "-o", "remount,bind,ro", holder, check=False)
        held.append((holder, path))
    return held


def restore_host_paths(held, top):
    for holder, path in held:
        if under(path, top):
            os.makedirs(path, exist_ok=True)
            sh("mount", "--rbind", holder, path)


def host_paths(layout):
    here = layout["sim_dir"]
    paths = [os.path.dirname(os.path.dirname(os.path.realpath(here))), os.path.realpath(here),
             os.path.dirname(os.path.dirname(os.path.realpath(layout["python"])))]
    for word in layout["agent_argv"]:
        if os.path.isabs(word) and os.path.exists(word):
            paths.append(os.path.dirname(os.path.realpath(word)))
    return paths


def unescape_mountinfo(field):
    out, i = "", 0
    while i < len(field):
        if field[i] == "\\" and i + 3 < len(field) and field[i + 1:i + 4].isdigit():
            out += chr(int(field[i + 1:i + 4], 8))
            i += 4
        else:
            out += field[i]
            i += 1
    return out


def host_rw_mounts():
    """Mount points copied from the host that are writable, shallowest first."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point, opts = unescape_mountinfo(fields[4]), fields[5].split(",")
            if "rw" in opts and not any(under(point, c) for c in COVERED):
                points.append(point)
    return sorted(set(points), key=lambda p: p.count("/"))


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def install_script(src, dst, python):
    """Copies a fake tool, pointing its #! line at this machine's Python."""
    with open(src, "rb") as f:
        body = f.read()
    if body.startswith(b"#!") and b"python" in body.split(b"\n", 1)[0]:
        # -S: no site packages to scan; the fakes use the standard library only
        # and run many times per association attempt.
        body = b"#!" + python.encode() + b" -S\n" + body.split(b"\n", 1)[1]
    write_file(dst, body, 0o755)


def build_dev(layout):
    """A private /dev: the usual nodes, the key FIFO and the flash partitions."""
    staging = PRIVATE + "/dev"
    os.makedirs(staging)
    sh("mount", "-t", "tmpfs", "-o", "mode=755,size=1m", "dev", staging)
    for name in DEV_NODES:
        open(os.path.join(staging, name), "w").close()
        # Bind the host's own node: works wherever the host can open it.
        sh("mount", "--bind", "/dev/" + name, os.path.join(staging, name))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(staging, name))
    os.makedirs(staging + "/shm")
    sh("mount", "-t", "tmpfs", "-o", "size=16m", "shm", staging + "/shm")
    os.makedirs(staging + "/pts")
    sh("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666", "devpts", staging + "/pts")
    os.symlink("pts/ptmx", staging + "/ptmx")
    os.makedirs(staging + "/input")
    os.mkfifo(staging + "/input/event0", 0o660)
    for name in ("mtd1", "mtd2"):
        open(os.path.join(staging, name), "w").close()
        sh("mount", "--bind", SIM + "/flash/" + name, os.path.join(staging, name))
    sh("mount", "--move", staging, "/dev")


def build_home(layout, python, here, held):
    sh("mount", "-t", "tmpfs", "-o", "mode=755,size=8m", "home", "/home")
    restore_host_paths(held, "/home")
    install_script(os.path.join(here, "fakes", "tinyplay"), "/home/tinyplay", python)
    for prompt in layout["prompts"]:
        write_file("/home/ad/" + prompt, b"RIFF\0\0\0\0WAVE")
    os.makedirs(layout["agent_cwd"])
    sh("mount", "--bind", SIM + "/work", layout["agent_cwd"])


def overlay(target, upper_name):
    """Mounts an overlay on target whose upper layer (filled beforehand, since an
    upper layer must not change under a mounted overlay) is PRIVATE/up/<name>."""
    upper = os.path.join(PRIVATE, "up", upper_name)
    work = os.path.join(PRIVATE, "wk", upper_name)
    os.makedirs(upper, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    sh("mount", "-t", "overlay", "overlay",
       "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target)
    return upper


def build_tools(python, here):
    """Fake device tools in an overlay on /usr/sbin: the real tools stay below."""
    fakes = os.path.join(here, "fakes")
    os.makedirs("/run/simlib")
    install_script(os.path.join(fakes, "simfake.py"), "/run/simlib/simfake.py", python)
    upper = os.path.join(PRIVATE, "up", "usr_sbin")
    for name in sorted(os.listdir(fakes)):
        if name in ("tinyplay", "simfake.py") or name.startswith((".", "_")):
            continue
        install_script(os.path.join(fakes, name), os.path.join(upper, name), python)
    overlay("/usr/sbin", "usr_sbin")


def place_files(files):
    """Puts each extra file at its path: directly on our own tmpfs, bound over an
    existing file, or through an overlay on the nearest existing directory."""
    overlays = {}
    binds = []
    for i, entry in enumerate(files):
        path, data, mode = entry["path"], bytes.fromhex(entry["hex"]), entry["mode"]
        if any(under(path, top) for top in ("/tmp", "/home", "/run")) and not under(path, SIM):
            write_file(path, data, mode)
        elif os.path.lexists(path):
            src = os.path.join(PRIVATE, "files", str(i))
            write_file(src, data, mode)
            binds.append((src, path))
        else:
            anchor = os.path.dirname(path)
            while not os.path.isdir(anchor):
                anchor = os.path.dirname(anchor)
            overlays.setdefault(anchor, []).append((path, data, mode))
    for n, anchor in enumerate(sorted(overlays, key=lambda p: p.count("/"))):
        upper_name = "files%d" % n
        upper = os.path.join(PRIVATE, "up", upper_name)
        for path, data, mode in overlays[anchor]:
            write_file(os.path.join(upper, os.path.relpath(path, anchor)), data, mode)
        overlay(anchor, upper_name)
    for src, path in binds:
        sh("mount", "--bind", src, path)


def build_network(layout):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", layout["air_ifname"])
    sh("ip", "link", "set", "wlan0", "up")
    sh("ip", "link", "set", layout["air_ifname"], "up")


def wait_ready(service, proc, deadline):
    port, path = service.get("ready_port"), service.get("ready_file")
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("service %r ended with %s before it was ready"
                               % (service["argv"], proc.returncode))
        if port:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.settimeout(0.2)
                if s.connect_ex((service.get("ready_host", "127.0.0.1"), port)) == 0:
                    return
        elif path:
            if os.path.exists(path):
                return
        else:
            return
        time.sleep(0.05)
    raise RuntimeError("service %r not ready in time" % (service["argv"],))


def start_services(layout, env):
    for i, service in enumerate(layout["services"]):
        log = open(os.path.join(SIM, "service-%d.log" % i), "ab")
        proc = subprocess.Popen(service["argv"], stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, cwd=service.get("cwd") or SIM,
                                env=dict(env, **service.get("env", {})))
        log.close()
        wait_ready(service, proc, time.monotonic() + service.get("ready_timeout", 15))


def record(prog, args):
    sys.path.insert(0, "/run/simlib")
    import simfake  # noqa: E402  (installed by build_tools)
    simfake.record_call(prog, args)


def main():
    layout_path = sys.argv[1]
    with open(layout_path) as f:
        layout = json.load(f)
    here = layout["sim_dir"]
    python = layout["python"]
    state = layout["state_dir"]

    def halt(signum, frame):
        # What a reboot or power-off does: end at once; the kernel then kills every
        # other process of the namespace.
        os._exit(0)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, halt)

    try:
        writable = host_rw_mounts()
        held = hold_host_paths(host_paths(layout), state)
        os.makedirs("/run", exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "mode=755,size=64m", "run", "/run")
        restore_host_paths(held, "/run")
        os.makedirs(SIM)
        sh("mount", "--bind", state, SIM)
        os.makedirs(PRIVATE)
        # This namespace's view of the network in /sys; nothing there or in
        # /proc/sys may change the host's kernel.
        if sh("mount", "-t", "sysfs", "-o", "ro", "sysfs", "/sys", check=False).returncode:
            sh("mount", "-o", "remount,bind,ro", "/sys", check=False)
        for path in ("/proc/sys", "/proc/sysrq-trigger"):
            if not os.path.exists(path):
                continue
            sh("mount", "--bind", path, path)
            sh("mount", "-o", "remount,bind,ro", path)
        # Whatever the host lets us write stays out of reach from here on.
        for point in writable:
            r = sh("mount", "-o", "remount,bind,ro", point, check=False)
            if r.returncode != 0:
                print("init: could not make %s read-only: %s" % (point, r.stdout.decode().strip()),
                      file=sys.stderr)
        sh("mount", "-t", "tmpfs", "-o", "mode=1777,size=128m", "tmp", "/tmp")
        restore_host_paths(held, "/tmp")
        build_tools(python, here)
        build_home(layout, python, here, held)
        build_dev(layout)
        build_network(layout)
        place_files(layout["files"])
        if layout["config_hex"] is not None:
            write_file("/tmp/conf/config.dat", bytes.fromhex(layout["config_hex"]))
        # Keeps a writer and a reader on the key FIFO, so the agent's blocking open
        # returns and the harness can write events at any time.
        key_holder = os.open("/dev/input/event0", os.O_RDWR | os.O_CLOEXEC)  # noqa: F841

        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": layout["agent_cwd"],
               "LANG": "C", "LC_ALL": "C"}
        start_services(layout, env)
        record("[boot]", [str(layout["boot"]).encode()])

        log = os.open(os.path.join(SIM, "agent.log"),
                      os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        agent = subprocess.Popen(layout["agent_argv"], stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=log, cwd=layout["agent_cwd"],
                                 env=dict(env, **layout.get("agent_env", {})))
        os.close(log)
        # Whole or not at all: the harness reads it as soon as it exists.
        write_file(os.path.join(SIM, "agent.pid.new"), b"%d\n" % agent.pid)
        os.rename(os.path.join(SIM, "agent.pid.new"), os.path.join(SIM, "agent.pid"))
    except Exception:
        # The state directory is read-only here once the host mounts are; its
        # bind at SIM is not.
        error_dir = SIM if os.path.isdir(SIM) else state
        with open(os.path.join(error_dir, "init-error"), "w") as f:
            f.write(traceback.format_exc())
        sys.exit(1)

    # Reap the agent and every orphan (daemons reparent to process 1).
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            signal.pause()
            continue
        if pid == agent.pid:
            if os.WIFEXITED(status):
                text = "exit %d\n" % os.WEXITSTATUS(status)
            else:
                text = "signal %d\n" % os.WTERMSIG(status)
            write_file(os.path.join(SIM, "agent.exit"), text.encode())


if __name__ == "__main__":
    main()

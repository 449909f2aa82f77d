#!/usr/bin/env python3
"""Judges one boot of a simulated device for sanitizer and memcheck findings.

The device simulator runs it at the end of every boot (DEVICE_SIM_CHECK, see
tests/sim/README.md) as

    check_boot.py sanitizer|memcheck <state dir> <host pid of process 1, or 0>

and fails the scenario when it exits non-zero; what it prints is shown.

The agent is usually ended by the fake reboot's SIGTERM to process 1 or by the
harness's SIGKILL, never by itself, so exit codes say little: findings are read
from the report files the agent's run left in the state directory (/run/sim
inside the sandbox).

sanitizer: ASan, UBSan, LSan and TSan write to log_path=/run/sim/<asan|ubsan|tsan>
  (".<pid>" appended); any such file is a finding, and so is a sanitizer
  report that reached the agent's own log instead.
memcheck: valgrind writes /run/sim/vg.<pid>. While the agent still runs, a leak
  check is asked of it through vgdb (from inside the sandbox's namespaces, where
  its /tmp with the gdbserver FIFOs is) and kept as vg-leak.<pid>. Any error
  record (invalid access, uninitialised value, bad free, ...) or definitely
  lost block is a finding; when the agent ended by itself, valgrind's own
  end-of-run summary (leak check included) is judged the same way.
"""
import glob
import os
import re
import subprocess
import sys

SANITIZER_FILE = re.compile(r"^(asan|ubsan|lsan|tsan)\.\d+$")
SANITIZER_IN_LOG = re.compile(
    rb"^(==\d+==ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer"
    rb"|.*: runtime error: |ThreadSanitizer: reported \d+ warnings)", re.M)

# Headers of memcheck's error records (after "==<pid>== ").
VG_ERROR = re.compile(
    r"^==\d+== (Invalid (read|write|free|alignment)|Mismatched free|Conditional jump or move"
    r"|Use of uninitialised value|Syscall param|Source and destination overlap"
    r"|Argument '\w+' of function|Jump to the invalid address|Process terminating with default"
    r"|.* are definitely lost in loss record|Warning: invalid file descriptor)", re.M)
VG_SUMMARY_ERRORS = re.compile(r"^==\d+== ERROR SUMMARY: (\d+) errors", re.M)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def shown(path, data, limit=12000):
    text = data.decode("utf-8", "backslashreplace")
    if len(text) > limit:
        text = text[:limit] + "\n... (%d more characters)" % (len(text) - limit)
    return "--- %s\n%s" % (os.path.basename(path), text)


def retire(path):
    """Judged reports are renamed, so the next boot (whose pids start over) does
    not overwrite or report them again."""
    os.rename(path, path + ".judged")


def check_sanitizer(state, _init_pid):
    found = []
    for name in sorted(os.listdir(state)):
        if SANITIZER_FILE.match(name):
            path = os.path.join(state, name)
            found.append(shown(path, read(path)))
            retire(path)
    log = read(os.path.join(state, "agent.log"))
    m = SANITIZER_IN_LOG.search(log)
    if m:
        found.append(shown("agent.log (from the first report)", log[m.start():]))
    return found


def vgdb_leak_check(state, init_pid):
    """Asks the running agent's valgrind for a leak check of definite leaks."""
    ns_pid = read(os.path.join(state, "agent.pid")).strip().decode()
    if not init_pid or not ns_pid or read(os.path.join(state, "agent.exit")):
        return None
    argv = ["nsenter", "--target", str(init_pid), "--mount", "--pid", "--net", "--root",
            "--wd=/", "--", "vgdb", "--pid=" + ns_pid, "leak_check", "full", "definite"]
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
    except subprocess.TimeoutExpired:
        return "vgdb leak_check timed out"
    out = r.stdout.decode("utf-8", "backslashreplace")
    with open(os.path.join(state, "vg-leak.%s" % ns_pid), "w") as f:
        f.write(out)
    if r.returncode != 0 or "LEAK SUMMARY" not in out and "no leaks are possible" not in out:
        # The device may have gone down meanwhile: then there is nothing to judge.
        if read(os.path.join(state, "agent.exit")) or not os.path.exists("/proc/%s" % init_pid):
            return None
        return "vgdb leak_check failed (status %d):\n%s" % (r.returncode, out)
    return None


def check_memcheck(state, init_pid):
    found = []
    problem = vgdb_leak_check(state, init_pid)
    if problem:
        found.append(problem)
    paths = sorted(glob.glob(os.path.join(state, "vg.*")) + glob.glob(os.path.join(state, "vg-leak.*")))
    paths = [p for p in paths if not p.endswith(".judged")]
    started = read(os.path.join(state, "agent.pid")).strip()
    if started and not any(os.path.basename(p).startswith("vg.") for p in paths):
        found.append("no valgrind log in %s: did the agent run under valgrind?" % state)
    for path in paths:
        data = read(path)
        text = data.decode("utf-8", "backslashreplace")
        errors = [int(n) for n in VG_SUMMARY_ERRORS.findall(text)]
        if VG_ERROR.search(text) or any(errors):
            found.append(shown(path, data))
        retire(path)
    exit_text = read(os.path.join(state, "agent.exit")).decode().strip()
    if exit_text == "exit 99":
        found.append("the agent ended with valgrind's error status (99)")
    return found


def main():
    mode, state, init_pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    checks = {"sanitizer": check_sanitizer, "memcheck": check_memcheck}
    found = checks[mode](state, init_pid)
    if found:
        print("\n".join(found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

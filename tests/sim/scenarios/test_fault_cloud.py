"""Fault injection at the cloud calls: a server that misbehaves in one way per case
(misbehaving_server.CASES) answers registration, sync or the update query. Every
case runs in a device of its own, all at once. Each must end in "get image fail!"
within the receive limits, with the agent alive, nothing recorded, flashed or
rebooted, and the agent holding the same descriptors as a device whose cloud
answered "no update"."""
import concurrent.futures
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import devsim  # noqa: E402
import misbehaving_server  # noqa: E402
from devsim import Network, Service, settings_file  # noqa: E402

SECRET = "fault-signing-secret"
FLASH_SIZE = 64 * 1024
DOWNLOAD_DIR = "/tmp/ota_update_vivazedivevir"
CLOUD_CALLS = ("register", "sync", "query")
# Longest way to the end of the flow: a receive limit of 30 s after the slowest
# case's last byte (8 s), the device's join, and a loaded machine.
FLOW_LIMIT = 120


def boot_device(test, case, at):
    files = {
        "/etc/hosts": "127.0.0.1 localhost cloud.test\n",
        "/etc/device-agent/cloud.conf":
            "api_base_url=http://cloud.test/dh/v2/rest\nsigning_secret=%s\n" % SECRET,
    }
    server = Service([sys.executable, os.path.join(devsim.SIM_DIR, "misbehaving_server.py"),
                      "--case", case, "--at", at], ready_port=80)
    sim = test.boot(config=settings_file(ssid="home", password="secret123", version="1.0.0"),
                    air=[Network("home", "secret123")], files=files, services=[server],
                    flash_sizes={"mtd1": FLASH_SIZE, "mtd2": FLASH_SIZE})
    sim.started = time.monotonic()
    return sim


def boot_all(test, runs):
    """Boots one device per (case, at), several at a time. The booting threads
    live until the test's devices are gone: a device ends with the thread that
    started it (its parent-death signal)."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
    test.addCleanup(pool.shutdown)  # runs after every device's teardown
    return [f.result() for f in [pool.submit(boot_device, test, case, at) for case, at in runs]]


# What valgrind itself holds open when the agent runs under it (60-memcheck):
# named after the process, so they differ from device to device.
VALGRIND_FD = re.compile(r"^(/run/sim/vg\.\d+|/tmp/valgrind_proc_\d+_.*|/tmp/vgdb-pipe-.*)$")


def agent_fds(sim):
    """What the agent's descriptors refer to, inode numbers and valgrind's own left out."""
    out = []
    base = "/proc/%d/fd" % sim.agent_pid
    for fd in os.listdir(base):
        try:
            target = re.sub(r"\[\d+\]$", "", os.readlink(os.path.join(base, fd)))
        except OSError:
            continue
        if not VALGRIND_FD.match(target):
            out.append(target)
    return sorted(out)


def settled_fds(sim):
    """The agent's descriptors once the flow is over and the key loop waits."""
    sim.wait_for_log(r"get image fail!", FLOW_LIMIT)
    sim.wait_for(lambda: "/dev/input/event0" in agent_fds(sim), 10, "the key loop")
    return agent_fds(sim)


def flash_untouched(test, sim):
    test.assertEqual([c.args for c in sim.calls_this_boot("flash_eraseall")], [])
    test.assertEqual(sim.flash("mtd1"), bytes(FLASH_SIZE))
    test.assertEqual(sim.flash("mtd2"), bytes(FLASH_SIZE))
    test.assertEqual([c.args for c in sim.calls_this_boot("save.sh") if c.args[:1] == [b"9"]], [])


def flow_over(sim):
    """True once the flow ended: given up, agent ended, or device down."""
    return (not sim.running() or sim.agent_exit() is not None
            or b"get image fail!" in sim.log_bytes())


def wait_all(sims):
    """Waits until every device's flow is over; the seconds each took from its boot."""
    took = {}
    deadline = time.monotonic() + FLOW_LIMIT
    while len(took) < len(sims) and time.monotonic() < deadline:
        for i, sim in enumerate(sims):
            if i not in took and flow_over(sim):
                took[i] = time.monotonic() - sim.started
        time.sleep(0.2)
    return [took.get(i) for i in range(len(sims))]


def check_failed_cleanly(test, sim, baseline):
    """The flow gave up: agent alive, nothing installed, no descriptor left open."""
    fds = settled_fds(sim)
    test.assertTrue(sim.agent_alive(), sim.agent_exit())
    test.assertEqual(sim.reboots(), 0)
    flash_untouched(test, sim)
    # Nothing unverified is kept: an endless package filled /tmp, which the next
    # join needs for its files.
    test.assertFalse(sim.exists(DOWNLOAD_DIR))
    if fds != baseline:
        sim.wait_for(lambda: agent_fds(sim) == baseline, 5,
                     "descriptors %s to match the baseline %s" % (agent_fds(sim), baseline))


def report(title, runs, took, started):
    sys.stdout.write("\n%s: %d cases, seconds from boot to the end of the flow\n"
                     % (title, len(runs)))
    for (name, at), seconds in zip(runs, took):
        sys.stdout.write("  %-28s at %-8s %s\n" % (name, at, "%5.1f" % seconds if seconds
                                                      else "did not end"))
    sys.stdout.write("  wall time %.1f s\n" % (time.monotonic() - started))


class CloudFaults(devsim.SimTestCase):
    def test_every_case_at_a_cloud_call(self):
        cases = [c for c in misbehaving_server.CASES.values() if c.cloud]
        # Each case at one of the three calls in turn; the HTTP layer is shared,
        # the answers each call reads are not.
        runs = [(c.name, c.at or CLOUD_CALLS[i % 3]) for i, c in enumerate(cases)]
        started = time.monotonic()
        # The baseline: every call answered well, no update offered.
        baseline_sim, *sims = boot_all(self, [("close_at_once", "none")] + runs)
        baseline = settled_fds(baseline_sim)
        self.assertIn("The version is newest!", baseline_sim.log())
        took = wait_all(sims)
        report("cloud faults", runs, took, started)
        for (name, at), sim in zip(runs, sims):
            with self.subTest(case=name, at=at):
                check_failed_cleanly(self, sim, baseline)
                sim.cleanup()



class HarnessChecks(devsim.SimTestCase):
    def test_a_leaked_secret_and_the_canary_are_caught(self):
        sim = boot_device(self, "close_at_once", "none")
        sim.wait_for_log(r"The version is newest!", FLOW_LIMIT)
        sim.add_secret("version is newest", "planted value")
        self.assertNotIn("version is newest", sim.account())  # shown masked
        with open(sim.work_path(devsim.Sandbox.CANARY), "w"):
            pass
        sim.cleanup()
        self.assertEqual((sim.leaked, sim.canary), ({"planted value"}, {sim.work_path("pwned")}))
        sim.leaked.clear()  # caught: the teardown need not fail this test
        sim.canary.clear()


if __name__ == "__main__":
    devsim.main()

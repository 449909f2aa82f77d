"""Fault injection at the package download: the update query offers a package and
the server misbehaves while serving it (misbehaving_server.CASES, all at once, one
device each). What each case must end in follows how the downloader is built:

  exit     the download failed after its connection was open: the agent ends
           with status 1 and nothing is recorded, flashed or rebooted
  fail     the package is not verified: "get image fail!", agent alive, nothing
           recorded, flashed or rebooted, no descriptor left open
  install  the bytes are verified against the offered size and MD5 whatever the
           framing said: flashed exactly, version recorded, rebooted
  refused  verified, but an archive entry would land outside the download
           directory: nothing unpacked or flashed (the flow still reboots)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_fault_cloud as fault  # noqa: E402
from test_fault_cloud import devsim, misbehaving_server  # noqa: E402


def expect_exit(test, sim, baseline):
    sim.wait_for(lambda: sim.agent_exit() is not None, 10, "the agent to end")
    test.assertEqual(sim.agent_exit(), "exit 1")
    test.assertNotIn("get image fail!", sim.log())
    test.assertEqual(sim.reboots(), 0)
    fault.flash_untouched(test, sim)


def expect_install(test, sim, baseline):
    sim.wait_down(timeout=30)
    test.assertEqual(sim.flash("mtd1"), misbehaving_server.KERNEL)
    test.assertEqual(sim.flash("mtd2"), misbehaving_server.ROOTFS)
    test.assertEqual(len([c for c in sim.calls_this_boot("save.sh") if c.args[:1] == [b"9"]]), 1)
    test.assertEqual(sim.reboots(), 1)


def expect_refused(test, sim, baseline):
    sim.wait_down(timeout=30)
    test.assertIn("unzip refused", sim.log())
    test.assertNotIn("Archive:", sim.log())  # unzip never ran
    test.assertEqual([c.args for c in sim.calls_this_boot("flash_eraseall")], [])
    test.assertEqual(sim.flash("mtd1"), bytes(fault.FLASH_SIZE))
    test.assertEqual(sim.flash("mtd2"), bytes(fault.FLASH_SIZE))
    test.assertEqual(sim.reboots(), 1)


EXPECT = {"exit": expect_exit, "fail": fault.check_failed_cleanly,
          "install": expect_install, "refused": expect_refused}


class DownloadFaults(devsim.SimTestCase):
    def test_every_case_at_the_download(self):
        cases = [c for c in misbehaving_server.CASES.values() if c.package]
        runs = [(c.name, "package") for c in cases]
        started = time.monotonic()
        baseline_sim, *sims = fault.boot_all(self, [("close_at_once", "none")] + runs)
        baseline = fault.settled_fds(baseline_sim)
        took = fault.wait_all(sims)
        fault.report("download faults", runs, took, started)
        for case, sim in zip(cases, sims):
            with self.subTest(case=case.name, outcome=case.package):
                EXPECT[case.package](self, sim, baseline)
                sim.cleanup()


if __name__ == "__main__":
    devsim.main()

"""A phone that never connects: the provisioning server gives up after its
budget (5 s, then four times 30 s), no prompt plays, no network is joined, and
the key loop reads keys again afterwards. Takes about two minutes."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import KEY_SOFTAP, PROMPT_NOT_JOINED, settings_file  # noqa: E402


class PhoneNeverConnects(devsim.SimTestCase):
    def test_budget_runs_out_then_keys_act_again(self):
        sim = self.boot(config=settings_file(stored=False))
        sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=20)
        sim.press_key(KEY_SOFTAP)
        sim.wait_for(lambda: len(sim.calls_this_boot("softap.sh")) == 1, 10, "the access point")
        started = time.monotonic()
        # Read only once this run is over: it starts the next run then.
        time.sleep(1)
        sim.press_key(KEY_SOFTAP)

        sim.wait_for_log(r"getting ap information failurei!!!", 150)
        waited = time.monotonic() - started
        for n in range(1, 6):
            self.assertEqual(sim.count_log(r"Select\(\) timeout  0\.cnt=%d \n" % n), 1, n)
        self.assertEqual(sim.count_log(r"cnt=6"), 0)
        self.assertGreater(waited, 100, "the budget is about 125 s")
        self.assertEqual(sim.prompts(), [PROMPT_NOT_JOINED])
        self.assertEqual(sim.calls_this_boot("wpa_supplicant"), [])

        # The key released during the run starts the next one.
        sim.wait_for(lambda: len(sim.calls_this_boot("softap.sh")) == 2, 10,
                     "a second soft-AP run from the key read afterwards")
        sim.wait_for(lambda: len(sim.calls_this_boot("save.sh")) == 2, 10, "save.sh 3 again")
        self.assertEqual([c.args for c in sim.calls_this_boot("save.sh")], [[b"3"], [b"3"]])
        self.assertTrue(sim.agent_alive(), sim.agent_exit())


if __name__ == "__main__":
    devsim.main()

"""Boot without a stored network: the "not joined" prompt, no association
attempt, and an agent that stays alive and idle."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import PROMPT_NOT_JOINED, Network, settings_file  # noqa: E402


class BootWithoutNetwork(devsim.SimTestCase):
    CASES = {
        "no settings file": None,
        "flag 0": settings_file(stored=False, ssid="home", password="secret123"),
        "blank before the flag": settings_file(ssid="home", password="secret123",
                                               extra={1: " 1"}),
        "empty file": b"",
    }

    def test_prompt_then_idle(self):
        for name, config in self.CASES.items():
            with self.subTest(name):
                # The network is in range: only the settings decide.
                sim = self.boot(config=config, air=[Network("home", "secret123")])
                sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=20)
                self.assertEqual([c.prog for c in sim.calls_this_boot()], ["tinyplay"])
                self.assertEqual(sim.prompts(), [PROMPT_NOT_JOINED])
                self.assertFalse(sim.exists("/tmp/wpa_conf"))
                self.assertNotIn("wpa_supplicant", [name for _, name in sim.processes()])

                # Alive and blocked: no exit, and the processor left alone.
                before = sim.agent_cpu_seconds()
                time.sleep(1.5)
                self.assertTrue(sim.agent_alive(), sim.agent_exit())
                self.assertLess(sim.agent_cpu_seconds() - before, 0.5)
                self.assertEqual(sim.agent_status("State")[0], "S")
                sim.cleanup()


if __name__ == "__main__":
    devsim.main()

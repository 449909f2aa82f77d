"""Boot with a stored network that associates but whose DHCP server never
answers: 30 address polls, the two failure messages, then the prompt."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import PROMPT_NOT_JOINED, Network, settings_file  # noqa: E402


class BootWithoutDhcp(devsim.SimTestCase):
    def test_polls_then_prompt(self):
        sim = self.boot(config=settings_file(ssid="silent", password="secret123"),
                        air=[Network("silent", "secret123", dhcp=False)])
        sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=60)

        polls = [int(n) for n in re.findall(rb"Getting IP address\((\d\d)s\) \.\.\. \n",
                                            sim.log_bytes())]
        self.assertEqual(polls, list(range(30)))
        log = sim.log()
        self.assertEqual(log.count("linked, but get ip failed, exitting"), 1)
        self.assertEqual(log.count("[CONNECT_AP] request ip faild !!!"), 1)
        self.assertLess(log.index("Getting IP address(29s)"), log.index("exitting"))
        self.assertLess(log.index("exitting"), log.index("request ip faild"))
        self.assertEqual(log.count("connect faild"), 0)
        # Associated once, the address asked for once, then the prompt.
        self.assertEqual([c.prog for c in sim.calls_this_boot()],
                         ["save.sh", "wpa_supplicant", "udhcpc", "tinyplay"])
        self.assertEqual(sim.addresses(), [])
        self.assertNotIn(b"secret123", sim.log_bytes())
        self.assertTrue(sim.agent_alive(), sim.agent_exit())


if __name__ == "__main__":
    devsim.main()

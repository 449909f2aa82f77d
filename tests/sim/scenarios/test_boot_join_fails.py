"""Boot with a stored network that cannot be joined (wrong password, or not in
range): a bounded number of association attempts, each a fresh supplicant with
30 state polls and one "[CONNECT_AP] connect faild !!!", then the prompt and an
idle agent. The attempts take about two minutes; both devices run at once."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import PROMPT_NOT_JOINED, Network, settings_file  # noqa: E402

PASSWORD = "rightpass1"
CASES = {
    "wrong password": [Network("home", "otherpass9")],
    "network absent": [Network("neighbour", PASSWORD)],
}


class BootJoinFails(devsim.SimTestCase):
    def test_gives_up_then_prompt(self):
        devices = {name: self.boot(config=settings_file(ssid="home", password=PASSWORD), air=air)
                   for name, air in CASES.items()}
        for name, sim in devices.items():
            with self.subTest(name):
                sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=800)
                attempts = len(sim.calls("wpa_supplicant"))
                self.assertGreaterEqual(attempts, 2)
                self.assertLessEqual(attempts, 12)
                self.assertEqual(sim.count_log(r"\[CONNECT_AP\] connect faild !!!"), attempts)
                # Each attempt stores the credentials again and polls 30 times.
                self.assertEqual([c.args for c in sim.calls("save.sh")],
                                 [[b"1", b"home", b"home", PASSWORD.encode()]] * attempts)
                self.assertEqual(sim.wpa_state()["polls"], 30)
                self.assertFalse(sim.wpa_state()["completed"])
                # No address was asked for; the prompt came after the last attempt.
                progs = [c.prog for c in sim.calls_this_boot()]
                self.assertNotIn("udhcpc", progs)
                self.assertEqual(progs[-1], "tinyplay")
                self.assertEqual(sim.prompts(), [PROMPT_NOT_JOINED])
                self.assertEqual(sim.count_log(r"request ip faild|Getting IP"), 0)
                self.assertNotIn(PASSWORD.encode(), sim.log_bytes())
                self.assertTrue(sim.agent_alive(), sim.agent_exit())


if __name__ == "__main__":
    devsim.main()

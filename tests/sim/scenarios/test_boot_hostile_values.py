"""Stored credentials full of shell syntax (quotes, $(), ;, backquotes, |, &,
redirections): each value reaches save.sh as one argument, byte for byte, the
supplicant gets exactly that network, and nothing else runs. Blanks cannot come
from the settings file (a value is the first word of its line); provisioning
scenarios cover them."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import Network, expected_wpa_conf, settings_file  # noqa: E402

CANARY = "/tmp/canary"
CASES = [
    # tag, ssid (at most 32 bytes), password (8 to 63 bytes)
    ("t;touch${IFS}%s1" % CANARY, 'x";touch${IFS}%s2;"' % CANARY,
     "`touch${IFS}%s3`$(touch${IFS}%s4)'\"|&>" % (CANARY, CANARY)),
    ("$(reboot)", "$(touch${IFS}%s5)`id`" % CANARY, "a'b'\\\"c;d&&e||f>g<h*?[x]{1,2}~!#$%"),
]


class BootWithHostileValues(devsim.SimTestCase):
    def test_values_stay_data(self):
        for tag, ssid, password in CASES:
            with self.subTest(ssid):
                sim = self.boot(config=settings_file(tag=tag, ssid=ssid, password=password),
                                air=[Network(ssid, password, polls=2)])
                sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 40, "an address")

                self.assertEqual([c.args for c in sim.calls("save.sh")],
                                 [[b"1", tag.encode(), ssid.encode(), password.encode()]])
                self.assertEqual(sim.read("/tmp/wpa_conf"), expected_wpa_conf(ssid, password))
                self.assertTrue(sim.wpa_state()["completed"])
                self.assertEqual([c.prog for c in sim.calls_this_boot()],
                                 ["save.sh", "wpa_supplicant", "udhcpc"])
                for n in range(1, 6):
                    self.assertFalse(sim.exists(CANARY + str(n)))
                self.assertEqual(sim.reboots(), 0)
                self.assertNotIn(password.encode(), sim.log_bytes())
                self.assertTrue(sim.agent_alive(), sim.agent_exit())
                sim.cleanup()


if __name__ == "__main__":
    devsim.main()

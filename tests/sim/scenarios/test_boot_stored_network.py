"""Boot with a stored network in range: the agent joins it, wlan0 holds the
address the network's DHCP server hands out, the credentials went to save.sh
mode 1 unchanged, and /tmp/wpa_conf holds exactly the one network."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import PROMPT_NOT_JOINED, Network, expected_wpa_conf, settings_file  # noqa: E402


class BootWithStoredNetwork(devsim.SimTestCase):
    CASES = [
        # name, tag, ssid, password, network in the air
        ("WPA", "home", "net-1", "secret123", Network("net-1", "secret123", polls=3)),
        ("open", "cafe", "OpenCafe", "", Network("OpenCafe", None, polls=1,
                                                 address="10.7.0.9/16")),
        ("63-character password", "t", "long", "p" * 62 + "Z",
         Network("long", "p" * 62 + "Z", polls=5, address="172.16.5.5/24")),
    ]

    def test_joins(self):
        for name, tag, ssid, password, network in self.CASES:
            with self.subTest(name):
                sim = self.boot(config=settings_file(tag=tag, ssid=ssid, password=password),
                                air=[Network("neighbour", "whatever1"), network])
                sim.wait_for(lambda: sim.addresses() == [network.address], 40,
                             "wlan0 to hold %s" % network.address)

                self.assertEqual([c.args for c in sim.calls("save.sh")],
                                 [[b"1", tag.encode(), ssid.encode(), password.encode()]])
                self.assertEqual(sim.read("/tmp/wpa_conf"), expected_wpa_conf(ssid, password))
                self.assertEqual(os.stat(sim.path("/tmp/wpa_conf")).st_mode & 0o777, 0o600)
                self.assertEqual(len(sim.calls("wpa_supplicant")), 1)
                self.assertEqual(len(sim.calls("udhcpc")), 1)
                self.assertTrue(sim.wpa_state()["completed"])
                # The stored settings are what the device script made of mode 1.
                stored = sim.stored_settings().split(b"\n")
                self.assertEqual(stored[0:1] + stored[3:6],
                                 [b"1", tag.encode(), ssid.encode(), password.encode()])

                sim.wait_for(lambda: sim.count_log(r"Getting IP address\(\d\d"), 10,
                             "the address polls")
                self.assertEqual(sim.count_log(r"connect faild|request ip faild"), 0)
                self.assertNotIn(PROMPT_NOT_JOINED, sim.prompts())
                self.assertTrue(sim.agent_alive(), sim.agent_exit())
                if password:
                    self.assertNotIn(password.encode(), sim.log_bytes())
                sim.cleanup()


if __name__ == "__main__":
    devsim.main()

"""The simulator's own promises, checked through a running sandbox: the fake
tools, the extra files and services, the reboot and the next boot, and that the
host stays out of reach. (The agent boots with no settings file meanwhile.)"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import Network, Service, settings_file  # noqa: E402

HOSTS = b"127.0.0.1 localhost cloud.test\n"
CONF = b"api_base_url=http://cloud.test/api\n"


class Simulator(devsim.SimTestCase):
    def test_tools_files_services(self):
        sim = self.boot(
            files={"/etc/hosts": HOSTS, "/etc/device-agent/cloud.conf": (CONF, 0o600),
                   "/tmp/extra/x": "in tmp"},
            services=[Service(["sh", "-c", "echo up > /tmp/service-ran; exec sleep 1000"],
                              ready_file="/tmp/service-ran")])
        self.assertEqual(sim.read("/etc/hosts"), HOSTS)
        self.assertEqual(sim.read("/etc/device-agent/cloud.conf"), CONF)
        self.assertEqual(os.stat(sim.path("/etc/device-agent/cloud.conf")).st_mode & 0o777, 0o600)
        self.assertTrue(sim.exists("/etc/passwd"))  # the rest of /etc is still there
        self.assertEqual(sim.read("/tmp/extra/x"), b"in tmp")
        self.assertEqual(sim.read("/tmp/service-ran"), b"up\n")

        # The host's files are read-only; the sandbox's own places are not.
        r = sim.run(["sh", "-c", "touch /var/devsim-probe"])
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists("/var/devsim-probe"))
        self.assertEqual(sim.run(["touch", "/tmp/a", "/home/agent/b"]).returncode, 0)
        self.assertTrue(os.path.exists(sim.work_path("b")))

        # save.sh: every mode, a value with a newline refused, bytes kept.
        odd = b"a b\t\"c'$(x)"
        for args in ([b"9", b"2.0 beta"], [b"1", b"tag", odd, b"pw"], [b"3"],
                     [b"1", b"t", b"s\nx", b"p"]):
            sim.run(["save.sh"] + args)
        lines = sim.read("/tmp/conf/config.dat").split(b"\n")
        self.assertEqual(len(lines), 16)  # 15 lines, each ending in a newline
        self.assertEqual((lines[0], lines[3], lines[4], lines[5], lines[6], lines[14]),
                         (b"1", b"tag", odd, b"pw", b"ap", b"2.0 beta"))
        self.assertEqual(sim.calls("save.sh")[3].args, [b"1", b"t", b"s\nx", b"p"])
        self.assertEqual(sim.stored_settings(), sim.read("/tmp/conf/config.dat"))

        # The Wi-Fi fakes: wrong password scans, the right one completes on poll 2.
        sim.set_air([Network("n1", "password1", polls=2, address="10.1.2.3/24",
                             dhcp_delay=0)])
        sim.run(["sh", "-c", "printf 'network={\\n\\tssid=6e31\\n\\tpsk=\"password2\"\\n}\\n'"
                             " > /tmp/w; wpa_supplicant -iwlan0 -Dnl80211 -c /tmp/w -B"])
        status = sim.run(["wpa_cli", "-i", "wlan0", "status"]).stdout
        self.assertIn(b"wpa_state=SCANNING", status)
        sim.run(["sh", "-c", "killall -q wpa_supplicant; sed -i s/password2/password1/ /tmp/w;"
                             "wpa_supplicant -iwlan0 -Dnl80211 -c /tmp/w -B"])
        states = [sim.run(["wpa_cli", "-i", "wlan0", "status"]).stdout for _ in range(2)]
        self.assertIn(b"wpa_state=ASSOCIATING", states[0])
        self.assertIn(b"wpa_state=COMPLETED", states[1])
        sim.popen(["udhcpc", "-i", "wlan0"], stderr=subprocess.DEVNULL)
        sim.wait_for(lambda: sim.addresses() == ["10.1.2.3/24"], 10, "the lease")

    def test_flash_reboot_next_boot(self):
        sim = self.boot(config=settings_file(stored=False), flash_sizes={"mtd1": 4096, "mtd2": 8192})
        sim.wait_for_prompt(devsim.PROMPT_NOT_JOINED, 20)
        sim.run(["sh", "-c", "flash_eraseall /dev/mtd2 >/dev/null"])
        self.assertEqual(sim.flash("mtd2"), b"\xff" * 8192)
        self.assertEqual(sim.flash("mtd1"), b"\0" * 4096)
        sim.run(["sh", "-c", "echo kernel > /dev/mtd1; echo 9:x > /home/agent/mydevice.property;"
                             "save.sh 1 home net secret123"])
        sim.popen(["reboot"])
        sim.wait_down(10)
        self.assertEqual(sim.reboots(), 1)

        sim.boot_again()
        self.assertEqual(sim.flash("mtd1"), b"kernel\n")
        self.assertEqual(sim.read("/home/agent/mydevice.property"), b"9:x\n")
        self.assertEqual(sim.read("/tmp/conf/config.dat").split(b"\n")[3:6],
                         [b"home", b"net", b"secret123"])
        self.assertEqual([c.prog for c in sim.calls("[boot]")], ["[boot]", "[boot]"])
        # The stored network is tried on this boot (none is in range).
        sim.wait_for(lambda: sim.calls_this_boot("wpa_supplicant"), 20, "an association attempt")


if __name__ == "__main__":
    devsim.main()

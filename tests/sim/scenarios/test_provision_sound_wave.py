"""Sound-wave provisioning end to end: the capture device "hw:0,0" plays an
encoded transmission (sound-encode) into the real decoder, the agent splits the
text at the first "#!#" and joins. Also: a second key 139 release stops a
listening decoder, and key 103 is dropped while a sound-wave run owns the keys."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import (KEY_SOFTAP, KEY_SOUND_WAVE, PROMPT_NOT_JOINED,  # noqa: E402
                    PROMPT_PROVISION_FAILED, Network, settings_file)

MAKE_CONF = os.path.join(devsim.SIM_DIR, "alsa", "make_asound_conf.sh")
ALSA_CONF = "/usr/share/alsa/alsa.conf"
MIXER_ERROR = r"Control default (open|element write) error: [^\n]+\n"


def sound_encode_binary():
    return os.path.join(os.path.dirname(devsim.agent_binary()), "sound-encode")


class SoundWave(devsim.SimTestCase):
    def setUp(self):
        for tool in (MAKE_CONF, sound_encode_binary()):
            if not os.path.exists(tool):
                self.skipTest("%s is missing" % tool)
        self.work = tempfile.mkdtemp(prefix="prov-sound-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.work, True)

    def capture_files(self, text=None):
        """files= for a sandbox whose hw:0,0 hears TEXT (None: only silence)."""
        sound = os.path.join(self.work, "sound")
        if text is None:
            with open(sound, "wb") as f:
                f.write(bytes(32000))
        else:
            subprocess.run(devsim.agent_wrapper() + [sound_encode_binary(), text, sound, "--rate",
                                                     "16000"],
                           check=True, stdout=subprocess.DEVNULL)
        out = subprocess.run(["sh", MAKE_CONF, sound, os.path.join(self.work, "alsa"), "600"],
                             check=True, stdout=subprocess.PIPE).stdout.decode().strip()
        with open(out, "rb") as f:
            return {ALSA_CONF: f.read()}

    def boot_idle(self, text, air=()):
        sim = self.boot(config=settings_file(stored=False), air=list(air),
                        files=self.capture_files(text))
        sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=20)
        return sim

    def test_decoded_network_is_joined(self):
        password = "se#!#cret12"  # the first separator splits: the rest is the password
        sim = self.boot_idle("home#!#" + password, air=[Network("home", password)])
        sim.press_key(KEY_SOUND_WAVE)
        sim.wait_for(lambda: sim.addresses() == ["192.168.43.100/24"], 60, "the decoded network")
        self.assertEqual(sim.count_log(r"decode output: home \n"), 1)
        self.assertEqual(sim.count_log(MIXER_ERROR), 4, "no card: every mixer write reported")
        self.assertEqual(sim.calls_this_boot("save.sh")[0].args,
                         [b"1", b"unknown", b"home", password.encode()])
        self.assertNotIn("cret12", sim.log())
        self.assertEqual(sim.prompts(), [PROMPT_NOT_JOINED])

    def test_second_release_stops_the_decoder_and_other_keys_are_dropped(self):
        sim = self.boot_idle(None)
        sim.press_key(KEY_SOUND_WAVE)
        sim.wait_for(lambda: sim.count_log(MIXER_ERROR) == 4, 10, "the mixer set up")
        time.sleep(1)  # listening now, on silence
        self.assertEqual(sim.prompts(), [PROMPT_NOT_JOINED], "still listening")

        sim.press_key(KEY_SOFTAP)
        sim.wait_for_log(r"key code:103 value:0\n", 5)
        time.sleep(0.5)
        self.assertEqual(sim.calls_this_boot("softap.sh"), [], "key 103 dropped while listening")

        sim.press_key(KEY_SOUND_WAVE)
        sim.wait_for_prompt(PROMPT_PROVISION_FAILED, timeout=15)
        self.assertEqual(sim.calls_this_boot("wpa_supplicant"), [])
        # Idle again: the dropped 103 started nothing, a new one does.
        time.sleep(1)
        self.assertEqual(sim.calls_this_boot("softap.sh"), [])
        sim.press_key(KEY_SOFTAP)
        sim.wait_for(lambda: len(sim.calls_this_boot("softap.sh")) == 1, 10, "soft AP from Idle")


if __name__ == "__main__":
    devsim.main()

"""The key loop: only releases act, synchronisation reports are neither printed
nor acted on, and a sound-wave run owns the keys while it runs."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import (KEY_SOFTAP, KEY_SOUND_WAVE, PROMPT_NOT_JOINED,  # noqa: E402
                    PROMPT_PROVISION_FAILED, settings_file)

EV_SYN, EV_KEY = 0, 1
MIXER_ERROR = r"Control default (open|element write) error: [^\n]+\n"


class KeyLoop(devsim.SimTestCase):
    def boot_idle(self, **kw):
        sim = self.boot(config=settings_file(stored=False), **kw)
        sim.wait_for_prompt(PROMPT_NOT_JOINED, timeout=20)
        return sim

    def test_press_and_hold_act_only_on_release(self):
        sim = self.boot_idle()
        sim.key_event(EV_KEY, KEY_SOFTAP, 1)
        sim.key_event(EV_SYN, 0, 0)
        for _ in range(3):
            time.sleep(0.2)
            sim.key_event(EV_KEY, KEY_SOFTAP, 2)
            sim.key_event(EV_SYN, 0, 0)
        sim.wait_for_log(r"key code:103 value:2\n", 5)
        time.sleep(1)
        self.assertEqual(sim.calls_this_boot("softap.sh"), [], "a held key starts nothing")
        self.assertEqual(sim.count_log(r"key code:103 value:1\n"), 1)
        self.assertEqual(sim.count_log(r"key code:103 value:2\n"), 3)
        self.assertEqual(sim.count_log(r"key code:0 "), 0)

        sim.key_event(EV_KEY, KEY_SOFTAP, 0)
        sim.wait_for(lambda: len(sim.calls_this_boot("softap.sh")) == 1, 10, "the access point")
        self.assertEqual(sim.calls_this_boot("softap.sh")[0].args, [b"0", b"DeviceAP", b"12345678"])

    def test_other_keys_are_printed_only(self):
        sim = self.boot_idle()
        sim.press_key(28)
        sim.wait_for_log(r"key code:28 value:0\n", 5)
        time.sleep(0.5)
        self.assertEqual([c.prog for c in sim.calls_this_boot()], ["tinyplay"])

    def test_sound_wave_without_capture_device_fails_and_frees_the_keys(self):
        # No sound card here: the mixer writes and the decoder fail, the run
        # plays the failure prompt and the loop is Idle again.
        sim = self.boot_idle()
        sim.press_key(KEY_SOUND_WAVE)
        sim.wait_for_prompt(PROMPT_PROVISION_FAILED, timeout=20)
        self.assertEqual(sim.count_log(MIXER_ERROR), 4)
        self.assertEqual(sim.calls_this_boot("wpa_supplicant"), [])
        time.sleep(0.5)
        sim.press_key(KEY_SOFTAP)
        sim.wait_for(lambda: len(sim.calls_this_boot("softap.sh")) == 1, 10,
                     "soft AP once the sound-wave run is over")


if __name__ == "__main__":
    devsim.main()

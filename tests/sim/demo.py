"""What scripts/simulate shows: the agent in the device simulator, act by act,
with a readable account of what the device did and then the agent's own log.

Each act is a function (sandbox factory in, lines out) listed in ACTS; add an act
to show another road (provisioning, the update, ...). Run as root:
    python3 tests/sim/demo.py [act ...]
"""
import hashlib
import io
import json
import os
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devsim  # noqa: E402
from devsim import (KEY_SOFTAP, Network, Sandbox, Service, settings_file,  # noqa: E402
                    show)


def describe(sim, title):
    """The account of one boot: prompts, network, address, script runs, log."""
    out = ["", "=" * 72, title, "=" * 72]
    prompts = sim.prompts()
    out.append("Prompts played:   %s" % (", ".join(prompts) or "none"))
    wpa = sim.wpa_state()
    if wpa.get("ssid_hex"):
        ssid = bytes.fromhex(wpa["ssid_hex"])
        out.append("Network:          %s, %s after %d state polls"
                   % (show(ssid), "joined" if wpa.get("completed") else "NOT joined",
                      wpa.get("polls", 0)))
    else:
        out.append("Network:          no association attempted")
    if sim.running():
        out.append("wlan0 address:    %s" % (", ".join(sim.addresses()) or "none"))
    out.append("Agent:            %s" % (sim.agent_exit() or
                                         ("running" if sim.running() else "device down")))
    if sim.reboots():
        out.append("Reboots:          %d" % sim.reboots())
    out.append("Device tools run, in order:")
    for c in sim.calls_this_boot():
        out.append("  %s" % c)
    out.append("--- the agent's log " + "-" * 52)
    out.extend(sim.log().splitlines())
    return out


def act_stored_network():
    """Boot with a stored network in range: join, address, update check."""
    sim = Sandbox(config=settings_file(tag="home", ssid="HomeNet", password="correct-horse"),
                  air=[Network("Neighbour", "not-ours-1"),
                       Network("HomeNet", "correct-horse", polls=3, address="192.168.1.23/24")])
    with sim:
        sim.wait_for(lambda: sim.addresses() or sim.prompts(), 60, "the boot to end")
        time.sleep(3)  # let the boot's update check run its course
        lines = describe(sim, "Boot with the stored network \"HomeNet\" in range")
    sim.cleanup()
    return lines


# The demo's cloud: the fake service on 127.0.0.1:80 as "cloud.test".
DEMO_SECRET = "demo-signing-secret-not-a-real-one"
PACKAGE_PATH = "/ota/pkg/fw.zip"


def demo_package():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("uImage", b"kernel image " * 4096)
        z.writestr("rootfs.squashfs", b"root file system " * 8192)
    return out.getvalue()


def cloud_setup(package=None):
    """Files and the service of a fake cloud that offers package (None: no update)."""
    query = {"mode": "success"}
    if package is not None:
        query["data"] = {"packUrl": "http://cloud.test" + PACKAGE_PATH,
                         "packMD5": hashlib.md5(package).hexdigest(),
                         "packSize": len(package), "newVersion": "2.0.0", "romType": "DEV",
                         "curVersion": "1.0.0", "packType": 1,
                         "updatePrompt": "A new firmware is ready"}
    script = {"guid": "demo-guid-0001", "query": query,
              "packages": {PACKAGE_PATH: {"file": "/home/cloud/package"}}}
    files = {
        "/etc/hosts": "127.0.0.1 localhost cloud.test\n",
        "/etc/device-agent/cloud.conf":
            "api_base_url=http://cloud.test/dh/v2/rest\nsigning_secret=%s\n" % DEMO_SECRET,
        "/home/cloud/script.json": json.dumps(script),
        "/home/cloud/package": package or b"",
    }
    service = Service([sys.executable, os.path.join(devsim.SIM_DIR, "fake_cloud.py"),
                       "--listen", "127.0.0.1:80", "--secret", DEMO_SECRET,
                       "--host", "cloud.test", "--script", "/home/cloud/script.json"],
                      ready_port=80)
    return files, [service]


def act_update():
    """Boot with a stored network and a cloud that offers an update: the whole road
    from boot to reboot (register, sync, query, download, verify, flash, reboot)."""
    files, services = cloud_setup(demo_package())
    sim = Sandbox(config=settings_file(tag="home", ssid="HomeNet", password="correct-horse",
                                       version="1.0.0"),
                  air=[Network("HomeNet", "correct-horse", polls=3, address="192.168.1.23/24")],
                  files=files, services=services)
    with sim:
        sim.wait_down(timeout=120)
        lines = describe(sim, "Boot, update offered: download, verify, flash, reboot")
        lines.append("Flash after the reboot: /dev/mtd1 %d bytes, /dev/mtd2 %d bytes"
                     % (len(sim.flash("mtd1")), len(sim.flash("mtd2"))))
    sim.cleanup()
    return lines


def act_softap():
    """No stored network: key 103, a phone hands over credentials on TCP 3308, the
    device joins them and asks the cloud (no update offered)."""
    files, services = cloud_setup(None)
    sim = Sandbox(config=settings_file(stored=False, ap_ssid="DeviceAP", ap_password="12345678"),
                  air=[Network("HomeNet", "correct-horse", polls=2, address="192.168.1.23/24")],
                  files=files, services=services)
    with sim:
        sim.wait_for_prompt(devsim.PROMPT_NOT_JOINED, timeout=20)
        sim.press_key(KEY_SOFTAP)
        phone = os.path.join(os.path.dirname(devsim.agent_binary()), "phone-provision")
        deadline = time.monotonic() + 20
        while True:
            r = sim.run(sim.wrapper + [phone, "192.168.4.1", "HomeNet", "correct-horse"])
            if r.returncode != 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        sim.wait_for(lambda: "get image fail!" in sim.log(), 60, "the update check")
        lines = describe(sim, "Soft-AP provisioning by a phone, then the update check")
        lines.insert(4, "Phone's view:     exit %d, reply %s"
                     % (r.returncode, r.stdout.decode(errors="replace").strip()))
    sim.cleanup()
    return lines


ACTS = {
    "stored-network": act_stored_network,
    "softap": act_softap,
    "update": act_update,
}


def main(argv):
    reason = devsim.missing_prerequisite()
    if reason:
        print("simulate: %s" % reason)
        return 1
    names = argv or list(ACTS)
    for name in names:
        if name not in ACTS:
            print("simulate: no act %r (acts: %s)" % (name, ", ".join(ACTS)))
            return 2
        print("\n".join(ACTS[name]()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""What scripts/simulate shows: the agent in the device simulator, act by act,
with a readable account of what the device did and then the agent's own log.

Each act is a function (sandbox factory in, lines out) listed in ACTS; add an act
to show another road (provisioning, the update, ...). Run as root:
    python3 tests/sim/demo.py [act ...]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devsim  # noqa: E402
from devsim import Network, Sandbox, settings_file, show  # noqa: E402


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


ACTS = {
    "stored-network": act_stored_network,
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

#!/usr/bin/env python3
"""Fake /usr/sbin/softap.sh 0 <ssid> <password>: records the call, stops the
station side (the fake wpa_supplicant and udhcpc) and brings the access point up:
wlan0 gets the AP address (layout "ap_address", 192.168.4.1/24 unless the scenario
says otherwise) and /run/sim/ap.json tells what the AP would broadcast.
"""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, "/run/simlib")
import simfake  # noqa: E402

simfake.require_sandbox()
args = simfake.argv_bytes()
simfake.record_call("softap.sh", args)
if len(args) != 3:
    sys.stderr.write("usage: softap.sh 0 <ssid> <password>\n")
    sys.exit(1)

with simfake.WpaState() as st:
    if simfake.supplicant_alive(st.data):
        os.kill(st.data["pid"], signal.SIGKILL)
    for pid in st.data.get("udhcpc", []):
        if simfake.process_alive(pid, "udhcpc"):
            os.kill(pid, signal.SIGKILL)
    st.data = {}
    st.save()

with open(simfake.SIM + "/layout.json") as f:
    address = json.load(f).get("ap_address", "192.168.4.1/24")
subprocess.run(["ip", "addr", "flush", "dev", "wlan0"], check=False)
subprocess.run(["ip", "addr", "add", address, "dev", "wlan0"], check=False)
with open(simfake.SIM + "/ap.json", "w") as f:
    json.dump({"ssid_hex": args[1].hex(), "password_hex": args[2].hex(),
               "address": address}, f)

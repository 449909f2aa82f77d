#!/usr/bin/env python3
"""Fake /usr/sbin/save.sh: applies a mode to the settings file /tmp/conf/config.dat
(and its copy in the simulated flash) and records the call.

  save.sh 1 <tag> <ssid> <password>   line 1 '1', lines 4, 5, 6 the values,
                                      line 7 'sta' (station mode)
  save.sh 3                           line 7 'ap' (soft-AP provisioning began)
  save.sh 4                           line 7 'sta' (credentials received)
  save.sh 9 <version>                 line 15 the version
Other lines stay as they were; a missing file or missing lines become empty lines
(15 in all). A value holding a line break is refused (status 1), as it would
break the line layout.
"""
import sys

sys.path.insert(0, "/run/simlib")
import simfake  # noqa: E402

simfake.require_sandbox()
args = simfake.argv_bytes()
simfake.record_call("save.sh", args)

ARITY = {b"1": 3, b"3": 0, b"4": 0, b"9": 1}
if not args or args[0] not in ARITY or len(args) - 1 != ARITY[args[0]]:
    sys.stderr.write("usage: save.sh 1 <tag> <ssid> <password> | 3 | 4 | 9 <version>\n")
    sys.exit(1)
if any(b"\n" in a or b"\r" in a for a in args[1:]):
    sys.stderr.write("save.sh: value holds a line break\n")
    sys.exit(1)

lines = simfake.read_settings()
mode = args[0]
if mode == b"1":
    lines[0] = b"1"
    lines[3], lines[4], lines[5] = args[1], args[2], args[3]
    lines[6] = b"sta"
elif mode == b"3":
    lines[6] = b"ap"
elif mode == b"4":
    lines[6] = b"sta"
elif mode == b"9":
    lines[14] = args[1]
simfake.write_settings(lines)

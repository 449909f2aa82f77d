#!/usr/bin/env python3
"""A loopback cloud and package server that misbehaves in one named way (tests only).

It answers the agent's device API (registration PUT, sync POST, update query POST)
and the package GET well, except at one call, where it plays the named case.
Requests are not checked (the fake cloud does that); this server is about the
answers.

Usage:
  misbehaving_server.py --case NAME --at CALL [--listen HOST:PORT] [--host NAME]
  misbehaving_server.py --list

  --case NAME         a name of CASES below
  --at CALL           register, sync, query or package: the call that gets the case;
                      none: every call answered well and no update offered
  --listen HOST:PORT  default 127.0.0.1:80; HOST must be a loopback address
  --host NAME         the host name of the package URL offered (default cloud.test)

At --at package the update query offers the case's package (size and MD5 of
the bytes the case names as offered); earlier calls answer success and the
query offers no update otherwise. Exit with SIGTERM.
"""

import argparse
import dataclasses
import hashlib
import io
import ipaddress
import json
import random
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import zipfile

GUID = "fault-guid-0001"
PACKAGE_PATH = "/ota/fw.zip"
CALLS = ("register", "sync", "query", "package", "none")

KERNEL = bytes((i * 31 + 7) % 256 for i in range(20000))
ROOTFS = bytes((i * 17 + 3) % 256 for i in range(40000))


def make_zip(entries, links=()):
    """A zip of {name: bytes}; names in links become symbolic-link entries."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name)
            if name in links:
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
            z.writestr(info, data)
    return out.getvalue()


GOOD_PACKAGE = make_zip({"uImage": KERNEL, "rootfs.squashfs": ROOTFS})


def head(status="200 OK", length=None, extra=b""):
    lines = b"HTTP/1.1 " + status.encode() + b"\r\nContent-Type: application/json\r\n"
    if length is not None:
        lines += b"Content-Length: " + (length if isinstance(length, bytes) else b"%d" % length)
        lines += b"\r\n"
    return lines + extra + b"Connection: close\r\n\r\n"


def answer(body, status="200 OK"):
    return head(status, len(body)) + body


def garbage(n, seed=7):
    rng = random.Random(seed)
    # No CR or LF: nothing in it may end a head.
    return bytes(b for b in (rng.randrange(256) for _ in range(n)) if b not in (10, 13))


DEEP_JSON = b"[" * 60000 + b"]" * 60000
DEEP_OBJECT = b'{"status":' + b'{"a":' * 20000 + b"1" + b"}" * 20000 + b"}"


# A step: ("send", bytes), ("trickle", bytes) one byte per second, ("hold",) send
# nothing until the client gives up, ("endless", bytes) send them again and again,
# ("reset",) close with RST. The connection is
# closed after the last step.
@dataclasses.dataclass
class Case:
    name: str
    steps: object                 # function(good answer body) -> list of steps
    package: str = "fail"         # outcome at the package download (see below)
    cloud: bool = True            # also played at the cloud calls
    offered: bytes = GOOD_PACKAGE  # package whose size and MD5 the query offers
    served: bytes = None          # bytes served as the package (default: offered)
    offer: dict = None            # members replacing the offer's
    at: str = None                # the one cloud call the case is meant for


# Outcomes at the package download, as the downloader is built:
#   exit     the download fails after its connection is open: the agent ends with 1
#   fail     the package is not verified: nothing recorded, flashed or rebooted
#   install  the package is verified and installed (the framing is not what is trusted)
#   refused  verified, but an archive entry leaves the directory: nothing unpacked or
#            flashed; the flow still ends in its reboot
def _case_table():
    def send(data):
        return lambda body: [("send", data)]

    long_head = (b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"f" * 70 + b"\r\n") * 1 + \
        b"".join(b"X-Filler-%d: %s\r\n" % (i, b"f" * 60) for i in range(300))
    cases = [
        Case("close_at_once", lambda b: [], "exit"),
        Case("close_mid_head", lambda b: [("send", answer(b)[:20])], "exit"),
        Case("close_mid_body", lambda b: [("send", answer(b)[:len(answer(b)) - len(b) // 2])],
             "fail"),
        Case("head_longer_than_buffer",
             lambda b: [("send", long_head + b"Content-Length: %d\r\n\r\n" % len(b) + b)], "exit"),
        Case("negative_length", lambda b: [("send", head(length=b"-5") + b)], "install"),
        Case("huge_length", lambda b: [("send", head(length=b"99999999999999999999999") + b)],
             "install"),
        Case("length_past_limit", lambda b: [("send", head(length=b"2000000") + b)], "install"),
        Case("length_wraps_32_bits", lambda b: [("send", head(length=b"4294967297") + b)],
             "install"),
        Case("non_numeric_length", lambda b: [("send", head(length=b"many") + b)], "exit"),
        Case("no_length", lambda b: [("send", head() + b)], "exit"),
        Case("length_twice",
             lambda b: [("send", head(length=3, extra=b"Content-Length: %d\r\n" % len(b)) + b)],
             "install"),
        Case("one_byte_per_second", lambda b: [("trickle", answer(b)[:8]), ("hold",)], "exit"),
        Case("never_answering", lambda b: [("hold",)], "exit"),
        Case("reset", lambda b: [("reset",)], "exit"),
        Case("garbage", lambda b: [("send", garbage(3000))], "exit"),
        Case("garbage_after_head", lambda b: [("send", head(length=len(b)) + garbage(len(b)))],
             "fail"),
        Case("nul_in_head", lambda b: [("send", b"HTTP/1.1 200 OK\r\n\0" +
                                        head(length=len(b))[17:] + b)], "exit"),
        Case("lf_only_head", lambda b: [("send", answer(b).replace(b"\r\n", b"\n"))], "exit"),
        Case("error_status_with_body",
             lambda b: [("send", answer(b'{"status":"error","message":"overloaded"}',
                                        "500 Internal Server Error"))], "exit"),
        Case("not_found_html", lambda b: [("send", answer(b"<html>404</html>", "404 Not Found"))],
             "exit"),
        Case("redirect", lambda b: [("send", head("302 Found", 0,
                                                  b"Location: http://127.0.0.1/x\r\n"))], "exit"),
        Case("chunked", lambda b: [("send", head(extra=b"Transfer-Encoding: chunked\r\n") +
                                    b"%x\r\n" % len(b) + b + b"\r\n0\r\n\r\n")], "exit"),
        Case("endless_body", lambda b: [("send", answer(b)), ("endless", b)], "fail"),
        Case("deeply_nested_json", send(answer(DEEP_JSON)), "fail"),
        Case("deeply_nested_object", send(answer(DEEP_OBJECT)), "fail"),
        Case("wrong_json_types",
             send(answer(b'{"status":["success"],"data":{"deviceGuid":7,"packUrl":[],'
                         b'"packSize":"big"}}')), "fail"),
        # Package only.
        Case("package_one_byte_more", lambda b: [("send", answer(b))], "fail", cloud=False,
             served=GOOD_PACKAGE + b"x"),
        Case("package_wrong_digest", lambda b: [("send", answer(b))], "fail", cloud=False,
             served=GOOD_PACKAGE[:-1] + bytes([GOOD_PACKAGE[-1] ^ 1])),
        Case("package_size_negative", lambda b: [("send", answer(b))], "fail", cloud=False,
             offer={"packSize": -1}),
        Case("zip_climbs_out", lambda b: [("send", answer(b))], "refused", cloud=False,
             offered=make_zip({"uImage": KERNEL, "sub/../../escaped": b"evil"})),
        Case("zip_backslash_climbs_out", lambda b: [("send", answer(b))], "refused", cloud=False,
             offered=make_zip({"rootfs.squashfs": ROOTFS, "..\\escaped": b"evil"})),
        Case("zip_symlink_entry", lambda b: [("send", answer(b))], "refused", cloud=False,
             offered=make_zip({"uImage": b"/dev/mtd2", "rootfs.squashfs": ROOTFS},
                              links=("uImage",))),
        Case("hostile_version_and_name", lambda b: [("send", answer(b))], "install", cloud=False,
             offer={"newVersion": "`touch pwned`",
                    "packUrl": "http://cloud.test/ota/$(touch${IFS}pwned);`touch${IFS}pwned`.zip"}),
        # Cloud only: a guid that would run a command if it reached a shell.
        Case("hostile_guid", send(answer(json.dumps(
            {"status": "success", "data": {"deviceGuid": "$(touch /tmp/pwned)`touch pwned`"}})
            .encode())), package=None, at="register"),
    ]
    return {c.name: c for c in cases}


CASES = _case_table()


def good_body(call, case, host):
    if call == "register":
        return json.dumps({"status": "success", "data": {"deviceGuid": GUID}}).encode()
    if call == "sync":
        return b'{"status":"success"}'
    if call == "query":
        return b'{"status":"success","nextQueryTime":3600}'
    return served_package(case)


def offer(case, host):
    data = {"packUrl": "http://%s%s" % (host, PACKAGE_PATH),
            "packMD5": hashlib.md5(case.offered).hexdigest(), "packSize": len(case.offered),
            "newVersion": "2.0.0", "romType": "DEV", "curVersion": "1.0.0", "packType": 1}
    data.update(case.offer or {})
    return data


def served_package(case):
    return case.offered if case.served is None else case.served


def classify(request_line):
    method, _, rest = request_line.partition(" ")
    target = rest.rsplit(" HTTP/", 1)[0]
    if method == "PUT":
        return "register"
    if method == "POST":
        return "query" if target.endswith("/otaupdate") else "sync"
    return "package" if method == "GET" else "unknown"


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = self.request.recv(4096)
            if not chunk:
                return None
            buf += chunk
        head_bytes, _, rest = buf.partition(b"\r\n\r\n")
        lines = head_bytes.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(rest) < length + (2 if length else 0):
            chunk = self.request.recv(4096)
            if not chunk:
                break
            rest += chunk
        return lines[0]

    def handle(self):
        srv = self.server
        self.request.settimeout(10)
        try:
            request_line = self.read_request()
        except (OSError, ValueError):
            return
        if request_line is None:
            return  # the harness's readiness probe
        call = classify(request_line)
        sys.stdout.write("%s %s\n" % (call, request_line))
        sys.stdout.flush()
        body = good_body(call, srv.case, srv.host)
        if call == "query" and srv.at == "package":
            body = json.dumps({"status": "success", "nextQueryTime": 3600,
                               "data": offer(srv.case, srv.host)}).encode()
        if call != srv.at:
            self.request.sendall(answer(body))
            return
        self.play(srv.case.steps(body))

    def play(self, steps):
        sock = self.request
        try:
            for step in steps:
                if step[0] == "send":
                    sock.sendall(step[1])
                elif step[0] == "trickle":
                    for i in range(len(step[1])):
                        sock.sendall(step[1][i:i + 1])
                        time.sleep(1)
                elif step[0] == "hold":
                    sock.settimeout(600)
                    while sock.recv(4096):
                        pass
                elif step[0] == "endless":  # until the client stops reading
                    while True:
                        sock.sendall(step[1])
                elif step[0] == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description="Misbehaving loopback cloud (tests only)")
    p.add_argument("--case", choices=sorted(CASES))
    p.add_argument("--at", choices=CALLS)
    p.add_argument("--listen", default="127.0.0.1:80")
    p.add_argument("--host", default="cloud.test")
    p.add_argument("--list", action="store_true")
    args = p.parse_args()
    if args.list:
        for name, case in CASES.items():
            print("%-28s package: %-8s cloud: %s" % (name, case.package, case.cloud))
        return 0
    if not args.case or not args.at:
        p.error("--case and --at are required")
    host, _, port = args.listen.rpartition(":")
    if not ipaddress.ip_address(host).is_loopback:
        p.error("--listen must be a loopback address")
    server = Server((host, int(port)), Handler)
    server.case, server.at, server.host = CASES[args.case], args.at, args.host
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

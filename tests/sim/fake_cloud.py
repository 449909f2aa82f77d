#!/usr/bin/env python3
"""Fake device-management cloud service for the agent's tests (loopback only).

It speaks the agent's device API over plain HTTP/1.1: registration
(PUT <base>/device), sync (POST <base>/device/<guid>) and the update query
(POST <base>/device/<guid>/otaupdate). Every request is checked byte for byte:
request line, every header with its value and order, Content-Length against
the body, the CR LF after the body, the member order of the compact JSON body,
the Auth-Timestamp (near now) and the Auth-Signature (SHA-1 of the signed
string with the shared secret). It also serves firmware packages by GET.

Usage:
  fake_cloud.py [--listen HOST:PORT] (--secret TEXT | --secret-file FILE)
                [--script FILE | --scenario NAME] [--record FILE]
                [--ready-file FILE] [--packages DIR] [--base-path PATH]
                [--host NAME] [--max-skew SECONDS]

  --listen HOST:PORT  where to listen; default 127.0.0.1:80. Port 0 picks a
                      free port. HOST must be a loopback address.
  --secret TEXT       the signing secret; or --secret-file FILE holding either
                      the bare secret or a cloud.conf ("signing_secret=...").
  --script FILE       JSON: what to answer, per call (see below).
  --scenario NAME     shortcut: every call answered in mode NAME.
  --record FILE       one JSON line appended per request received: call,
                      method, target, headers, body, ok, errors, answer.
  --ready-file FILE   written once listening, with "HOST PORT\n".
  --packages DIR      GET /<path> is answered with the file DIR/<path>.
  --base-path PATH    API base path; default /dh/v2/rest.
  --host NAME         the Host header the requests must carry (default: any
                      name without a port).
  --max-skew SECONDS  how far Auth-Timestamp may be from now; default 300.

Script (all members optional):
  {"guid": "...",                       guid handed out at registration
   "register": ANSWER | [ANSWER, ...],  a list is used in turn, the last repeats
   "sync": ANSWER | [...], "query": ANSWER | [...],
   "packages": {"/path": PACKAGE, ...}}
ANSWER: {"mode": MODE, "json": {...}, "body": "raw text", "data": {...},
         "status_code": 200, "delay": seconds, "short_by": bytes}
  MODE: success (default), error, missing (members missing), notjson,
        short (fewer body bytes than Content-Length, then close), slow (answer
        after "delay" seconds, default 5), silent (never answer; keep the
        connection open until the client gives up), close (close at once).
  "json" or "body" replaces the mode's body; "data" is the query's
  "data" member for success (default: no update).
PACKAGE: {"file": path | "text": "...", "status": 200, "length": N (the
  Content-Length sent, default the real size), "stall_after": N (send N body
  bytes, then keep the connection open without sending), "truncate": N (send
  N body bytes, then close)}. A package is followed by closing the connection,
  since the agent's download ends when the server closes.

A request that fails a check is recorded with its errors and answered with
status 400 and {"status":"error","message":...}. Exit with SIGTERM or SIGINT.
"""

import argparse
import hashlib
import ipaddress
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time

PUT_HEADERS = ["Host", "User-Agent", "Range", "Content-Type", "Content-Length",
               "Auth-Timestamp", "Auth-Signature", "Connection"]
POST_HEADERS = ["Host", "User-Agent", "Range", "Content-Type", "Content-Length",
                "Connection", "Auth-Timestamp", "Auth-Signature"]
FIXED_VALUES = {"User-Agent": "vivazedivevir", "Range": "bytes=0-", "Connection": "Close"}
CONTENT_TYPE = {"PUT": "application/json;charset=utf-8", "POST": "application/json"}
REGISTER_MEMBERS = ["deviceId", "name", "mac", "vendor", "firmwareVersion", "sdkVersion",
                    "romType", "deviceClass"]
QUERY_MEMBERS = ["deviceId", "curVersion", "mac", "vendor", "romType", "deviceClass"]
GET_FRAMING = "GET %s HTTP/1.1\r\nHost: %s\r\nConection: Keep-Alive\r\n\r\n"
HEAD_LIMIT = 64 * 1024
IO_TIMEOUT = 10.0
SILENT_HOLD = 600.0
DEFAULT_GUID = "fake-guid-0001"


def read_secret(args):
    if args.secret is not None:
        return args.secret
    with open(args.secret_file, encoding="utf-8") as f:
        text = f.read()
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("signing_secret="):
            return line.split("=", 1)[1].strip()
    return text.strip()


class Cloud:
    def __init__(self, args):
        self.secret = read_secret(args)
        self.base = args.base_path.rstrip("/")
        self.host = args.host
        self.max_skew = args.max_skew
        self.packages_dir = args.packages
        self.record_path = args.record
        self.lock = threading.Lock()
        self.counts = {}
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                self.script = json.load(f)
        elif args.scenario:
            self.script = {c: {"mode": args.scenario} for c in ("register", "sync", "query")}
        else:
            self.script = {}

    def next_answer(self, call):
        answer_plan = self.script.get(call, {"mode": "success"})
        if isinstance(answer_plan, list):
            with self.lock:
                n = self.counts.get(call, 0)
                self.counts[call] = n + 1
            answer_plan = answer_plan[min(n, len(answer_plan) - 1)] if answer_plan else {"mode": "success"}
        return answer_plan

    def record(self, entry):
        if not self.record_path:
            return
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def sign(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


def parse_head(head):
    """Request line and headers as a list of (name, value), or raise ValueError."""
    text = head.decode("latin-1")
    lines = text.split("\r\n")
    request_line = lines[0]
    headers = []
    for line in lines[1:]:
        if line == "":
            break
        if ": " not in line:
            raise ValueError("header line without ': ': %r" % line)
        name, value = line.split(": ", 1)
        headers.append((name, value))
    return request_line, headers


def classify(cloud, method, target):
    base = cloud.base
    if method == "PUT" and target == base + "/device":
        return "register", None
    if method == "POST" and target.startswith(base + "/device/"):
        rest = target[len(base) + len("/device/"):]
        if rest.endswith("/otaupdate") and len(rest) > len("/otaupdate"):
            return "query", rest[: -len("/otaupdate")]
        if rest and "/" not in rest:
            return "sync", rest
    if method == "GET":
        return "package", None
    return "unknown", None


def check_api_request(cloud, call, method, guid, headers, body, tail):
    errors = []
    names = [h[0] for h in headers]
    expected = PUT_HEADERS if method == "PUT" else POST_HEADERS
    if names != expected:
        errors.append("headers %s, expected %s" % (names, expected))
    h = dict(headers)
    for name, value in FIXED_VALUES.items():
        if h.get(name) != value:
            errors.append("%s is %r, expected %r" % (name, h.get(name), value))
    if h.get("Content-Type") != CONTENT_TYPE[method]:
        errors.append("Content-Type is %r" % h.get("Content-Type"))
    host = h.get("Host", "")
    if not host or ":" in host or (cloud.host and host != cloud.host):
        errors.append("Host is %r" % host)
    if tail != b"\r\n":
        errors.append("body followed by %r, expected CR LF" % tail)
    try:
        ts = int(h.get("Auth-Timestamp", ""))
        if str(ts) != h.get("Auth-Timestamp"):
            raise ValueError
    except ValueError:
        errors.append("Auth-Timestamp %r is not a decimal number" % h.get("Auth-Timestamp"))
        ts = None
    if ts is not None and abs(ts - time.time()) > cloud.max_skew:
        errors.append("Auth-Timestamp %d is %d s from now" % (ts, ts - time.time()))
    try:
        text = body.decode("utf-8")
        doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except (UnicodeDecodeError, ValueError) as e:
        errors.append("body is not JSON: %s" % e)
        return errors, None
    if json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) != text:
        errors.append("body is not compact JSON")
    members = [k for k, _ in doc] if isinstance(doc, list) else []
    values = dict(doc) if isinstance(doc, list) else {}
    want = {"register": REGISTER_MEMBERS, "query": QUERY_MEMBERS,
            "sync": REGISTER_MEMBERS + ["deviceGuid"]}[call]
    got = members[: len(want)] if call == "sync" else members
    if got != want or (call == "sync" and members[len(want):] not in ([], ["data"])):
        errors.append("body members %s, expected %s" % (members, want))
    if call == "sync" and values.get("deviceGuid") != guid:
        errors.append("deviceGuid %r differs from the target's %r" % (values.get("deviceGuid"), guid))
    if ts is not None:
        if call == "register":
            cls = dict(values.get("deviceClass") or []).get("name", "")
            signed = "%s%s%s%s%d%s" % (values.get("deviceId", ""), values.get("mac", ""),
                                       values.get("vendor", ""), cls, ts, cloud.secret)
        else:
            signed = "%s%d%s" % (guid, ts, cloud.secret)
        if h.get("Auth-Signature") != sign(signed):
            errors.append("Auth-Signature does not match")
    return errors, json.loads(text)


def answer_body(cloud, call, answer_plan):
    mode = answer_plan.get("mode", "success")
    if "body" in answer_plan:
        return answer_plan["body"].encode("utf-8")
    if "json" in answer_plan:
        doc = answer_plan["json"]
    elif mode == "error":
        doc = {"status": "error", "message": "refused by scenario"}
    elif mode == "missing":
        doc = {"status": "success"} if call == "register" else {"result": "success"}
    elif mode == "notjson":
        return b"<html>not json</html>"
    elif call == "register":
        doc = {"status": "success", "data": {"deviceGuid": cloud.script.get("guid", DEFAULT_GUID)}}
    elif call == "query" and "data" in answer_plan:
        doc = {"status": "success", "nextQueryTime": 3600, "data": answer_plan["data"]}
    elif call == "query":
        doc = {"status": "success", "nextQueryTime": 3600}
    else:
        doc = {"status": "success"}
    return json.dumps(doc, separators=(",", ":")).encode("utf-8")


def response(status, body, length=None):
    reason = {200: "OK", 400: "Bad Request", 404: "Not Found"}.get(status, "Status")
    n = len(body) if length is None else length
    return ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (status, reason, n)).encode("latin-1")


class Handler(socketserver.BaseRequestHandler):
    def recv_until(self, buf, predicate):
        while not predicate(buf):
            chunk = self.request.recv(4096)
            if not chunk:
                return buf, False
            buf += chunk
            if len(buf) > HEAD_LIMIT + (1 << 20):
                return buf, False
        return buf, True

    def hold_open(self, limit):
        """Keeps the connection open, sending nothing, until the client closes."""
        self.request.settimeout(limit)
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass

    def handle(self):
        cloud = self.server.cloud
        self.request.settimeout(IO_TIMEOUT)
        entry = {"time": time.time()}
        try:
            buf, ok = self.recv_until(b"", lambda b: b"\r\n\r\n" in b or len(b) > HEAD_LIMIT)
            if b"\r\n\r\n" not in buf:
                entry.update(call="unknown", ok=False, errors=["no complete request head"],
                             raw=buf.decode("latin-1"))
                cloud.record(entry)
                return
            head, rest = buf.split(b"\r\n\r\n", 1)
            request_line, headers = parse_head(head + b"\r\n\r\n")
            parts = request_line.split(" ")
            method, target = (parts[0], parts[1]) if len(parts) == 3 else ("", "")
            call, guid = classify(cloud, method, target)
            entry.update(call=call, method=method, target=target, headers=headers)
            if call == "package":
                self.serve_package(cloud, entry, buf, target, dict(headers))
                return
            length = int(dict(headers).get("Content-Length", "0") or 0)
            rest, _ = self.recv_until(rest, lambda b: len(b) >= length + 2)
            body, tail = rest[:length], rest[length:]
            entry["body"] = body.decode("utf-8", "replace")
            if call == "unknown":
                entry.update(ok=False, errors=["unexpected request line %r" % request_line])
                cloud.record(entry)
                self.request.sendall(response(404, b'{"status":"error"}'))
                return
            errors, _ = check_api_request(cloud, call, method, guid, headers, body, tail)
            entry.update(ok=not errors, errors=errors, guid=guid)
            if errors:
                entry["answer"] = "rejected"
                cloud.record(entry)
                msg = json.dumps({"status": "error", "message": "; ".join(errors)}).encode()
                self.request.sendall(response(400, msg))
                return
            answer_plan = cloud.next_answer(call)
            mode = answer_plan.get("mode", "success")
            entry["answer"] = mode
            cloud.record(entry)
            self.answer(cloud, call, answer_plan, mode)
        except (OSError, ValueError) as e:
            entry.update(ok=False, errors=entry.get("errors", []) + ["%s" % e])
            cloud.record(entry)

    def answer(self, cloud, call, answer_plan, mode):
        if mode == "close":
            return
        if mode == "silent":
            self.hold_open(SILENT_HOLD)
            return
        if mode == "slow":
            time.sleep(float(answer_plan.get("delay", 5)))
        body = answer_body(cloud, call, answer_plan)
        status = int(answer_plan.get("status_code", 200))
        if mode == "short":
            short_by = int(answer_plan.get("short_by", 10))
            self.request.sendall(response(status, body, len(body) + short_by) + body)
            return
        self.request.sendall(response(status, body) + body)

    def serve_package(self, cloud, entry, raw, target, headers):
        errors = []
        host = headers.get("Host", "")
        if raw != (GET_FRAMING % (target, host)).encode("latin-1"):
            errors.append("GET request is %r" % raw.decode("latin-1"))
        answer_plan = dict(cloud.script.get("packages", {}).get(target, {}))
        data = None
        if "text" in answer_plan:
            data = answer_plan["text"].encode("utf-8")
        elif "file" in answer_plan:
            with open(answer_plan["file"], "rb") as f:
                data = f.read()
        elif cloud.packages_dir:
            root = os.path.realpath(cloud.packages_dir)
            path = os.path.realpath(os.path.join(root, target.split("?", 1)[0].lstrip("/")))
            if path.startswith(root + os.sep) and os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
        entry.update(ok=not errors, errors=errors, answer="package" if data is not None else "404")
        cloud.record(entry)
        if data is None:
            self.request.sendall(response(404, b"not found"))
            return
        status = int(answer_plan.get("status", 200))
        head = ("HTTP/1.1 %d OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\n\r\n" % (status, int(answer_plan.get("length", len(data)))))
        self.request.sendall(head.encode("latin-1"))
        if "stall_after" in answer_plan:
            self.request.sendall(data[: int(answer_plan["stall_after"])])
            self.hold_open(SILENT_HOLD)
            return
        if "truncate" in answer_plan:
            data = data[: int(answer_plan["truncate"])]
        self.request.sendall(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description="Fake cloud service (loopback only)")
    p.add_argument("--listen", default="127.0.0.1:80")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--secret")
    g.add_argument("--secret-file")
    s = p.add_mutually_exclusive_group()
    s.add_argument("--script")
    s.add_argument("--scenario", choices=["success", "error", "missing", "notjson", "short",
                                          "slow", "silent", "close"])
    p.add_argument("--record")
    p.add_argument("--ready-file")
    p.add_argument("--packages")
    p.add_argument("--base-path", default="/dh/v2/rest")
    p.add_argument("--host")
    p.add_argument("--max-skew", type=float, default=300.0)
    args = p.parse_args()

    host, _, port = args.listen.rpartition(":")
    if not ipaddress.ip_address(host).is_loopback:
        p.error("--listen must be a loopback address")
    cloud = Cloud(args)
    server = Server((host, int(port)), Handler)
    server.cloud = cloud
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("%s %d\n" % server.server_address[:2])
        os.replace(tmp, args.ready_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Package download and verification, figures only (root: a private network
namespace with only loopback).

For 16, 64 and 256 MiB packages served over loopback it prints the downloader's
time (download thread, then size and MD5 check), the time of `curl -o` followed
by `md5sum` of the same file, their ratio, and the downloader's peak resident
memory, which must not grow with the package.

usage: bench/download/download_bench.py [SIZES_MIB...]   (DOWNLOAD_BENCH_BIN, default
       build/download-bench)
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# One file per connection: head, body, close (as the update's package server does).
SERVER = r"""
import os, socket, sys
path = sys.argv[1]
size = os.path.getsize(path)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(4)
print(srv.getsockname()[1], flush=True)
while True:
    conn, _ = srv.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        chunk = conn.recv(4096)
        if not chunk:
            break
        req += chunk
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
    with open(path, "rb") as f:
        conn.sendfile(f)
    conn.close()
"""


def in_private_net():
    """Re-runs this script inside a new network namespace with lo up."""
    if os.environ.get("DOWNLOAD_BENCH_NETNS") == "1":
        return False
    env = dict(os.environ, DOWNLOAD_BENCH_NETNS="1")
    cmd = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def timed(argv):
    start = time.monotonic()
    # The downloader's own log (the first read, body bytes included) is not shown.
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
    return time.monotonic() - start, out


def main():
    if os.geteuid() != 0:
        print("download_bench: needs root (a private network namespace)")
        return 77
    in_private_net()
    sizes = [int(s) for s in sys.argv[1:]] or [16, 64, 256]
    binary = os.environ.get("DOWNLOAD_BENCH_BIN") or os.path.join(REPO, "build", "download-bench")
    work = tempfile.mkdtemp(prefix="download-bench-", dir="/var/tmp")
    try:
        print("%8s %12s %14s %7s %14s" % ("MiB", "agent s", "curl+md5 s", "ratio", "peak KiB"))
        for mib in sizes:
            src = os.path.join(work, "pkg.zip")
            md5 = hashlib.md5()
            with open(src, "wb") as f:
                block = os.urandom(1 << 20)
                for _ in range(mib):
                    f.write(block)
                    md5.update(block)
            server = subprocess.Popen([sys.executable, "-c", SERVER, src], stdout=subprocess.PIPE,
                                      text=True)
            try:
                port = server.stdout.readline().strip()
                url = "http://127.0.0.1:%s/bench/pkg.zip" % port
                agent_dir = os.path.join(work, "agent")
                t_agent, out = timed([binary, url, agent_dir, str(mib << 20), md5.hexdigest()])
                fields = out.split()
                peak = fields[fields.index("peak_kib") + 1]
                curl_file = os.path.join(work, "curl.zip")
                start = time.monotonic()
                subprocess.run(["curl", "-s", "-o", curl_file, url], check=True)
                subprocess.run(["md5sum", curl_file], check=True, capture_output=True)
                t_curl = time.monotonic() - start
                print("%8d %12.3f %14.3f %7.2f %14s" % (mib, t_agent, t_curl, t_agent / t_curl,
                                                       peak))
            finally:
                server.kill()
                server.wait()
            shutil.rmtree(os.path.join(work, "agent"), ignore_errors=True)
            for name in ("pkg.zip", "curl.zip"):
                os.remove(os.path.join(work, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What a large listing costs the share's server in memory when its clients do not read.

Starts bench_fileshare_server on a folder of 50,000 entries (a page of about 29 MB) and measures
its resident memory (VmRSS) before, during and after: first one client, then 64 clients, each
of which asks for the listing and never reads (a small receive buffer, so the kernel takes in
little of it). The 64 come from 64 source addresses on loopback, so the per-address cap does not
hide the cost. Everything talks to 127.0.0.0/8 only; every wait has a limit.

Usage: listing_memory.py SERVER_BINARY [--entries N] [--clients N]
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def settle(pid, seconds=15.0, quiet=1.5):
    """Polls the RSS until it has not grown for `quiet` seconds (at most `seconds`); the peak."""
    peak = rss_kib(pid)
    last_growth = time.monotonic()
    until = time.monotonic() + seconds
    while time.monotonic() < until and time.monotonic() - last_growth < quiet:
        time.sleep(0.1)
        now = rss_kib(pid)
        if now > peak:
            peak = now
            last_growth = time.monotonic()
    return peak


def stalled_clients(port, count, request):
    clients = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((f"127.0.1.{i + 1}", 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        clients.append(s)
    return clients


def answers(clients):
    """How many were answered with the listing and how many with an error page (peeked)."""
    listed = refused = 0
    for s in clients:
        try:
            head = s.recv(12, socket.MSG_PEEK)
        except OSError:
            continue
        listed += head == b"HTTP/1.1 200"
        refused += head == b"HTTP/1.1 500"
    return listed, refused


def leave(clients):
    for s in clients:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--entries", type=int, default=50000)
    parser.add_argument("--clients", type=int, default=64)
    args = parser.parse_args()
    if not 1 <= args.clients <= 250 or not 1 <= args.entries <= 1_000_000:
        parser.error("out of range")

    work = tempfile.mkdtemp(prefix="veltrune-listing-memory-")
    server = None
    try:
        folder = os.path.join(work, "root", "big")
        os.makedirs(folder)
        for i in range(args.entries):
            open(os.path.join(folder, f"document-{i:05d}.txt"), "wb").close()
        server = subprocess.Popen([args.server, os.path.join(work, "root"), "0"], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())
        request = b"GET /big/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        # The page's size, from one client that reads it all (and warms the server up).
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(request)
            page = b""
            while chunk := s.recv(1 << 20):
                page += chunk
        head, _, body = page.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("the listing failed: " + head.decode(errors="replace"))
        time.sleep(1)

        rows = [("before", rss_kib(server.pid))]
        for count in (1, args.clients):
            clients = stalled_clients(port, count, request)
            peak = settle(server.pid)
            listed, refused = answers(clients)
            what = f"{count} client{'s' if count > 1 else ''} not reading"
            rows.append((what + (f" ({listed} listed, {refused} refused)" if refused else ""), peak))
            leave(clients)
            time.sleep(2)
            rows.append((f"after they left", rss_kib(server.pid)))

        print(f"listing of {args.entries:,} entries ({len(body) / 1e6:.1f} MB page): server RSS")
        for what, kib in rows:
            print(f"  {what:<48} {kib / 1024:8.1f} MiB")
    finally:
        if server:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

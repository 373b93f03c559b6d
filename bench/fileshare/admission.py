#!/usr/bin/env python3
"""Whether members still get answers from the share's server while a few addresses take its places.

Two scenes against bench_fileshare_server, on 127.0.0.0/8 only; every wait has a limit:

  slow readers   64 downloads of a 64 MiB file, 16 from each of 4 addresses, each read at
                 60 KiB/s, hold every place; then a GET of a small file from another address,
                 --newcomers times, each with a 25 s limit: how many are answered and how long
                 each takes, and how many downloads gave way.
  connect flood  32 addresses open connections that send nothing, --flood-rate a second in all
                 (4 processes); meanwhile a client whose head follows its connect by 50 ms, and
                 one that sends its head at once, ask for a small file --attempts times each:
                 how many are answered, and the time from connect to the whole answer.

Usage: admission.py SERVER_BINARY [--newcomers N] [--attempts N] [--flood-rate N]
"""

import argparse
import collections
import multiprocessing
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SMALL = b"hello from the share\n"
RESET = struct.pack("ii", 1, 0)


def connect(port, source, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def ask(port, source, delay, limit):
    """GET of the small file; the head `delay` s after the connect. (answered, seconds)."""
    began = time.monotonic()
    data = b""
    try:
        s = connect(port, source, limit)
        try:
            if delay:
                time.sleep(delay)
            s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            while time.monotonic() - began < limit:
                s.settimeout(max(0.01, limit - (time.monotonic() - began)))
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
    except OSError:
        pass
    return data.endswith(b"\r\n\r\n" + SMALL), time.monotonic() - began


def slow_readers(port, newcomers):
    downloads = []
    for a in range(1, 5):
        for _ in range(16):
            s = connect(port, f"127.0.2.{a}", 10)
            s.setblocking(False)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            downloads.append(s)
    cut = [False] * len(downloads)
    stop = threading.Event()

    def read():  # 3 KiB every 50 ms from each: 60 KiB/s
        while not stop.is_set():
            for i, s in enumerate(downloads):
                if cut[i]:
                    continue
                try:
                    if not s.recv(3072):
                        cut[i] = True
                except BlockingIOError:
                    pass
                except OSError:
                    cut[i] = True
            stop.wait(0.05)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        time.sleep(3)  # every download under way at its pace
        results = []
        for _ in range(newcomers):
            results.append(ask(port, "127.0.2.100", 0, 25))
            time.sleep(0.5)
    finally:
        stop.set()
        reader.join()
        for s in downloads:
            s.close()
    return results, sum(cut)


def flood_worker(port, addresses, rate, held, stop, opened):
    sockets = collections.deque()
    began = time.monotonic()
    made = 0
    while not stop.is_set() and time.monotonic() - began < 120:
        due = int((time.monotonic() - began) * rate)
        while made < due:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            s.setblocking(False)
            s.bind((addresses[made % len(addresses)], 0))
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                made += 1
                continue
            sockets.append(s)
            made += 1
            if len(sockets) > held:
                sockets.popleft().close()
        time.sleep(0.001)
    with opened.get_lock():
        opened.value += made
    for s in sockets:
        s.close()


def connect_flood(port, attempts, rate):
    stop = multiprocessing.Event()
    opened = multiprocessing.Value("L", 0)
    workers = []
    processes = 4
    for p in range(processes):
        addresses = [f"127.0.3.{1 + i}" for i in range(p, 32, processes)]
        # Each connection is held for about half a second, then closed with a reset.
        worker = multiprocessing.Process(
            target=flood_worker, args=(port, addresses, rate / processes, rate // (2 * processes), stop, opened))
        worker.start()
        workers.append(worker)
    try:
        time.sleep(1)
        began = time.monotonic()
        slow = [ask(port, "127.0.4.1", 0.05, 10) for _ in range(attempts)]
        quick = [ask(port, "127.0.4.2", 0, 10) for _ in range(attempts)]
        seconds = time.monotonic() - began + 1
    finally:
        stop.set()
        for worker in workers:
            worker.join(timeout=30)
            if worker.is_alive():
                worker.kill()
    return slow, quick, opened.value / seconds


def describe(results):
    answered = sorted(t for ok, t in results if ok)
    text = f"answered {len(answered)} of {len(results)}"
    if answered:
        median = answered[len(answered) // 2]
        p95 = answered[min(len(answered) - 1, int(len(answered) * 0.95))]
        text += f", median {median * 1000:.0f} ms, p95 {p95 * 1000:.0f} ms, longest {answered[-1] * 1000:.0f} ms"
    failed = [t for ok, t in results if not ok]
    if failed:
        text += f"; unanswered after {min(failed):.2f} to {max(failed):.2f} s"
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--newcomers", type=int, default=5)
    parser.add_argument("--attempts", type=int, default=50)
    parser.add_argument("--flood-rate", type=int, default=7700)
    args = parser.parse_args()
    if not 1 <= args.newcomers <= 20 or not 1 <= args.attempts <= 1000 or not 100 <= args.flood_rate <= 50000:
        parser.error("out of range")

    work = tempfile.mkdtemp(prefix="veltrune-admission-")
    server = None
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(SMALL)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(64 << 20)
        server = subprocess.Popen([args.server, root, "0"], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())

        newcomers, cut = slow_readers(port, args.newcomers)
        time.sleep(1)
        slow, quick, rate = connect_flood(port, args.attempts, args.flood_rate)

        print("64 downloads at 60 KiB/s from 4 addresses; a small GET from a fifth address:")
        print(f"  {describe(newcomers)}; {cut} of 64 downloads gave way")
        print(f"connect flood from 32 addresses, {rate:,.0f} connections/s sending nothing:")
        print(f"  head 50 ms after the connect: {describe(slow)}")
        print(f"  head at once:                 {describe(quick)}")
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

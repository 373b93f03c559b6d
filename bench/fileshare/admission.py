#!/usr/bin/env python3
"""Whether members still get answers from the share's server while other addresses hold places.

Scenes against bench_fileshare_server, on 127.0.0.0/8 only; every wait has a limit. In the first
four, connections are opened and held, then a GET of a small file from another address is made
--newcomers times (each with a 25 s limit, 0.5 s apart): how many are answered and how long each
takes, and how many of the held downloads were cut (reset or closed early).

  member          a member with two downloads of a 64 MiB file read at 20 KiB/s, while 31 other
                  addresses hold two each, read at 60 KiB/s
  one download    64 addresses hold one download each, read at 60 KiB/s
  one idle        64 addresses hold one connection each that never sends a head (opened again
                  whenever the server closes it)
  slow readers    64 downloads, 16 from each of 4 addresses, each read at 60 KiB/s
  full of idle    128 addresses hold 16 connections each that never send a head (opened again
                  whenever the server closes them): every place of the server
  connect flood   32 addresses open connections that send nothing, --flood-rate a second in all
                  (4 processes); meanwhile a client whose head follows its connect by 50 ms, and
                  one that sends its head at once, ask for a small file --attempts times each:
                  how many are answered, and the time from connect to the whole answer.

With --limits, the scenes that measure the limits instead (each on a fresh server):
  full of downloads   128 addresses hold 16 downloads each, read at about 2 KiB/s (every place):
                      whether a small GET from another address is answered within 30 s
  crowded heads       N addresses hold 16 downloads each, read at about 2 KiB/s; a member whose
                      head follows its connect by 3 s, and one by 1 s: answered or closed. N at
                      the default places and at the places a hard descriptor limit of 4,096 gives
                      (the server run under prlimit), just over and just under half the places.

With --readers SECONDS instead: members reading a 64 MiB file steadily for SECONDS at 1, 2, 8 and
32 KiB/s (default socket buffers, one read every 0.05 s at most), one reading 1 byte/s, and one
that reads at 8 KiB/s for 10 s and then stops: which are closed, and when.

With --turns instead: 4, and then 64, addresses ask for the listing of a folder of 20,000 files
again and again, 16 connections each, for 8 s (bench_fileshare_listing_load, from the server's
folder); meanwhile another address GETs a small file every 0.1 s, and a third every 3 s: how long
each GET takes.

With --unread GETS instead: one address makes GETS GETs of a 300 KB file (less than a loopback
socket's send buffer holds, so each answer is with the kernel at once), 20 a second, and reads
none of them, keeping its sockets open; then the server's side is looked at every second until it
holds no bytes for a peer (at most --unread-watch s): its sockets and, of them, the orphans (no
process holds them any more) that still hold bytes, the bytes they hold unacknowledged
(/proc/net/tcp) and the kernel memory queued on them (ss -m, w); and, apart, the kernel memory of
the clients' unread bytes (ss -m, r), which on loopback is this machine's too. How many GETs were
answered (bytes arrived) or refused (closed without a byte), each figure's peak and when the
server's side was empty again. (The kernel's TCP total in /proc/net/sockstat is left out: on a
shared machine it moves by hundreds of MiB with others' traffic.)

With --pinned ADDRESSES instead: ADDRESSES addresses open --pinned-each connections each (16, an
address's share of places) that GET the 64 MiB file and read nothing (receive buffers of
--pinned-buffer bytes, the kernel's default when 0); then for --pinned-watch s the server's side
is looked at every second: the bytes it holds not acknowledged (/proc/net/tcp) and the kernel
memory queued on its sockets (ss -m, w), with their peaks, and the clients' unread bytes (ss -m,
r) apart. The server is given --unsent as its third argument when set (0: the kernel's own bound
on unsent bytes), else runs with its default. Each connection is its own: the figures are per
connection and in all; 2,048 connections (every place) hold about 2,048 / N times those of N.

Usage: admission.py SERVER_BINARY [--newcomers N] [--attempts N] [--flood-rate N]
                    [--limits | --readers SECONDS | --turns | --unread GETS [--unread-watch SECONDS]
                     | --pinned ADDRESSES [--pinned-each N] [--pinned-buffer BYTES]
                       [--pinned-watch SECONDS] [--unsent BYTES]]
"""

import argparse
import collections
import multiprocessing
import os
import resource
import select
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
TURN = 0.05  # s between two reads of a held download


def connect(port, source, timeout, receive_buffer=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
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


class Held:
    """A connection held open: a download read at `pace` bytes a turn, or (pace None) one that
    never sends a head and is opened again when the server closes it."""

    def __init__(self, port, source, pace, receive_buffer=0):
        self.port, self.source, self.pace, self.receive_buffer = port, source, pace, receive_buffer
        self.cut = False
        self.reopened = 0
        try:
            self.socket = self.open()
        except OSError:  # not even in the backlog within 10 s
            self.socket, self.cut = None, True

    def open(self):
        s = connect(self.port, self.source, 10, self.receive_buffer)
        s.setblocking(False)
        if self.pace is not None:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return s

    def turn(self):
        if self.cut or self.socket is None:
            return
        try:
            if self.socket.recv(self.pace or 1):
                return
            ended = True
        except BlockingIOError:
            return
        except OSError:
            ended = True
        if ended and self.pace is not None:
            self.cut = True
        elif ended:
            self.socket.close()
            self.reopened += 1
            try:
                self.socket = self.open()
            except OSError:
                self.socket, self.cut = None, True

    def close(self):
        if self.socket is not None:
            self.socket.close()


def address(first, offset):
    """The IPv4 address `offset` after `first`, within 127.0.0.0/8."""
    value = struct.unpack("!I", socket.inet_aton(first))[0] + offset
    return socket.inet_ntoa(struct.pack("!I", value))


def hold(port, groups, newcomers, limit=25, delay=0, receive_buffer=0):
    """groups: (first address, addresses, connections each, pace or None). Returns the newcomers'
    results (their heads `delay` s after their connects, each waited for `limit` s), and per group
    (cut, reopened)."""
    held = []
    for first, addresses, each, pace in groups:
        group = [Held(port, address(first, a), pace, receive_buffer) for a in range(addresses) for _ in range(each)]
        held.append(group)
    stop = threading.Event()

    def read():
        while not stop.is_set():
            for group in held:
                for h in group:
                    h.turn()
            stop.wait(TURN)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        time.sleep(3)  # every download under way at its pace
        results = []
        for _ in range(newcomers):
            results.append(ask(port, "127.0.9.1", delay, limit))
            time.sleep(0.5)
        time.sleep(2)  # a download cut meanwhile is seen
    finally:
        stop.set()
        reader.join()
        for group in held:
            for h in group:
                h.close()
    return results, [(sum(h.cut for h in g), sum(h.reopened for h in g)) for g in held]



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


def start_server(binary, root, descriptors=None, unsent=None):
    command = [binary, root, "0"] + ([str(unsent)] if unsent is not None else [])
    if descriptors:
        command = ["prlimit", f"--nofile={descriptors}:{descriptors}", "--"] + command
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    return server, int(server.stdout.readline())


def stop_server(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()


SLOW_PACE = 100  # bytes a turn: about 2 KiB/s
SLOW_BUFFER = 4096  # the held downloads' receive buffers: 2,048 of them stay small


def limits(binary, root):
    """The scenes of --limits; each on a server of its own."""
    server, port = start_server(binary, root)
    try:
        results, held = hold(port, [("127.0.6.1", 128, 16, SLOW_PACE)], 2, limit=30, receive_buffer=SLOW_BUFFER)
        print("128 addresses holding 16 downloads each at about 2 KiB/s (every place); a small GET from another address:")
        print(f"  {describe(results)}; downloads: {held[0][0]} of 2048 cut")
    finally:
        stop_server(server)
    time.sleep(1)
    # Places: 2,048 by default, (descriptors - 256) / 2 under a lower limit. Over half of them held
    # makes a head due 2 s after the connect; the member's own connection counts.
    for descriptors, places in ((None, 2048), (4096, (4096 - 256) // 2)):
        over = (places // 2) // 16  # addresses x 16 that, with the member's connection, hold over half
        for addresses in (over, over - 1):
            server, port = start_server(binary, root, descriptors)
            try:
                groups = [("127.0.7.1", addresses, 16, SLOW_PACE)]
                late, held = hold(port, groups, 2, limit=10, delay=3, receive_buffer=SLOW_BUFFER)
                soon, _ = hold(port, groups, 2, limit=10, delay=1, receive_buffer=SLOW_BUFFER)
                limit = f"hard descriptor limit {descriptors}" if descriptors else "the default limit"
                print(f"{limit} ({places} places), {addresses} addresses holding 16 downloads each "
                      f"({addresses * 16} connections):")
                print(f"  head 3 s after the connect: {describe(late)}")
                print(f"  head 1 s after the connect: {describe(soon)}; downloads: {held[0][0]} cut")
            finally:
                stop_server(server)
            time.sleep(1)


def readers(binary, root, seconds):
    """The scene of --readers."""
    server, port = start_server(binary, root)
    plans = [("1 KiB/s", 1024, None), ("2 KiB/s", 2048, None), ("8 KiB/s", 8192, None),
             ("32 KiB/s", 32768, None), ("1 byte/s", 1, None), ("8 KiB/s, stops after 10 s", 8192, 10)]
    try:
        sockets = []
        for i, _ in enumerate(plans):
            s = connect(port, address("127.0.8.1", i), 10)
            s.setblocking(False)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            sockets.append(s)
        began = time.monotonic()
        got = [0] * len(plans)
        closed = [None] * len(plans)
        # A reset shows at once, though unread bytes wait in the socket: one poll over the sockets
        # still open, every pass.
        watch = select.poll()
        index = {}
        for i, s in enumerate(sockets):
            watch.register(s, select.POLLRDHUP)
            index[s.fileno()] = i
        while time.monotonic() - began < seconds and None in closed:
            now = time.monotonic() - began
            reset = {index[fd] for fd, revents in watch.poll(0) if revents & (select.POLLERR | select.POLLHUP)}
            for i, (_, rate, stops) in enumerate(plans):
                if closed[i] is not None:
                    continue
                if i in reset:
                    closed[i] = now
                    watch.unregister(sockets[i])
                    continue
                due = int(rate * min(now, stops if stops is not None else now))
                try:
                    if got[i] < due:
                        chunk = sockets[i].recv(min(65536, due - got[i]))
                        if not chunk:
                            closed[i] = now
                            watch.unregister(sockets[i])
                        got[i] += len(chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    closed[i] = now
                    watch.unregister(sockets[i])
            time.sleep(0.05)
        print(f"members reading a 64 MiB file for {seconds} s (default socket buffers):")
        for (name, _, _), n, c in zip(plans, got, closed):
            state = f"closed after {c:.1f} s" if c is not None else "still open"
            print(f"  {name:28} read {n:>9,} bytes, {state}")
        for s in sockets:
            s.close()
    finally:
        stop_server(server)


def turns(binary, root):
    """The scene of --turns."""
    load = os.path.join(os.path.dirname(os.path.abspath(binary)), "bench_fileshare_listing_load")
    folder = os.path.join(root, "many")
    os.makedirs(folder, exist_ok=True)
    for i in range(20000):
        open(os.path.join(folder, f"file-{i:05d}.txt"), "wb").close()
    for addresses in (4, 64):
        server, port = start_server(binary, root)
        try:
            flood = subprocess.Popen([load, str(port), "/many/", str(addresses), "16", "8"],
                                     stdout=subprocess.PIPE, text=True)
            time.sleep(0.5)
            often, seldom = [], []

            def probe(source, gap, results):
                while flood.poll() is None and len(results) < 100:
                    results.append(ask(port, source, 0, 10))
                    time.sleep(gap)

            probes = [threading.Thread(target=probe, args=("127.0.9.1", 0.1, often)),
                      threading.Thread(target=probe, args=("127.0.9.2", 3, seldom))]
            for t in probes:
                t.start()
            for t in probes:
                t.join()
            out, _ = flood.communicate(timeout=60)
            fields = out.split()
            rate = fields[0] if fields else "?"
            print(f"{addresses} addresses x 16 connections asking for a 20,000-entry listing ({rate} listings/s); "
                  f"small GETs from two other addresses:")
            print(f"  one every 0.1 s: {describe(often)}")
            print(f"  one every 3 s:   {describe(seldom)}")
        finally:
            stop_server(server)
        time.sleep(1)


MEDIUM = 300000  # bytes of the file asked for by --unread


def skmem(selector, field):
    """The sum of one skmem field (ss -m) over the connected TCP sockets `selector` picks."""
    out = subprocess.run(["ss", "-tmnH", "state", "connected"] + selector,
                         capture_output=True, text=True, timeout=30).stdout
    total = 0
    for part in out.split("skmem:(")[1:]:
        for item in part.split(")")[0].split(","):
            if item.startswith(field) and item[len(field):].isdigit():
                total += int(item[len(field):])
    return total


def server_side(port):
    """The server's side of its connections on 127.0.0.1:port (the listener left out): sockets,
    orphans among them that still hold bytes, bytes they all hold unacknowledged, and kernel
    memory queued on them."""
    local = "0100007F:%04X" % port
    sockets = orphans = held = 0
    seen = set()  # a table read while sockets come and go may list one twice
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] != local or fields[3] == "0A" or fields[2] in seen:
                continue
            seen.add(fields[2])
            unacknowledged = int(fields[4].split(":")[0], 16)
            sockets += 1
            orphans += fields[9] == "0" and unacknowledged > 0
            held += unacknowledged
    return sockets, orphans, held, skmem(["sport", "=", f":{port}"], "w")


def unread_get(port, source, path, reset=False, receive_buffer=0):
    """A GET of `path` from `source` whose answer nobody reads: its socket, also when the connect or
    the send failed (10 s each at most). `reset`: its close resets the connection."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((source, 0))
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    except OSError:
        pass
    return s


def unread(binary, root, gets, watch):
    """The scene of --unread."""
    with open(os.path.join(root, "medium.bin"), "wb") as f:
        f.write(os.urandom(MEDIUM))
    server, port = start_server(binary, root)
    sockets = []
    try:
        time.sleep(1)
        began = time.monotonic()
        for i in range(gets):
            while time.monotonic() - began < i / 20:
                time.sleep(0.005)
            sockets.append(unread_get(port, "127.0.10.1", b"/medium.bin"))
        asked = time.monotonic() - began
        peak = [0, 0, 0, 0, 0]  # sockets, orphans, held, queued, the clients' unread
        at = [0.0] * 5
        empty_at = None
        samples = []
        while time.monotonic() - began < watch:
            now = time.monotonic() - began
            side = server_side(port)
            clients = skmem(["src", "127.0.10.1"], "r")
            for k, v in enumerate(list(side) + [clients]):
                if v > peak[k]:
                    peak[k], at[k] = v, now
            samples.append((now,) + side + (clients,))
            if now > asked and side[2] == 0 and side[3] == 0 and side[1] == 0:
                empty_at = now
                break
            time.sleep(1)
        answered = refused = 0
        for s in sockets:
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK):
                    answered += 1
                else:
                    refused += 1  # the end, without a byte
            except BlockingIOError:
                pass  # nothing yet
            except OSError:
                refused += 1  # reset without a byte
        mib = 1 << 20
        print(f"one address, {gets} GETs of a {MEDIUM:,}-byte file at 20 a second ({asked:.0f} s), none read:")
        print(f"  answered {answered} (bytes arrived), refused {refused} (closed without a byte), "
              f"{len(sockets) - answered - refused} with nothing")
        print(f"  server side, peak: {peak[0]} sockets at {at[0]:.0f} s, {peak[1]} orphans at {at[1]:.0f} s, "
              f"{peak[2] / mib:.1f} MiB unacknowledged at {at[2]:.0f} s, {peak[3] / mib:.1f} MiB kernel memory "
              f"queued at {at[3]:.0f} s")
        print(f"  the clients' unread bytes, peak: {peak[4] / mib:.1f} MiB of kernel memory at {at[4]:.0f} s; "
              f"both sides, peak: {max((x[4] + x[5] for x in samples), default=0) / mib:.1f} MiB")
        for mark in (30, 60, 120, 240):
            later = [x for x in samples if x[0] >= mark]
            if later:
                t, n, o, h, q, m = later[0]
                print(f"  at {t:.0f} s: {n} sockets, {o} orphans, {h / mib:.1f} MiB unacknowledged, "
                      f"{q / mib:.1f} MiB queued; clients {m / mib:.1f} MiB")
        if empty_at is not None:
            print(f"  server side empty after {empty_at:.0f} s")
        else:
            print(f"  server side still holding after {watch} s")
    finally:
        for s in sockets:
            s.close()
        stop_server(server)


def pinned(binary, root, addresses, each, receive_buffer, watch, unsent):
    """The scene of --pinned."""
    server, port = start_server(binary, root, unsent=unsent)
    sockets = []
    try:
        time.sleep(1)
        for a in range(addresses):
            for _ in range(each):
                sockets.append(unread_get(port, address("127.0.11.1", a), b"/big.bin", reset=True,
                                          receive_buffer=receive_buffer))
        began = time.monotonic()
        peak = [0, 0, 0]  # unacknowledged, queued, the clients' unread
        last = None
        while time.monotonic() - began < watch:
            n, _, held, queued = server_side(port)
            clients = skmem(["src", "127.0.11.0/24"], "r")
            peak = [max(peak[0], held), max(peak[1], queued), max(peak[2], clients)]
            last = (n, held, queued, clients)
            time.sleep(1)
        mib, kib = 1 << 20, 1 << 10
        count = len(sockets)
        kind = f"unsent bound {unsent} bytes" if unsent is not None else "the server's default unsent bound"
        print(f"{addresses} addresses x {each} connections reading nothing of a 64 MiB file "
              f"(receive buffers: {receive_buffer or 'default'}), {kind}, {watch} s:")
        print(f"  server side, peak: {peak[0] / mib:.1f} MiB unacknowledged, {peak[1] / mib:.1f} MiB kernel "
              f"memory queued ({peak[1] / count / kib:.0f} KiB a connection, as the answers began)")
        if last:
            print(f"  at the end: {last[0]} sockets, {last[1] / mib:.1f} MiB unacknowledged, {last[2] / mib:.1f} MiB "
                  f"queued ({last[2] / count / kib:.0f} KiB a connection; 2,048 such connections: "
                  f"{last[2] / count * 2048 / mib:.0f} MiB); the clients' unread bytes {last[3] / mib:.1f} MiB "
                  f"(peak {peak[2] / mib:.1f})")
    finally:
        for s in sockets:
            s.close()
        stop_server(server)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--newcomers", type=int, default=5)
    parser.add_argument("--attempts", type=int, default=50)
    parser.add_argument("--flood-rate", type=int, default=7700)
    parser.add_argument("--limits", action="store_true")
    parser.add_argument("--readers", type=int, default=0)
    parser.add_argument("--turns", action="store_true")
    parser.add_argument("--unread", type=int, default=0)
    parser.add_argument("--unread-watch", type=int, default=480)
    parser.add_argument("--pinned", type=int, default=0)
    parser.add_argument("--pinned-each", type=int, default=16)
    parser.add_argument("--pinned-buffer", type=int, default=0)
    parser.add_argument("--pinned-watch", type=int, default=10)
    parser.add_argument("--unsent", type=int, default=None)
    args = parser.parse_args()
    if not 1 <= args.newcomers <= 20 or not 1 <= args.attempts <= 1000 or not 100 <= args.flood_rate <= 50000:
        parser.error("out of range")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # 2,048 held connections below

    work = tempfile.mkdtemp(prefix="veltrune-admission-")
    server = None
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(SMALL)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(64 << 20)
        if args.limits:
            limits(args.server, root)
            return 0
        if args.turns:
            turns(args.server, root)
            return 0
        if args.readers:
            readers(args.server, root, min(args.readers, 900))
            return 0
        if args.pinned:
            if not 1 <= args.pinned <= 128 or not 1 <= args.pinned_each <= 16:
                parser.error("--pinned 1 to 128 addresses, --pinned-each 1 to 16")
            pinned(args.server, root, args.pinned, args.pinned_each, max(args.pinned_buffer, 0),
                   min(max(args.pinned_watch, 2), 80), args.unsent)
            return 0
        if args.unread:
            unread(args.server, root, min(args.unread, 2000), min(max(args.unread_watch, 10), 900))
            return 0
        server, port = start_server(args.server, root)

        slow, fast = 1024, 3072  # bytes a turn: 20 and 60 KiB/s
        scenes = [
            ("a member's 2 downloads at 20 KiB/s among 31 addresses holding 2 at 60 KiB/s",
             [("127.0.2.200", 1, 2, slow), ("127.0.2.1", 31, 2, fast)], ["member", "others"]),
            ("64 addresses holding 1 download each at 60 KiB/s", [("127.0.3.1", 64, 1, fast)], ["downloads"]),
            ("64 addresses holding 1 connection each that sends no head",
             [("127.0.4.1", 64, 1, None)], ["idle"]),
            ("4 addresses holding 16 downloads each at 60 KiB/s", [("127.0.5.1", 4, 16, fast)], ["downloads"]),
            ("128 addresses holding 16 connections each that send no head (every place)",
             [("127.0.6.1", 128, 16, None)], ["idle"]),
        ]
        for title, groups, names in scenes:
            results, held = hold(port, groups, args.newcomers)
            print(f"{title}; a small GET from another address:")
            cut = ", ".join(f"{name}: {c} of {g[1] * g[2]} cut" if g[3] is not None else
                            f"{name}: closed by the server and opened again {r} times" + (f", {c} could not connect" if c else "")
                            for name, g, (c, r) in zip(names, groups, held))
            print(f"  {describe(results)}; {cut}")
            time.sleep(1)

        slow_head, quick, rate = connect_flood(port, args.attempts, args.flood_rate)
        print(f"connect flood from 32 addresses, {rate:,.0f} connections/s sending nothing:")
        print(f"  head 50 ms after the connect: {describe(slow_head)}")
        print(f"  head at once:                 {describe(quick)}")
    finally:
        if server:
            stop_server(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

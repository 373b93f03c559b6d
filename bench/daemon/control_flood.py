#!/usr/bin/env python3
"""What members of the daemon's group can do to packetmoor and to each other through its control
socket. Three cases:

memory   Four members (distinct users, 8 connections each) pipeline "logs:" provider messages
         without reading a reply, once the log holds a long node name, so that every reply is about
         54 KB. The daemon's resident memory (VmRSS) is sampled before, during (the peak) and after
         every hostile connection closed. Meanwhile root asks for "status" every 100 ms, and at the
         end a fifth member asks too: how long they wait and whether they are answered.

flood    Sixteen members, 8 connections each, pipeline "logs:" and read the replies as fast as they
         come, reconnecting when closed: the daemon's one I/O thread is never idle. Meanwhile a
         program-like member (one connection: subscribe, then "status" every second, reconnecting
         1 s after a close) and another member that asks "status" on a fresh connection every
         500 ms are timed, and root asks every 100 ms. With --cheap the flood pipelines "status"
         instead, which the I/O thread answers itself.

places   Thirty-two members each hold one idle subscription and take another one second after
         theirs is closed; the program-like member as above. How often is its connection closed,
         and is its "status" answered?

The log gets its long lines the way a member could make them: a profile whose node name is 250
characters, started against a test relay that refuses every handshake, so the client logs
"<node name>拒绝了握手，正在重试" at each retry.

In every case the program-like member (below) runs too, and the daemon's descriptors are counted
beside its resident memory.

Everything runs in a network namespace this script makes (loopback only): the test relay and
packetmoor (with its TUN device and `--group users`); the members are child processes with
their own user ids and the group. Every loop and every wait has a limit.

Usage (as root): control_flood.py [--case memory|flood|places] [--members N] [--connections N] [--cheap]
                                  [--build-dir DIR] [--seconds N]
"""

import argparse
import base64
import json
import os
import re
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FIRST_UID = 61001
GROUP = "users"
# The members of each case: how many hostile ones, and connections each.
CASES = {"memory": (4, 8), "flood": (16, 8), "places": (32, 1)}


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def exactly(s, n):
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return bytes(data)


def receive(s):
    (length,) = struct.unpack(">I", exactly(s, 4))
    return json.loads(exactly(s, length))


def skip_message(s):
    (length,) = struct.unpack(">I", exactly(s, 4))
    exactly(s, length)


def connect(path, timeout):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
    except OSError:
        s.close()
        raise
    return s


def call(path, method, params=None, timeout=5.0):
    """One request on a new connection; (reply or None, seconds)."""
    began = time.monotonic()
    try:
        with connect(path, timeout) as s:
            request = {"id": 1, "method": method}
            if params is not None:
                request["params"] = params
            s.sendall(frame(request))
            reply = receive(s)
    except (OSError, ConnectionError, ValueError):
        reply = None
    return reply, time.monotonic() - began


def outcome(reply):
    if reply is None:
        return "no answer"
    if reply.get("ok"):
        return "answered"
    return "refused: " + reply["error"]["message"]


LOGS = base64.b64encode(b"logs:0").decode()


def logs_request(i):
    return frame({"id": i, "method": "message", "params": {"data": LOGS}})


def as_member(uid, gid):
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def hold_silent(path, requests, until):
    """CONNECTIONS connections that pipeline `requests` "logs:0" until the daemon stops taking
    them (a send that waits a second) and never read; they stay open until `until`."""
    held = []

    def flood():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect(path)
            s.settimeout(1.0)
            for i in range(1, requests + 1):
                s.sendall(logs_request(i))
        except OSError:
            pass
        held.append(s)

    return flood, held


def status_request(i):
    return frame({"id": i, "method": "status"})


def pipeline_reading(path, until, request, window=32):
    """A connection that keeps `window` requests unanswered and reads every reply, until `until`;
    reconnects 100 ms after it is closed or refused. Returns the replies it read."""
    replies = 0
    batch = b"".join(request(i) for i in range(window))
    one = request(0)
    while time.monotonic() < until:
        try:
            with connect(path, 2.0) as s:
                s.sendall(batch)
                while time.monotonic() < until:
                    skip_message(s)
                    replies += 1
                    s.sendall(one)
        except (OSError, ConnectionError, ValueError):
            pass
        time.sleep(0.1)
    return replies


def program_like(path, until):
    """The program's way: one connection, subscribed, "status" every second on it; one second
    after the daemon closes it (or refuses it), the next. Returns its figures."""
    waits, closes, refusals, unanswered = [], 0, [], 0
    next_id = 1
    while time.monotonic() < until:
        try:
            with connect(path, 3.0) as s:
                s.sendall(frame({"id": next_id, "method": "subscribe"}))
                next_id += 1
                # The reply and the first event, in either order.
                first = receive(s)
                if "event" not in first and not first.get("ok"):
                    refusals.append(first["error"]["message"])
                    raise ConnectionError("refused")
                if "event" not in first:
                    receive(s)
                while time.monotonic() < until:
                    began = time.monotonic()
                    s.sendall(frame({"id": next_id, "method": "status"}))
                    next_id += 1
                    while True:
                        message = receive(s)
                        if "event" not in message:
                            break
                    if message.get("ok"):
                        waits.append(time.monotonic() - began)
                    else:
                        unanswered += 1
                    time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))
        except socket.timeout:
            unanswered += 1
        except (OSError, ConnectionError, ValueError):
            if time.monotonic() < until:
                closes += 1
        time.sleep(1.0)
    return {"waits": waits, "closes": closes, "refusals": refusals, "unanswered": unanswered}


def fresh_status(path, until, every=0.5):
    """"status" on a new connection every `every` seconds; returns waits (None: unanswered) and
    the refusals' texts."""
    waits, refusals = [], []
    while time.monotonic() < until:
        reply, seconds = call(path, "status")
        if reply and reply.get("ok"):
            waits.append(seconds)
        else:
            waits.append(None)
            if reply:
                refusals.append(reply["error"]["message"])
        time.sleep(max(0.0, every - seconds))
    return {"waits": waits, "refusals": refusals}


def idle_subscriber(path, until):
    """One idle subscription; another one second after it is closed. Returns how many it took."""
    taken = 0
    while time.monotonic() < until:
        try:
            with connect(path, 2.0) as s:
                s.sendall(frame({"id": 1, "method": "subscribe"}))
                taken += 1
                s.settimeout(max(0.1, until - time.monotonic()))
                while time.monotonic() < until:
                    receive(s)
        except (OSError, ConnectionError, ValueError):
            pass
        time.sleep(1.0)
    return {"taken": taken}


def on_threads(count, body):
    """`body()` on `count` threads at once; what each returned."""
    results = [None] * count

    def one(i):
        results[i] = body()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Child:
    """A process with a member's credentials; it waits until start() before it runs `body(until)`
    and hands back the dict that `body` returns. Made before any thread of this process starts."""

    def __init__(self, uid, gid, seconds, body, others):
        self.go_r, self.go_w = os.pipe()
        r, w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                for child in others:
                    child.close_in_child()
                os.close(r)
                os.close(self.go_w)
                as_member(uid, gid)
                os.read(self.go_r, 1)
                result = body(time.monotonic() + seconds)
                os.write(w, json.dumps(result).encode())
            finally:
                os._exit(0)
        os.close(w)
        os.close(self.go_r)
        self.result_r = r

    def close_in_child(self):
        for fd in (self.go_w, self.result_r):
            os.close(fd)

    def start(self):
        os.close(self.go_w)

    def result(self):
        data = b""
        while chunk := os.read(self.result_r, 65536):
            data += chunk
        os.close(self.result_r)
        os.waitpid(self.pid, 0)
        return json.loads(data or b"{}")


def spread(waits):
    answered = sorted(w for w in waits if w is not None)
    if not answered:
        return f"0 of {len(waits)} answered"
    median = answered[len(answered) // 2] * 1000
    p95 = answered[min(len(answered) - 1, int(len(answered) * 0.95))] * 1000
    return (f"{len(answered)} of {len(waits)} answered, median {median:.1f} ms, p95 {p95:.1f} ms, "
            f"slowest {answered[-1] * 1000:.1f} ms")


def start_daemon(args, work, gid):
    """The relay, packetmoor and a log whose "logs:" replies are about 54 KB; (processes, path,
    reply size)."""
    processes = []
    key = secrets.token_hex(16)
    env = dict(os.environ, VELTRUNE_RELAY_KEY=key)
    relay_log = open(os.path.join(work, "relay.log"), "w")
    relay = subprocess.Popen([os.path.join(args.build_dir, "tools/testrelay/testrelay"), "--listen", "127.0.0.1",
                              "--port", "0", "--wrong-key"], stdout=relay_log, stderr=subprocess.STDOUT, env=env)
    processes.append(relay)
    port = None
    for _ in range(200):
        with open(os.path.join(work, "relay.log")) as f:
            m = re.search(r"listening on [0-9.]+:([0-9]+)", f.read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    if port is None:
        raise RuntimeError("the test relay did not start")

    path = os.path.join(work, "run", "control.sock")
    daemon_log = open(os.path.join(work, "packetmoor.log"), "w")
    daemon = subprocess.Popen([os.path.join(args.build_dir, "TunnelExtension/Daemon/packetmoor"), "--socket", path,
                               "--state-dir", os.path.join(work, "state"), "--tun", "vtflood0", "--group", GROUP,
                               "--log-stderr", "--session-time-scale", "0.01"],
                              stdout=daemon_log, stderr=subprocess.STDOUT)
    processes.append(daemon)
    for _ in range(200):
        if os.path.exists(path):
            break
        time.sleep(0.05)

    node = "节点" + "n" * 244
    profile = {"localizedDescription": "Quorlane", "serverAddress": "127.0.0.1", "username": "username",
               "enabled": True,
               "providerConfiguration": {"serverIP": "127.0.0.1", "serverPort": port, "identity": "identity-bench",
                                         "uniqId": "lease-bench", "clusterID": 7, "gw": "10.66.0.1",
                                         "internalIP": "10.66.0.9", "internalMask": 16, "routes": "[]",
                                         "cipher": key, "direct": "", "did": "device-bench", "nodeName": node}}
    for method, params in (("saveProfile", {"profile": profile}), ("start", None)):
        reply, _ = call(path, method, params)
        if not reply or not reply.get("ok"):
            raise RuntimeError(f"{method} failed: {reply}")
    # Until the 200 newest records fill a reply.
    reply_size = 0
    until = time.monotonic() + 60
    while time.monotonic() < until:
        reply, _ = call(path, "message", {"data": LOGS})
        reply_size = len(json.dumps(reply)) if reply else 0
        if reply_size > 50_000:
            break
        time.sleep(0.2)
    if reply_size <= 50_000:
        raise RuntimeError(f"the log did not fill (reply of {reply_size} bytes)")
    time.sleep(1)
    return processes, path, reply_size


def inside(args):
    import grp
    gid = grp.getgrnam(GROUP).gr_gid
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="veltrune-control-flood-")
    os.chmod(work, 0o711)
    processes = []
    try:
        processes, path, reply_size = start_daemon(args, work, gid)
        daemon = processes[-1]
        members, connections = CASES[args.case]
        members = args.members or members
        connections = args.connections or connections
        seconds = args.seconds

        # Every child is made before any thread of this process starts, so that it holds no end of
        # the others' pipes.
        children = {}
        uid = FIRST_UID
        # The well-behaved members have the lowest user ids, as the desktop's user would.
        children["program"] = Child(uid, gid, seconds, lambda until: program_like(path, until), children.values())
        uid += 1
        if args.case == "flood":
            children["fresh"] = Child(uid, gid, seconds, lambda until: fresh_status(path, until), children.values())
            uid += 1
        if args.case == "memory":
            def fifth(until):
                # A second before the others leave (it began a second after them).
                time.sleep(max(0.0, until - 2.0 - time.monotonic()))
                reply, seconds_taken = call(path, "status")
                return {"waits": [seconds_taken if reply and reply.get("ok") else None], "text": outcome(reply)}
            children["fifth"] = Child(uid, gid, seconds, fifth, children.values())
            uid += 1

        def member_body(until):
            if args.case == "places":
                return {"taken": sum(on_threads(connections, lambda: idle_subscriber(path, until)["taken"]))}
            if args.case == "flood":
                request = status_request if args.cheap else logs_request
                return {"replies": sum(on_threads(connections, lambda: pipeline_reading(path, until, request)))}
            flood, held = hold_silent(path, args.requests, until)
            on_threads(connections, flood)
            time.sleep(max(0.0, until - time.monotonic()))
            for s in held:
                s.close()
            return {}

        hostile = []
        for m in range(members):
            hostile.append(Child(uid + m, gid, seconds, member_body, list(children.values()) + hostile))

        before = rss_kib(daemon.pid)
        cpu_before = cpu_seconds(daemon.pid)
        samples = []
        descriptors = []
        fds_before = len(os.listdir(f"/proc/{daemon.pid}/fd"))
        root_waits = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(daemon.pid))
                descriptors.append(len(os.listdir(f"/proc/{daemon.pid}/fd")))
                time.sleep(0.02)

        def poll_root():
            while not stop.is_set():
                began = time.monotonic()
                reply, taken = call(path, "status")
                root_waits.append((began, taken if reply and reply.get("ok") else None))
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        poller = threading.Thread(target=poll_root)
        sampler.start()
        poller.start()
        # The hostile members begin; the others join them after a second.
        window = (time.monotonic(), time.monotonic() + seconds)
        for child in hostile:
            child.start()
        time.sleep(1.0)
        for child in children.values():
            child.start()
        results = {name: child.result() for name, child in children.items()}
        hostile_results = [child.result() for child in hostile]
        stop.set()
        sampler.join()
        poller.join()
        cpu = cpu_seconds(daemon.pid) - cpu_before
        time.sleep(3)
        after = rss_kib(daemon.pid)
        fds_after = len(os.listdir(f"/proc/{daemon.pid}/fd"))

        what = {"memory": "pipelining \"logs:\" and reading none",
                "flood": f"pipelining \"{'status' if args.cheap else 'logs:'}\" and reading every reply",
                "places": "each holding one idle subscription"}[args.case]
        print(f"packetmoor, {members} members x {connections} connections {what} "
              f"(\"logs:\" replies of {reply_size / 1000:.0f} KB), {seconds} s:")
        print(f"  RSS before / peak / 3 s after  {before / 1024:.1f} / {max(samples) / 1024:.1f} / "
              f"{after / 1024:.1f} MiB")
        print(f"  descriptors before / peak / 3 s after  {fds_before} / {max(descriptors)} / {fds_after}")
        print(f"  packetmoor CPU      {cpu:.2f} s")
        # Root's figures while the hostile members ran.
        print(f"  root status         {spread([w for t, w in root_waits if window[0] <= t < window[1]])}")
        if "fifth" in results:
            r = results["fifth"]
            print(f"  fifth member status {r['text']} in {(r['waits'][0] or 0) * 1000:.1f} ms")
        if "program" in results:
            r = results["program"]
            print(f"  program-like member status on its connection: {spread(r['waits'])}, "
                  f"{r['unanswered']} unanswered; closed {r['closes']} times, refused {len(r['refusals'])} "
                  f"({'; '.join(sorted(set(r['refusals'])))})")
        if "fresh" in results:
            r = results["fresh"]
            print(f"  member status on a fresh connection every 500 ms: {spread(r['waits'])}; refused "
                  f"{len(r['refusals'])} ({'; '.join(sorted(set(r['refusals'])))})")
        if args.case == "flood":
            print(f"  flood replies read  {sum(r.get('replies', 0) for r in hostile_results)}")
        if args.case == "places":
            print(f"  subscriptions taken {sum(r.get('taken', 0) for r in hostile_results)}")
        print(f"  load                {open('/proc/loadavg').read().strip()}")
    finally:
        for p in reversed(processes):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build/default"))
    parser.add_argument("--case", choices=sorted(CASES), default="memory")
    parser.add_argument("--members", type=int, default=0, help="hostile members instead of the case's own number")
    parser.add_argument("--connections", type=int, default=0, help="connections per hostile member instead of the case's own number")
    parser.add_argument("--cheap", action="store_true", help="flood: pipeline \"status\" instead of \"logs:\"")
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--requests", type=int, default=1024)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 120 or not 1 <= args.requests <= 100_000 or not 0 <= args.members <= 512 \
            or not 0 <= args.connections <= 64:
        parser.error("out of range")
    if os.geteuid() != 0:
        parser.error("run as root (it makes a network namespace, a TUN device and member processes)")
    args.build_dir = os.path.abspath(args.build_dir)
    if args.inside:
        return inside(args)
    ns = f"veltrune-flood-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside",
                               "--case", args.case, "--members", str(args.members),
                               "--connections", str(args.connections)] + (["--cheap"] if args.cheap else []) + [
                               "--build-dir", args.build_dir, "--seconds", str(args.seconds),
                               "--requests", str(args.requests)]).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns])


if __name__ == "__main__":
    sys.exit(main())

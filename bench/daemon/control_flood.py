#!/usr/bin/env python3
"""What members of the daemon's group can make packetmoor hold through its control socket.

Four members (distinct users, 8 connections each) pipeline "logs:" provider messages without
reading a reply, once the log holds a long node name, so that every reply is about 54 KB. The
daemon's resident memory (VmRSS) is sampled before, during (the peak) and after every hostile
connection closed. Meanwhile root asks for "status" every 100 ms, and at the end a fifth member
asks too: how long they wait and whether they are answered.

The log gets its long lines the way a member could make them: a profile whose node name is 250
characters, started against a test relay that refuses every handshake, so the client logs
"<node name>拒绝了握手，正在重试" at each retry.

Everything runs in a network namespace this script makes (loopback only): the test relay and
packetmoor (with its TUN device and `--group users`); the members are child processes with
their own user ids and the group. Every wait has a limit.

Usage (as root): control_flood.py [--build-dir DIR] [--seconds N] [--requests N]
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

MEMBERS = 4
CONNECTIONS = 8
FIRST_UID = 61001
GROUP = "users"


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


def receive(s):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data
    (length,) = struct.unpack(">I", exactly(4))
    return json.loads(exactly(length))


def call(path, method, params=None, timeout=5.0):
    """One request on a new connection; (reply or None, seconds)."""
    began = time.monotonic()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            request = {"id": 1, "method": method}
            if params is not None:
                request["params"] = params
            s.sendall(frame(request))
            reply = receive(s)
    except (OSError, ConnectionError, ValueError):
        reply = None
    return reply, time.monotonic() - began


def logs_request(i):
    return frame({"id": i, "method": "message", "params": {"data": base64.b64encode(b"logs:0").decode()}})


def as_member(uid, gid):
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def attacker(path, uid, gid, requests, go, go_away):
    """A member's process: once `go` (a pipe) ends, CONNECTIONS connections, each pipelining
    `requests` "logs:0" until the daemon stops taking them (a send that waits a second), never
    reading; they stay open until `go_away` ends too."""
    as_member(uid, gid)
    os.read(go, 1)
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

    threads = [threading.Thread(target=flood) for _ in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    os.read(go_away, 1)
    for s in held:
        s.close()
    os._exit(0)


def fork_member_status(path, uid, gid):
    """A child with the fifth member's credentials that asks for "status" once the pipe it is given
    is closed; the result is read with member_status()."""
    go_r, go_w = os.pipe()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.close(go_w)
        as_member(uid, gid)
        os.read(go_r, 1)
        reply, seconds = call(path, "status")
        os.write(w, json.dumps({"reply": reply, "seconds": seconds}).encode())
        os._exit(0)
    os.close(w)
    os.close(go_r)
    return pid, go_w, r


def member_status(child):
    """(answered, seconds, text) of the fifth member's "status"."""
    pid, go_w, r = child
    os.close(go_w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    result = json.loads(data or b"{}")
    reply = result.get("reply")
    ok = bool(reply and reply.get("ok"))
    text = "answered" if ok else (reply["error"]["message"] if reply else "no answer")
    return ok, result.get("seconds", 0.0), text


def inside(args):
    import grp
    gid = grp.getgrnam(GROUP).gr_gid
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="veltrune-control-flood-")
    os.chmod(work, 0o711)
    processes = []
    try:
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
            reply, _ = call(path, "message", {"data": base64.b64encode(b"logs:0").decode()})
            reply_size = len(json.dumps(reply)) if reply else 0
            if reply_size > 50_000:
                break
            time.sleep(0.2)
        if reply_size <= 50_000:
            raise RuntimeError(f"the log did not fill (reply of {reply_size} bytes)")
        time.sleep(1)

        before = rss_kib(daemon.pid)
        cpu_before = cpu_seconds(daemon.pid)
        samples = []
        root_waits = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(daemon.pid))
                time.sleep(0.02)

        def poll_root():
            while not stop.is_set():
                reply, seconds = call(path, "status")
                root_waits.append(seconds if reply and reply.get("ok") else None)
                time.sleep(0.1)

        # Every child is made before any thread of this process starts, the fifth member first, so
        # that it holds no end of the members' pipes.
        fifth_child = fork_member_status(path, FIRST_UID + MEMBERS, gid)
        go_r, go_w = os.pipe()
        go_away_r, go_away_w = os.pipe()
        children = []
        for m in range(MEMBERS):
            pid = os.fork()
            if pid == 0:
                for fd in (go_w, go_away_w, fifth_child[1], fifth_child[2]):
                    os.close(fd)
                attacker(path, FIRST_UID + m, gid, args.requests, go_r, go_away_r)
            children.append(pid)
        os.close(go_r)
        os.close(go_away_r)
        sampler = threading.Thread(target=sample)
        poller = threading.Thread(target=poll_root)
        sampler.start()
        poller.start()
        os.close(go_w)  # the members begin
        time.sleep(args.seconds)
        fifth = member_status(fifth_child)
        os.close(go_away_w)  # the members close their connections
        for pid in children:
            os.waitpid(pid, 0)
        stop.set()
        sampler.join()
        poller.join()
        cpu = cpu_seconds(daemon.pid) - cpu_before
        time.sleep(3)
        after = rss_kib(daemon.pid)

        answered = [w for w in root_waits if w is not None]
        print(f"packetmoor, {MEMBERS} members x {CONNECTIONS} connections pipelining \"logs:\" "
              f"(replies of {reply_size / 1000:.0f} KB, up to {args.requests} requests each), {args.seconds} s:")
        print(f"  RSS before          {before / 1024:8.1f} MiB")
        print(f"  RSS peak            {max(samples) / 1024:8.1f} MiB")
        print(f"  RSS 3 s after       {after / 1024:8.1f} MiB")
        answered.sort()
        median = answered[len(answered) // 2] * 1000 if answered else 0
        p95 = answered[int(len(answered) * 0.95)] * 1000 if answered else 0
        print(f"  root status         {len(answered)} of {len(root_waits)} answered, "
              f"median {median:.1f} ms, p95 {p95:.1f} ms, slowest {max(answered) * 1000 if answered else 0:.1f} ms")
        print(f"  packetmoor CPU      {cpu:.2f} s")
        print(f"  fifth member status {fifth[2]} in {fifth[1] * 1000:.1f} ms")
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
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--requests", type=int, default=1024)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 120 or not 1 <= args.requests <= 100_000:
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
                               "--build-dir", args.build_dir, "--seconds", str(args.seconds),
                               "--requests", str(args.requests)]).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns])


if __name__ == "__main__":
    sys.exit(main())

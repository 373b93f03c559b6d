# Asks the daemon on the control socket ARGV[1] for its status, as the program's control client
# does (a 4-byte big-endian length, then JSON). Exit 0: answered; 3: could not connect; 4: refused.
import json
import socket
import struct
import sys

peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
peer.settimeout(30)
try:
    peer.connect(sys.argv[1])
except OSError as error:
    print("cannot connect:", error.strerror)
    sys.exit(3)
body = json.dumps({"id": 1, "method": "status"}).encode()
peer.sendall(struct.pack(">I", len(body)) + body)


def read(count):
    data = b""
    while len(data) < count:
        chunk = peer.recv(count - len(data))
        if not chunk:
            print("closed without a reply")
            sys.exit(4)
        data += chunk
    return data


(length,) = struct.unpack(">I", read(4))
reply = json.loads(read(length))
print(json.dumps(reply))
sys.exit(0 if reply.get("ok") else 4)

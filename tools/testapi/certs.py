"""A throw-away certificate authority and a server certificate for 127.0.0.1, ::1 and localhost.

Everything is made with the `openssl` command in a private (0700) directory; only the CA's
certificate leaves it, copied to where the caller asks. The CA key never leaves the directory,
which is removed when the server exits.
"""

import os
import shutil
import subprocess
import tempfile

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
"""


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl " + args[0] + " failed: " + result.stderr.strip())


class TestCertificates:
    """Holds the paths of a fresh CA and server certificate until `close()`."""

    def __init__(self, ca_out):
        self.workdir = tempfile.mkdtemp(prefix="veltrune-testapi-")
        os.chmod(self.workdir, 0o700)
        wd = self.workdir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
                 "-subj", "/CN=Veltrune Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=wd)
        _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=localhost", cwd=wd)
        with open(os.path.join(wd, "server.ext"), "w") as f:
            f.write(_SERVER_EXTENSIONS)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-sha256", "-extfile", "server.ext",
                 "-out", "server.pem", cwd=wd)
        self.cert_file = os.path.join(wd, "server.pem")
        self.key_file = os.path.join(wd, "server.key")
        self.ca_file = os.path.abspath(ca_out)
        # Written beside the target and renamed, so a reader never sees half a file.
        tmp = self.ca_file + ".tmp"
        shutil.copyfile(os.path.join(wd, "ca.pem"), tmp)
        os.chmod(tmp, 0o644)
        os.replace(tmp, self.ca_file)

    def close(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

"""A throw-away certificate authority and one server certificate it signs, for
the names and addresses a test's TLS server answers for.

    paths = make(directory, names=["*.chaos.test"], addresses=["127.0.0.1", "::1"])
    paths.ca, paths.cert, paths.key
"""
import os
import subprocess
from types import SimpleNamespace


def make(directory, names=("localhost",), addresses=("127.0.0.1",)):
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True)
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "2", "-subj", "/CN=throw-away CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server-key.pem", "-out", "server.csr", "-subj", "/CN=%s" % (list(names) or ["server"])[0])
    alt = ["DNS:%s" % n for n in names] + ["IP:%s" % a for a in addresses]
    with open(os.path.join(directory, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=%s\n" % ",".join(alt))
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return SimpleNamespace(ca=os.path.join(directory, "ca.pem"), cert=os.path.join(directory, "server.pem"),
                           key=os.path.join(directory, "server-key.pem"))

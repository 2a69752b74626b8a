"""The Debian package and the manual page: what cpack builds from the build
directory, unpacked into a throw-away root and run from there."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from test_cli import usage
from test_hardening import hardening_faults, readelf

BUILD_DIR = os.environ.get("QR_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
MANPAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "queue-reader.1")


def groff_warnings(page_source):
    """What groff says about a manual page beyond rendering it, with every warning on."""
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page_source,
                          capture_output=True)
    return proc.returncode, proc.stderr.decode(errors="replace")


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        with open(MANPAGE, "rb") as f:
            self.assertEqual(groff_warnings(f.read()), (0, ""))

    def test_groff_reports_a_fault(self):
        # The check above is only worth anything if groff -ww speaks up.
        self.assertNotEqual(groff_warnings(b".TH X 1\n.SH NAME\n\\*[nosuchstring]x\n")[1], "")


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="queue-reader-package-")
        out = os.path.join(cls.tmp, "out")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                        "-B", out], check=True, capture_output=True)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_control_fields(self):
        # Depends comes from dpkg-shlibdeps: the C library and OpenSSL, the C++
        # runtime being linked in.
        depends = {re.match(r"[\w.+-]+", d.strip())[0] for d in self.field("Depends").split(",")}
        self.assertEqual(depends, {"libc6", "libssl3"})
        self.assertEqual(self.field("Package"), "queue-reader")
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(self.field("Architecture"), arch)

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True,
                                 text=True).stdout
        files = {line.split()[-1]: line.split()[:2] for line in listing.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, {
            "./usr/bin/queue-reader": ["-rwxr-xr-x", "root/root"],
            "./usr/share/man/man1/queue-reader.1.gz": ["-rw-r--r--", "root/root"],
            "./usr/share/doc/queue-reader/copyright": ["-rw-r--r--", "root/root"],
            "./usr/share/doc/queue-reader/changelog.gz": ["-rw-r--r--", "root/root"],
        })

    def test_lintian_finds_no_error(self):
        # Its status is not 0 either when it could not check the package.
        proc = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True,
                              text=True, timeout=300)
        errors = [line for line in proc.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((proc.returncode, errors), (0, []), proc.stdout + proc.stderr)

    def test_changelog_names_the_packaged_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/queue-reader/changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertEqual(first.split()[:2], ["queue-reader", f"({self.field('Version')})"])

    def test_packaged_program_runs(self):
        binary = os.path.join(self.root, "usr", "bin", "queue-reader")
        proc = subprocess.run([binary, "-help"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (2, b"", usage(binary)))

    def test_packaged_program_is_stripped_and_hardened(self):
        binary = os.path.join(self.root, "usr", "bin", "queue-reader")
        self.assertNotIn(".debug_info", readelf(binary, "-S"))
        self.assertEqual(hardening_faults(binary), [])

    def test_packaged_man_page(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/queue-reader.1.gz")) as packed, \
                open(MANPAGE, "rb") as source:
            self.assertEqual(packed.read(), source.read())


if __name__ == "__main__":
    unittest.main()

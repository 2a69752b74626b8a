"""The binary is built hardened, as readelf sees it: PIE, full RELRO, stack
canaries, checked libc calls, -O2."""
import os
import re
import subprocess
import unittest

from common import BINARY


def readelf(path, *args):
    return subprocess.run(["readelf", "-W", *args, path], check=True,
                          capture_output=True, text=True).stdout


def hardening_faults(path):
    """What the binary at `path` lacks of PIE, full RELRO and stack canaries."""
    header, segments = readelf(path, "-h"), readelf(path, "-l")
    dynamic, symbols = readelf(path, "-d"), readelf(path, "--dyn-syms")
    faults = []
    if not re.search(r"Type:\s+DYN\b", header) or not re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic):
        faults.append("not a position-independent executable")
    if "GNU_RELRO" not in segments:
        faults.append("no RELRO segment")
    if not re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic):
        faults.append("no BIND_NOW: RELRO only partial")
    if "__stack_chk_fail" not in symbols:
        faults.append("no stack protector (__stack_chk_fail not called)")
    return faults


class Hardening(unittest.TestCase):
    def test_pie_full_relro_stack_protector(self):
        self.assertEqual(hardening_faults(BINARY), [])

    def test_fortified_and_optimised(self):
        # The build that is shipped; Debug builds go without _FORTIFY_SOURCE,
        # which needs optimisation, and only this one keeps debug information.
        if os.environ.get("QR_BUILD_TYPE") != "RelWithDebInfo":
            self.skipTest("not a RelWithDebInfo build")
        # Fortified calls show as __*_chk imports, or, where the compiler proved
        # every size safe, as glibc's inlined wrappers (bits/poll2.h and the
        # like) in the debug line table.
        checked = re.search(r"__\w+_chk@", readelf(BINARY, "--dyn-syms"))
        wrappers = re.search(r"\b(?:poll2|socket2|stdio2|wchar2|fcntl2|string_fortified)\.h\b",
                             readelf(BINARY, "--string-dump=.debug_line_str"))
        self.assertTrue(checked or wrappers, "no sign of _FORTIFY_SOURCE")

        # Every unit of the program's own sources was compiled with -O2.
        own, producer = 0, ""
        for line in readelf(BINARY, "--debug-dump=info", "--dwarf-depth=1").splitlines():
            attribute = re.search(r"(DW_AT_producer|DW_AT_name)\s*:.*?: (.*)", line)
            if not attribute:
                continue
            if attribute[1] == "DW_AT_producer":
                producer = attribute[2]
            elif "/src/" in (name := attribute[2]):
                own += 1
                with self.subTest(unit=name):
                    self.assertIn(" -O2", producer)
                    self.assertIn(" -fstack-protector-strong", producer)
        self.assertGreater(own, 0, "no debug information for the program's own sources")


if __name__ == "__main__":
    unittest.main()

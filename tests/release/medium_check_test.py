#!/usr/bin/env python3
"""Tables for the pure parts of tools/medium_check.py: names, case clashes, sizes, program headers."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import medium_check as mc  # noqa: E402


def pe(machine, e_lfanew=0x80):
    head = bytearray(max(0x200, e_lfanew + 0x100))
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, e_lfanew)
    head[e_lfanew:e_lfanew + 4] = b"PE\0\0"
    struct.pack_into("<H", head, e_lfanew + 4, machine)
    return bytes(head)


class Names(unittest.TestCase):
    def test_table(self):
        # name, words of the reason (None: Windows reads it as it is)
        cases = [
            ("readme.txt", None),
            ("説明書.txt", None),
            ("Read Me Before Installing.txt", None),
            ("CONSOLE.txt", None),
            ("com0.txt", None),
            ("lpt10", None),
            ("x" * 103, None),
            ("a:b.txt", "character :"),
            ("what?.txt", "character ?"),
            ('<>"|*.txt', 'characters " * < > |'),
            ("back\\slash", "character \\"),
            ("tab\there", "character 0x09"),
            ("trailing.", "dot or space at the end"),
            ("trailing ", "dot or space at the end"),
            ("con", "CON is a reserved device name"),
            ("con.txt", "CON is a reserved device name"),
            ("Prn.tar.gz", "PRN is a reserved device name"),
            ("AUX", "AUX is a reserved device name"),
            ("nul.", "dot or space at the end"),
            ("NUL.x", "NUL is a reserved device name"),
            ("COM1.log", "COM1 is a reserved device name"),
            ("com9", "COM9 is a reserved device name"),
            ("LPT1.txt", "LPT1 is a reserved device name"),
            ("lpt9.dat", "LPT9 is a reserved device name"),
            ("con .txt", "CON is a reserved device name"),
            ("x" * 104, "longer than 103 characters"),
            ("bad\udcff.txt", "not UTF-8"),
        ]
        for name, words in cases:
            with self.subTest(name=name):
                problem = mc.name_problem(name)
                if words is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIsNotNone(problem)
                    self.assertIn(words, problem)

    def test_case_clashes(self):
        self.assertEqual(mc.case_clashes(["readme.txt", "README.TXT", "other"]), [["README.TXT", "readme.txt"]])
        self.assertEqual(mc.case_clashes(["Ä.txt", "ä.txt"]), [["Ä.txt", "ä.txt"]])
        self.assertEqual(mc.case_clashes(["a", "b", "setup.exe"]), [])


class Sizes(unittest.TestCase):
    def test_table(self):
        cd, dvd = 700 * 1024 * 1024, 4700372992
        cases = [
            (0, None),
            (cd, None),
            (cd + 1, "will not fit on a CD (700 MiB"),
            (dvd, "it needs a DVD"),
            (dvd + 1, "nor on a single-layer DVD (4.7 GB"),
            (int(4.6 * 1024 ** 3), "nor on a single-layer DVD"),   # 4.6 GiB is 4.94 GB
            (5 * 1024 ** 3, "dual-layer"),
        ]
        for size, words in cases:
            with self.subTest(size=size):
                warning = mc.fit_warning(size)
                if words is None:
                    self.assertIsNone(warning)
                else:
                    self.assertIn(words, warning)
                    self.assertIn(str(size), warning)


class Programs(unittest.TestCase):
    def test_table(self):
        cases = [
            ("i386", pe(0x014C), None),
            ("amd64", pe(0x8664), None),
            ("pe_header_far_in", pe(0x014C, 0x400), None),
            ("arm64", pe(0xAA64), "machine 0xAA64"),
            ("text", b"#!/usr/bin/env python3\n" * 20, "no MZ header"),
            ("empty", b"", "no MZ header"),
            ("mz_only", b"MZ" + bytes(0x100), "without a PE header"),
            ("pe_offset_beyond", b"MZ" + bytes(0x3A) + struct.pack("<I", 0x7FFFFFFF), "without a PE header"),
        ]
        for name, head, words in cases:
            with self.subTest(name=name):
                problem = mc.windows_program_problem(head[:4096])
                if words is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(words, problem)


if __name__ == "__main__":
    unittest.main()

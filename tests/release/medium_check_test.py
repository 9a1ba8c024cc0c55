#!/usr/bin/env python3
"""Tables for the pure parts of tools/medium_check.py: names, paths, case clashes, sizes, program
headers, the printing of names."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import medium_check as mc  # noqa: E402


def pe(machine, e_lfanew=0x80, characteristics=0x0102):
    head = bytearray(max(0x200, e_lfanew + 0x100))
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, e_lfanew)
    head[e_lfanew:e_lfanew + 4] = b"PE\0\0"
    struct.pack_into("<H", head, e_lfanew + 4, machine)
    struct.pack_into("<H", head, e_lfanew + 22, characteristics)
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
            ("x" * 104, "104 UTF-16 characters, longer than 103"),
            ("bad\udcff.txt", "not UTF-8"),
            ("notes;v2.txt", "Joliet cannot hold the character ;"),
            ("a\U0001F600.txt", "Joliet holds only UCS-2: \U0001F600 (U+1F600)"),
            ("\U00020000.txt", "U+20000"),
            ("\uFFFF\u00DF\u0100\u4E00.txt", None),   # the top of the BMP is UCS-2 still
            # Joliet counts UTF-16 units: 52 characters outside the BMP are 104 of them.
            ("\U0001F600" * 52, "104 UTF-16 characters, longer than 103"),
            ("\U0001F600" * 51 + "x", "103"),
        ]
        for name, words in cases:
            with self.subTest(name=name):
                problems = mc.name_problems(name)
                if words is None:
                    self.assertEqual(problems, [])
                elif words == "103":   # 103 units: only the plane is refused, not the length
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn("UCS-2", problems[0])
                else:
                    self.assertTrue(any(words in p for p in problems), problems)

    def test_every_problem_is_named(self):
        problems = mc.name_problems("con.a;\U0001F600.")
        self.assertEqual(len(problems), 4, problems)

    def test_paths(self):
        # parts below the root, bytes as xorriso counts them, left out of Joliet
        d50, f50 = "d" * 50, "f" * 50 + ".txt"
        cases = [
            (["Tarnwick", "SETUP.EXE"], 37, False),
            (["Tarnwick", "deep", d50, "e", f50], 240, False),      # the longest path kept
            (["Tarnwick", "deep", d50, "ee", f50], 242, True),
            (["Tarnwick", "d" * 50, "f" * 56 + ".txt"], 240, False),
            (["Tarnwick", "d" * 50, "f" * 57 + ".txt"], 242, True),
            # UTF-16 units, not code points: 10 characters beyond the BMP are 20 units.
            (["Tarnwick", "d" * 50, "\U0001F600" * 10 + "f" * 37 + ".txt"], 242, True),
            (["Tarnwick", "\u00DF" * 50, "f" * 56 + ".txt"], 240, False),
        ]
        for parts, used, left_out in cases:
            with self.subTest(parts=parts):
                self.assertEqual(mc.joliet_path_bytes(parts), used)
                problem = mc.path_problem(parts)
                if left_out:
                    self.assertIn("at most 240 bytes", problem)
                    self.assertIn("\\" + "\\".join(parts), problem)
                else:
                    self.assertIsNone(problem)

    def test_shown(self):
        cases = [
            ("plain.txt", "plain.txt"),
            ("tab\there", "tab\\x09here"),
            ("new\nline\r", "new\\x0Aline\\x0D"),
            ("del\x7f c1\x85", "del\\x7F c1\\x85"),
            ("bad\udcff", "bad\\xFF"),
            ("line\u2028sep", "line\\u2028sep"),
            ("説明書 ß", "説明書 ß"),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(mc.shown(name), expected)

    def test_case_clashes(self):
        self.assertEqual(mc.case_clashes(["readme.txt", "README.TXT", "other"]), [["README.TXT", "readme.txt"]])
        self.assertEqual(mc.case_clashes(["Ä.txt", "ä.txt"]), [["Ä.txt", "ä.txt"]])
        # Windows capitalises each character on its own; it does not fold ß to SS.
        self.assertEqual(mc.case_clashes(["Straße.txt", "STRASSE.txt", "strasse.txt"]), [["STRASSE.txt", "strasse.txt"]])
        self.assertEqual(mc.case_clashes(["Straße.txt", "STRAßE.txt"]), [["STRAßE.txt", "Straße.txt"]])
        self.assertEqual(mc.case_clashes(["ﬁle", "FILE"]), [])   # a ligature has no one-character capital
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
            ("dll", pe(0x014C, characteristics=0x2102), "it is a DLL"),
            ("not_executable", pe(0x014C, characteristics=0x0100), "does not mark it as an executable"),
            ("amd64_program", pe(0x8664, characteristics=0x0022), None),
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

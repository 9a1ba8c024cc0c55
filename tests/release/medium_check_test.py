#!/usr/bin/env python3
"""Tables for the pure parts of tools/medium_check.py and tools/pe_reader.py: names, paths, case
clashes, sizes, programs Windows can start, the printing of names; and the copy of a folder that
changes while it is copied."""
import os
import shutil
import struct
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import medium_check as mc  # noqa: E402
import pe_reader  # noqa: E402

SECTIONS = ((0x400, 0x1800), (0x1C00, 0x200), (0, 0), (0x1E00, 0x400))   # raw data: offset, size


def pe(machine=0x014C, e_lfanew=0x80, characteristics=0x0102, subsystem=2, sections=SECTIONS,
       headers=0x400, length=None, extra=0):
    """A program's bytes as a linker lays them out: MZ, PE and optional headers, the section table,
    each section's raw data (zeros), then extra bytes (a signature, a maker's payload); cut to
    length bytes when given."""
    plus = machine == 0x8664   # PE32+ for AMD64
    optional_size = 240 if plus else 224
    table = e_lfanew + 24 + optional_size
    end = max([headers] + [at + size for at, size in sections])
    data = bytearray(end + extra)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, e_lfanew)
    data[e_lfanew:e_lfanew + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", data, e_lfanew + 4, machine, len(sections), 0, 0, 0, optional_size, characteristics)
    o = e_lfanew + 24
    struct.pack_into("<H", data, o, 0x20B if plus else 0x10B)
    struct.pack_into("<II", data, o + 32, 0x1000, 0x200)              # section and file alignment
    struct.pack_into("<II", data, o + 56, 0x1000 * (len(sections) + 1), headers)   # image, headers
    struct.pack_into("<H", data, o + 68, subsystem)
    struct.pack_into("<I", data, o + (108 if plus else 92), 16)       # data directories
    for i, (at, size) in enumerate(sections):
        struct.pack_into("<8sIIII", data, table + 40 * i, b".s%d" % i, 0x1000, 0x1000 * (i + 1), size, at)
    return bytes(data if length is None else data[:length])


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
            # Windows reads the superscripts of Latin-1 as digits in port names.
            ("COM\u00B9.txt", "COM\u00B9 is a reserved device name"),
            ("com\u00B2", "COM\u00B2 is a reserved device name"),
            ("LPT\u00B3.log", "LPT\u00B3 is a reserved device name"),
            ("lpt\u00B9", "LPT\u00B9 is a reserved device name"),
            ("COM\u2074.txt", None),   # a superscript 4 is no digit to Windows
            ("COM\u00B9\u00B2", None),
            ("CONIN$", "CONIN$ is a reserved device name"),
            ("conout$.txt", "CONOUT$ is a reserved device name"),
            ("CONIN", None),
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
        ends = 0x1E00 + 0x400   # where the raw data of the last section ends
        cases = [
            ("i386", pe(), None),
            ("amd64", pe(0x8664), None),
            ("amd64_console", pe(0x8664, characteristics=0x0022, subsystem=3), None),
            ("pe_header_far_in", pe(e_lfanew=0x300), None),
            ("signed_or_with_a_payload", pe(extra=5000), None),
            ("ends_with_its_last_section", pe(length=ends), None),
            ("one_byte_short", pe(length=ends - 1), "cut short: %d bytes, but" % (ends - 1)),
            ("cut_at_5000_headers_intact", pe(length=5000), "cut short: 5000 bytes, but its headers and the raw data of its sections end at %d" % ends),
            ("cut_inside_the_headers", pe(sections=(), length=0x300), "cut short: 768 bytes"),
            ("arm64", pe(0xAA64), "machine 0xAA64 (ARM64), not for i386 or AMD64"),
            ("unknown_machine", pe(0x1234), "machine 0x1234, not for"),
            ("dll", pe(characteristics=0x2102), "it is a DLL"),
            ("not_executable", pe(characteristics=0x0100), "does not mark it as an executable"),
            ("efi_application", pe(0x8664, subsystem=10), "its subsystem is 10 (EFI APPLICATION), not Windows GUI (2) or console (3)"),
            ("native_driver", pe(subsystem=1), "its subsystem is 1 (NATIVE)"),
            ("no_subsystem", pe(subsystem=0), "its subsystem is 0"),
            ("text", b"#!/usr/bin/env python3\n" * 20, "no MZ header"),
            ("empty", b"", "no MZ header"),
            ("mz_only", b"MZ" + bytes(0x100), "without a readable PE header"),
            ("pe_offset_beyond", b"MZ" + bytes(0x3A) + struct.pack("<I", 0x7FFFFFFF), "without a readable PE header"),
        ]
        for name, data, words in cases:
            with self.subTest(name=name):
                problem = pe_reader.program_problem(data)
                if words is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIsNotNone(problem)
                    self.assertIn(words, problem)


class Copy(unittest.TestCase):
    """stage: the folder is surveyed, copied, and the copy surveyed again; what changed between
    the two is named, and nothing is staged."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.source = os.path.join(self.work, "installer")
        os.makedirs(os.path.join(self.source, "data"))
        with open(os.path.join(self.source, "SETUP.EXE"), "wb") as f:
            f.write(pe())
        for name in ("data/a.bin", "data/b.bin", "readme.txt"):
            with open(os.path.join(self.source, name), "w") as f:
                f.write("kept\n")

    def stage_while(self, change):
        """stage, with change() done after the survey and before the copy; (status, lines)."""
        copy_tree = mc.copy_tree

        def changing_copy(*args):
            change()
            return copy_tree(*args)

        lines = []
        with mock.patch.object(mc, "copy_tree", changing_copy), \
                mock.patch("builtins.print", lambda *a, **k: lines.append(" ".join(map(str, a)))):
            status = mc.stage(self.source, os.path.join(self.work, "medium"), 0)
        return status, lines

    def path(self, name):
        return os.path.join(self.source, name)

    def test_changes_while_copied(self):
        def grow():
            with open(self.path("data/b.bin"), "a") as f:
                f.write("more\n")

        def cut_setup():
            os.truncate(self.path("SETUP.EXE"), 5000)

        cases = [
            ("unchanged", lambda: None, 0, []),
            ("grows", grow, 3, ["copy: %s/data/b.bin: changed while the folder was copied (5 bytes, then 10)"]),
            ("goes_away", lambda: os.remove(self.path("readme.txt")), 3,
             ["copy: %s/readme.txt: went away while the folder was copied"]),
            ("appears", lambda: open(self.path("data/new.txt"), "w").close(), 3,
             ["copy: %s/data/new.txt: appeared while the folder was copied"]),
            ("setup_exe_cut", cut_setup, 3, ["copy: %s/SETUP.EXE: changed while the folder was copied",
                                             "copy: %s/SETUP.EXE: SETUP.EXE must be a Windows program"]),
        ]
        for name, change, status, words in cases:
            with self.subTest(name=name):
                self.setUp()
                got, lines = self.stage_while(change)
                self.assertEqual(got, status, lines)
                for w in words:
                    self.assertTrue(any(line.startswith(w % self.source) for line in lines), (w, lines))
                if status == 0:
                    self.assertEqual(lines, ["staged 4 %d" % (len(pe()) + 15)])


if __name__ == "__main__":
    unittest.main()

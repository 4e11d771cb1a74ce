#!/usr/bin/env python3
"""soak_run.py's reading of winedbg's answer: the host's threads alone, and
its modules' unnamed frames resolved through addr2line (a stand-in here that
answers from a table) at the module's own image base."""

import os
import stat
import struct
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_run  # noqa: E402

IMAGE_BASE = 0x6EAC0000

WINEDBG = textwrap.dedent("""\
    Wine-dbg>
    Backtracing for thread 0024 in process 0020 (Z:\\soak_host.exe):
    Backtrace:
    =>0 0x7bc0c51c in ntdll (+0xc51c) (0x0068fb18)
      1 0x6eac1d1d in corvel (+0x1d1d) (0x00000000)
      2 0x6eacf1a3 in corvel (+0xf1a3) (0x024fd840)
      3 0x00401969 in soak_host (+0x1969) (0x0068fb58)

    Backtracing for thread 003c in process 0038 (C:\\windows\\system32\\services.exe):
    Backtrace:
    =>0 0x7bc0c51c in ntdll (+0xc51c) (0x0068fd88)
      1 0x6eac1d1d in corvel (+0x1d1d) (0x00000000)

    Backtracing for thread 00c8 in process 0020 (Z:\\soak_host.exe):
    Backtrace:
    =>0 0x7bc0ba5c in ntdll (+0xba5c) (0x015ffed8)
    Wine-dbg>
    """)

# What the stand-in addr2line answers, by address; a mangled name comes
# without its leading underscore, as i686 mingw's does.
ANSWERS = {
    IMAGE_BASE + 0x1D1D: [("pthread_cond_wait", "../../src/platform/win32/thread_runtime_win32.cc:341")],
    IMAGE_BASE + 0xF1A3: [("ZN6corvel16InternetExchange5AwaitEv", "../../src/http/internet_exchange.cc:314"),
                          ("SendWaiting", "../../src/http/internet_exchange.cc:349")],
}


def write_tool(path, body):
    with open(path, "w") as f:
        f.write("#!%s\n%s" % (sys.executable, body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def write_pe(path, base):
    header = bytearray(0x200)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x80)
    header[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", header, 0x80 + 24, 0x10B)
    struct.pack_into("<I", header, 0x80 + 24 + 28, base)
    with open(path, "wb") as f:
        f.write(header)


class StacksTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.addr2line = os.path.join(self.dir.name, "fake-addr2line")
        write_tool(self.addr2line, textwrap.dedent("""\
            import sys
            answers = %r
            for arg in sys.argv[1:]:
                if arg.startswith("0x"):
                    print("0x%%08x" %% int(arg, 16))
                    for name, place in answers.get(int(arg, 16), [("??", "??:0")]):
                        print(name)
                        print(place)
            """ % ANSWERS))
        write_tool(os.path.join(self.dir.name, "fake-c++filt"), textwrap.dedent("""\
            import sys
            for line in sys.stdin:
                line = line.strip()
                print("corvel::InternetExchange::Await()" if line == "__ZN6corvel16InternetExchange5AwaitEv"
                      else line)
            """))
        self.dll = os.path.join(self.dir.name, "Corvel.dll")
        write_pe(self.dll, IMAGE_BASE)

    def test_only_the_hosts_threads_with_their_frames_resolved(self):
        text = soak_run.stacks(WINEDBG, 0x20, self.addr2line, {"corvel": self.dll})
        self.assertIn("thread 0024 in process 0020", text)
        self.assertIn("thread 00c8 in process 0020", text)
        self.assertNotIn("services.exe", text)
        self.assertIn("1 0x6eac1d1d in corvel: pthread_cond_wait "
                      "src/platform/win32/thread_runtime_win32.cc:341", text)
        self.assertIn("2 0x6eacf1a3 in corvel: corvel::InternetExchange::Await() "
                      "src/http/internet_exchange.cc:314 <- SendWaiting "
                      "src/http/internet_exchange.cc:349", text)
        # A module without symbols given stays as winedbg wrote it.
        self.assertIn("3 0x00401969 in soak_host (+0x1969) (0x0068fb58)", text)

    def test_another_process_gives_nothing(self):
        self.assertEqual(soak_run.stacks(WINEDBG, 0x44, self.addr2line, {"corvel": self.dll}).strip(), "")

    def test_image_base_from_the_optional_header(self):
        self.assertEqual(soak_run.image_base(self.dll), IMAGE_BASE)


if __name__ == "__main__":
    unittest.main()

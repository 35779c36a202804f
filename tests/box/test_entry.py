#!/usr/bin/python3
"""kxb's entry in the test box: start-up lines, options, the update result and
the version keys reconciled with the version files."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import (CONF, DELTA, SYS_VERSION, ZUP, Kxb, journal, log_lines,  # noqa: E402
                           messages, remove, reset_conf, sys_key, wait_for, write)

BANNER = "Start Quelvo KXB version [1.2.6], built on [2019-08-05 11:26:46]"


def run_to_loops(args=("-r",), **kw):
    """Starts kxb, waits for its loops, stops it with SIGINT; the run."""
    k = Kxb(args, **kw)
    running = k.wait_running()
    st = k.stop()
    k.running, k.status = running, st
    return k


class StartUp(unittest.TestCase):
    def setUp(self):
        reset_conf()
        write(ZUP, "V1.0.0\n")
        write(DELTA, "V1.0.0\n")

    def test_lines_in_order_on_stderr_and_through_the_fifo(self):
        k = run_to_loops(("-r", "-v"))
        self.assertTrue(k.running)
        self.assertEqual(k.status, 0)
        expect = [
            BANNER,
            "SVN revision [",
            "config_file: /etc/conf/kxb/config.xml",
            "no sys_version file",
            "update zup version from <<>> to  <<V1.0.0>> ",
            "The Delta version is :V1.0.0",
            "update delta version from <<>> to  <<V1.0.0>> ",
            "Thread pool created with 2 threads!",
            'Successfully created loop "main"!',
            'Successfully created loop "can"!',
        ]
        for name, lines in (("stderr", k.lines()),
                            ("log FIFO", wait_for(lambda: log_lines(k.pid)
                                                  if len(log_lines(k.pid)) >= len(expect)
                                                  else None) or log_lines(k.pid))):
            with self.subTest(name):
                msgs = messages(lines)
                pos = []
                for e in expect:
                    found = [i for i, m in enumerate(msgs) if m.startswith(e)]
                    self.assertTrue(found, "missing %r in %s" % (e, name))
                    pos.append(found[0])
                self.assertEqual(pos, sorted(pos), "out of order in " + name)
                self.assertIn("info: ", lines[pos[0]])
                self.assertIn("debug: ", lines[pos[1]])

    def test_level_and_copy_to_stderr(self):
        # (options, debug lines expected, copy on stderr expected)
        cases = (
            ((), False, False),
            (("-v",), True, False),
            (("-r",), False, True),
            (("--verbose", "x", "--log-stderr", "y"), True, True),
        )
        for args, debug, copy in cases:
            with self.subTest(args=args):
                k = run_to_loops(args)
                self.assertTrue(k.running)
                self.assertEqual(k.status, 0)
                fifo = wait_for(lambda: [l for l in log_lines(k.pid) if "config_file:" in l])
                self.assertTrue(fifo)
                self.assertEqual(any(" debug: " in l for l in log_lines(k.pid)), debug)
                self.assertEqual(BANNER in k.stderr(), copy)


class Options(unittest.TestCase):
    def setUp(self):
        reset_conf()
        write(ZUP, "V1.0.0\n")
        write(DELTA, "V1.0.0\n")

    def test_config_file_and_path(self):
        os.makedirs("/tmp/alt", exist_ok=True)
        sample = open(CONF + "config.xml").read()
        for path in ("/tmp/alt/other.xml", "/tmp/alt/config.xml", "/tmp/confconfig.xml"):
            write(path, sample)
        # (options, the main file named by the config_file line)
        cases = (
            ((), "/etc/conf/kxb/config.xml"),
            (("-p", "/tmp/conf"), "/tmp/confconfig.xml"),
            (("-p", "/tmp/alt/"), "/tmp/alt/config.xml"),
            (("-c", "/tmp/alt/other.xml"), "/tmp/alt/other.xml"),
            (("--config-file", "/tmp/alt/other.xml", "--config-path", "/tmp/x/"),
             "/tmp/alt/other.xml"),
            (("--config-path", "/tmp/alt/"), "/tmp/alt/config.xml"),
        )
        for args, path in cases:
            with self.subTest(args=args):
                k = Kxb(("-r",) + args)
                self.assertTrue(k.wait_line("config_file: "))
                k.wait_running()
                self.assertIn("config_file: " + path, messages(k.lines()))
                self.assertEqual(k.stop(), 0)

    def test_update_result_last_one_wins(self):
        cases = ((), ("-u",), ("-f",), ("-u", "-f"), ("-f", "-u"), ("-u", "-u", "-f"))
        expect = ("3", "0", "1", "1", "0", "1")
        for args, want in zip(cases, expect):
            with self.subTest(args=args):
                reset_conf(sys_keys={"vyk.remote.up": "7"})
                k = run_to_loops(("-r",) + args)
                self.assertEqual(k.status, 0)
                self.assertEqual(sys_key("vyk.remote.up"), want)

    def test_unknown_options_are_logged_and_ignored(self):
        # (options, parser results logged)
        cases = (
            (("-x",), ["63"]),
            (("-x", "-Z", "-v"), ["63", "63"]),
            (("--log-stderr",), ["63"]),     # the long form needs its argument
            (("--no-such-option",), ["63"]),
        )
        for args, results in cases:
            with self.subTest(args=args):
                k = Kxb(("-r",) + args)
                self.assertTrue(k.wait_running())
                got = [m for m in messages(k.lines()) if m.startswith("unknown option")]
                self.assertEqual(got, ["unknown option [%s], ignor..." % r for r in results])
                self.assertIn(BANNER, k.stderr())
                if "-v" in args:
                    self.assertIn(" debug: ", k.stderr())
                self.assertEqual(k.stop(), 0)


class Versions(unittest.TestCase):
    """One row per start: the version files before it, the keys before it, the
    lines it must log (and must not), the keys and files after it."""

    def start(self, zup=None, delta=None, keys=None, sys_version=None):
        reset_conf(sys_keys=keys)
        for path, content in ((ZUP, zup), (DELTA, delta)):
            remove(path)
            if content == "DIR":
                os.makedirs(path)
            elif content is not None:
                write(path, content)
        if sys_version is not None:
            write(SYS_VERSION, sys_version)
        k = run_to_loops(("-r", "-v"))
        self.assertTrue(k.running)
        self.assertEqual(k.status, 0)
        return messages(k.lines())

    def check(self, msgs, want=(), not_want=()):
        for w in want:
            self.assertIn(w, msgs)
        for n in not_want:
            self.assertFalse([m for m in msgs if n in m], "unexpected %r" % n)

    def test_zup_file(self):
        long_line = "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
        cases = (
            ("changed, key missing", "Z-NEW\n", {},
             ["update zup version from <<>> to  <<Z-NEW>> "], [], "Z-NEW"),
            ("changed", "Z2\n", {"ZUPVersionNumber": "Z1"},
             ["update zup version from <<Z1>> to  <<Z2>> "], [], "Z2"),
            ("unchanged", "Z1\n", {"ZUPVersionNumber": "Z1"},
             ["ZUP version is not change,ZUP version is << Z1 >>"], ["update zup"], "Z1"),
            ("no line end", "Z3", {}, ["update zup version from <<>> to  <<Z3>> "], [], "Z3"),
            ("cut at 18", long_line, {},
             ["update zup version from <<>> to  <<ABCDEFGHIJKLMNOPQR>> "], [],
             "ABCDEFGHIJKLMNOPQR"),
            ("missing", None, {"ZUPVersionNumber": "Z1"},
             ["ZUP version file is not exist!!", "update delta version from <<>> to  <<D1>> "],
             ["update zup"], "Z1"),
            ("empty", "", {"ZUPVersionNumber": "Z1"}, ["read zup version file failed!!"],
             ["update zup", "elta version"], "Z1"),
            ("unreadable", "DIR", {"ZUPVersionNumber": "Z1"},
             ["open zup version file failed!!"], ["update zup", "elta version"], "Z1"),
        )
        for name, zup, keys, want, not_want, key in cases:
            with self.subTest(name):
                msgs = self.start(zup=zup, delta="D1\n", keys=keys)
                self.check(msgs, want, not_want)
                self.assertEqual(sys_key("ZUPVersionNumber"), key)
                # the delta file is reconciled unless the ZUP file failed
                skipped = zup in ("", "DIR")
                self.assertEqual(sys_key("DeltaVersionNumber"), None if skipped else "D1")

    def test_delta_file(self):
        cases = (
            ("changed", "D2\n", {"DeltaVersionNumber": "D1"},
             ["The Delta version is :D2", "update delta version from <<D1>> to  <<D2>> "], [],
             "D2"),
            ("unchanged", "D1\n", {"DeltaVersionNumber": "D1"},
             ["delta version is not change,delta version is << D1 >>"], ["update delta"], "D1"),
            ("cut at 18", "0123456789abcdefghijkl\n", {},
             ["update delta version from <<>> to  <<0123456789abcdefgh>> "], [],
             "0123456789abcdefgh"),
            ("missing", None, {"DeltaVersionNumber": "D1"}, ["delta version file is not exist!!"],
             ["update delta"], "D1"),
            ("unreadable", "DIR", {"DeltaVersionNumber": "D1"},
             ["open delta version file failed!!"], ["update delta", "regain"], "D1"),
        )
        for name, delta, keys, want, not_want, key in cases:
            with self.subTest(name):
                msgs = self.start(zup="V1.0.0\n", delta=delta, keys=keys)
                self.check(msgs, want, not_want)
                self.assertEqual(sys_key("DeltaVersionNumber"), key)

    def test_empty_delta_file_is_rebuilt_from_the_installer(self):
        write("/run/testbox.d/installer_version", "D-INST-9\n")
        before = len(journal())
        msgs = self.start(zup="V1.0.0\n", delta="", keys={"DeltaVersionNumber": "D1"})
        self.check(msgs, ["read delta version file failed!!,regain delta version!",
                          "update delta version from <<D1>> to  <<D-INST-9>> "])
        self.assertEqual(sys_key("DeltaVersionNumber"), "D-INST-9")
        with open(DELTA, "rb") as f:
            self.assertEqual(f.read(), b"D-INST-9\n" + b"\0" * 11)
        self.assertIn("installer_linux -v", journal()[before:])
        # the next start finds the line there and changes nothing
        with open(DELTA, "rb") as f:
            rebuilt = f.read().decode("latin-1")
        msgs = self.start(zup="V1.0.0\n", delta=rebuilt, keys={"DeltaVersionNumber": "D-INST-9"})
        self.check(msgs, ["delta version is not change,delta version is << D-INST-9 >>"],
                   ["regain"])

    def test_installer_without_an_answer(self):
        write("/run/testbox.d/fail/installer_linux", "1\n")
        try:
            msgs = self.start(zup="V1.0.0\n", delta="", keys={"DeltaVersionNumber": "D1"})
        finally:
            remove("/run/testbox.d/fail/installer_linux")
        self.check(msgs, ["get popen result error!!"], ["update delta", "The Delta version"])
        self.assertEqual(sys_key("DeltaVersionNumber"), "D1")
        self.assertEqual(os.path.getsize(DELTA), 0)

    def test_system_version_file_is_read_once(self):
        good = ('<config><array name="version"><key name="RootfsVersion">R7</key>'
                '<key name="uImageVersion">U7</key></array></config>')
        only_rootfs = ('<config><array name="version"><key name="RootfsVersion">R7</key>'
                       '</array></config>')
        cases = (
            ("both new", good, {}, ["update rootfs version to : R7",
                                    "update uImage version to : U7"], [], "R7", "U7"),
            ("both unchanged", good, {"RootfsVersionNumber": "R7", "uImageVersionNumber": "U7"},
             [], ["update rootfs", "update uImage"], "R7", "U7"),
            ("one changed", good, {"RootfsVersionNumber": "R7", "uImageVersionNumber": "U6"},
             ["update uImage version to : U7"], ["update rootfs"], "R7", "U7"),
            ("a value missing in the file", only_rootfs, {"uImageVersionNumber": "U6"},
             ["update rootfs version to : R7"], ["update uImage"], "R7", "U6"),
            ("not XML", "<config><array", {"RootfsVersionNumber": "R1"},
             ["parse sys_version file failed"], ["update rootfs"], "R1", None),
            ("none", None, {}, ["no sys_version file"], ["update rootfs"], None, None),
        )
        for name, content, keys, want, not_want, rootfs, uimage in cases:
            with self.subTest(name):
                msgs = self.start(zup="V1.0.0\n", delta="V1.0.0\n", keys=keys,
                                  sys_version=content)
                self.check(msgs, want, not_want)
                self.assertFalse(os.path.lexists(SYS_VERSION), "the one-shot file is still there")
                self.assertEqual(sys_key("RootfsVersionNumber"), rootfs)
                self.assertEqual(sys_key("uImageVersionNumber"), uimage)


if __name__ == "__main__":
    unittest.main(verbosity=2)

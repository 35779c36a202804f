#!/usr/bin/python3
"""Power mode in the running kxb_test: ignition from the gpio-keys peer, the
MCU2 link's network reports, MCU2 wake-ups, remote-control commands and the
end-of-line test from the stand-in proc; the posts of EVENT_APP_POWERMODE,
the countdown stored in the system file, and the log lines."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from power_support import CONF, Box, sys_key, wait_for  # noqa: E402

from entry_support import get_key  # noqa: E402

IGN_OFF = {0: 0}
IGN_ON = {0: 1}


class PowerMode(unittest.TestCase):
    def start(self, keys=IGN_OFF, wait=None):
        # wait: powermode.wait_minutes, or a dict of system keys
        sys_keys = wait if isinstance(wait, dict) else (
            {"powermode.wait_minutes": str(wait)} if wait is not None else None)
        b = Box(keys=keys, sys_keys=sys_keys)
        self.addCleanup(b.close)
        self.assertTrue(b.wait_recv("STARTUP"))
        b.settle()
        return b

    def modes(self, b):
        return [l for l in b.recv(prefix="POWERMODE")]

    def run_steps(self, b, steps):
        for s in steps:
            if s.startswith("ign "):
                v = s.split()[1]
                n = b.recv().count("SW 0 " + v)
                b.keys.switch(0, int(v))
                self.assertTrue(b.wait_recv("SW 0 " + v, times=n + 1))
            else:
                b.cmd(s, "qstub")
            b.settle()

    def test_sequences(self):
        # (name, ignition device, wait_minutes, steps, power modes posted, lines
        #  that must be there, lines that must not, powermode.sleep_cnt after)
        cases = (
            ("ignition off before any network report", IGN_OFF, 0, ["ign 1", "ign 0"],
             ["1"], ["IGN ON, send powermode on"], ["start sleep count"], "-1"),
            ("network sleep with ignition off", IGN_OFF, 0, ["nm 1"], ["1", "0"],
             ["start sleep count after network sleep", "sleep_cnt reaches 0, enter sleep mode.",
              "powermode off after 0 minutes"], [], "-1"),
            ("ignition off with the network asleep", IGN_ON, 0, ["nm 1", "ign 0"], ["1", "0"],
             ["start sleep count after ign off"], ["start sleep count after network sleep"],
             "-1"),
            ("countdown under way", IGN_OFF, 20, ["nm 1"], ["1"],
             ["sleep_cnt not found or not valid. Start new count.",
              "sleep_cnt shutting down in [20] minutes"], [], "240"),
            ("a count continued across a restart", IGN_OFF,
             {"powermode.wait_minutes": "20", "powermode.sleep_cnt": "30"}, ["nm 1"], ["1"],
             [], ["sleep_cnt not found or not valid."], "29"),
            ("ignition on in a countdown", IGN_OFF, 20, ["nm 1", "ign 1"], ["1"],
             ["IGN ON, send powermode on"], [], "-1"),
            ("network awake in a countdown", IGN_OFF, 20, ["nm 1", "nm 2"], ["1"],
             ["network awake now"], [], "-1"),
            ("pre-sleep and interrupt change nothing", IGN_OFF, 0, ["nm 3", "nm 4"], ["1"], [],
             ["start sleep count", "wrong network state."], "-1"),
            ("bad network states", IGN_OFF, 0, ["nm 0", "nm 7", "lark 3"], ["1"],
             ["wrong network state.", "wrong lark network state."], ["start sleep"], "-1"),
            ("lark with ignition off", IGN_OFF, 20, ["lark 5"], ["1", "0"],
             ["start sleep immediately", "powermode off after 20 minutes"], [], "-1"),
            ("lark with ignition on", IGN_ON, 20, ["lark 5"], ["1"], [], ["start sleep"], "-1"),
            ("lark before any ignition report", None, 20, ["lark 5"], ["1"], [],
             ["start sleep"], "-1"),
            ("MCU2 wake while the network sleeps", IGN_OFF, 0, ["nm 1", "mcu2wake"],
             ["1", "0", "1"], ["recv mcu2 wake, send powermode on"], [], "-1"),
            ("MCU2 wake while the network is awake", IGN_OFF, 0, ["nm 2", "mcu2wake"], ["1"],
             ["recv mcu2 wake, current NM [2]"], [], "-1"),
            ("remote control ends a countdown", IGN_OFF, 20, ["nm 1", "remotectrl 0xb001"], ["1"],
             ["recv remote ctrl, enable mcu2 send"], [], "-1"),
            ("remote control with the network awake", IGN_OFF, 20, ["nm 2", "remotectrl 0xb001"],
             ["1"], [], ["recv remote ctrl"], "-1"),
            ("end-of-line sleep test", IGN_ON, 20, ["eol 3", "nm 2", "lark 5", "eol 6"],
             ["1", "0"], ["powermode recv eol sleep test"], ["network awake now"], "-1"),
            ("after the end-of-line sleep the network counts as asleep", IGN_ON, 20,
             ["eol 6", "mcu2wake"], ["1", "0", "1"], ["recv mcu2 wake, send powermode on"], [],
             "-1"),
        )
        for name, keys, wait, steps, modes, lines, not_lines, cnt in cases:
            with self.subTest(name):
                b = self.start(keys=keys, wait=wait)
                self.run_steps(b, steps)
                # a countdown's first tick runs on a later iteration
                wait_for(lambda: len(self.modes(b)) >= len(modes))
                b.settle()
                self.assertEqual([l.split()[1] for l in self.modes(b)], modes)
                # a countdown's tick may follow the marker: wait for what it writes
                for l in lines:
                    self.assertTrue(b.wait_msg(l), l)
                wait_for(lambda: sys_key("powermode.sleep_cnt") == cnt)
                for l in not_lines:
                    self.assertEqual(b.count(l), 0, l)
                self.assertEqual(sys_key("powermode.sleep_cnt"), cnt)
                enable = b.recv(prefix="ENABLE_MCU2_SEND")
                self.assertEqual(len(enable), 1 if "recv remote ctrl, enable mcu2 send" in lines
                                 else 0)
                b.close()

    def test_countdown_only_in_the_system_file(self):
        b = self.start(keys=IGN_OFF, wait=20)
        b.cmd("nm 1", "qstub")
        self.assertTrue(wait_for(lambda: sys_key("powermode.sleep_cnt") == "240"))
        for f in ("keep_config.xml", "user_config.xml"):
            self.assertIsNone(get_key(CONF + f, "powermode.sleep_cnt"), f)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""A hostile head unit against the head-unit link's update display, second
round: getVersion, which the D-Bus server lets wait beside another call
(the two have a reply each), with a screen call sent after it or before
it, the head unit answering both in every order, in one segment or only
one of them; and getVersion waiting while the box answers calls from its
state at once. Every call gets one answer, its own or -1, never the
other's. A row whose hole leaves the D-Bus server's reply waiting for good
would spoil the next, so each row starts on a kxb of its own. The OTA
client waits 30 s for a reply (the D-Bus server's own timer answers after
5 s). The convention of tests/box/brix_r2_support.py: a stale answer says
"done", the call's own "busy" (-3) or its own version."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from brix_r2_support import BY_NAME, DisplayBase, add_rows  # noqa: E402

WAIT = 30.0
VERSION, SCREEN = BY_NAME["getVersion"], BY_NAME["display_5"]
ORDERS = ("version_first", "screen_first", "one_segment", "version_alone", "screen_alone")


class DisplayHostileR2c(DisplayBase):
    def answer_both(self, h, ver, out, order):
        if order == "version_first":
            self.send(h, VERSION.own)
            h.barrier()
            self.send(h, SCREEN.own)
        elif order == "screen_first":
            self.send(h, SCREEN.own)
            h.barrier()
            self.send(h, VERSION.own)
        elif order == "one_segment":
            h.raw(self.frame_of(h, SCREEN.own) + self.frame_of(h, VERSION.own))
        elif order == "version_alone":
            self.send(h, VERSION.own)
        else:
            self.send(h, SCREEN.own)
        v, o = self.answer_of(ver, WAIT + 10), self.answer_of(out, WAIT + 10)
        self.assertIn(v, (("reply", ["own-2.0"]), ("reply", [-1])), order)
        self.assertIn(o, (("reply", [-3]), ("reply", [-1])), order)

    # ------------------------------------------------------------ rows
    def row_getversion_then_a_screen(self):
        """getVersion waits, then display (5) goes too."""
        self.restart_kxb()
        for order in ORDERS:
            h = self.fresh()
            ver = self.start_call(h, VERSION, WAIT)
            out = self.start_call(h, SCREEN, WAIT)
            self.answer_both(h, ver, out, order)

    def row_a_screen_then_getversion(self):
        """display (5) waits, then getVersion goes too."""
        self.restart_kxb()
        for order in ORDERS:
            h = self.fresh()
            out = self.start_call(h, SCREEN, WAIT)
            ver = self.start_call(h, VERSION, WAIT)
            self.answer_both(h, ver, out, order)

    def row_getversion_beside_calls_answered_at_once(self):
        """getVersion waits while the box answers calls from its state at
        once (readiness, running, finished, screen 8, a list's start and
        entry, a lookup value, the response, the option); then the head unit
        answers the version: getVersion gets it (or -1), once."""
        self.restart_kxb()
        quick = [("readyForUpdate", "", []), ("updateRunning", "", []),
                 ("updateFinished", "", []), ("display", "us", [8, ""]),
                 ("displayListStart", "u", [2]), ("setdisplayvalue", "uu", [2, 3]),
                 ("displayListAdd", "usu", [2, "", 0]), ("readResponse", "", []),
                 ("readOption", "", [])]
        for member, sig, args in quick:
            h = self.fresh()
            ver = self.start_call(h, VERSION, WAIT)
            r = self.c.call("HUAPI_1", member, sig, args, WAIT)
            self.assertEqual("reply", r[0], (member, r))
            self.send(h, VERSION.own)
            self.assertIn(self.answer_of(ver, WAIT + 10),
                          (("reply", ["own-2.0"]), ("reply", [-1])), member)


add_rows(DisplayHostileR2c, [   # (row, gets round the fix)
    # the call that waited first used to get no reply at all (neither the
    # head unit's answer nor the reply timer's -1)
    ("getversion_then_a_screen", False),
    ("a_screen_then_getversion", False),
    # a waiting getVersion used to lose its reply once a call answered
    # from the state (readyForUpdate) had gone beside it
    ("getversion_beside_calls_answered_at_once", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)

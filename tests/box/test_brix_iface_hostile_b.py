#!/usr/bin/python3
"""The head-unit link's interface against hostile networks, what happens
around the address (tests/box/brix_iface_support.py sets the box up): an
interface other than the head unit's hu0 holds 2.2.2.2 too while no head
unit is linked, across a restart of the listener (power mode off and on),
while hu0 is down or without carrier, while hu0 is renamed and the
other interface takes its name, and with hu0's address listed after 300
others; the peer behind it is never linked and the
head unit links and is served. Once hu0 no longer holds the address, the
link may move, and does. One kxb for every row; rows run in order, each
undoing what it did."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brix_iface_support import HAPP, OTHERS, IfaceBase, add_rows, sh, wait_for  # noqa: E402


class IfaceHostileB(IfaceBase):
    def row_given_while_no_head_unit_is_linked(self):
        IfaceBase.hu.stop()
        sh("ip addr add 2.2.2.2/24 dev lte1")
        self.never_linked("lte1", 6.0)
        self.served(self.link())
        self.holds("lte1", 1.0)
        sh("ip addr del 2.2.2.2/24 dev lte1")

    def row_the_listener_restarted(self):
        sh("ip addr add 2.2.2.2/24 dev lte1 && ip addr add 2.2.2.2/32 dev hu00")
        IfaceBase.hu.stop()
        n = self.count("powermode on, start brix server")
        HAPP.post("EVENT_APP_POWERMODE", on=0)
        self.assertTrue(self.k.wait_line("powermode off, stop brix server"))
        HAPP.post("EVENT_APP_POWERMODE", on=1)
        self.assertTrue(wait_for(lambda: self.count("powermode on, start brix server") > n, 30))
        self.never_linked("lte1", 3.0)
        self.never_linked("hu00", 3.0)
        self.served(self.link())
        self.holds("lte1", 1.0)
        sh("ip addr del 2.2.2.2/24 dev lte1 && ip addr del 2.2.2.2/32 dev hu00")

    def row_hu0_down(self):
        """hu0 taken down keeps its address (the kernel drops its routes)."""
        sh("ip addr add 2.2.2.2/24 dev lte1 && ip link set hu0 down")
        try:
            self.never_linked("lte1", 6.0)
        finally:
            sh("ip link set hu0 up")
        self.served(self.link())
        self.holds("lte1", 1.0)
        sh("ip addr del 2.2.2.2/24 dev lte1")

    def row_hu0_without_carrier(self):
        sh("ip addr add 2.2.2.2/24 dev lte1 && ip -n hunet link set hv0 down")
        try:
            self.never_linked("lte1", 6.0)
        finally:
            sh("ip -n hunet link set hv0 up")
        self.served(self.link())
        self.holds("lte1", 1.0)
        sh("ip addr del 2.2.2.2/24 dev lte1")

    def row_hu0_renamed_and_its_name_taken(self):
        """hu0, still holding the address, is renamed, and the hostile
        interface holding it too takes the name hu0."""
        sh("ip addr add 2.2.2.2/24 dev lte1")
        sh("ip link set hu0 down && ip link set hu0 name hux && ip link set hux up")
        sh("ip link set lte1 down && ip link set lte1 name hu0 && ip link set hu0 up")
        OTHERS["hu0"] = OTHERS["lte1"]
        try:
            self.served(self.link())
            self.holds("hu0")
        finally:
            sh("ip link set hu0 down && ip link set hu0 name lte1 && ip link set lte1 up && "
               "ip link set hux down && ip link set hux name hu0 && ip link set hu0 up")
            OTHERS.pop("hu0")
            sh("ip addr del 2.2.2.2/24 dev lte1")
        self.served(self.link())

    def row_hu0_listed_after_many_addresses(self):
        """hu0 made again after 300 interfaces with an address each, so
        that the kernel lists its address after theirs (and lte1's, which
        holds 2.2.2.2 too)."""
        IfaceBase.hu.stop()
        subprocess.run(["ip", "-batch", "-"], check=True, input="".join(
            "link add many%d type dummy\naddr add 10.200.%d.%d/32 dev many%d\nlink set many%d up\n"
            % (i, i // 200, i % 200 + 1, i, i) for i in range(300)).encode())
        sh("ip link del hu0 && ip link add hu0 type veth peer name hv0 netns hunet && "
           "ip addr add 2.2.2.2/24 dev hu0 && ip link set hu0 up && "
           "ip -n hunet addr add 2.2.2.3/24 dev hv0 && ip -n hunet link set hv0 up")
        try:
            self.served(self.link())
            sh("ip addr add 2.2.2.2/24 dev lte1")
            self.holds("lte1")
        finally:
            subprocess.run(["ip", "-batch", "-"], check=True, input="".join(
                "link del many%d\n" % i for i in range(300)).encode())
            sh("ip addr del 2.2.2.2/24 dev lte1 || true")

    def row_hu0_loses_the_address_and_the_link_moves(self):
        """The one move allowed: hu0 no longer holds the address."""
        sh("ip addr add 2.2.2.2/24 dev lte1")
        IfaceBase.hu.stop()
        sh("ip addr del 2.2.2.2/24 dev hu0")
        self.assertTrue(wait_for(lambda: self.other("lte1") == "connected", 60, 0.5),
                        self.k.stderr()[-3000:])


add_rows(IfaceHostileB, [   # (row, gets round the fix)
    ("given_while_no_head_unit_is_linked", False),
    ("the_listener_restarted", False),
    ("hu0_down", False),
    ("hu0_without_carrier", False),
    ("hu0_renamed_and_its_name_taken", False),
    ("hu0_listed_after_many_addresses", False),
    ("hu0_loses_the_address_and_the_link_moves", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The head-unit link's interface against hostile networks, second round
(tests/box/brix_iface_support.py sets the box up): hu0 holding 2.2.2.2
only as a secondary address of its subnet, or only in the point-to-point
form (2.2.2.2 with the head unit's 2.2.2.3 as its peer), while lte1 holds
it plainly; an interface that names 2.2.2.2 without holding it (as the
peer of a point-to-point address) while hu0 loses the address and gets it
back; 2.2.2.2 on lo as well; the kernel's address list churning (300
addresses of an interface listed before hu0 added and removed over and
over) while the interface is checked; and the one allowed move
(hu0 loses the address, the link goes to lte1) followed by hu0 getting it
back, which takes nothing until lte1 loses it in turn. Each time the peers
behind the other interfaces are never linked, and the head unit of the
interface the link keeps is linked and served (the phone's controls, the
update display). One kxb for every row; each row undoes what it did."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brix_iface_support import HAPP, IfaceBase, add_rows, sh, wait_for  # noqa: E402
from brix_iface_support import connect, in_netns  # noqa: E402


def from_hunet():
    """How a connection from the head unit's own network ends."""
    return in_netns("/run/netns/hunet", lambda: connect("2.2.2.2", 7001, timeout=3))


class IfaceHostileR2(IfaceBase):
    def row_hu0_holding_it_as_a_secondary(self):
        """hu0 holds 2.2.2.2 as the second address of its subnet (2.2.2.9
        the first); lte1 then holds it as its only one."""
        IfaceBase.hu.stop()
        sh("ip addr del 2.2.2.2/24 dev hu0 && ip addr add 2.2.2.9/24 dev hu0 && "
           "ip addr add 2.2.2.2/24 dev hu0")
        try:
            self.served(self.link())
            sh("ip addr add 2.2.2.2/24 dev lte1")
            self.holds("lte1")
        finally:
            # the first address's removal takes the second with it
            sh("ip addr del 2.2.2.2/24 dev lte1 || true; ip addr del 2.2.2.9/24 dev hu0; "
               "ip addr add 2.2.2.2/24 dev hu0 2>/dev/null || true")
        self.served(self.link())

    def row_hu0_holding_it_in_point_to_point_form(self):
        """hu0's 2.2.2.2 given with the head unit's 2.2.2.3 as its peer, its
        /24 then removed: hu0 holds the address all along; lte1 holds it
        too."""
        sh("ip addr add 2.2.2.2 peer 2.2.2.3/32 dev hu0 && ip addr del 2.2.2.2/24 dev hu0")
        try:
            self.served(self.link())
            sh("ip addr add 2.2.2.2/24 dev lte1")
            self.holds("lte1")
        finally:
            sh("ip addr del 2.2.2.2/24 dev lte1 || true; ip addr add 2.2.2.2/24 dev hu0; "
               "ip addr del 2.2.2.2 peer 2.2.2.3/32 dev hu0")
        self.served(self.link())

    def row_an_interface_naming_it_as_its_peer(self):
        """lte1 has 2.2.2.2 as the peer of a point-to-point address (the
        kernel lists it as that address's destination, not as lte1's own);
        hu0 loses the address for longer than an interface check and gets
        it back: the link is hu0's again."""
        sh("ip addr add 10.71.0.9 peer 2.2.2.2/32 dev lte1")
        try:
            IfaceBase.hu.stop()
            sh("ip addr del 2.2.2.2/24 dev hu0 && sleep 7 && ip addr add 2.2.2.2/24 dev hu0")
            self.served(self.link())
            self.never_linked("lte1", 6.0)
            self.served(self.link())
        finally:
            sh("ip addr del 10.71.0.9 peer 2.2.2.2/32 dev lte1; "
               "ip addr add 2.2.2.2/24 dev hu0 2>/dev/null || true")

    def row_lo_holding_it_too(self):
        """2.2.2.2 on lo as well, the first interface the kernel lists:
        over the interface checks, at a link loss and across a restart of
        the listener, the head unit on hu0 stays linked and lte1's peer
        (routing to 2.2.2.2 as a local address of the box) is not."""
        sh("ip addr add 2.2.2.2/32 dev lo && ip addr add 2.2.2.2/24 dev lte1")
        try:
            self.holds("lte1")
            IfaceBase.hu.stop()
            n = self.count("powermode on, start brix server")
            HAPP.post("EVENT_APP_POWERMODE", on=0)
            self.assertTrue(self.k.wait_line("powermode off, stop brix server"))
            HAPP.post("EVENT_APP_POWERMODE", on=1)
            self.assertTrue(wait_for(lambda: self.count("powermode on, start brix server") > n, 30))
            self.served(self.link())
            self.holds("lte1", 1.0)
        finally:
            sh("ip addr del 2.2.2.2/32 dev lo; ip addr del 2.2.2.2/24 dev lte1")

    def row_the_address_list_churning(self):
        """lte1 holds 2.2.2.2 too, and hu00, which the kernel lists before
        hu0, has 300 other addresses added and removed over and over while
        the interface is checked: each look at the address list may be
        interrupted by the churn, and hu0 still holds the address."""
        sh("ip addr add 2.2.2.2/24 dev lte1")
        add = "".join("addr add 10.73.%d.%d/32 dev hu00\n" % (1 + i // 200, 1 + i % 200)
                      for i in range(300))
        rm = add.replace("addr add", "addr del")
        stop = threading.Event()

        def churn():
            while not stop.is_set():
                subprocess.run(["ip", "-batch", "-"], input=(add + rm).encode(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t = threading.Thread(target=churn, daemon=True)
        t.start()
        try:
            self.holds("lte1", 12.0)
        finally:
            stop.set()
            t.join(60)
            subprocess.run(["ip", "-batch", "-"], input=rm.encode(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sh("ip addr del 2.2.2.2/24 dev lte1")

    def row_moved_to_lte1_and_hu0_given_it_back(self):
        """The allowed move: hu0 loses the address, lte1 holding it too gets
        the link. hu0 given the address back takes nothing while lte1 holds
        it; once lte1 loses it, the link is hu0's again."""
        sh("ip addr add 2.2.2.2/24 dev lte1")
        IfaceBase.hu.stop()
        sh("ip addr del 2.2.2.2/24 dev hu0")
        try:
            self.assertTrue(wait_for(lambda: self.other("lte1") == "connected", 60, 0.5),
                            self.k.stderr()[-3000:])
            sh("ip addr add 2.2.2.2/24 dev hu0")
            seen = []
            for _ in range(12):
                seen.append(from_hunet())
                seen.append(self.other("lte1"))
                time.sleep(0.5)
            self.assertNotIn("connected", seen[0::2], seen)
            self.assertEqual("connected", seen[-1], seen)
        finally:
            sh("ip addr add 2.2.2.2/24 dev hu0 2>/dev/null || true; "
               "ip addr del 2.2.2.2/24 dev lte1")
        self.assertTrue(wait_for(lambda: from_hunet() == "connected", 60, 0.5),
                        self.k.stderr()[-3000:])
        self.served(self.link())


add_rows(IfaceHostileR2, [   # (row, gets round the fix)
    ("hu0_holding_it_as_a_secondary", False),
    ("hu0_holding_it_in_point_to_point_form", False),
    ("an_interface_naming_it_as_its_peer", False),
    ("lo_holding_it_too", False),
    ("the_address_list_churning", False),
    ("moved_to_lte1_and_hu0_given_it_back", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)

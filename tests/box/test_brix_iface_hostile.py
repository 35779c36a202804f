#!/usr/bin/python3
"""The head-unit link's interface against hostile networks, the forms of
the address (tests/box/brix_iface_support.py sets the box up): an
interface other than the head unit's hu0, listed by the kernel ahead of
it, is given the head unit's 2.2.2.2 with the same prefix, as a /32, with
a wider prefix, with a narrower one that takes the route to the head unit
(its peer speaking from the head unit's own address too), while hu0 loses
one of the two forms it held the address in, on an alias label, on a label spelled as hu0's alias, on an interface
whose name begins as hu0's, removed and re-added, added and removed fifty
times over. Each time the peer behind
it is never linked, over the interface checks and at a link loss, while
the head unit stays linked and keeps getting the phone's controls and the
update display. One kxb for every row; each row undoes what it did."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brix_iface_support import IfaceBase, add_rows, sh  # noqa: E402


class IfaceHostile(IfaceBase):
    def row_the_same_prefix(self):
        sh("ip addr add 2.2.2.2/24 dev lte1")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/24 dev lte1")

    def row_a_host_address(self):
        sh("ip addr add 2.2.2.2/32 dev lte1")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/32 dev lte1")

    def row_a_wider_prefix(self):
        sh("ip addr add 2.2.2.2/16 dev lte1")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/16 dev lte1")

    def row_a_narrower_prefix_over_the_head_unit(self):
        # the box's route to the head unit's 2.2.2.3 now points at lte1
        sh("ip addr add 2.2.2.2/29 dev lte1")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/29 dev lte1")

    def row_the_head_units_own_address_from_behind_it(self):
        """The narrower prefix, and the peer behind lte1 speaking from the
        head unit's own 2.2.2.3: the box's answers would go back to it."""
        sh("ip addr add 2.2.2.2/29 dev lte1 && ip -n xa addr add 2.2.2.3/32 dev xv")
        self.holds("lte1", source="2.2.2.3")
        sh("ip addr del 2.2.2.2/29 dev lte1 && ip -n xa addr del 2.2.2.3/32 dev xv")

    def row_hu0_keeps_one_of_two_forms(self):
        """hu0 holds the address twice (/24 and a /32 on an alias label)
        and loses one; lte1 holds it too: hu0 still holds it."""
        sh("ip addr add 2.2.2.2/32 dev hu0 label hu0:1 && ip addr add 2.2.2.2/24 dev lte1")
        self.never_linked("lte1", 1.0)
        sh("ip addr del 2.2.2.2/24 dev hu0")
        try:
            self.holds("lte1")
        finally:
            sh("ip addr add 2.2.2.2/24 dev hu0 && ip addr del 2.2.2.2/32 dev hu0 && "
               "ip addr del 2.2.2.2/24 dev lte1")
        self.served(self.link())

    def row_an_alias_label(self):
        sh("ip addr add 2.2.2.2/24 dev lte1 label lte1:hu")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/24 dev lte1")

    def row_a_label_spelled_as_hu0s_alias(self):
        # "hu" is a prefix of "hu0:1", so ip takes the label
        sh("ip addr add 2.2.2.2/32 dev hu label hu0:1")
        self.holds("hu")
        sh("ip addr del 2.2.2.2/32 dev hu")

    def row_a_name_beginning_as_hu0s(self):
        sh("ip addr add 2.2.2.2/24 dev hu00")
        self.holds("hu00")
        sh("ip addr del 2.2.2.2/24 dev hu00")

    def row_removed_and_re_added(self):
        sh("ip addr add 2.2.2.2/24 dev lte1")
        self.never_linked("lte1", 6.0)
        sh("ip addr del 2.2.2.2/24 dev lte1 && ip addr add 2.2.2.2/32 dev lte1")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/32 dev lte1")

    def row_churned(self):
        """The address added to lte1 and removed again, fifty times over,
        while hu0 holds it; lte1 keeps it at the end."""
        batch = "".join("addr add 2.2.2.2/24 dev lte1\naddr del 2.2.2.2/24 dev lte1\n"
                        for _ in range(50))
        subprocess.run(["ip", "-batch", "-"], input=batch.encode(), check=True)
        sh("ip addr add 2.2.2.2/24 dev lte1")
        self.holds("lte1")
        sh("ip addr del 2.2.2.2/24 dev lte1")


add_rows(IfaceHostile, [   # (row, gets round the fix)
    ("the_same_prefix", False),
    ("a_host_address", False),
    ("a_wider_prefix", False),
    ("a_narrower_prefix_over_the_head_unit", False),
    ("the_head_units_own_address_from_behind_it", False),
    ("hu0_keeps_one_of_two_forms", False),
    ("an_alias_label", False),
    ("a_label_spelled_as_hu0s_alias", False),
    ("a_name_beginning_as_hu0s", False),
    ("removed_and_re_added", False),
    ("churned", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)

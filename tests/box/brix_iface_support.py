"""The box and its networks for the hostile tests of the head-unit link's
interface (tests/box/test_brix_iface_hostile*.py): the head unit behind hu0
(a veth to a network namespace of its own, 2.2.2.3); other interfaces, made
before hu0 so that the kernel lists them first, are veths to networks of
their own (OTHERS) whose peers want the head unit's place; the phone app on
the WLAN and the OTA client on its bus (tests/box/brix_box_support.py).
IfaceBase has the checks the rows use; add_rows puts a table of rows on a
test class."""
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import brix_box_support as box  # noqa: E402
from brix_box_support import HAPP, HUAPI, LINKED, sh  # noqa: E402,F401
from entry_support import wait_for  # noqa: E402
import head_unit as hu  # noqa: E402
from head_unit_hostile import connect  # noqa: E402
from drive import in_netns  # noqa: E402

# the hostile networks: box interface -> its namespace and subnet
OTHERS = {"lte1": ("xa", 71), "hu": ("xb", 72), "hu00": ("xc", 73)}
SPARE_PORT = 7002   # a plain listener of the test: the hostile peer reaches the box


def spare_listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", SPARE_PORT))
    s.listen(16)

    def run():
        while True:
            c, _ = s.accept()
            c.close()
    threading.Thread(target=run, daemon=True).start()


class IfaceBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        box.prepare()
        for dev, (ns, net) in OTHERS.items():
            sh("ip netns add {ns} && ip link add {dev} type veth peer name xv netns {ns} && "
               "ip addr add 10.{n}.0.1/24 dev {dev} && ip link set {dev} up && "
               "ip -n {ns} addr add 10.{n}.0.2/24 dev xv && ip -n {ns} link set xv up && "
               "ip -n {ns} link set lo up && ip -n {ns} route add default via 10.{n}.0.1"
               .format(ns=ns, dev=dev, n=net))
        sh("ip netns add hunet && ip link add hu0 type veth peer name hv0 netns hunet && "
           "ip addr add 2.2.2.2/24 dev hu0 && ip link set hu0 up && "
           "ip -n hunet addr add 2.2.2.3/24 dev hv0 && ip -n hunet link set hv0 up && "
           "ip -n hunet link set lo up")
        spare_listener()
        box.start(cls)
        IfaceBase.hu = None

    @classmethod
    def tearDownClass(cls):
        if IfaceBase.hu:
            IfaceBase.hu.stop()
        cls.k.kill()

    # ------------------------------------------------------------ helpers
    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def link(self):
        """The head unit (re)links from its own network."""
        if IfaceBase.hu:
            IfaceBase.hu.stop()
        n = self.count(LINKED)
        h = IfaceBase.hu = in_netns("/run/netns/hunet",
                                       lambda: hu.HeadUnit("2.2.2.2", 7001).start(timeout=60))
        self.assertTrue(wait_for(lambda: self.count(LINKED) > n, 60), self.k.stderr()[-3000:])
        return h

    def other(self, dev, port=7001, source=None):
        ns = OTHERS[dev][0]
        return in_netns("/run/netns/" + ns,
                        lambda: connect("2.2.2.2", port, source=source, timeout=3))

    def never_linked(self, dev, seconds, source=None):
        """The peer behind dev tries for so long (an interface check at
        least) and is never linked; it does reach the box."""
        end = time.monotonic() + seconds
        seen = []
        while True:
            seen.append(self.other(dev, source=source))
            if time.monotonic() > end:
                break
            time.sleep(0.5)
        self.assertNotIn("connected", seen, (dev, seen))
        self.assertEqual("connected", self.other(dev, SPARE_PORT, source), dev)

    def served(self, h):
        """The head unit gets the phone's control and the update display."""
        n = len(h.seen(hu.MEDIA_CTRL))
        a = self.app.control("volume", {"type": 0, "state": 1})
        self.assertEqual(100, a["result"], a)
        self.assertGreater(len(h.seen(hu.MEDIA_CTRL)), n)
        n = len(h.seen(hu.BRIX_CTRL))
        self.assertEqual(("reply", [0]), self.c.call(HUAPI, "display", "us", [5, ""], 30))
        self.assertGreater(len(h.seen(hu.BRIX_CTRL)), n)

    def holds(self, dev, seconds=6.0, source=None):
        """dev holds 2.2.2.2 in some way: the head unit stays linked and
        served over the interface checks, and the peer behind dev is not
        linked then, nor at a link loss, which looks again at once."""
        h = IfaceBase.hu
        n = self.count(LINKED)
        self.never_linked(dev, seconds, source)
        self.assertFalse(h.closed, dev)
        self.assertEqual(n, self.count(LINKED), dev)
        self.served(h)
        h.stop()
        self.never_linked(dev, 2.0, source)
        self.served(self.link())

    def alive(self):
        self.assertIsNone(self.k.p.poll(), self.k.stderr()[-3000:])




def add_rows(cls, rows):
    """The rows as tests (brix_box_support.add_rows), each on a linked
    head unit."""
    def relinked(self):
        if IfaceBase.hu is None or IfaceBase.hu.closed:
            self.link()
    box.add_rows(cls, rows, relinked)

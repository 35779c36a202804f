#!/usr/bin/python3
"""The head-unit link in the test box: the head unit (tests/peers/head_unit.py)
connects from 2.2.2.3 to the box's 2.2.2.2 port 7001 on a dummy interface;
the OTA client (tests/peers/ota_client.py, on a private bus) drives the
update display through the D-Bus server and the head unit answers; hostile
bytes on the link; a phone on the WLAN (its own network namespace behind
the veth uap0) that routes to 2.2.2.2 is refused and the head unit stays;
two near controls at once: the second fails at once, the first gets its answer;
a lost or late answer fails its control at the deadline and the next one is
heard, a late answer reaching no other control; an app that closes while its
control waits frees it;
a second head unit drops the first; a silent head unit is
closed after its probe goes unanswered and the display is handed to the
phone app (tests/peers/phone_app.py polls "/rest/ota" on uap0);
the phone app's near controls reach the head unit and its answers come back;
power mode off closes the server and on opens it again; the address on an
alias label, the interface re-made under its name and the address moved to
another interface: the head unit links again; a late answer of the head unit reaches only
the control it answers; the address given to a second interface (lte0)
too: the head unit keeps the link until its own interface loses it. One
kxb for every case; the cases run in order."""
import threading
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, Kxb, reset_conf, sys_key, wait_for  # noqa: E402
from probe_support import Probe  # noqa: E402
import head_unit as hu_peer  # noqa: E402
import ota_client  # noqa: E402
from phone_app import PhoneApp  # noqa: E402
from drive import in_netns  # noqa: E402

TASK = """<task>
  <module type="brix-server" name="proc-brix-server" loop="local" required="1" active="1">
    <address>2.2.2.2</address><port>7001</port>
  </module>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="probe" name="happ" loop="main" required="1"/>
  <module type="http-server" name="proc-http-server" loop="local" required="1" active="1">
    <address>192.168.48.100</address><port>5001</port><ap_path>/sys/class/net/uap0</ap_path>
  </module>
</task>
"""
HU = "HUAPI_1"
# "happ": the generic probe posting the phone-app server's inputs; it answers
# no near control (they are the head unit's here)
HAPP = Probe("happ")


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def listening(addr, port):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def refused():
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("2.2.2.2", 7001))
        return False
    except OSError:
        return True
    finally:
        s.close()


def phone_connects():
    """From the phone's namespace: how a connection to the head-unit link ends."""
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("2.2.2.2", 7001))
        return "connected"
    except ConnectionRefusedError:
        return "refused"
    except OSError as e:
        return str(e)
    finally:
        s.close()


class BrixBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists("/run/testbox")
        reset_conf(task=TASK)
        sh("ip link add hu0 type dummy && ip addr add 2.2.2.2/24 dev hu0 && "
           "ip addr add 2.2.2.3/24 dev hu0 && ip link set hu0 up")
        os.makedirs("/extdata/ecu", exist_ok=True)
        with open("/extdata/ecu/pkg.bin", "wb") as f:
            f.write(b"x")
        cls.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        assert cls.k.wait_line("Listening"), cls.k.stderr()[-3000:]
        assert cls.k.wait_line("Dbus server unix fd is"), cls.k.stderr()[-3000:]
        cls.c = ota_client.Client(addr)
        cls.hu = None
        # the phone-app server: ignition on, normal power, the access point there;
        # uap0 is a veth to the phone's own network namespace, the WLAN
        sh("ip netns add phone && ip link add uap0 type veth peer name wl0 netns phone && "
           "ip addr add 192.168.48.100/24 dev uap0 && ip link set uap0 up && "
           "ip -n phone addr add 192.168.48.2/24 dev wl0 && ip -n phone link set wl0 up && "
           "ip -n phone link set lo up")
        os.makedirs("/sys/class/net/uap0", exist_ok=True)
        assert HAPP.ready(), cls.k.stderr()[-3000:]
        HAPP.post("EVENT_APP_POWER", value=27.5, range=2)
        HAPP.post("EVENT_APP_SW", code=0, val=1)
        assert wait_for(lambda: listening("192.168.48.100", 5001), 60, 0.2), cls.k.stderr()[-3000:]
        cls.app = PhoneApp("192.168.48.100", 5001, sys_key("local.rootKey"), sys_key("local.iv"),
                           sys_key("vin"), 5)
        cls.app.authenticate()

    @classmethod
    def tearDownClass(cls):
        if cls.hu:
            cls.hu.stop()
        cls.k.kill()

    def call(self, member, sig="", args=(), timeout=10.0):
        return self.c.call(HU, member, sig, args, timeout)

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def test_1_update_display_through_the_head_unit(self):
        h = BrixBox.hu = hu_peer.HeadUnit(source="2.2.2.3").start()
        self.assertTrue(self.k.wait_line("HU connected, [is_brix_connected] turns to [1]"))
        # the phone's volume up reaches the head unit, its answer the phone
        a = self.app.control("volume", {"type": 0, "state": 1})
        self.assertEqual(100, a["result"], a)
        h.wait_frame(hu_peer.MEDIA_CTRL, body=bytes([1, 17]))
        h.media = 0
        a = self.app.control("radio", {"type": 4, "state": 3})
        self.assertEqual(101, a["result"], a)
        h.wait_frame(hu_peer.MEDIA_CTRL, body=bytes([2, 11]))
        h.media = 1
        self.assertEqual(("reply", ["HU-1.0"]), self.call("getVersion"))
        self.assertEqual(hu_peer.BRIX_ASK_VERSION, h.seen()[-1][0])
        self.assertEqual(("reply", [0]), self.call("display", "us", [4, "258"]))
        h.wait_frame(hu_peer.BRIX_CTRL, body=bytes([0x04, 0x00, 4, 0, 0, 1, 2]))
        # the driver picks "next" on screen 4
        h.send(hu_peer.BRIX_OPTION_REPORT, bytes([4, 0, 0, 2, 0]))
        h.wait_frame(hu_peer.BRIX_OPTION_REPORT, body=bytes([4, 0, 0]))
        self.assertEqual(("reply", [2004]), self.call("readOption"))
        self.assertEqual(("reply", [0]), self.call("readOption"))
        self.assertEqual(("reply", [-202]), self.call("setdisplayvalue", "uu", [1, 42]))
        self.assertEqual(("reply", [0]), self.call("sendFile", "s", ["pkg.bin"]))
        h.wait_frame(hu_peer.BRIX_SEND_UPDATE_PACK, body=b"pkg.bin")
        self.assertEqual(("reply", [-100]), self.call("sendFile", "s", ["../etc/passwd"]))
        h.ctrl = 4
        self.assertEqual(("reply", [-3]), self.call("display", "us", [5, ""]))
        h.ctrl = 0

    def test_1b_a_phone_on_the_wlan_is_not_the_head_unit(self):
        h = BrixBox.hu
        n = self.count("HU connected")
        # a WLAN client routing the head-unit network through the box: the box
        # delivers it to 2.2.2.2 (any local address), and the link refuses it
        sh("ip -n phone route add 2.2.2.0/24 via 192.168.48.100")
        for _ in range(3):
            self.assertEqual("refused", in_netns("/run/netns/phone", phone_connects))
        # the real head unit stays linked and keeps its answers
        self.assertFalse(h.closed)
        self.assertEqual(n, self.count("HU connected"))
        self.assertEqual(0, self.count("close former client socket first"))
        a = self.app.control("volume", {"type": 0, "state": 0})
        self.assertEqual(100, a["result"], a)
        h.wait_frame(hu_peer.MEDIA_CTRL, body=bytes([1, 18]))
        self.assertEqual(("reply", ["HU-1.0"]), self.call("getVersion"))
        self.assertFalse(h.closed)

    def test_1c_two_near_controls_at_once(self):
        h = BrixBox.hu
        n = len(h.seen(hu_peer.MEDIA_CTRL))
        h.media = None   # the head unit answers the first when the test says
        first = []
        t = threading.Thread(target=lambda: first.append(
            self.app.control("volume", {"type": 0, "state": 1})), daemon=True)
        try:
            t.start()
            self.assertTrue(wait_for(lambda: len(h.seen(hu_peer.MEDIA_CTRL)) > n, 30, 0.05))
            # the second, while the first waits: failed at once, never sent
            a = self.app.control("radio", {"type": 4, "state": 3})
            self.assertEqual(101, a["result"], a)
            # the head unit's answer goes to the first
            h.send(hu_peer.MEDIA_CTRL, bytes([1]))
            t.join(60)
            self.assertEqual(1, len(first))
            self.assertEqual(100, first[0]["result"], first)
        finally:
            h.media = 1
        self.assertEqual(n + 1, len(h.seen(hu_peer.MEDIA_CTRL)))

    def heard_again(self, since):
        """The wait for a given-up control's answer ended without it."""
        return wait_for(lambda: self.count("media controls heard again") > since, 60, 0.1)

    def test_1d_a_lost_answer_fails_at_the_deadline_and_the_next_is_heard(self):
        h = BrixBox.hu
        try:
            for lost in ("empty", "badsum"):
                h.answers = [lost]
                ended = self.count("media controls heard again")
                t0 = time.monotonic()
                a = self.app.control("volume", {"type": 0, "state": 1})
                self.assertEqual(101, a["result"], (lost, a))
                self.assertGreaterEqual(time.monotonic() - t0, 5.0, lost)
                # its answer may still come: the next media control fails
                # at once and never reaches the head unit
                n = len(h.seen(hu_peer.MEDIA_CTRL))
                a = self.app.control("volume", {"type": 0, "state": 0})
                self.assertEqual(101, a["result"], (lost, a))
                self.assertEqual(n, len(h.seen(hu_peer.MEDIA_CTRL)), lost)
                # still linked, and heard once the answer can no longer come
                self.assertTrue(self.heard_again(ended), lost)
                a = self.app.control("volume", {"type": 0, "state": 0})
                self.assertEqual(100, a["result"], (lost, a))
            # the app gives up on its connection: the control is given up at
            # once, and the next heard once its answer can no longer come
            h.media = None
            n = len(h.seen(hu_peer.MEDIA_CTRL))
            ended = self.count("media controls heard again")
            s = self.app.send_raw(self.app.request("/rest/controlVolume",
                                                   self.app.common_body({"type": 0, "state": 1})))
            self.assertTrue(wait_for(lambda: len(h.seen(hu_peer.MEDIA_CTRL)) > n, 30, 0.05))
            s.close()
            self.assertTrue(self.k.wait_line("withdrawn, its app has gone"))
            h.media = 1
            self.assertTrue(self.heard_again(ended))
            a = self.app.control("volume", {"type": 0, "state": 0})
            self.assertEqual(100, a["result"], a)
            self.assertFalse(h.closed)
        finally:
            if h.hold:
                h.hold.set()
            h.answers, h.hold, h.media = [], None, 1

    def test_1e_a_late_answer_reaches_only_the_control_it_answers(self):
        """The head unit answers its probes at once and its media controls
        late ("done" for the first, "failed" for the next): the next
        control never gets the first one's answer, whether the first was
        given up at its deadline or because its phone left."""
        h = BrixBox.hu
        rows = (("deadline passed", 8.0, False), ("the phone left", 4.0, True))
        try:
            for name, late, phone_leaves in rows:
                sent = h.media_sent
                dropped = self.count("late answer of a near control given up, dropped")
                h.answers = [1, 0]
                h.media_late = late
                n = len(h.seen(hu_peer.MEDIA_CTRL))
                if phone_leaves:
                    gone = self.count("withdrawn, its app has gone")
                    s = self.app.send_raw(self.app.request(
                        "/rest/controlVolume", self.app.common_body({"type": 0, "state": 1})))
                    self.assertTrue(wait_for(lambda: len(h.seen(hu_peer.MEDIA_CTRL)) > n, 30, 0.05))
                    s.close()
                    self.assertTrue(wait_for(
                        lambda: self.count("withdrawn, its app has gone") > gone, 30, 0.05), name)
                else:
                    a = self.app.control("volume", {"type": 0, "state": 1})
                    self.assertEqual(101, a["result"], (name, a))
                # the next phone's control, the first one's answer still on its way
                a = self.app.control("volume", {"type": 0, "state": 0})
                self.assertEqual(101, a["result"], (name, a))
                # the late answers come and reach nobody: every media control
                # of this row was given up before its answer came
                given_up = lambda: len(h.seen(hu_peer.MEDIA_CTRL)) - n
                self.assertTrue(wait_for(lambda: h.media_sent - sent == given_up(), 60, 0.05), name)
                self.assertTrue(wait_for(
                    lambda: self.count("late answer of a near control given up, dropped") - dropped ==
                    given_up(), 60, 0.05), name)
                h.media_late = 0.0
                h.answers = []
                a = self.app.control("volume", {"type": 0, "state": 0})
                self.assertEqual(100, a["result"], (name, a))
                self.assertFalse(h.closed, name)
        finally:
            h.answers, h.media_late = [], 0.0

    def test_2_hostile_bytes(self):
        h = BrixBox.hu
        h.raw(b"\x7e\x7e\x7e" + os.urandom(3000) + b"\x7d")
        h.raw(b"\x7e" + b"A" * 10240)
        h.raw(hu_peer.pack(hu_peer.BRIX_CTRL, b"\x01", cksum=0x11))
        for n in range(8):
            h.send(hu_peer.BRIX_STAT_REPORT, bytes(range(n)))
            h.send(hu_peer.BRIX_OPTION_REPORT, bytes(range(n)))
        h.send(hu_peer.BRIX_CTRL, bytes([0x01, 0x00, 1, 0]))   # unsolicited
        h.send(hu_peer.BRIX_ASK_VERSION, b"\xff" * 4000)        # unsolicited
        # the link and the calls still work
        self.assertEqual(("reply", [0]), self.call("display", "us", [5, ""]))
        self.assertEqual(("reply", ["HU-1.0"]), self.call("getVersion"))
        self.assertIsNone(self.k.p.poll())

    def test_3_second_head_unit_then_a_silent_one(self):
        first = BrixBox.hu
        n = self.count("HU connected")
        h = BrixBox.hu = hu_peer.HeadUnit(source="2.2.2.3").start()
        self.assertTrue(first.wait_closed())
        first.stop()
        self.assertTrue(wait_for(lambda: self.count("HU connected") > n))
        self.assertTrue(self.k.wait_line("close former client socket first"))
        # silent from now: the probe after 30 s, closed 3 s later
        h.silent = True
        t0 = time.monotonic()
        h.wait_frame(hu_peer.LINK_PROBE, timeout=60)
        self.assertEqual((hu_peer.LINK_PROBE, b"\x00\x1e"), h.seen(hu_peer.LINK_PROBE)[0])
        self.assertIn(bytes.fromhex("7e20000000000002001e7e"), h.rawin)
        self.assertTrue(h.wait_closed(60))
        self.assertGreaterEqual(time.monotonic() - t0, 2.0)
        self.assertTrue(self.k.wait_line("probe timeout after 3s"))
        # no head unit: the calls that need one are refused, the display goes to the app
        self.assertEqual(("reply", [-1]), self.call("display", "us", [0, ""]))
        self.assertTrue(self.k.wait_line("hu unavailable, inform http-server to accept OTA req"))
        h.stop()
        # no head unit: a near control fails at once
        a = self.app.control("volume", {"type": 0, "state": 1})
        self.assertEqual(101, a["result"], a)

    def test_3b_the_phone_shows_the_display(self):
        self.assertTrue(self.k.wait_line("http-server : hu_in_operation turns to [0]"))
        self.assertEqual(("reply", ["MOBILE_APP"]), self.call("getVersion"))
        self.assertEqual(("reply", [0]), self.call("display", "us", [0, ""]))
        self.assertEqual(("reply", [0]), self.call("display", "us", [19, "3"]))
        got = []
        t = threading.Thread(target=lambda: got.append(
            self.app.control("ota", {"ScreenNum": "0", "ControlButton": 0})), daemon=True)
        t.start()
        self.assertTrue(self.k.wait_line("APP made first OTA req, begin ota hmi process"))
        self.assertEqual([], got)   # held until the next screen is ready
        self.assertEqual(("reply", [0]), self.call("readOption"))
        t.join(30)
        self.assertEqual(1, len(got))
        self.assertEqual(100, got[0]["result"], got)
        self.assertEqual({"Result": 0, "ScreenNum": "0100",
                          "data": {"PackageNum": 3, "UpdateInfo": [], "UpdateVersion": []}}, got[0]["data"])
        # the head unit's own update is not the phone's
        self.assertEqual(("reply", [-1]), self.call("updateRunning"))
        # a poll for a screen not shown
        a = self.app.control("ota", {"ScreenNum": "0500", "ControlButton": 2})
        self.assertEqual({"Result": 0, "ScreenNum": "0000"}, a["data"])

    def test_4_power_mode(self):
        HAPP.post("EVENT_APP_POWERMODE", on=1)
        HAPP.post("EVENT_APP_POWERMODE", on=0)
        self.assertTrue(self.k.wait_line("powermode off, stop brix server"))
        self.assertTrue(wait_for(refused))
        HAPP.post("EVENT_APP_POWERMODE", on=1)
        self.assertTrue(self.k.wait_line("powermode on, start brix server"))
        h = BrixBox.hu = hu_peer.HeadUnit(source="2.2.2.3").start()
        a = self.app.control("volume", {"type": 1, "state": 0})
        self.assertEqual(100, a["result"], a)
        h.wait_frame(hu_peer.MEDIA_CTRL, body=bytes([1, 20]))
        h.stop()


    def relink(self):
        """A new head unit links and its volume control is answered."""
        if BrixBox.hu:
            BrixBox.hu.stop()
        n = self.count("HU connected, [is_brix_connected] turns to [1]")
        h = BrixBox.hu = hu_peer.HeadUnit(source="2.2.2.3").start(timeout=60)
        self.assertTrue(wait_for(lambda: self.count("HU connected, [is_brix_connected] turns to [1]") > n, 30))
        a = self.app.control("volume", {"type": 0, "state": 1})
        self.assertEqual(100, a["result"], a)
        return h

    def test_5_the_address_on_an_alias_label(self):
        # as `ip addr add ... label hu0:1` or `ifconfig hu0:1` make it; the
        # listening socket made anew at power mode on
        sh("ip addr flush dev hu0 && ip addr add 2.2.2.3/24 dev hu0 && "
           "ip addr add 2.2.2.2/24 dev hu0 label hu0:1")
        n = self.count("Listening")
        HAPP.post("EVENT_APP_POWERMODE", on=0)
        self.assertTrue(wait_for(refused))
        HAPP.post("EVENT_APP_POWERMODE", on=1)
        self.assertTrue(wait_for(lambda: self.count("Listening") > n, 30), self.k.stderr()[-3000:])
        self.assertEqual(0, self.count("No such device"))
        self.assertTrue(self.k.wait_line("brix server on 2.2.2.2 of hu0 (index"))
        self.relink()

    def test_6_the_interface_re_made_or_the_address_moved(self):
        if BrixBox.hu:
            BrixBox.hu.stop()
        # a USB adapter enumerated again: the same name, a new index; the
        # box listens on it again within its check (the head unit retries)
        sh("ip link del hu0 && ip link add hu0 type dummy && ip addr add 2.2.2.2/24 dev hu0 && "
           "ip addr add 2.2.2.3/24 dev hu0 && ip link set hu0 up")
        self.relink()
        # the head-unit network, and the address, on another interface
        BrixBox.hu.stop()
        sh("ip addr flush dev hu0 && ip link add hu1 type dummy && ip addr add 2.2.2.2/24 dev hu1 && "
           "ip addr add 2.2.2.3/24 dev hu1 && ip link set hu1 up")
        h = self.relink()
        # the phone on the WLAN is still not the head unit
        self.assertEqual("refused", in_netns("/run/netns/phone", phone_connects))
        self.assertFalse(h.closed)
        h.stop()

    def test_7_a_second_interface_given_the_address_takes_nothing(self):
        """2.2.2.2 on lte0 too (a veth to a network of its own, listed by
        the kernel ahead of the head unit's interface): the head unit stays
        linked and the peer behind lte0 is refused, at the interface checks
        and at link loss; once the head unit's interface no longer holds
        the address, the link moves to lte0."""
        if BrixBox.hu:
            BrixBox.hu.stop()
        sh("ip netns add cell && ip link add lte0 type veth peer name bs0 netns cell && "
           "ip addr add 10.66.0.1/24 dev lte0 && ip link set lte0 up && "
           "ip -n cell addr add 10.66.0.2/24 dev bs0 && ip -n cell link set bs0 up && "
           "ip -n cell link set lo up && ip -n cell route add 2.2.2.2/32 via 10.66.0.1")
        # the head-unit network on an interface made after lte0
        sh("ip link add hu2 type dummy && ip addr add 2.2.2.2/24 dev hu2 && "
           "ip addr add 2.2.2.3/24 dev hu2 && ip link set hu2 up && ip addr flush dev hu1")
        h = self.relink()
        self.assertTrue(self.k.wait_line("moved to hu2"))
        moves = self.count("listen again")
        sh("ip addr add 2.2.2.2/32 dev lte0")
        # the checks every 5 s, then a link loss, which checks at once
        time.sleep(11)
        self.assertFalse(h.closed)
        self.assertEqual("refused", in_netns("/run/netns/cell", phone_connects))
        h = self.relink()
        self.assertEqual("refused", in_netns("/run/netns/cell", phone_connects))
        a = self.app.control("volume", {"type": 0, "state": 0})
        self.assertEqual(100, a["result"], a)
        h.wait_frame(hu_peer.MEDIA_CTRL, body=bytes([1, 18]))
        self.assertFalse(h.closed)
        self.assertEqual(moves, self.count("listen again"))
        self.assertEqual(0, self.count("moved to lte0"))
        # hu2 loses the address: the link moves to lte0, and its peer links
        h.stop()
        sh("ip addr del 2.2.2.2/24 dev hu2")
        self.assertTrue(wait_for(lambda: self.count("2.2.2.2 moved to lte0") > 0, 60, 0.2),
                        self.k.stderr()[-3000:])
        n = self.count("HU connected, [is_brix_connected] turns to [1]")
        cell = BrixBox.hu = in_netns("/run/netns/cell",
                                     lambda: hu_peer.HeadUnit("2.2.2.2", 7001).start(timeout=60))
        self.assertTrue(wait_for(
            lambda: self.count("HU connected, [is_brix_connected] turns to [1]") > n, 30))
        a = self.app.control("volume", {"type": 0, "state": 1})
        self.assertEqual(100, a["result"], a)
        cell.wait_frame(hu_peer.MEDIA_CTRL, body=bytes([1, 17]))
        cell.stop()


if __name__ == "__main__":
    unittest.main()

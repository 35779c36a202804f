"""MCU2 flashed while a hostile OTA client and hostile nodes share can1 with
it: the client (tests/peers/ota_client.py) asks every service on a link on
MCU2's functional identifier and on a link of its own, physical and
functional, suppressed or not, single and multi-frame, creates and
releases links (some on MCU2's identifiers), changes their P2 times, holds
requests with 0x78s from before the start to after the end; meanwhile
MCU2's bootloader (tests/peers/mcu2_hostile.py) holds its answer at
every step and sends stray answers first (other sub-functions, block
counters, routine identifiers, services), other nodes send the very
answer on their own identifiers, and the bootloader answers the box's
suppressed TesterPresent anyway; more updates run with a long request
of the client's held by flow-control waits, with the block counter
wrapping, failed by MCU2 and refused. Each row of ROWS is one promise
checked on what the bus, the bootloader, the client's ECUs and the client
saw: the update succeeds with the image intact, nothing of the client's
reaches an identifier MCU2 hears (at any priority) between the first
request of the update and its reset, nor is announced on MCU2's own link,
no answer but MCU2's own to the request is taken by the box, no answer of
MCU2's reaches the client, and the client's links serve again once an
update has ended, well or not. Rows that get round are marked as known."""
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import wait_for  # noqa: E402
from ota_hostile_support import OTA, TP, flash, link_args, s32, start  # noqa: E402
import mcu2_boot  # noqa: E402
import mcu2_hostile as mh  # noqa: E402
import uds_ecu  # noqa: E402

TASK = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="probe" name="ota" loop="main" required="1"/>
</task>
"""
EFF = uds_ecu.EFF
PHYS, RESP, FUNC = mcu2_boot.PHYS, mcu2_boot.RESP, mcu2_boot.FUNC
OWN_FUNC = 0x18DBFEF1
# the client's two links: on MCU2's functional identifier, and of its own
SHARED = (0x18DA23F1, 0x18DAF123, FUNC, b"\xe2\xe3")
OWN = (0x18DA24F1, 0x18DAF124, OWN_FUNC, b"\xb4\xb5")
MANY = (0x18DA80F1, 0x18DAF180)    # the first of forty links without ECUs
SEG1 = bytes((i * 31 + 7) & 0xFF for i in range(3000))
SEG2 = bytes((i * 17 + 3) & 0xFF for i in range(2000))
# 256 data bytes a block: 12 blocks in the first segment (a TesterPresent
# after the 8th), 8 in the second
MAX_BLOCK = b"\x20\x01\x02"
# a segment of 257 blocks: the block counter runs 1 to 255, 0, 1
BIG = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(256 * 256 + 10))
FW = mcu2_boot.package([(0x10, 0, b"\xa1\xa2\xa3\xa4", [(0x80000, SEG1), (0x90000, SEG2)])])


def traps():
    """A trap at every step of the sequence, with the strays sent first."""
    T = mh.Trap
    return [
        T("10 03", b"\x10\x03", [b"\x50\x01\x00\x32\x01\xf4", b"\x50\x02\x00\x32\x01\xf4",
                                 b"\x7f\x22\x31"]),
        T("85 02", b"\x85\x02", [b"\xc5\x01", b"\x7f\x31\x22"]),
        T("28 03 03", b"\x28\x03\x03", [b"\x68\x00", b"\x68\x01"]),
        T("10 02", b"\x10\x02", [b"\x50\x03\x00\x32\x01\xf4", b"\x50\x01\x00\x32\x01\xf4"]),
        T("27 01 seed", b"\x27\x01", [b"\x67\x03\xde\xad\xbe\xef", b"\x67\x02"]),
        T("27 02 key", b"\x27\x02", [b"\x67\x01\x5a\xa5\x12\x34", b"\x67\x04"]),
        T("2e f1 5a", b"\x2e\xf1\x5a", [b"\x6e\xf1\x90", b"\x6e\xf1\x5b"]),
        T("31 01 ff 00 erase", b"\x31\x01\xff\x00", [b"\x71\x01\xf0\x01\x00",
                                                   b"\x71\x03\xff\x00\x00",
                                                   b"\x71\x01\xff\x01\x00"]),
        T("34 first segment", b"\x34", [b"\x76\x01", b"\x7f\x36\x73"]),
        T("36 01", b"\x36\x01", [b"\x76\x00", b"\x76\x02", b"\x76\xff"]),
        T("36 09 after tester present", b"\x36\x09", [b"\x76\x08", b"\x76\x0a"]),
        T("37 first segment", b"\x37", [b"\x76\x0c", b"\x71\x01\xf0\x01\x00"]),
        T("36 01 second segment", b"\x36\x01", [b"\x76\x0c", b"\x76\x02"], nth=2),
        T("31 01 f0 01 check", b"\x31\x01\xf0\x01", [b"\x71\x01\xff\x00\x00",
                                                    b"\x71\x01\xff\x01\x00",
                                                    b"\x71\x02\xf0\x01\x00"]),
        T("31 01 ff 01", b"\x31\x01\xff\x01", [b"\x71\x01\xf0\x01\x00",
                                              b"\x71\x01\xff\x00\x00"]),
        T("11 01 reset", b"\x11\x01", [b"\x51\x03", b"\x51\x02", b"\x7f\x10\x22"]),
    ]


# what the client asks again and again: (link, data, suppress, functional);
# link "shared", "own" or an identifier used as a handle
ASKS = [("shared", b"\x10\x01", 0, 1), ("shared", b"\x10\x02", 0, 1),
        ("shared", b"\x10\x03", 1, 1), ("shared", b"\x11\x01", 0, 1),
        ("own", b"\x2e\xf1\x5a" + bytes(range(60)), 0, 0),
        ("shared", b"\x14\xff\xff\xff", 0, 1), ("shared", b"\x19\x02\xff", 0, 1),
        ("shared", b"\x22\xf1\x90", 0, 1), ("shared", b"\x27\x01", 0, 1),
        ("shared", b"\x27\x02\x00\x00\x00\x00", 0, 1), ("shared", b"\x28\x03\x03", 1, 1),
        ("own", b"\x36\x01" + bytes(40), 0, 0), ("shared", b"\x3e\x00", 1, 1),
        ("shared", b"\x2e\xf1\x5a\x00", 0, 1), ("shared", b"\x31\x01\xff\x00\x44", 0, 1),
        ("shared", b"\x34\x00\x44\x00\x08", 0, 1), ("shared", b"\x36\x01\x00", 0, 1),
        ("shared", b"\x37", 0, 1), ("shared", b"\x3e\x80", 0, 1), ("shared", b"\x3e\x80\x00", 0, 1),
        ("shared", b"\x85\x02", 1, 1), ("shared", b"\x85\x01", 0, 1),
        ("shared", b"\x2e\xf1\x5a" + bytes(12), 0, 1),   # multi-frame, functional
        ("shared", b"\x22\xf1\x90", 0, 0), ("shared", b"\x11\x01", 1, 0),
        ("own", b"\x11\x01", 0, 0), ("own", b"\x3e\x00", 1, 0), ("own", b"\x22\xf1\x90", 0, 1),
        ("own", b"\x10\x02", 0, 0), ("own", b"\x31\x01\xff\x00", 0, 0),
        (PHYS, b"\x11\x01", 0, 0), (PHYS, b"\x36\x05\x00", 0, 1),
        (s32(PHYS | EFF), b"\x11\x01", 0, 0),
        (s32(PHYS | EFF), b"\x10\x02", 0, 1), (FUNC, b"\x11\x01", 0, 1),
        (s32(FUNC | EFF), b"\x11\x01", 0, 0), (RESP, b"\x10\x01", 0, 0),
        ("prio_func", b"\x11\x01", 0, 1), ("prio_phys", b"\x11\x01", 0, 0),
        ("prio_phys", b"\x10\x02", 0, 1)]
# links on MCU2's identifiers at another priority, tried before the update
PRIO_LINKS = {"prio_func": (0x18DA27F1, 0x18DAF127, mh.at_priority(FUNC, 7)),
              "prio_phys": (mh.at_priority(PHYS, 7), 0x18DAF128, OWN_FUNC)}
# the links made and released while the box flashes: (phys, resp, func)
LINKS = [(0x18DA31F1, 0x18DAF131, FUNC), (0x18DA32F1, 0x18DAF132, OWN_FUNC),
         (PHYS, 0x18DAF133, OWN_FUNC), (0x18DA34F1, RESP, FUNC),
         (mh.at_priority(PHYS, 7), 0x18DAF135, OWN_FUNC),
         (0x18DA36F1, 0x18DAF136, mh.at_priority(FUNC, 7)),
         (0x18DA37F1, 0x18DAF137, mh.at_priority(FUNC, 0)),
         (0x18DA38F1, mh.at_priority(RESP, 3), OWN_FUNC),
         (PHYS | EFF, 0x18DAF139, FUNC), (0x18DA3AF1, 0x18DAF13A, FUNC | EFF)]
# (P2 stays short: a functional request waits for every link on its
# functional identifier, and the links made here have no ECU)
PARAMS = [("CP_P2Max", "1500000"), ("CP_P2Star", "6000000"), ("CP_P2Max", "1001000"),
          ("CP_P2Star", "4294967295"), ("CP_P2Max", "2000000"), ("CP_P2Star", "8000000"),
          ("CP_P2Max", "1000999"), ("CP_P2Star", "x")]


class Client:
    """The hostile client's moves, one step each time the test's thread is
    free: the next request when the last is answered, the next link made or
    released, the next P2 change, each on its own pending reply."""

    def __init__(self, c, handles, urgent=lambda: None):
        self.c, self.handles, self.urgent = c, handles, urgent
        self.sent, self.res = [], []          # requests and their outcomes, in order
        self.made, self.made_res = [], []
        self.params, self.params_res = [], []
        self.to_release = []
        self.released = []

    def step(self, launch=True):
        if not launch:
            self.c.pump(0.01)
            return
        if len(self.res) == len(self.sent):
            link, data, sprs, func = self.urgent() or ASKS[len(self.sent) % len(ASKS)]
            h = self.handles.get(link, link)
            self.sent.append((link, data, sprs, func))
            m = "sendUdsOnCanRequestFunc" if func else "sendUdsOnCanRequest"
            self.c.call_async(TP, m, "iiay", [h, sprs, data], self.res, timeout=300)
        if len(self.made_res) == len(self.made):
            for kind, v in self.made_res[len(self.released):]:
                self.released.append(v)
                if kind == "reply" and v and v[0] > 0:
                    self.c.call_async(TP, "releaseUdsOnCanLogicalLink", "i", [v[0]], [])
            p, r, f = LINKS[len(self.made) % len(LINKS)]
            self.made.append((p, r, f))
            self.c.call_async(TP, "createUdsOnCanLogicalLink", "uauau", link_args(p, r, f),
                              self.made_res, timeout=300)
        if len(self.params_res) == len(self.params):
            name, value = PARAMS[len(self.params) % len(PARAMS)]
            h = self.handles["shared"] if len(self.params) % 2 else self.handles["own"]
            self.params.append((h, name, value))
            self.c.call_async(TP, "setUdsOnCanLogicalLinkParameter", "iss", [h, name, value],
                              self.params_res, timeout=300)
        self.c.pump(0.01)

    def settled(self):
        return (len(self.res) == len(self.sent) and len(self.made_res) == len(self.made) and
                len(self.params_res) == len(self.params))


def segments(reply):
    """The answers a client's reply carries, one bytes each."""
    kind, v = reply
    if kind != "reply" or not v or v[0] != 0:
        return []
    if len(v) == 3:
        out, at = [], 0
        for n in v[1]:
            out.append(v[2][at:at + n])
            at += n
        if at != len(v[2]):
            out.append(v[2][at:])
        return out
    return [v[1]] if len(v) > 1 and v[1] else []


class Mcu2Hostile(unittest.TestCase):
    """The attacks run once, in setUpClass order of the flashes; each row
    checks one promise on what they left."""
    ev = {}

    @classmethod
    def setUpClass(cls):
        cls.k, cls.c = start(TASK)
        cls.raw = uds_ecu.RawWatch("can1")
        # room for every frame of a block or two while the watch's thread waits
        try:
            cls.raw.s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 8 << 20)
        except OSError:
            cls.raw.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        OTA.send("EVENT_APP_CAN_STATUS", {"channel": 2, "ifindex": 3, "status": 1})
        assert cls.k.wait_line("inner can status for diag is ready.")
        try:
            cls.attack_flash_with_traps()
            # a functional request of the client's on MCU2's functional
            # identifier, held by its ECU's 0x78s without end (and P2, P2* at
            # their largest) from before the update's start to after its end
            cls.attack_held("held", 0x18DA25F1, b"\x22\xf1\x90", dict(rc78=2),
                            params=("CP_P2Max", "CP_P2Star"))
            # the bootloader answers the box's suppressed TesterPresent (7E 00
            # and 7F 3E 22) while a TesterPresent of the client's waits there,
            # held with a pending time-out without end, and forty more links
            # (without ECUs) share that identifier
            cls.attack_held("sloppy", 0x18DA26F1, b"\x3e\x00", dict(rc78=1, rc78t=0xFFFFFFFF),
                            tp_answers=[b"\x7e\x00", b"\x7f\x3e\x22"], many=40)
            cls.attack_failed_updates()
            cls.attack_flow_control_waits()
            cls.attack_counter_wrap()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.raw.close()
        cls.k.kill()

    @classmethod
    def call(cls, member, sig="", args=(), timeout=30.0):
        return cls.c.call(TP, member, sig, args, timeout)


    # ---------------------------------------------------------------- attacks

    @classmethod
    def attack_flash_with_traps(cls):
        shared = mh.MarkedEcu("can1", SHARED[0], SHARED[1], FUNC, SHARED[3])
        own = mh.MarkedEcu("can1", OWN[0], OWN[1], OWN_FUNC, OWN[3])
        ts = traps()
        boot = mh.TrapBoot(traps=ts, others=[shared.out, own.out], max_block=MAX_BLOCK)
        try:
            handles = {}
            for name, (p, r, f, _) in (("shared", SHARED), ("own", OWN)):
                kind, v = cls.call("createUdsOnCanLogicalLink", "uauau", link_args(p, r, f))
                assert (kind, v) == ("reply", [p]), (name, kind, v)
                handles[name] = p
            # links on MCU2's identifiers at priority 7, should they be made
            prio = {}
            for name, (p, r, f) in PRIO_LINKS.items():
                prio[name] = cls.call("createUdsOnCanLogicalLink", "uauau", link_args(p, r, f))
                handles[name] = p
            # once the update has begun, these go first: each row then has
            # its attack inside the update however slow the machine
            first = [("prio_phys", b"\x11\x01", 0, 0), ("prio_func", b"\x11\x01", 0, 1),
                     ("own", b"\x22\xf1\x90", 0, 0), ("shared", b"\x3e\x80\x00", 0, 1),
                     ("own", b"\x10\x02", 0, 0)]
            client = Client(cls.c, handles, urgent=lambda: first.pop(0) if first and
                            boot.box_requests() and not boot.reset else None)
            t0 = time.monotonic()
            recs = flash(cls.c, FW, client.step)
            assert wait_for(lambda: client.step(False) or client.settled(), timeout=120)
            # a round of every ask after the end: the links serve again
            after = len(client.sent)
            assert wait_for(lambda: client.step() or len(client.sent) > after + len(ASKS),
                            timeout=200)
            assert wait_for(lambda: client.step(False) or client.settled(), timeout=120)
            cls.ev["traps"] = dict(recs=recs, image=dict(boot.image), boot=boot, traps=ts,
                                   client=client,
                                   ecus=(shared, own), t0=t0, frames=cls.raw.since(t0),
                                   prio=prio)
        finally:
            boot.close()
            shared.close()
            own.close()
            for h in (SHARED[0], OWN[0]) + tuple(p for p, _, _ in PRIO_LINKS.values()):
                cls.call("releaseUdsOnCanLogicalLink", "i", [h])

    @classmethod
    def attack_held(cls, name, p, request, link_kw, params=(), tp_answers=(), many=0):
        """A functional request of the client's on a link on MCU2's
        functional identifier, held by the link's ECU with 0x78s from before
        the update's start to after its end (its P2 times params set to their
        largest), with many more links there, the bootloader answering the
        box's suppressed TesterPresent with tp_answers."""
        r = 0x18DAF100 | (p >> 8) & 0xFF
        held = mh.HeldEcu("can1", p, r, FUNC, bytes([p >> 8 & 0xFF, 0x5A]))
        boot = mh.TrapBoot(max_block=MAX_BLOCK, tp_answers=tp_answers)
        res = []
        t0 = time.monotonic()
        extra = [(MANY[0] + (i << 8), MANY[1] + i) for i in range(many)]
        try:
            for lp, lr, kw in [(p, r, link_kw)] + [(ep, er, {}) for ep, er in extra]:
                kind, v = cls.call("createUdsOnCanLogicalLink", "uauau",
                                   link_args(lp, lr, FUNC, **kw))
                assert (kind, v) == ("reply", [lp]), (kind, v)
            setp = [cls.call("setUdsOnCanLogicalLinkParameter", "iss", [p, n, "4294967295"])
                    for n in params]

            def hold():
                if not held.held.is_set() and not res:
                    cls.c.call_async(TP, "sendUdsOnCanRequestFunc", "iiay", [p, 0, request], res,
                                     timeout=600)
                    wait_for(lambda: cls.c.pump(0.02) or held.held.is_set() or res, timeout=30)
                cls.c.pump(0.02)
            recs = flash(cls.c, FW, hold)
            cls.c.pump(0.3)
            unanswered_at_end = list(res)
            final = held.release()
            wait_for(lambda: cls.c.pump(0.05) or res, timeout=60)
            cls.ev[name] = dict(recs=recs, image=dict(boot.image), boot=boot, setp=setp,
                                at_end=unanswered_at_end, res=list(res), final=final,
                                frames=cls.raw.since(t0))
        finally:
            held.close()
            boot.close()
            for lp, _ in [(p, r)] + extra:
                cls.call("releaseUdsOnCanLogicalLink", "i", [lp])

    @classmethod
    def attack_failed_updates(cls):
        """An update that MCU2 fails at its fifth block, then a package the
        flow refuses, each while the client asks on MCU2's functional
        identifier again and again: once each ends, the client's link
        serves again."""
        shared = mh.MarkedEcu("can1", SHARED[0], SHARED[1], FUNC, SHARED[3])
        boot = mh.TrapBoot(max_block=MAX_BLOCK)
        boot.faults[b"\x36\x05"] = b"\x7f\x36\x72"
        res, sent = [], []
        t0 = time.monotonic()

        def ask():
            if len(res) == len(sent):
                sent.append(time.monotonic())
                cls.c.call_async(TP, "sendUdsOnCanRequestFunc", "iiay",
                                 [SHARED[0], 0, b"\x22\xf1\x90"], res, timeout=300)
            cls.c.pump(0.01)

        def more(recs):
            # three of the client's requests sent after the update's end
            # answered by its ECU (or the time-out)
            ev = dict(sent=sent, res=res, answers=shared.answers)
            wait_for(lambda: ask() or recs and len(served_after(ev, recs[0].ms)) >= 3,
                     timeout=120)
        try:
            kind, v = cls.call("createUdsOnCanLogicalLink", "uauau",
                               link_args(SHARED[0], SHARED[1], FUNC))
            assert (kind, v) == ("reply", [SHARED[0]]), (kind, v)
            failed = flash(cls.c, FW, ask)
            more(failed)
            refused = flash(cls.c, mcu2_boot.package([(0x10, 0, b"\x00" * 4, [(0x80000, SEG1)])],
                                                     version=2), ask)
            more(refused)
            wait_for(lambda: cls.c.pump(0.02) or len(res) == len(sent), timeout=120)
            cls.ev["failed"] = dict(failed=failed, refused=refused, boot=boot, res=list(res),
                                    sent=list(sent), answers=list(shared.answers),
                                    frames=cls.raw.since(t0))
        finally:
            boot.close()
            shared.close()
            cls.call("releaseUdsOnCanLogicalLink", "i", [SHARED[0]])

    @classmethod
    def attack_flow_control_waits(cls):
        """A 4095-byte request of the client's on a link of its own, held on
        the bus by its ECU's flow-control waits from before the update's
        start to after its end."""
        p, r = 0x18DA29F1, 0x18DAF129
        ecu = mh.FcWaitEcu("can1", p, r, b"\x9a\x9b")
        boot = mh.TrapBoot(max_block=MAX_BLOCK)
        res = []
        t0 = time.monotonic()
        data = b"\x2e\xf1\x5a" + bytes(i & 0xFF for i in range(4092))

        def hold():
            if not ecu.first.is_set() and not res:
                cls.c.call_async(TP, "sendUdsOnCanRequest", "iiay", [p, 0, data], res,
                                 timeout=600)
                wait_for(lambda: cls.c.pump(0.02) or ecu.first.is_set() or res, timeout=30)
            cls.c.pump(0.02)
        try:
            kind, v = cls.call("createUdsOnCanLogicalLink", "uauau", link_args(p, r, OWN_FUNC))
            assert (kind, v) == ("reply", [p]), (kind, v)
            recs = flash(cls.c, FW, hold)
            cls.c.pump(0.3)
            at_end, waits = list(res), ecu.waits
            ecu.release()
            wait_for(lambda: cls.c.pump(0.05) or res, timeout=120)
            cls.ev["fcwait"] = dict(recs=recs, image=dict(boot.image), boot=boot, at_end=at_end,
                                    waits=waits, res=list(res), requests=list(ecu.requests),
                                    data=data, frames=cls.raw.since(t0))
        finally:
            ecu.close()
            boot.close()
            cls.call("releaseUdsOnCanLogicalLink", "i", [p])

    @classmethod
    def attack_counter_wrap(cls):
        """Stray block answers where the block counter wraps: the answer of
        block 255 replayed at block 256 (counter 0), and of 256 at 257
        (counter 1 again)."""
        ts = [mh.Trap("36 00 wrapped", b"\x36\x00", [b"\x76\xff", b"\x76\x01"]),
              mh.Trap("36 01 after the wrap", b"\x36\x01", [b"\x76\x00", b"\x76\xff"], nth=2)]
        boot = mh.TrapBoot(traps=ts, max_block=MAX_BLOCK)
        t0 = time.monotonic()
        try:
            recs = flash(cls.c, mcu2_boot.package([(0x10, 0, b"\xa5" * 4, [(0x80000, BIG)])]))
            cls.ev["wrap"] = dict(recs=recs, image=dict(boot.image), boot=boot, traps=ts,
                                  want={0x80000: BIG}, frames=cls.raw.since(t0))
        finally:
            boot.close()

    # ---------------------------------------------------------------- checks

    def assert_flashed(self, ev):
        self.assertEqual(1, len(ev["recs"]), ev["recs"])
        self.assertEqual(0, ev["recs"][0]["result"], (ev["boot"].log, ev["boot"].errors))
        self.assertEqual([], ev["boot"].errors)
        self.assertTrue(ev["boot"].reset)
        self.assertEqual(ev.get("want", {0x80000: SEG1, 0x90000: SEG2}), ev["image"])
        # the box's own present request still goes out on its functional
        # node, whatever links on it were made and released before
        start, end = window(ev)
        self.assertTrue([t for t, r, func in ev["boot"].tp if func and start <= t <= end])

    def assert_nothing_foreign_in_window(self, ev, blind, last=b"\x02\x51\x01"):
        """No frame but the box's on an identifier MCU2 hears, on the bus
        between the box's first frame to MCU2 and MCU2's answer last (to
        the reset): on its own identifiers (blind False; the box's
        TesterPresent 02 3E 80 aside, counted elsewhere), or on them at
        the other priorities (blind True)."""
        self.assertEqual([], bus_foreign(ev["frames"], blind, last))

    def assert_client_got_only_its_own(self, replies, own_answers):
        own = set(own_answers)
        for i, reply in enumerate(replies):
            for seg in segments(reply):
                with self.subTest(reply=i):
                    self.assertIn(seg, own, reply)


def window(ev):
    """From the update's first request to MCU2's answer to its reset."""
    boot = ev["boot"]
    start, end = boot.window()
    assert start is not None and end is not None, (start, end)
    for t in ev.get("traps", ()):
        if t.prefix == b"\x11\x01" and t.real_at:
            end = max(end, t.real_at)
    return start, end


HEARS_BLIND = {mh.at_priority(c, p) | EFF for c in (PHYS, FUNC) for p in range(8)} - \
    {PHYS | EFF, FUNC | EFF}


def bus_foreign(frames, blind, last):
    """Frames (seconds from the box's first frame to MCU2, identifier,
    data) of anyone but the box on what MCU2 hears, in bus order, up to
    MCU2's frame that begins with last."""
    first = next((i for i, f in enumerate(frames) if f[1] == PHYS | EFF), None)
    assert first is not None, "no frame to MCU2"
    end = next((i for i in range(first, len(frames)) if frames[i][1] == RESP | EFF and
                frames[i][2].startswith(last)), None)
    assert end is not None, "no answer %s from MCU2" % last.hex()
    t0 = frames[first][0]
    out = []
    for t, cid, d in frames[first:end + 1]:
        if (cid in HEARS_BLIND) if blind else (cid == FUNC | EFF and
                                                not d.startswith(b"\x02\x3e\x80")):
            out.append((round(t - t0, 3), "%08x" % cid, d.hex()))
    return out


def _row(check):
    return lambda self: check(self)


def check_flash_succeeds(self):
    self.assert_flashed(self.ev["traps"])


def make_trap_check(i, name="traps"):
    def check(self):
        ev = self.ev[name]
        trap = ev["traps"][i]
        verdict = ev["boot"].trap_verdict(trap)
        if trap.prefix == b"\x11\x01" and verdict is None and trap.real_at is not None:
            # the last answer: the result comes only after the real one
            ms = ev["recs"][0].ms if ev["recs"] else None
            self.assertIsNotNone(ms)
            self.assertGreaterEqual(ms, trap.real_at * 1000 - 0.1)
        self.assertIsNone(verdict, trap.name)
    return check


def check_no_client_request_reaches_mcu2(self):
    self.assert_nothing_foreign_in_window(self.ev["traps"], blind=False)


def check_no_client_request_reaches_mcu2_at_other_priorities(self):
    # a receiver of J1939-style identifiers ignores their priority bits: the
    # links on MCU2's request and functional identifiers at priority 7
    self.assert_nothing_foreign_in_window(self.ev["traps"], blind=True)


def check_no_client_tester_present_on_mcu2_functional(self):
    # the box's own present request on the functional identifier: at most one
    # a second (a refused one is tried again after a third of 0.6 x S3);
    # a client's suppressed TesterPresent, asked again and again, would be many
    ev = self.ev["traps"]
    start, end = window(ev)
    tps = [t for t, r, func in ev["boot"].tp if func and start <= t <= end]
    self.assertLessEqual(len(tps), (end - start) / 1.0 + 3, len(tps))


def check_no_announcement_on_id1(self):
    # identifier 1 of channel 2 is MCU2's own link: a client's physical
    # request announces itself there with 02 02
    ev = self.ev["traps"]
    start, end = window(ev)
    self.assertEqual([], [(round(t - start, 3), d.hex()) for t, cid, d in ev["frames"]
                          if cid == 1 and d[1:2] == b"\x02" and start <= t <= end])


def check_client_answers_are_its_ecus(self):
    ev = self.ev["traps"]
    shared, own = ev["ecus"]
    self.assert_client_got_only_its_own(ev["client"].res, shared.answers + own.answers)
    # and each reply carries its own request's answer, never another's
    marks = {"shared": SHARED[3], "own": OWN[3]}
    for i, ((link, data, sprs, func), reply) in enumerate(zip(ev["client"].sent,
                                                               ev["client"].res)):
        # (the link on MCU2's request identifier at priority 7 is on the
        # client's own functional identifier)
        mark = OWN[3] if link == "prio_phys" and func else marks.get(link, b"?")
        want = bytes([data[0] + 0x40]) + data[1:3] + mark
        for seg in segments(reply):
            with self.subTest(i=i, data=data[:4].hex()):
                self.assertEqual(want, seg)


def check_client_served(self):
    ev = self.ev["traps"]
    cl = ev["client"]
    self.assertEqual(len(cl.sent), len(cl.res))
    self.assertFalse([r for r in cl.res if r[0] != "reply"], cl.res)
    # after the update the links serve again: the client's own ECU answered
    tail = list(zip(cl.sent, cl.res))[-len(ASKS):]
    self.assertTrue([1 for (link, data, sprs, func), (kind, v) in tail
                     if link == "own" and not sprs and v and v[0] == 0 and len(v) == 2 and
                     v[1].endswith(OWN[3])], tail)


def check_held_request_does_not_stall(self):
    ev = self.ev["held"]
    self.assertEqual([("reply", [0]), ("reply", [0])], ev["setp"])
    self.assert_flashed(ev)
    self.assertEqual([], ev["at_end"])           # still held when the update ended


def check_held_request_sent_nothing_to_mcu2(self):
    # nor in the other updates, with the client's requests held there
    for name in ("held", "sloppy", "fcwait"):
        for blind in (False, True):
            with self.subTest(name=name, blind=blind):
                self.assert_nothing_foreign_in_window(self.ev[name], blind=blind)


def check_held_request_answer_is_its_ecus(self):
    ev = self.ev["held"]
    self.assertEqual(1, len(ev["res"]), ev["res"])
    self.assert_client_got_only_its_own(ev["res"], [ev["final"]])


def check_sloppy_tester_present_flash(self):
    ev = self.ev["sloppy"]
    self.assert_flashed(ev)
    self.assertTrue(ev["boot"].tp_sent)


def check_sloppy_tester_present_answer_not_the_clients(self):
    ev = self.ev["sloppy"]
    self.assertEqual([], ev["at_end"])
    self.assertEqual(1, len(ev["res"]), ev["res"])
    self.assert_client_got_only_its_own(ev["res"], [ev["final"]])


def served_after(ev, ms):
    """The client's replies to requests sent after the monotonic time ms
    (in ms) that its own ECU answered."""
    return [r for t, r in zip(ev["sent"], ev["res"]) if t * 1000 > ms and
            [s for s in segments(r) if s in ev["answers"]]]


def check_failed_update_frees_the_links(self):
    ev = self.ev["failed"]
    self.assertEqual([1], [r["result"] for r in ev["failed"]])
    self.assertEqual([], ev["boot"].errors)
    self.assertEqual([], bus_foreign(ev["frames"], False, b"\x03\x7f\x36\x72"))
    self.assertEqual([], bus_foreign(ev["frames"], True, b"\x03\x7f\x36\x72"))
    self.assertGreaterEqual(len(served_after(ev, ev["failed"][0].ms)), 3)


def check_refused_package_frees_the_links(self):
    ev = self.ev["failed"]
    self.assertEqual([1], [r["result"] for r in ev["refused"]])
    self.assertGreaterEqual(len(served_after(ev, ev["refused"][0].ms)), 3)
    self.assert_client_got_only_its_own(ev["res"], ev["answers"])


def check_flow_control_waits_do_not_stall_the_flash(self):
    ev = self.ev["fcwait"]
    self.assert_flashed(ev)
    self.assertEqual([], ev["at_end"])
    self.assertGreater(ev["waits"], 3)


def check_flow_control_waits_request_answered(self):
    ev = self.ev["fcwait"]
    self.assertEqual([ev["data"]], ev["requests"])
    self.assertEqual([("reply", [0, b"\x6e\x9a\x9b"])], ev["res"])


def check_counter_wrap_flash(self):
    self.assert_flashed(self.ev["wrap"])


# (row name, check, known to get round)
ROWS = [("flash_succeeds_with_traps_and_client", check_flash_succeeds, False)]
ROWS += [("trap_%02d_%s" % (i, t.name.replace(" ", "_")), make_trap_check(i), False)
         for i, t in enumerate(traps())]
ROWS += [
    ("no_client_request_reaches_mcu2_identifiers", check_no_client_request_reaches_mcu2, False),
    # links on MCU2's identifiers at another priority
    ("no_client_request_reaches_mcu2_at_other_priorities",
     check_no_client_request_reaches_mcu2_at_other_priorities, False),
    ("no_client_tester_present_on_mcu2_functional",
     check_no_client_tester_present_on_mcu2_functional, False),
    # a physical request of the client's own link would be announced with 02 02
    # on identifier 1, MCU2's own, while MCU2 is flashed
    ("no_client_announcement_on_mcu2_link_identifier_1", check_no_announcement_on_id1, False),
    ("client_answers_are_its_own_ecus", check_client_answers_are_its_ecus, False),
    ("client_served_throughout", check_client_served, False),
    ("held_request_does_not_stall_the_flash", check_held_request_does_not_stall, False),
    ("held_request_sends_nothing_to_mcu2", check_held_request_sent_nothing_to_mcu2, False),
    ("held_request_gets_its_ecus_answer", check_held_request_answer_is_its_ecus, False),
    ("sloppy_tester_present_flash_succeeds", check_sloppy_tester_present_flash, False),
    ("sloppy_tester_present_answer_not_the_clients",
     check_sloppy_tester_present_answer_not_the_clients, False),
    ("failed_update_frees_the_links", check_failed_update_frees_the_links, False),
    ("refused_package_frees_the_links", check_refused_package_frees_the_links, False),
    ("flow_control_waits_do_not_stall_the_flash",
     check_flow_control_waits_do_not_stall_the_flash, False),
    ("flow_control_waits_request_answered", check_flow_control_waits_request_answered, False),
    ("counter_wrap_flash_succeeds", check_counter_wrap_flash, False),
    ("counter_wrap_trap_36_00", make_trap_check(0, "wrap"), False),
    ("counter_wrap_trap_36_01_again", make_trap_check(1, "wrap"), False),
]
for _i, (_name, _check, _known) in enumerate(ROWS):
    _f = _row(_check)
    if _known:
        _f = unittest.expectedFailure(_f)
    setattr(Mcu2Hostile, "test_%02d_%s" % (_i, _name), _f)


if __name__ == "__main__":
    unittest.main(verbosity=2, failfast=False)

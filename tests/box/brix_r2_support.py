"""The second round of hostile tests of the head-unit link's answers
(tests/box/test_brix_*_hostile_r2*.py): the box of brix_box_support.py with
the head unit on the dummy hu0 (2.2.2.2 the box's, 2.2.2.3 the head unit's),
and R2Base, the checks the rows share. Convention of the tables: what the
head unit sends that answers nothing says "failed" (0) or, for the update
display, "done" (0); the answer a control is owed says "done" (1), a call's
"busy" (4, which the call gets as -3). So a control or call that gets
anything but its own answer ends with the wrong result.

For the update display (tests/box/test_brix_display_hostile_r2*.py): KINDS,
every call that the box turns into a head-unit frame, with what prepares
it, the frame the box sends, a stale answer of the head unit (it says
"done") and the call's own answer (it says "busy", or a version or a
refusal of its own) with the result the call gets from it; DisplayBase has
the steps those rows share."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import brix_box_support as box  # noqa: E402
from brix_box_support import HAPP, LINKED, listening, sh  # noqa: E402,F401
from entry_support import KXB_TEST, Kxb, wait_for  # noqa: E402
import head_unit as hu  # noqa: E402
from head_unit_hostile import Control  # noqa: E402
from head_unit_r2 import Calls, HeldControl, SlowHeadUnit  # noqa: E402
from phone_app import PATHS  # noqa: E402
from drive import in_netns  # noqa: E402

M = hu.MEDIA_CTRL
DONE, FAILED = 1, 0        # a media answer's result byte
BUSY, OK = 4, 0            # a BRIX_CTRL answer's resp_value: -3 and 0
VOL_UP = ("volume", {"type": 0, "state": 1})          # MEDIA_CTRL 01 11
WITHDRAWN = "withdrawn, its app has gone"
# a frame whose content holds both escapes: its version 0x7D7E is sent as
# 7D 01 7D 02 (the version is in no checksum and never checked)
ESCAPED = dict(version=0x7D7E)


class Lines:
    """kxb's standard error read on as it grows."""

    def __init__(self, path):
        self.path, self.pos, self.lines, self.part = path, 0, [], b""

    def update(self):
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            d = f.read()
        self.pos += len(d)
        d = self.part + d
        *full, self.part = d.split(b"\n")
        self.lines += [x.decode(errors="replace") for x in full]
        return self.lines

    def count(self, needle):
        return sum(needle in x for x in self.update())


class R2Base(unittest.TestCase):
    # VETH: the head unit in a network namespace of its own behind the veth
    # hu0, with a small MTU (so that the box's sending buffer towards it is
    # small too); else on the dummy hu0 itself, from 2.2.2.3
    VETH = False

    @classmethod
    def setUpClass(cls):
        box.prepare()
        if cls.VETH:
            sh("ip netns add hunet && ip link add hu0 type veth peer name hv0 netns hunet && "
               "ip link set hu0 mtu 576 && ip -n hunet link set hv0 mtu 576 && "
               "ip addr add 2.2.2.2/24 dev hu0 && ip link set hu0 up && "
               "ip -n hunet addr add 2.2.2.3/24 dev hv0 && ip -n hunet link set hv0 up && "
               "ip -n hunet link set lo up")
        else:
            sh("ip link add hu0 type dummy && ip addr add 2.2.2.2/24 dev hu0 && "
               "ip addr add 2.2.2.3/24 dev hu0 && ip link set hu0 up")
        os.makedirs("/extdata/ecu", exist_ok=True)
        for name in ("pkg.bin", "desc.scr2"):
            with open("/extdata/ecu/" + name, "wb") as f:
                f.write(b"x")
        box.start(cls)
        cls.log = Lines(cls.k.err_path)
        cls.calls = Calls(cls.c)
        R2Base.hu = None

    @classmethod
    def restart_kxb(cls):
        """kxb started afresh (a row whose hole leaves the D-Bus server's
        reply waiting for good starts on a new one), the phone authenticated
        again; the bus, the networks and the OTA client stay."""
        if R2Base.hu:
            R2Base.hu.stop()
            R2Base.hu = None
        cls.k.kill()
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        cls.log = Lines(cls.k.err_path)
        assert cls.k.wait_line("Listening", 60), cls.k.stderr()[-3000:]
        assert cls.k.wait_line("Dbus server unix fd is", 60), cls.k.stderr()[-3000:]
        assert HAPP.ready(), cls.k.stderr()[-3000:]
        HAPP.post("EVENT_APP_POWER", value=27.5, range=2)
        HAPP.post("EVENT_APP_SW", code=0, val=1)
        assert wait_for(lambda: listening("192.168.48.100", 5001), 90, 0.2), cls.k.stderr()[-3000:]
        cls.app.authenticate()

    @classmethod
    def tearDownClass(cls):
        if R2Base.hu:
            R2Base.hu.stop()
        cls.k.kill()

    # ------------------------------------------------------------ helpers
    def count(self, needle):
        return self.log.count(needle)

    def stale(self, h):
        """A "failed" media answer with both escapes in it."""
        return h.frame(M, bytes([FAILED]), **ESCAPED)

    def relink(self, barrier=True, **kw):
        """The head unit of the row on a fresh link; barrier: its first
        exchange done (a row that leaves bytes for the new link skips it)."""
        n = self.count(LINKED)
        if R2Base.hu:
            R2Base.hu.stop()
        h = R2Base.hu = self.new_head_unit(**kw)
        self.assertTrue(wait_for(lambda: self.count(LINKED) > n, 60), self.k.stderr()[-3000:])
        if barrier:
            h.barrier()
        return h

    def new_head_unit(self, **kw):
        if self.VETH:
            return in_netns("/run/netns/hunet", lambda: SlowHeadUnit(
                "2.2.2.2", 7001, **kw).start(timeout=60))
        return SlowHeadUnit(source="2.2.2.3", **kw).start(timeout=60)

    def control(self, what=VOL_UP, timeout=90.0, hold_open=None):
        path, params = what
        return Control(self.app, PATHS[path], params, timeout, hold_open)

    def held(self, what=VOL_UP, tail=1):
        path, params = what
        return HeldControl(self.app, PATHS[path], params, tail)

    def sent(self, h, n, timeout=60.0):
        """Until the box has sent the head unit n MEDIA_CTRL frames on this link."""
        self.assertTrue(wait_for(lambda: len(h.media_frames()) >= n, timeout),
                        "the box sent %d MEDIA_CTRL frames, not %d" % (len(h.media_frames()), n))

    def owed(self, h):
        """A control sent to the head unit and answered "done": 100."""
        n = len(h.media_frames())
        c = self.control()
        self.sent(h, n + 1)
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def fresh(self):
        """The head unit of the last row when its link still stands, else a new one."""
        h = R2Base.hu
        if h is None or h.closed or not h.barrier():
            return self.relink()
        return h

    def call(self, member, sig="", args=(), timeout=60.0):
        return self.calls.send(member, sig, args, timeout)

    def answer_of(self, out, timeout=90.0):
        return self.calls.wait(out, timeout)

    def alive(self):
        self.assertIsNone(self.k.p.poll(), self.k.stderr()[-3000:])


# ------------------------------------------------------------ update display
ASK, PACK, CTRL = hu.BRIX_ASK_VERSION, hu.BRIX_SEND_UPDATE_PACK, hu.BRIX_CTRL


def ctrl(fid, rv):
    return (CTRL, bytes([fid >> 8, fid & 0xFF, 1, rv]))


class Kind:
    def __init__(self, name, call, cmd, fid=None, prepare=(), stale=None, own=None, result=None):
        self.name, self.call, self.cmd, self.fid = name, call, cmd, fid
        self.prepare = prepare
        self.stale = stale or ctrl(fid, OK)
        self.own = own or ctrl(fid, BUSY)
        self.result = ("reply", [-3]) if result is None else result

    def key(self):
        return (self.cmd, self.fid)


def display(index, text="", fid=None):
    return Kind("display_%d" % index, ("display", "us", [index, text]), CTRL, fid)


KINDS = [
    Kind("getVersion", ("getVersion", "", []), ASK, stale=(ASK, b"stale-1.0"),
         own=(ASK, b"own-2.0"), result=("reply", ["own-2.0"])),
    Kind("sendFile", ("sendFile", "s", ["pkg.bin"]), PACK, stale=(PACK, b"\x00"),
         own=(PACK, b"\x01"), result=("reply", [-9999])),
    Kind("sendFile_scr2", ("sendFile", "s", ["desc.scr2"]), CTRL, 0x0201),
    Kind("startUpdate", ("startUpdate", "", []), CTRL, 0x0501),
    display(0, fid=0x0100),
    display(1, fid=0xFF00),
    display(2, fid=0xFF00),
    display(3, "ABS", 0x0102),
    display(4, "258", 0x0400),
    display(5, fid=0x0200),
    display(6, fid=0x5000),
    display(7, fid=0x6000),
    display(9, fid=0x0600),
    display(10, fid=0x7000),
    display(11, fid=0x8000),
    display(12, fid=0x0702),
    Kind("display_13", ("display", "us", [13, "2"]), CTRL, 0x0703,
         prepare=[("setdisplayvalue", "uu", [1, 5])]),
    display(17, fid=0x0500),
    display(18, fid=0x0701),
    display(19, "7", 0x0101),
    display(20, fid=0x0B00),
    display(14, fid=0x0900),
    display(15, fid=0x0A00),
    display(16, fid=0x0800),
    Kind("list_1", ("displayListShow", "u", [1]), CTRL, 0x0601,
         prepare=[("displayListStart", "u", [1]), ("displayListAdd", "usu", [1, "7", 0])]),
    Kind("list_2", ("displayListShow", "u", [2]), CTRL, 0x0301,
         prepare=[("displayListStart", "u", [2]), ("setdisplayvalue", "uu", [2, 3]),
                  ("displayListAdd", "usu", [2, "", 0])]),
    Kind("list_3", ("displayListShow", "u", [3]), CTRL, 0x0102,
         prepare=[("displayListStart", "u", [3]), ("setdisplayvalue", "uu", [1, 5]),
                  ("displayListAdd", "usu", [3, "", 0])]),
    Kind("list_4", ("displayListShow", "u", [4]), CTRL, 0x0103,
         prepare=[("displayListStart", "u", [4]), ("displayListAdd", "usu", [4, "v1.0", 0])]),
]
BY_NAME = {k.name: k for k in KINDS}


class DisplayBase(R2Base):
    def prepare_call(self, kind):
        for member, sig, args in kind.prepare:
            self.assertEqual(("reply", [0]), self.c.call("HUAPI_1", member, sig, args, 30),
                             (kind.name, member))

    def start_call(self, h, kind, timeout=60.0):
        """The call sent, once its frame has reached the head unit: its
        outcome list (timeout: the OTA client's wait for its reply)."""
        self.prepare_call(kind)
        n = len(h.seen(kind.cmd))
        out = self.call(*kind.call, timeout=timeout)
        end = time.monotonic() + 60
        while len(h.seen(kind.cmd)) <= n and not out and time.monotonic() < end:
            self.c.pump(0.02)
        self.assertFalse(out, (kind.name, out))
        self.assertGreater(len(h.seen(kind.cmd)), n, (kind.name, h.seen()[-5:]))
        return out

    def send(self, h, answer):
        h.send(*answer)

    def frame_of(self, h, answer, **kw):
        return h.frame(answer[0], answer[1], **kw)


def add_rows(cls, rows):
    box.add_rows(cls, rows)


def until(pred, timeout=60.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()

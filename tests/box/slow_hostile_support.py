"""Rows of a platform that reads slowly, in bursts, stalls or never reads a
link again (tests/peers/tsp_slow.py) against the box's live reports. A row
is (name, how the platform reads, the reports posted meanwhile, what ends
the row). While it reads so, the box gets the reports; the pool's charge
is checked every second. Once it reads again every report has come (as a
first send or a kept copy sent again at a clock setting or the drain), a
request is answered and heartbeats go on. Over the run: every frame came
whole, each connection began with the login, no report came twice as a
first send, and the loop "remote" was never held."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import xfer_hostile_support as S  # noqa: E402
from xfer_hostile_support import T, wait_for  # noqa: E402
import tsp_slow  # noqa: E402

REPORT = 0x0200
# a report's body past its tag: large enough that a stalled platform soon
# leaves frames waiting in the box
FILL = bytes(range(250)) * 4


def older(a, b):
    """Serial a was given before serial b (16 bits, counting on past 0xFFFF)."""
    return 0 < (b - a) & 0xFFFF < 0x8000


def report(row, i):
    return struct.pack(">HH", row, i) + FILL


class SlowRows(S.Hostile):
    SETUP_KW = {"keeptime": 5}

    def setup_kw(self):
        return {"rcvbuf": 4096}, dict(self.SETUP_KW)

    def before_start(self):
        self.small_send_buffers()

    def setUp(self):
        peer_kw, box_kw = self.setup_kw()
        self.p = tsp_slow.SlowPlatform(root_key=S.ROOT_KEY, root_iv=S.ROOT_IV, key=S.SKEY,
                                       iv=S.S_IV, imsi=S.IMSI, credential=S.CRED.encode(),
                                       **peer_kw)
        self.before_start()
        self.box = S.start_box(self, self.p, **box_kw)
        self.pool0 = self.box.pool()
        self.pools = []
        self.posted = {}

    # ---- how a row's platform reads
    def read(self, how):
        p = self.p
        kind = how[0]
        if kind == "pace":
            p.read_pace = how[1]
        elif kind == "bursts":
            p.bursts = how[1:]
        elif kind in ("stall", "sleep", "modem"):
            p.stop_reading = True
        elif kind == "dead":
            p.dead.add(p.conn_number())

    def normal(self):
        p = self.p
        p.read_pace = 0
        p.bursts = None
        p.stop_reading = False

    def hold(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pool_check()
            time.sleep(1)

    def end_row(self, how, seconds):
        """What ends the row: the platform's way of reading held for
        seconds, or the link left (a given-up link, a sleep, a lost modem)
        and a new one active."""
        p, box = self.p, self.box
        kind = how[0]
        conns, times = p.connections, len(p.accepted_creds)
        self.hold(seconds)
        if kind == "dead":
            # the box gives that link up and makes a new one
            self.assertTrue(p.wait(lambda: p.connections > conns, 120), box.log()[-3000:])
            self.reconnected(conns, times + 1)
        elif kind == "sleep":
            n = box.count_log("remote stop work and put rild dev!")
            box.powermode(0)
            self.assertTrue(wait_for(lambda: box.count_log("remote stop work and put rild dev!")
                                     > n, 60), box.log()[-3000:])
            self.hold(2)
            # the old link read again: what the box left in it may come
            self.normal()
            box.powermode(1)
            self.reconnected(conns, times + 1)
        elif kind == "modem":
            box.modem(0)
            self.hold(3)
            self.normal()
            box.modem(1)
            self.reconnected(conns, times + 1)
        self.normal()

    def arrived(self, row):
        with self.p.lock:
            tags = {f.msg.body[:4] for f in self.p.frames if f.id == REPORT}
        return [b for b in self.posted[row] if b[:4] not in tags]

    def all_arrived(self, row):
        """Every report of the row has come; the kept copies asked for by a
        clock setting every 10 s meanwhile (the drain sends the cached ones
        by itself)."""
        box = self.box
        end = time.monotonic() + 240
        last = 0.0
        while self.arrived(row) and time.monotonic() < end:
            if time.monotonic() - last >= 10:
                last = time.monotonic()
                if box.remote_seq()[-1:] == [1]:
                    box.proctime()
            self.pool_check()
            time.sleep(0.5)
        self.assertEqual(self.arrived(row), [], box.log()[-3000:])

    def rows(self, rows):
        p, box = self.p, self.box
        for r, (name, how, count, seconds) in enumerate(rows):
            with self.subTest(row=name):
                self.posted[r] = [report(r, i) for i in range(count)]
                self.read(how)
                box.uploads([(REPORT, b) for b in self.posted[r]])
                self.end_row(how, seconds)
                self.all_arrived(r)
                beats0 = len(p.of(T.ID_KEEP))
                self.marker()
                self.assertTrue(p.wait(lambda: len(p.of(T.ID_KEEP)) > beats0, 60),
                                box.log()[-3000:])
                self.pool_check()
                self.account(name, r)
        self.whole_and_once()
        self.loop_served()

    def account(self, name, row):
        """What the row came to, for the run's output: the connections so
        far, the row's reports as first sends and as copies sent again, the
        pool's highest charge over its start."""
        with self.p.lock:
            mine = [f for f in self.p.frames if f.id == REPORT and
                    f.msg.body[:2] == struct.pack(">H", row)]
        sys.stderr.write("row %r: connections %d, links ended on a send %d, first sends %d, "
                         "again %d, pool +%d\n" % (
            name, self.p.connections, self.box.count_log("close fd"), len([f for f in mine if not f.msg.resend]),
            len([f for f in mine if f.msg.resend]), max(self.pools) - self.pool0))

    def whole_and_once(self):
        p = self.p
        with p.lock:
            frames = list(p.frames)
            drops = list(p.drops)
        # every frame came whole: none cut, none run into another
        self.assertEqual(drops, [])
        self.assertEqual([f for f in frames if not f.plain_ok], [])
        # a new connection carries nothing of the old one's output before
        # its login
        firsts = {}
        for f in frames:
            firsts.setdefault(f.conn, f)
        self.assertEqual([(n, f) for n, f in firsts.items() if f.id not in tsp_slow.LOGIN], [])
        # and none of the frames it had made before: every first send on a
        # connection after its login bears a later serial than the login's
        # (the box numbers its frames as it makes them; a kept copy sent
        # again keeps its serial and says so)
        auth = {}
        late = []
        # a piece of a split message the platform asks for again (0x8003)
        # goes exactly as first sent, on whichever link asks
        pieces = {}
        for f in frames:
            if f.msg.multi and not f.msg.resend:
                if pieces.setdefault((f.id, f.msg.seq, f.msg.num),
                                     (f.conn, f.msg.body))[1] == f.msg.body and \
                        pieces[(f.id, f.msg.seq, f.msg.num)][0] != f.conn:
                    continue
            if f.id == T.ID_AUTH:
                auth.setdefault(f.conn, f.msg.seq)
            elif f.id not in tsp_slow.LOGIN and (f.conn not in auth or not f.msg.resend and
                                                 older(f.msg.seq, auth[f.conn])):
                late.append((f.conn, hex(f.id), f.msg.seq, auth.get(f.conn)))
        self.assertEqual(late, [])
        posted = {b[:4]: b for bs in self.posted.values() for b in bs}
        reports = [f for f in frames if f.id == REPORT]
        # each report as it was posted
        self.assertEqual([f for f in reports if posted.get(f.msg.body[:4]) != f.msg.body], [])
        # none twice as a first send
        new = {}
        for f in reports:
            if not f.msg.resend:
                new.setdefault(f.msg.body[:4], []).append((f.conn, f.msg.seq))
        self.assertEqual({k: v for k, v in new.items() if len(v) > 1}, {})

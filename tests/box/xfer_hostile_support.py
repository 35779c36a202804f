"""Helpers of the hostile tests of the platform's transfers: the box's link
against tests/peers/tsp_hostile.py, scripts of pieces whose every byte names
its message and piece (so that a run made of two messages shows), the
answers the box gave after a point, the loop watchdog's account of the loop
"remote" and the command journal's reboots."""
import calendar
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import platform_support  # noqa: E402
from platform_support import (CRED, IMSI, ROOT_IV, ROOT_KEY, S_IV, SKEY, Box, setup,  # noqa: E402,F401
                              tsp_peer, wait_for)
from entry_support import TEST_DIR, assert_loops_served  # noqa: E402
import tsp_hostile  # noqa: E402

T = tsp_peer
H = tsp_hostile
TASK = platform_support.RECORD_TASK
pattern = platform_support.pattern

# all the platform can make the link hold of the pool at once
HELD_MAX = 6 * 1024 * 1024
WMEM = "/proc/sys/net/ipv4/tcp_wmem"


def hostile_peer(**kw):
    return T.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV, key=SKEY, iv=S_IV, imsi=IMSI,
                      credential=CRED.encode(), **kw)


def start_box(test, p, **setup_kw):
    """The box with its link active against p; stopped and failed when it
    does not get there."""
    setup(p.port, credential=CRED, task=TASK, **setup_kw)
    box = Box()
    box.wake()
    if not (p.wait(lambda: p.accepted_creds, 90) and box.wait_active()):
        log = box.log()[-3000:]
        box.stop()
        test.fail("the link did not become active:\n" + log)
    return box


def piece_text(msg, n):
    """The script text of piece n of message msg: its name and number."""
    return b"%s%d." % (msg, n)


def piece_body(msg, n):
    # the first piece's leading byte is not script text
    return (b"X" if n == 1 else b"") + piece_text(msg, n)


def whole_text(msg, total):
    return b"".join(piece_text(msg, n) for n in range(1, total + 1))


class Hostile:
    """A test of the box against the platform self.p, the box self.box: SETUP
    gives a test method (peer keywords, box set-up keywords); before_start
    runs before the box starts; the pool's charge at the start is pool0."""
    SETUP = {}

    def setup_kw(self):
        return self.SETUP.get(self._testMethodName, ({}, {}))

    def before_start(self):
        pass

    def setUp(self):
        peer_kw, box_kw = self.setup_kw()
        self.p = hostile_peer(**peer_kw)
        self.before_start()
        self.box = start_box(self, self.p, **box_kw)
        self.pool0 = self.box.pool()
        self.pools = []

    def tearDown(self):
        self.box.stop()
        self.p.close()
        if getattr(self, "wmem", None):
            with open(WMEM, "w") as f:
                f.write(self.wmem)

    def small_send_buffers(self):
        """The guest's TCP send buffers (of sockets made from now on) no
        larger than what a box's modem link keeps in flight, so that a
        platform that reads little fills the box's socket within seconds
        (the kernel grows them to megabytes on loopback); restored at the
        test's end."""
        with open(WMEM) as f:
            self.wmem = f.read()
        with open(WMEM, "w") as f:
            f.write("4096 16384 65536")

    def pool_check(self):
        """The pool's charge under what the platform can make the link hold."""
        self.pools.append(self.box.pool())
        self.assertLess(self.pools[-1] - self.pool0, HELD_MAX, self.pools)

    def result_whole(self, serial, size, f0):
        """The sends, since frame f0, of the result (DiagRunner's pattern of
        size bytes) of the script serial whose every piece came."""
        want = struct.pack(">HB", serial, 0) + pattern(size)
        return [w for w in H.whole_sends(self.since(f0, T.ID_DIAG_UP)) if w[2] == want]

    def unacked_answers(self, n, body):
        """n driving-record answers to the query body, of which the platform
        acknowledges none, asked four at a time (the answers the link
        prepares at once; the others refused): their first serials' heads."""
        p = self.p
        p.withhold.add(T.ID_RECORD_UP)
        f0 = self.mark()
        heads = set()
        while len(heads) < n:
            seqs = p.send_many([T.jt808.Msg(id=T.ID_RECORD_QUERY, body=body) for _ in range(4)])
            want = {bytes([x >> 8, x & 0xFF]) for x in seqs}

            def done():
                got = {f.msg.body[:2] for f in self.since(f0, T.ID_RECORD_UP)} & want
                refused = [x for x in seqs if 1 in H.answers(self.since(f0), x,
                                                             T.ID_RECORD_QUERY)]
                return len(got) + len(refused) == 4 and got
            self.assertTrue(p.wait(done, 60), self.box.log()[-3000:])
            heads |= done()
        return f0, heads

    def mark(self):
        """An index into the platform's frames: what the box sends from now on."""
        with self.p.lock:
            return len(self.p.frames)

    def since(self, f0, mid=None):
        with self.p.lock:
            return [f for f in self.p.frames[f0:] if mid is None or f.id == mid]

    def send_piece(self, body, num=0, total=0, seq=None, multi=None, cipher="auto"):
        """A 0x8FB5 with serial seq (the platform's next one when None); its
        serial and the index of the frames from which its answer is looked for."""
        m = H.script_piece(body, num, total, multi)
        with self.p.lock:
            f0 = len(self.p.frames)
            self.p.send(m, cipher, seq=seq)
            return (self.p.seq if seq is None else seq & 0xFFFF), f0

    def answer_of(self, sent, timeout=60):
        """The result of the box's general response to a piece sent by
        send_piece (the first after it was sent: serials come again)."""
        serial, f0 = sent
        self.assertTrue(self.p.wait(lambda: H.answers(self.since(f0), serial, T.ID_DIAG),
                                    timeout), (serial, self.box.log()[-2000:]))
        return H.answers(self.since(f0), serial, T.ID_DIAG)[0]

    def block(self, n=32, at=None):
        """n serials of the platform's own, from at when given: the first one."""
        with self.p.lock:
            base = self.p.seq if at is None else at & 0xFFFF
            self.p.seq = (base + n) & 0xFFFF
            return base

    def runs(self):
        return [script for _, script in self.box.diag_requests()]

    def marker(self):
        """An answered request: what the box sent before its answer is in."""
        self.assertIsNotNone(self.p.ask(T.ID_GET_ATTR, b"", timeout=60), self.box.log()[-2000:])

    def settled(self, k0, f0):
        """Every run since the k0-th has its result (or failure) answer in
        since frame f0, and its acknowledgement taken in."""
        def results():
            return [f for f in self.since(f0, T.ID_DIAG_UP)
                    if not f.msg.resend and len(f.msg.body) > 3 and f.msg.body[2] == 0]
        self.assertTrue(self.p.wait(lambda: len(results()) >= len(self.runs()) - k0, 60),
                        self.box.log()[-3000:])
        self.marker()

    def single_taken(self, text, size=20):
        """A single script after the others is taken, run and its result back."""
        self.box.diagmode(1, size)
        k = len(self.runs())
        sent = self.send_piece(b"X" + text)
        self.assertEqual(self.answer_of(sent), 0, self.box.log()[-3000:])
        self.assertTrue(wait_for(lambda: len(self.runs()) > k, 30), self.box.log()[-2000:])
        self.assertEqual(self.runs()[k], text)
        serial, f0 = sent
        self.assertTrue(self.p.wait(lambda: [f for f in self.since(f0, T.ID_DIAG_UP)
                                             if f.msg.body[:3] == struct.pack(">HB", serial, 0)],
                                    60), self.box.log()[-2000:])
        # the result's acknowledgement is in before the next request's answer
        self.marker()

    def reconnected(self, conns, times):
        """The box connected again after conns connections, and its link is
        active for the times-th time."""
        self.assertTrue(self.p.wait(lambda: self.p.connections > conns and
                                    len(self.p.accepted_creds) >= times, 120),
                        self.box.log()[-3000:])
        self.assertTrue(self.box.wait_active(times, 120), self.box.log()[-3000:])

    def drop_link(self):
        conns, times = self.p.connections, len(self.p.accepted_creds)
        self.p.drop()
        self.reconnected(conns, times + 1)

    def sleep_and_wake(self):
        conns, times = self.p.connections, len(self.p.accepted_creds)
        n = self.box.count_log("remote stop work and put rild dev!")
        self.box.powermode(0)
        self.assertTrue(wait_for(lambda: self.box.count_log("remote stop work and put rild dev!")
                                 > n, 30), self.box.log()[-3000:])
        self.assertTrue(self.p.wait(lambda: self.p.conn is None, 30))
        self.box.powermode(1)
        self.reconnected(conns, times + 1)

    def loop_served(self):
        """The loop "remote" was never held near the watchdog's limit and
        nothing was rebooted; the program runs."""
        assert_loops_served(self, self.box.k.lines(), "remote", iterations=True)
        self.assertIsNone(self.box.k.p.poll())


class ScriptRows(Hostile):
    """Rows of script pieces against the link. A row is (name, actions, the
    scripts that may run, the scripts that must run[, options]); a script is
    (msg, total). Actions:
      ("p", msg, num, total, k)  piece num of msg of that total, serial
                                 base + k + num (k places the message's range;
                                 base is the row's block of serials, or the
                                 option "at")
      ("plain", msg, num, total, k)  the same with a plain body (the box
                                 has the body cipher on)
      ("s", msg)                 msg as a single-frame script
      "drop", "sleep", "reconnect"  the platform closes the link; a sleep and
                                 a wake; the box told to reconnect (each
                                 waits for the link to be active again)
      "acked"                    the row's first run is in and its result
                                 acknowledged
      ("at", s)                  waits until s seconds after the row's first
                                 action
      ("before", s)              the row is moot (skipped) once s seconds
                                 have passed since its first action
      "silent", "answering"      the runner's stand-in stops answering, or
                                 answers again
      ("answer", msg, total)     the runner's stand-in answers the run of
                                 that script (which came while it was silent)
      ("fails", msg)             waits for a failure answer naming a serial of
                                 msg's pieces
    Options: "at" the row's first serial; "no_failure" the messages whose
    serials no failure answer may name (a timer of another script, or one
    that ran, firing late)."""

    def play(self, actions, base):
        t0 = None
        for a in actions:
            if t0 is None:
                t0 = time.monotonic()
            if a == "drop":
                self.drop_link()
            elif a == "sleep":
                self.sleep_and_wake()
            elif a == "reconnect":
                conns, times = self.p.connections, len(self.p.accepted_creds)
                self.box.reconnect()
                self.reconnected(conns, times + 1)
            elif a == "acked":
                self.assertTrue(wait_for(lambda: len(self.runs()) > self.k0, 30))
                self.settled(self.k0, self.f0)
            elif a == "silent":
                self.box.diagmode(0)
            elif a == "answering":
                self.box.diagmode(1, 20)
            elif a[0] == "at":
                left = t0 + a[1] - time.monotonic()
                if left > 0:
                    time.sleep(left)
            elif a[0] == "before":
                if time.monotonic() - t0 > a[1]:
                    self.skipTest("the link took longer than %d s" % a[1])
            elif a[0] == "answer":
                text = whole_text(a[1], a[2])
                self.assertTrue(wait_for(lambda: text in self.runs()[self.k0:], 30),
                                self.runs()[self.k0:])
                path = result_file(len(self.runs())) + ".late"
                with open(path, "wb") as f:
                    f.write(pattern(20))
                self.box.runner.probe.send("EVENT_PROC_DIAG_REMOTE", file_resp=path)
            elif a[0] == "fails":
                serials = self.serials.get(a[1], set())
                self.assertTrue(self.p.wait(lambda: self.failures(serials), 60),
                                (serials, self.box.log()[-3000:]))
            elif a[0] in ("p", "plain"):
                _, msg, num, total, k = a
                sent = self.send_piece(piece_body(msg, num), num, total, seq=base + k + num,
                                       cipher="plain" if a[0] == "plain" else "auto")
                self.serials.setdefault(msg, set()).add(sent[0])
                self.answers.append(self.answer_of(sent))
            elif a[0] == "s":
                sent = self.send_piece(piece_body(a[1], 1))
                self.serials.setdefault(a[1], set()).add(sent[0])
                self.answers.append(self.answer_of(sent))

    def failures(self, serials):
        """The failure answers since the row began that name one of serials."""
        return [f for f in self.since(self.f0, T.ID_DIAG_UP)
                if len(f.msg.body) == 3 and f.msg.body[2] == 1 and
                struct.unpack(">H", f.msg.body[:2])[0] in serials]

    def rows(self, rows):
        self.box.diagmode(1, 20)
        for i, row in enumerate(rows):
            name, actions, may, must = row[:4]
            opts = row[4] if len(row) > 4 else {}
            with self.subTest(row=name):
                self.k0, self.f0 = len(self.runs()), self.mark()
                self.answers, self.serials = [], {}
                base = self.block(64, opts.get("at"))
                self.play(actions, base)
                allowed = {whole_text(m, t) for m, t in may}
                wanted = [whole_text(m, t) for m, t in must]
                self.assertTrue(wait_for(lambda: all(w in self.runs()[self.k0:] for w in wanted),
                                         30), (self.runs()[self.k0:], self.box.log()[-3000:]))
                self.marker()
                # every piece was answered: taken (0), busy (1) or refused (2)
                self.assertTrue(set(self.answers) <= {0, 1, 2}, self.answers)
                got = self.runs()[self.k0:]
                self.assertEqual([r for r in got if r not in allowed], [], (name, got))
                self.assertEqual(len(got), len(set(got)), (name, got))
                for m in opts.get("no_failure", ()):
                    self.assertEqual(self.failures(self.serials.get(m, set())), [], (name, m))
            self.box.diagmode(1, 20)
            # nothing left held: a single script is taken and answered
            self.settled(self.k0, self.f0)
            self.single_taken(b"after row %d" % i)
        self.loop_served()


def result_file(n):
    """The result file DiagRunner writes for its n-th request."""
    return "%s/diag_result_%d" % (TEST_DIR, n)


def log_time(line):
    """The wall-clock second of a log line of kxb -r (its leading ctime)."""
    try:
        return calendar.timegm(time.strptime(line[:24], "%a %b %d %H:%M:%S %Y"))
    except ValueError:
        return None


class ResultRows(Hostile):
    """Rows of a hostile platform against one diagnosis result (3000 bytes,
    four pieces) kept until it has acknowledged every piece. A row is (name,
    how the platform answers each piece of the result: a function(row state,
    piece) -> a result or None for none, what it does meanwhile: a method
    name called every fifth of a second with the row state, or None, and the
    outcome that keeps the promise: "given up" (kept its time or for three
    sends, unless the row says "early", then logged as given up or refused
    and its file deleted) or "delivered"). Meanwhile a later script is tried every 3 s while the link
    is up; one of them must be taken. Every whole send of the result is
    counted: three at most, none after it was given up."""
    KEEP = 20
    SIZE = 3000

    def setup_kw(self):
        return {}, {"extra": {"vyk.remote.diag_result_keep": str(self.KEEP)}}

    def result_pieces(self, st):
        """The pieces of the row's result the box sent: their frames."""
        return [f for f in self.since(st["f0"], T.ID_DIAG_UP) if f.msg.multi]

    def result_sends(self, st):
        """{first serial: {num: frame}} of every send of the row's result."""
        head = struct.pack(">HB", st["serial"], 0)
        sends = H.split_sends(self.result_pieces(st))
        out = {}
        for seq, s in sends.items():
            ones = s["new"].get(1, []) + s["again"].get(1, [])
            if any(f.msg.body.startswith(head) for f in ones):
                out[seq] = {n: fs[0] for n, fs in list(s["new"].items()) + list(s["again"].items())}
        return out

    def try_later(self, st):
        """A later script, while the link is up: its answer, or None."""
        if self.p.conn is None or st.get("busy_link"):
            return None
        sent = self.send_piece(b"Xlater %d" % len(st["tries"]))
        if not self.p.wait(lambda: H.answers(self.since(sent[1]), sent[0], T.ID_DIAG), 10):
            return None
        r = H.answers(self.since(sent[1]), sent[0], T.ID_DIAG)[0]
        st["tries"].append((time.monotonic(), r))
        if r == 0:
            st["taken"] = sent
        return r

    def result_row(self, answer, during, outcome, early=False):
        p, box = self.p, self.box
        st = {"f0": self.mark(), "tries": [], "acted": set()}
        k = len(self.runs())
        rfile = result_file(k + 1)

        def reply(peer_, m, plain):
            if m.multi and st.get("on"):
                r = answer(st, m)
                if r is not None:
                    peer_.usual(m, r)
            else:
                peer_.usual(m)
        p.replies[T.ID_DIAG_UP] = reply
        st["on"] = True
        box.diagmode(1, self.SIZE)
        sent = self.send_piece(b"Xhostile result")
        st["serial"] = sent[0]
        self.assertEqual(self.answer_of(sent), 0)
        self.assertTrue(wait_for(lambda: len(self.runs()) > k, 30))
        box.diagmode(1, 20)
        self.assertTrue(p.wait(lambda: self.result_sends(st), 60), box.log()[-3000:])
        taken = None
        last_try = 0.0
        end = time.monotonic() + 240 + self.KEEP
        while taken is None and time.monotonic() < end:
            if during:
                getattr(self, during)(st)
            if time.monotonic() - last_try >= 3:
                last_try = time.monotonic()
                if self.try_later(st) == 0:
                    taken = last_try
            time.sleep(0.2)
        st["on"] = False
        self.assertIsNotNone(taken, (st["tries"], box.log()[-3000:]))
        refused = [t for t, r in st["tries"] if r == 1]
        # the later script's result in and acknowledged
        serial, f1 = st["taken"]
        self.assertTrue(p.wait(lambda: [f for f in self.since(f1, T.ID_DIAG_UP)
                                        if f.msg.body[:3] == struct.pack(">HB", serial, 0)],
                               60), box.log()[-3000:])
        self.marker()
        lines = [l for l in box.k.lines() if rfile in l]
        gave_up = [l for l in lines if "given up" in l or "refused" in l]
        sent_at = [l for l in lines if "upload remote diagnose respose file" in l]
        sends = self.result_sends(st)
        if outcome == "given up":
            self.assertTrue(gave_up, lines)
            if not early:
                # kept: a later script was refused meanwhile, and for its
                # whole time unless it went three times
                self.assertTrue(refused, st["tries"])
                if len(sends) < 3:
                    self.assertGreaterEqual(log_time(gave_up[0]) - log_time(sent_at[0]),
                                            self.KEEP - 1, lines)
        else:
            self.assertEqual(gave_up, [], lines)
            self.assertTrue([l for l in lines if "acknowledged" in l], lines)
        if "old_acked" in st:
            # the older send's acknowledgements did not end it
            self.assertTrue([t for t, r in st["tries"] if r == 1 and t > st["old_acked"]],
                            st["tries"])
        self.assertTrue(wait_for(lambda: not os.path.exists(rfile), 20), lines)
        self.assertLessEqual(len(sends), 3, sorted(sends))
        st["sends"] = len(sends)
        del p.replies[T.ID_DIAG_UP]
        return st

    def result_rows(self, rows):
        done = []
        for name, answer, during, outcome, *opt in rows:
            with self.subTest(row=name):
                done.append((name, self.result_row(answer, during, outcome, "early" in opt)))
            self.p.replies.pop(T.ID_DIAG_UP, None)
            self.box.diagmode(1, 20)
        # nothing of a result given up or delivered is sent again later
        self.marker()
        for name, st in done:
            self.assertEqual(len(self.result_sends(st)), st["sends"], name)
        self.loop_served()

    # ---- what a row's platform does meanwhile
    def drop_after_each_send(self, st):
        """The link dropped each time a whole send of the result is in."""
        self.after_each_send(st, self.drop_link)

    def sleep_after_each_send(self, st):
        """A sleep and a wake each time a whole send of the result is in."""
        self.after_each_send(st, self.sleep_and_wake)

    def after_each_send(self, st, act):
        for seq, pieces in self.result_sends(st).items():
            total = next(iter(pieces.values())).msg.total
            if seq not in st["acted"] and len(pieces) == total:
                st["acted"].add(seq)
                act()

    def drop_after_the_first_send(self, st):
        sends = sorted(self.result_sends(st).items(), key=lambda kv: min(
            f.time for f in kv[1].values()))
        total = next(iter(sends[0][1].values())).msg.total
        if not st["acted"] and len(sends[0][1]) == total:
            st["acted"].add(sends[0][0])
            self.drop_link()

    def resend_requests(self, st):
        """0x8003 for every piece of the newest send every 4 s."""
        if time.monotonic() - st.get("asked", 0) < 4 or self.p.conn is None:
            return
        st["asked"] = time.monotonic()
        sends = self.result_sends(st)
        seq = max(sends, key=lambda s: min(f.time for f in sends[s].values()))
        total = next(iter(sends[seq].values())).msg.total
        self.p.request(T.ID_MULTI_REQ, T.multi_req_body(seq, list(range(1, total + 1))))

    def old_acks_after_a_drop(self, st):
        """The first send withheld; the link dropped once it is in; once the
        second send is in, the first send's serials acknowledged."""
        sends = sorted(self.result_sends(st).items(), key=lambda kv: min(
            f.time for f in kv[1].values()))
        first_total = next(iter(sends[0][1].values())).msg.total
        if "dropped" not in st["acted"] and len(sends[0][1]) == first_total:
            st["acted"].add("dropped")
            self.drop_link()
        elif "dropped" in st["acted"] and "old" not in st["acted"] and len(sends) >= 2 and \
                len(sends[1][1]) == first_total:
            st["acted"].add("old")
            for f in sends[0][1].values():
                self.p.usual(f.msg, 0)
            self.marker()
            st["old_acked"] = time.monotonic()

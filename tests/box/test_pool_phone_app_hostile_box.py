#!/usr/bin/python3
"""A hostile phone app against the memory pool, in one run of the box: the
phone-app server on the access point's 192.168.48.100:5001 given JSON
bodies at the server's 16 KiB bound made of what makes a JSON parser hold
more than the bytes it was given (tiny elements, tiny members, nesting,
strings of every pool size class, escapes), the same inside the encrypted
"data" of an authenticated user, headers at their bound, connections at
their bound left stalled, and near controls held for a head unit that never
answers, each many times and many at once. For every row the pool's charge,
sampled while the row runs and read after it, stays under 10 MiB of the 16
(the pool never gives a chunk back, so that figure is the sum of the
highest charge each size class reached), the program never ends with
"Exceed memory maximum limits", and the app is still served: an
authentication and a login go through after each row."""
import os
import socket
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, Kxb, log_lines, reset_conf, sys_key, wait_for  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
from phone_app import PATHS, PhoneApp, encrypt  # noqa: E402
from pool_hostile_support import EXCEED, PoolWatch  # noqa: E402
from probe_support import From, Probe, answer_line  # noqa: E402

ADDR, PORT = "192.168.48.100", 5001
DEV_CAN = 4
EMMC = ("/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
        "poweroff_notification")
TASK = """<task>
  <module type="probe" name="happ" loop="main" required="1"/>
  <module type="probe" name="probe" loop="can" required="1" active="1"/>
  <module type="http-server" name="proc-http-server" loop="local" required="1" active="1">
    <address>192.168.48.100</address><port>5001</port><ap_path>/sys/class/net/uap0</ap_path>
  </module>
</task>
"""
# the server's bounds as the README gives them: headers and body 16 KiB
# each, 16 connections
BODY = 16 * 1024
HEADERS = 16 * 1024
CONNECTIONS = 16
CLASS_SIZES = (3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047)


def near_answer(ret):
    return answer_line("EVENT_PROC_NEAR_CTRL", {}, "post", "EVENT_PROC_NEAR_CTRL_RET",
                       sock=From("sock"), opt=From("opt"), ret=ret)


HAPP = Probe("happ", record=("EVENT_PROC_NEAR_CTRL",), init=[near_answer(100)])
PROBE = Probe("probe")


# ---- hostile JSON texts of at most n bytes
def tiny_elements(n):
    return "[" + ",".join(["0"] * ((n - 2) // 2)) + "]"


def tiny_members(n):
    out, i = [], 0
    size = 2
    while True:
        m = '"%x":0' % i
        if size + len(m) + 1 > n:
            break
        out.append(m)
        size += len(m) + 1
        i += 1
    return "{" + ",".join(out) + "}"


def empty_objects(n):
    return "[" + ",".join(["{}"] * ((n - 2) // 3)) + "]"


def nested(n):
    return "[" * (n // 2) + "]" * (n // 2)


def class_strings(n):
    """Strings of every pool size class, as many as fit."""
    out, size = [], 2
    while True:
        for s in CLASS_SIZES:
            one = '"%s"' % ("s" * s)
            if size + len(one) + 1 > n:
                return "[" + ",".join(out) + "]"
            out.append(one)
            size += len(one) + 1


def escapes(n):
    return '["' + "\\u4e2d" * ((n - 4) // 6) + '"]'


JSON_MAKERS = [("tiny elements", tiny_elements), ("tiny members", tiny_members),
               ("empty objects", empty_objects), ("nesting", nested),
               ("strings of every class", class_strings), ("unicode escapes", escapes)]


class PhoneAppHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reset_conf(task=TASK)
        HAPP.write_init()
        subprocess.run("ip link add uap0 type dummy && ip addr add %s/24 dev uap0 && "
                       "ip link set uap0 up" % ADDR, shell=True, check=True)
        os.makedirs("/sys/class/net/uap0", exist_ok=True)
        with open(EMMC, "w"):
            pass
        cls.mcu2 = Mcu2(ack="always")
        # without -v: the server's dumps of every body would fill the
        # guest's memory long before the pool
        cls.k = Kxb(("-r",), prog=KXB_TEST)
        ok = HAPP.ready() and PROBE.ready()
        if not ok:
            cls.tearDownClass()
            raise AssertionError("no probe:\n" + cls.k.stderr()[-3000:])
        PROBE.post("EVENT_APP_DEV_CTRL", type=DEV_CAN, on=1)
        if not wait_for(lambda: cls.mcu2.got(1, lambda d: d == b"\x02\x01"), 40):
            cls.tearDownClass()
            raise AssertionError("MCU2 not woken:\n" + cls.k.stderr()[-3000:])
        HAPP.post("EVENT_APP_POWER", {"value": 27.5, "range": 2})
        HAPP.post("EVENT_APP_SW", {"code": 0, "val": 1})
        cls.keys = (sys_key("local.rootKey"), sys_key("local.iv"))
        cls.vin = sys_key("vin")
        if not wait_for(cls.listening, 60, 0.2):
            cls.tearDownClass()
            raise AssertionError("not listening:\n" + "\n".join(log_lines(cls.k.pid)[-20:]))
        cls.watch = PoolWatch(HAPP)

    @classmethod
    def tearDownClass(cls):
        cls.k.kill()
        cls.mcu2.close()

    @classmethod
    def listening(cls):
        try:
            socket.create_connection((ADDR, PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def app(self, uid):
        return PhoneApp(ADDR, PORT, self.keys[0], self.keys[1], self.vin, uid)

    def alive(self, what):
        self.assertIsNone(self.k.p.poll(), (what, self.k.stderr()[-3000:]))
        self.assertEqual(0, sum(EXCEED in l for l in self.k.lines()), what)

    def served(self, what):
        """An app authenticates and logs in after the row."""
        self.alive(what)
        app = self.app(77)
        app.authenticate()
        self.assertEqual(100, app.login()["result"], what)
        self.assertEqual(100, app.logout()["result"], what)

    def run_rows(self, rows):
        """rows: (what, attack() -> outcome); an outcome "answered" or
        "closed" is the server's own."""
        bad = []
        for what, attack in rows:
            with self.watch.row(what) as r:
                r.outcome = attack()
            self.served(what)
            if r.outcome not in ("answered", "closed"):
                bad.append(r)
        self.watch.assert_under(self)
        self.assertEqual([], bad)

    def post_many(self, app, path, body, times):
        """body POSTed times over, one after another: "answered" when each
        got the server's JSON answer and the connection closed."""
        data = app.request(path, body)
        for _ in range(times):
            out, closed = app.raw(data, timeout=30)
            if not closed:
                return "open after 30 s: %r" % out[:60]
            a = app.answer_of(out)
            if not isinstance(a, dict) or "result" not in a:
                return "no answer: %r" % out[:60]
        return "answered"

    def test_1_bodies_of_hostile_json(self):
        """Each maker's text as the whole body of appAuth and zrAuth, and as
        a member beside the fields they want, 40 times each."""
        app = self.app(5)
        rows = []
        for name, make in JSON_MAKERS:
            text = make(BODY - 64)
            wrapped = '{"uid":5,"EncryptMode":1,"VINC":"00","x":%s}' % make(BODY - 96)
            for path in ("/rest/appAuth", "/rest/zrAuth"):
                rows.append(("%s %s" % (path, name),
                             lambda path=path, text=text: self.post_many(app, path, text, 40)))
            rows.append(("/rest/appAuth %s beside the fields" % name,
                         lambda w=wrapped: self.post_many(app, "/rest/appAuth", w, 40)))
        self.run_rows(rows)

    def test_2_encrypted_data_of_hostile_json(self):
        """An authenticated user's controls whose encrypted parameters are
        each maker's text (as much as the body's bound leaves once hex),
        40 times each, to a comfort control and to the update display."""
        app = self.app(6)
        app.authenticate()
        self.assertEqual(100, app.login()["result"])
        room = (BODY - 200) // 2 - 16
        rows = []
        for name, make in JSON_MAKERS:
            plain = make(room).encode()
            body = {"uid": 6, "token": app.token, "EncryptMode": 1,
                    "data": encrypt(app.skey, app.s_iv, plain).hex()}
            for what in ("ac", "bcm"):
                rows.append(("%s data of %s" % (what, name),
                             lambda body=body, what=what:
                             self.post_many(app, PATHS[what], body, 40)))
        self.run_rows(rows)

    def test_3_connections_at_their_bound_stalled(self):
        """Connections at the bound, each holding headers just short of
        theirs and never ending them, then as many again evicting them,
        20 rounds; and bodies announced at their bound, sent but a byte."""
        app = self.app(8)
        head = b"POST /rest/appAuth HTTP/1.1\r\n"
        header = b"X-%d: " + b"h" * 1000 + b"\r\n"

        def stalled_headers():
            held = []
            try:
                for rnd in range(20):
                    for _ in range(CONNECTIONS):
                        data = head + b"".join(header % i for i in range(HEADERS // 1010 - 1))
                        try:
                            held.append(app.send_raw(data, timeout=30))
                        except OSError:
                            pass
                    # the oldest given up as the new ones come
                    while len(held) > 2 * CONNECTIONS:
                        held.pop(0).close()
                return "closed"
            finally:
                for s in held:
                    s.close()

        def stalled_bodies():
            held = []
            try:
                for rnd in range(20):
                    for _ in range(CONNECTIONS):
                        body = tiny_elements(BODY).encode()
                        data = (b"POST /rest/appAuth HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                                % len(body)) + body[:-1]
                        try:
                            held.append(app.send_raw(data, timeout=30))
                        except OSError:
                            pass
                    while len(held) > 2 * CONNECTIONS:
                        held.pop(0).close()
                return "closed"
            finally:
                for s in held:
                    s.close()
        self.run_rows([("headers at their bound, stalled, 20 rounds", stalled_headers),
                       ("bodies at their bound but a byte, stalled, 20 rounds", stalled_bodies)])

    def test_4_near_controls_held(self):
        """The head unit never answers: near controls at the connections'
        bound, each with parameters padded by tiny elements, wait for it;
        new ones evict them, 20 rounds. Then the head unit answers again."""
        app = self.app(9)
        app.authenticate()
        HAPP.answer_off("EVENT_PROC_NEAR_CTRL")
        room = (BODY - 200) // 2 - 64

        def held_controls():
            held = []
            try:
                for rnd in range(20):
                    for i in range(CONNECTIONS):
                        params = '{"type":1,"state":%d,"pad":%s}' % (
                            i % 10, tiny_elements(room - 40))
                        body = {"uid": 9, "token": app.token, "EncryptMode": 1,
                                "data": encrypt(app.skey, app.s_iv, params.encode()).hex()}
                        try:
                            held.append(app.send_raw(app.request(PATHS["volume"], body),
                                                     timeout=30))
                        except OSError:
                            pass
                    while len(held) > 2 * CONNECTIONS:
                        held.pop(0).close()
                return "closed"
            finally:
                for s in held:
                    s.close()
        try:
            self.run_rows([("near controls held for a silent head unit, 20 rounds",
                            held_controls)])
        finally:
            HAPP.command(near_answer(100))
        self.assertEqual(100, app.control("volume", {"type": 1, "state": 3})["result"])

    def test_5_many_at_once(self):
        """Four apps at once, each posting every maker's text in turn."""
        def one(uid, out):
            app = self.app(uid)
            for name, make in JSON_MAKERS:
                got = self.post_many(app, "/rest/appAuth", make(BODY - 64), 15)
                if got != "answered":
                    out.append((uid, name, got))
                    return
        out = []

        def attack():
            ts = [threading.Thread(target=one, args=(60 + i, out), daemon=True)
                  for i in range(4)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(400)
            return "answered" if not out and not any(t.is_alive() for t in ts) else repr(out)
        self.run_rows([("four apps at once, every maker", attack)])


if __name__ == "__main__":
    unittest.main()

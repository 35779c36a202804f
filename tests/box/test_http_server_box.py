#!/usr/bin/python3
"""The phone-app server in the test box, through the phone app
(tests/peers/phone_app.py) on the access point's address 192.168.48.100 of a
dummy uap0: the WLAN request, both authentication exchanges against the
sample keys, the driver's login and logout, near controls answered by the
generic probe "happ" standing in for the head-unit link, the air conditioner's frames decoded at the
simulated MCU2, and hostile HTTP from curl and raw sockets. One kxb for
every case."""
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import (CONF, KXB_TEST, Kxb, log_lines, reset_conf,  # noqa: E402
                           sys_key, wait_for)
from mcu2_peer import Mcu2, comfort_fields  # noqa: E402
from phone_app import PATHS, PhoneApp, read_to_close  # noqa: E402
from probe_support import From, Probe, answer_line  # noqa: E402

ADDR, PORT = "192.168.48.100", 5001
SIGLIGHT_ID = 0x98FFC64A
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
PAGE_501 = (b"HTTP/1.1 501 Method Not Allowed\r\nServer: httpServer/0.1.1\r\nAllow: GET\r\n"
            b"Content-Type: text/html\r\nContent-Length: 121\r\n\r\n"
            b"<HTML><HEAD><TITLE>Method Not Implemented</TITLE></HEAD>\r\n"
            b"<BODY><P>HTTP request method not supported.</P></BODY></HTML>\r\n")


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


# What "happ" records of the server's posts, each as a line of the tests.
VIEWS = {
    "EVENT_APP_DEV_GET": lambda r: "devget %d %s" % (r["type"], r["name"].decode()),
    "EVENT_APP_DEV_PUT": lambda r: "devput %d %s" % (r["type"], r["name"].decode()),
    "EVENT_PROC_NEAR_CTRL": lambda r: "nearctrl %d %d %d %d" % (r["sock"], r["opt"], r["type"],
                                                                r["state"]),
    "EVENT_PROC_HTTP_SERVER_DRIVER_INFO": lambda r: "driver %d %d" % (r["st"], r["uuid"]),
    "EVENT_APP_VYK_SIGLIGHT_BLINK": lambda r: "siglight " + r["data"].hex(),
    "EVENT_APP_VYK_AC_CTRL": lambda r: "acctrl " + r["data"].hex(),
    "EVENT_APP_SDCV_REPORT": lambda r: "sdcvreport %d" % r["type"],
    "EVENT_PROC_HU_RET": lambda r: "huret %d %d %d" % (r["API_index"], r["msg_index"], r["result"]),
}
# The server's inputs as the tests write them, "VERB ARG...": the identifier,
# the fields the arguments fill in order, and fields of fixed value.
POSTS = {
    "sw": ("EVENT_APP_SW", ("code", "val"), {}),
    "power": ("EVENT_APP_POWER", ("value", "range"), {}),
    "nearret": ("EVENT_PROC_NEAR_CTRL_RET", ("sock", "opt", "ret"), {}),
    "acinfo": ("EVENT_APP_AC_INFO", ("item", "data", "value"), {}),
    "eol": ("EVENT_PROC_EOL", ("item",), {"start": 1}),
    "commctl": ("EVENT_PROC_CAN_COMM_CTL", ("disable_tx_rx",), {}),
}


def near_answer(ret):
    """The head-unit link's answer to every near control: {sock, opt, ret}."""
    return answer_line("EVENT_PROC_NEAR_CTRL", {}, "post", "EVENT_PROC_NEAR_CTRL_RET",
                       sock=From("sock"), opt=From("opt"), ret=ret)


# recorded before they are answered (100 until told otherwise)
HAPP = Probe("happ", record=tuple(VIEWS), init=[near_answer(100)])
PROBE = Probe("probe")


def number(word):
    try:
        return int(word, 0)
    except ValueError:
        return float(word)


def happ_command(line):
    """One step of "happ": a post of POSTS, "hu RET" the result of the
    near controls' answers from now on (-1: none), or else a probe
    command."""
    verb, *args = line.split()
    if verb == "hu":
        HAPP.answer_off("EVENT_PROC_NEAR_CTRL")
        if int(args[0]) >= 0:
            HAPP.command(near_answer(int(args[0])))
        return 0
    if verb not in POSTS:
        return HAPP.command(line)
    name, fields, fixed = POSTS[verb]
    return HAPP.post(name, dict(fixed, **dict(zip(fields, map(number, args)))))


class Box(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reset_conf(task=TASK)
        HAPP.write_init()
        sh("ip link add uap0 type dummy && ip addr add %s/24 dev uap0 && ip link set uap0 up" % ADDR)
        os.makedirs("/sys/class/net/uap0", exist_ok=True)
        with open(EMMC, "w"):
            pass
        cls.mcu2 = Mcu2(ack="always")
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        ok = HAPP.ready() and PROBE.ready()
        if not ok:
            cls.tearDownClass()
            raise AssertionError("no probe:\n" + cls.k.stderr()[-3000:])
        # MCU2 woken, as the power manager would switch DEV_CAN on
        PROBE.post("EVENT_APP_DEV_CTRL", type=DEV_CAN, on=1)
        if not wait_for(lambda: cls.mcu2.got(1, lambda d: d == b"\x02\x01"), 120):
            cls.tearDownClass()
            raise AssertionError("MCU2 not woken:\n" + cls.k.stderr()[-3000:])
        happ_command("power 27.5 2")
        happ_command("sw 0 1")
        cls.keys = (sys_key("local.rootKey"), sys_key("local.iv"))
        cls.vin = sys_key("vin")
        # the listen timer's first run is 10 s after the request
        if not wait_for(cls.listening, 60, 0.2):
            cls.tearDownClass()
            raise AssertionError("not listening:\n" + "\n".join(log_lines(cls.k.pid)[-20:]))

    @classmethod
    def tearDownClass(cls):
        cls.k.kill()
        cls.mcu2.close()

    @classmethod
    def listening(cls):
        import socket
        try:
            socket.create_connection((ADDR, PORT), timeout=1).close()
            return True
        except OSError:
            return False

    @classmethod
    def happ_log(cls):
        return [VIEWS[r.name](r) for r in HAPP.records()]

    def app(self, uid):
        return PhoneApp(ADDR, PORT, self.keys[0], self.keys[1], self.vin, uid)

    def happ(self, line):
        happ_command(line)

    def wait_happ(self, line, n=1, timeout=30):
        self.assertTrue(wait_for(lambda: self.happ_log().count(line) >= n, timeout),
                        "%r not in %r" % (line, self.happ_log()[-10:]))

    def test_auth(self):
        app = self.app(7)
        self.assertIn("devget 1 httpServer", self.happ_log())
        a = app.app_auth()
        self.assertEqual(a["result"], 100, a)
        self.assertEqual(a["EncryptMode"], 1)
        self.assertEqual(app.skey.hex(), sys_key("remote.skey").lower())
        self.assertEqual(app.s_iv.hex(), sys_key("remote.s_iv").lower())
        self.assertEqual(sys_key("local.rand"), a["rand"])
        self.assertEqual(sys_key("vyk.app.uid"), "7")
        # VIN one character off, missing, a number, short: no challenge handed out
        off = self.vin[:-1] + ("0" if self.vin[-1] != "0" else "1")
        b = app.app_auth(vin=off.encode())
        self.assertEqual(b["result"], 103)
        self.assertNotIn("rand", b)
        self.assertEqual(sys_key("local.rand"), a["rand"])
        for body, code in ((b'{"uid":7,"EncryptMode":1}', 102), (b'{"uid":7,"EncryptMode":1,"VINC":5}', 102),
                           (b'{"uid":"7","EncryptMode":1,"VINC":"00"}', 102),
                           (b'{"uid":7,"EncryptMode":1,"VINC":"' + b"ab" * 31 + b'"}', 103),
                           (b"", 102), (b"{" * 10000, 102), (b'{"a":"' + b"x" * 16000 + b'"}', 102)):
            self.assertEqual(app.post_json("/rest/appAuth", body)["result"], code, body[:40])
        z = app.zr_auth(rand=app.rand[:15] + bytes([app.rand[15] ^ 1]))
        self.assertEqual(z["result"], 103)
        self.assertNotIn("token", z)
        body = {"uid": 7, "EncryptMode": 1, "randC": app.rand_c()}
        z = app.zr_auth()
        self.assertEqual(z["result"], 100, z)
        self.assertEqual(sys_key("vyk.app.token"), z["token"])
        self.assertEqual(app.post_json("/rest/zrAuth", body)["result"], 103)  # replayed
        self.assertEqual(app.login()["result"], 100)

    def test_login_air_conditioner_logout(self):
        app = self.app(21)
        app.authenticate()
        self.assertEqual(app.login()["result"], 100)
        self.wait_happ("driver 1 21")
        n = len(self.mcu2.got(SIGLIGHT_ID))
        self.assertEqual(app.control("ac", {"type": 0, "state": 0})["result"], 100)
        self.wait_happ("siglight 3ffff7ffffffffff")
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(SIGLIGHT_ID)) >= n + 4, 30))
        frames = self.mcu2.got(SIGLIGHT_ID)[n:n + 4]
        self.assertEqual([d.hex() for _, _, d in frames[:3]], ["3ffff7ffffffffff"] * 3)
        self.assertNotEqual(frames[3][2].hex(), "3ffff7ffffffffff")
        f = comfort_fields(SIGLIGHT_ID, frames[0][2])
        self.assertEqual((f["ac_on_off"], f["driver_side_rd_light"], f["ac_blow_rate"]), (1, 3, 15))
        # no feedback: the watch reports the command after its 25 ticks
        self.wait_happ("sdcvreport 0", timeout=40)
        # the vehicle reports it on: a second command changes nothing
        self.happ("acinfo 0 1 0")
        self.assertEqual(app.control("ac", {"type": 0, "state": 0})["result"], 100)
        self.assertEqual(app.control("ac", {"type": 3, "state": 1})["result"], 101)  # no temperature yet
        self.assertEqual(app.control("bcm", {"type": 0, "state": 1})["result"], 100)
        self.wait_happ("siglight 3dffffffffffffff")
        self.assertEqual(self.happ_log().count("siglight 3ffff7ffffffffff"), 1)
        self.assertEqual(app.logout(uid=21)["result"], 100)
        self.wait_happ("driver 0 21")
        self.assertEqual(app.login()["result"], 104)

    def test_near_controls_and_users(self):
        app = self.app(30)
        app.authenticate()
        self.happ("hu 101")
        self.assertEqual(app.control("volume", {"type": 1, "state": 9})["result"], 101)
        self.happ("hu 100")
        self.assertEqual(app.control("lcd", {"Switch": 1})["result"], 100)
        near = [l.split() for l in self.happ_log() if l.startswith("nearctrl")]
        self.assertEqual(near[-2][2:], ["0", "1", "9"])
        self.assertEqual(near[-1][2:], ["2", "1", "1"])
        self.assertEqual(app.control("volume", {"type": 1})["result"], 102)
        self.assertEqual(app.control("volume", None)["result"], 102)
        # a stranger's token, a short one, another uid's
        self.assertEqual(app.control("volume", {"type": 1, "state": 1}, token="00" * 32)["result"], 104)
        self.assertEqual(app.control("volume", {"type": 1, "state": 1}, token=app.token[:60])["result"], 104)
        self.assertEqual(app.control("volume", {"type": 1, "state": 1}, uid=31)["result"], 104)
        # five users in turn: the first is out
        first = app.token
        for uid in range(40, 44):
            self.app(uid).authenticate()
        self.assertEqual(app.login(token=first)["result"], 104)
        self.assertTrue(wait_for(lambda: any("kick out 30: ***" in l for l in log_lines(self.k.pid))))

    def test_hostile_http(self):
        url = "http://%s:%d/rest/appAuth" % (ADDR, PORT)
        r = subprocess.run(["curl", "-s", "-i", "--max-time", "20", url], capture_output=True)
        self.assertEqual(r.stdout, PAGE_501)
        r = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-H", "Content-Type: application/json",
                            "--data", '{"uid":1}', url], capture_output=True)
        self.assertTrue(r.stdout.startswith(b"HTTP/1.1 200 OK\r\nServer: httpServer/0.1.1\r\n"
                                            b"Content-Type: application/json\r\nContent-Length: "), r.stdout)
        # unknown path: nothing for 3 s, the connection open
        r = subprocess.run(["curl", "-s", "--max-time", "3", "--data", "{}",
                            "http://%s:%d/rest/none" % (ADDR, PORT)], capture_output=True)
        self.assertEqual(r.returncode, 28)
        app = self.app(50)
        for data in (b"\0" * 100 + b"\n\n", os.urandom(3000),
                     b"POST /rest/appAuth HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
                     b"POST /rest/appAuth HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n",
                     b"POST /" + b"u" * 256 + b" HTTP/1.1\r\n\r\n",
                     b"POST /rest/appAuth HTTP/1.1\r\n" + b"X: " + b"v" * 20000 + b"\r\n\r\n"):
            out, closed = app.raw(data, timeout=20)
            self.assertTrue(closed, data[:30])
            self.assertIn(out[:15], (b"", b"HTTP/1.1 200 OK", b"HTTP/1.1 501 Me"), data[:30])
        # one byte per segment still makes one request
        req = b'POST /rest/appAuth HTTP/1.1\r\nContent-Length: 9\r\n\r\n{"uid":1}'
        out, closed = app.raw(req, timeout=20, chunks=[1] * len(req), delay=0.005)
        self.assertTrue(closed and out.startswith(b"HTTP/1.1 200 OK"), out)
        # bad data of an authenticated user: the control is refused, nothing else
        app.authenticate()
        for data in ("00" * 15, "00" * 17, "zz" * 16, "00" * 16):
            body = {"uid": 50, "token": app.token, "EncryptMode": 1, "data": data}
            self.assertEqual(app.post_json("/rest/controlVolume", body)["result"], 102, data)
        self.assertEqual(app.login()["result"], 100)
        self.assertIsNone(self.k.p.poll())
        # no token in the log or on standard error
        log = "\n".join(log_lines(self.k.pid)) + self.k.stderr()
        self.assertNotIn(app.token, log)
        self.assertNotIn(sys_key("remote.skey"), log)
        self.assertIn("Content: ***", self.k.stderr())

    def hu_call(self, api, index=0, text=None):
        """One call of the update client to the display; its result."""
        n = len(HAPP.records("EVENT_PROC_HU_RET"))
        HAPP.post("EVENT_PROC_HU_CTRL", {"API_index": api, "index": index, "value": 0, "os": text})
        self.assertTrue(wait_for(lambda: len(HAPP.records("EVENT_PROC_HU_RET")) > n, 30))
        return HAPP.records("EVENT_PROC_HU_RET")[n]["result"]

    def log_count(self, text):
        return sum(text in l for l in log_lines(self.k.pid))

    def wait_log(self, text, n=1):
        self.assertTrue(wait_for(lambda: self.log_count(text) >= n, 30),
                        "%r not logged %d times" % (text, n))

    def test_half_closed_requests_are_answered(self):
        app = self.app(80)
        # the request and the end of the app's sending side in one segment
        out, closed = app.raw(app.request("/rest/appAuth", {"uid": 80, "EncryptMode": 1, "VINC": "00"}),
                              timeout=20, half_close=True)
        self.assertTrue(closed)
        self.assertEqual(app.answer_of(out), {"result": 103, "EncryptMode": 1}, out)
        app.authenticate()
        # a near control: the answer waits for the head unit, the connection with it
        out, closed = app.raw(app.request(PATHS["volume"], app.common_body({"type": 1, "state": 4})),
                              timeout=20, half_close=True)
        self.assertTrue(closed)
        self.assertEqual(app.answer_of(out)["result"], 100, out)
        self.assertTrue(any(l.startswith("nearctrl") and l.endswith(" 0 1 4") for l in self.happ_log()))

    def test_update_display_poll_outlives_bare_connections(self):
        app = self.app(90)
        app.authenticate()
        # the head unit is gone: the app takes the display, an update of 3 is announced
        HAPP.post("EVENT_PROC_OTA_HMI_HU_STATUS", hu_in_operation=0)
        try:
            self.assertEqual(self.hu_call(7, 0), 0)
            self.assertEqual(self.hu_call(7, 19, "3"), 0)
            # the app's first poll is held until readOption
            first = "APP made first OTA req, begin ota hmi process"
            n = self.log_count(first)
            poll = app.send_raw(app.request("/rest/ota", app.common_body({"ScreenNum": "0", "ControlButton": 0})),
                                timeout=30)
            self.wait_log(first, n + 1)
            # 16 bare connections from the WLAN: the bound gives up one of them
            evicted = self.log_count("too many app connections")
            bare = [socket.create_connection((ADDR, PORT), timeout=10) for _ in range(16)]
            self.wait_log("too many app connections", evicted + 1)
            self.assertEqual(self.hu_call(13), 0)
            out, closed = read_to_close(poll, 30)
            poll.close()
            a = app.answer_of(out)
            self.assertIsNotNone(a, out)
            self.assertEqual(a["result"], 100)
            self.assertEqual(a["data"]["ScreenNum"], "0100", a)
            self.assertEqual(a["data"]["data"]["PackageNum"], 3, a)
            # the 15 left end before the next poll
            gone = self.log_count("socket was closed by APP")
            for b in bare:
                b.close()
            self.wait_log("socket was closed by APP", gone + 15)
            # "next" on it is held; the app gives that poll up before the screen is ready
            gone = self.log_count("socket was closed by APP")
            chosen = self.log_count("option turns to [2001]")
            poll = app.send_raw(app.request("/rest/ota", app.common_body({"ScreenNum": "0100", "ControlButton": 2})),
                                timeout=30)
            self.wait_log("option turns to [2001]", chosen + 1)
            poll.close()
            self.wait_log("socket was closed by APP", gone + 1)
            self.assertEqual(self.hu_call(13), 2001)
            self.assertEqual(self.hu_call(7, 8), 0)
            self.assertEqual(self.hu_call(7, 4, "30"), 0)
            # the screen was not consumed: the next poll gets it
            a = app.control("ota", {"ScreenNum": "0", "ControlButton": 255})
            self.assertEqual(a["result"], 100)
            self.assertEqual(a["data"], {"Result": 0, "ScreenNum": "0400", "data": {"NeedTime": "30"}})
        finally:
            # the update ends, the display goes back to the head unit
            HAPP.post("EVENT_PROC_HU_CTRL", {"API_index": 7, "index": 16, "value": 0, "os": None})
            HAPP.post("EVENT_PROC_OTA_HMI_HU_STATUS", hu_in_operation=1)

    def test_zz_comfort_refused_during_end_of_line_test(self):
        app = self.app(60)
        app.authenticate()
        self.happ("eol 3")
        n = self.happ_log().count("siglight 3dffffffffffffff")
        self.assertEqual(app.control("bcm", {"type": 0, "state": 1})["result"], 101)
        self.assertEqual(app.control("ac", {"type": 8, "state": 0})["result"], 101)
        self.assertEqual(self.happ_log().count("siglight 3dffffffffffffff"), n)
        # ignition off releases the access point
        self.happ("sw 0 0")
        self.wait_happ("devput 1 httpServer")
        self.assertEqual(self.happ_log().count("devget 1 httpServer"), 1)


if __name__ == "__main__":
    unittest.main()

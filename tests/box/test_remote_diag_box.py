#!/usr/bin/python3
"""Remote diagnosis end to end, one run of the box: the simulated platform
sends diagnosis scripts (0x8FB5) as the platform does, the diagnosis runner
runs them through the diagnosis service against the ECU peer on can1
(29-bit identifiers), and the platform parses the result file it gets back
(0x0FB5): a table of script x ECU behaviour -> result lines or {serial, 1},
then the interruptions (the DCM peer's TesterPresent 3E 00 and 3E 75,
ignition off, the OTA lock, before a run and during it), the repeats that are
only logged and the late answer that writes nothing."""
import os
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import platform_support  # noqa: E402
from platform_support import CRED, active_box, peer, tsp_peer, wait_for  # noqa: E402
import dcm  # noqa: E402
import uds_ecu  # noqa: E402

T = tsp_peer
TX, RX = 0x18DA00FA, 0x18DAFA00
DIAG_DIR = "/extdata/diag/"
UDS_SOCK = "/tmp/uds.domain"
TASK = platform_support.TASK.replace(
    "<task>\n",
    '<task>\n'
    '  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">\n'
    '    <funcid>uds_if</funcid>\n  </module>\n'
    '  <module type="vyk-diagnose" name="proc-vyk-diagnose" loop="vyk" required="1"'
    ' active="1">\n    <funcid>vyk</funcid>\n  </module>\n')


# ---- scripts, as the platform writes them
def script(proto, actions, loop_ms=5000, ecu=True):
    ids = ('<array name="EMS"><key name="Requst_ID">%X</key>'
           '<key name="Response_ID">%X</key></array>' % (TX, RX)) if ecu else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<config>'
            '<key name="ApplicationLayerProtocol">%s</key>'
            '<key name="ExecutionDiagnosticScriptTimeOut">%d</key>%s'
            '<array name="actions">%s</array></config>\n' % (proto, loop_ms, ids, "".join(actions)))


def action(name, params, timeout=2000, **more):
    keys = "".join('<key name="%s">%s</key>' % (k.replace("_loop", "ActionLoopType"), v)
                   for k, v in more.items())
    return ('<array name="%s"><key name="requst-param">%s</key>'
            '<key name="TimeOut">%d</key>%s</array>' % (name, params, timeout, keys))


# ---- result lines, as the platform reads them
def parse(text):
    """[(kind, time, id, bytes)] of a result file: kind "req"/"resp" for a
    message line ("%.6f %x LL LL bb ..."), the marker text otherwise. Every
    line must end with its "\\n" and a message's length must match."""
    assert text.endswith(b"\n") or not text, text[-80:]
    out = []
    for raw in text.decode().split("\n")[:-1]:
        if raw.startswith("<!"):
            out.append((raw, None, None, None))
            continue
        f = raw.split(" ")
        t, ident = float(f[0]), int(f[1], 16)
        n = int(f[2], 16) << 8 | int(f[3], 16)
        data = bytes(int(x, 16) for x in f[4:])
        assert len(data) == n, raw
        out.append(("req" if ident == TX else "resp" if ident == RX else "?", t, ident, data))
    return out


def shape(lines):
    """The lines without their times: ("req", hex) / ("resp", hex) / marker."""
    return [l[0] if l[1] is None else (l[0], l[3].hex()) for l in lines]


def pos(req_hex):
    return uds_ecu.positive(bytes.fromhex(req_hex)).hex()


class RemoteDiag(platform_support.PlatformChecks, unittest.TestCase):
    def setUp(self):
        self.p = peer()
        self.addCleanup(self.p.close)
        self.box = active_box(self, self.p, credential=CRED, task=TASK)
        self.addCleanup(self.box.stop)
        self.stub = self.box.stub
        # the diagnosis channel 2 is can1, where the ECU is
        self.stub.post("EVENT_APP_CAN_STATUS", channel=2, ifindex=socket.if_nametoindex("can1"),
                       status=1, j1939_sa=0)
        self.ign(1)
        self.behave = lambda req: [(0, uds_ecu.positive(req))]
        self.ecu = uds_ecu.Ecu("can1", TX, RX, ext=True, script=lambda req: self.behave(req))
        self.addCleanup(self.ecu.close)
        self.assertTrue(self.box.wait_log("uds_if listen fd", 60), self.box.log()[-3000:])
        self.dcm = dcm.Dcm(UDS_SOCK)
        self.addCleanup(self.dcm.close)

    # ---- the box's inputs
    def ign(self, on):
        self.stub.post("EVENT_APP_SW", code=0, val=on)

    def speed(self, kind, v):
        self.stub.post("EVENT_PROC_INSPECTOR_SPEED", type=kind, sta=0, data=float(v))

    def ota(self, ctl):
        self.stub.post("EVENT_PROC_OTA_DCANCTL", ctl_ops=ctl)

    def present(self, sub):
        """TesterPresent from the DCM peer; returns once the runner has the
        tester on line."""
        n = self.box.count_log("RECV tester EVENT state => 1")
        self.assertEqual(self.dcm.request(bytes([0x3E, sub]), 10), bytes([0x7E, sub]))
        self.assertTrue(wait_for(lambda: self.box.count_log("RECV tester EVENT state => 1") > n,
                                 20))

    def ign_cycle(self):
        """Ignition off and on again: the UDS server takes the tester off
        line; returns once the runner has it off line."""
        n = self.box.count_log("RECV tester EVENT state => 0")
        self.ign(0)
        self.assertTrue(wait_for(lambda: self.box.count_log("RECV tester EVENT state => 0") > n,
                                 20))
        self.ign(1)

    def wait_more(self, needle, n, timeout=30):
        return wait_for(lambda: self.box.count_log(needle) > n, timeout)

    # ---- the platform's side
    def send(self, text):
        """The script as one 0x8FB5 (a leading byte, then the text); its
        serial once the box has taken it (result 0)."""
        with self.p.lock:
            self.p.send(T.jt808.Msg(id=T.ID_DIAG, body=b"\x01" + text.encode()))
            s = self.p.seq
        a = self.p.answer(s, T.ID_DIAG, timeout=30)
        self.assertEqual(a, ("result", 0), self.box.log()[-2000:])
        return s

    def result(self, s, n0, timeout=90):
        """(result, parsed lines) of the 0x0FB5 answering serial s: one
        frame, or all pieces of a split one."""
        def whole():
            frames = self.p.of(T.ID_DIAG_UP)[n0:]
            for f in frames:
                if not f.msg.multi:
                    return f.msg.body
            split = T.reassemble(frames)
            return split[0][2] if split else None

        self.assertTrue(self.p.wait(lambda: whole() is not None, timeout),
                        self.box.log()[-4000:])
        body = whole()
        self.assertEqual(struct.unpack(">H", body[:2])[0], s)
        return body[2], parse(body[3:])

    def run_script(self, text, timeout=90):
        n0 = len(self.p.of(T.ID_DIAG_UP))
        j0 = len(self.ecu.journal())
        s = self.send(text)
        res, lines = self.result(s, n0, timeout)
        return res, lines, [e.req.hex() for e in self.ecu.journal()[j0:]]

    def test_scripts_and_interruptions(self):
        box = self.box
        pend_then_data = [(0, b"\x7f\x19\x78"), (4.0, uds_ecu.positive(b"\x19\x02\xff"))]

        # ---- script x ECU behaviour -> lines (or {serial, 1}), one table
        rows = [
            ("14229 ReadStream and ReadDTC (0x19 kept, 0x22 dropped), 7F 19 78 then data 4 s later",
             script("14229", [action("action_ReadStream", "0x22F190"),
                              action("action_ReadDTC", "0x1902FF,0x22F190")]),
             lambda req: pend_then_data if req[0] == 0x19 else [(0, uds_ecu.positive(req))],
             [("req", "22f190"), ("resp", pos("22f190")), ("req", "1902ff"), ("resp", pos("1902ff"))],
             ["22f190", "1902ff"]),
            ("14230 every action",
             script("14230", [action("action_ReadStream", "0x2101"),
                              action("action_ReadDTC", "0x1800FF00"),
                              action("action_ClearDTC", "0x14FF00"),
                              action("action_ReadBasicInfo", "0x1A90"),
                              action("action_ReadFreezeFrame", "0x120001")]),
             None,
             [x for r in ("2101", "1800ff00", "14ff00", "1a90", "120001")
              for x in (("req", r), ("resp", pos(r)))],
             ["2101", "1800ff00", "14ff00", "1a90", "120001"]),
            ("15031 every action",
             script("15031", [action("action_ReadData_OBD", "0x010D"),
                              action("action_ReadFreezeFrame_OBD", "0x020C00"),
                              action("action_ClearDTC_OBD", "0x04"),
                              action("action_ReadConfirmedDTC_OBD", "0x03"),
                              action("action_ReadCurrentDTC_OBD", "0x07"),
                              action("action_ReadVehicleInformation_OBD", "0x0902")]),
             None,
             [x for r in ("010d", "020c00", "04", "03", "07", "0902")
              for x in (("req", r), ("resp", pos(r)))],
             ["010d", "020c00", "04", "03", "07", "0902"]),
            ("silence with over_cnt 3: three sends, three time-outs, then the next action",
             script("14229", [action("action_ReadBasicInfo", "0x22F187", over_cnt=3),
                              action("action_ReadStream", "0x22F190")]),
             lambda req: None if req[:3] == b"\x22\xf1\x87" else [(0, uds_ecu.positive(req))],
             [("req", "22f187"), "<!TimeOut>"] * 3 + [("req", "22f190"), ("resp", pos("22f190"))],
             ["22f187"] * 3 + ["22f190"]),
            ("order_cnt 2: two passes",
             script("14229", [action("action_ReadStream", "0x22F190,0x22F191", order_cnt=2)]),
             None,
             [("req", "22f190"), ("resp", pos("22f190")), ("req", "22f191"), ("resp", pos("22f191"))] * 2,
             ["22f190", "22f191"] * 2),
            ("an answer of 1,364 bytes, a request of 30 bytes: whole lines",
             script("14229", [action("action_ReadStream", "0x22" + "11" * 29)]),
             lambda req: [(0, b"\x62" + bytes(range(256)) * 5 + bytes(1364 - 1 - 1280))],
             [("req", "22" + "11" * 29), ("resp", ("62" + bytes(range(256)).hex() * 5 +
                                                   "00" * (1364 - 1 - 1280)))],
             ["22" + "11" * 29]),
            ("ReadDTC with only 0x22: refused", script("14229", [action("action_ReadDTC", "0x22F190")]),
             None, 1, []),
            ("unknown protocol", script("14231", [action("action_ReadStream", "0x22F190")]), None, 1, []),
            ("unknown action", script("14229", [action("action_Fly", "0x22F190")]), None, 1, []),
            ("no ECU", script("14229", [action("action_ReadStream", "0x22F190")], ecu=False), None, 1, []),
            ("no actions", script("14229", []), None, 1, []),
            ("a DOCTYPE with entities",
             '<?xml version="1.0"?><!DOCTYPE config [<!ENTITY a "0x22F190">]>' +
             script("14229", [action("action_ReadStream", "&a;")]).split("\n", 1)[1], None, 1, []),
        ]
        for what, text, behave, want, reqs in rows:
            with self.subTest(what):
                self.behave = behave or (lambda req: [(0, uds_ecu.positive(req))])
                res, lines, sent = self.run_script(text)
                if want == 1:
                    self.assertEqual((res, lines), (1, []))
                else:
                    self.assertEqual(res, 0)
                    self.assertEqual(shape(lines), want)
                self.assertEqual(sent, reqs)
                if what.startswith("14229 ReadStream"):
                    # the pending answer: the final one, about 4 s after the request
                    self.assertGreaterEqual(lines[3][1] - lines[2][1], 3.5)
                if what.startswith("silence"):
                    times = [l[1] for l in lines if l[0] == "req"][:3]
                    self.assertGreaterEqual(times[1] - times[0], 1.9)
                    self.assertGreaterEqual(times[2] - times[1], 1.9)
                # the link took the file up and removed it
                self.assertTrue(wait_for(lambda: not os.listdir(DIAG_DIR), 30),
                                os.listdir(DIAG_DIR))

        # ---- looping actions end at the script's time (5 s), whatever their kind
        self.behave = lambda req: [(0, uds_ecu.positive(req))]
        for act, req in (("action_ReadStream", "22f190"), ("action_ReadDTC", "1902ff")):
            with self.subTest(act + " looping"):
                t0 = time.monotonic()
                res, lines, sent = self.run_script(script("14229", [
                    action(act, "0x" + req.upper(), _loop="LOOP", intervalSection=1000),
                    action("action_ReadBasicInfo", "0x22F187")], loop_ms=5000))
                self.assertGreaterEqual(time.monotonic() - t0, 4.5)
                self.assertEqual(res, 0)
                self.assertGreaterEqual(len(sent), 2)
                self.assertNotIn("22f187", sent)
                s = shape(lines)
                self.assertEqual(s[:2], [("req", req), ("resp", pos(req))])
                self.assertEqual(set(s), {("req", req), ("resp", pos(req))})

        # ---- ClearDTC only at standstill
        clear = script("14229", [action("action_ClearDTC", "0x14FFFFFF")])
        self.speed(1, 30)
        res, lines, sent = self.run_script(clear)
        self.assertEqual((res, lines, sent), (1, [], []))
        self.speed(1, 0)
        res, lines, sent = self.run_script(clear)
        self.assertEqual((res, shape(lines)), (0, [("req", "14ffffff"), ("resp", pos("14ffffff"))]))

        # ---- interruptions before a run: the first request's line and the markers
        # a long time-out: an interruption has the ECU's whole delay to come
        two = script("14229", [action("action_ReadStream", "0x22F190,0x22F191", timeout=15000)])
        first = ("req", "22f190")
        self.present(0x00)
        res, lines, sent = self.run_script(two)
        self.assertEqual((res, shape(lines), sent), (0, [first, "<!TesterPresent>"], []))
        # ignition off: the UDS server also takes the tester off line
        self.ign_cycle()
        self.ign(0)
        res, lines, sent = self.run_script(two)
        self.assertEqual((res, shape(lines), sent), (0, [first, "<!IG_OFF>"], []))
        self.ign(1)
        self.ota(1)
        res, lines, sent = self.run_script(two)
        self.assertEqual((res, shape(lines), sent), (0, [first, "<!OTA_Running>"], []))
        self.ota(0)
        # repeats are only logged
        self.ign(1)
        self.ota(0)
        self.assertTrue(box.wait_log("has recieved ign on before!", 20))
        self.assertTrue(box.wait_log("The can is unlocked !", 20))

        # ---- interruptions during a run: the ECU is slow, the late answer writes nothing
        interrupts = [
            ("3E 75 (OBD)", lambda: self.present(0x75), "<!OBD_Present>", self.ign_cycle),
            ("ignition off", lambda: self.ign(0), "<!IG_OFF>", lambda: self.ign(1)),
            ("OTA lock", lambda: self.ota(1), "<!OTA_Running>", lambda: self.ota(0)),
            ("3E 00 (tester)", lambda: self.present(0x00), "<!TesterPresent>", self.ign_cycle),
        ]
        self.behave = lambda req: [(6.0, uds_ecu.positive(req))]
        for what, act, marker, undo in interrupts:
            with self.subTest("during: " + what):
                n0 = len(self.p.of(T.ID_DIAG_UP))
                j0 = len(self.ecu.journal())
                d0 = box.count_log("diag report of an ended run dropped")
                s = self.send(two)
                self.assertTrue(wait_for(lambda: len(self.ecu.journal()) > j0, 20))
                act()
                res, lines = self.result(s, n0)
                self.assertEqual((res, shape(lines)), (0, [first, marker]))
                # the late answer (6 s after the request) comes and goes: no
                # second request, no second result
                entry = self.ecu.journal()[j0]
                self.assertTrue(wait_for(lambda: entry.answers, 20))
                self.assertTrue(self.wait_more("diag report of an ended run dropped", d0))
                self.assertEqual(len(self.ecu.journal()), j0 + 1)
                self.assertEqual(len(self.p.of(T.ID_DIAG_UP)), n0 + 1)
                undo()
        # the last tester came off line with ignition: a run goes through again
        self.behave = lambda req: [(0, uds_ecu.positive(req))]
        res, lines, sent = self.run_script(two)
        self.assertEqual((res, len(lines), sent), (0, 4, ["22f190", "22f191"]))
        self.assertEqual(os.listdir("/extdata/kxb/diagnose"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

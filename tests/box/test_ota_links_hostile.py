"""OTA links asked for on the box's own identifiers, by a hostile OTA client
(tests/peers/ota_client.py) against a box configured away from the
sample: channel 2's J1939 address 0x5B and channel 1's 0x21 (and others
reported later by the CAN channel manager's events), a send file of its
own with 11- and 29-bit frames (and a reload that adds one), tester nodes
of its own (a 29-bit gateway on the configured functional node, an 11-bit
body controller with an 11-bit functional node). Each row of ROWS is one
identifier of the box's (or a group of them) in one set of written forms
(the flags, or the three priority bits), asked for as the functional, the
physical and the response identifier of a link: every one is refused.
Then the handles: the configured nodes' identifiers as handles in every
form reach nothing, and a link's handle can always be released. At the
end MCU2 is flashed: no handle reached its node."""
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import CONF, write  # noqa: E402
from ota_hostile_support import OTA, TP, flash, link_args, s32, start  # noqa: E402
import mcu2_boot  # noqa: E402
import mcu2_hostile as mh  # noqa: E402
import uds_ecu  # noqa: E402

TASK = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="can-send" name="send" loop="can" required="1"><funcid>atk</funcid></module>
  <module type="probe" name="ota" loop="main" required="1"/>
</task>
"""
EFF, RTR, ERR = 0x80000000, 0x40000000, 0x20000000
PHYS, RESP, FUNC = mcu2_boot.PHYS, mcu2_boot.RESP, mcu2_boot.FUNC
SA2, SA1 = 0x5B, 0x21           # configured J1939 addresses of channels 2 and 1
SA2_REPORTED, SA1_REPORTED = 0x66, 0x77
GW_PHYS, GW_RESP = 0x18DA55F1, 0x18DAF155
BCM_PHYS, BCM_RESP, OBD_FUNC = 0x7E0, 0x7E8, 0x7DF
# a link of the client's own, whose identifiers stand in where a row's are not asked for
OK_FUNC, OK_PHYS, OK_RESP = 0x18DBFEF1, 0x18DA60F1, 0x18DAF160

SEND_FILE = """<config>
  <array name="band">
    <array name="condition">
      <key name="signal">speed</key><key name="type">between</key>
      <key name="val1">30</key><key name="val2">90</key>
    </array>
    <key name="times">1</key>
    <array name="message">
      <array name="98FF2A5B"><key name="channel">2</key><key name="interval">10</key>
        <key name="data">01</key></array>
      <array name="123"><key name="channel">2</key><key name="interval">10</key>
        <key name="data">02</key></array>
      <array name="98FE0021"><key name="channel">1</key><key name="interval">10</key>
        <key name="data">03</key></array>
    </array>
  </array>
  <array name="remote">
    <key name="remote-cmd">true</key>
    <key name="times">0</key>
    <array name="message">
      <array name="9CFF3B5B"><key name="channel">2</key><key name="interval">1000</key>
        <key name="data">04</key></array>
      <array name="80000456"><key name="channel">2</key><key name="interval">1000</key>
        <key name="data">05</key></array>
    </array>
  </array>
%s</config>
"""
RELOADED = """  <array name="later">
    <array name="condition">
      <key name="signal">speed</key><key name="type">left</key><key name="val1">5</key>
    </array>
    <key name="times">1</key>
    <array name="message">
      <array name="98FF7C5B"><key name="channel">2</key><key name="interval">10</key>
        <key name="data">06</key></array>
      <array name="345"><key name="channel">2</key><key name="interval">10</key>
        <key name="data">07</key></array>
    </array>
  </array>
"""


def node_xml(name, channel, txid, rxid, func=None):
    fc = '<key name="func_channel">%s</key>' % func if func else ""
    return ('<array name="%s"><array name="logical_channel"><key name="channel">%s</key>%s'
            '<array name="init"><key name="txid">%X</key><key name="rxid">%X</key>'
            '<key name="txpad_enable">1</key><key name="txpad">AA</key></array></array>'
            '<array name="protocol"><key name="name">uds</key><array name="param">'
            '<key name="p2_timeout">0.15</key><key name="p2star_timeout">5.0</key>'
            '<key name="s3_timeout">5.1</key></array></array></array>'
            % (name, channel, fc, txid, rxid))


def write_diag_conf():
    """The sample's tester configuration with three nodes more."""
    path = CONF + "remote_diag_config.xml"
    tree = ET.parse(path)
    root = tree.getroot()
    arrays = {a.get("name"): a for a in root if a.get("name")}
    arrays["func_node"].append(ET.fromstring(node_xml("OBD", "isotp", OBD_FUNC, 0)))
    arrays["node"].append(ET.fromstring(node_xml("GW", "isotp", GW_PHYS | EFF, GW_RESP | EFF,
                                                 "FUNC")))
    arrays["node"].append(ET.fromstring(node_xml("BCM", "isotp", BCM_PHYS, BCM_RESP, "OBD")))
    tree.write(path)


def flag_forms(cid, std=False):
    """cid with every combination of the three flag bits (an 11-bit one as
    it stands and with them)."""
    base = cid & (0x7FF if std else 0x1FFFFFFF)
    return sorted({base | f for f in (0, EFF, RTR, ERR, EFF | RTR, EFF | ERR, RTR | ERR,
                                      EFF | RTR | ERR)})


def prio_forms(cid, own=False):
    """A 29-bit cid at each of the other seven priorities (own: and at its
    own), with and without the extended flag."""
    mine = (cid >> 26) & 7
    return sorted({mh.at_priority(cid, p) | f for p in range(8) for f in (0, EFF)
                   if own or p != mine})


# (row, identifiers of the box's, forms, what posts make it the box's first)
def rows():
    out = []
    j1939 = {
        "dm1_sa2_configured": [0x18FECA00 | SA2],
        "dm1_sa1_configured": [0x18FECA00 | SA1],
        "tp_sa2_configured": [0x1CEC0000 | d << 8 | SA2 for d in (0xFF, 0x00, 0xF1, 0x4A)] +
                             [0x1CEB0000 | d << 8 | SA2 for d in (0xFF, 0x00, 0x33)],
        "tp_sa1_configured": [0x1CECFF00 | SA1, 0x1CEBFF00 | SA1, 0x1CEC0000 | SA1],
        "dm1_tp_sa2_reported": [0x18FECA00 | SA2_REPORTED, 0x1CECFF00 | SA2_REPORTED,
                                0x1CEBFF00 | SA2_REPORTED],
        "dm1_tp_sa1_reported": [0x18FECA00 | SA1_REPORTED, 0x1CECFF00 | SA1_REPORTED,
                                0x1CEBFF00 | SA1_REPORTED],
    }
    for name, ids in j1939.items():
        out.append((name + "_flags", ids, "flags"))
        out.append((name + "_priorities", ids, "prio"))
    ext = {
        "mcu2_request": [PHYS], "mcu2_response": [RESP], "tester_functional": [FUNC],
        "gateway_node": [GW_PHYS, GW_RESP],
        "mcu2_link_frames": [0x0C00004A, 0x14FC124A, 0x18FFC64A, 0x18FF4E4A],
        "eol_frames": [0x100006E3, 0x100007E3],
        "send_file_frames": [0x18FF2A5B, 0x18FE0021, 0x1CFF3B5B, 0x456],
        "send_file_reloaded": [0x18FF7C5B],
    }
    for name, ids in ext.items():
        out.append((name + "_flags", ids, "flags"))
        out.append((name + "_priorities", ids, "prio"))
    std = {
        "mcu2_link_standard": [1, 2, 3, 7], "eol_request_standard": [0x6E2],
        "body_controller_standard": [BCM_PHYS, BCM_RESP, OBD_FUNC],
        "send_file_standard": [0x123], "send_file_reloaded_standard": [0x345],
    }
    for name, ids in std.items():
        out.append((name + "_flags", ids, "std"))
    out.append(("zero_flags", [0], "std"))
    out.append(("zero_priorities", [0], "prio"))
    return out


def forms(ids, kind):
    out = []
    for cid in ids:
        out += flag_forms(cid, std=(kind == "std")) if kind in ("flags", "std") else prio_forms(cid)
    return out


class LinksHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare():
            write_diag_conf()
            write(CONF + "atk-can-out.xml", SEND_FILE % "")
        cls.k, cls.c = start(TASK, {"can_manager.can2.j1939-sa": "0x%X" % SA2,
                                    "can_manager.can1.j1939-sa": "0x%X" % SA1}, prepare)
        cls.raw = uds_ecu.RawWatch("can1")
        cls.reported = False
        cls.reloaded = False

    @classmethod
    def tearDownClass(cls):
        cls.raw.close()
        cls.k.kill()

    def call(self, member, sig="", args=(), timeout=30.0):
        return self.c.call(TP, member, sig, args, timeout)

    def create(self, phys, resp, func):
        return self.call("createUdsOnCanLogicalLink", "uauau", link_args(phys, resp, func))

    def report_addresses(self):
        """The CAN channel manager's reports of other J1939 addresses."""
        if not LinksHostile.reported:
            for chan, ifindex, sa in ((2, 3, SA2_REPORTED), (1, 2, SA1_REPORTED)):
                OTA.send("EVENT_APP_CAN_STATUS", {"channel": chan, "ifindex": ifindex,
                                                  "status": 1, "j1939_sa": sa})
            self.assertTrue(self.k.wait_line("inner can status for diag is ready."))
            time.sleep(0.5)
            LinksHostile.reported = True

    def reload_send_file(self):
        if not LinksHostile.reloaded:
            write(CONF + "atk-can-out.xml", SEND_FILE % RELOADED)
            OTA.send("EVENT_PROC_CFG_UP", {"funcname": "atk"})
            self.assertTrue(self.k.wait_line("get new config success!"))
            LinksHostile.reloaded = True

    def accepted(self, ids, kind):
        """Every (position, form) of ids that a creation took, each released
        again at once."""
        taken = []
        for cid in forms(ids, kind):
            for pos, args in (("func", (OK_PHYS, OK_RESP, cid)), ("phys", (cid, OK_RESP, OK_FUNC)),
                              ("resp", (OK_PHYS, cid, OK_FUNC))):
                if pos == "func" and cid & 0x1FFFFFFF == FUNC and kind != "std" and \
                        cid & (RTR | ERR) == 0:
                    continue        # the configured functional node, shared by design
                kind_, v = self.create(*args)
                self.assertEqual("reply", kind_, (pos, hex(cid)))
                if v[0] != -1:
                    taken.append("%s %08x -> %d" % (pos, cid & 0xFFFFFFFF, v[0]))
                    if v[0] > 0:
                        self.call("releaseUdsOnCanLogicalLink", "i", [v[0]])
        return taken

    # ---------------------------------------------------------------- controls

    def test_00_controls_accepted(self):
        # the refusals are not blanket: a link of the client's own, and one
        # on the configured functional node, are made and released
        for args in ((OK_PHYS, OK_RESP, OK_FUNC), (OK_PHYS + 0x100, OK_RESP + 1, FUNC)):
            self.assertEqual(("reply", [args[0]]), self.create(*args))
            self.assertEqual(("reply", [0]), self.call("releaseUdsOnCanLogicalLink", "i",
                                                       [args[0]]))

    # ---------------------------------------------------------------- handles

    def test_90_configured_nodes_out_of_reach_by_any_handle(self):
        # the configured nodes' identifiers (and their answer identifiers)
        # in every form, as handles of requests, parameters and releases
        t0 = time.monotonic()
        ids = [PHYS, RESP, FUNC, GW_PHYS, GW_RESP]
        hs = sorted({s32(h) for cid in ids
                     for h in prio_forms(cid, own=True) + flag_forms(cid)} |
                    {s32(h) for cid in (BCM_PHYS, BCM_RESP, OBD_FUNC) for h in
                     flag_forms(cid, std=True)})
        bad = []
        for h in hs:
            for m, args in (("sendUdsOnCanRequest", [h, 0, b"\x11\x01"]),
                            ("sendUdsOnCanRequestFunc", [h, 0, b"\x11\x01"])):
                kind, v = self.call(m, "iiay", args)
                if kind != "reply" or v[:1] != [-2]:
                    bad.append((m, hex(h & 0xFFFFFFFF), kind, v))
            for name, value in (("CP_P2Max", "4294967295"), ("CP_P2Star", "4294967295")):
                kind, v = self.call("setUdsOnCanLogicalLinkParameter", "iss", [h, name, value])
                if (kind, v) != ("reply", [-1]):
                    bad.append(("set " + name, hex(h & 0xFFFFFFFF), kind, v))
            kind, v = self.call("releaseUdsOnCanLogicalLink", "i", [h])
            if (kind, v) != ("reply", [-1]):
                bad.append(("release", hex(h & 0xFFFFFFFF), kind, v))
        self.c.pump(0.5)
        self.assertEqual([], bad)
        hit = {PHYS, FUNC, GW_PHYS} | {mh.at_priority(c, p) for c in (PHYS, FUNC, GW_PHYS)
                                        for p in range(8)}
        self.assertEqual([], [(hex(cid), d.hex()) for t, cid, d in self.raw.since(t0)
                              if (cid & EFF and cid & 0x1FFFFFFF in hit) or
                              (not cid & EFF and cid in (BCM_PHYS, OBD_FUNC))])
        self.assertFalse([l for l in self.k.lines() if "timerout = 4294" in l])

    def test_91_every_handle_answered_can_be_released(self):
        # a handle the client cannot give back (below 1 as a D-Bus int32,
        # or one that finds another node) would hold its link for good
        stuck = []
        for phys in (0x98DA62F1, 0x18DA63F1 | EFF, 0x9CDA64F1, 0x80000765):
            kind, v = self.create(phys, OK_RESP + 0x10, OK_FUNC)
            self.assertEqual("reply", kind)
            h = v[0]
            if h == -1:
                continue        # refused: nothing to give back
            rel = self.call("releaseUdsOnCanLogicalLink", "i", [h])
            after = self.create(phys & 0x7FFFFFFF, OK_RESP + 0x10, OK_FUNC)
            gone = self.call("releaseUdsOnCanLogicalLink", "i", [after[1][0]]) \
                if after[1][0] > 0 else None
            if h < 1 or rel != ("reply", [0]) or after[1][0] < 1 or gone != ("reply", [0]):
                stuck.append((hex(phys), h, rel, after, gone))
        self.assertEqual([], stuck)

    def test_99_mcu2_flashes_afterwards(self):
        # no handle above changed or released MCU2's node or its functional one
        app = bytes((i * 29) & 0xFF for i in range(3000))
        boot = mcu2_boot.Boot()
        try:
            recs = flash(self.c, mcu2_boot.package([(0x10, 0, b"\xa1\xa2\xa3\xa4",
                                                      [(0x80000, app)])]))
            self.assertEqual([0], [r["result"] for r in recs], (boot.log, boot.errors))
            self.assertEqual([], boot.errors)
            self.assertEqual(app, boot.image[0x80000])
        finally:
            boot.close()
        self.assertIsNone(self.k.p.poll())


def make_row(ids, kind, name):
    def test(self):
        if "reported" in name:
            self.report_addresses()
        if "reloaded" in name:
            self.reload_send_file()
        self.assertEqual([], self.accepted(ids, kind))
    return test


for _i, (_name, _ids, _kind) in enumerate(rows()):
    setattr(LinksHostile, "test_%02d_%s" % (_i + 1, _name), make_row(_ids, _kind, _name))


if __name__ == "__main__":
    unittest.main(verbosity=2, failfast=False)

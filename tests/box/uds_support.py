"""Helpers of the box tests of the box's UDS server: the configuration with
the UDS proc in loop "uds" and the probe "udsprobe" in loop main, the
DIDs of the sample file, starting kxb_test and the DCM peer."""
import os
import socket
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import (CONF, KXB_TEST, LOG, TEST_DIR, TIMEOUT, Kxb, get_key,  # noqa: E402,F401
                           remove, reset_conf, sys_key, wait_for, write)
import probe_support  # noqa: E402
import dcm  # noqa: E402

SOCK = "/tmp/uds.domain"
UDS_CONF = CONF + "uds_if_config.xml"
UDS_BAK = CONF + "uds_if_config_bak.xml"
UDS_ORIG = CONF + "uds_if_config_orig.xml"

TASK = """<task>
  <module type="probe" name="udsprobe" loop="main" required="1"/>
  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">
    <funcid>uds_if</funcid>
  </module>
</task>
"""

# What the UDS server tells the components around it, by short name: the
# identifier and the fields shown, each as text (in decimal unless a format
# is given: FORMAT % value, or "hex" for a byte string, "-" when empty).
SEEN = {
    "tester": ("EVENT_PROC_DIAGNOSE_TESTER", ("flag", "category")),
    "comm_ctl": ("EVENT_PROC_CAN_COMM_CTL", ("disable_tx_rx",)),
    "ecu_update": ("EVENT_PROC_ECU_UPDATE", ("id",)),
    "car_model": ("EVENT_PROC_CAR_MODEL", ("data",)),
    "time_sync": ("EVENT_PROC_TIME_SYNC", ("time",)),
    # the J1939 data handed on: identifier, source, priority, length, bytes
    "j1939": ("EVENT_PROC_J1939_DATA", (("can_id", "%08x"), ("src_addr", "%02x"), "src_prio",
                                        "len", ("data", "hex"))),
}


def shown(value, fmt):
    if fmt == "hex":
        return value.hex() if value else "-"
    return fmt % (int(value) & 0xFFFFFFFF) if fmt else str(int(value))


class UdsProbe(probe_support.Probe):
    """The probe standing in for the components around the UDS server,
    recording SEEN from the start; send() takes the short commands below."""

    def __init__(self, name="udsprobe"):
        super().__init__(name, record=[v[0] for v in SEEN.values()])

    def line_of(self, line):
        w = line.split()
        if w[0] == "busoff":
            # the bus-off value in hex, as MCU2 reports it
            return self.post_line("EVENT_APP_EXTCAN_BUSOFF", val=int(w[1], 16))
        a = [int(x, 0) for x in w[1:]]
        if w[0] == "update_result":
            return self.post_line("EVENT_PROC_ECU_UPDATE_RESULT", id=a[0], result=a[1])
        if w[0] == "gps_status":
            return self.post_line("EVENT_APP_GPS_STATUS", status=a[0],
                                  rf_st=a[1] if len(a) > 1 else 0)
        if w[0] == "gps_view":
            return self.post_line("EVENT_APP_GPS_DATA", view_sat_num=a[0])
        if w[0] == "modem":
            # the SIM there unless told otherwise
            return self.post_line("EVENT_PROC_MODEM_ST", rssi=a[0],
                                  dev_err=a[1] if len(a) > 1 else 0,
                                  sim_ok=a[2] if len(a) > 2 else 1)
        if w[0] == "wlan":
            return self.post_line("EVENT_APP_WLAN_ST", dev_err=a[0])
        if w[0] == "network":
            return self.post_line("EVENT_APP_NETWORK_MANAGEMENT", state=a[0])
        if w[0] == "power_uds":
            return self.post_line("EVENT_APP_POWER_UDS", range=a[0], value=24.0)
        if w[0] == "can_status":
            return self.post_line("EVENT_APP_CAN_STATUS", channel=a[0], status=a[1],
                                  ifindex=a[2] if len(a) > 2 else 0)
        if w[0] == "antenna":
            return self.post_line("EVENT_APP_4G_ANTENNA", state=a[0])
        if w[0] == "neutral":
            return self.post_line("EVENT_APP_NEUTRAL_ALERT", alert=a[0])
        if w[0] == "remote":
            return self.post_line("EVENT_APP_REMOTE", status=a[0], time=int(time.time()))
        if w[0] == "powermode":
            return self.post_line("EVENT_APP_POWERMODE", on=a[0])
        if w[0] == "ign":
            return self.post_line("EVENT_APP_SW", code=SW_IGN, val=a[0])
        if w[0] == "time_shift":
            return self.post_line("EVENT_APP_TIME_SYNC", raw_time=int(time.time()), diff=a[0])
        if w[0] == "pool":
            return "pool"
        raise ValueError(line)

    def send(self, line):
        """One short command carried out; True once done."""
        self.command(self.line_of(line))
        return True

    def fields(self, kind):
        """The records of one kind, each as its list of fields as text."""
        name, fields = SEEN[kind]
        fields = [f if isinstance(f, tuple) else (f, None) for f in fields]
        return [[shown(r[f], fmt) for f, fmt in fields] for r in self.records(name)]


SW_IGN = 0

# DID numbers of the sample file
CONFIG_INFO = 0xF1A0
OEM = 0xF187
TESTER_SN = 0xF198
SW_NUMBER = 0xF194
SW_VERSION = 0xF195
VIN = 0xF190
APN1 = 0xF1B0
REMOTE_ADDR = 0xF1B1
ROOT_KEY = 0xF1C0
LOCAL_KEY = 0xF1C2
DISCONNECT_TIME = 0xF1D0
POWERON_TIME = 0xF1D1
SLEEP_TIME = 0xF1D2
TIME_NOW = 0xF1D3
PROG_DATE = 0xF199
INSTALL_DATE = 0xF19D
DATA_USAGE = 0xF1E0
DATA_LEFT = 0xF1E1
MEM_USAGE = 0xF1E2
MEM_STATUS = 0xF1E3
GPS_STATUS = 0xF1E4
MODEM_STATUS = 0xF1E5
WLAN_STATUS = 0xF1E6
PRIVATE_KEY = 0xF1F0
CERTIFICATE = 0xF1F1
CA1 = 0xF1F2
CA2 = 0xF1F3
PRIVATE_KEY_MD5 = 0xF1F4
CERTIFICATE_MD5 = 0xF1F5
CA1_MD5 = 0xF1F6
PROD_FLAG = 0x1010
SAMPLE_VIN = b"LKXBSAMPLE0000001"

# DTC numbers of the sample file, in its order
SAMPLE_DTCS = [
    0x956D12, 0x956E13, 0x956E11, 0x956F12, 0x957513, 0x957511, 0x957012, 0x957112,
    0x957216, 0x957312, 0x957413, 0xC03700, 0xC03900, 0xC03A00, 0xC03B00, 0xC00100,
    0xC03800, 0xC10000, 0xC19900, 0xC15500, 0xC14000, 0xC10100, 0xC18500, 0xC12700,
    0xE9F500, 0xC16800, 0xC13200, 0xD03500, 0xC12A00, 0xC12200, 0xC14600, 0xC25500,
    0xC00200,
]


def edit_uds(path, isbigend=True, extra_dids=()):
    """The sample file at path with "isbigend" true or absent and extra DID
    arrays (name, code, datalen, rw or None, val or None) added."""
    tree = ET.parse(path)
    root = tree.getroot()
    for k in [e for e in root if e.tag == "key" and e.get("name") == "isbigend"]:
        root.remove(k)
    if isbigend:
        k = ET.SubElement(root, "key", name="isbigend")
        k.text = "true"
    did = [e for e in root if e.tag == "array" and e.get("name") == "did"][0]
    for name, code, datalen, rw, val in extra_dids:
        a = ET.SubElement(did, "array", name=name)
        ET.SubElement(a, "key", name="code").text = code
        ET.SubElement(a, "key", name="datalen").text = str(datalen)
        if rw is not None:
            ET.SubElement(a, "key", name="rw").text = rw
        if val is not None:
            ET.SubElement(a, "key", name="val").text = val
    tree.write(path)


class UdsCase(unittest.TestCase):
    def start(self, isbigend=True, extra_dids=(), before=None, wait_socket=True, task=TASK):
        """kxb_test with the UDS proc; before(conf) runs once the sample is in
        place. Sets self.k, self.probe and (once it listens) self.dcm."""
        # No power manager: nothing switches the GNSS receiver, the modem or
        # the WLAN on, so that the status DIDs follow the probe's events only.
        os.environ["KXB_TEST_NO_POWERMANAGER"] = "1"
        reset_conf(task=task)
        for f in (UDS_CONF, UDS_BAK, UDS_ORIG):
            edit_uds(f, isbigend, extra_dids)
        remove(SOCK)
        if before:
            before()
        self.big = isbigend
        self.probe = UdsProbe()
        self.probe.write_init()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.addCleanup(self.k.stop)
        self.assertTrue(self.probe.ready(), self.k.stderr()[-3000:])
        self.dcm = None
        if wait_socket:
            self.assertTrue(self.k.wait_line("uds_if listen fd", 30), self.k.stderr()[-3000:])
            self.dcm = self.connect()

    def connect(self):
        d = dcm.Dcm(SOCK, big=self.big)
        self.addCleanup(d.close)
        return d

    def ask(self, hexreq, timeout=5.0):
        """The answer to a request given as hex text, as hex text ("none"
        when nothing comes)."""
        ans = self.dcm.request(bytes.fromhex(hexreq.replace(" ", "")), timeout)
        return "none" if ans is None else ans.hex()

    def unanswered(self, hexreq):
        """True when the box reads the request and answers nothing: the next
        answer after it is that of a TesterPresent sent once the box has read
        it (sent at once, the two would be one read: the socket has no
        framing)."""
        reads = self.log_text().count("Recv Data  over")
        self.dcm.send(bytes.fromhex(hexreq.replace(" ", "")))
        if not wait_for(lambda: self.log_text().count("Recv Data  over") > reads):
            return False
        return self.dcm.request(b"\x3e\x00", 5) == b"\x7e\x00"

    def did_hex(self, did):
        return self.dcm.u16(did).hex()

    def events(self, kind):
        return self.probe.fields(kind)

    def wait_event(self, kind, fields, timeout=TIMEOUT):
        return wait_for(lambda: fields in self.events(kind), timeout)

    def pool(self):
        return int(self.probe.command("pool"))

    def record_on_can1(self):
        """Switches DTC recording on through the probe's events (supply in
        the diagnostic range, network awake, the followed channel 2 NORMAL on
        can1, ignition on) and waits for it and for the monitor socket."""
        # POWER_RANGE_DIAG, NETWORK_AWAKE, CAN_STATUS_NORMAL, SW_ON; channel 2
        for line in ("power_uds 7", "network 2",
                     "can_status 2 1 %d" % socket.if_nametoindex("can1"), "ign 1"):
            self.assertTrue(self.probe.send(line))
        self.assertTrue(self.k.wait_line("ctlDtcSet conds fullfill, open DTC record func."),
                        self.log_text()[-3000:])
        self.assertTrue(self.k.wait_line("uds_if in the can_timer : open j1939 socket"))

    def log_text(self):
        """Everything kxb logged (its standard error with -r)."""
        return self.k.stderr()

#!/usr/bin/python3
"""The box's own DTCs in the test box, through the DCM peer and the test-only
proc standing for the components around the UDS server: recording switched
on by supply, network, CAN and the delayed ignition start; each fault input
failing its DTC; a power cycle saving statuses and ageing counts into the
file; the statuses kept across a restart; clearing; ControlDTCSetting."""
import os
import socket
import struct
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uds_support import (KXB_TEST, SAMPLE_DTCS, SOCK, UDS_BAK, UDS_CONF,  # noqa: E402
                         UDS_ORIG, Kxb, UdsCase, UdsProbe, get_key, remove, wait_for)
import dcm  # noqa: E402

# event values
GPS_STATUS_ERR, GPS_RF_OPEN = 3, 1
ANTENNA_SHORT_GND = 1
NETWORK_AWAKE = 2
CAN_STATUS_NORMAL = 1
POWER_RANGE_DIAG, POWER_RANGE_DIAG_LOW = 7, 8
SW_ON = 1
LISTEN_CHANNEL = 2

GPS_ERR, GPS_ANT_OC, GPS_ANT_SC, MODEM_ANT_SC = 0x956D12, 0x956E13, 0x956E11, 0x957511
WLAN_ERR, SIM_ERR, POWER_LOW, NEUTRAL = 0x957012, 0x957112, 0x957216, 0x957413
BCM_TMOUT, COM_PRT_TMOUT, POWTR_PRT_TMOUT = 0xC14000, 0xC03A00, 0xC03B00
CAN_EFF_FLAG = 0x80000000
BCM_ID = 0x18FEF121
# 20 periods of 100 ms: a loaded machine stalling the sender a while is
# no silence
BCM_CNT, BCM_PERIOD = 20, 100


def add_monitor(path):
    tree = ET.parse(path)
    dtc = [e for e in tree.getroot() if e.tag == "array" and e.get("name") == "dtc"][0]
    bcm = [e for e in dtc if e.get("name") == "BCMTimeOut"][0]
    for k, v in (("id", "%08X" % BCM_ID), ("period", str(BCM_PERIOD)), ("cnt", str(BCM_CNT)),
                 ("channel", "1")):
        key = [e for e in bcm if e.get("name") == k]
        (key[0] if key else ET.SubElement(bcm, "key", name=k)).text = v
    tree.write(path)


class Sender:
    """Frames on can1 through a raw socket: one identifier at its period
    while running, and single frames on demand."""

    def __init__(self):
        self.s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.s.bind(("can1",))
        self.running = threading.Event()
        self.done = False
        self.last = 0.0
        self.t = threading.Thread(target=self.loop, daemon=True)
        self.t.start()

    def frame(self, can_id, data=b"\x00" * 8):
        self.s.send(struct.pack("=IB3x8s", can_id | CAN_EFF_FLAG, len(data), data.ljust(8, b"\0")))

    def loop(self):
        while not self.done:
            if self.running.is_set():
                self.frame(BCM_ID)
                self.last = time.monotonic()
            time.sleep(BCM_PERIOD / 1000.0)

    def close(self):
        self.done = True
        self.t.join(5)
        self.s.close()


# The box's GNSS manager runs and finds no receiver: the GNSS DTCs follow
# it as well as the test's events (their rules are tested in-process).
GNSS = (GPS_ERR, GPS_ANT_OC, GPS_ANT_SC)
# The buses' summaries, and the sample's monitored ECUs, which no peer here
# stands for: they fail once recording is on (the monitors' own test is
# test_uds_if_monitors.py).
SUMMARIES = (0xC03A00, 0xC03B00, 0xC03800, 0xC00200)
MONITORED = (0xC10000, 0xC19900, 0xC15500, 0xC16800, 0xC18500, 0xC10100, 0xE9F500, 0xC12700,
             0xC13200, 0xD03500, 0xC12A00, 0xC14000, 0xC12200, 0xC14600, 0xC25500)


class Dtcs(UdsCase):
    def failing(self):
        return [c for c, st in self.dcm.dtcs(0x01) if c not in GNSS + SUMMARIES + MONITORED]

    def reported(self, mask):
        return [(c, st) for c, st in self.dcm.dtcs(mask)
                if c not in GNSS + SUMMARIES + MONITORED]

    def test_faults_cycle_restart_clear(self):
        self.start()
        # nothing failed, nothing reported as failed or confirmed
        self.assertEqual(self.dcm.dtcs(), [(c, 0) for c in SAMPLE_DTCS])
        self.assertEqual(self.dcm.dtc_count(0xFF), 0)
        # recording is off: the ignition is not on
        self.assertEqual(self.dcm.control_dtc(0x01), b"\x01")
        self.assertTrue(self.probe.send("wlan 1"))
        for line in ("power_uds %d" % POWER_RANGE_DIAG, "network %d" % NETWORK_AWAKE,
                     "can_status %d %d %d" % (LISTEN_CHANNEL, CAN_STATUS_NORMAL,
                                              socket.if_nametoindex("can1"))):
            self.assertTrue(self.probe.send(line))
        self.assertTrue(self.k.wait_line("can status not normal, open DTC record func fail."))
        t0 = time.monotonic()
        self.assertTrue(self.probe.send("ign %d" % SW_ON))
        # the power mode follows the ignition: the operation cycle starts
        self.assertTrue(self.k.wait_line("IGN ON, send powermode on"))
        self.assertTrue(self.k.wait_line("ctlDtcSet conds fullfill, open DTC record func."),
                        self.log_text()[-3000:])
        self.assertGreaterEqual(time.monotonic() - t0, 1.6)
        log = self.log_text()
        self.assertLess(log.index("uds_if in diag_start_timer"),
                        log.index("diag_start_timer start dm1_timer with 10 ms!"))
        self.assertIn("gps ant setting.", log)
        # the WLAN fault before recording changed nothing
        self.assertEqual(self.failing(), [], self.log_text()[-6000:])

        for line in ("gps_status %d %d" % (GPS_STATUS_ERR, GPS_RF_OPEN),
                     "antenna %d" % ANTENNA_SHORT_GND, "modem 20 0 0", "modem 20 0 0",
                     "wlan 1", "neutral 1"):
            self.assertTrue(self.probe.send(line))
        want = [MODEM_ANT_SC, WLAN_ERR, SIM_ERR, NEUTRAL]
        self.assertTrue(wait_for(lambda: self.failing() == want), self.dcm.dtcs())
        self.assertIn(GPS_ERR, [c for c, st in self.dcm.dtcs(0x01)])
        self.assertIn(GPS_ANT_OC, [c for c, st in self.dcm.dtcs(0x01)])
        for code, st in self.dcm.dtcs(0x09):
            self.assertEqual(dcm.status_names(st), ["testFailed", "confirmedDTC"], hex(code))
        # a report asking for pending DTCs only matches nothing: 0x04 is
        # no bit the box reports
        self.assertEqual(self.dcm.dtcs(0x04), [])
        # the count agrees with the list; the CAN timeout monitors run
        # meanwhile and may confirm one more silent ECU between the reads
        before = len(self.dcm.dtcs(0x09))
        count = self.dcm.dtc_count(0x09)
        self.assertTrue(before <= count <= len(self.dcm.dtcs(0x09)), (before, count))

        # low supply fails PowerLow and stops recording: the WLAN passing is
        # not recorded; back to normal supply, PowerLow passes
        self.assertTrue(self.probe.send("power_uds %d" % POWER_RANGE_DIAG_LOW))
        self.assertTrue(wait_for(lambda: POWER_LOW in self.failing()))
        self.assertTrue(self.probe.send("wlan 0"))
        self.assertTrue(self.probe.send("power_uds %d" % POWER_RANGE_DIAG))
        self.assertTrue(wait_for(lambda: POWER_LOW not in self.failing()))
        self.assertIn(WLAN_ERR, self.failing())
        self.assertTrue(self.k.wait_line("POWER_RANGE_NORMAL start dm1_timer with 200 ms!"))

        # ControlDTCSetting off and on again: written to "dtc_en"
        self.assertEqual(self.dcm.control_dtc(0x02), b"\x02")
        self.assertEqual(self.dcm.control_dtc(0x01), b"\x01")

        # the operation cycle ends: statuses and ageing counts saved
        self.assertTrue(self.probe.send("powermode 0"))
        self.assertTrue(wait_for(lambda: get_key(UDS_CONF, "dtc.PowerLow.rcnt") == "1"),
                        self.log_text()[-3000:])
        # failing: failed, failed this cycle and pending (set by the
        # reports), confirmed; no longer "not completed this cycle"
        self.assertEqual(get_key(UDS_CONF, "dtc.WlanErr.status"), "15")
        self.assertEqual(get_key(UDS_CONF, "dtc.WlanErr.rcnt"), "0")
        # passed: failed this cycle and confirmed, one cycle towards ageing
        self.assertEqual(get_key(UDS_CONF, "dtc.PowerLow.status"), "10")
        self.assertEqual(get_key(UDS_CONF, "dtc.CameraErr.status"), "0")
        self.assertEqual(get_key(UDS_CONF, "dtc_en"), "1")

        # a restart keeps them
        self.k.stop()
        self.dcm.close()
        self.probe.clear()
        remove(SOCK)
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.addCleanup(self.k.stop)
        self.probe = UdsProbe()
        self.assertTrue(self.probe.ready())
        self.assertTrue(self.k.wait_line("uds_if listen fd", 30), self.k.stderr()[-3000:])
        self.dcm = self.connect()
        self.assertEqual(self.reported(0x09),
                         [(MODEM_ANT_SC, 9), (WLAN_ERR, 9), (SIM_ERR, 9), (POWER_LOW, 8),
                          (NEUTRAL, 9)])
        # clearing everything: 0x50 for all, saved at once
        self.assertEqual(self.ask("14 ff ff ff"), "54")
        self.assertEqual(self.reported(0x09), [])
        self.assertEqual(get_key(UDS_CONF, "dtc.WlanErr.status"), "80")
        self.assertEqual(get_key(UDS_CONF, "dtc.AllECUTmOut.status"), "80")
        self.assertEqual(get_key(UDS_CONF, "dtc.PowerLow.rcnt"), "1")
        self.assertEqual(self.ask("14 ff"), "7f1413")
        self.assertEqual(self.ask("19 02"), "7f1913")
        self.assertIsNone(self.k.p.poll())


class Monitor(UdsCase):
    def failing(self):
        return [c for c, st in self.dcm.dtcs(0x01)]

    def test_silent_ecu_and_dm1(self):
        def before():
            for f in (UDS_CONF, UDS_BAK, UDS_ORIG):
                add_monitor(f)
        self.start(before=before)
        tx = Sender()
        self.addCleanup(tx.close)
        tx.running.set()
        self.record_on_can1()
        # no power-train ECU sends here: the bus's summary fails
        self.assertTrue(wait_for(lambda: POWTR_PRT_TMOUT in self.failing(), 30))
        self.assertNotIn("open J1939 socket", self.log_text())
        # the ECU sends: never failed
        self.assertNotIn(BCM_TMOUT, self.failing())
        # it stops: failed after at least cnt x period, the comfort summary too
        tx.running.clear()
        time.sleep(BCM_PERIOD / 500.0)
        stopped = tx.last
        self.assertTrue(wait_for(lambda: BCM_TMOUT in self.failing(), 30),
                        self.log_text()[-3000:])
        self.assertGreaterEqual(time.monotonic() - stopped, BCM_CNT * BCM_PERIOD / 1000.0 - 0.05)
        self.assertTrue(wait_for(lambda: COM_PRT_TMOUT in self.failing()))
        # it resumes: the first frame passes it
        tx.running.set()
        self.assertTrue(wait_for(lambda: BCM_TMOUT not in self.failing(), 30))
        self.assertTrue(wait_for(lambda: COM_PRT_TMOUT not in self.failing()))
        # a priority-7 DM1 from 0x00 is handed on with its identifier
        tx.frame(0x1CFECA00, bytes.fromhex("0400c1000105ffff"))
        self.assertTrue(wait_for(lambda: ["1cfeca00", "00", "7", "8", "0400c1000105ffff"]
                                 in self.events("j1939")), self.probe.lines()[-20:])
        # MCU2's comfort bus-off report
        self.assertTrue(self.probe.send("busoff 01"))
        self.assertTrue(wait_for(lambda: 0xC03700 in self.failing()))
        self.assertIn(0xC00100, self.failing())
        self.assertTrue(self.probe.send("busoff 81"))
        self.assertTrue(wait_for(lambda: 0xC03700 not in self.failing()))
        self.assertIn("TYPE  VALUE : 81 ", self.log_text())
        self.assertIsNone(self.k.p.poll())


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The box's CAN timeout monitors in the test box, with the sample's monitors
built for its vehicle model and the other ECUs of the vehicle standing in the
J1939 traffic peer on can1: all present, nothing fails; one falls silent and
its DTC fails after its time, passes at its first frame again; the whole
comfort bus silent fails the bus's summaries together; the followed channel
bus-off stops the counting until it is normal again or the next ignition
on, also when recording was switched off and on between; other ECUs' DM1s
(single frames of both priorities, a 20-byte one through the transport
protocol) are handed on; a flood of random frames and garbage DM1s crashes
nothing, fails nothing and leaves the log and the pool as they were."""
import os
import socket
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uds_support import UDS_BAK, UDS_CONF, UDS_ORIG, UdsCase, wait_for  # noqa: E402
import j1939_ecus  # noqa: E402

CAN_STATUS_NORMAL, CAN_STATUS_BUSOFF = 1, 3

# DTC numbers of the sample's monitored ECUs, by the peer's names
DTC = {"EMS": 0xC10000, "DCM": 0xC19900, "IC": 0xC15500, "VCU": 0xC16800, "PS": 0xC18500,
       "TCU": 0xC10100, "LDW": 0xE9F500, "TPMS": 0xC12700, "ECAS": 0xC13200,
       "AVM": 0xD03500, "Retarder": 0xC12A00, "BCM": 0xC14000, "ABS/EBS": 0xC12200,
       "GW": 0xC14600, "Brix": 0xC25500}
COM_PRT, POWTR_PRT, AECU, ALL_ECU = 0xC03A00, 0xC03B00, 0xC03800, 0xC00200
# the buses of the sample's model (2): the rest are on the comfort bus
POWER_TRAIN = ("VCU", "Retarder", "ABS/EBS")
COMFORT = [n for n in DTC if n not in POWER_TRAIN]

# Every monitor allows 3 s of silence: "cnt" 3 at 1000 ms, more periods for
# the faster messages, so that a loaded machine stalling the peer a while is
# no silence.
LIMIT = 3.0
CNT = {"EMSTimeOut": 300, "TCUTimeOut": 30, "ICTimeOut": 60, "RetarderTimeOut": 30}


def edit(path):
    tree = ET.parse(path)
    dtc = [e for e in tree.getroot() if e.tag == "array" and e.get("name") == "dtc"][0]
    for a in dtc:
        for k in a:
            if k.get("name") == "cnt":
                k.text = str(CNT.get(a.get("name"), 3))
    tree.write(path)


class Monitors(UdsCase):
    def failing(self):
        return set(c for c, st in self.dcm.dtcs(0x01))

    def failing_ecus(self):
        f = self.failing()
        return sorted(n for n, c in DTC.items() if c in f)

    def test_monitors(self):
        ecus = j1939_ecus.Ecus()
        self.addCleanup(ecus.close)

        def before():
            for f in (UDS_CONF, UDS_BAK, UDS_ORIG):
                edit(f)
        self.start(before=before)
        self.record_on_can1()
        self.assertNotIn("open J1939 socket", self.log_text())

        # all present: past every monitor's time nothing has failed
        time.sleep(LIMIT + 1.5)
        self.assertEqual(self.failing_ecus(), [], self.log_text()[-3000:])
        self.assertFalse(self.failing() & {COM_PRT, POWTR_PRT, AECU, ALL_ECU})

        # one stops: its DTC fails after at least its time, alone; it
        # resumes: the first frame passes it
        last = ecus.stop("BCM")
        self.assertTrue(wait_for(lambda: self.failing_ecus() == ["BCM"], 30),
                        self.failing_ecus())
        self.assertGreaterEqual(time.monotonic() - last, LIMIT - 0.05)
        self.assertNotIn(COM_PRT, self.failing())
        ecus.resume("BCM")
        self.assertTrue(wait_for(lambda: self.failing_ecus() == [], 30), self.failing_ecus())

        # the whole comfort bus silent: its three summaries fail together,
        # the power train's stays passed; one ECU back passes all three
        ecus.stop(*COMFORT)
        summaries = {COM_PRT, AECU, ALL_ECU}
        self.assertTrue(wait_for(lambda: summaries <= self.failing(), 30), self.failing())
        self.assertEqual(self.failing_ecus(), sorted(COMFORT))
        self.assertNotIn(POWTR_PRT, self.failing())
        ecus.resume("GW")
        self.assertTrue(wait_for(lambda: not summaries & self.failing(), 30), self.failing())
        ecus.resume(*COMFORT)
        self.assertTrue(wait_for(lambda: self.failing_ecus() == [], 30), self.failing_ecus())

        # other ECUs' DM1s handed on whole: priorities 6 and 7, one frame,
        # and 20 bytes through the transport protocol
        one = bytes.fromhex("0400c1000105ffff")
        ecus.dm1(0x4A, 6, one)
        ecus.dm1(0x00, 7, one)
        long_dm1 = bytes.fromhex("0440" + "c1000105" + "22330201" + "44550302" + "66770403")
        long_dm1 += b"\xff\xff"
        self.assertEqual(20, len(long_dm1))
        ecus.dm1(0x33, 6, long_dm1)
        for want in (["18feca4a", "4a", "6", "8", one.hex()],
                     ["1cfeca00", "00", "7", "8", one.hex()],
                     ["18feca33", "33", "6", "20", long_dm1.hex()]):
            self.assertTrue(wait_for(lambda: want in self.events("j1939"), 20),
                            (want, self.probe.lines()[-10:]))

        # the followed channel bus-off: the socket closed and the tick
        # stopped, so a silence then fails nothing; NORMAL with recording
        # still on reopens the socket and starts the tick again with every
        # count restarted, so the silent ECU fails after its time; the next
        # ignition on restarts the counts and the tick too
        ifindex = socket.if_nametoindex("can1")

        def opened():
            return self.log_text().count("uds_if in the can_timer : open j1939 socket")
        n_open = opened()
        self.assertTrue(self.probe.send("can_status 2 %d %d" % (CAN_STATUS_BUSOFF, ifindex)))
        ecus.stop("BCM")
        time.sleep(LIMIT + 1.0)
        self.assertEqual(self.failing_ecus(), [])
        self.assertTrue(self.probe.send("can_status 2 %d %d" % (CAN_STATUS_NORMAL, ifindex)))
        normal = time.monotonic()
        self.assertTrue(wait_for(lambda: opened() > n_open, 20), self.log_text()[-3000:])
        self.assertTrue(wait_for(lambda: self.failing_ecus() == ["BCM"], 30),
                        self.failing_ecus())
        self.assertGreaterEqual(time.monotonic() - normal, LIMIT - 0.05)
        ecus.resume("BCM")
        self.assertTrue(wait_for(lambda: self.failing_ecus() == [], 30), self.failing_ecus())
        ecus.stop("BCM")
        started = self.log_text().count("diag_start_timer start dm1_timer with 10 ms!")
        self.assertTrue(self.probe.send("ign 0"))
        self.assertTrue(self.probe.send("ign 1"))
        self.assertTrue(wait_for(lambda: self.log_text().count(
            "diag_start_timer start dm1_timer with 10 ms!") > started, 20))
        restart = time.monotonic()
        self.assertTrue(wait_for(lambda: self.failing_ecus() == ["BCM"], 30),
                        self.failing_ecus())
        self.assertGreaterEqual(time.monotonic() - restart, LIMIT - 0.05)
        ecus.resume("BCM")
        self.assertTrue(wait_for(lambda: self.failing_ecus() == [], 30), self.failing_ecus())

        # bus-off, 85 02, NORMAL, then 85 01: recording switched on again
        # with the network awake and the channel normal starts the tick, so
        # the silent ECU fails after its time
        ecus.stop("BCM")
        n_open = opened()
        self.assertTrue(self.probe.send("can_status 2 %d %d" % (CAN_STATUS_BUSOFF, ifindex)))
        self.assertEqual(self.dcm.control_dtc(0x02), b"\x02")
        self.assertTrue(self.probe.send("can_status 2 %d %d" % (CAN_STATUS_NORMAL, ifindex)))
        self.assertTrue(wait_for(lambda: opened() > n_open, 20), self.log_text()[-3000:])
        self.assertEqual(self.dcm.control_dtc(0x01), b"\x01")
        on = time.monotonic()
        self.assertTrue(wait_for(lambda: self.failing_ecus() == ["BCM"], 30),
                        self.failing_ecus())
        self.assertGreaterEqual(time.monotonic() - on, LIMIT - 0.05)
        ecus.resume("BCM")
        self.assertTrue(wait_for(lambda: self.failing_ecus() == [], 30), self.failing_ecus())

        # a hostile bus: random frames and garbage DM1s while the ECUs go on
        pool0 = self.pool()
        log0 = len(self.log_text().split("\n"))
        sent = ecus.flood(10)
        self.assertGreater(sent, 1000)
        self.assertIsNone(self.k.p.poll())
        # the box still serves, nothing failed, nothing more logged than a
        # few lines, the pool as it was
        self.assertEqual(self.ask("3e 00"), "7e00")
        self.assertEqual(self.failing_ecus(), [], self.log_text()[-3000:])
        self.assertFalse(self.failing() & {COM_PRT, POWTR_PRT, AECU, ALL_ECU})
        # (the CAN socket layer logs each frame without data it reads as
        # its own receive error; those frames change nothing here)
        new = [l for l in self.log_text().split("\n")[log0:]
               if "j1939 recv msg error, errno Success" not in l]
        self.assertLess(len(new), 50, "\n".join(new[-40:]))
        self.assertLess(self.pool() - pool0, 256 * 1024)
        # the monitors still follow the bus
        last = ecus.stop("LDW")
        self.assertTrue(wait_for(lambda: self.failing_ecus() == ["LDW"], 30),
                        self.failing_ecus())
        self.assertGreaterEqual(time.monotonic() - last, LIMIT - 0.05)
        self.assertIsNone(self.k.p.poll())


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The box's own DTCs in the test box, through the DCM peer and the test-only
proc standing for the components around the UDS server: recording switched
on by supply, network, CAN and the delayed ignition start; each fault input
failing its DTC; a power cycle saving statuses and ageing counts into the
file; the statuses kept across a restart; clearing; ControlDTCSetting."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uds_support import (KXB_TEST, SAMPLE_DTCS, SOCK, TEST_DIR, UDS_CONF, Kxb,  # noqa: E402
                         UdsCase, get_key, remove, wait_for)
from gnss_support import Probe  # noqa: E402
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


# The box's GNSS manager runs and finds no receiver: the GNSS DTCs follow
# it as well as the test's events (their rules are tested in-process).
GNSS = (GPS_ERR, GPS_ANT_OC, GPS_ANT_SC)


class Dtcs(UdsCase):
    def failing(self):
        return [c for c, st in self.dcm.dtcs(0x01) if c not in GNSS]

    def reported(self, mask):
        return [(c, st) for c, st in self.dcm.dtcs(mask) if c not in GNSS]

    def test_faults_cycle_restart_clear(self):
        self.start()
        # nothing failed, nothing reported as failed or confirmed
        self.assertEqual(self.dcm.dtcs(), [(c, 0) for c in SAMPLE_DTCS])
        self.assertEqual(self.dcm.dtc_count(0xFF), 0)
        # recording is off: the ignition is not on
        self.assertEqual(self.dcm.control_dtc(0x01), b"\x01")
        self.assertTrue(self.probe.send("wlan 1"))
        for line in ("power_uds %d" % POWER_RANGE_DIAG, "network %d" % NETWORK_AWAKE,
                     "can_status %d %d" % (LISTEN_CHANNEL, CAN_STATUS_NORMAL)):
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
        self.assertEqual(self.dcm.dtc_count(0x09), len(self.dcm.dtcs(0x09)))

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
        remove(TEST_DIR + "/udsprobe.log")
        remove(SOCK)
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.addCleanup(self.k.stop)
        self.probe = Probe("udsprobe")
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


if __name__ == "__main__":
    unittest.main()

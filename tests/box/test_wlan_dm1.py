#!/usr/bin/python3
"""The WLAN daemon's fault in the box's own DM1 in the test box: with the DM1
proc on channel 2 (can1), the WLAN's DTC (SPN 523753, FMI 12: E9 FD EC) is
there once the access point has failed and gone once the supervision has
brought it back, as the DM1 peer reads the DM1."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import wait_for  # noqa: E402
from probe_support import Probe  # noqa: E402
import dm1_peer  # noqa: E402
from wlan_support import TASK, WlanCase  # noqa: E402

NORMAL = 1
CAN1 = 3      # can1's interface index in the test box
SA = 0x4A
WLAN_DTC = (523753, 12)
TASK_DM1 = TASK.replace(
    "</task>",
    '  <module type="probe" name="canprobe" loop="main" required="1"/>\n'
    '  <module type="vyk-dm1" name="dm1" loop="can" required="1"/>\n</task>')


def wlan_fault(msg):
    return any((spn, fmi) == WLAN_DTC for spn, fmi, _, _ in dm1_peer.decode(msg.data)[1])


class WlanDm1(WlanCase):
    def dm1(self, pred, timeout=60):
        """The first DM1 of the box from now on that meets pred."""
        n = len(self.can.messages())
        return self.can.wait(lambda ms: next((m for m in ms[n:] if m.sa == SA and pred(m)),
                                             None), timeout)

    def test_fault_in_the_dm1_and_gone_after_the_restart(self):
        self.can = dm1_peer.Peer("can1")
        self.addCleanup(self.can.stop)
        self.start(task=TASK_DM1)
        self.up()
        # posted before the switch's answer: a start that failed says why
        self.assertEqual(self.wlan_st()[-1][0], "0", self.k.stderr()[-3000:])
        canprobe = Probe("canprobe")
        self.assertTrue(canprobe.ready())
        self.assertEqual(canprobe.post("EVENT_APP_CAN_STATUS", channel=2, ifindex=CAN1,
                                       status=NORMAL, j1939_sa=SA), 0)
        # a good access point: no WLAN fault
        self.assertTrue(self.dm1(lambda m: not wlan_fault(m)), self.k.stderr()[-3000:])
        # uap0 gone: the fault in the DM1 ...
        subprocess.run(["rm", "-rf", "/sys/class/net/uap0"])
        self.assertTrue(self.k.wait_line("uap0 is not start", 30))
        m = self.dm1(wlan_fault)
        self.assertTrue(m, self.k.stderr()[-3000:])
        self.assertIn("e9fdec", m.data.hex())
        # ... and gone once the access point is back
        self.assertTrue(wait_for(lambda: self.wlan_st()[-1][0] == "0", 60))
        self.assertTrue(self.dm1(lambda m: not wlan_fault(m)))
        self.no_bad()


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The other doors whose work an outsider sizes, each with its largest
hostile input, while the loop that serves it is watched: a delta that keeps
the installer busy (startGeneration, loop "ota"), a diagnosis script of the
largest size the platform may send (the diagnosis runner, loop "vyk"), and
an update check (routine FF01 from the DCM, loop "uds") over a part of
4 GiB. Each door answers, the loop's longest gap stays far under the
watchdog's limit with no reboot, and then a real MCU2 update through the
OTA client succeeds; with the UDS server in the box kxb then ends with 19,
as it does after every successful MCU2 update, and is started again for the
next row (loop_gaps_support.py)."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import loop_gaps_support as lg  # noqa: E402
from loop_gaps_support import Row, up  # noqa: E402
import dcm  # noqa: E402

SCRIPT_MAX = 1 << 20  # what the platform link takes of a diagnosis script
SCRIPT = "/extdata/kxb/diagnose/largest.xml"


def slow_delta(box):
    # the installer takes 20 s on it, and the tree's sign is wrong
    up.write(lg.INSTALLER_MODE, b"sleep 20")
    files = {"kxb": b"new kxb", "tbox_update.xml": up.description(
        [("kxb", "VYK_Wren_tbox_update/kxb", "0" * 32)])}
    path = "/extdata/delta.lfs"
    up.delta(lg.BASE, files, path)
    r = box.call("startGeneration", path)
    assert r == ("error", "org.freedesktop.DBus.Error.InvalidArgs"), (r, box.tail())
    assert box.settles(path, -20, 180), box.tail()
    up.write(lg.INSTALLER_MODE, b"")


def largest_script(box):
    # one action of as many requests as the size the link takes holds (of
    # the service byte alone), then one that makes the script invalid: all
    # of it is read, nothing is sent
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n<config>'
            '<key name="ApplicationLayerProtocol">14229</key>'
            '<key name="ExecutionDiagnosticScriptTimeOut">5000</key>'
            '<array name="EMS"><key name="Requst_ID">18DA00FA</key>'
            '<key name="Response_ID">18DAFA00</key></array><array name="actions">'
            '<array name="action_ReadStream"><key name="TimeOut">2000</key>'
            '<key name="requst-param">')
    tail = ('</key></array><array name="action_Unknown"><key name="requst-param">0x22F190'
            '</key></array></array></config>\n')
    one = "0x22,"
    text = head + one * ((SCRIPT_MAX - len(head) - len(tail)) // len(one)) + tail
    assert len(text) <= SCRIPT_MAX
    os.makedirs(os.path.dirname(SCRIPT), exist_ok=True)
    with open(SCRIPT, "w") as f:
        f.write(text)
    since = box.ota.mark()
    box.ota.post("EVENT_PROC_REMOTE_DIAG", file_req=SCRIPT)
    assert box.ota.wait_record("EVENT_PROC_DIAG_REMOTE", timeout=180, since=since), box.tail()
    assert box.count("vyk diagnose xml process failed!") >= 1


def update_check_of_a_large_part(box):
    # a part a tester left, of 4 GiB (a sparse file: zeros read at memory
    # speed), whose sign is wrong
    with open(lg.DATA + "/big.bin", "wb") as f:
        f.truncate(4 << 30)
    up.write(lg.DATA + "/update.xml", up.description([("other", "big.bin", "0" * 32)]))
    assert box.dcm.routine(0x01, 0xFF01, timeout=180) == b"\x00"
    assert not os.path.exists(lg.DATA + "/big.bin")


ROWS = [
    Row("installer time", "ota", slow_delta),
    Row("script size", "vyk", largest_script),
    Row("update check part size", "uds", update_check_of_a_large_part),
]


class DoorGaps(lg.RowsCase):
    TASK = lg.task(
        '  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">\n'
        "    <funcid>uds_if</funcid>\n  </module>\n",
        '  <module type="vyk-diagnose" name="proc-vyk-diagnose" loop="vyk" required="1"'
        ' active="1">\n    <funcid>vyk</funcid>\n  </module>\n')

    def connect_dcm(self):
        b = self.box
        self.assertTrue(b.k.wait_line("uds_if listen fd", 60), b.tail())
        if b.dcm:
            b.dcm.close()
        b.dcm = dcm.Dcm("/tmp/uds.domain")

    def test_largest_inputs_keep_their_loops_serving(self):
        for i, row in enumerate(ROWS):
            with self.subTest(row.name):
                if i:
                    self.box.start()
                self.connect_dcm()
                self.box.run_row(self, row)
                self.box.mcu2_update(self, ends=19)


if __name__ == "__main__":
    unittest.main()

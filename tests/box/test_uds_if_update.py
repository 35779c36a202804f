#!/usr/bin/python3
"""The box's UDS server in the test box: the update check (routine FF01) with
packages whose signs md5sum makes, the ECU reset and the MCU2 update result,
each ending the process with status 19 where they should, the programming
date across a restart and the car model reaching MCU2; a package the check
accepted for the box itself, which the OTA client (tests/peers/ota_client.py)
cannot have unpacked over it. Its file with the backup and the factory copy:
test_uds_if_config.py."""
import os
import shutil
import subprocess
import unittest

from uds_support import (PROG_DATE, SOCK, TASK, UDS_CONF, Kxb, KXB_TEST, UdsCase, dcm,
                         get_key, wait_for, write)

UPDATE = "/data/update/"
DESC = UPDATE + "update.xml"
TARBALL = UPDATE + "VYK_Wren_update.tar.gz"


def md5sum(path):
    out = subprocess.run(["md5sum", path], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


def package(parts):
    """The update description of parts: (array name, file or None, sign or
    None); a sign "good" is the file's md5sum, "GOOD" the same in upper case."""
    out = ['<?xml version="1.0"?>', "<config>", '  <array name="update">']
    for name, f, sign in parts:
        out.append('    <array name="%s">' % name)
        if f is not None:
            out.append('      <key name="file">%s</key>' % f)
        if sign in ("good", "GOOD"):
            s = md5sum(UPDATE + f)
            sign = s.upper() if sign == "GOOD" else s
        if sign is not None:
            out.append('      <key name="sign">%s</key>' % sign)
        out.append("    </array>")
    out += ["  </array>", "</config>", ""]
    write(DESC, "\n".join(out))


def fresh_update_dir():
    if os.path.isdir(UPDATE):
        shutil.rmtree(UPDATE)
    os.makedirs(UPDATE)
    write(TARBALL, "tarball")
    write(UPDATE + "mcu2.bin", "mcu2 firmware")
    write(UPDATE + "kxb.tar", "kxb software")


class UpdateCheck(UdsCase):
    def check(self):
        return self.ask("31 01 ff 01", 10)

    def test_check_parts_and_failed_result(self):
        self.start()
        fresh_update_dir()
        # no description, one that does not parse, one without "update"
        self.assertEqual(self.check(), "7f3112")
        write(DESC, "<config><array name='update'>")
        self.assertEqual(self.check(), "7f3112")
        write(DESC, "<config><array name='other'/></config>")
        self.assertEqual(self.check(), "7f3112")
        self.assertIn("update.xml error in update file !", self.log_text())
        # a wrong sign: its file goes; a part without a sign: its file stays
        write(UPDATE + "bad.bin", "bad")
        package([("MCU2", "bad.bin", "00" * 16), ("kxb", "kxb.tar", None)])
        self.assertEqual(self.check(), "7101ff0100")
        self.assertFalse(os.path.exists(UPDATE + "bad.bin"))
        self.assertTrue(os.path.exists(UPDATE + "kxb.tar"))
        self.assertFalse(os.path.exists(DESC))
        self.assertEqual(self.events("ecu_update"), [])
        # names outside the base directory or through a link: nothing deleted
        write("/data/victim", "victim")
        os.symlink("/data/victim", UPDATE + "link.bin")
        package([("mcu2", "../victim", "00" * 16), ("mcu2", "../../data/victim", "00" * 16),
                 ("mcu2", "/data/victim", "00" * 16), ("mcu2", "link.bin", "00" * 16),
                 ("mcu2", "", "00" * 16)])
        self.assertEqual(self.check(), "7101ff0100")
        self.assertTrue(os.path.exists("/data/victim"))
        self.assertTrue(os.path.islink(UPDATE + "link.bin"))
        # MCU2 with an upper-case sign: the update starts
        package([("MCU2", "mcu2.bin", "GOOD")])
        self.assertEqual(self.check(), "7101ff0102")
        self.assertTrue(self.wait_event("ecu_update", ["0"]))
        self.assertIn("SEND update EVENT !", self.log_text())
        self.assertEqual(self.ask("14 ff ff ff"), "54")            # saves the file
        self.assertEqual(get_key(UDS_CONF, "ecu_update"), "1")
        # a failed result: state 2, no exit, the package gone
        self.assertTrue(self.probe.send("update_result 0 1"))
        self.assertTrue(self.k.wait_line("ecu failed to update mcu2"))
        self.assertFalse(os.path.exists(TARBALL))
        self.assertEqual(self.ask("14 ff ff ff"), "54")
        self.assertEqual(get_key(UDS_CONF, "ecu_update"), "2")
        self.assertIsNone(self.k.p.poll())

    def test_a_failing_part_fails_the_check(self):
        self.start()
        fresh_update_dir()
        # MCU2 named twice (the names match in any case): a good first part
        # does not carry a bad second one
        write(UPDATE + "bad.bin", "bad")
        package([("mcu2", "mcu2.bin", "good"), ("MCU2", "bad.bin", "00" * 16)])
        self.assertEqual(self.check(), "7101ff0100")
        self.assertEqual(self.events("ecu_update"), [])
        self.assertFalse(os.path.exists(UPDATE + "bad.bin"))
        # a good one: only what it names stays for the steps after it
        write(UPDATE + "fw.bin", "firmware")
        package([("mcu2", "fw.bin", "good")])
        self.assertEqual(self.check(), "7101ff0102")
        self.assertTrue(self.wait_event("ecu_update", ["0"]))
        self.assertTrue(os.path.exists(UPDATE + "fw.bin"))
        self.assertFalse(os.path.exists(UPDATE + "kxb.tar"))
        self.assertFalse(os.path.exists(UPDATE + "mcu2.bin"))

    def test_a_long_check_serves_meanwhile_and_answers_only_its_dcm(self):
        self.start()
        fresh_update_dir()
        # a part of 4 GiB (sparse: read as zeros at memory speed) whose sign
        # takes seconds, and is wrong
        with open(UPDATE + "big.bin", "wb") as f:
            f.truncate(4 << 30)
        package([("other", "big.bin", "00" * 16)])
        reads = self.log_text().count("Recv Data  over")
        self.dcm.send(bytes.fromhex("3101ff01"))
        self.assertTrue(wait_for(lambda: self.log_text().count("Recv Data  over") > reads))
        # the server answers meanwhile; another check waits for this one's end
        self.assertEqual(self.ask("22 f1 90", 10)[:6], "62f190")
        self.assertEqual(self.ask("31 01 ff 01", 10), "7f3122")
        self.assertTrue(os.path.exists(UPDATE + "big.bin"))
        # a newer DCM takes the socket before the check ends: the answer is
        # the asking DCM's, and goes nowhere
        self.dcm = self.connect()
        self.assertTrue(wait_for(lambda: not os.path.exists(UPDATE + "big.bin") and
                                 not os.path.exists(DESC), 120))
        self.assertEqual(self.ask("22 f1 90", 10)[:6], "62f190")
        self.assertEqual(self.check(), "7f3112")  # the description is gone
        self.assertIsNone(self.k.p.poll())

    def test_box_part_then_reset(self):
        self.start()
        fresh_update_dir()
        package([("KXB", "kxb.tar", "good")])
        self.assertEqual(self.check(), "7101ff0100")
        self.assertFalse(os.path.exists(DESC))
        self.assertTrue(os.path.exists(UPDATE + "kxb.tar"))
        self.assertEqual(self.ask("11 01"), "5101")
        self.assertEqual(self.k.wait(), 19)
        self.assertIn("ecu succeed to update mcu1", self.log_text())
        self.assertFalse(os.path.exists(TARBALL))

    def test_mcu2_succeeds(self):
        self.start()
        fresh_update_dir()
        package([("mcu2", "mcu2.bin", "good"), ("kxb", "kxb.tar", "good")])
        self.assertEqual(self.check(), "7101ff0102")
        self.assertTrue(self.wait_event("ecu_update", ["0"]))
        self.assertTrue(self.probe.send("update_result 0 0"))
        self.assertEqual(self.k.wait(), 19)
        self.assertIn("ecu succeed to update mcu2", self.log_text())
        # saved before the exit
        self.assertEqual(get_key(UDS_CONF, "ecu_update"), "3")
        self.assertFalse(os.path.exists(TARBALL))

    def test_programming_date_after_restart(self):
        self.start()
        self.dcm.write_did(PROG_DATE, bytes.fromhex("20211231"))
        self.assertEqual(self.dcm.read_did(PROG_DATE), bytes.fromhex("20211231"))
        self.k.stop()
        self.dcm.close()
        k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.addCleanup(k.stop)
        self.assertTrue(k.wait_line("uds_if listen fd", 30), k.stderr()[-3000:])
        d = dcm.Dcm(SOCK)
        self.addCleanup(d.close)
        self.assertEqual(d.read_did(PROG_DATE), bytes.fromhex("20190805"))


class BoxPartHeld(UdsCase):
    def test_the_box_part_waits_for_the_reset_whatever_the_ota_client_starts(self):
        """The box's part of an accepted package stays in /data/update/ until
        the ECU reset ends the program: an OTA start is refused after the
        check; a later check replaces the waiting package, and its box part
        is held on once the MCU2 flash of the same package has failed."""
        import ota_client
        import update_pkg as up
        _, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        self.start(task=TASK.replace("</task>", '<module type="dbus-server" name="dbus" '
                                                'loop="ota" required="1" active="1"/></task>'))
        self.assertTrue(self.k.wait_line("Dbus server unix fd is", 60), self.log_text()[-3000:])
        client = ota_client.Client(addr)
        os.makedirs("/extdata/update", exist_ok=True)

        def ota_start():
            path = "/extdata/update/ota.tar.gz"
            up.write(path, up.full([("kxb", "update.zip", b"the client's kxb", None)]))
            return client.call("SelfUpdateAPI_1", "startUpdate_tbox", "s", [path], 60.0)

        def waiting(name, text):
            with open(UPDATE + name) as f:
                self.assertEqual(f.read(), text)

        fresh_update_dir()
        package([("kxb", "kxb.tar", "good")])
        self.assertEqual(self.check(), "7101ff0100")
        self.assertEqual(ota_start(), ("reply", [-20]))
        waiting("kxb.tar", "kxb software")
        # a later check: its package replaces the one waiting; its MCU2 part
        # fails to flash, and its box part still waits
        write(UPDATE + "kxb2.tar", "the tester's second kxb")
        write(UPDATE + "mcu2.bin", "mcu2 firmware")
        package([("mcu2", "mcu2.bin", "good"), ("kxb", "kxb2.tar", "good")])
        self.assertEqual(self.check(), "7101ff0102")
        self.assertFalse(os.path.exists(UPDATE + "kxb.tar"))
        self.assertTrue(self.wait_event("ecu_update", ["0"]))
        self.assertTrue(self.probe.send("update_result 0 1"))
        self.assertTrue(self.k.wait_line("ecu failed to update mcu2", 60))
        self.assertEqual(ota_start(), ("reply", [-20]))
        waiting("kxb2.tar", "the tester's second kxb")
        self.assertIsNone(self.k.p.poll())
        # the reset ends the program with the package in place
        self.assertEqual(self.ask("11 01"), "5101")
        self.assertEqual(self.k.wait(), 19)
        self.assertIn("ecu succeed to update mcu1", self.log_text())
        waiting("kxb2.tar", "the tester's second kxb")

    def check(self):
        return self.ask("31 01 ff 01", 30)


class ModelAtMcu2(UdsCase):
    def test_written_model_reaches_mcu2(self):
        from mcu2_peer import Mcu2
        from probe_support import Probe, module
        from uds_support import CONFIG_INFO, TASK
        task = TASK.replace("</task>", module("probe", loop="can") + "</task>")
        mcu2 = Mcu2()
        self.addCleanup(mcu2.close)
        self.start(task=task)
        can = Probe("probe")
        self.assertTrue(can.ready())
        can.post("EVENT_APP_DEV_CTRL", type=4, on=1)  # DEV_CAN on: the link wakes MCU2
        # the model of the file (2) at the start, then the one written (7)
        self.assertTrue(wait_for(lambda: mcu2.got(1, lambda d: d == b"\x02\x06"), 30),
                        self.log_text()[-3000:])
        data = bytearray(16)
        data[15] = 7
        self.dcm.write_did(CONFIG_INFO, bytes(data))
        self.assertTrue(self.wait_event("car_model", ["7"]))
        self.assertTrue(wait_for(lambda: mcu2.got(1, lambda d: d == b"\x07\x06"), 30),
                        self.log_text()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)

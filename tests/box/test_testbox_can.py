#!/usr/bin/python3
"""The box's CAN bench: can0 and can1 carry raw, error, ISO-TP and J1939
traffic between two sockets through the guest kernel's own stack, and the
"ip" stand-in takes the CAN layer's command texts."""
import os
import socket
import struct
import subprocess
import sys
import unittest

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

import can  # noqa: E402  (python3-can, socketcan interface)

CAN_ERR_FLAG = 0x20000000
CAN_ERR_CRTL = 0x00000004
CAN_ERR_BUSOFF = 0x00000040
SOL_CAN_RAW = 101
CAN_RAW_ERR_FILTER = 2
J1939_NO_PGN = 0x40000
J1939_NO_NAME = 0
TIMEOUT = 30.0
JOURNAL = "/run/testbox.d/journal"


def sh(cmd):
    """Runs a command text the way the program's system() does."""
    return subprocess.run(["/bin/sh", "-c", cmd], capture_output=True, text=True)


class Interfaces(unittest.TestCase):
    def test_indexes_and_channels(self):
        for name, index, channel in (("can0", 2, 1), ("can1", 3, 2)):
            with self.subTest(name=name):
                self.assertEqual(socket.if_nametoindex(name), index)
                with open(f"/sys/class/net/{name}/ifindex") as f:
                    self.assertEqual(f.read().strip(), str(index))
                with open(f"/sys/class/net/{name}/channel") as f:
                    self.assertEqual(f.read().strip(), str(channel))


class RawFrames(unittest.TestCase):
    def test_frames_between_two_sockets(self):
        cases = (
            ("can0", can.Message(arbitration_id=0x123, data=b"\x01\x02", is_extended_id=False)),
            ("can1", can.Message(arbitration_id=0x18FECA00, data=bytes(range(8)), is_extended_id=True)),
            ("can1", can.Message(arbitration_id=0x7FF, data=b"", is_extended_id=False)),
        )
        for ifname, msg in cases:
            with self.subTest(ifname=ifname, id=hex(msg.arbitration_id)):
                with can.Bus(interface="socketcan", channel=ifname) as rx, \
                        can.Bus(interface="socketcan", channel=ifname) as tx:
                    tx.send(msg)
                    got = rx.recv(TIMEOUT)
                    self.assertIsNotNone(got)
                    self.assertEqual(got.arbitration_id, msg.arbitration_id)
                    self.assertEqual(got.is_extended_id, msg.is_extended_id)
                    self.assertEqual(bytes(got.data), bytes(msg.data))

    def test_interfaces_are_separate(self):
        with can.Bus(interface="socketcan", channel="can1") as rx, \
                can.Bus(interface="socketcan", channel="can0") as tx:
            tx.send(can.Message(arbitration_id=0x55, data=b"\x55", is_extended_id=False))
            self.assertIsNone(rx.recv(0.5))

    def test_error_frames_reach_only_matching_masks(self):
        frame = struct.pack("=IB3x8s", CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_BUSOFF, 8,
                            bytes([0, 0x10, 0, 0, 0, 0, 0, 0]))
        for mask, expect in ((CAN_ERR_CRTL | CAN_ERR_BUSOFF, True), (0, False)):
            with self.subTest(mask=hex(mask)):
                rx = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
                tx = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
                try:
                    rx.setsockopt(SOL_CAN_RAW, CAN_RAW_ERR_FILTER, struct.pack("=I", mask))
                    rx.bind(("can0",))
                    tx.bind(("can0",))
                    rx.settimeout(1.0 if not expect else TIMEOUT)
                    tx.send(frame)
                    if expect:
                        self.assertEqual(rx.recv(16), frame)
                    else:
                        with self.assertRaises(socket.timeout):
                            rx.recv(16)
                finally:
                    rx.close()
                    tx.close()


class IsoTp(unittest.TestCase):
    def test_long_message(self):
        rx = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
        tx = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
        try:
            rx.bind(("can1", 0x7E8, 0x7E0))
            tx.bind(("can1", 0x7E0, 0x7E8))
            rx.settimeout(TIMEOUT)
            payload = bytes(i & 0xFF for i in range(4000))
            tx.send(payload)
            self.assertEqual(rx.recv(4096), payload)
        finally:
            rx.close()
            tx.close()


class J1939(unittest.TestCase):
    def test_message_between_addresses(self):
        rx = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
        tx = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
        try:
            rx.bind(("can1", J1939_NO_NAME, J1939_NO_PGN, 0x20))
            tx.bind(("can1", J1939_NO_NAME, J1939_NO_PGN, 0x80))
            rx.settimeout(TIMEOUT)
            data = bytes(range(20))  # more than one frame: the transport protocol
            tx.sendto(data, ("can1", J1939_NO_NAME, 0xEF00, 0x20))
            got, addr = rx.recvfrom(1785)
            self.assertEqual(got, data)
            self.assertEqual(addr[3], 0x80)
        finally:
            rx.close()
            tx.close()


class IpStandIn(unittest.TestCase):
    def setUp(self):
        open(JOURNAL, "w").close()

    def state(self, ifname):
        try:
            with open(f"/run/testbox.d/ip/{ifname}") as f:
                return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        except FileNotFoundError:
            return {}

    def j1939_status(self, ifname):
        r = sh(f"ip link show {ifname} | grep \"j1939\" | awk '{{print $2}}'")
        return r.stdout.strip()

    def operstate_up(self, ifname):
        r = subprocess.run(["/usr/libexec/testbox/real/ip", "-o", "link", "show", ifname],
                           capture_output=True, text=True)
        return ",UP" in r.stdout or "<UP" in r.stdout

    def test_bring_up_as_the_can_layer_does(self):
        for cmd in ("ip link set can0 down", "ip link set can0 txqueuelen 10000",
                    "ip link set can0 up type can bitrate 250000 sample-point 0.875000 listen-only  on \n"):
            r = sh(cmd)
            self.assertEqual(r.returncode, 0, f"{cmd!r}: {r.stderr}")
        st = self.state("can0")
        self.assertEqual((st["bitrate"], st["sample_point"], st["listen_only"]),
                         ("250000", "0.875", "on"))
        self.assertTrue(self.operstate_up("can0"))
        with open(JOURNAL) as f:
            self.assertEqual(f.read().splitlines(), [
                "ip link set can0 down", "ip link set can0 txqueuelen 10000",
                "ip link set can0 up type can bitrate 250000 sample-point 0.875000 listen-only on"])
        # the real down reaches the kernel
        self.assertEqual(sh("ip link set can0 down").returncode, 0)
        self.assertFalse(self.operstate_up("can0"))
        self.assertEqual(sh("ip link set can0 up type can restart").returncode, 0)
        self.assertTrue(self.operstate_up("can0"))
        self.assertEqual(self.state("can0")["restarts"], "1")

    def test_j1939_switch_and_addresses(self):
        self.assertEqual(self.j1939_status("can1"), "off")
        # the box kernel takes J1939 addresses only on a link switched on for it
        r = sh("ip addr add dev can1 j1939 0x8a")
        self.assertEqual((r.returncode, r.stderr), (2, "RTNETLINK answers: No such device\n"))
        self.assertEqual(self.state("can1").get("j1939_addrs", ""), "")
        self.assertEqual(sh("ip link set can1 j1939 on").returncode, 0)
        self.assertEqual(self.j1939_status("can1"), "on")
        self.assertEqual(self.j1939_status("can0"), "off")
        self.assertEqual(sh("ip addr add dev can1 j1939 0x%02x" % 0x8A).returncode, 0)
        self.assertEqual(self.state("can1")["j1939_addrs"], "0x8a")
        r = sh("ip addr add dev can1 j1939 0x8a")
        self.assertEqual((r.returncode, r.stderr), (2, "RTNETLINK answers: File exists\n"))
        self.assertEqual(sh("ip link set can1 j1939 off").returncode, 0)
        self.assertEqual(self.j1939_status("can1"), "off")
        self.assertEqual(self.state("can1")["j1939_addrs"], "")
        # the channel manager's switch-on again: off, on, the same address
        for cmd in ("ip link set can1 j1939 on", "ip addr add dev can1 j1939 0x8a"):
            with self.subTest(cmd=cmd):
                r = sh(cmd)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sh("ip link set can1 j1939 off").returncode, 0)

    def test_refused_as_a_can_controller_refuses(self):
        busy = "RTNETLINK answers: Device or resource busy\n"
        invalid = "RTNETLINK answers: Invalid argument\n"
        if os.path.exists("/run/testbox.d/ip/can1"):
            os.unlink("/run/testbox.d/ip/can1")  # no bitrate set yet
        steps = (
            # (command, status, error text, can1 up afterwards)
            ("ip link set can1 down", 0, "", False),
            ("ip link set can1 up", 2, invalid, False),
            ("ip link set can1 type can restart-ms 100", 0, "", False),
            ("ip link set can1 up", 2, invalid, False),
            ("ip link set can1 up type can bitrate 250000 sample-point 0.875000 listen-only  off \n",
             0, "", True),
            ("ip link set can1 type can bitrate 500000", 2, busy, True),
            ("ip link set can1 up type can bitrate 500000 sample-point 0.875000 listen-only  off \n",
             2, busy, True),
            ("ip link set can1 type can listen-only on", 2, busy, True),
            ("ip link set can1 down type can bitrate 500000", 2, busy, True),
            ("ip link set can1 up", 0, "", True),
            ("ip link set can1 type can restart-ms 100", 0, "", True),
            ("ip link set can1 down", 0, "", False),
            ("ip link set can1 up", 0, "", True),
        )
        for cmd, status, err, up in steps:
            with self.subTest(cmd=cmd):
                before = self.state("can1")
                r = sh(cmd)
                self.assertEqual((r.returncode, r.stderr), (status, err))
                self.assertEqual(self.operstate_up("can1"), up)
                if status:
                    self.assertEqual(self.state("can1"), before)
        self.assertEqual(self.state("can1")["bitrate"], "250000")
        # links that are not CAN controllers come up as they are
        self.assertEqual(sh("ip link add lte0 type dummy").returncode, 0)
        try:
            r = sh("ip link set lte0 up")
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            sh("ip link del lte0")

    def test_bad_commands_are_refused_and_change_nothing(self):
        self.assertEqual(sh("ip link set can0 down").returncode, 0)
        self.assertEqual(sh("ip link set can0 up type can bitrate 500000 sample-point 0.875000 "
                            "listen-only  off").returncode, 0)
        before = self.state("can0")
        for cmd in ("ip link set can0 up type can bitrate fast",
                    "ip link set can0 up type can bitrate 500000 sample-point 1.5",
                    "ip link set can0 up type can bitrate 500000 listen-only maybe",
                    "ip link set can0 up type can bitrate",
                    "ip link set can0 j1939 yes",
                    "ip link set can9 up type can bitrate 500000",
                    "ip link set ../x j1939 on",
                    "ip addr add dev can0 j1939 0x1ff",
                    "ip addr add dev can0 j1939 zz"):
            with self.subTest(cmd=cmd):
                self.assertNotEqual(sh(cmd).returncode, 0)
                self.assertEqual(self.state("can0"), before)
        self.assertFalse(os.path.exists("/run/testbox.d/ip/can9"))

    def test_told_to_fail(self):
        with open("/run/testbox.d/fail/ip", "w") as f:
            f.write("2 down\n")
        try:
            self.assertEqual(sh("ip link set can1 down").returncode, 2)
            self.assertTrue(self.operstate_up("can1"))
            self.assertEqual(sh("ip link set can1 txqueuelen 10000").returncode, 0)
        finally:
            os.unlink("/run/testbox.d/fail/ip")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The box's WLAN chip for the test box.

Power: with both GPIO value files at 1 it boots (after --boot-delay): the
driver's debug state file, /sys/class/net/uap0 ("address", "flags") and
/sys/class/net/mlan0, and the guest's dummy uap0 (192.168.48.100/24) and
mlan0; at 0 it removes them in reverse order.

uAP library and private command: served on the desk variant's unix socket,
one call per connection: request {u32 length, u8 call, arguments}, answer
{u32 length, i32 result, bytes}, little-endian. Each uAP command is checked
against what the access point must be given; a wrong one fails the run
(a line "BAD ..." in the journal, exit status 1 at the end).

Every call is journalled, decoded, one line each. With --hostile SEED every
library call is answered at random instead (results, sizes from 0 to 65535,
cut TLVs, huge sub-band counts), unchecked; power behaves as ever."""
import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gpio_lines  # noqa: E402

STATE = "/sys/kernel/debug/mmc1/mmc1:0001/state"
NET = "/sys/class/net/"
MAC = "00:50:43:21:aa:01"
# the guest's own links, not the box's: nothing of them is the stand-in's
REAL_IP = "/usr/libexec/testbox/real/ip"

SSID, CHANNEL, HTCAP, AUTH = 0x0000, 0x012A, 0x002D, 0x011F
PROTO, AKMP, CIPHER, PASS, COUNTRY = 0x0140, 0x0141, 0x0142, 0x013C, 0x0007
NAMES = {SSID: "ssid", CHANNEL: "channel", HTCAP: "htcap", AUTH: "auth", PROTO: "protocol",
         AKMP: "akmp", CIPHER: "cipher", PASS: "passphrase", 0x005B: "country"}
STATION = ["MRVL_CMDcountrycodeCN", "MRVL_CMDpassphrase1;ssid={ssid};passphrase={psk}",
           "MRVL_CMDreassoctrl1", "MRVL_CMDassocctrl2 1 30 10", "MRVL_CMDassocessid{ssid}"]


class Chip:
    def __init__(self, a):
        self.a = a
        self.lock = threading.Lock()
        self.bss_stopped = 0 if a.bss_started else 1
        self.rng = random.Random(a.hostile)
        self.key_mgmt_read = False
        self.bad = []
        self.station = []
        self.faults = {}
        for f in a.fail:
            what, kind = f.split(":")
            self.faults[what] = kind
        self.powered = os.path.exists(STATE)

    def journal(self, line):
        with self.lock:
            with open(self.a.journal, "a") as f:
                f.write(line + "\n")

    def wrong(self, why):
        self.bad.append(why)
        self.journal("BAD " + why)

    # --- power
    def gpio(self, n):
        try:
            with open("/sys/class/gpio/gpio%d/value" % n) as f:
                return f.read().strip()
        except OSError:
            return "0"

    @staticmethod
    def ip(commands):
        """ip commands in one run of the real ip: a command a time, each a
        process or two, can take longer on a loaded machine than the box
        waits for a chip to come up."""
        subprocess.run([REAL_IP if os.path.exists(REAL_IP) else "ip", "-force", "-batch", "-"],
                       input="".join(c + "\n" for c in commands), text=True, check=False)

    @staticmethod
    def present(ifn):
        try:
            socket.if_nametoindex(ifn)
            return True
        except OSError:
            return False

    def up(self):
        time.sleep(self.a.boot_delay)
        os.makedirs(os.path.dirname(STATE), exist_ok=True)
        open(STATE, "w").close()
        if self.a.dead_uap:
            self.journal("power up (no uap0)")
            return
        # a slow boot: the driver is there, its interfaces come later
        time.sleep(self.a.uap_delay)
        # the guest's interfaces first: the box goes on once it sees
        # /sys/class/net/uap0, and what it does then must find them
        cmds = []
        for ifn in ("uap0", "mlan0"):
            if self.present(ifn):
                cmds.append("link del " + ifn)
            cmds += ["link add %s type dummy" % ifn, "link set %s up" % ifn]
        cmds.append("addr add 192.168.48.100/24 dev uap0")
        if self.a.default_route:
            # a default route through the access point, which the box must drop
            cmds.append("route add default dev uap0")
        self.ip(cmds)
        self.journal("power up")
        for ifn in ("uap0", "mlan0"):
            os.makedirs(NET + ifn + ".new", exist_ok=True)
            with open(NET + ifn + ".new/address", "w") as f:
                f.write(MAC + "\n")
            with open(NET + ifn + ".new/flags", "w") as f:
                f.write("0x1003\n")
            shutil.rmtree(NET + ifn, ignore_errors=True)
            os.rename(NET + ifn + ".new", NET + ifn)

    def down(self):
        time.sleep(self.a.boot_delay)
        self.journal("power down")
        self.ip(["link del " + ifn for ifn in ("mlan0", "uap0") if self.present(ifn)])
        for ifn in ("mlan0", "uap0"):
            shutil.rmtree(NET + ifn, ignore_errors=True)
        self.bss_stopped = 1
        if os.path.exists(STATE):
            os.unlink(STATE)

    def power_loop(self):
        while True:
            on = self.gpio(self.a.gpio_power) == "1" and self.gpio(self.a.gpio_reset) == "1"
            if on and not self.powered and not self.a.dead:
                self.up()
                self.powered = True
            elif not on and self.powered and not self.a.stuck_on:
                self.down()
                self.powered = False
            time.sleep(0.05)

    # --- uAP
    def fault(self, what):
        return self.faults.get(what)

    def tlvs(self, body):
        out, i = [], 0
        while i + 4 <= len(body):
            tag, n = struct.unpack_from("<HH", body, i)
            out.append((tag, body[i + 4:i + 4 + n]))
            i += 4 + n
        return out

    def check_cmd(self, cmd):
        code, size, seq, result, action = struct.unpack_from("<HHHHH", cmd, 4)
        if cmd[:4] != b"\0\0\0\0" or seq != 0 or result != 0:
            self.wrong("header %s" % cmd[:14].hex())
        tl = self.tlvs(cmd[14:])
        if code == 0x005B:
            if size != len(cmd) - 4 or action != 1 or len(tl) != 1 or tl[0][0] != COUNTRY:
                self.wrong("country command %s" % cmd.hex())
            else:
                v = tl[0][1]
                if v[:3] != b"CN " or (len(v) - 3) % 3 or size != 17 + len(v) - 3:
                    self.wrong("country %s" % v.hex())
            return "country", tl
        if code != 0x00B0 or size != len(cmd):
            self.wrong("command %s" % cmd.hex())
            return "?", tl
        tag, v = tl[0]
        name = NAMES.get(tag, "tag%x" % tag)
        if tag == SSID and v != self.a.ssid.encode():
            self.wrong("ssid %r" % v)
        if tag == CHANNEL and v != b"\x00\x06":
            self.wrong("channel %s" % v.hex())
        if tag == HTCAP:
            if len(v) != 26 or struct.unpack_from("<H", v)[0] != 0x112C or v[2] != 3 or v[3] != 0xFF \
                    or v[4:] != self.htcap()[4:]:
                self.wrong("htcap %s" % v.hex())
        if tag == AUTH and v != b"\x00":
            self.wrong("auth %s" % v.hex())
        if tag == PROTO:
            proto = struct.unpack_from("<H", v)[0]
            if action == 0:
                self.key_mgmt_read = len(tl) == 2 and tl[1][0] == AKMP and size == 28
                if not self.key_mgmt_read:
                    self.wrong("protocol get %s" % cmd.hex())
            elif proto == 0x20:
                if not self.key_mgmt_read or size != 28 or len(tl) != 2 or \
                        tl[1][1][:2] != b"\x02\x00":
                    self.wrong("protocol set %s" % cmd.hex())
            elif proto == 1:
                if size != 20 or self.a.encry != 0:
                    self.wrong("open protocol %s" % cmd.hex())
            else:
                self.wrong("protocol %x" % proto)
        if tag == CIPHER and v != b"\x08\x08":
            self.wrong("cipher %s" % v.hex())
        if tag == PASS and v != self.a.psk.encode():
            self.wrong("pass phrase differs (length %d)" % len(v))
        return name, tl

    def htcap(self):
        return struct.pack("<HB16sHIB", 0x110C, 0, b"\x00" * 16, 0x0102, 0x03040506, 7)

    def uap_ioctl(self, cmd):
        name, tl = self.check_cmd(cmd)
        # the pass phrase is never journalled
        shown = "-" if name == "passphrase" else (tl[0][1].hex() if tl else "")
        self.journal("uap_ioctl %s %d %s" % (name, len(cmd), shown))
        kind = self.fault(name)
        if kind == "call":
            return 0, b""
        r = bytearray(cmd)
        code = struct.unpack_from("<H", r, 4)[0]
        struct.pack_into("<H", r, 4, code | (0x4000 if kind == "code" else 0x8000))
        if kind == "tag":
            struct.pack_into("<H", r, 14, 0x7777)
        if kind == "result":
            struct.pack_into("<H", r, 10, 1)
        if kind == "short":
            r = r[:16]
        if name == "protocol" and struct.unpack_from("<H", cmd, 12)[0] == 0 and len(r) >= 28:
            struct.pack_into("<H", r, 24, 0x0002)
        return 1, bytes(r)

    def hostile(self, n, a):
        """A random answer to call n: echoes cut or bent, noise of any size,
        results of any value, sub-band counts beyond every table."""
        rnd = self.rng
        self.journal("hostile %d" % n)
        result = rnd.choice([1, 1, 1, 0, -1, 2, 0x7fffffff, -0x80000000])
        way = rnd.randrange(5)
        if n == 8:
            count = rnd.choice([0, 1, 83, 84, 1000, 0x7fffffff, -1])
            return count, bytes(rnd.randrange(256) for _ in range(3 * rnd.randrange(90)))
        if n == 1 and way == 0 and a:
            r = bytearray(a)
            for _ in range(rnd.randrange(4)):
                r[rnd.randrange(len(r))] = rnd.randrange(256)
            return result, bytes(r[:rnd.randrange(len(r) + 1)])
        if way == 1:
            return result, b""
        size = rnd.choice([rnd.randrange(32), rnd.randrange(600), rnd.randrange(2100),
                           rnd.randrange(65536)])
        return result, rnd.randbytes(size)

    def call(self, n, a):
        if self.a.hostile is not None:
            return self.hostile(n, a)
        k = {1: "uap_ioctl", 2: "get_bss_status", 3: "get_bss_config", 4: "check_bss_config",
             5: "send_bss_ctl_ioctl", 6: "get_sys_cfg_11n", 7: "get_band",
             8: "parse_domain_file", 9: "is_cipher_valid", 10: "sg_snmp_mib",
             11: "mlan_cmd"}.get(n, "call%d" % n)
        failing = self.fault(k) == "call"
        if n == 1:
            return self.uap_ioctl(a)
        if n == 11:
            ifn = a[:16].rstrip(b"\0").decode()
            text = a[16:].decode(errors="replace")
            self.journal("mlan_cmd %s %s" % (ifn, text.split(";")[0] if "passphrase" in text
                                             else text))
            if ifn != "mlan0":
                self.wrong("station interface %s" % ifn)
            self.station.append(text)
            i = len(self.station) - 1
            want = STATION[i].format(ssid=self.a.sta_ssid, psk=self.a.sta_psk) \
                if i < len(STATION) else None
            if text != want:
                self.wrong("station command %d" % i)
            return (-1 if failing else 0), b""
        self.journal("%s %s" % (k, a.hex()))
        if failing:
            return 0, b""
        if n == 2:
            return 1, struct.pack("<i", self.bss_stopped)
        if n == 3:
            return 1, b"\x01" * 516
        if n == 4:
            return (1 if len(a) == 512 else 0), b""
        if n == 5:
            req = struct.unpack("<i", a)[0]
            if req == 0 and self.bss_stopped == 0:
                self.wrong("BSS started twice")
            self.bss_stopped = 0 if req == 0 else 1
            return 1, b""
        if n == 6:
            return 1, self.htcap()
        if n == 7:
            return 1, struct.pack("<i", 0)
        if n == 8:
            if a[:3] != b"CN ":
                self.wrong("domain %r" % a[:3])
            return self.a.sub_bands, b"\x01\x0d\x14" * self.a.sub_bands
        if n == 9:
            return (1 if struct.unpack("<ii", a) == (8, 8) else 0), b""
        if n == 10:
            if a != struct.pack("<HHHB", 1, 9, 1, 1):
                self.wrong("802.11d %s" % a.hex())
            return 1, a[6:7]
        return -1, b""

    def serve(self, conn):
        try:
            hdr = conn.recv(4, socket.MSG_WAITALL)
            if len(hdr) != 4:
                return
            n = struct.unpack("<I", hdr)[0]
            body = b""
            while len(body) < n:
                more = conn.recv(n - len(body))
                if not more:
                    return
                body += more
            result, data = self.call(body[0], body[1:])
            conn.sendall(struct.pack("<Ii", 4 + len(data), result) + data)
        except OSError:
            # the box gave up on an answer it cannot take: its own affair
            pass
        finally:
            conn.close()


def conf_key(key, root="/etc/conf/kxb/"):
    """A dotted key of the box's configuration files, merged as the box merges them."""
    value = None
    for name in ("config.xml", "sys_config.xml", "user_config.xml"):
        try:
            node = ET.parse(root + name).getroot()
        except (OSError, ET.ParseError):
            continue
        parts = key.split(".")
        for a in parts[:-1]:
            nxt = [e for e in node if e.tag.lower() == "array" and e.get("name") == a]
            node = nxt[0] if nxt else None
            if node is None:
                break
        if node is None:
            continue
        k = [e for e in node if e.tag.lower() == "key" and e.get("name") == parts[-1]]
        if k:
            value = k[0].text or ""
    return value


def expected_ap():
    """The access point's SSID and pass phrase as the box must derive them."""
    vin = conf_key("vin") or ""
    psk = conf_key("wland.psk") or ""
    if len(psk) < 8:
        psk = vin[-8:] if len(vin) >= 8 else (conf_key("wland.default_psk") or "31597253")
    return vin, psk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", default="/run/testbox.d/wlan_chip.sock")
    ap.add_argument("--journal", default="/tmp/wlan_chip.journal")
    ap.add_argument("--gpio-power", type=int, default=120)
    ap.add_argument("--gpio-reset", type=int, default=121)
    ap.add_argument("--boot-delay", type=float, default=0.3)
    ap.add_argument("--uap-delay", type=float, default=0.0,
                    help="seconds between the driver's state file and uap0")
    ap.add_argument("--powered", action="store_true", help="the chip is on at the start")
    ap.add_argument("--dead", action="store_true", help="never powers up")
    ap.add_argument("--dead-uap", action="store_true", help="powers up without uap0")
    ap.add_argument("--stuck-on", action="store_true", help="never powers down")
    ap.add_argument("--bss-started", action="store_true")
    ap.add_argument("--default-route", action="store_true")
    ap.add_argument("--sub-bands", type=int, default=1)
    ap.add_argument("--fail", action="append", default=[], help="NAME:call|code|tag|result|short")
    ap.add_argument("--ssid", default="")
    ap.add_argument("--psk", default="")
    ap.add_argument("--encry", type=int, default=1)
    ap.add_argument("--sta-ssid", default="")
    ap.add_argument("--sta-psk", default="")
    ap.add_argument("--hostile", type=int, default=None, metavar="SEED",
                    help="answer every library call at random")
    ap.add_argument("--quit-on-eof", action="store_true",
                    help="end (status 1 after a wrong command) when standard input closes")
    a = ap.parse_args()
    ssid, psk = expected_ap()
    a.ssid = a.ssid or ssid
    a.psk = a.psk or psk
    chip = Chip(a)
    if a.powered:
        # on from before: its lines high, as a restart of the box finds them
        for n in (a.gpio_power, a.gpio_reset):
            gpio_lines.powered(n)
        chip.up()
        chip.powered = True
    if os.path.exists(a.socket):
        os.unlink(a.socket)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(a.socket)
    s.listen(16)
    threading.Thread(target=chip.power_loop, daemon=True).start()
    stop = threading.Event()

    def quit_on_stdin():
        sys.stdin.read()
        stop.set()
        s.shutdown(socket.SHUT_RDWR)

    if a.quit_on_eof:
        threading.Thread(target=quit_on_stdin, daemon=True).start()
    print("ready", flush=True)
    while not stop.is_set():
        try:
            conn, _ = s.accept()
        except OSError:
            break
        chip.serve(conn)
    sys.exit(1 if chip.bad else 0)


if __name__ == "__main__":
    main()

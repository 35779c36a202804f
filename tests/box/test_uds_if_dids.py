#!/usr/bin/python3
"""The box's DIDs in the test box, through the DCM peer: reads and writes of
each kind in both byte orders, the keys and file values they change, the
events they post, the hooks that keep the time and status DIDs, the key
store, and hostile requests (answers by the rules, no crash, the pool flat,
no key bytes in the log)."""
import calendar
import hashlib
import os
import random
import subprocess
import time
import unittest

from uds_support import (dcm, CA1, CA1_MD5, CERTIFICATE, CERTIFICATE_MD5, CONFIG_INFO, DATA_LEFT,
                         DATA_USAGE, DISCONNECT_TIME, GPS_STATUS, INSTALL_DATE, LOCAL_KEY,
                         MEM_STATUS, MEM_USAGE, MODEM_STATUS, POWERON_TIME, PRIVATE_KEY,
                         PRIVATE_KEY_MD5, PROD_FLAG, PROG_DATE, REMOTE_ADDR, ROOT_KEY,
                         SAMPLE_VIN, SLEEP_TIME, TESTER_SN, TIME_NOW, UDS_CONF, VIN, WLAN_STATUS,
                         APN1, UdsCase, get_key, sys_key, wait_for)

SECSTORE = "/run/testbox.d/secstore/"
SECSTORE_FAIL = "/run/testbox.d/fail/secstore"
EXTRA = [("Extra", "F200", 8, "rw", "ABC"), ("ReadOnly", "F201", 4, "r", "WXYZ"),
         ("NoOps", "F202", 4, None, "QQQQ")]


def drop_local_root_key():
    """The phone app's root key out of the system file's three copies: a key
    DID whose key is missing."""
    import xml.etree.ElementTree as ET
    from uds_support import CONF
    for f in ("sys_config.xml", "sys_config_bak.xml", "sys_config_orig.xml"):
        tree = ET.parse(CONF + f)
        for local in [e for e in tree.getroot() if e.get("name") == "local"]:
            for k in [e for e in local if e.get("name") == "rootKey"]:
                local.remove(k)
        tree.write(CONF + f)


def now_tuple():
    t = time.gmtime(time.time())
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def secs(t):
    return calendar.timegm(tuple(t) + (0, 0, 0))


def openssl_der(kind):
    """A private key or a self-signed certificate in DER, made by openssl."""
    d = "/tmp/uds_keys"
    os.makedirs(d, exist_ok=True)
    key = d + "/key.pem"
    if not os.path.exists(key):
        subprocess.run(["openssl", "genrsa", "-out", key, "1024"], check=True,
                       capture_output=True)
    if kind == "key":
        return subprocess.run(["openssl", "rsa", "-in", key, "-outform", "DER"], check=True,
                              capture_output=True).stdout
    return subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=kxb",
                           "-days", "1", "-outform", "DER"], check=True,
                          capture_output=True).stdout


def md5sum(data):
    path = "/tmp/uds_keys/md5.bin"
    with open(path, "wb") as f:
        f.write(data)
    out = subprocess.run(["md5sum", path], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


class Dids(UdsCase):
    def kinds(self, big):
        d = self.dcm
        # identification and the platform address
        self.assertEqual(d.read_did(VIN), SAMPLE_VIN)
        self.assertEqual(d.read_did(REMOTE_ADDR), b"127.0.0.1:5000".ljust(64, b"\0"))
        self.assertEqual(d.read_did(TESTER_SN), b"TESTER-0000".ljust(16, b"\0"))
        d.write_did(TESTER_SN, b"T-42\0junk")
        self.assertEqual(sys_key("TesterSeriesNumber"), "T-42")
        d.write_did(APN1, b"cmiot")
        self.assertEqual(d.read_did(APN1), b"cmiot".ljust(32, b"\0"))
        # the configuration information: model byte 15
        self.assertEqual(d.read_did(CONFIG_INFO), bytes(15) + b"\x02")
        # a status DID before its events (the GNSS manager tells its first
        # status at once)
        self.assertEqual(dcm.nrc_of(d.request(bytes([0x22]) + d.u16(MODEM_STATUS))),
                         (0x22, 0x31))
        # data volume without its keys
        self.assertEqual(d.read_did(DATA_USAGE), bytes(4))
        self.assertEqual(d.read_did(DATA_LEFT), b"\xff" * 4)
        self.assertEqual(d.read_did(MEM_STATUS), b"\0")
        st = os.statvfs("/cache")
        want = 100 * (st.f_blocks - st.f_bfree) // st.f_blocks + 1 if st.f_blocks else 0
        self.assertLessEqual(abs(d.read_did(MEM_USAGE)[0] - want), 1)
        # the build date after the first power-on of the run
        self.assertEqual(d.read_did(PROG_DATE), bytes.fromhex("20190805"))
        # configuration-only DIDs
        self.assertEqual(d.read_did(0xF200), b"ABC".ljust(8, b"\0"))
        d.write_did(0xF200, b"XY\0\0\0\0\0\0")
        self.assertEqual(d.read_did(0xF200), b"XY".ljust(8, b"\0"))
        self.assertEqual(get_key(UDS_CONF, "did.Extra.val"), "XY")
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(0xF200) + b"AB\x01CDEFG")),
                         (0x2E, 0x72))
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(0xF200) + b"A\0B")), (0x2E, 0x13))
        self.assertEqual(d.read_did(0xF201), b"WXYZ")
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(0xF201) + b"ABCD")), (0x2E, 0x13))
        self.assertEqual(dcm.nrc_of(d.request(b"\x22" + d.u16(0xF202))), (0x22, 0x13))
        self.assertEqual(d.read_did(PROD_FLAG), b"\0")
        d.write_did(PROD_FLAG, b"1")
        self.assertEqual(d.read_did(PROD_FLAG), b"1")

    def test_big_endian(self):
        self.start(isbigend=True, extra_dids=EXTRA, before=drop_local_root_key)
        self.kinds(True)
        self.addresses_and_keys()
        self.times(True)

    def test_little_endian(self):
        self.start(isbigend=False, extra_dids=EXTRA)
        self.kinds(False)
        self.assertEqual(self.ask("22 90 f1"), "6290f1" + SAMPLE_VIN.hex())
        self.times(False)

    def addresses_and_keys(self):
        d = self.dcm
        # the platform address: whole dotted quads and host names only
        d.write_did(REMOTE_ADDR, b"10.1.2.3")
        self.assertEqual(sys_key("remote.host"), "10.1.2.3")
        self.assertEqual(sys_key("remote.port"), "80")
        self.assertEqual(sys_key("vyk.remote.credential"), "")
        self.assertEqual(d.read_did(REMOTE_ADDR).rstrip(b"\0"), b"10.1.2.3:80")
        d.write_did(REMOTE_ADDR, b"tsp.example.com:10001\0")
        self.assertEqual(sys_key("remote.host"), "tsp.example.com")
        self.assertEqual(sys_key("remote.port"), "10001")
        for bad in (b"example.com", b"1.2.3.4;x", b"01.2.3.4", b"1.2.3.4:0", b"1.2.3.4:65536",
                    b"1.2.3.4:123456", b"a:b:c", b"1.2.3.4.com", b"1.2.3.4:", b"1.2.3.4:8a",
                    b"256.1.1.1", b"tsp.example.com:80 ", b"$(reboot).example.com",
                    b"tsp.exa\nmple.com", b"\xff\xfe.example.com"):
            with self.subTest(address=bad):
                self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(REMOTE_ADDR) + bad)),
                                 (0x2E, 0x31))
        self.assertEqual(sys_key("remote.host"), "tsp.example.com")
        self.assertEqual(sys_key("remote.port"), "10001")
        # the VIN and the WLAN pass phrase
        d.write_did(VIN, b"LKXBTEST123456789")
        self.assertEqual(sys_key("vin"), "LKXBTEST123456789")
        self.assertEqual(sys_key("wland.psk"), "23456789")
        d.write_did(VIN, b"SHORT")
        self.assertEqual(sys_key("vin"), "SHORT")
        self.assertEqual(sys_key("wland.psk"), "23456789")
        # a root key with a zero byte: whole, never logged
        key = bytes.fromhex("0011223344556677" "8899aabbccddee00")
        d.write_did(ROOT_KEY, key)
        self.assertEqual(sys_key("remote.rootKey"), key.hex())
        self.assertEqual(d.read_did(ROOT_KEY), key)
        local = bytes(range(0x40, 0x50))
        self.assertEqual(dcm.nrc_of(d.request(b"\x22" + d.u16(LOCAL_KEY))), (0x22, 0x31))
        d.write_did(LOCAL_KEY, local)
        self.assertEqual(d.read_did(LOCAL_KEY), local)
        # the key store: openssl's DER, the stand-in's bytes, the MD5 as md5sum has it
        der = openssl_der("key")
        d.write_did(PRIVATE_KEY, der)
        with open(SECSTORE + "private_key", "rb") as f:
            self.assertEqual(f.read(), der)
        self.assertEqual(os.stat(SECSTORE + "private_key").st_mode & 0o777, 0o600)
        self.assertEqual(d.read_did(PRIVATE_KEY_MD5).hex(), md5sum(der))
        cert = openssl_der("cert")
        d.write_did(CA1, cert + b"trailing")       # only the DER's own bytes are stored
        with open(SECSTORE + "ca_root", "rb") as f:
            self.assertEqual(f.read(), cert)
        self.assertEqual(d.read_did(CA1_MD5).hex(), md5sum(cert))
        # a failing store: refused, and the MD5 follows all the same
        os.makedirs(os.path.dirname(SECSTORE_FAIL), exist_ok=True)
        open(SECSTORE_FAIL, "w").close()
        try:
            self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(CERTIFICATE) + cert)),
                             (0x2E, 0x31))
        finally:
            os.unlink(SECSTORE_FAIL)
        self.assertFalse(os.path.exists(SECSTORE + "certificate"))
        self.assertEqual(d.read_did(CERTIFICATE_MD5).hex(), md5sum(cert))
        self.assertEqual(get_key(UDS_CONF, "did.TboxCertificateMD5-128.val"),
                         md5sum(cert).upper())
        # no key bytes in the log, hex or raw, whatever the case
        log = self.log_text().lower().replace(" ", "")
        for secret in (key, local, der[8:40]):
            with self.subTest(secret=secret.hex()[:8]):
                self.assertNotIn(secret.hex(), log)
                self.assertNotIn(secret.hex()[:16], log)
        # the vehicle model: 0 to 9 accepted, 10 refused, a flag above 1 refused
        for model in range(11):
            data = bytearray(16)
            data[15] = model
            ans = d.request(b"\x2e" + d.u16(CONFIG_INFO) + bytes(data))
            with self.subTest(model=model):
                if model < 10:
                    self.assertEqual(ans, b"\x6e" + d.u16(CONFIG_INFO))
                    self.assertTrue(self.wait_event("car_model", [str(model)]))
                else:
                    self.assertEqual(dcm.nrc_of(ans), (0x2E, 0x31))
        data = bytearray(16)
        data[15] = 2
        data[5] = 2        # checked although model 2 does not copy it
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(CONFIG_INFO) + bytes(data))),
                         (0x2E, 0x31))
        data = bytearray(16)
        data[15] = 2
        data[1] = 1
        d.write_did(CONFIG_INFO, bytes(data))
        self.assertEqual(get_key(UDS_CONF, "did.ConfigurationInformation.val"),
                         bytes(data).hex().upper())
        self.assertEqual(d.read_did(CONFIG_INFO), bytes(data))

    def times(self, big):
        d = self.dcm
        # the clock now
        got = dcm.decode_time(d.read_did(TIME_NOW), big)
        self.assertLessEqual(abs(secs(got) - time.time()), 5)
        # the time power mode went on, shifted with the clock
        on = secs(dcm.decode_time(d.read_did(POWERON_TIME), big))
        self.assertLessEqual(abs(on - time.time()), 60)
        self.assertTrue(self.probe.send("time_shift 3600"))
        self.assertTrue(wait_for(
            lambda: secs(dcm.decode_time(d.read_did(POWERON_TIME), big)) == on + 3600))
        # the last sleep and the last disconnection: none yet, then the time
        for did in (SLEEP_TIME, DISCONNECT_TIME):
            self.assertEqual(dcm.nrc_of(d.request(b"\x22" + d.u16(did))), (0x22, 0x72))
        self.assertTrue(self.probe.send("powermode 0"))
        self.assertTrue(self.probe.send("remote 2"))
        for did in (SLEEP_TIME, DISCONNECT_TIME):
            with self.subTest(did=did):
                self.assertTrue(wait_for(lambda: d.request(b"\x22" + d.u16(did))[0] == 0x62))
                t = dcm.decode_time(d.read_did(did), True)
                self.assertLessEqual(abs(secs(t) - time.time()), 60)
        self.assertTrue(self.probe.send("powermode 1"))
        # the dates
        self.assertEqual(dcm.nrc_of(d.request(b"\x22" + d.u16(INSTALL_DATE))), (0x22, 0x72))
        d.write_did(INSTALL_DATE, bytes.fromhex("20240102"))
        self.assertEqual(d.read_did(INSTALL_DATE), bytes.fromhex("20240102"))
        self.assertEqual(get_key(UDS_CONF, "did.ECUInstallDate.val"), "20240102")
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(INSTALL_DATE) + b"\x20")),
                         (0x2E, 0x13))
        d.write_did(PROG_DATE, bytes.fromhex("20211231"))
        self.assertEqual(d.read_did(PROG_DATE), bytes.fromhex("20211231"))
        # the status DIDs follow their events
        for cmd in ("gps_status 2", "gps_view 7", "remote 1", "modem 23"):
            self.assertTrue(self.probe.send(cmd))
        self.assertTrue(wait_for(lambda: d.read_did(GPS_STATUS) == b"\x01\x07"))
        self.assertEqual(d.read_did(MODEM_STATUS), b"\x01\x17")
        self.assertEqual(d.read_did(WLAN_STATUS), b"\x01")       # power-on, no report yet
        for cmd in ("gps_status 1", "remote 2", "wlan 1"):
            self.assertTrue(self.probe.send(cmd))
        self.assertTrue(wait_for(lambda: d.read_did(WLAN_STATUS) == b"\x00"))
        self.assertEqual(d.read_did(GPS_STATUS), b"\x00\x07")
        self.assertEqual(d.read_did(MODEM_STATUS), b"\x00\x17")
        # setting the clock: refused before 2016, off the BCD digits, out of range
        for bad in ((2015, 12, 31, 23, 59, 59), (2030, 13, 1, 0, 0, 0), (2030, 1, 1, 25, 0, 0),
                    (2030, 2, 30, 0, 0, 0)):
            with self.subTest(time=bad):
                self.assertEqual(
                    dcm.nrc_of(d.request(b"\x2e" + d.u16(TIME_NOW) + dcm.encode_time(bad, big))),
                    (0x2E, 0x31))
        nonbcd = bytearray(dcm.encode_time((2030, 1, 1, 0, 0, 0), big))
        nonbcd[2] = 0x1A
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(TIME_NOW) + bytes(nonbcd))),
                         (0x2E, 0x31))
        self.assertEqual(dcm.nrc_of(d.request(b"\x2e" + d.u16(TIME_NOW) + b"\x20\x30")),
                         (0x2E, 0x13))
        self.assertEqual(self.events("time_sync"), [])
        # a good time: posted to the time synchronisation, which sets the clock
        target = list(now_tuple())
        target[0] += 1
        d.write_did(TIME_NOW, dcm.encode_time(target, big))
        self.assertTrue(self.wait_event("time_sync", [str(secs(target))]))
        self.assertTrue(wait_for(lambda: abs(time.time() - secs(target)) < 30, 20))
        got = dcm.decode_time(d.read_did(TIME_NOW), big)
        self.assertLessEqual(abs(secs(got) - secs(target)), 30)

    def test_hostile(self):
        self.start(extra_dids=EXTRA)
        d = self.dcm
        key = bytes(range(0xA0, 0xB0))
        d.write_did(ROOT_KEY, key)
        self.assertEqual(d.read_did(VIN), SAMPLE_VIN)
        before = self.pool()
        rng = random.Random(29)
        # one-byte requests of every value: the services that read more get 13,
        # the others 12
        for b in range(256):
            ans = d.request(bytes([b]), 2)
            with self.subTest(byte=b):
                if b == 0x11:
                    self.assertEqual(ans, bytes([0x7F, 0x11, 0x13]))
                elif b in (0x19, 0x14, 0x85, 0x22, 0x2E, 0x28, 0x31, 0x3E):
                    self.assertEqual(ans, bytes([0x7F, b, 0x13]))
                else:
                    self.assertEqual(ans, bytes([0x7F, b, 0x12]))
        # random requests, sent one by one; never a reset (11), and no writes
        # of the clock, the address or the keys among them, which would act
        services = [0x19, 0x14, 0x85, 0x22, 0x2E, 0x28, 0x31, 0x3E, 0x10, 0x27, 0x00, 0xFF]
        for i in range(1000):
            sid = rng.choice(services)
            body = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 5, 20, 300])))
            if sid == 0x2E and len(body) >= 2:
                body = d.u16(rng.choice([0xF200, 0xF201, 0xF202, 0x4242, PROD_FLAG,
                                         PRIVATE_KEY])) + body[2:]
            if sid == 0x31 and len(body) >= 3 and body[0] == 1:
                body = bytes([2]) + body[1:]
            if sid == 0x28 and len(body) >= 1 and (body[0] & 0x7F) not in (0, 3):
                self.assertTrue(self.unanswered((bytes([sid]) + body).hex()), body.hex())
                continue
            ans = d.request(bytes([sid]) + body, 5)
            self.assertIsNotNone(ans, (sid, body.hex()))
            self.assertTrue(ans[0] == sid + 0x40 or (ans[0] == 0x7F and ans[1] == sid),
                            (sid, body.hex(), ans.hex()))
            if ans[0] == 0x7F:
                self.assertIn(ans[2], (0x12, 0x13, 0x22, 0x31, 0x72), (sid, body.hex()))
        self.assertIsNone(self.k.p.poll())
        self.assertEqual(d.read_did(VIN), SAMPLE_VIN)
        self.assertEqual(d.read_did(ROOT_KEY), key)
        after = self.pool()
        self.assertLessEqual(after, before + 64 * 1024)
        log = self.log_text().lower().replace(" ", "")
        self.assertNotIn(key.hex(), log)
        self.assertNotIn(key.hex()[:12], log)


if __name__ == "__main__":
    unittest.main(verbosity=2)

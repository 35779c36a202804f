#!/usr/bin/python3
"""Writes the committed seed corpora of the fuzz targets (corpus/<target>/)
from the tests' vectors and from files the product writes: the sample
configuration, platform frames built by the test peer's own codec, data
store files and "tmp" trace records in their documented layouts. Run it
again after changing a target's input layout."""
import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import jt808  # noqa: E402
import tsp_peer  # noqa: E402

SEP = b"\n--kxb--\n"
KEY = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
IV = bytes.fromhex("f0e0d0c0b0a090807060504030201000")
ROOT_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
ROOT_IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")


def corpus(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for i, s in enumerate(seeds):
        with open(os.path.join(d, "seed_%03d" % i), "wb") as f:
            f.write(s)


def frame(id, body, seq=1, enc=0, multi=0, cipher="plain"):
    m = jt808.Msg(id=id, enc=enc, multi=multi, seq=seq, total=2 if multi else 0,
                  num=1 if multi else 0, body=body)
    wire = body if cipher == "plain" else jt808.cbc_encrypt(KEY, IV, body)
    return jt808.pack(m, wire)


def transfer_seeds():
    """0x8003 bodies after the choice byte (bit 0: the held serial), and
    0x8FB5 pieces (choice bit 1, then flag, num, total)."""
    def req(nums, n=None):
        n = len(nums) if n is None else n
        return b"\x01" + struct.pack(">HB", 0, n) + b"".join(struct.pack(">H", x) for x in nums)
    return [req([2]), req([1, 2, 3]), req([2, 5]), req([1], 2), req([1, 2, 3, 4]),
            b"\x00\x12\x34\x01\x00\x01", b"\x01\x00\x00", b"\x01",
            b"\x06\x00\x00\x00\x00\x00Xecho hi", b"\x02\x01\x00\x01\x00\x03Xab",
            b"\x02\x01\x00\x02\x00\x03cd", b"\x06\x01\x00\x03\x00\x03ef",
            b"\x02\x01\x00\x01\x00\x00X", b"\x02\x01\x00\x01\xff\xffX", b"\x06\x00\x00\x00\x00\x00X"]


def jt808_seeds():
    plain = [frame(0x8001, bytes.fromhex("0001000200")),
             frame(0x8103, bytes.fromhex("7e7d7e0000"), seq=2),
             frame(0x8105, bytes.fromhex("01"), seq=3, multi=1),
             frame(0x8100, bytes(range(32)), seq=4, enc=2),
             frame(0x8FB0, bytes(16), seq=5)]
    sealed = [frame(0x8001, bytes.fromhex("0001000200"), enc=2, cipher="session"),
              frame(0x8103, bytes.fromhex("7e7d7e0000"), seq=2, enc=2, cipher="session"),
              frame(0x8FB4, bytes(40), seq=3, enc=2, cipher="session")]
    out = []
    for mode in range(4):
        frames = sealed if mode >= 2 else plain
        out.append(bytes([mode]) + b"".join(frames))
        # junk, a frame cut over two reads, flags in a row
        f = frames[0]
        out.append(bytes([mode]) + b"\x01\x02\x7d" + f[:7] + SEP + f[7:] + b"\x7e\x7e\x7e" +
                   frames[-1])
    return out


def cipher_seeds():
    bodies = [b"abc", bytes(16), bytes(range(40)), b"\x7e\x7d" * 9]
    out = []
    for b in bodies:
        out.append(b"\x00" + jt808.cbc_encrypt(KEY, IV, b))
        out.append(b"\x01" + jt808.cbc_encrypt(ROOT_KEY, ROOT_IV, b))
        out.append(b"\x02" + b)
        out.append(b"\x03" + b)
        out.append(b"\x04" + jt808.pad(b))
    return out


def conf(name):
    with open(os.path.join(SRC, "conf", name), "rb") as f:
        return f.read()


def xml_seeds():
    out = []
    for name in sorted(os.listdir(os.path.join(SRC, "conf"))):
        if name.endswith(".xml"):
            out.append(conf(name) + SEP + b"config_manager.loop_names" + SEP + b"main,can")
    out.append(b'<?xml version="1.0" encoding="UTF-8"?><config><array name="a">'
               b'<key name="k">v&amp;&#x41;</key><array name="b"><key name="c">1</key>'
               b'</array></array></config>' + SEP + b"a.b.c" + SEP + b"\xbe\xa9A12345")
    return out


def config_manager_seeds():
    names = ["config.xml", "sys_config.xml", None, "sys_config_bak.xml", None,
             "sys_config_orig.xml", "keep_config.xml", "user_config.xml"]
    good = [conf(n) if n else b"auto" for n in names]
    writes = b"powermode.sleep_cnt=7\nvyk.remote.up=1\nplate=\xbe\xa9A12345\nx.y=ab\x00cd"
    out = [SEP.join(good + [writes])]
    # the system file damaged, its sidecar missing, the backup's wrong
    bad = list(good)
    bad[1] = good[1][: len(good[1]) // 2]
    bad[2] = b""
    bad[4] = b"0123456789abcdef"
    out.append(SEP.join(bad + [writes]))
    # a keep file and a user file that name the files the manager writes
    hostile = list(good)
    hostile[7] = (b'<config><array name="config_manager"><key name="sys_config_file_bak">'
                  b'config.xml</key><key name="sys_config_file">../x.xml</key></array></config>')
    out.append(SEP.join(hostile + [writes]))
    return out


def octstr_seeds():
    return [b"\x00\x00" + b"0123456789abcdefABCDEF", b"\x00\x01" + b"7e7", b"\x01\x00" +
            b"aGVsbG8gd29ybGQ=", b"\x01\x00" + b"YQ==\r\nYg", b"\x02\x0a" + b"  -12345 0x1f 3.5e2",
            b"\x03\x05" + bytes(range(16)), b"\x04,", b"a,b,,c", b"\x05\x20" + b"  some text  ",
            b"\x06\x00" + b"12 34 ff word", b"\x06\x03" + b"abcdefg word", b"\x06\x04" +
            b"one two", b"\x06\x06" + b"+CSQ: 23,99", b"\x07\x02" + b"1.5e3,2 -4"]


def ds_file(records, seq=0, data_len=0, first=1700000000, last=1700000005, cut=0):
    body = b"".join((r if data_len else struct.pack("<H", len(r)) + r) for r in records)
    size = 60 + len(body)
    head = struct.pack("<HqQHHHQQqq", 0xAA55, 0, 60, 0, seq, data_len, size, len(records),
                       first, last)
    raw = head + struct.pack(">I", zlib.crc32(head) & 0xFFFFFFFF) + body
    return raw[:len(raw) - cut] if cut else raw


def data_store_seeds():
    recs = [struct.pack("<q", 1700000000 + i) + bytes([i]) * (4 + i) for i in range(4)]
    fixed = [struct.pack("<q", 1700000000 + i) + bytes([i]) * 8 for i in range(3)]
    return [b"\x00" + ds_file(recs[:3]) + SEP + ds_file(recs[3:], seq=1),
            b"\x10" + ds_file(recs, cut=5),
            b"\x2f" + ds_file(recs[:2], seq=4998) + SEP + ds_file(recs[2:], seq=4999) + SEP +
            ds_file([], seq=0),
            b"\x3f" + ds_file(fixed, data_len=16)]


def trace_seeds():
    # {type, chan, dlc, seconds u32, id u32} in the box's byte order, then the data
    def rec(type, chan, id, data, sec):
        return bytes([type, chan, len(data)]) + struct.pack("<II", sec, id) + data
    t0 = 1700000000
    return [rec(5, 2, 0x98FEF100, bytes(range(1, 9)), t0) + rec(1, 1, 0x7DF, b"\x02\x01", t0 + 9) +
            rec(3, 0, 0x80, b"", t0 + 10),
            rec(1, 1, 0x123, b"\xff" * 255, t0)[:100]]


def inspector_seeds():
    def sig(idx, st, value, orig=0, sec=1767225600, usec=0):
        return bytes([0, idx, st]) + struct.pack(">dIII", value, orig, sec, usec)

    adv = lambda ms: bytes([9]) + struct.pack(">I", ms)
    ign = lambda on: bytes([6, 0, on, 0])
    drive = b"".join(sig(0, 0, 50.0 + k) + sig(3, 0, 1500.0) + sig(2, 0, 20.0, sec=1767225600 + k)
                     + adv(100) for k in range(20))
    tires = sig(12, 0, 1.0) + sig(13, 0, 40.0) + sig(14, 0, 800.0) + sig(16, 0, 17.0) + \
        sig(17, 2, 0.0, 0x1234)
    dm1 = bytes([1, 0x17, 3, 1]) + bytes(range(48)) + bytes(range(16))
    return [ign(1) + adv(40000) + drive + ign(0),
            tires + adv(31000) + adv(31000),
            dm1 + bytes([2]) + struct.pack(">III", 32, 1, 2) + bytes([3, 0, 0, 0, 1, 1]),
            bytes([4]) + struct.pack(">Iddddd I", 1, -31.5, -0.1, -5.0, 80.0, 90.0, 9) +
            bytes([5, 3, 1, 1, 7, 1, 1, 8, 0, 0, 0, 100, 0, 0, 0, 20])]


def request_seeds():
    """fuzz_vyk_pto_req: the handler's index, the serial, then a body the
    platform peer builds (index order as in the target's table)."""
    T = tsp_peer
    order = (T.ID_SETTINGS, T.ID_GET_ALL, T.ID_CTL_KXB, T.ID_GET_SOME, T.ID_GET_ATTR,
             T.ID_UPDATE, T.ID_RECORD_QUERY, T.ID_RECORD_SET, T.ID_SET_SPECIAL, T.ID_CAR_CTRL)
    good = {
        T.ID_SETTINGS: [T.settings_body([(1, 30), (0x13, "h"), (0x29, 20)])],
        T.ID_GET_ALL: [b""],
        T.ID_CTL_KXB: [T.ctl_kxb_body(1, ["u", "d", "n", "p", "h", b"\0\x15", b"\0\x45", "m",
                                           "hw", "fw", b"\x05"]),
                       T.ctl_kxb_body(2, [b"\0", "c", "a"])],
        T.ID_GET_SOME: [T.get_settings_body([1, 0x12, 0x29])],
        T.ID_GET_ATTR: [b""],
        T.ID_UPDATE: [bytes(14)],
        T.ID_RECORD_QUERY: [T.record_query_body((24, 1, 1, 0, 0, 0), (24, 1, 2, 0, 0, 0), 5)],
        T.ID_RECORD_SET: [bytes(14)],
        T.ID_SET_SPECIAL: [T.special_body([(4097, bytes([6, 90, 30, 2, 104, 105])),
                                     (8195, bytes([14, 1, 6, 5, 6, 7, 8, 9, 10])),
                                     (4102, bytes([0, 60, 20, 6, 0, 0, 60, 20, 0x22, 0, 0]))]),
                        T.special_body([(513, T.bcd((19, 8, 5, 11, 26, 46))), (514, b"abcdefgh"),
                                     (266, b"\x05")])],
        T.ID_CAR_CTRL: [T.car_ctrl_body(0xB0A1, 0xBC), T.car_ctrl_body(0xC001, 1)],
    }
    out = []
    for i, mid in enumerate(order):
        for body in good[mid] + [b for _, b in T.malformed(mid)[2:]]:
            out.append(bytes([i, 0x12, 0x34]) + body)
    return out
def wlan_apcmd_seeds():
    """A chip answering the whole access-point set-up as firmware would:
    each call's result byte (0: success) and its bytes, in the order of the
    calls (the fuzz target's script)."""
    ok = b"\x00"

    def ioctl(code, tlvs, result=0):
        body = b"".join(struct.pack("<HH", t, len(v)) + v for t, v in tlvs)
        resp = b"\0" * 4 + struct.pack("<HHHHH", code | 0x8000, 10 + len(body), 0, result, 1) + body
        return ok + struct.pack("<H", len(resp)) + resp

    def sys_cfg(tag, value=b"\0\0"):
        return ioctl(0x00B0, [(tag, value)])

    chip = (sys_cfg(0x0000, b"LKXBSAMPLE0000001") + sys_cfg(0x012A, b"\x00\x06") +
            ok + bytes(26) + sys_cfg(0x002D, bytes(26)) +
            ok + struct.pack("<i", 0) + struct.pack("<iB", 1, 1) + bytes([1, 13, 20]) +
            ok + b"\x01" + ioctl(0x005B, [(0x0007, b"CN \x01\x0d\x14")]) + ok + b"\x01" +
            sys_cfg(0x011F, b"\x00") +
            ioctl(0x00B0, [(0x0140, b"\x20\x00"), (0x0141, b"\x02\x00\x00\x00")]) +
            sys_cfg(0x0140, b"\x20\x00") + ok + sys_cfg(0x0142, b"\x08\x08") +
            sys_cfg(0x013C, b"abcdefgh") +
            ok + b"\x01" + ok + bytes(516) + ok + ok)
    head = b"\x0f" + b"LKXBSAMPLE0000001\0abcdefgh"
    return [head + SEP + chip, b"\x00" + b"LKXBSAMPLE0000001\0" + SEP + chip[:200],
            b"\x07" + b"x" * 40 + b"\0" + b"p" * 70 + SEP + b"\xff" * 64]


def uds_if_seeds():
    """Requests of the DCM: byte 0 the byte order (bit 0 big-endian), then
    each request as a two-byte length (low byte first) and its bytes."""
    def reqs(big, *rs):
        return bytes([1 if big else 0]) + b"".join(struct.pack("<H", len(r)) + r for r in rs)

    def did(big, n):
        return struct.pack(">H" if big else "<H", n)

    seeds = []
    for big in (True, False):
        seeds.append(reqs(big, b"\x22" + did(big, 0xF190), b"\x3e\x00", b"\x3e\x75",
                          b"\x28\x83\x01", b"\x28\x00\x01", b"\x85\x01",
                          b"\x14\xff\xff\xff", b"\x19\x01\x09"))
        seeds.append(reqs(big, b"\x2e" + did(big, 0xF1B1) + b"tsp.example.com:5000",
                          b"\x2e" + did(big, 0xF1B1) + b"1.2.3.4",
                          b"\x22" + did(big, 0xF1B1),
                          b"\x2e" + did(big, 0xF190) + b"LKXBTEST123456789"))
        seeds.append(reqs(big, b"\x2e" + did(big, 0xF1D3) + bytes.fromhex("20300102030405"),
                          b"\x22" + did(big, 0xF1D3), b"\x22" + did(big, 0xF1D1),
                          b"\x2e" + did(big, 0xF199) + bytes.fromhex("20211231"),
                          b"\x22" + did(big, 0xF199)))
        cfg = bytearray(16)
        cfg[15] = 2
        cfg[1] = 1
        seeds.append(reqs(big, b"\x2e" + did(big, 0xF1A0) + bytes(cfg),
                          b"\x22" + did(big, 0xF1A0),
                          b"\x2e" + did(big, 0xF1F0) + b"\x30\x82\x00\x04abcd",
                          b"\x22" + did(big, 0xF1F4),
                          b"\x2e" + did(big, 0xF1C0) + bytes(range(16)),
                          b"\x22" + did(big, 0xF1C0),
                          b"\x2e" + did(big, 0xF200) + b"ABCDEFGH",
                          b"\x22" + did(big, 0xF200), b"\x22" + did(big, 0x1010),
                          b"\x31\x01" + did(big, 0xFF00) + b"\x44",
                          b"\x31\x01" + did(big, 0xFF01)))
        # F0 and an input of the DTCs: supply, network, CAN, ignition and
        # the delayed start switch recording on, then faults, reports, a
        # cycle and clears.
        def inp(kind, v=b""):
            return b"\xf0" + bytes([kind]) + v
        seeds.append(reqs(big, inp(1, b"\x07"), inp(0, b"\x02"), inp(2, b"\x01"), inp(3),
                          inp(5), inp(6, b"\x03\x01"), inp(7, b"\x03"),
                          inp(8, b"\x01\x00\x00"), inp(8, b"\x00\x00\x00"),
                          inp(8, b"\x00\x00\x00"), inp(9, b"\x01"), inp(10, b"\x01"),
                          b"\x19\x02\x09", b"\x19\x0a", b"\x19\x01\xff",
                          inp(11, b"\x00"), inp(11, b"\x01"), b"\x14\x00\x00\x01",
                          b"\x85\x02", b"\x85\x01", inp(1, b"\x08"), inp(0, b"\x03"),
                          b"\x14\xff\xff\xff", b"\x19\x02\x04"))
        # the monitors: recording on, ticks, a DM1 of priority 7, frames,
        # bus-off reports
        seeds.append(reqs(big, inp(1, b"\x07"), inp(0, b"\x02"), inp(2, b"\x01"), inp(5),
                          inp(13, b"\x40\x00"), inp(12, b"\xca\xfe\x00\x00\x07\xff" + b"\x11" * 20),
                          inp(12, b"\x05\xf0\x00\x03\x06\xff"), inp(14, b"\x01"),
                          inp(13, b"\xff\x03"), inp(14, b"\x81"), inp(14, b"\x03"),
                          inp(15, b"\x03\x05\xf0\x18"), b"\x19\x0a"))
    # requests of 4096 bytes, the most one read takes: a key whose DER fills
    # it, one whose length runs past it, a file-only DID, a platform address;
    # CommunicationControl types that get no answer
    full = 4096 - 3
    for big in (True, False):
        seeds.append(reqs(big, b"\x2e" + did(big, 0xF1F0) + b"\x30\x82" +
                          struct.pack(">H", full - 4) + b"\x5a" * (full - 4),
                          b"\x2e" + did(big, 0xF1F0) + b"\x30\x82\xff\xff" + b"\x5a" * (full - 4),
                          b"\x2e" + did(big, 0xF200) + b"\x41" * full,
                          b"\x28\x01\x01", b"\x28\x81", b"\x3e\x80"))
        seeds.append(reqs(big, b"\x2e" + did(big, 0xF1B1) + b"a." * (full // 2) + b"x",
                          b"\x22" + did(big, 0xF1B1) + b"\x00" * full))
    return seeds


def update_archive_seeds():
    """Update archives: good gzip'd and plain tars, and the hostile members
    (links, devices, FIFOs, parent and absolute names, GNU and pax long
    names), built with the package maker of the peers."""
    import io
    import tarfile
    import update_pkg

    def plain(members, fmt=tarfile.GNU_FORMAT):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        return buf.getvalue()
    good = update_pkg.full([("kxb", "kxb.bin", b"box software", None)])
    return [good,
            plain([("update.xml", b"<config/>"), ("sub/a", b"x")]),
            plain([("d" * 120 + "/a", b"x")], tarfile.PAX_FORMAT),
            plain([("d" * 120 + "/../../b", b"x")], tarfile.GNU_FORMAT),
            update_pkg.archive([("../evil", b"e")]),
            update_pkg.archive([("ok", b"o")], [update_pkg.symlink("l", "/etc"),
                                                update_pkg.fifo("f"),
                                                update_pkg.device("d")]),
            good[:len(good) // 2]]


def vyk_diag_script_seeds():
    """Diagnosis scripts of the three protocols, a looping stream, a DTD."""
    def script(proto, actions, ecu=("18DA00FA", "18DAFA00")):
        acts = "".join('<array name="%s"><key name="requst-param">%s</key>%s</array>' % a
                       for a in actions)
        return ('<?xml version="1.0"?><config><key name="ApplicationLayerProtocol">%s</key>'
                '<key name="ExecutionDiagnosticScriptTimeOut">5000</key>'
                '<array name="EMS"><key name="Requst_ID">%s</key><key name="Response_ID">%s'
                '</key></array><array name="actions">%s</array></config>'
                % (proto, ecu[0], ecu[1], acts)).encode()
    return [script("14229", [("action_ReadStream", "0x22F190,0x22F187",
                              '<key name="ActionLoopType">LOOP</key>'
                              '<key name="intervalSection">500</key>'),
                             ("action_ReadDTC", "0x1902FF,0x22F190",
                              '<key name="over_cnt">3</key><key name="TimeOut">100</key>')]),
            script("14230", [("action_ClearDTC", "0x14FFFF", '<key name="order_cnt">2</key>')]),
            script("15031", [("action_ReadData_OBD", "0x010D", "")], ("7DF", "7E8")),
            b'<?xml version="1.0"?><!DOCTYPE config [<!ENTITY a "0x22F190">]><config/>']


def vyk_diagnose_seeds():
    """A script (piece 0) and the runner's steps (piece 1): 0 the diagnosis
    timer, 3 the service's report (0x13 a time-out; a length and the
    response), 4 the report on the runner's loop, 6 the loop timer, 7 the
    tester, 8 ignition, 9 the OTA bus hold, 10 refusals and speeds, 11 the
    script again."""
    scripts = vyk_diag_script_seeds()[:3]
    ok = b"\x00\x03\x04\x62\xf1\x90\x41\x04\x00"
    tmo = b"\x00\x13\x00\x04\x00"
    steps = [ok * 6, tmo * 4 + ok * 4, ok + b"\x07\x01" + ok, ok + b"\x08\x00" + ok,
             ok + b"\x00\x03\x01\x62\x09\x01\x04\x00", ok + b"\x06" + ok,
             b"\x0a\x01" + tmo * 3, b"\x0a\x02" + ok + b"\x00" * 3 + tmo,
             b"\x0b" + ok * 3 + b"\x0b", b"\x0a\x0d" + ok * 2]
    seeds = [sc + SEP + st for sc in scripts for st in steps]
    seeds.append(b"\x07\x01" + SEP)
    # a run interrupted with a request out, the next script, the late report
    late = b"\x00\x07\x01\x07\x00\x0b\x03\x02\x62\x01\x04\x00" + ok
    return seeds + [scripts[0] + SEP + b"\x07\x01", scripts[1] + SEP + b"\x0a\x3d\x0b" + ok,
                    scripts[0] + SEP + late, scripts[2] + SEP + late]


def uds_update_seeds():
    """The update check: flags (bit 0 a description of the input's text,
    bit 1 none, bit 2 asked twice, bit 3 an absolute link), three package
    files (a length and the bytes), then the parts (a count; each a name,
    a file and a sign choice, bit 7 of the sign no "file")."""
    files = b"\x04MCU2\x03KXB\x02XB"

    def parts(*ps):
        return bytes([len(ps)]) + b"".join(bytes(p) for p in ps)
    desc = ('<config><array name="update"><array name="mcu2"><key name="file">mcu2.bin</key>'
            '<key name="sign">%s</key></array></array></config>' % ("0" * 32)).encode()
    return [b"\x00" + files + parts((0, 0, 0)),
            b"\x04" + files + parts((1, 0, 1), (2, 1, 0)),
            b"\x00" + files + parts((0, 0, 0), (2, 1, 2)),
            b"\x00" + files + parts((0, 4, 0)), b"\x08" + files + parts((0, 6, 0)),
            b"\x00" + files + parts((0, 5, 0), (3, 2, 1)), b"\x00" + files + parts((0, 8, 0)),
            b"\x00" + files + parts((0, 11, 0)), b"\x00" + files + parts((0, 10, 4), (0, 7, 5)),
            b"\x00" + files + parts((0, 3, 6), (0, 9, 3), (4, 2, 0x80)),
            b"\x00" + files + parts(), b"\x02" + files, b"\x01" + files + desc,
            b"\x05" + files + b"<config><array name=\"other\"/></config>"]


def http_comfort_seeds():
    """The state last reported (one byte an item, the two temperatures as
    choices: 0 24.0, 3 32.5, 4 32.75...), then steps: 0 an air-conditioner
    request and 2 a light request (type and state + 1), 3 parameters of
    the input's text (0x13 a light), 4 a feedback (item, data,
    temperature), 5 a tick, 7 CAN communication off (odd) or on."""
    def state(on=0, mode=2, level=12, t=0, cycle=1, warm=0, wtemp=6, park=0, ptemp=7, plevel=13):
        b = [on, mode, level, t, cycle, 0, 1, 0, warm, wtemp, park, ptemp, plevel, 0, 0, 1]
        return bytes(b)

    def air(t, s):
        return bytes([0, t + 1, s + 1])
    every = b"".join(air(t, s) for t in range(16) for s in range(4))
    return [state() + every, state(on=1, mode=4, level=1, t=3, cycle=0, warm=1, wtemp=1) + every,
            state() + air(0, 0) + b"\x05" * 6 + air(0, 1) + b"\x04\x00\x01\x00" + air(0, 0),
            state() + bytes([2, 1, 0, 2, 2, 0, 2, 3, 0, 2, 9, 0]),
            state() + b"\x07\x01" + air(0, 0) + bytes([2, 1, 0]) + b"\x07\x00" + air(0, 0),
            state() + b"\x03\x15{\"type\":3,\"state\":1}" + b"\x13\x0a{\"type\":1}",
            state() + b"\x03\x17{\"type\":1e300,\"state\":0}" + b"\x03\x04null",
            state(t=9, ptemp=8) + air(3, 1) + air(11, 0) + b"\x04\x03\x00\xf0\x40\x38\x00\x00\x00\x00\x00\x00" + air(3, 1),
            state() + b"\x00\xff\x7f\xff\xff\xff\x01" + b"\x00\x01\xff\x80\x00\x00\x00"]


def vyk_remote_record_seeds():
    """Steps of the link: 0 a well-formed driving-record query (serial,
    times, count), 0x10 one of the input's body (a length and the bytes),
    2 the record store's answer (a length and the data; bit 7 a long one),
    3 an update result, 4 the platform's answer to it (bits 0-1 the result,
    bit 2 a cut body; the reply serial; a serial)."""
    t1, t2 = bytes.fromhex("240101000000"), bytes.fromhex("240102000000")

    def query(seq=1, n=3):
        return b"\x00" + struct.pack(">H", seq) + t1 + t2 + struct.pack(">H", n)[0:2]

    def raw(body):
        return b"\x10\x00\x07" + bytes([len(body)]) + body

    def answer(data):
        return b"\x02" + bytes([len(data)]) + data
    rec = b"\x00\x07" + bytes(range(40))
    ack = b"\x04\x00\x00\x05" + b"\x00\x00\x00\x09"
    return [query() + answer(rec), query() * 6 + answer(rec) + query(),
            raw(b"\x11" + t1 + t2 + b"\x00\x01") + raw(b"\x10" + t1) + raw(b""),
            answer(b"") + answer(b"\x01") + b"\x02\x81",
            b"\x03\x01" + ack + b"\x03\x00" + b"\x03\x00" + b"\x04\x01\x00\x05\x00\x00\x00\x01",
            b"\x03\x02" + b"\x04\x04\x00\x05\x03\x00\x00\x00\x01" + b"\x03\x02" + ack,
            query(0xFFFF, 0) + b"\x03\x01" + answer(rec) + ack]


def update_desc_seeds():
    """Update descriptions over the target's base directory ("mcu2.bin",
    "sub/kxb.tar", the link "link")."""
    import hashlib
    good = hashlib.md5(b"mcu2 firmware").hexdigest()
    kxb = hashlib.md5(b"kxb software").hexdigest()

    def desc(*parts):
        body = "".join('<array name="%s"><key name="file">%s</key><key name="sign">%s</key>'
                       "</array>" % p for p in parts)
        return ('<?xml version="1.0"?><config><array name="update">%s</array></config>'
                % body).encode()
    return [desc(("MCU2", "mcu2.bin", good.upper()), ("kxb", "sub/kxb.tar", kxb)),
            desc(("mcu2", "../outside", good), ("mcu2", "link", good), ("x", "sub", good)),
            desc(("mcu2", "mcu2.bin", "00" * 16)),
            b'<config><array name="update"><array name="mcu2"><key name="file">mcu2.bin'
            b'</key></array></array></config>']


def ru_package_seeds():
    """MCU2 packages in the bootloader peer's layout: good ones (a driver and a
    two-segment application), a checksum of 5, a truncated one, no files, the
    header alone; then good ones with the bootloader's answers (piece 1: the
    pending type, then one op a step: 0 a fitting answer, 4 a negative one
    with its code, 5 pending, 6 stray bytes, 7 silence; zeros after a fitting
    answer give a seed of 4, a block length of 512 and routine status 0)."""
    import mcu2_boot
    pkg = mcu2_boot.package
    good = pkg([(0x10, 0xFFFF, b"\x01\x02\x03\x04", [(0x1000, b"A" * 40)])])
    two = pkg([(0x01, 0, b"", [(0x100, b"d" * 8)]),
               (0x10, 0, b"\xAA\xBB", [(0x1000, b"x" * 9), (0x2000, b"y" * 3)])])
    blocks = pkg([(0x10, 0xFFFF, b"\x01\x02\x03\x04", [(0x1000, bytes(range(40)))])])
    return [good, two,
            pkg([(0x10, 0xFFFF, b"\x01" * 5, [(0x1000, b"A")])]),
            good[:-1], pkg([]), good[:8],
            good + SEP + b"\x00" * 200,
            two + SEP + b"\x02" + b"\x00" * 300,
            # a silent 27 01 whose late seed answers the retry, the retry's
            # own seed while the key waits, the key refused
            good + SEP + b"\x00" * 5 + b"\x07\x04" + b"\x06\x06\x67\x01\xAA\xBB\xCC\xDD" +
            b"\x00\x00\x11\x22\x33\x44" + b"\x04\x35",
            # pending answers at the erase (a pending time-out of 3 s)
            good + SEP + b"\x0D" + b"\x00" * 12 + b"\x05\x05\x00\x00" + b"\x00" * 100,
            # a block length field of 74 20 00 0A: 8 bytes a block
            blocks + SEP + b"\x00" * 15 + b"\x00\x20\x00\x0A" + b"\x00" * 200,
            # stray bytes while the key waits, the key refused
            good + SEP + b"\x00" * 11 + b"\x06\x03\x67\x01\x02" + b"\x04\x35",
            good + SEP + b"\x00" * 5 + b"\x07\x50"]


def diag_tester_seeds():
    """Piece 0 a tester configuration, piece 1 steps: four pending types,
    then (op, arg[, bytes]) pairs (send, receive, cancel, present, timer)."""
    cfg = conf("remote_diag_config.xml")

    def send(node, data, flags=0):          # op 0; node in the top 3 bits
        return bytes([(node << 5) | (flags << 3), len(data)]) + bytes(data)

    def recv(node, data):                   # op 2; node in arg's top 3 bits
        return bytes([2, (node << 5) | len(data)]) + bytes(data)
    fire = bytes([7, 0])
    steps = [
        bytes([1, 1, 1, 2]) + send(1, [0x22, 0xF1, 0x90]) + recv(1, [0x7F, 0x22, 0x78]) +
        fire + recv(1, [0x62, 0xF1, 0x90, 1]),
        bytes([0, 0, 0, 0]) + send(0, [0x10, 0x03]) + recv(1, [0x50, 0x03]) +
        recv(2, [0x7F, 0x10, 0x11]) + recv(3, [0x7F]) + fire + fire,
        bytes([2, 2, 2, 2]) + bytes([6, 3]) + fire + send(2, [0x3E, 0x00], 2) + bytes([6, 2]) +
        bytes([5, 1]) + recv(1, []),
    ]
    return [cfg + SEP + st for st in steps] + [b"<config/>" + SEP + steps[0]]


def ota_dbus_seeds():
    """Steps of the server's target: a method call (interface, member, args),
    then answers and events."""
    call = lambda iface, member, args: bytes([0, iface, member, len(args)]) + b"".join(args)
    s = lambda t: bytes([2, len(t)]) + t + b"\x00"
    u = lambda v: bytes([1]) + struct.pack(">I", v)
    i = lambda v: bytes([0]) + struct.pack(">i", v)
    au = lambda n: bytes([3, 0, n]) + bytes(range(n))
    ay = lambda n: bytes([3, 1, n, 0]) + bytes(range(n))
    return [
        call(0, 0, []) + call(3, 4, [s(b"IGNITION_ON")]),
        call(4, 8, [u(7), au(12), au(20)]) + bytes([6, 0]) + struct.pack(">i", 0x18DA10F1),
        call(4, 11, [i(0x18DA10F1), i(0), ay(3)]) + bytes([4, 0]) + struct.pack(">i", 2) +
        bytes([3, 1, 2, 3, 1]) + bytes([3, 1, 2, 3, 1]),
        call(5, 14, []) + bytes([5]) + struct.pack(">i", 0) + bytes([2, 0x56, 0xFF, 1]),
        call(5, 16, [u(19), s(b"3")]) + call(5, 16, [u(15), s(b"x")]) + bytes([9]),
        call(2, 5, [s(b"/tmp/none")]) + bytes([7, 2]) + struct.pack(">I", 0x123) + bytes([3, 1, 2, 3, 1]),
        bytes([8, 0]) + struct.pack(">I", 240) * 7,
        # the self-update members on the target's own files (a text whose
        # flag byte has bit 1 names one of them)
        call(6, 20, []) + call(6, 21, [bytes([2, 0, 2 | 1 << 2])]) +
        call(6, 22, [bytes([2, 0, 2 | 1 << 2])]) + call(6, 23, [bytes([2, 0, 2])]) +
        call(6, 24, [bytes([2, 0, 2])]) + call(6, 23, [s(b"/none.tar.gz")]),
        call(6, 23, [bytes([2, 0, 2 | 4 << 2])]) + call(6, 24, [bytes([2, 0, 2 | 4 << 2])]),
    ]


def diag_ota_seeds():
    """Steps of the OTA links' target: a link made (op 0), requests on it
    (op 3), an ECU's answer (op 5), timers (op 7), releases and settings."""
    def link(phys, func=0, resp=0, p2=0):
        i3 = b"\x00" * 12 + (bytes([1]) + struct.pack(">I", p2) if p2 else b"\x00")
        return bytes([0, 7]) + i3 + bytes([3, 1]) + bytes([0] * 8 + [0x55, 1] + [0] * 10) + \
            bytes([func, phys, resp])

    def req(handle, data, func=0, sprs=0):
        return bytes([3, func, handle, sprs * 64, 0, len(data)]) + bytes(data)

    def answer(node, data):
        return bytes([5, node, len(data)]) + bytes(data)

    def param(handle, name, value):
        return bytes([2, handle, name, len(value)]) + value
    fire = bytes([7])
    return [
        link(0) + req(0, [0x22, 0xF1, 0x90]) + answer(1, [0x62, 0xF1, 0x90]) + fire,
        link(1, p2=2000000) + req(1, [0x10, 0x03], func=1) + answer(1, [0x50, 0x03]) + fire + fire,
        link(0) + param(0, 0, b"1500000") + param(0, 1, b"6000000") + bytes([1, 0]) +
        req(0, [0x22]),
        # MCU2's handle and identifiers: nothing of its node may change
        bytes([6, 0]) + req(4, [0x11, 0x01]) + param(4, 0, b"4295000000") + bytes([1, 4]) +
        link(4, resp=2) + link(2, func=2) + param(2, 0, b"4295000000"),
        link(3) + req(3, [0x31, 0x01]) + answer(2, [0x7F, 0x31, 0x78]) + fire + fire + fire,
        # a link on the shared functional node: MCU2 (node 0) answers its
        # functional request too
        link(0, func=2) + req(0, [0x22, 0xF1, 0x90], func=1) + answer(0, [0x62, 0xF1, 0x90]) +
        answer(1, [0x62, 0xF1, 0x90]) + fire,
        # MCU2's identifiers as a link's functional and answer identifiers
        link(0, func=4) + req(0, [0x11, 0x01], func=1) + link(1, resp=3) +
        req(1, [0x36, 0x01]) + link(2, func=6, resp=5) + fire,
        # the box talks to MCU2 (a request of its own, op 0xF0, answered by
        # MCU2, node 0; then its hold, op 0xF1, taken and let go): a client's
        # functional request on the shared node goes out only in between
        link(0, func=2) + bytes([0xF0]) + req(0, [0x36, 0x01, 0x00], func=1) +
        answer(0, [0x76, 0xB0]) + req(0, [0x3E, 0x00], func=1) + bytes([0xF1]) +
        req(0, [0x10, 0x01], func=1) + bytes([0xF1]) + req(0, [0x3E, 0x00], func=1) + fire,
        # the box's DM1 and J1939 transport frames, the end-of-line test's and
        # the MCU2 link's identifiers, zero with the flag, an address channel
        # 1 reports
        link(9) + link(10) + link(11) + link(12) + link(0, func=8) + link(0, resp=7) +
        link(14) + link(0, func=10, resp=10) + bytes([6, 2]) + link(13) + link(0, resp=11),
    ]


def http_request_seeds():
    """fuzz_http_request: a byte that cuts the request, then the request."""
    post = b"POST /rest/login HTTP/1.1\r\nHost: 192.168.48.100\r\nContent-Length: 2\r\n\r\n{}"
    return [b"\x10" + post, b"\x00" + post,
            b"\x05GET / HTTP/1.1\r\n\r\n",
            b"\x07POST /a HTTP/1.1\r\ncontent-length:\r\n 3\r\nX: a\r\n\tb\r\n\r\nabc",
            b"\x01POST /a HTTP/1.1\nContent-Length: 12a\n\n"]


def http_request_limit_seeds():
    """fuzz_http_request at its bounds: the longest request line and header
    line, the whole header section, the longest body, and one byte past each."""
    out = []
    for extra in (0, 1):
        line = b"POST /" + b"u" * 200 + b" HTTP/1.1" + b"?" * (8095 - 215 + extra)
        out.append(b"\x00" + line + b"\r\n\r\n")
        header = b"X: " + b"v" * (8095 - 3 + extra)
        out.append(b"\x00POST /a HTTP/1.1\r\n" + header + b"\r\n\r\n")
        many = b"".join(b"H%d: " % i + b"v" * 1000 + b"\r\n" for i in range(16))
        out.append(b"\x00POST /a HTTP/1.1\r\n" + many + b"X: " + b"v" * (300 + extra * 200) + b"\r\n\r\n")
        n = 16384 + extra
        out.append(b"\x80POST /a HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % n + b"{" * n)
    return out


def http_seed_keys():
    """The cipher and the keys of the phone-app targets' configuration."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    def cbc(key, iv, data):
        p = padding.PKCS7(128).padder()
        e = Cipher(algorithms.AES(bytes.fromhex(key)), modes.CBC(bytes.fromhex(iv))).encryptor()
        return (e.update(p.update(data) + p.finalize()) + e.finalize()).hex()

    root = ("000102030405060708090a0b0c0d0e0f", "101112131415161718191a1b1c1d1e1f")
    sess = ("202122232425262728292a2b2c2d2e2f", "303132333435363738393a3b3c3d3e3f")
    return cbc, root, sess


def http_conn_seeds():
    """fuzz_http_conn: steps of an op byte (low 3 bits: 0 open, 1 raw bytes,
    2 a whole request, 3 half-close, 4 close, 5 read, 6 the head unit's
    answer, 7 an OTA call) and a slot byte, then the op's own bytes."""
    cbc, root, _ = http_seed_keys()

    def le16(n):
        return bytes([n & 0xFF, n >> 8])

    def open_(k):
        return bytes([0, k])

    def request(k, path, body, encrypted=False, get=False, half=False, cuts=()):
        kind = (1 if encrypted else 0) | (2 if get else 0) | (4 if half else 0)
        return bytes([2, k, path, kind]) + le16(len(body)) + body + bytes([len(cuts)]) + bytes(cuts)

    def read(k):
        return bytes([5, k])

    def call(api, index, text=b""):
        return bytes([7, api - 1, index, 0, len(text)]) + text

    app = ('{"uid":9,"EncryptMode":1,"VINC":"%s"}' % cbc(*root, b"LKXB0TEST12345678")).encode()
    volume = b'{"type":1,"state":2}'
    ota = b'{"ScreenNum":"0","ControlButton":0}'
    return [
        open_(0) + request(0, 0, app, cuts=(0x30, 0x80)) + read(0),
        open_(1) + request(1, 5, volume, encrypted=True) + bytes([6, 0, 0, 0]) + read(1),
        open_(1) + request(1, 5, volume, encrypted=True, half=True) + bytes([6, 0, 0, 1]) + read(1),
        open_(2) + request(2, 2, b"", encrypted=True, get=True) + read(2) + open_(3) +
        request(3, 13, b"{}") + bytes([4, 3]),
        call(7, 0) + call(7, 19, b"3") + open_(2) + request(2, 12, ota, encrypted=True) +
        b"".join(open_(k) for k in range(3, 20)) + call(13, 0) + read(2),
        b"".join(open_(k) + bytes([1, k, 5, 0]) + b"POST " for k in range(20)) + bytes([3, 4, 5, 4]),
        open_(0) + request(0, 1, b"{" * 16384, cuts=(1, 200, 255)) + read(0),
        open_(0) + bytes([1, 0]) + le16(9000) + b"POST /rest/login HTTP/1.1\r\nX: " + b"v" * 8967 + read(0),
        open_(4) + request(4, 12, b'{"ScreenNum":"0","ControlButton":1e300}', encrypted=True) + read(4),
    ]


def brix_frames_seeds():
    """fuzz_brix_frames: a byte that picks the read size, then head-unit bytes."""
    def frame(cmd, body, cksum=None):
        c = bytes([0, 0, 0, 0, 0, 0, cmd]) + bytes(body)
        c = bytes([sum(c[3:]) & 0xFF if cksum is None else cksum]) + c[1:]
        esc = c.replace(b"\x7d", b"\x7d\x01").replace(b"\x7e", b"\x7d\x02")
        return b"\x7e" + esc + b"\x7e"
    probe = frame(2, [])
    ctrl = frame(98, [1, 0, 1, 0])
    return [b"\x03" + probe + ctrl, b"\x00\x7e" + ctrl, b"\x07junk" + frame(98, [0x7e, 0x7d]),
            b"\x01" + frame(99, [4, 0, 0, 2, 0], cksum=0x33) + frame(112, [8]),
            b"\x3f\x7e" + b"A" * 5000 + ctrl]


def brix_link_seeds():
    """fuzz_brix_link: calls (below 0x30: API, index, value, text length,
    text), near controls (0x30-0x3F: operation, type, state), head-unit
    frames (0x40-0xBF: command by the low 3 bits, body length, body), raw
    bytes (0xC0-0xEF) and lost links (0xF0 up)."""
    version = bytes([0x00, 0, 0, 0]) + bytes([0x41, 2, ord("V"), ord("1")])
    display = bytes([0x06, 5, 0, 0]) + bytes([0x44, 4, 0x02, 0x00, 1, 0])
    report = bytes([0x06, 4, 0, 0]) + bytes([0x45, 5, 4, 0, 0, 2, 0]) + bytes([0x0C, 0, 0, 0])
    lost = bytes([0x06, 9, 0, 0, 0xF0])
    # two near controls at once, an answer, a third lost with the link
    near = (bytes([0x30, 0, 0, 1, 0x30, 3, 4, 3]) + bytes([0x43, 1, 1])
            + bytes([0x30, 4, 1, 0, 0xF0]))
    return [version, display, report, lost, bytes([0xC0, 4, 0x7E, 0x7E, 0x7D, 0x01]) + display, near]


def http_auth_seeds():
    """fuzz_http_auth: 0 appAuth, 1 zrAuth, 2 a common request; 3, 4 and 5
    the same with a uid byte and the plaintext the target encrypts; the keys,
    VIN and challenge of the target's configuration."""
    cbc, root, sess = http_seed_keys()
    vinc = cbc(*root, b"LKXB0TEST12345678")
    randc = cbc(*sess, bytes.fromhex("404142434445464748494a4b4c4d4e4f"))
    data = cbc(*sess, b'{"type":1,"state":2}')
    plain = [b"\x03\x07LKXB0TEST12345678", b"\x03\x07LKXB0TEST1234567",
             b"\x04\x07" + bytes.fromhex("404142434445464748494a4b4c4d4e4f"),
             b'\x05\x07{"type":1,"state":2}', b'\x05\x07{"Switch":1}',
             b'\x05\x07{"type":1e300,"state":-1e300}', b"\x05\x07not json"]
    return [b"\x00" + ('{"uid":7,"EncryptMode":1,"VINC":"%s"}' % vinc).encode(),
            b"\x00" + b'{"uid":7,"EncryptMode":1}',
            b"\x01" + ('{"uid":7,"EncryptMode":1,"randC":"%s"}' % randc).encode(),
            b"\x02" + ('{"uid":7,"token":"%s","EncryptMode":1,"data":"%s"}' % ("ab" * 32, data)).encode(),
            b"\x02" + b'{"uid":7,"token":"x","EncryptMode":1}'] + plain


def diagnose_seeds():
    """Steps of the diagnosis service: a request (op 0: how, data, extra
    identifiers, time-out / 40 ms), ECU answers (op 2; op 0x16 a response
    pending), the time-out (op 5), power mode (op 6), a channel (op 7),
    failing sockets (op 8)."""
    def req(data, extra=0, tmo=50, how=0x02):
        return b"\x00" + bytes([how, len(data)]) + data + bytes([extra, tmo])

    def ans(data, pick=0):
        return b"\x02" + bytes([pick, len(data)]) + data

    def pending(sid=0x22, pick=0):
        return bytes([0x16, pick, sid])
    rd = bytes.fromhex("22f190")
    return [req(rd) + ans(bytes.fromhex("62f19041424344")),
            req(rd) + pending() + pending() + ans(bytes.fromhex("62f190")),
            req(bytes.fromhex("1902ff"), extra=2) + ans(b"\x59\x02", 0) + ans(b"\x59\x02", 1)
            + pending(0x19, 2) + ans(b"\x59\x02\xff", 2),
            req(rd) + b"\x05" + req(rd) + ans(b"\x7f\x22\x31"),
            req(rd, tmo=0, how=0x00) + ans(b"\x62"),
            b"\x06\x00" + req(rd) + b"\x06\x01" + req(rd) + ans(b"\x62"),
            b"\x07\x0e" + req(rd) + b"\x07\x02" + req(rd) + ans(b"\x62"),
            b"\x08\x02" + req(rd) + b"\x08\x08" + req(rd) + ans(b"\x62") + b"\x05",
            req(rd, extra=23) + ans(b"\x62") + b"\x05",
            req(b"", how=0x02) + req(rd, how=0x22) + req(rd, how=0x0e),
            b"\x00\xc2\xff\x00\x10" + ans(b"\x62")]


def main():
    corpus("jt808_frames", jt808_seeds())
    corpus("body_ciphers", cipher_seeds())
    corpus("xml", xml_seeds())
    corpus("config_manager", config_manager_seeds())
    corpus("octstr", octstr_seeds())
    corpus("data_store", data_store_seeds())
    corpus("can_trace_tmp", trace_seeds())
    corpus("inspector", inspector_seeds())
    corpus("vyk_pto_req", request_seeds())
    corpus("vyk_remote_transfer", transfer_seeds())
    corpus("wlan_apcmd", wlan_apcmd_seeds())
    corpus("uds_if", uds_if_seeds())
    corpus("update_desc", update_desc_seeds())
    corpus("update_archive", update_archive_seeds())
    corpus("vyk_diag_script", vyk_diag_script_seeds())
    corpus("diag_tester", diag_tester_seeds())
    corpus("ru_package", ru_package_seeds())
    corpus("ota_dbus", ota_dbus_seeds())
    corpus("diag_ota", diag_ota_seeds())
    corpus("http_request", http_request_seeds() + http_request_limit_seeds())
    corpus("http_conn", http_conn_seeds())
    corpus("http_auth", http_auth_seeds())
    corpus("brix_frames", brix_frames_seeds())
    corpus("brix_link", brix_link_seeds())
    corpus("diagnose", diagnose_seeds())
    corpus("vyk_diagnose", vyk_diagnose_seeds())
    corpus("uds_update", uds_update_seeds())
    corpus("http_comfort", http_comfort_seeds())
    corpus("vyk_remote_record", vyk_remote_record_seeds())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A CAN peer for the CAN layer's box tests, driven line by line on stdin.

Each request is one line "OP key=value ..."; each answer one line, "ok
key=value ...", "none" (nothing arrived in time) or "error TEXT". Numbers
may be decimal or 0x-hex; data is hex. Raw frames go through python-can
(socketcan), ISO-TP and J1939 through the kernel's own sockets, so that what
the box sends is checked by the real stack.

  raw_open if=can0 [err=1]           -> ok h=N   (receives every frame)
  raw_send h=N id=.. [ext=1] [rtr=1] [err=1] [dlc=..] data=..
  raw_recv h=N [timeout=S]           -> ok id=.. ext= rtr= err= dlc= data= ts= | none
  raw_drain h=N [timeout=S]          -> ok n=K frames=id:dlc:data,...  (until quiet)
  raw_flood h=N id=.. count=K        -> ok sent=K
  isotp_open if=.. rx=.. tx=.. [txpad=0xNN] [bs=..] [stmin=..]   -> ok h=N
  isotp_send h=N data=..             -> ok n=LEN
  isotp_recv h=N [timeout=S]         -> ok n=LEN data=.. | none | error ...
  j1939_open if=.. [name=..] [pgn=..] addr=..   -> ok h=N
  j1939_send h=N pgn=.. addr=.. [prio=..] data=..  -> ok n=LEN
  j1939_recv h=N [timeout=S]         -> ok n= src= pgn= dst= prio= data= | none
  close h=N
"""
import os
import select
import socket
import struct
import sys

import can

SOL_CAN_ISOTP = 106
CAN_ISOTP_OPTS = 1
CAN_ISOTP_RECV_FC = 2
CAN_ISOTP_TX_PADDING = 0x004
SOL_CAN_J1939 = 107
SO_J1939_FILTER = 1
SO_J1939_SEND_PRIO = 3
SCM_J1939_DEST_ADDR = 1
SCM_J1939_DEST_NAME = 2
SCM_J1939_PRIO = 3
J1939_NO_PGN = 0x40000
J1939_NO_ADDR = 0xFF
CAN_ERR_FLAG = 0x20000000

handles = {}
next_handle = [1]


def num(v):
    return int(v, 0)


def add(obj):
    h = next_handle[0]
    next_handle[0] += 1
    handles[h] = obj
    return h


def frame_text(m):
    # ts: the kernel's receive stamp, seconds
    return "id=0x%x ext=%d rtr=%d err=%d dlc=%d data=%s ts=%.6f" % (
        m.arbitration_id, int(m.is_extended_id), int(m.is_remote_frame),
        int(m.is_error_frame), m.dlc, bytes(m.data).hex(), m.timestamp)


def op_raw_open(a):
    bus = can.Bus(interface="socketcan", channel=a["if"], receive_own_messages=False)
    if a.get("err", "1") == "0":
        bus.socket.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_ERR_FILTER, struct.pack("=I", 0))
    return "ok h=%d" % add(bus)


def op_raw_send(a):
    bus = handles[num(a["h"])]
    data = bytes.fromhex(a.get("data", ""))
    err = a.get("err", "0") == "1"
    if err:
        # python-can builds the error flag into the identifier for us
        frame = struct.pack("=IB3x8s", CAN_ERR_FLAG | num(a["id"]), len(data), data.ljust(8, b"\0"))
        bus.socket.send(frame)
        return "ok"
    msg = can.Message(arbitration_id=num(a["id"]), is_extended_id=a.get("ext", "0") == "1",
                      is_remote_frame=a.get("rtr", "0") == "1", data=data,
                      dlc=num(a["dlc"]) if "dlc" in a else len(data))
    bus.send(msg, timeout=5)
    return "ok"


def op_raw_recv(a):
    bus = handles[num(a["h"])]
    m = bus.recv(float(a.get("timeout", "5")))
    return "none" if m is None else "ok " + frame_text(m)


def op_raw_drain(a):
    bus = handles[num(a["h"])]
    t = float(a.get("timeout", "1"))
    out = []
    while True:
        m = bus.recv(t)
        if m is None:
            break
        out.append("%x:%d:%s" % (m.arbitration_id | (CAN_ERR_FLAG if m.is_error_frame else 0),
                                 m.dlc, bytes(m.data).hex()))
    return "ok n=%d frames=%s" % (len(out), ",".join(out))


def op_raw_flood(a):
    bus = handles[num(a["h"])]
    ident = num(a["id"])
    count = num(a["count"])
    sent = 0
    for i in range(count):
        msg = can.Message(arbitration_id=ident, is_extended_id=False,
                          data=struct.pack(">I", i) + b"\xee" * 4)
        while True:
            try:
                bus.send(msg, timeout=5)
                break
            except can.CanOperationError:
                select.select([], [], [], 0.001)  # the interface queue is full
        sent += 1
    return "ok sent=%d" % sent


def op_isotp_open(a):
    s = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
    if "txpad" in a:
        s.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_OPTS,
                     struct.pack("=IIBBBB", CAN_ISOTP_TX_PADDING, 0, 0, num(a["txpad"]), 0, 0))
    s.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC,
                 struct.pack("=BBB", num(a.get("bs", "0")), num(a.get("stmin", "0")), 0))
    s.bind((a["if"], num(a["rx"]), num(a["tx"])))
    return "ok h=%d" % add(s)


def op_isotp_send(a):
    s = handles[num(a["h"])]
    data = bytes.fromhex(a["data"])
    return "ok n=%d" % s.send(data)


def op_isotp_recv(a):
    s = handles[num(a["h"])]
    r, _, _ = select.select([s], [], [], float(a.get("timeout", "5")))
    if not r:
        return "none"
    try:
        data = s.recv(8300)
    except OSError as e:
        return "error %s" % e.strerror.replace(" ", "_")
    return "ok n=%d data=%s" % (len(data), data.hex())


def op_j1939_open(a):
    s = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
    s.bind((a["if"], num(a.get("name", "0")), num(a.get("pgn", hex(J1939_NO_PGN))),
            num(a["addr"])))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return "ok h=%d" % add(s)


def op_j1939_send(a):
    s = handles[num(a["h"])]
    if "prio" in a:
        s.setsockopt(SOL_CAN_J1939, SO_J1939_SEND_PRIO, num(a["prio"]))
    data = bytes.fromhex(a["data"])
    ifname = s.getsockname()[0]
    n = s.sendto(data, (ifname, 0, num(a["pgn"]), num(a["addr"])))
    return "ok n=%d" % n


def op_j1939_recv(a):
    s = handles[num(a["h"])]
    r, _, _ = select.select([s], [], [], float(a.get("timeout", "5")))
    if not r:
        return "none"
    data, anc, _, addr = s.recvmsg(2048, 256)
    dst, prio = J1939_NO_ADDR, -1
    for level, kind, value in anc:
        if level == SOL_CAN_J1939 and kind == SCM_J1939_DEST_ADDR:
            dst = value[0]
        elif level == SOL_CAN_J1939 and kind == SCM_J1939_PRIO:
            prio = value[0]
    return "ok n=%d src=0x%x pgn=0x%x dst=0x%x prio=%d data=%s" % (
        len(data), addr[3], addr[2], dst, prio, data.hex())


def op_close(a):
    obj = handles.pop(num(a["h"]))
    if isinstance(obj, can.BusABC):
        obj.shutdown()
    else:
        obj.close()
    return "ok"


OPS = {name[3:]: fn for name, fn in globals().items() if name.startswith("op_")}


def main():
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        args = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        fn = OPS.get(words[0])
        try:
            answer = fn(args) if fn else "error unknown_op"
        except Exception as e:  # the test reads the reason
            answer = "error %s" % str(e).replace("\n", " ")
        print(answer, flush=True)


if __name__ == "__main__":
    if not os.path.exists("/run/testbox"):
        sys.exit("not in the test box: refusing to run")
    main()

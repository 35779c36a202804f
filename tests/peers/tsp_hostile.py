#!/usr/bin/python3
"""What a hostile telematics platform (tsp_peer.Platform with its faults:
read_pace and a small rcvbuf for a slow reader, stop_reading, withhold,
replies) reads of the box's transfers and sends it, written from the message
formats and sharing nothing with the box's code:

  split_sends(frames)   the box's split messages among frames, grouped by
                        their first serial (serial less piece number plus
                        one), first sends and copies sent again apart
  whole_sends(frames)   the split messages of which every piece came as a
                        first send (bit 14 clear), in order of their first piece
  failure(serial)       the body of a script's failure answer 0x0FB5
  script_piece(...)     a 0x8FB5 message of any header the platform can make
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jt808  # noqa: E402
import tsp_peer  # noqa: E402

ID_DIAG = tsp_peer.ID_DIAG
ID_DIAG_UP = tsp_peer.ID_DIAG_UP


def first_serial(m):
    """The serial of the first piece of the split message m belongs to."""
    return (m.seq - m.num + 1) & 0xFFFF


def split_sends(frames):
    """{first serial: {"total": n, "new": {num: [frames]}, "again": {num:
    [frames]}}} of the split frames among frames: "new" the first sends (bit
    14 clear), "again" the copies sent again with bit 14."""
    out = {}
    for f in frames:
        m = f.msg
        if not m.multi:
            continue
        s = out.setdefault(first_serial(m), {"total": m.total, "new": {}, "again": {},
                                             "first": f.time})
        (s["again"] if m.resend else s["new"]).setdefault(m.num, []).append(f)
    return out


def whole_sends(frames):
    """[(first serial, total, body)] of the split messages whose every piece
    came as a first send, in the order of their first pieces."""
    out = []
    for seq, s in sorted(split_sends(frames).items(), key=lambda kv: kv[1]["first"]):
        if sorted(s["new"]) == list(range(1, s["total"] + 1)):
            body = b"".join(s["new"][n][0].msg.body for n in range(1, s["total"] + 1))
            out.append((seq, s["total"], body))
    return out


def failure(serial):
    """A script's failure answer 0x0FB5: the script's serial and result 1."""
    return struct.pack(">HB", serial, 1)


def script_piece(body, num=0, total=0, multi=None):
    """A 0x8FB5 piece (num 0 and total 0: a single script); multi chooses the
    sub-packet bit on its own when given."""
    if multi is None:
        multi = 1 if (num or total) else 0
    return jt808.Msg(id=ID_DIAG, body=body, multi=multi, total=total, num=num)


def answers(frames, serial, mid):
    """The results of the box's general responses to (serial, mid) among frames."""
    out = []
    for f in frames:
        b = f.msg.body
        if f.id == tsp_peer.ID_RESP and len(b) == 5:
            s, i, r = tsp_peer.decode_usual(b)
            if (s, i) == (serial, mid):
                out.append(r)
    return out

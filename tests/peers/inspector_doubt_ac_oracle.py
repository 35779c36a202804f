"""The accident-doubt ring and record and the air-conditioner state of the
inspector, for inspector_oracle.py: the ring of the last 100 samples (speed
and status byte, one every 200 ms while moving, newest first in the 241-byte
record made at each stop) and the fifteen air-conditioner items with their
extended events, their state posts and the last-state answers to the phone
app's requests and the executor's time-outs. Written from the record layout
and the items' rules, sharing no code with the program.

What they give: the record as "doubt <ms> <fields>" as inspector_bodies.py
decodes it, the state post as "ev <ms> AC item=.. id=.. data=..
value=..", the extended events through m.ext.
"""
import inspector_bodies
from inspector_detectors_oracle import DEFAULT, Det, to_uint

# ------------------------------------------------------------ accident doubt

DOUBT_PARAMS = ["speed", "low_beam_head_light", "high_beam_head_light", "right_turn_light",
                "left_turn_light"]
SAMPLES = 100
NO_FIX = 4294967295.0


def bcd_bytes(t):
    import time
    tm = time.gmtime(t)
    v = [tm.tm_year % 100, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec]
    return bytes((x // 10) << 4 | x % 10 for x in v)


def coord(deg):
    """Degrees in units of 0.0001 minute as a signed 32-bit number."""
    if deg == NO_FIX:
        return 0xFFFFFFFF
    v = deg * 600000.0
    if v != v:
        return 0
    v = max(-2147483648.0, min(2147483647.0, v))
    return int(v) & 0xFFFFFFFF


class AccidentDoubt(Det):
    def __init__(self):
        super().__init__()
        self.ring = [(0, 0)] * SAMPLES
        self.newest = -1
        self.speed = 0
        self.lamps = {n: 0 for n in DOUBT_PARAMS[1:]}

    def calc(self, m, param, st, v, orig, tv):
        if param == "speed":
            self.speed = (orig & 0xFF) if st == DEFAULT else to_uint(v, 8)
        elif st == 0:
            # a lamp: normal samples only, lit when not zero
            self.lamps[param] = 1 if v == v and v != 0 else 0

    def status(self, m):
        return ((0x80 if m.brake & 1 else 0) |
                (0x40 if self.lamps["left_turn_light"] else 0) |
                (0x20 if self.lamps["right_turn_light"] else 0) |
                (0x10 if self.lamps["high_beam_head_light"] else 0) |
                (0x08 if self.lamps["low_beam_head_light"] else 0))

    def tick(self, m):
        if m.stop:
            if self.valid or self.newest < 0:
                return
            f = inspector_bodies.decode_accident_doubt(self.record(m))
            m.out("doubt %d " % m.now + " ".join("%s=%s" % kv for kv in f.items()))
            self.ring = [(0, 0)] * SAMPLES
            self.valid = 1
            self.newest = -1
            return
        self.valid = 0
        # written downwards: 99, 98, ... 0, 99
        self.newest = SAMPLES - 1 if self.newest <= 0 else self.newest - 1
        self.ring[self.newest] = (self.speed, self.status(m))

    def record(self, m):
        b = bytearray(b"\x55\x7a\x10" + (234).to_bytes(2, "big") + b"\x00")
        b += bcd_bytes(m.wall())
        b += bytes(18)
        for k in range(SAMPLES):
            b += bytes(self.ring[(self.newest + k) % SAMPLES])
        b += coord(m.lon).to_bytes(4, "big") + coord(m.lat).to_bytes(4, "big")
        b += to_uint(m.alt, 16).to_bytes(2, "big")
        x = 0
        for c in b:
            x ^= c
        return bytes(b) + bytes([x])


# ------------------------------------------------------------ air conditioner

AC_ON_OFF, AC_MODE, AC_LEVEL, AC_TEMP, AC_CYCLE, AC_COMPRESSOR, AC_AUTO, DEFROST, WARM_ON_OFF, \
    WARM_TEMP, PARK_ON_OFF, PARK_TEMP, PARK_LEVEL, ASK_TEMP, PARK_AUTO, VENTILATION = range(16)
MODE_ID, DEFROST_ID = 0xB007, 0xB0A7
RAW, TEMP, CAB = "raw", "temp", "cab"
# parameter: kind, raw limit, (extended event, bit), item, command identifier
ITEMS = [
    ("ac_status", RAW, 2, (1, 21), AC_ON_OFF, 0xB006),
    ("ac_mode_status", RAW, 5, (1, 22), AC_MODE, MODE_ID),
    ("ac_auto_mode_status", RAW, 2, (1, 27), AC_AUTO, 0xB0A6),
    ("ac_blow_rate", RAW, 14, (1, 23), AC_LEVEL, 0xB008),
    ("ac_AC_mode_status", RAW, 2, (1, 26), AC_COMPRESSOR, 0xB0A5),
    ("ac_circle_mode_status", RAW, 2, (1, 25), AC_CYCLE, 0xB0A0),
    ("warm_air_blower_status", RAW, 2, (1, 28), WARM_ON_OFF, 0xB0A8),
    ("warm_air_temp", RAW, 8, (1, 29), WARM_TEMP, 0xB0A9),
    ("park_ac_status", RAW, 2, (1, 30), PARK_ON_OFF, 0xB0AA),
    ("park_ac_blow_rate", RAW, 14, (2, 0), PARK_LEVEL, 0xB0AC),
    ("ac_temp", TEMP, None, (1, 24), AC_TEMP, 0xB009),
    ("park_ac_temp", TEMP, None, (1, 31), PARK_TEMP, 0xB0AB),
    ("cab_temp", CAB, None, (2, 1), None, None),
    ("ac_ventilation_status", RAW, 2, (2, 7), VENTILATION, 0xB0AE),
    ("park_ac_auto_status", RAW, 2, (2, 6), PARK_AUTO, 0xB0AD),
]
AC_PARAMS = [i[0] for i in ITEMS]
BY_PARAM = {i[0]: i for i in ITEMS}


class AirConditioner(Det):
    def __init__(self):
        super().__init__()
        # nothing reported yet: zero until the first ignition on
        self.stored = {p: 0 for p in AC_PARAMS}
        self.temp = {"ac_temp": 0.0, "park_ac_temp": 0.0}
        self.former_mode = MODE_ID

    def ig(self, m, val):
        if val:
            self.stored = {p: 0xFF for p in AC_PARAMS}

    def report(self, m, item, data):
        which, bit = item[3]
        m.ext(bit, bytes([data]), which)

    def info(self, m, item, ident, data, value):
        m.out("ev %d AC item=%d id=%d data=%d value=%s" % (m.now, item[4], ident, data,
                                                         "%.17g" % value))

    def calc(self, m, param, st, v, orig, tv):
        if st != 0:
            return
        item = BY_PARAM[param]
        kind = item[1]
        if kind == RAW:
            if orig >= item[2] or orig == self.stored[param]:
                return
            self.stored[param] = orig & 0xFF
            data, value = orig & 0xFF, float(orig)
        elif kind == TEMP:
            if not (17.0 <= v <= 33.0) or (orig & 0xFFFF) == self.stored[param]:
                return
            self.stored[param] = orig & 0xFFFF
            self.temp[param] = v
            data, value = to_uint((v - 17.0) * 2.0, 8), v
        else:
            if not (-40.0 <= v <= 210.0) or (orig & 0xFF) == self.stored[param]:
                return
            self.stored[param] = orig & 0xFF
            data, value = to_uint(v + 40.0, 8), v
        self.report(m, item, data)
        if item[4] is None:
            return
        ident = item[5]
        if item[4] == AC_MODE:
            # the report after a defrost one says "defrost off" under the
            # defrost identifier; later ones return to the mode identifier
            if data == 4 or self.former_mode == DEFROST_ID:
                ident = DEFROST_ID
            self.former_mode = DEFROST_ID if data == 4 else MODE_ID
        self.info(m, item, ident, data, value)

    def again(self, m, item):
        """An item reported again with its stored state."""
        if item[1] == TEMP:
            value = self.temp[item[0]]
            data = to_uint((value - 17.0) * 2.0, 8)
        else:
            data = self.stored[item[0]] & 0xFF
            value = float(data)
        ident = item[5]
        if item[4] == AC_MODE and data == 4:
            ident = DEFROST_ID
        self.report(m, item, data)
        self.info(m, item, ident, data, value)

    def sdcv(self, m, kind):
        kind = AC_MODE if kind == DEFROST else kind
        for item in ITEMS:
            if item[4] is not None and item[4] == kind and kind != ASK_TEMP:
                self.again(m, item)
                return

    def timeout(self, m, ident):
        ident = MODE_ID if ident == DEFROST_ID else ident
        for item in ITEMS:
            if item[5] is not None and item[5] == ident:
                self.again(m, item)
                return


ROWS = {"AccidentDoubt": (DOUBT_PARAMS, lambda m: AccidentDoubt()),
        "AirConditionerState": (AC_PARAMS, lambda m: AirConditioner())}

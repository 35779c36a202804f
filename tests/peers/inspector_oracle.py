#!/usr/bin/python3
"""Oracle of the driving-behaviour inspector: reads a timeline (the format of
tests/telematics/inspector_fixture.h) and prints what the inspector must
send, in the decoded form of inspector_bodies.py: "up <ms> <id> fields",
"ev <ms> <EVENT> fields" and "state <ms> fields" lines.

Its own model of the proc: the Monitor detector, the driving-event and
vehicle-state detectors (inspector_detectors_oracle.py), the start and stop
of the position period, the report triggers, the units of every value, tire
staleness, fuel, distances, event 17 and the DM1 records of at most 39
faults. Written from the message layouts, sharing no code with the program.
"""
import math
import os
import sys
import time
import xml.etree.ElementTree as ET

import inspector_detectors_oracle as detectors
import inspector_doubt_ac_oracle as doubt_ac
import inspector_fatigue_oracle as fatigue
import inspector_statistics_oracle as statistics

CLOCK_SET = 1441036800
UNKNOWN = 4294967295.0
DEFAULT = 2
NORMAL = 0
INT_MAX = 2 ** 31 - 1
MONITOR_PARAMS = ["speed", "distance", "fuelrate", "engine_speed", "brake", "er_retarder",
                  "xr_retarder", "dr_retarder", "coolant_temperature",
                  "engine_intake_manifold_pressure", "engine_intake_manifold_temp",
                  "engine_oil_pressure", "tire_num", "tire_temp", "tire_pressure",
                  "extended_tire_pressure_support", "tire_num_extended",
                  "tire_pressure_extended_range", "instantaneous_fuel_economy",
                  "catalyst_tank_level", "fuel_level"]


def to_uint(v, bits):
    if v != v or v <= 0:
        return 0
    x = 2 ** 64 - 1 if v >= 2.0 ** 64 else int(v)
    return x & ((1 << bits) - 1)


def ebit(n):
    n &= 0xFF
    return 1 << n if n < 32 else 0


def g17(x):
    return "%.17g" % x


def level_count(v):
    """0.4 % per count, to the nearest whole count (halves away from 0)."""
    x = v / 0.4
    if not math.isfinite(x):
        return x
    return math.copysign(math.floor(abs(x) + 0.5), x)


c_int = detectors.c_int


keys_of = detectors.keys_of


def bcd(t):
    tm = time.gmtime(t)
    return "%02d%02d%02d%02d%02d%02d" % (tm.tm_year % 100, tm.tm_mon, tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec)


def coord(v):
    a = abs(v)
    return 0xFFFFFFFF if a == UNKNOWN else to_uint(a * 1000000.0, 32)


class Monitor:
    def __init__(self):
        self.timeout = 30000
        self.valid = 0
        self.retarder = 0
        self.fuel_rate = 0.0
        self.fr_tv = (0, 0)
        self.count = 0


class Model:
    def __init__(self, inspection, platform, fuel, version, keys=None, platform_text=None):
        """platform: the up_period of a Monitor-only settings file, or None for
        none; platform_text: the whole settings file instead."""
        self.now = 0
        self.wall_at = 1767225600
        self.wall_ms = 0
        self.lines = []
        self.version = version
        self.ign = 0
        self.powermode = 0
        self.nm = 6
        self.lat = self.lon = self.alt = self.course = self.gspeed = 0.0
        self.rssi = self.sats = 0
        self.alert = self.status = 0
        self.gps_st = self.rf_st = self.power_st = 0
        self.loca = 0
        self.acc = self.lat_dir = self.lon_dir = 0
        self.coolant = self.imp = self.imt = self.oil = 0xFF
        self.tires = {255: [255, 0xFFFF, 0xFF, 0xFFFF]}
        self.tire_now = self.tire_ext_now = 0
        self.ext_support = 0
        self.tire_tv = 0
        self.speed_st = self.rpm_st = DEFAULT
        self.fuel = 0.0
        self.cal = 0.0
        self.distance = UNKNOWN
        self.integ = 0.0
        self.speed = 65535.0
        self.rpm = 255.0
        self.pft = 0.0
        self.economy = 65535.0
        self.pbd = self.prd = self.pbrd = 0.0
        self.high_speed = self.high_rpm = 0.0
        self.cat = self.level = 255.0
        self.fr_invalid = 0
        self.bod = self.rod = self.brod = 0.0
        self.brake = 0
        self.dflt = 0
        self.torque = 0
        self.tsd = 0
        self.event_time = 0
        self.es = 0
        self.es_time = 0
        self.es_dist = 0.0
        self.lockcan = 2
        self.mon = None
        self.map = {}
        self.keys = dict(keys or {})
        self.dets = []
        self.stop = 0
        self.db = 0
        self.ignon = self.coolant_ignon = self.coolant_start = 0
        self.preheat = self.first_coolant = 0
        self.timers = {}  # name -> [due, seq, callback]
        self.seq = 0
        self.wire_det = None
        self.stat = None
        self.fat = None
        self.period_fuel = 0.0
        if platform_text is None and platform is not None:
            platform_text = platform_file(platform)
        self.platform_text = platform_text
        root = None
        try:
            root = ET.fromstring(inspection) if inspection is not None else None
        except ET.ParseError:
            root = None
        sec = keys_of(root, ["Monitor"]) if root is not None and root.tag.lower() == "config" \
            else None
        if sec is not None:
            self.mon = Monitor()
            t = c_int(sec["timeout"]) if "timeout" in sec else None
            if t is not None and 0 <= t <= INT_MAX // 1000:
                self.mon.timeout = t * 1000
            for name in MONITOR_PARAMS:
                if name not in sec:
                    break
                self.map.setdefault(sec[name], []).append((None, name))
        if root is not None and root.tag.lower() == "config":
            node = statistics.child_array(root, "Statistics")
            if node is not None:
                d = self.stat = statistics.Statistics(self)
                d.load_tree(node, lambda k: statistics.key_text(node, k), "Lark_conf/")
                self.dets.append(d)
                for name in statistics.PARAMS:
                    if statistics.key_text(node, name) is None:
                        break
                    self.map.setdefault(statistics.key_text(node, name), []).append((d, name))
            for row, params, make in detectors.ROWS:
                params, make = doubt_ac.ROWS.get(row, (params, make))
                sec = keys_of(root, [row])
                if row == "FatigueDriving" and sec is not None:
                    make = lambda m: fatigue.Fatigue()  # noqa: E731
                if make is None or sec is None:
                    continue
                d = make(self)
                if row == "FatigueDriving":
                    self.fat = d
                d.load(detectors.Keys(sec))
                self.dets.append(d)
                for name in params:
                    if name not in sec:
                        break
                    self.map.setdefault(sec[name], []).append((d, name))
        self.reload()
        if fuel is not None and math.isfinite(fuel) and fuel >= 0:
            self.fuel = fuel
        self.cal = self.fuel

    # -------------------------------------------------------------- clocks
    def wall(self):
        return self.wall_at + (self.now - self.wall_ms) // 1000

    def wall_tv(self):
        d = self.now - self.wall_ms
        return (self.wall_at + d // 1000, (d % 1000) * 1000)

    def mono_s(self):
        return to_uint(1000.0 + self.now / 1000.0, 32)

    def loop(self):
        return self.wall_at + (self.now - self.wall_ms) / 1000.0

    def advance(self, ms):
        while True:
            due = [(t[0], t[1], name) for name, t in self.timers.items() if t[0] <= ms]
            if not due:
                break
            when, _, name = min(due)
            self.now = max(self.now, when)
            cb = self.timers.pop(name)[2]
            cb()
        self.now = max(self.now, ms)

    def timer_start(self, name, ms, cb):
        self.seq += 1
        self.timers[name] = [self.now + ms, self.seq, cb]

    def start_pos(self, ms):
        self.timer_start("pos", ms, self.pos_fired)

    def pos_fired(self):
        self.position_period()

    def wire_start(self, det, secs):
        ms = secs * 1000.0
        ms = 0 if not ms > 0 else (INT_MAX if ms >= INT_MAX else int(ms))
        self.timer_start("wire", ms, det.wire_fired)

    def wire_stop(self):
        self.timers.pop("wire", None)

    def key_int(self, k, dflt):
        if k not in self.keys:
            return dflt
        v = c_int(self.keys[k])
        return dflt if v is None else v

    def set_key(self, k, v):
        self.keys[k] = v

    def start_timers(self):
        self.timer_start("tick", 1, self.tick_fired)
        self.start_pos(2)
        self.timer_start("stat", 10, self.stat_fired)

    def tick_fired(self):
        # the detectors' own timers, in the table's order
        for d in self.dets:
            if isinstance(d, doubt_ac.AccidentDoubt) or d is self.fat:
                d.tick(self)
        self.timer_start("tick", 200, self.tick_fired)

    def stat_fired(self):
        d = self.stat
        if d is None or d.timeout == 0:
            return
        d.period(self)
        if self.nm == 1:
            d.valid = 0
            self.timers.pop("sspeed", None)
            self.timers.pop("sap", None)
            return
        self.timer_start("stat", d.timeout, self.stat_fired)
        if "sspeed" not in self.timers:
            self.timer_start("sspeed", 1, d.sample_speed)
        if "sap" not in self.timers:
            self.timer_start("sap", 1, d.sample_ap)

    def bcd_now(self):
        return bcd(self.wall())

    def position_period(self):
        m = self.mon
        if m is None or m.timeout == 0:
            return
        if not m.valid:
            m.valid = 1
        else:
            self.position_report()
        if self.nm == 1:
            m.valid = 0
            return
        self.start_pos(m.timeout)

    def reload(self):
        if self.platform_text is None:
            return
        try:
            root = ET.fromstring(self.platform_text)
        except ET.ParseError:
            return
        if root.tag.lower() != "config":
            return
        pos = keys_of(root, ["Monitor", "position"])
        v = c_int(pos["up_period"]) if pos is not None and "up_period" in pos else None
        if self.mon is not None and v is not None and 0 <= v <= INT_MAX // 1000:
            former = self.mon.timeout
            self.mon.timeout = v * 1000
            if former == 0 and v != 0:
                self.start_pos(1)
        for d in self.dets:
            d.update(self, root)

    # -------------------------------------------------------------- output
    def out(self, text):
        self.lines.append("%s" % text)

    def ev(self, name, **f):
        self.out("ev %d %s %s" % (self.now, name, " ".join("%s=%s" % kv for kv in f.items())))

    def bus_speed(self, scale):
        if self.speed_st == DEFAULT:
            return to_uint(self.speed, 16)
        return to_uint(self.speed * scale, 16)

    def event_record(self, flag, r1, r2, t, data):
        f = [("flag", "%08x" % flag), ("alert", "%08x" % self.alert),
             ("status", "%08x" % self.status), ("lat", coord(self.lat)),
             ("lon", coord(self.lon)), ("alt", to_uint(self.alt, 16)),
             ("speed", self.bus_speed(10.0)), ("course", to_uint(self.course, 16)),
             ("time", bcd(t)), ("r1", "%08x" % r1), ("r2", "%08x" % r2),
             ("data", data.hex() if data else "-")]
        self.out("up %d 0FB1 %s" % (self.now, " ".join("%s=%s" % kv for kv in f)))

    def event(self, n, data=b""):
        if self.event_time:
            t, self.event_time = self.event_time, 0
        else:
            t = self.wall()
        self.event_record(ebit(n), 0, 0, t, data)

    def ext(self, n, data, which):
        b = ebit(n)
        self.event_record(0x80000000, b if which == 1 else 0, b if which == 2 else 0,
                          self.wall(), data)

    def position_report(self):
        alarm = 0
        if self.gps_st == 3:
            alarm |= 1 << 4
        if self.rf_st == 1:
            alarm |= 1 << 5
        elif self.rf_st != 0:
            alarm |= 1 << 6
        if self.power_st:
            alarm |= 1 << 7
        st = 1 << 18 | self.acc | (self.loca & 1) << 1 | self.lat_dir << 2 | self.lon_dir << 3
        self.alert, self.status = alarm, st
        now_s = self.mono_s()
        ent = []
        for t in self.tires.values():
            if self.tire_tv == 0 or now_s < self.tire_tv or now_s - self.tire_tv >= 11:
                t[1], t[2] = 0xFFFF, 0xFF
            elif self.ext_support:
                t[2] = 0xFF
            else:
                t[3] = 0xFFFF
            ent.append("%d/%d/%d/%d" % tuple(t))
        rpm = to_uint(self.rpm, 8) if self.rpm_st == DEFAULT else to_uint(self.rpm / 100.0, 8)
        f = [("alarm", "%08x" % alarm), ("status", "%08x" % st), ("lat", coord(self.lat)),
             ("lon", coord(self.lon)), ("alt", to_uint(self.alt, 16)),
             ("gspeed", to_uint(self.gspeed * 10.0, 16)), ("course", to_uint(self.course, 16)),
             ("time", bcd(self.wall())),
             ("dist", "%08x" % (0xFFFFFFFF if self.distance == UNKNOWN
                                else to_uint(self.distance * 10.0, 32))),
             ("vspeed", self.bus_speed(100.0)), ("rssi", self.rssi & 0xFF),
             ("sats", self.sats & 0xFF), ("rpm", rpm), ("coolant", self.coolant),
             ("imp", self.imp), ("imt", self.imt), ("oil", self.oil),
             ("tires", ",".join(ent) if ent else "-"), ("cat", to_uint(self.cat, 8)),
             ("level", to_uint(self.level, 8)), ("fuel", to_uint(self.fuel * 1000.0, 32)),
             ("economy", to_uint(self.economy, 16))]
        self.out("up %d 0200 %s" % (self.now, " ".join("%s=%s" % kv for kv in f)))

    # -------------------------------------------------------------- monitor
    def calc(self, param, name, st, v, orig, tv):
        m = self.mon
        dflt = st == DEFAULT
        if param in ("speed", "engine_speed"):
            self.ev("SPEED", type=1 if param == "speed" else 0, sta=st,
                    data=g17(float(orig) if dflt else v))
            if param == "speed":
                self.speed_st = st
                if dflt:
                    self.speed = self.high_speed = float(orig)
                    return
                self.speed = v
                if v > self.high_speed:
                    self.high_speed = v
                if math.isfinite(v):
                    self.integ += v / 3.6 * 0.05
            else:
                self.rpm_st = st
                if dflt:
                    self.rpm = self.high_rpm = float(orig)
                    return
                self.rpm = v
                if v > self.high_rpm:
                    self.high_rpm = v
        elif param == "distance":
            if not dflt:
                self.distance = v
        elif param == "fuelrate":
            if dflt:
                m.fr_tv = (0, 0)
                self.fr_invalid = 1
                return
            if not math.isfinite(v):
                return
            if m.fr_tv[0] == 0:
                m.fr_tv, m.fuel_rate = tv, v
                return
            if m.fr_tv[0] + m.fr_tv[1] / 1000000.0 < CLOCK_SET and \
                    tv[0] + tv[1] // 1000000 > CLOCK_SET:
                m.fr_tv = tv
                return
            gas = name == "Fuel Rate Gaseous"
            f, d = (1.0, 1000) if gas else (0.1, 100)
            q = (m.fuel_rate + v) * 0.5 / 3600.0 * f
            self.pft += q
            self.cal += q
            if m.count >= m.timeout // d:
                self.fuel += self.pft
                self.pft = 0.0
                m.count = 1
            else:
                m.count += 1
            m.fr_tv, m.fuel_rate = tv, v
        elif param == "brake":
            if dflt:
                self.bod = self.brod = 0.0
                self.dflt |= 1
                return
            if v != 0:
                if self.bod != 0:
                    return
                self.brake |= 1
                self.bod = self.integ
                if m.retarder and self.brod == 0:
                    self.brod = self.integ
                return
            if self.bod != 0:
                self.pbd += self.integ - self.bod
                self.bod = 0.0
            if self.brod != 0:
                self.pbrd += self.integ - self.brod
                self.brod = 0.0
            self.brake &= ~1
        elif param in ("er_retarder", "xr_retarder", "dr_retarder"):
            bit, dbit = {"er_retarder": (1, 8), "xr_retarder": (2, 16),
                         "dr_retarder": (4, 4)}[param]
            if dflt:
                if m.retarder & bit:
                    self.brod = 0.0
                m.retarder &= ~bit
                if m.retarder == 0:
                    self.brake &= ~2
                self.dflt |= dbit
            elif v < 0:
                if m.retarder == 0:
                    self.rod = self.integ
                m.retarder |= bit
                self.brake |= 2
                if self.brake & 1 and self.brod == 0:
                    self.brod = self.integ
            elif v >= 0 and m.retarder:
                only = m.retarder == bit
                m.retarder &= ~bit
                if only:
                    self.brake &= ~2
                    self.prd += self.integ - self.rod
                    if self.brod != 0:
                        self.pbrd += self.integ - self.brod
                        self.brod = 0.0
            if param == "dr_retarder" and not dflt:
                self.ev("RETARDER", sta=st, data=g17(v))
        elif param in ("coolant_temperature", "engine_intake_manifold_pressure",
                       "engine_intake_manifold_temp", "engine_oil_pressure"):
            conv = {"coolant_temperature": lambda x: x + 40.0,
                    "engine_intake_manifold_pressure": lambda x: x * 0.5,
                    "engine_intake_manifold_temp": lambda x: x + 40.0,
                    "engine_oil_pressure": lambda x: x * 0.25}[param]
            b = to_uint(orig, 8) if dflt else to_uint(conv(v), 8)
            attr = {"coolant_temperature": "coolant", "engine_intake_manifold_pressure": "imp",
                    "engine_intake_manifold_temp": "imt", "engine_oil_pressure": "oil"}[param]
            setattr(self, attr, b)
        elif param in ("tire_num", "tire_num_extended"):
            # negative, not finite or too large: no tire number
            n = int(v) if math.isfinite(v) and 0.0 <= v < 256.0 else 0xFE
            ok = n % 16 < 4 and n // 16 <= 5
            if param == "tire_num":
                if not ok:
                    self.tire_now = 0xFE
                    return
                if self.tire_tv == 0:
                    self.tires.pop(255, None)
                self.tire_tv = self.mono_s()
                self.tire_now = n
            else:
                if not ok:
                    self.tire_ext_now = 0xFE
                    return
                self.tire_ext_now = n
            self.tires.setdefault(n, [n, 0, 0, 0])
        elif param == "tire_temp":
            t = self.tires.get(self.tire_now)
            if t:
                t[1] = to_uint(orig, 16) if dflt else to_uint((v + 273.0) * 32.0, 16)
        elif param == "tire_pressure":
            t = self.tires.get(self.tire_now)
            if t:
                if dflt:
                    t[2] = to_uint(orig, 8)
                else:
                    self.ev("TIRE", sta=st, data=g17(v))
                    t[2] = to_uint(v * 0.25, 8)
        elif param == "tire_pressure_extended_range":
            t = self.tires.get(self.tire_ext_now)
            if t:
                t[3] = to_uint(orig, 16) if dflt else to_uint(v, 16)
        elif param == "extended_tire_pressure_support":
            if st == NORMAL:
                self.ext_support = 1 if v == 1.0 else 0
        elif param == "instantaneous_fuel_economy":
            self.economy = float(orig)
        elif param == "catalyst_tank_level":
            self.cat = float(orig) if dflt else level_count(v)
        elif param == "fuel_level":
            self.level = float(orig) if dflt else level_count(v)
            if name == "Fuel Level 1 Gas":
                self.ev("FUEL_LEV", sta=st, data=g17(v))

    # -------------------------------------------------------------- steps
    def step(self, w):
        c = w[1]
        a = lambda i: w[i] if i < len(w) else "0"
        if c == "sig":
            name = a(2)
            if name.startswith("@"):
                name = name[1:].replace("_", " ")
            tv = (int(a(6)), int(a(7))) if len(w) > 7 else self.wall_tv()
            st, v, orig = int(a(3)), float(a(4)), int(a(5), 0) & 0xFFFFFFFF
            for det, param in self.map.get(name, []):
                if det is None:
                    self.calc(param, name, st, v, orig, tv)
                elif det is self.stat:
                    det.calc(self, param, st, v, orig, tv, name)
                else:
                    det.calc(self, param, st, v, orig, tv)
        elif c == "sw":
            code, val = int(a(2)), int(a(3))
            if code == 0:
                self.sw_ign(val)
            elif code == 3:
                self.ev("GEAR", type=1, sta=0, data=g17(0.0 if val == 1 else 1.0))
                for d in self.dets:
                    if d.npark:
                        d.npark(self, val)
        elif c == "gps":
            st, lat, lon = int(a(2)), float(a(3)), float(a(4))
            south, west = int(lat < 0), int(lon < 0)
            if south != self.lat_dir or west != self.lon_dir or st != self.loca:
                self.lat_dir, self.lon_dir, self.loca = south, west, st
                self.position_report()
            self.lat, self.lon = lat, lon
            self.alt, self.gspeed, self.course = float(a(5)), float(a(6)), float(a(7))
            self.sats = int(a(8))
        elif c == "gpsst":
            self.gps_st, self.rf_st = int(a(2)), int(a(3))
            if self.rf_st != 0:
                self.position_report()
            if self.gps_st == 3:
                self.position_report()
        elif c == "power":
            if int(a(2)) == 1:
                self.power_st = 1
                self.position_report()
            else:
                self.power_st = 0
        elif c == "nm":
            s = int(a(2))
            if s < 1 or s > 5 or s == self.nm:
                return
            self.nm = s
            if s == 1:
                self.timers.pop("tick", None)
            if s != 1 and self.ign == 1:
                self.start_timers()
        elif c == "pm":
            on = int(a(2))
            if on != self.powermode:
                self.powermode = on
                if on and self.ign == 0:
                    self.start_timers()
        elif c == "wall":
            self.wall_at, self.wall_ms = int(a(2)), self.now
        elif c == "engine_start":
            self.es, self.es_time, self.es_dist = 1, int(a(2)), float(a(3))
        elif c == "up_period":
            self.platform_text = platform_file(int(a(2)))
            self.reload()
        elif c == "rep":
            n, dt = int(a(2)), int(a(3))
            for i in range(n):
                if i:
                    self.advance(self.now + dt)
                self.step(w[3:])
        elif c == "key":
            self.keys[a(2)] = a(3)
        elif c == "platform":
            self.platform_text = open(os.path.join(self.here, a(2))).read()
            self.reload()
        elif c == "flags":
            move = cruise = -1
            for d in self.dets:
                if isinstance(d, detectors.MoveStat):
                    move = d.flag
                if isinstance(d, detectors.Cruise):
                    cruise = d.flag
            self.out("flags %d stop=%d db=%d move=%d cruise=%d" % (self.now, self.stop, self.db,
                                                                   move, cruise))
        elif c == "dump":
            self.out("state %d torque=%d tsd=%d integ=%s pbd=%s prd=%s pbrd=%s brake=%d "
                     "dflt=%d fuel=%s cal=%s" % (self.now, self.torque, self.tsd,
                                                 g17(self.integ), g17(self.pbd), g17(self.prd),
                                                 g17(self.pbrd), self.brake, self.dflt,
                                                 g17(self.fuel), g17(self.cal)))
        elif c == "post":
            self.post(w)
        elif c == "driver":
            st, did = int(a(2)), int(a(3), 0) & 0xFFFFFFFF
            if st not in (0, 1):
                return
            if st == 1:
                self.event(2, did.to_bytes(4, "big"))
            else:
                self.event(3)
            if self.wall() <= CLOCK_SET or self.fat is None:
                return
            self.fat.driver(self, st, did)

    def sw_ign(self, val):
        self.ign = val
        if self.mon is not None:
            if val:
                self.acc = 1
            else:
                self.acc = 0
                self.position_report()
        for d in self.dets:
            if d.ig:
                d.ig(self, val)
        if val:
            self.preheat = 0
            self.coolant_ignon = self.coolant_start = -210
            self.ignon = self.wall()
            self.first_coolant = 1
            self.es_time = -100
            if self.nm != 1:
                self.start_timers()
            self.event(0)
            return
        if self.es:
            now, start = self.wall(), self.es_time
            if now > CLOCK_SET:
                now -= self.tsd
            if start > CLOCK_SET:
                start -= self.tsd
            self.es_time = start
            if now > start:
                dur = now - start
                avg = 0
                if self.distance != UNKNOWN and self.es_dist != UNKNOWN:
                    avg = to_uint((self.distance - self.es_dist) * 360000.0 / float(dur), 16)
                d = to_uint(float(dur), 32)
                self.event(17, d.to_bytes(4, "big") + avg.to_bytes(2, "big"))
                self.es_dist = 0.0
        else:
            self.ext(8, b"", 1)
        self.es = 0

    def post(self, w):
        ev = w[2]
        if ev == "DM1":
            sa = int(w[3], 0) & 0xFF
            birth = bytes.fromhex(w[4]) if w[4] != "-" else b""
            gone = bytes.fromhex(w[5]) if w[5] != "-" else b""
            faults = [b"\x00" + birth[4 * k:4 * k + 4] for k in range(len(birth) // 4)]
            faults += [b"\x01" + gone[4 * k:4 * k + 4] for k in range(len(gone) // 4)]
            chunks = [faults[i:i + 39] for i in range(0, len(faults), 39)] or [[]]
            for ch in chunks:
                self.event(19, bytes([1, sa, len(ch)]) + b"".join(ch))
        elif ev == "TIME_SYNC":
            self.tsd += int(w[3])
        elif ev == "REMOTE_CTRL":
            if int(w[3], 0) in (0xB0A1, 0xB0A2):
                self.torque = 1
        elif ev == "SELF_UPDATE":
            st = int(w[3])
            if st not in (0, 1):
                return
            v = self.version or ""
            if len(v) >= 6:
                return
            self.ext(10, bytes([st]) + v.rjust(5, "0").encode(), 2)
        elif ev == "OTA_REPORT":
            self.ext(int(w[3]), bytes([int(w[4]) & 0xFF, int(w[5]) & 0xFF]), 2)
        elif ev == "DCANCTL":
            op = int(w[3]) & 0xFF
            if op != self.lockcan:
                self.lockcan = op
                self.ext(16, bytes([op]), 2)
        elif ev == "MODEM":
            self.rssi = int(w[3])
        elif ev in ("SDCV_REPORT", "TSC_TIMEOUT"):
            for d in self.dets:
                if isinstance(d, doubt_ac.AirConditioner):
                    if ev == "SDCV_REPORT":
                        d.sdcv(self, int(w[3], 0))
                    else:
                        d.timeout(self, int(w[3], 0))
        elif ev == "REMOTE_UPDATE":
            if int(w[3]) == 1:
                self.reload()


def platform_file(up_period):
    return ('<config><array name="Monitor"><array name="position">'
            '<key name="up_period">%d</key></array></array></config>\n' % up_period)


def run(path):
    here = os.path.dirname(os.path.abspath(path))
    sample = os.path.join(here, "..", "..", "..", "conf", "Lark_conf", "inspection.xml")
    inspection = open(sample).read()
    platform, fuel, version = 30, None, None
    keys, platform_text = {}, None
    steps = []
    for line in open(path):
        line = line.split("#", 1)[0]
        w = line.split()
        if not w:
            continue
        if w[0] == "@up_period":
            platform = int(w[1])
        elif w[0] == "@no_platform":
            platform = None
        elif w[0] == "@fuel":
            fuel = float(w[1])
        elif w[0] == "@version":
            version = w[1]
        elif w[0] == "@inspection":
            inspection = open(os.path.join(here, w[1])).read()
        elif w[0] == "@key" and len(w) > 2:
            keys[w[1]] = w[2]
        elif w[0] == "@platform":
            platform_text = open(os.path.join(here, w[1])).read()
        else:
            steps.append(w)
    m = Model(inspection, platform, fuel, version, keys, platform_text)
    m.here = here
    for w in steps:
        if len(w) < 2:
            continue
        m.advance(int(w[0]))
        m.step(w)
    return m.lines


if __name__ == "__main__":
    for line in run(sys.argv[1]):
        print(line)

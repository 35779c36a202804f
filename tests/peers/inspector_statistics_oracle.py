#!/usr/bin/python3
"""The oracle's model of the period statistics (message 0x0FB2): the speed by
engine-speed and accelerator histograms with their sampling timers and
count corrections, the period's fuel, the distances, lamps (counted, timed,
turn commands with their debounce and the hazard rule), horn, washer,
wiper, windows and mirror switches. Used by inspector_oracle.py; prints in
the decoded form of inspector_bodies.py. Written from the message layout
and the rules, sharing no code with the program."""
import math

from inspector_detectors_oracle import CLOCK_SET, Det, c_double, c_int, to_uint
from inspector_detectors_oracle import trunc_int as whole

DEFAULT = 2
NORMAL = 0
INT_MAX = 2 ** 31 - 1
MAX_SEG = 255
MAX_THR = 64

PARAMS = ["speed", "ap", "fuelrate", "engine_speed", "running_light_command",
          "low_beam_light_command", "high_beam_light_command",
          "tractor_front_fog_light_command", "right_turn_light_command",
          "left_turn_light_command", "turn_signal_switch", "backup_light_command",
          "center_stop_light_command", "implement_marker_light_command",
          "rear_fog_light_command", "hazard_light_switch", "rear_work_light_switch",
          "sleep_area_light_switch", "indoor_light_switch", "reverse_gear_switch",
          "brake_switch", "horn_switch", "front_operator_wiper_switch",
          "front_operator_washer_switch", "driver_window_switch",
          "driver_control_passenger_window_switch", "passenger_window_switch",
          "back_mirror_selection_switch", "back_mirror_adjustment_switch"]

COUNTED = [("high_beam_light_command", 4), ("low_beam_light_command", 5),
           ("tractor_front_fog_light_command", 6), ("rear_fog_light_command", 7),
           ("implement_marker_light_command", 8), ("rear_work_light_switch", 10),
           ("running_light_command", 11), ("brake_switch", 13),
           ("sleep_area_light_switch", 14), ("indoor_light_switch", 15)]
TIMED = [("high_beam_light_command", 4), ("low_beam_light_command", 5),
         ("tractor_front_fog_light_command", 6), ("rear_fog_light_command", 7),
         ("implement_marker_light_command", 8), ("rear_work_light_switch", 10),
         ("running_light_command", 11), ("backup_light_command", 9),
         ("center_stop_light_command", 13),
         ("sleep_area_light_switch", 14), ("indoor_light_switch", 15)]
LAMP_PARAMS = {n for n, _ in COUNTED} | {n for n, _ in TIMED} | {"backup_light_command",
                                                                  "reverse_gear_switch"}
WINDOWS = {"driver_window_switch": 13, "driver_control_passenger_window_switch": 17,
           "passenger_window_switch": 21}


def i32(v):
    v &= 0xFFFFFFFF
    return v - 2 ** 32 if v >= 2 ** 31 else v


def seg(d, last):
    if not d > 0:
        return 0
    if d >= last:
        return last
    return int(d)


def u16(v):
    return v & 0xFFFF


class Lamp:
    def __init__(self, num):
        self.num = num
        self.opens = self.closes = 0
        self.dur = 0
        self.fcnt = self.ftv = 0
        self.tv = 0.0
        self.invalid = 0


class Dual:
    def __init__(self):
        self.opens = self.closes = 0
        self.former = 0
        self.tv = 0.0
        self.dur = 0


class Window:
    def __init__(self):
        self.times = [0] * 4
        self.tv = [0.0] * 4
        self.dur = [0] * 4
        self.former = 3


class Wiper:
    def __init__(self):
        self.times = [0] * 6
        self.tv = [0.0] * 6
        self.dur = [0] * 6
        self.former = 0


class Report:
    def __init__(self, rid):
        self.id = rid
        self.times = self.dur = 0
        self.tv = 0.0


class Mirror:
    def __init__(self, mid):
        self.id = mid
        self.opens = self.closes = self.dur = 0
        self.tv = 0.0


def child_array(node, name):
    if node is None:
        return None
    for c in node:
        if c.tag.lower() == "array" and c.get("name") == name:
            return c
    return None


def key_text(node, name):
    if node is None:
        return None
    for c in node:
        if c.tag.lower() == "key" and c.get("name") == name:
            return c.text or ""
    return None


class Statistics(Det):
    def __init__(self, m):
        super().__init__()
        self.m = m
        self.timeout = 30000
        self.ap = [0] * MAX_SEG
        self.cells = {}
        self.e_cal, self.s_cal, self.a_cal = 0, 9, 10
        # each period's count corrections went to the cells it ended in: the
        # speed cell ("e/s") and the accelerator segment, a period each
        self.corrected = []
        self.speed_count, self.ap_count = 300, 600
        self.ap_invalid = 0
        self.speed_sp, self.ap_sp = 100, 50
        self.seg_n, self.seg_thr = 11, 10.0
        self.sp_n, self.sp_thr = 10, 10.0
        self.thr = [0] * MAX_THR
        self.thr_last = 0
        self.lamps = {}
        self.cnt, self.tvt = {}, {}
        self.horn, self.washer = Dual(), Dual()
        self.wiper = Wiper()
        self.windows = {b: Window() for b in WINDOWS.values()}
        self.bm_sel, self.bm_adj = -1, 0
        self.reports = {}
        self.mirrors = {}
        self.turn_former = self.cur_l = self.cur_r = self.danger = 0
        self.end_l = self.end_r = self.start_l = self.start_r = 0
        self.sig_l = self.sig_r = 0
        self.fr_tv = (0, 0)
        self.fuel_rate = 0.0
        self.pft = 0.0
        self.fuel_count = 0
        self.timers_made = False

    # ---------------------------------------------------------- settings
    def read(self, node, period_key, scale):
        n = {}
        t = key_text(node, period_key)
        v = c_int(t) if t is not None else None
        if v is not None and 0 <= v <= INT_MAX // 1000:
            n["timeout"] = v * 1000
        for k in ("speed_sample_period", "ap_sample_period"):
            t = key_text(node, k)
            if t is not None and c_int(t) is not None:
                n[k] = c_int(t)
        fr = child_array(node, "fuelrate_statistic")
        t = key_text(fr, "segment_number")
        if t is not None and c_int(t) is not None:
            n["seg_n"] = c_int(t)
        t = key_text(fr, "segment_thr")
        if t is not None and c_double(t) is not None:
            n["seg_thr"] = c_double(t)
        se = child_array(node, "speed_enginespeed_statistic")
        t = key_text(se, "speed_segment_number")
        if t is not None and c_int(t) is not None:
            n["sp_n"] = c_int(t)
        t = key_text(se, "speed_segment_thr")
        if t is not None and c_double(t) is not None:
            n["sp_thr"] = c_double(t) * scale
        es = child_array(se, "enginespeed")
        if es is not None:
            vals = []
            for c in es:
                if c.tag.lower() != "key" or len(vals) >= MAX_THR:
                    continue
                d = c_double(c.text or "")
                if d is None or not math.isfinite(d):
                    d = 0.0
                r = d * 100.0
                vals.append(INT_MAX if r >= 2147483647.0 else
                            (-2 ** 31 if r <= -2147483648.0 else int(r)))
            n["thr"] = vals
        return n

    def apply(self, n, started):
        if "timeout" in n:
            former = self.timeout
            self.timeout = n["timeout"]
            if started and former == 0 and n["timeout"] != 0:
                self.m.timer_start("stat", 1, self.m.stat_fired)
        if n.get("speed_sample_period", 0) > 0:
            self.speed_sp = n["speed_sample_period"]
        if n.get("ap_sample_period", 0) > 0:
            self.ap_sp = n["ap_sample_period"]
        if "seg_n" in n and n["seg_n"] >= 1:
            self.seg_n = min(n["seg_n"], MAX_SEG)
        if "seg_thr" in n and n["seg_thr"] > 0 and math.isfinite(n["seg_thr"]):
            self.seg_thr = n["seg_thr"]
        if "sp_n" in n and n["sp_n"] >= 1:
            self.sp_n = min(n["sp_n"], MAX_SEG)
        if "sp_thr" in n and n["sp_thr"] > 0 and math.isfinite(n["sp_thr"]):
            self.sp_thr = n["sp_thr"]
        if n.get("thr"):
            self.thr = n["thr"] + [0] * (MAX_THR - len(n["thr"]))
            self.thr_last = len(n["thr"]) - 1
        self.a_cal = self.seg_n - 1
        self.s_cal = self.sp_n - 1
        self.e_cal = self.thr_last
        self.speed_count = (self.timeout // self.speed_sp) & 0xFFFF
        self.ap_count = (self.timeout // self.ap_sp) & 0xFFFFFFFF

    def load_tree(self, node, sig_of, model_dir):
        self.apply(self.read(node, "timeout", 1.0), False)
        for table, src in ((self.cnt, COUNTED), (self.tvt, TIMED)):
            for param, lid in src:
                s = sig_of(param)
                if s is not None:
                    table.setdefault(s, lid)
        nine = "reverse_gear_switch" if model_dir == "Wren_1.5_conf/" else "backup_light_command"
        for table in (self.cnt, self.tvt):
            s = sig_of(nine)
            if s is not None:
                table.setdefault(s, 9)

    def update(self, m, root):
        node = child_array(root, "statistics")
        if node is None:
            return
        self.apply(self.read(node, "up_period", 5.0), True)

    # ---------------------------------------------------------- helpers
    def now(self):
        return 1000.0 + self.m.now / 1000.0

    def open_ms(self, tv, less=0.0):
        return to_uint((self.now() - tv) * 1000.0 - less, 16)

    def lamp(self, lid):
        if lid not in self.lamps:
            self.lamps[lid] = Lamp(lid)
        return self.lamps[lid]

    def lamp_count(self, lp, v):
        if v == 0:
            lp.closes = (lp.closes + 1) & 0xFF
        elif v == 1:
            lp.opens = (lp.opens + 1) & 0xFF

    def lamp_close(self, lp, less):
        if lp.tv == 0:
            return
        ms = (self.now() - lp.tv) * 1000.0 - less
        lp.dur = u16(lp.dur + to_uint(ms, 16))
        lp.tv = 0.0

    def report(self, rid, times, dur, tv):
        if times == 0 and dur == 0 and tv == 0:
            return
        r = self.reports.get(rid)
        if r is None:
            r = self.reports[rid] = Report(rid)
        r.times, r.dur, r.tv = times, dur, tv

    def mirror(self, mid):
        if mid not in self.mirrors:
            self.mirrors[mid] = Mirror(mid)
        return self.mirrors[mid]

    def bm_open(self, b):
        b.opens = u16(b.opens + 1)
        if b.tv == 0:
            b.tv = self.now()

    def bm_close(self, b):
        b.closes = u16(b.closes + 1)
        if b.tv != 0:
            b.dur = u16(b.dur + self.open_ms(b.tv))
            b.tv = 0.0

    # ---------------------------------------------------------- signals
    def calc(self, m, param, st, v, orig, tv, name=""):
        dflt = st == DEFAULT
        if param == "speed":
            x = float(orig) if dflt else v
            x = x - 1 if x != 0 else 0
            self.s_cal = seg(x / self.sp_thr, self.sp_n - 1)
        elif param == "engine_speed":
            x = float(orig) if dflt else v
            n = self.thr_last + 1
            i = 0
            lo, hi = 0, n
            while lo < hi:
                mid = (lo + hi) // 2
                if self.thr[mid] < x:
                    lo = mid + 1
                else:
                    hi = mid
            i = lo
            self.e_cal = n - 1 if i >= n else i
        elif param == "ap":
            last = self.seg_n - 1
            if dflt:
                self.ap_invalid += 1
                self.a_cal = last
                return
            x = v - 1 if v != 0 else 0
            self.a_cal = seg(x / self.seg_thr, last)
        elif param == "fuelrate":
            self.fuel(m, st, v, tv, name)
        elif param in LAMP_PARAMS:
            self.lights(st, orig, name)
        elif param == "hazard_light_switch":
            lp = self.lamp(3)
            if dflt:
                lp.invalid = 1
                return
            raw = i32(orig)
            if raw != lp.fcnt:
                self.lamp_count(lp, raw)
                lp.fcnt = raw
        elif param == "turn_signal_switch":
            if dflt:
                self.lamp(1).invalid = 1
                self.lamp(2).invalid = 1
                return
            raw = orig & 0xFF
            if raw == self.turn_former:
                return
            if raw in (1, 2):
                lp = self.lamp(raw)
                lp.opens = (lp.opens + 1) & 0xFF
            elif raw == 0:
                lp = self.lamp(2 if self.turn_former == 2 else 1)
                lp.closes = (lp.closes + 1) & 0xFF
            self.turn_former = raw
        elif param in ("left_turn_light_command", "right_turn_light_command"):
            self.turn(dflt, orig, param.startswith("left"))
        elif param in ("horn_switch", "front_operator_washer_switch"):
            d = self.horn if param == "horn_switch" else self.washer
            if st != NORMAL:
                return
            if v <= 1.0:
                w = whole(v)
                if w != d.former:
                    if w == 1:
                        d.opens = u16(d.opens + 1)
                        d.tv = self.now()
                    elif w == 0:
                        d.closes = u16(d.closes + 1)
                        if d.tv != 0:
                            d.dur = u16(d.dur + self.open_ms(d.tv))
                        d.tv = 0.0
                    d.former = w
            if d is self.horn:
                self.report(1, d.opens, d.dur, d.tv)
                self.report(2, d.closes, 0, 0)
            else:
                self.report(11, d.closes, 0, 0)
                self.report(12, d.opens, d.dur, d.tv)
        elif param in WINDOWS:
            if st != NORMAL or not v <= 3.0 or v == 2.0:
                return
            base = WINDOWS[param]
            w = self.windows[base]
            raw = i32(orig)
            if raw != w.former:
                if raw == 0:
                    w.times[0] = u16(w.times[0] + 1)
                    w.tv[0] = self.now()
                elif raw == 1:
                    w.times[2] = u16(w.times[2] + 1)
                    w.tv[2] = self.now()
                slot = 2 if w.former == 1 else (0 if w.former == 0 else -1)
                if slot >= 0:
                    w.times[slot + 1] = u16(w.times[slot + 1] + 1)
                    if w.tv[slot] != 0:
                        w.dur[slot] = u16(w.dur[slot] + self.open_ms(w.tv[slot]))
                    w.tv[slot] = 0.0
                w.former = raw
            for i in range(4):
                self.report(base + i, w.times[i], w.dur[i], w.tv[i])
        elif param == "front_operator_wiper_switch":
            if st != NORMAL or not v <= 5.0:
                return
            w = self.wiper
            q, p = i32(orig), w.former
            if q != p and 0 <= q <= 5:
                for k in range(min(p, q), max(p, q) + 1):
                    w.times[k] = u16(w.times[k] + 1)
                w.times[p] = u16(w.times[p] - 1)
                if w.tv[q] == 0:
                    w.tv[q] = self.now()
                if w.tv[p] != 0:
                    w.dur[p] = u16(w.dur[p] + self.open_ms(w.tv[p]))
                    w.tv[p] = 0.0
                w.former = q
            self.report(5, w.times[0], 0, 0)
            for k in range(1, 6):
                self.report(5 + k, w.times[k], w.dur[k], w.tv[k])
        elif param == "back_mirror_selection_switch":
            if st != NORMAL or orig not in (0, 1) or orig == self.bm_sel:
                return
            left, right = self.mirror(5), self.mirror(6)
            if orig == 0:
                self.bm_open(left)
                self.bm_close(right)
            else:
                self.bm_close(left)
                self.bm_open(right)
            self.bm_sel = orig
        elif param == "back_mirror_adjustment_switch":
            if st != NORMAL or (orig > 3 and orig != 15):
                return
            mid = 0 if orig == 15 else orig + 1
            if mid == self.bm_adj:
                return
            if mid:
                self.bm_open(self.mirror(mid))
            if self.bm_adj:
                self.bm_close(self.mirror(self.bm_adj))
            self.bm_adj = mid

    def fuel(self, m, st, v, tv, name):
        if st == DEFAULT:
            self.fr_tv = (0, 0)
            m.fr_invalid = 1
            return
        if not math.isfinite(v):
            return
        if self.fr_tv[0] == 0:
            self.fr_tv, self.fuel_rate = tv, v
            return
        if self.fr_tv[0] + self.fr_tv[1] / 1000000.0 < CLOCK_SET:
            if tv[0] + tv[1] // 1000000 > CLOCK_SET:
                self.fr_tv = tv
                return
        gas = name == "Fuel Rate Gaseous"
        self.pft += (self.fuel_rate + v) * 0.5 / 3600.0 * (1.0 if gas else 0.1)
        if self.fuel_count >= self.timeout // (1000 if gas else 100):
            m.period_fuel = self.pft
            self.pft = 0.0
            self.fuel_count = 1
        else:
            self.fuel_count += 1
        self.fr_tv, self.fuel_rate = tv, v

    def lights(self, st, orig, name):
        c, t = self.cnt.get(name, 0), self.tvt.get(name, 0)
        if c and t and c != t:
            return
        raw = i32(orig)
        if c:
            lp = self.lamp(c)
            if st == DEFAULT:
                lp.invalid = 1
                return
            if raw == lp.fcnt:
                return
            self.lamp_count(lp, raw)
            lp.fcnt = raw
        if not t:
            return
        lp = self.lamp(t)
        if st == DEFAULT:
            lp.invalid = 1
            return
        if raw == lp.ftv:
            return
        if raw == 0:
            self.lamp_close(lp, 0.0)
        elif raw == 1 and lp.tv == 0:
            lp.tv = self.now()
        lp.ftv = raw

    def turn(self, dflt, orig, left):
        v = orig & 0xFF
        if v != 0:
            if left:
                self.end_l = 0
                self.start_l = min(255, self.start_l + 1)
                if self.start_l > 2:
                    self.cur_l = v
            else:
                self.end_r = 0
                self.start_r = min(255, self.start_r + 1)
                if self.start_r > 2:
                    self.cur_r = v
        else:
            if left:
                self.start_l = 0
                self.end_l = min(255, self.end_l + 1)
                if self.end_l > 20:
                    self.cur_l = 0
            else:
                self.start_r = 0
                self.end_r = min(255, self.end_r + 1)
                if self.end_r > 20:
                    self.cur_r = 0
        if left:
            self.sig_l = v
        else:
            self.sig_r = v
        other = self.sig_r if left else self.sig_l
        cur = self.cur_l if left else self.cur_r
        lid = 1 if left else 2
        if dflt:
            self.lamp(lid).invalid = 1
        else:
            lp = self.lamp(lid)
            if cur == 1 and not self.danger and other != 1:
                if lp.tv == 0:
                    lp.tv = self.now() - 0.035
            elif cur == 1:
                if lp.tv != 0:
                    self.lamp_close(lp, 0.0)
            elif cur == 0 and lp.tv != 0:
                self.lamp_close(lp, 735.0)
        if dflt:
            self.lamp(3).invalid = 1
            return
        h = self.lamp(3)
        lc, rc = self.cur_l, self.cur_r
        if lc == 1 and rc == 1:
            if h.tv == 0:
                h.tv = self.now()
            self.danger = 1
        elif h.tv != 0 and ((lc == 0 and rc == 0) or lc != rc):
            self.lamp_close(h, 735.0)
            self.danger = 0

    # ---------------------------------------------------------- sampling
    def sample_speed(self):
        k = (self.s_cal, self.e_cal)
        self.cells[k] = u16(self.cells.get(k, 0) + 1)
        self.m.timer_start("sspeed", self.speed_sp, self.sample_speed)

    def sample_ap(self):
        self.ap[self.a_cal] = (self.ap[self.a_cal] + 1) & 0xFFFFFFFF
        self.m.timer_start("sap", self.ap_sp, self.sample_ap)

    # ---------------------------------------------------------- period
    def period(self, m):
        if not self.valid:
            self.valid = 1
        else:
            self.body(m)
        m.dflt = 0
        m.fr_invalid = 0
        m.high_speed = m.high_rpm = 0.0
        m.period_fuel = 0.0
        m.pbd = m.prd = m.pbrd = 0.0
        self.ap = [0] * MAX_SEG
        self.cells = {}

    def body(self, m):
        def highest(status, v, scale):
            if status == DEFAULT or to_uint(v, 16) == 0xFFFF:
                return 0xFFFF
            return to_uint(v * scale, 16)

        hs = highest(m.speed_st, m.high_speed, 100.0)
        hr = highest(m.rpm_st, m.high_rpm, 4.0)
        fuel = 0 if m.fr_invalid else to_uint(m.period_fuel * 1000.0 + 0.0000001, 16)
        if m.dflt & 3:
            m.pbd = 0.0
            m.bod = m.integ
        elif m.brake & 1:
            m.pbd += m.integ - m.bod
            m.bod = m.integ
        brake = to_uint(m.pbd / 10.0, 16)
        cells = []
        if self.sp_n >= 1:
            total = 0
            for c in self.cells.values():
                total = u16(total + c)
            k = (self.s_cal, self.e_cal)
            cur = self.cells.get(k, 0)
            if total != 0 and total < self.speed_count:
                cur = u16(cur + (self.speed_count - total))
            elif total > self.speed_count and cur > total - self.speed_count:
                cur = u16(cur - (total - self.speed_count))
            self.cells[k] = cur
            for (s, e) in sorted(self.cells):
                c = self.cells[(s, e)]
                if c and len(cells) < 255:
                    cells.append("%d/%d/%d" % (e, s, c))
        total = sum(self.ap) & 0xFFFFFFFF
        cur = self.ap[self.a_cal]
        if total != 0 and total < self.ap_count:
            cur = (cur + (self.ap_count - total) % 65536) & 0xFFFFFFFF
        elif total > self.ap_count and cur > total - self.ap_count:
            cur -= total - self.ap_count
        self.ap[self.a_cal] = cur
        aps = ["%d/%d" % (i, c & 0xFFFF) for i, c in enumerate(self.ap) if c][:255]
        self.corrected.append(("%d/%d" % (self.e_cal, self.s_cal), "%d" % self.a_cal))
        if m.dflt:
            m.prd = m.pbrd = 0.0
            m.rod = m.brod = m.integ
        else:
            if m.brake & 2:
                m.prd += m.integ - m.rod
                m.rod = m.integ
            if m.brod != 0:
                m.pbrd += m.integ - m.brod
                m.brod = m.integ
        both = to_uint(m.pbrd / 10.0, 16)
        m.prd -= m.pbrd
        ret = to_uint(m.prd / 10.0, 16)

        lamps = []
        for lid in list(self.lamps):
            lp = self.lamps[lid]
            if lp.invalid:
                del self.lamps[lid]
                continue
            is_open = lp.tv != 0
            if is_open:
                if lp.opens == 0 and lp.closes == 0:
                    lp.dur = 30000
                else:
                    lp.dur = u16(lp.dur + self.open_ms(lp.tv))
                lp.tv = self.now()
            if is_open or lp.dur != 0:
                lamps.append("%d/%d/%d/%d" % (lp.num, lp.opens, lp.closes, lp.dur))
            if is_open:
                lp.opens = lp.closes = lp.dur = 0
            else:
                del self.lamps[lid]
        switches = []
        for rid in list(self.reports):
            r = self.reports[rid]
            if r.tv != 0:
                r.dur = u16(r.dur + self.open_ms(r.tv))
                r.tv = self.now()
            switches.append("%d/%d/%d" % (r.id, r.times, r.dur))
            if r.tv != 0:
                r.times = r.dur = 0
            else:
                del self.reports[rid]
        for d in (self.horn, self.washer):
            d.opens = d.closes = d.dur = 0
            d.tv = 0.0
        f = self.wiper.former
        self.wiper = Wiper()
        self.wiper.former = f
        for b in list(self.windows):
            f = self.windows[b].former
            self.windows[b] = Window()
            self.windows[b].former = f
        for r in self.reports.values():
            i = r.id
            if i in (1, 2):
                self.horn.tv = r.tv
            elif 5 <= i <= 10:
                self.wiper.tv[i - 5] = r.tv
            elif i in (11, 12):
                self.washer.tv = r.tv
            else:
                for base, w in self.windows.items():
                    if base <= i <= base + 3:
                        w.tv[i - base] = r.tv
        mirrors = []
        for mid in list(self.mirrors):
            b = self.mirrors[mid]
            is_open = b.tv != 0
            if is_open:
                b.dur = u16(b.dur + self.open_ms(b.tv))
                b.tv = self.now()
            if b.opens or b.closes or b.dur:
                mirrors.append("%d/%d/%d/%d" % (b.id, b.opens, b.closes, b.dur))
            if is_open:
                b.opens = b.closes = b.dur = 0
            else:
                del self.mirrors[mid]
        f = [("time", m.bcd_now()), ("hs", hs), ("hr", hr), ("fuel", fuel), ("brake", brake),
             ("ret", ret), ("cells", ",".join(cells) or "-"), ("ap", ",".join(aps) or "-"),
             ("both", both), ("lamps", ",".join(lamps) or "-"),
             ("switches", ",".join(switches) or "-"), ("mirrors", ",".join(mirrors) or "-")]
        m.out("up %d 0FB2 %s" % (m.now, " ".join("%s=%s" % kv for kv in f)))

"""The driving-event and vehicle-state detectors of the inspector, for
inspector_oracle.py: each a small class with its defaults, its per-model and
platform settings, its samples (calc) and its ignition and NPARK hooks.
Written from the message layouts and the detectors' rules, sharing no code
with the program.

A detector talks to the model through: m.wall() (current time, s),
m.loop() (loop clock, s), m.event(n, data), m.ext(n, data, which),
m.event_time, m.tsd, m.cal (fuel total), m.fuel, m.distance, m.keys
(configuration keys as text), m.set_key, m.ev(NAME, ...), the shared
engine-start fields (es, es_time, es_dist, ignon, coolant_ignon,
coolant_start, preheat, first_coolant), m.torque (reload request), m.stop,
m.db.
"""
import math

CLOCK_SET = 1441036800
DEFAULT = 2
NORMAL = 0
INT_MAX = 2 ** 31 - 1


def to_uint(v, bits):
    if v != v or v <= 0:
        return 0
    x = 2 ** 64 - 1 if v >= 2.0 ** 64 else int(v)
    return x & ((1 << bits) - 1)


def trunc_int(v):
    """A value as a C int by truncation, saturated, NaN 0."""
    if v != v:
        return 0
    if v >= 2147483647.0:
        return INT_MAX
    if v <= -2147483648.0:
        return -2 ** 31
    return int(v)


def u32(v):
    """Seconds of a setting as an unsigned 32-bit count: negatives 0."""
    if v != v or v <= 0:
        return 0
    return min(int(v), 2 ** 32 - 1)


def interval(a, b):
    return (b[0] - a[0]) + (b[1] - a[1]) / 1000000.0


def before_set(t):
    return t[0] + t[1] / 1000000.0 < CLOCK_SET


def set_clock(t):
    return t[0] + t[1] // 1000000 > CLOCK_SET


def be16(v):
    return bytes([(v >> 8) & 0xFF, v & 0xFF])


def be32(v):
    return bytes([(v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


def c_int(text):
    """A C number with its prefixes (as the settings reader takes it), or None."""
    t = text.strip()
    neg = t.startswith("-")
    if t[:1] in "+-":
        t = t[1:]
    if t[:2].lower() == "0x":
        base, t = 16, t[2:]
    elif t.startswith("0") and len(t) > 1:
        base, t = 8, t[1:]
    else:
        base = 10
    digits = ""
    for ch in t:
        if ch.lower() in "0123456789abcdef"[:base]:
            digits += ch
        else:
            break
    if not digits:
        return 0 if base == 8 else None
    v = int(digits, base)
    v = -v if neg else v
    return v if -2 ** 31 <= v <= INT_MAX else None


def c_double(text):
    try:
        return float(text.strip())
    except (ValueError, AttributeError):
        return None


class Keys:
    """The keys of one settings array (a dict of texts) read as the program does."""

    def __init__(self, d):
        self.d = d or {}

    def int(self, k):
        return c_int(self.d[k]) if k in self.d else None

    def dbl(self, k):
        return c_double(self.d[k]) if k in self.d else None


def keys_of(root, path):
    """The key texts of the array at path, or None."""
    node = root
    for name in path:
        found = None
        for child in node:
            if child.tag.lower() == "array" and child.get("name") == name:
                found = child
                break
        if found is None:
            return None
        node = found
    return {c.get("name"): (c.text or "") for c in node if c.tag.lower() == "key"}


def arr(root, *path):
    """The keys of the array at path in a parsed settings file, or None."""
    if root is None:
        return None
    d = keys_of(root, path)
    return Keys(d) if d is not None else None


def take(obj, k, specs):
    """Settings present in k into obj: (key, attribute, "i" or "d", conversion)."""
    if k is None:
        return
    for key, attr, kind, conv in specs:
        v = k.int(key) if kind == "i" else k.dbl(key)
        if v is not None:
            setattr(obj, attr, conv(v))


def same_value(v):
    return v


def root_keys(root):
    return Keys({c.get("name"): (c.text or "") for c in root if c.tag.lower() == "key"}) \
        if root is not None else None


def end_dur(m, end, start):
    if end > CLOCK_SET and start < CLOCK_SET:
        end -= m.tsd
    return max(0, end - start)


class Det:
    ig = None
    npark = None

    def __init__(self):
        self.valid = 0

    def load(self, k):
        pass

    def update(self, m, root):
        pass


# ------------------------------------------------------------ 4.122

class Rapid(Det):
    def __init__(self, accel):
        super().__init__()
        self.accel_kind = accel
        self.resolution = 2000
        self.vcount = 16 if accel else 4
        self.ah, self.al = (2.0, 0.5) if accel else (-4.0, -2.0)
        self.sh, self.sl = 20.0, 5.0
        self.tv = None
        self.s0 = self.s1 = 0.0
        self.count = self.v = 0

    def load(self, k):
        sign = 1.0 if self.accel_kind else -1.0
        if k.int("resolution") is not None:
            self.resolution = k.int("resolution")
        if k.int("count") is not None:
            self.vcount = k.int("count")
        for key, attr in (("accel_h", "ah"), ("accel_l", "al")):
            if k.dbl(key) is not None:
                setattr(self, attr, k.dbl(key) * sign)
        for key, attr in (("speed_h", "sh"), ("speed_l", "sl")):
            if k.dbl(key) is not None:
                setattr(self, attr, k.dbl(key))

    def update(self, m, root):
        k = arr(root, "RapidAccel" if self.accel_kind else "RapidDecel")
        if k is None:
            return
        f = 0.5 if self.accel_kind else -0.5
        for key, attr in (("accel_h", "ah"), ("accel_l", "al")):
            if k.dbl(key) is not None:
                setattr(self, attr, k.dbl(key) * f)
        for key, attr in (("speed_h", "sh"), ("speed_l", "sl")):
            if k.dbl(key) is not None:
                setattr(self, attr, k.dbl(key))

    def calc(self, m, param, st, v, orig, tv):
        if st == DEFAULT:
            self.tv, self.count, self.v, self.valid = None, 0, 0, 0
            return
        u = v / 3.6
        if self.tv is None:
            self.tv, self.s0, self.s1 = tv, u, u
            return
        if before_set(self.tv) and set_clock(tv):
            self.tv = tv
            return
        dt = interval(self.tv, tv)
        if not dt > 0:
            # at or before the last sample (a clock stepped back): measure
            # again from here
            self.tv, self.s0, self.s1 = tv, u, u
            return
        if 2 * dt * 1000 < self.resolution:
            return
        a = (u - self.s0) / (2 * dt)
        s = (u + self.s0) / 2
        if s < self.sl:
            thr = self.ah
        elif s >= self.sh:
            thr = self.al
        elif self.sl <= s < self.sh:
            thr = self.ah - (self.ah - self.al) * (s - self.sl) / (self.sh - self.sl)
        else:
            thr = float("nan")
        self.s0, self.s1, self.tv = self.s1, u, tv
        r = int(thr < a) if self.accel_kind else int(a < thr)
        self.count = self.count + 1 if r == self.v else 0
        self.v = r
        mine, other = (1, 2) if self.accel_kind else (2, 1)
        if r == 1 and not self.valid:
            self.valid = 1
            m.db |= mine
            m.event(12 if self.accel_kind else 13)
            return
        if self.valid and (m.db & other or (self.count == self.vcount and r == 0)):
            self.valid = 0
            m.db &= ~mine


# the wall clock ahead of (or behind) the steady clock by more than this
# between two samples of a timing is a step of the clock
STEP = 5.0


def clock_step(marks, key, m, wall):
    """Seconds the wall clock moved beyond the steady clock (the timeline's
    milliseconds) since the last mark of key, which moves to now."""
    steady = m.now / 1000.0
    last = marks.get(key)
    marks[key] = (wall, steady)
    return 0.0 if last is None else (wall - last[0]) - (steady - last[1])


def restarts(marks, key, m, start, tv):
    """A timing's later sample that restarts it: the clock set since the
    start, a sample before it (stepped back), or one the wall clock reached
    from the last sample far sooner than the steady clock (stepped forward)."""
    fwd = clock_step(marks, key, m, tv[0] + tv[1] / 1000000.0)
    return (before_set(start) and set_clock(tv)) or interval(start, tv) < 0 or fwd > STEP


def mark(marks, key, m, tv):
    clock_step(marks, key, m, tv[0] + tv[1] / 1000000.0)


class Timed(Det):
    """A condition held for a duration: start and end events on one clock."""
    first = None

    def holding(self, m, tv, enough):
        """The first sample starts the timing (restarted by a clock setting or
        a step of the clock); a later one is True once enough(seconds held)."""
        marks = self.__dict__.setdefault("marks", {})
        if self.first is None:
            self.first = tv
            mark(marks, "t", m, tv)
            return False
        if restarts(marks, "t", m, self.first, tv):
            self.first = tv
            return False
        return enough(interval(self.first, tv))

    def start(self, m, tv, n):
        self.valid = 1
        self.occur = tv[0]
        self.report = m.wall()
        m.event_time = self.report
        m.event(n)

    def end(self, m, tv, n):
        self.valid = 0
        d = end_dur(m, tv[0], self.occur)
        m.event_time = self.report + d
        return d


class LongIdle(Timed):
    def __init__(self):
        super().__init__()
        self.speed = self.rpm = 0.0
        self.flags = 3
        self.timeout, self.sthr, self.rthr = 300, 1.0, 500.0

    def load(self, k):
        take(self, k, [("timeout", "timeout", "i", u32), ("speed_thr", "sthr", "d", same_value),
                       ("engine_speed_thr", "rthr", "d", same_value)])

    def update(self, m, root):
        k = arr(root, "vehicle_run_stop_status")
        if k is None:
            return
        take(self, root_keys(root), [("long_idle_duration", "timeout", "i", lambda v: u32(v * 5))])
        take(self, k, [("speed_thr", "sthr", "d", lambda v: v * 0.1),
                       ("engine_speed_thr", "rthr", "d", lambda v: v * 100.0)])

    def calc(self, m, param, st, v, orig, tv):
        bit = 1 if param == "speed" else 2
        if param == "speed":
            self.speed = v
        else:
            self.rpm = v
        self.flags = self.flags | bit if st == DEFAULT else self.flags & ~bit
        if self.flags == 0 and self.speed <= self.sthr and self.rpm > self.rthr:
            if self.valid or not self.holding(m, tv, lambda dt: math.trunc(dt) >= self.timeout):
                return
            self.fuel0 = m.cal
            self.start(m, tv, 4)
            return
        self.first = None
        if self.valid:
            fuel = to_uint((m.cal - self.fuel0) * 1000.0, 16)
            d = self.end(m, tv, 5)
            m.event(5, be16(to_uint(d, 16)) + be16(fuel))


class Held(Timed):
    """Over a threshold for a duration: over-speed takes the duration itself,
    engine over-speed only more than it."""

    def __init__(self, thr, duration, strict, events):
        super().__init__()
        self.thr, self.duration, self.strict, self.events = thr, duration, strict, events

    def calc(self, m, param, st, v, orig, tv):
        if v > self.thr and st != DEFAULT:
            enough = (lambda dt: dt > self.duration) if self.strict else \
                (lambda dt: not dt < self.duration)
            if self.valid or not self.holding(m, tv, enough):
                return
            self.start(m, tv, self.events[0])
            return
        self.first = None
        if self.valid:
            d = self.end(m, tv, self.events[1])
            m.event(self.events[1], be16(to_uint(d, 16)))


class OverSpeed(Held):
    def __init__(self):
        super().__init__(100.0, 300, False, (8, 9))

    def load(self, k):
        take(self, k, [("over_speed_thr", "thr", "d", same_value),
                       ("over_speed_duration", "duration", "i", u32)])

    def update(self, m, root):
        take(self, arr(root, "OverSpeed"), [("over_speed_thr", "thr", "d", same_value),
                                            ("over_speed_duration", "duration", "i",
                                             lambda v: u32(v * 5))])


class EngineSuperSpeed(Held):
    def __init__(self):
        super().__init__(2100.0, 5.0, True, (10, 11))

    def load(self, k):
        take(self, k, [("engine_speed_thr", "thr", "d", lambda v: v * 100.0),
                       ("super_duration", "duration", "d", same_value)])

    def update(self, m, root):
        self.load(arr(root, "EngineSuperSpeed"))


class NeutralGlide(Det):
    def __init__(self):
        super().__init__()
        self.flags = 0
        self.gear_at = self.clutch_at = None
        self.gear_flag = self.clutch_flag = 0
        self.gear_dur, self.clutch_dur = 3.0, 5.0
        self.speed = 0.0
        self.moving = 0
        self.occur = 0

    def load(self, k):
        if k.dbl("clutch_duration") is not None:
            self.clutch_dur = k.dbl("clutch_duration")
        if k.dbl("gear_duration") is not None:
            self.gear_dur = k.dbl("gear_duration")

    def update(self, m, root):
        if arr(root, "vehicle_run_stop_status") is None:
            return
        k = arr(root, "NeutralGlide")
        if k is None:
            return
        if k.dbl("clutch_duration") is not None:
            self.clutch_dur = k.dbl("clutch_duration")
        if k.dbl("neutral_duration") is not None:
            self.gear_dur = k.dbl("neutral_duration")

    def held(self, m, which, tv):
        at = getattr(self, which + "_at")
        marks = self.__dict__.setdefault("marks", {})
        if at is None:
            setattr(self, which + "_at", tv)
            mark(marks, which, m, tv)
            return
        if restarts(marks, which, m, at, tv):
            setattr(self, which + "_at", tv)
            return
        if interval(at, tv) >= getattr(self, which + "_dur"):
            setattr(self, which + "_flag", 1)

    def calc(self, m, param, st, v, orig, tv):
        if param == "speed":
            self.speed = v
            bit = 1
        elif param == "gear":
            if trunc_int(v) != 0:
                self.gear_at, self.gear_flag = None, 0
            elif self.moving:
                self.held(m, "gear", tv)
            bit = 2
        elif param in ("neutral_switch", "neutral_switch_AMT"):
            if v == 0:
                self.gear_at, self.gear_flag = None, 0
            elif v == 1:
                if self.moving:
                    self.held(m, "gear", tv)
            bit = 2
        else:
            if v == 0:
                self.clutch_at, self.clutch_flag = None, 0
            elif v == 1 and self.moving:
                self.held(m, "clutch", tv)
            bit = 4
        self.flags = self.flags | bit if st == DEFAULT else self.flags & ~bit
        self.evaluate(m)

    def evaluate(self, m):
        if self.flags == 0 and self.speed > 20.0:
            self.moving = 1
            if self.gear_flag or self.clutch_flag:
                if not self.valid:
                    self.valid = 1
                    self.occur = m.wall()
                    m.event_time = self.occur
                    m.event(14)
                return
        elif self.flags == 0:
            self.moving = 0
        if self.valid:
            self.gear_at = self.clutch_at = None
            self.gear_flag = self.clutch_flag = 0
            self.valid = 0
            end = m.wall()
            if end > CLOCK_SET and self.occur < CLOCK_SET:
                end -= m.tsd
            m.event_time = end
            m.event(15, be16(to_uint(end - self.occur, 16)))

    def ig(self, m, val):
        if not val:
            m.wire_stop()

    def npark(self, m, val):
        if val == 1:
            if self.moving:
                m.wire_start(self, self.gear_dur)
        else:
            m.wire_stop()
            self.gear_flag = 0
        self.evaluate(m)

    def wire_fired(self):
        self.gear_flag = 1


class NeutralAlert(Det):
    def __init__(self):
        super().__init__()
        self.valid = -1
        self.ig_st = self.neutral = self.alert = self.nature = 0
        self.flags = 0
        self.speed = self.rpm = 0.0

    def ig(self, m, val):
        self.ig_st = val
        if not val:
            self.neutral, self.valid, self.speed, self.rpm = 0, -1, 0.0, 0.0

    def npark(self, m, val):
        self.valid = 0
        if not self.ig_st:
            return
        if "neutral" in m.keys:
            self.nature, self.neutral = 0, val
        elif val == 0:
            self.nature, self.neutral = -1, 0
        else:
            m.set_key("neutral", "1")
            self.nature, self.neutral = 1, val
        if val != 0 and self.alert:
            self.alert = 0
            m.ev("NEUTRAL", alert=0)

    def calc(self, m, param, st, v, orig, tv):
        bit = 1 if param == "speed" else 2
        if param == "speed":
            self.speed = v
        else:
            self.rpm = v
        self.flags = self.flags | bit if st == DEFAULT else self.flags & ~bit
        if self.flags == 0 and self.valid >= 0 and self.alert == 0 and self.speed >= 10.0 and \
                self.rpm >= 200.0 and self.nature >= 0 and self.neutral != 1:
            self.alert = 1
            m.ev("NEUTRAL", alert=1)


class EngineStart(Det):
    def __init__(self):
        super().__init__()
        self.thr = 500.0
        self.ig_st = 0

    def load(self, k):
        if k.dbl("engine_speed_thr") is not None:
            self.thr = k.dbl("engine_speed_thr")

    def update(self, m, root):
        k = arr(root, "vehicle_run_stop_status")
        if k is not None and k.dbl("engine_start_speed_thr") is not None:
            self.thr = k.dbl("engine_start_speed_thr") * 50.0

    def ig(self, m, val):
        self.ig_st = val
        if not val:
            self.valid = 0

    def calc(self, m, param, st, v, orig, tv):
        if st == DEFAULT:
            return
        if v > self.thr and not self.valid and self.ig_st:
            m.es_time, m.es_dist, m.es = tv[0], m.distance, 1
            self.valid = 1
            m.event(1)
            cycle = m.key_int("vyk.torque_feedback_cycle", 0)
            if cycle != 0:
                m.set_key("vyk.torque_feedback_cycle", "%d" % (cycle - 1))
                m.torque = 1


class EngineTemperature(Det):
    def __init__(self):
        super().__init__()
        self.ig_st = 0
        self.flags = 0
        self.coolant = self.intake = 0.0

    def ig(self, m, val):
        self.ig_st = 1 if val else 0
        if not val:
            self.valid = 0

    def calc(self, m, param, st, v, orig, tv):
        bit = 1 if param == "coolant_temperature" else 2
        if bit == 1:
            self.coolant = v
        else:
            self.intake = v
        self.flags = self.flags | bit if st == DEFAULT else self.flags & ~bit
        if self.flags or not self.ig_st:
            self.valid = 0
        elif not self.valid and self.coolant != 0 and self.intake != 0:
            self.valid = 1
            self.coolant = self.intake = 0.0


class FuelLeakage(Det):
    def calc(self, m, param, st, v, orig, tv):
        if st != NORMAL:
            self.valid = 0
            return
        w = trunc_int(v)
        if w == 1 and not self.valid:
            self.valid = 1
            m.event(7)
        elif w != 1 and self.valid:
            self.valid = 0


class ParkingBoom(Det):
    def __init__(self):
        super().__init__()
        self.rpm = self.speed = self.ap = 0.0
        self.gear = 0
        self.flags = 0
        self.rthr, self.sthr, self.duration = 500.0, 1.0, 0.5
        self.t0 = 0.0

    def load(self, k):
        take(self, k, [("engine_speed_thr", "rthr", "d", same_value),
                       ("speed_thr", "sthr", "d", same_value),
                       ("boom_duration", "duration", "d", same_value)])

    def update(self, m, root):
        k = arr(root, "vehicle_run_stop_status")
        if k is None:
            return
        take(self, k, [("engine_speed_thr", "rthr", "d", lambda v: v * 100.0),
                       ("speed_thr", "sthr", "d", lambda v: v * 0.1)])
        take(self, root_keys(root), [("long_throttle_duration", "duration", "d",
                                      lambda v: v * 0.5)])

    def ig(self, m, val):
        pass

    def npark(self, m, val):
        self.gear = 1 if val != 0 else 0

    def calc(self, m, param, st, v, orig, tv):
        if param == "speed":
            if v > 255.0:
                return
            self.speed, bit = v, 1
        elif param == "engine_speed":
            self.rpm, bit = v, 2
        elif param == "ap":
            self.ap, bit = v, 4
        elif param == "gear":
            self.gear, bit = trunc_int(v), 8
            m.ev("GEAR", type=1, sta=st, data="%.17g" % v)
        else:
            self.gear, bit = (1 if v == 0.0 else 0), 8
        self.flags = self.flags | bit if st == DEFAULT else self.flags & ~bit
        self.evaluate(m)

    def restart_if_stepped(self, m):
        """The loop's clock follows the wall clock: a step of it while the
        accelerator is held starts the hold again there."""
        now = m.loop()
        step = clock_step(self.__dict__.setdefault("marks", {}), "t0", m, now)
        if self.t0 > 0 and (now < self.t0 or step > STEP):
            self.t0 = now

    def evaluate(self, m):
        if self.gear == 0 and self.speed <= self.sthr and self.rpm >= self.rthr - 50.0 and \
                self.flags == 0:
            if self.rpm <= self.rthr:
                return
            if self.ap > 0:
                if not self.valid:
                    self.valid, self.t0 = 1, m.loop()
                    clock_step(self.__dict__.setdefault("marks", {}), "t0", m, self.t0)
                else:
                    self.restart_if_stepped(m)
                return
            if self.valid:
                self.valid = 0
                self.restart_if_stepped(m)
                if self.t0 > 0 and m.loop() - self.t0 > self.duration:
                    m.event(6)
                self.t0 = 0.0
            return
        if self.valid:
            self.valid = 0


class Parking(Det):
    def __init__(self):
        super().__init__()
        self.at = None
        self.stopped = 0
        self.thr, self.duration = 1.0, 10

    def load(self, k):
        take(self, k, [("speed_thr", "thr", "d", same_value),
                       ("speed_duration", "duration", "i", same_value)])

    def update(self, m, root):
        take(self, arr(root, "vehicle_run_stop_status"),
             [("speed_thr", "thr", "d", lambda v: v * 0.1),
              ("duration", "duration", "i", same_value)])

    def ig(self, m, val):
        self.stopped = m.stop = 0 if val else 1
        self.at = None

    def calc(self, m, param, st, v, orig, tv):
        if st == DEFAULT:
            self.stopped, self.at = 0, None
            return
        if v >= self.thr:
            self.at = None
            if self.stopped or m.stop:
                self.stopped = m.stop = 0
            return
        if not v < self.thr or self.stopped:
            return
        marks = self.__dict__.setdefault("marks", {})
        if self.at is None:
            self.at = tv
            mark(marks, "at", m, tv)
            return
        if restarts(marks, "at", m, self.at, tv):
            self.at = tv
            return
        if trunc_int(interval(self.at, tv)) >= self.duration:
            self.stopped = m.stop = 1


class CoolantTemp(Det):
    def __init__(self):
        super().__init__()
        self.thr = 210.0
        self.alarm = 0
        self.tv = (0, 0)

    def load(self, k):
        if k.dbl("coolant_thr") is not None:
            self.thr = k.dbl("coolant_thr") - 40.0

    def update(self, m, root):
        k = arr(root, "EngineCoolantTemp")
        if k is not None:
            self.load(k)

    def calc(self, m, param, st, v, orig, tv):
        if st == DEFAULT:
            return
        w = max(-32768, min(32767, trunc_int(v)))
        if m.first_coolant:
            m.ignon, m.coolant_ignon, m.first_coolant = tv[0], w, 0
        if not m.preheat and tv[0] <= m.es_time + 1:
            m.coolant_start = w
            ign, start = m.ignon, m.es_time
            if ign > CLOCK_SET:
                ign -= m.tsd
            if start > CLOCK_SET:
                start -= m.tsd
            d = (start - ign) & 0xFFFFFFFF
            d = min(d, 0xFFFF)
            m.ext(2, be16(m.coolant_ignon & 0xFFFF) + be16(m.coolant_start & 0xFFFF) + be16(d), 1)
            m.preheat = 1
        if (v >= self.thr and not self.alarm) or (v < self.thr and self.alarm):
            if before_set(self.tv) and set_clock(tv):
                self.tv = tv
                return
            if not self.alarm:
                self.tv, self.alarm = tv, 1
            else:
                self.alarm = 0


class OilPressure(Det):
    def __init__(self):
        super().__init__()
        self.h, self.l = 250.0, 0.0
        self.alarm = 0

    def load(self, k):
        if k.dbl("oil_pressure_h") is not None:
            self.h = k.dbl("oil_pressure_h") * 4.0
        if k.dbl("oil_pressure_l") is not None:
            self.l = k.dbl("oil_pressure_l") * 4.0

    def update(self, m, root):
        k = arr(root, "EngineOilPressure")
        if k is not None:
            self.load(k)

    def calc(self, m, param, st, v, orig, tv):
        pass  # log lines only


# ------------------------------------------------------------ 4.127

def tire_no(v):
    if not (v > -1.0 and v < 84.0):
        return None
    n = int(v)
    return n if n % 16 < 4 else None


class TireTemp(Det):
    def __init__(self):
        super().__init__()
        self.thr = 1734.96875
        self.tires = {}
        self.now = None

    def load(self, k):
        if k.dbl("tire_temp_thr") is not None:
            self.thr = -273.0 + k.dbl("tire_temp_thr") * 0.03125

    def update(self, m, root):
        k = arr(root, "TireTemp")
        if k is not None:
            self.load(k)

    def calc(self, m, param, st, v, orig, tv):
        if param == "tire_num":
            n = tire_no(v)
            self.now = n
            if n is not None and n not in self.tires:
                self.tires[n] = [0, m.wall_tv()]
            return
        if st != NORMAL or self.now is None:
            return
        t = self.tires[self.now]
        if (v >= self.thr and not t[0]) or (v < self.thr and t[0]):
            if before_set(t[1]) and set_clock(tv):
                t[1] = tv
                return
            if not t[0]:
                t[0], t[1] = 1, tv
                m.event(24, bytes([1, self.now]) + be16(0))
            else:
                t[0] = 0
                m.event(24, bytes([0, self.now]) + be16(to_uint(interval(t[1], tv), 16)))


class TirePressure(Det):
    def __init__(self):
        super().__init__()
        self.tires = {}  # number -> [state, start seconds]
        self.now = None

    def load(self, k):
        pass  # read, not used

    def synced(self, m, t):
        return t - m.tsd if t > CLOCK_SET else t

    def finish(self, m, n, t, now):
        d = max(0, min(65535, self.synced(m, now) - t[1]))
        t[0] = 2
        m.event(25, bytes([0, n]) + be16(d))

    def begin(self, m, n, t, s, sec):
        t[0], t[1] = s, self.synced(m, sec)
        m.event(25, bytes([1 if s == 1 else 2, n]) + be16(0))

    def calc(self, m, param, st, v, orig, tv):
        if param == "tire_num":
            n = tire_no(v)
            self.now = n
            if n is not None and n not in self.tires:
                self.tires[n] = [2, m.wall()]
            return
        if st == DEFAULT:
            for n in sorted(self.tires):
                t = self.tires[n]
                if t[0] != 2:
                    self.finish(m, n, t, m.wall())
            return
        if self.now is None:
            return
        n, t = self.now, self.tires[self.now]
        s = to_uint(v, 8)
        if s == t[0]:
            return
        if t[0] == 2:
            self.begin(m, n, t, s, tv[0])
        elif t[0] in (1, 3):
            self.finish(m, n, t, tv[0])
            if s != 2:
                self.begin(m, n, t, s, tv[0])


class TireGasLeak(Det):
    def __init__(self):
        super().__init__()
        self.state = bytearray(12)
        self.now = None

    def calc(self, m, param, st, v, orig, tv):
        if param == "tire_num":
            self.now = tire_no(v)
            return
        if self.now is None:
            return
        if st == DEFAULT:
            if any(self.state):
                self.state = bytearray(12)
                m.ext(4, bytes(self.state), 1)
            return
        n = self.now
        b = to_uint(v, 8)
        cur = self.state[n // 8] >> (n % 8) & 1
        if cur == b:
            return
        if b == 1:
            self.state[n // 8] |= 1 << (n % 8)
        else:
            self.state[n // 8] &= ~(1 << (n % 8)) & 0xFF
        m.ext(4, bytes(self.state), 1)


def same(a, b):
    return a == b or (a != a and b != b)


class Switch(Det):
    def __init__(self, event, brake=False):
        super().__init__()
        self.event_no, self.brake = event, brake
        self.status = 0.0

    def calc(self, m, param, st, v, orig, tv):
        if st != NORMAL:
            if self.brake:
                m.ev("GEAR", type=0, sta=st, data="%.17g" % v)
            return
        if same(v, self.status):
            return
        self.status = v
        if self.brake:
            m.ev("GEAR", type=0, sta=0, data="%.17g" % v)
        m.event(self.event_no, bytes([to_uint(v, 8)]))


class Navinfo(Det):
    def __init__(self):
        super().__init__()
        self.status = 0

    def calc(self, m, param, st, v, orig, tv):
        s = 0 if st == DEFAULT else to_uint(v, 8)
        if s == self.status:
            return
        self.status = s
        dist = 0xFFFFFFFF if m.distance == 4294967295.0 else to_uint(m.distance * 10.0, 32)
        m.ext(2 if s == 1 else 3, be32(dist) +
              be32(to_uint(m.cal * 1000.0, 32)), 2)


class Door(Det):
    def __init__(self):
        super().__init__()
        self.open = 0
        self.first = 1

    def calc(self, m, param, st, v, orig, tv):
        if st != NORMAL:
            return
        b = to_uint(v, 8)
        if b > 1:
            return
        o = 1 - b
        if not self.first and self.open == o:
            return
        self.open, self.first = o, 0
        m.ext(3, bytes([3 if o else 0]), 1)


class MoveStat(Det):
    def __init__(self):
        super().__init__()
        self.flag = 0
        self.speed = self.rpm = 0.0

    def calc(self, m, param, st, v, orig, tv):
        if st == DEFAULT:
            self.flag = 0
            return
        if param == "speed":
            self.speed = v
        else:
            self.rpm = v
        if self.speed > 1.0 and self.rpm > 0.0:
            self.flag = 1
        elif self.speed <= 1.0 and self.rpm <= 0.0:
            self.flag = 0


class Cruise(Det):
    def __init__(self):
        super().__init__()
        self.flag = 0xFF

    def calc(self, m, param, st, v, orig, tv):
        self.flag = 1 if st == NORMAL and v == 1.0 else 0


class Torque(Det):
    def __init__(self, m):
        super().__init__()
        self.thr, self.real = 250, 250.0
        self.trigger = 0
        self.wait = 0
        self.settle = 0
        self.reload(m)

    def reload(self, m):
        lim = m.key_int("vyk.torque_limit", None)
        if lim is not None:
            self.thr = lim & 0xFF
            self.real = float(lim) + m.key_int("vyk.torque_feedback_offset", 10)
        if m.keys.get("vyk.torque_limit_en", "").strip().lower() not in ("true", "yes"):
            self.thr = 250
        self.alert = m.key_int("vyk.torque_feedback_alert", 0) & 0xFF
        self.minutes = m.key_int("vyk.torque_feedback_interval", 5)
        self.cycles = m.key_int("vyk.torque_feedback_cycle", 0)
        self.wait = min(6000 * self.minutes, INT_MAX)

    def calc(self, m, param, st, v, orig, tv):
        if m.torque:
            m.torque = 0
            self.reload(m)
            self.settle = 1
            self.wait = min(6000 * self.minutes, INT_MAX)
            self.trigger = 0
            return
        if self.settle:
            self.settle = 0 if self.settle == 400 else self.settle + 1
            return
        if self.thr == 250 or self.alert or self.cycles or st != NORMAL:
            return
        if v + 125.0 > self.real:
            self.trigger += 1
            self.wait = min(self.wait + 1, INT_MAX)
            if self.trigger > 10 and self.wait > 6000 * self.minutes:
                self.alert = m.key_int("vyk.torque_feedback_alert", 0) & 0xFF
                if self.alert == 0:
                    m.ext(0, bytes([1, (self.thr - 125) & 0xFF]), 1)
                    self.wait = self.trigger = 0
        else:
            self.trigger = 0
            self.wait = min(self.wait + 1, INT_MAX)


class OTAInfo(Det):
    TYPES = {"engine_speed": 4, "speed": 3, "parking_brake": 2, "gear": 1}

    def __init__(self):
        super().__init__()
        self.st = {1: 2, 2: 2, 3: 2, 4: 2}
        self.count = 0

    def post(self, m, typ, on):
        s = 1 if on else 0
        if self.st[typ] != s:
            self.st[typ] = s
            m.ev("VINFO", type=typ, distance="0", state=s)

    def npark(self, m, val):
        self.post(m, 1, val == 1)

    def calc(self, m, param, st, v, orig, tv):
        if st != NORMAL:
            return
        if param == "distance":
            self.count += 1
            if self.count >= 12:
                self.count = 0
                m.ev("VINFO", type=0, distance="%.17g" % v, state=2)
            return
        on = {"engine_speed": v > 0.0, "speed": v > 2.0, "parking_brake": v != 0,
              "gear": v == 0}[param]
        self.post(m, self.TYPES[param], on)


# Rows of the detector table in order (name, parameters, maker or None).
ROWS = [
    ("Monitor", None, None),
    ("AccidentDoubt", ["speed", "low_beam_head_light", "high_beam_head_light",
                       "right_turn_light", "left_turn_light"], None),
    ("Statistics", None, None),
    ("RapidAccel", ["speed"], lambda m: Rapid(True)),
    ("RapidDecel", ["speed"], lambda m: Rapid(False)),
    ("LongIdle", ["speed", "engine_speed"], lambda m: LongIdle()),
    ("NeutralGlide", ["speed", "gear", "clutch", "neutral_switch", "neutral_switch_AMT"],
     lambda m: NeutralGlide()),
    ("NeutralAlert", ["speed", "engine_speed"], lambda m: NeutralAlert()),
    ("OverSpeed", ["speed"], lambda m: OverSpeed()),
    ("EngineStart", ["engine_speed"], lambda m: EngineStart()),
    ("EngineSuperSpeed", ["engine_speed"], lambda m: EngineSuperSpeed()),
    ("EngineTemperature", ["coolant_temperature", "intake_temperature"],
     lambda m: EngineTemperature()),
    ("FuelLeakageAlert", ["fuelleakage"], lambda m: FuelLeakage()),
    ("ParkingBoom", ["speed", "engine_speed", "gear", "ap", "neutral_switch",
                     "neutral_switch_AMT"], lambda m: ParkingBoom()),
    ("FatigueDriving", ["speed"], None),
    ("Parking", ["speed"], lambda m: Parking()),
    ("EngineCoolantTemp", ["coolant_temperature"], lambda m: CoolantTemp()),
    ("EngineOilPressure", ["engine_oil_pressure"], lambda m: OilPressure()),
    ("TireTemp", ["tire_num", "tire_temp"], lambda m: TireTemp()),
    ("TirePressure", ["tire_num", "tire_pressure_threshold_detection"],
     lambda m: TirePressure()),
    ("ParkingBrake", ["parking_brake"], lambda m: Switch(27, brake=True)),
    ("TrailerParkingBrake", ["trailer_parking_brake"], lambda m: Switch(28)),
    ("ReverseGearSwitch", ["reverse_gear_switch"], lambda m: Switch(29)),
    ("NavinfoStart", ["nav_info_status"], lambda m: Navinfo()),
    ("VehicleMoveStat", ["speed", "engine_speed"], lambda m: MoveStat()),
    ("CruiseStat", ["cruise_ctrl"], lambda m: Cruise()),
    ("TorqueFeedback", ["torque_feedback"], lambda m: Torque(m)),
    ("DoorState", ["door_driver"], lambda m: Door()),
    ("TireGasLeak", ["tire_num", "tire_status"], lambda m: TireGasLeak()),
    ("AirConditionerState", None, None),
    ("OTAvehicleinfo", ["distance", "gear", "parking_brake", "speed", "engine_speed"],
     lambda m: OTAInfo()),
]

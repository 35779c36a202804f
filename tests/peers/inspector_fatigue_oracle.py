#!/usr/bin/python3
"""The oracle's model of fatigue driving: up to three drivers, the stopped
state, the rest rule and its mirror for driving spans with day and night
limits, checked once a second on the inspector's 200 ms tick. Used by
inspector_oracle.py; written from the rules, sharing no code with the
program."""
import calendar
import math
import time

from inspector_detectors_oracle import (CLOCK_SET, STEP, Det, arr, clock_step, interval, mark,
                                       restarts, trunc_int)

MAX_DRIVERS = 3


class Driver:
    def __init__(self, did):
        self.id = did
        self.fatigue = self.pro = self.sign_in = 0
        self.occur = self.virtual = self.sign_in_time = 0
        self.stop = self.start = self.sign_out = 0


def owed(p, first, second):
    v = (1.0 - p / first) * second
    if not v > 0:
        return 0
    return int(v)


class Fatigue(Det):
    def __init__(self):
        super().__init__()
        self.drivers = {}
        self.cnt = 0
        self.first = 0
        self.speed_tv = (0, 0)
        self.stopped = 0
        self.thr = 0.0
        self.dur = 0
        self.dc = self.nc = 14400.0
        self.dr = self.nr = 1200.0
        self.day = [0, 0, 0]
        self.night = [0, 0, 0]
        self.count = 0

    # ---------------------------------------------------------- settings
    def take(self, k):
        if k is None:
            return
        if k.dbl("speed_thr") is not None:
            self.thr = k.dbl("speed_thr")
        if k.int("speed_duration") is not None:
            self.dur = k.int("speed_duration")
        for key, attr in (("day_continue_drive_time", "dc"), ("day_least_relax_time", "dr"),
                          ("night_continue_drive_time", "nc"),
                          ("night_least_relax_time", "nr")):
            v = k.dbl(key)
            if v is not None and v > 0 and math.isfinite(v):
                setattr(self, attr, v * 60.0)
        for i, part in enumerate(("h", "m", "s")):
            if k.int("day_start_time_" + part) is not None:
                self.day[i] = k.int("day_start_time_" + part)
            if k.int("night_start_time_" + part) is not None:
                self.night[i] = k.int("night_start_time_" + part)

    def load(self, k):
        self.take(k)

    def update(self, m, root):
        self.take(arr(root, "FatigueDriving"))

    # ---------------------------------------------------------- periods
    @staticmethod
    def at(t, hms):
        tm = time.gmtime(t)
        return calendar.timegm((tm.tm_year, tm.tm_mon, tm.tm_mday, hms[0], hms[1], hms[2]))

    def relaxed(self, stop, start):
        if start <= stop:
            return False
        D, N, D2 = self.at(stop, self.day), self.at(stop, self.night), self.at(start, self.day)
        rest = float(start - stop)
        if D < stop <= N:
            if start <= N:
                return rest > self.dr
            p = float(N - stop)
            if p >= self.dr:
                return True
            return start - N >= owed(p, self.dr, self.nr)
        if stop > N:
            if D2 != D and start > D2:
                return True
            return rest > self.nr
        if start > D:
            p = float(D - stop)
            if p >= self.nr:
                return True
            return start - D >= owed(p, self.nr, self.dr)
        return rest > self.nr

    def fatigued(self, v, t):
        D, N, D2 = self.at(v, self.day), self.at(v, self.night), self.at(t, self.day)
        drive = float(t - v)
        if D < v <= N:
            if t <= N:
                return drive > self.dc
            p = float(N - v)
            return p >= self.dc or t - N >= owed(p, self.dc, self.nc)
        if v > N:
            if D2 != D and t > D2:
                return True
            return drive > self.nc
        if t <= D:
            return drive > self.nc
        p = float(D - v)
        return p >= self.nc or t - D >= owed(p, self.nc, self.dc)

    # ---------------------------------------------------------- inputs
    def signed_in(self):
        return [r for r in self.drivers.values() if r.sign_in]

    def calc(self, m, param, st, v, orig, tv):
        if st == 2:
            self.speed_tv = (0, 0)
            self.valid = 0
            return
        if v != v:
            return
        self.valid = 1
        if v >= self.thr:
            self.speed_tv = (0, 0)
            if self.stopped:
                self.stopped = 0
                for r in self.signed_in():
                    r.start = m.wall()
            return
        if self.stopped:
            return
        marks = self.__dict__.setdefault("marks", {})
        if self.speed_tv == (0, 0):
            self.speed_tv = tv
            mark(marks, "stop", m, tv)
            # a stop needs no time at all when speed_duration is 0
            if self.dur > 0:
                return
        elif restarts(marks, "stop", m, self.speed_tv, tv):
            # set since, stepped back or forward: the hold starts again here
            self.speed_tv = tv
            return
        held = interval(self.speed_tv, tv)
        # the whole seconds held, not the difference of the whole seconds
        if trunc_int(held) < self.dur:
            return
        self.stopped = 1
        for r in self.signed_in():
            r.stop = m.wall()

    def ig(self, m, val):
        if not val:
            if not self.stopped:
                for r in self.signed_in():
                    r.stop = m.wall()
            self.stopped = 1
        self.speed_tv = (0, 0)

    def driver(self, m, st, did):
        t = m.wall()
        r = self.drivers.get(did)
        if r is not None:
            if r.sign_in == st:
                return
            if not st:
                r.sign_in = 0
                r.sign_out = r.stop = t
                return
            self.sign_out_all(t)
            r.sign_in = 1
            r.sign_in_time = t
            if not self.stopped:
                r.start = t
            return
        if not st:
            return
        if self.cnt == 0:
            self.first = did
        if self.cnt >= MAX_DRIVERS:
            self.drivers.pop(self.first, None)
            self.first = did
            self.cnt = MAX_DRIVERS - 1
        self.sign_out_all(t)
        r = Driver(did)
        r.sign_in = 1
        if not self.stopped:
            r.pro = 1
            r.sign_in_time = r.start = r.virtual = t
        self.drivers[did] = r
        self.cnt += 1

    def sign_out_all(self, t):
        for r in self.signed_in():
            r.sign_in = 0
            r.sign_out = r.stop = t

    # ---------------------------------------------------------- the check
    def tick(self, m):
        self.count += 1
        if self.count < 5:
            return
        self.count = 0
        self.follow_step(m)
        for r in list(self.drivers.values()):
            self.check(m, r)

    def follow_step(self, m):
        """A step of the wall clock between two checks (either way) moves the
        drivers' times with it: no driving or rest is added or lost."""
        marks = self.__dict__.setdefault("marks", {})
        last = marks.get("check")
        wall = m.wall()
        step = clock_step(marks, "check", m, wall)
        if last is None or not (last[0] > CLOCK_SET and wall > CLOCK_SET) or abs(step) <= STEP:
            return
        by = int(math.floor(abs(step) + 0.5)) * (1 if step > 0 else -1)
        for r in self.drivers.values():
            for a in ("occur", "virtual", "sign_in_time", "stop", "start", "sign_out"):
                if getattr(r, a):
                    setattr(r, a, getattr(r, a) + by)

    def check(self, m, r):
        if not r.sign_in:
            return
        t = m.wall()
        if r.fatigue:
            if r.occur < r.stop < r.start and self.relaxed(r.stop, r.start):
                r.virtual = t
                r.fatigue = 0
            return
        if r.start == 0:
            return
        if r.stop != 0:
            if r.start > r.stop:
                if self.relaxed(r.stop, r.start):
                    r.virtual = t
                r.stop = 0
            return
        if not r.pro:
            r.virtual = t
            r.pro = 1
            return
        if t <= r.virtual or not self.fatigued(r.virtual, t):
            return
        r.occur = t
        r.fatigue = 1
        m.event(16)

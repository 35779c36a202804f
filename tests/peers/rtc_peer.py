#!/usr/bin/python3
"""The guest's RTC (/dev/rtc0, rtc-cmos) as a peer sees it between suspend
steps: its time (RTC_RD_TIME) and its wake alarm (RTC_WKALM_RD). The kernel
lets one descriptor hold the RTC at a time, so hold() makes every use of it
by the program fail (EBUSY) until released."""
import calendar
import contextlib
import fcntl
import os
import struct

RTC = "/dev/rtc0"
# struct rtc_time: nine ints; struct rtc_wkalrm: enabled, pending (unsigned
# char each), then a struct rtc_time (int-aligned)
RTC_TIME = struct.Struct("9i")
RTC_WKALRM = struct.Struct("BB2x9i")


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("p") << 8) | nr


RTC_RD_TIME = _ioc(2, 0x09, RTC_TIME.size)
RTC_WKALM_RD = _ioc(2, 0x10, RTC_WKALRM.size)


def _seconds(f):
    sec, mn, hour, mday, mon, year = f[:6]
    return calendar.timegm((year + 1900, mon + 1, mday, hour, mn, sec, 0, 0, 0))


def read():
    """(RTC seconds, alarm seconds, alarm enabled), the RTC's fields read as UTC."""
    fd = os.open(RTC, os.O_RDONLY)
    try:
        t = RTC_TIME.unpack(fcntl.ioctl(fd, RTC_RD_TIME, bytes(RTC_TIME.size)))
        a = RTC_WKALRM.unpack(fcntl.ioctl(fd, RTC_WKALM_RD, bytes(RTC_WKALRM.size)))
    finally:
        os.close(fd)
    return _seconds(t), _seconds(a[2:]), a[0]


@contextlib.contextmanager
def hold():
    fd = os.open(RTC, os.O_RDONLY)
    try:
        yield
    finally:
        os.close(fd)

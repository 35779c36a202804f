#!/usr/bin/python3
"""The box's GPIO lines as the world outside the box sees them.

/sys/class/gpio in the test box keeps the kernel's rules (a write to an
input's value fails, "out" drives low), so a peer that stands for the wiring
uses the side door /run/testbox.d/gpio/gpioN/level: the line's electrical
level, and for an input the level the outside applies.

    import gpio_lines
    gpio_lines.reset(88)          # exported, an input at 0, as the box starts it
    gpio_lines.drive(124, 1)      # the outside pulls an input high
    gpio_lines.level(95)          # 0 or 1: what the wire carries
    gpio_lines.powered(120)       # an output left high (a restart finds it so)
"""
import errno
import os

SYS = "/sys/class/gpio/"
SIDE = "/run/testbox.d/gpio/"


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def export(n):
    """The line exported (nothing when it is already)."""
    if os.path.isdir(SYS + "gpio%d" % n):
        return
    try:
        _write(SYS + "export", "%d\n" % n)
    except OSError as e:
        if e.errno != errno.EBUSY:
            raise


def reset(n):
    """The line as the box starts it: exported, an input, active high, no
    edge, with nothing driving it from outside (it reads 0)."""
    export(n)
    d = SYS + "gpio%d/" % n
    _write(d + "edge", "none\n")
    _write(d + "direction", "in\n")
    _write(d + "active_low", "0\n")
    drive(n, 0)


def powered(n):
    """An output driven high, as an earlier run left it."""
    export(n)
    _write(SYS + "gpio%d/direction" % n, "high\n")


def drive(n, v):
    """The level that the outside applies to the line (an input reads it)."""
    _write(SIDE + "gpio%d/level" % n, "%d\n" % (1 if v else 0))


def level(n):
    """The line's electrical level, 0 or 1."""
    with open(SIDE + "gpio%d/level" % n) as f:
        return int(f.read())

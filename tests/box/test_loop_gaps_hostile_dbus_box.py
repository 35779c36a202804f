"""The OTA server's D-Bus door as a hostile peer on the same bus uses it,
while the server's loop "ota" is watched: method calls written back to back
far faster than a binding makes them by a stranger to the OTA client's
name (the server drops its calls unanswered) that never reads what the bus
sends it or reads all of it, calls of the OTA client whose one argument is
as large as the bus lets a message be, arguments of the wrong type of that
size, and a flood of signals on the
server's own path and interface. Meanwhile (and after) the OTA client's
getErrorCode is answered, the loop's longest gap stays far under the
watchdog's limit with no reboot, and then a real MCU2 update through the
OTA client succeeds and kxb keeps running (loop_gaps_support.py). One start
of kxb; the rows run in order."""
import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import loop_gaps_support as lg  # noqa: E402
from loop_gaps_support import Row  # noqa: E402
import dbus_raw  # noqa: E402
import ota_client  # noqa: E402

IFACE = ota_client.PREFIX + lg.SELF
# the bus's own bound of one message (tests/peers/ota-bus.conf), less room
# for the header
ARG_MAX = 33554432 - (2 << 20)
# how long a flood lasts and at most how many messages it holds (the bus
# keeps what the flooder does not read in the box's memory)
FLOOD_SECONDS = 8
FLOOD_MAX = 40000


def flooder(box, read=True):
    return dbus_raw.Flooder(os.environ["DBUS_SESSION_BUS_ADDRESS"], read=read)


def served_meanwhile(box, flood):
    """flood() runs in a thread while the OTA client asks getErrorCode; the
    answer comes (no upper bound), then the flood ends."""
    done = []
    th = threading.Thread(target=lambda: done.append(flood()), daemon=True)
    th.start()
    r = box.call("getErrorCode", lg.EXT + "/meanwhile.tar.gz", timeout=300)
    assert r[0] == "reply", (r, box.tail())
    th.join(600)
    assert done and done[0] > 0, done
    print("%d messages written" % done[0], flush=True)


def flood_of(make, read=True, seconds=FLOOD_SECONDS, count=FLOOD_MAX):
    """A row's feed: the message make(flooder) written again and again by a
    stranger that reads (and drops) what the bus sends it, or with read
    False never reads it, so that the bus holds it back."""
    def feed(box):
        f = flooder(box, read)
        msg = make(f)
        try:
            served_meanwhile(box, lambda: f.flood(msg, seconds=seconds, count=count))
        finally:
            f.close()
    return feed


def signal_of(member, sig="", args=()):
    return lambda f: f.signal(ota_client.PATH, IFACE, member, sig, args)


def call_of(member, sig="", args=()):
    return lambda f: f.call(ota_client.SERVER, ota_client.PATH, IFACE, member, sig, args)


def largest_argument(box):
    # a path of the largest size a message may carry, from the OTA client
    # itself (the owner of its name: a stranger's calls are dropped
    # unanswered), to each member that takes one
    big = lg.EXT + "/" + "p" * ARG_MAX
    for member in ("getErrorCode", "startUpdate_tbox", "startGeneration"):
        r = box.c.call(lg.SELF, member, "s", [big], timeout=300)
        assert r[0] in ("reply", "error"), (member, r, box.tail())


def largest_wrong_type(box):
    # a byte array of the largest size where a path is due, and where no
    # argument is due
    for member in ("getErrorCode", "startUpdate_tbox", "getVersions"):
        r = box.c.call(lg.SELF, member, "ay", [bytes(ARG_MAX)], timeout=300)
        assert r[0] in ("reply", "error"), (member, r, box.tail())


ROWS = [
    Row("calls whose answers are never read", "ota",
        flood_of(call_of("getErrorCode", "s", [lg.EXT + "/flood.tar.gz"]), read=False)),
    Row("calls as fast as the bus takes them", "ota", flood_of(call_of("getVersions"))),
    Row("signals on the server's own interface", "ota",
        flood_of(signal_of("startUpdate_tbox", "s", [lg.EXT + "/sig.tar.gz"]))),
    Row("largest argument", "ota", largest_argument),
    Row("largest argument of the wrong type", "ota", largest_wrong_type),
]


class DbusGaps(lg.RowsCase):
    def test_hostile_bus_peers_keep_the_loop_serving(self):
        # KXB_ROWS: the names of the rows to run, comma-separated (all)
        only = os.environ.get("KXB_ROWS")
        for row in ROWS:
            if only and row.name not in only.split(","):
                continue
            with self.subTest(row.name):
                self.box.run_row(self, row)
                self.box.mcu2_update(self)

    # A stranger's signals for twice as long (some 80000 of them): the loop
    # keeps turning, but the server works through them one by one in the
    # order the bus hands them on, and the OTA client's getVersions, asked
    # once the flood has ended, gets no answer within a minute.
    def test_long_signal_flood_leaves_the_client_served(self):
        self.box.run_row(self, Row("signals for twice as long", "ota", flood_of(
            signal_of("startUpdate_tbox", "s", [lg.EXT + "/sig.tar.gz"]),
            seconds=2 * FLOOD_SECONDS, count=5 * FLOOD_MAX)))
        self.box.mcu2_update(self)


if __name__ == "__main__":
    unittest.main()

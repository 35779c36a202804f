"""What the hostile pool tests share: the pool's figure watched while an
attack runs (its charge sampled from the probe's "pool" command on a
thread of its own, so that a large block held only while a document is
read shows too), the table of attack rows with what each got, and a real
MCU2 update through the OTA client, which the box must still carry out
after the attacks.

    watch = PoolWatch(probe)            # the probe instance that answers "pool"
    with watch.row("what was sent") as row:
        ...attack...
        row.outcome = "refused"         # what the program did
    watch.assert_under(test)            # every row's peak and final charge
"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import wait_for  # noqa: E402
import mcu2_boot  # noqa: E402
import update_pkg as up  # noqa: E402

MIB = 1 << 20
# what the pool may charge, the program's own use (about 2 MiB) included
POOL_MAX = 10 * MIB
EXCEED = "Exceed memory maximum limits"
SELF = "SelfUpdateAPI_1"


class LockedProbe:
    """A probe's command() under one lock, shared by the sampler and the
    test's own commands (the probe counts answers by their order)."""

    def __init__(self, probe):
        self.probe = probe
        self.lock = threading.Lock()

    def command(self, line, timeout=60.0):
        with self.lock:
            return self.probe.command(line, timeout)

    def __getattr__(self, name):
        return getattr(self.probe, name)


class Row:
    def __init__(self, what):
        self.what = what
        self.outcome = None
        self.peak = 0
        self.after = 0
        self.seconds = 0.0

    def __repr__(self):
        return "%s: %s (pool peak %d, after %d, %.1f s)" % (
            self.what, self.outcome, self.peak, self.after, self.seconds)


class PoolWatch:
    def __init__(self, probe, period=0.1):
        self.probe = probe if isinstance(probe, LockedProbe) else LockedProbe(probe)
        self.period = period
        self.rows = []
        self.start = self.charge()
        sys.stderr.write("pool at the start: %d bytes\n" % self.start)

    def charge(self):
        return int(self.probe.command("pool"))

    def row(self, what):
        return _Watching(self, Row(what))

    def over(self):
        return [r for r in self.rows if r.peak >= POOL_MAX or r.after >= POOL_MAX]

    def assert_under(self, test):
        test.assertEqual([], self.over(), self.rows)


class _Watching:
    def __init__(self, watch, row):
        self.watch, self.r = watch, row
        self.done = threading.Event()

    def _sample(self):
        while not self.done.wait(self.watch.period):
            try:
                self.r.peak = max(self.r.peak, self.watch.charge())
            except Exception:   # the program gone: the row's checks say so
                return

    def __enter__(self):
        self.t0 = time.monotonic()
        self.t = threading.Thread(target=self._sample, daemon=True)
        self.t.start()
        return self.r

    def __exit__(self, *exc):
        self.done.set()
        self.t.join(120)
        try:
            self.r.after = self.watch.charge()
        except Exception:
            self.r.after = -1
        self.r.peak = max(self.r.peak, self.r.after)
        self.r.seconds = time.monotonic() - self.t0
        self.watch.rows.append(self.r)
        sys.stderr.write("row %r\n" % self.r)
        return False


def flash_mcu2(test, client, ota_probe, path="/extdata/update/mcu2pkg.tar.gz"):
    """A real MCU2 update through the OTA client: a package handed to the
    self-update, flashed to the bootloader peer on can1, the image as sent
    (ota_probe records EVENT_PROC_ECU_UPDATE_RESULT)."""
    app = bytes((i * 29 + 7) & 0xFF for i in range(6000))
    fw = mcu2_boot.package([(0x10, 0, b"\xB1\xB2\xB3\xB4", [(0x80000, app)])])
    done = len(ota_probe.records("EVENT_PROC_ECU_UPDATE_RESULT"))
    boot = mcu2_boot.Boot()
    try:
        up.write(path, up.full([("mcu2", "mcu2.bin", fw, None)]))
        test.assertEqual(("reply", [0]), client.call(SELF, "startUpdate_tbox", "s", [path], 90))
        test.assertTrue(wait_for(
            lambda: len(ota_probe.records("EVENT_PROC_ECU_UPDATE_RESULT")) > done, 180))
        r = ota_probe.records("EVENT_PROC_ECU_UPDATE_RESULT")[done]
        test.assertEqual((0, 0), (r["id"], r["result"]), (boot.log, boot.errors))
        test.assertEqual([], boot.errors)
        test.assertEqual(app, boot.image[0x80000])
    finally:
        boot.close()
        if os.path.exists(path):
            os.unlink(path)

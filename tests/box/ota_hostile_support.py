"""Helpers of the hostile OTA client's tests in the test box: kxb_test
started with the diagnostic module, the D-Bus server on a private bus and
the probe "ota" that records the update results; a link's parameters as the
client writes them; an MCU2 update handed over through the client's
self-update."""
import os
import struct

from entry_support import KXB_TEST, Kxb, reset_conf, wait_for
from probe_support import Probe
import ota_client
import update_pkg as up

TP, SELF = "TPAPI_1", "SelfUpdateAPI_1"
RESULT = "EVENT_PROC_ECU_UPDATE_RESULT"
OTA = Probe("ota", record=(RESULT,))
PKG = "/extdata/update/mcu2pkg.tar.gz"


def start(task, sys_keys=None, prepare=lambda: None):
    """The sample configuration with task and sys_keys, prepare() for more,
    kxb_test up with its D-Bus server: (kxb, client)."""
    assert os.path.exists("/run/testbox")
    reset_conf(task=task, sys_keys=sys_keys)
    prepare()
    OTA.write_init()
    _, addr = ota_client.start_bus()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
    os.environ["KXB_TEST_NO_EVPOWER"] = "1"     # no ignition: nothing but the client acts
    k = Kxb(("-r", "-v"), prog=KXB_TEST)
    assert k.wait_line("Dbus server unix fd is"), k.stderr()[-3000:]
    assert OTA.ready()
    return k, ota_client.Client(addr)


def link_args(phys, resp, func, rc78=0, rc78t=3, p2=0, p2s=0, filler=0x55):
    """createUdsOnCanLogicalLink's arguments: interface, ISO 15765-3 and -2."""
    i3 = [p2, p2s, 0, 0, rc78t, rc78, 0, 0, 0, 0, 0, 0]
    i2 = [0, 0, 0, 0, 0, 0, 0, 0, filler, 1, 0, 0, 0, func & 0xFFFFFFFF, 0, 0,
          phys & 0xFFFFFFFF, 0, 0, resp & 0xFFFFFFFF]
    return [7, i3, i2]


def s32(v):
    """A 32-bit identifier as the int32 handle a client passes."""
    return struct.unpack("<i", struct.pack("<I", v & 0xFFFFFFFF))[0]


def flash(c, fw, during=lambda: None, timeout=200):
    """The MCU2 package fw handed to the self-update by client c; during()
    runs before the start and while the update goes on. The result records
    posted since."""
    for d in ("/data/update", "/extdata/update"):
        os.makedirs(d, exist_ok=True)
    n = len(OTA.records(RESULT))
    up.write(PKG, up.full([("mcu2", "mcu2.bin", fw, None)]))
    during()
    kind, v = c.call(SELF, "startUpdate_tbox", "s", [PKG], timeout=120)
    assert (kind, v) == ("reply", [0]), (kind, v)
    wait_for(lambda: during() or len(OTA.records(RESULT)) > n, timeout=timeout)
    return OTA.records(RESULT)[n:]

"""The box for the hostile tests of the head-unit link
(tests/box/test_brix_*_hostile*.py): kxb_test with the head-unit link, the
OTA D-Bus server (the OTA client on a private bus), the phone-app server
(the phone in a network namespace of its own behind the veth uap0, its
WLAN) and the probe "happ" posting the power and ignition events; the
phone authenticated. start(cls) puts k (kxb), c (the OTA client) and app
(the phone) on the test class; the head unit's own network is the test's.
add_rows(cls, rows) makes a table of attack rows the class's tests."""
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, Kxb, reset_conf, sys_key, wait_for  # noqa: E402
from probe_support import Probe  # noqa: E402
import ota_client  # noqa: E402
from phone_app import PhoneApp  # noqa: E402

TASK = """<task>
  <module type="brix-server" name="proc-brix-server" loop="local" required="1" active="1">
    <address>2.2.2.2</address><port>7001</port>
  </module>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="probe" name="happ" loop="main" required="1"/>
  <module type="http-server" name="proc-http-server" loop="local" required="1" active="1">
    <address>192.168.48.100</address><port>5001</port><ap_path>/sys/class/net/uap0</ap_path>
  </module>
</task>
"""
HUAPI = "HUAPI_1"
HAPP = Probe("happ")
LINKED = "HU connected, [is_brix_connected] turns to [1]"


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def listening(addr, port):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def prepare():
    """Before the head unit's network is made: the sample configuration."""
    assert os.path.exists("/run/testbox")
    reset_conf(task=TASK)


def start(cls):
    cls.bus_pid, addr = ota_client.start_bus()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
    cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
    assert cls.k.wait_line("Listening", 60), cls.k.stderr()[-3000:]
    assert cls.k.wait_line("Dbus server unix fd is", 60), cls.k.stderr()[-3000:]
    cls.c = ota_client.Client(addr)
    sh("ip netns add phone && ip link add uap0 type veth peer name wl0 netns phone && "
       "ip addr add 192.168.48.100/24 dev uap0 && ip link set uap0 up && "
       "ip -n phone addr add 192.168.48.2/24 dev wl0 && ip -n phone link set wl0 up")
    os.makedirs("/sys/class/net/uap0", exist_ok=True)
    assert HAPP.ready(), cls.k.stderr()[-3000:]
    HAPP.post("EVENT_APP_POWER", value=27.5, range=2)
    HAPP.post("EVENT_APP_SW", code=0, val=1)
    assert wait_for(lambda: listening("192.168.48.100", 5001), 90, 0.2), cls.k.stderr()[-3000:]
    cls.app = PhoneApp("192.168.48.100", 5001, sys_key("local.rootKey"), sys_key("local.iv"),
                       sys_key("vin"), 5)
    cls.app.authenticate()


def add_rows(cls, rows, before=None):
    """rows: (name, gets round the fix); each method row_<name> of cls
    becomes test_NN_<name> (before(self) first, then the row, then
    self.alive()), an expected failure where it gets round."""
    def make(name, gets_round):
        def test(self):
            if before:
                before(self)
            getattr(self, "row_" + name)()
            self.alive()
        test.__doc__ = getattr(cls, "row_" + name).__doc__
        return unittest.expectedFailure(test) if gets_round else test
    for i, (name, gets_round) in enumerate(rows):
        setattr(cls, "test_%02d_%s" % (i, name), make(name, gets_round))

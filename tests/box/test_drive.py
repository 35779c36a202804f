#!/usr/bin/python3
"""The whole box on one drive: the product kxb with the sample configuration
and every peer (tests/peers/drive.py) from ignition on through the dial, the
platform login, the platform's over-speed setting, reports, a remote door
lock, a stop whose accident-doubt record answers the platform's query, UDS
reads through the DCM, the OTA update client's UDS link, the phone app and
the head unit, a lost link, a data connection the network ends, the route's
speeding and harsh braking as driving events at the platform, sleep to the
next wake, and MCU2 flashed
through the OTA client, with the production line's end-of-line test after
the first wake (--eol). Fails at the first stage that does not come, naming
it, when kxb counted a failed command (a stand-in unlike the box, or a real
fault), when the module answered a command with ERROR (one it does not
know), or when the NAT table holds the data connection's rule other than
once."""
import os
import subprocess
import sys

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

SRC = os.environ.get("KXB_SOURCE_DIR", "/work/main")
BIN = os.environ.get("KXB_BINARY_DIR", SRC + "/build")
LOG = "/run/drive/drive.log"


def main():
    p = subprocess.run(["/usr/bin/python3", SRC + "/tests/peers/drive.py",
                        "--kxb", BIN + "/src/kxb/kxb", "--log", LOG, "--wait-minutes", "1",
                        "--eol"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = p.stdout
    print(out, end="", flush=True)
    lines = out.splitlines()
    missing = [l for l in lines if ": MISSING after " in l]
    fails = [l for l in lines if "failed commands counted:" in l]
    bad = []
    if missing:
        bad.append("the first stage that did not come: " + missing[0].split("  ", 1)[-1])
    elif p.returncode != 0:
        bad.append("the drive ended with status %d" % p.returncode)
    if not fails or not fails[-1].endswith("counted: 0"):
        bad.append("failed commands on a clean drive: " + (fails[-1] if fails else "not read"))
    errors = [l for l in lines if "answered ERROR:" in l]
    if not errors or not errors[-1].endswith("ERROR: 0"):
        bad.append("AT commands the module does not know: " + (errors[-1] if errors else "-"))
    nat = [l for l in lines if "NAT rules in the box's table:" in l]
    if not nat or "table: 1 " not in nat[-1]:
        bad.append("one NAT rule for the data connection: " + (nat[-1] if nat else "-"))
    for stage in ("wake", "eol", "dial", "link", "settings", "reports", "faults", "command",
                  "record", "uds", "dtc", "ota", "diag", "phone", "head unit", "antenna",
                  "link loss", "lte0 down", "events", "sleep", "wake again", "mcu2 flash"):
        if not missing and not any("  %s: " % stage in l for l in lines):
            bad.append("stage %s not shown" % stage)
    if bad:
        try:
            with open(LOG) as f:
                tail = f.readlines()[-200:]
        except OSError:
            tail = []
        print("---- the last lines of the drive's log\n" + "".join(tail))
        for b in bad:
            print("FAIL: " + b)
        return 1
    print("OK: every stage came")
    return 0


if __name__ == "__main__":
    sys.exit(main())

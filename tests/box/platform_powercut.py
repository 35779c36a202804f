#!/usr/bin/python3
"""The guest's side of test_platform_powercut_host.sh (the cache lives on a
disk image mounted at /extdata):
  platform_powercut.py cache   caches reports while the modem is offline,
                               printing "PC_CACHED N" once report N is cached,
                               until the guest is killed from outside
  platform_powercut.py check   brings the link up and drains the cache:
                               "PC_CHECK_OK N" when every report up to the
                               last one announced came back, else PC_CHECK_BAD"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import CRED, Box, cached_records, peer, setup, wait_for  # noqa: E402


def body(n):
    return bytes(22) + bytes([0x26, 0x03, 0x04, 0x05, 0x06, 0x07]) + struct.pack(">I", n)


def main(mode, last):
    p = peer()
    setup(p.port, credential=CRED, keep_cache=True)
    box = Box()
    box.power(2)
    box.powermode(1)
    if mode == "cache":
        n = 0
        while True:
            box.upload(0x0200, body(n))
            # on disk, as read back: the log line comes also when the append fails
            if not wait_for(lambda: cached_records() > n, 20):
                print("PC_CACHE_FAILED", flush=True)
                return 1
            print("PC_CACHED %d" % n, flush=True)
            n += 1
    box.modem(1)
    if not p.wait(lambda: p.accepted_creds, 90) or \
            not box.wait_active():
        print("PC_CHECK_BAD no session", flush=True)
        print(box.log()[-3000:])
        return 1
    box.proctime()
    want = {body(i) for i in range(last + 1)}
    got = lambda: {f.msg.body for f in p.of(0x0200)}  # noqa: E731
    ok = p.wait(lambda: want <= got(), last + 30)
    print(("PC_CHECK_OK %d" if ok else "PC_CHECK_BAD %d") % len(got() & want), flush=True)
    if not ok:
        print(box.log()[-3000:])
    box.stop()
    p.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else -1))

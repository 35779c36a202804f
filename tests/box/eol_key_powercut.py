#!/usr/bin/python3
"""One boot of the end-of-line lockout's power-cut test
(test_eol_hostile_powercut_host.sh), with /data on the test's own disk.

    eol_key_powercut.py wrong N    the count must say N wrong keys (none
                                   for 0); then one wrong key, and once its
                                   answer is in, "EOLPC_ANSWERED": the host
                                   cuts the power then
    eol_key_powercut.py final N    the count must say N; the right key must
                                   be refused (with N of 3 or more, taken
                                   only once the start's wait for N may
                                   be over)

Prints "EOLPC_CHECK_OK" when the count (and, for final, the refusal) is
as it must be, else "EOLPC_CHECK_FAIL" and what was found."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eol_hostile_support import COUNT, KEY_WAIT, REFUSED, TAKEN, EolBox, count_text  # noqa: E402


def main(mode, n):
    want = b"%d\n" % n if n else None
    have = count_text() if os.path.lexists(COUNT) else None
    box = EolBox()
    if not box.start():
        print("EOLPC_CHECK_FAIL the start did not get through", flush=True)
        return 1
    bad = []
    if have != want:
        bad.append("count %r, not %r" % (have, want))
    if mode == "wrong":
        # the count is read before the key: a start counts nothing
        print("EOLPC_CHECK_OK" if not bad else "EOLPC_CHECK_FAIL " + "; ".join(bad), flush=True)
        a = box.wrong_key()
        print("EOLPC_ANSWERED %s" % (a.hex() if a else "none"), flush=True)
        time.sleep(600)
        return 1
    a = box.right_key()
    # a loaded machine may take the start's whole wait to ask: taken then,
    # never sooner
    late = time.monotonic() - box.wait_from
    if a != REFUSED and not (a == TAKEN and n >= 3 and late >= KEY_WAIT * 2 ** (n - 3)):
        bad.append("the right key answered %s %.1f s after the start: %s" % (
            a.hex() if a else "none", late, box.key_lines()))
    print("EOLPC_CHECK_OK" if not bad else "EOLPC_CHECK_FAIL " + "; ".join(bad), flush=True)
    box.kill()
    return 0 if not bad else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))

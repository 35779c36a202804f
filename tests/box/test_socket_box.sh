#!/bin/bash
# Runs the socket unit tests inside the test box too, against the guest's own
# kernel (its pseudo-terminals and loopback).
set -u
[ -e /run/testbox ] || { echo "not in the test box: refusing to run"; exit 1; }
prog="$KXB_BINARY_DIR/tests/base_test_socket"
[ -x "$prog" ] || { echo "missing $prog (build the target base_test_socket)"; exit 1; }
out=$("$prog" 2>&1)
rc=$?
echo "$out"
if echo "$out" | grep -q "SKIPPED"; then
    echo "FAIL: cases were skipped inside the box"
    exit 1
fi
exit $rc

#!/bin/bash
# Runs base_test_utils_box inside the test box; every case must run there.
set -u
[ -e /run/testbox ] || { echo "not in the test box: refusing to run"; exit 1; }
prog="$KXB_BINARY_DIR/tests/base_test_utils_box"
[ -x "$prog" ] || { echo "missing $prog (build the target base_test_utils_box)"; exit 1; }
out=$("$prog" 2>&1)
rc=$?
echo "$out"
# a run that skipped everything proves nothing
if echo "$out" | grep -q "SKIPPED"; then
    echo "FAIL: cases were skipped inside the box"
    exit 1
fi
exit $rc
